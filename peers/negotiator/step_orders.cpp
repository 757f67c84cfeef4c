// The central manager's orders on one step: JobFlags (4: step id, flags, user hold time, last
// hold time, last system hold time), JobPrio (5: step id, priority), JobNotRun (65: step id,
// text), JobPreempt (95: step id, preempting step id), JobResume (96: step id) and JobModify
// (35: the modify record, step_modify.cpp), each answered by the schedd with one int.
//
// The central manager keeps a copy of each step's flags word, hold times and priority; the
// copy follows every JobFlags and JobPrio the schedd took. A held step (any hold bit) is not
// offered; a step sent JobNotRun is forgotten.
//
// Log line: "NEGOTIATOR: sent <name> (<code>) for step <id> to <schedd>: reply <n>." (-100: the
// schedd could not be reached).
#include "step_orders.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>

#include "job_remove.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/net_framework.h"
#include "qvapi/thread.h"
#include "sched_model.h"
#include "scheduler.h"
#include "schedds.h"
#include "step_modify.h"
#include "stream.h"

namespace {

const int kHoldUser = 0x10;
const int kHoldSystem = 0x8;
const int kHoldBits = 0x2 | 0x8 | 0x10 | 0x8000;

const char* order_name(int code)
{
    switch (code) {
    case 4: return "JobFlags";
    case 5: return "JobPrio";
    case 35: return "JobModify";
    case 65: return "JobNotRun";
    case 95: return "JobPreempt";
    case 96: return "JobResume";
    default: return "StepOrder";
    }
}

bool parse_int(const std::string& text, long* out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || v < -2147483648L || v > 2147483647L)
        return false;
    *out = v;
    return true;
}

// One order on a connection of its own; the schedd's int reply, -100 when there is none.
int send_step_order(const std::string& schedd, int code, const std::string& id,
                    const std::function<bool(QvStream&)>& body)
{
    Thread::ControlYield yield;
    QvConnection conn;
    int reply = -100;
    if (negotiator_connect_schedd(string(schedd.c_str()), conn, 5, 60)) {
        QvStream& s = *conn.stream();
        if (conn.writeHeader(code, negotiator_to_schedd(code)) && body(s) && s.endofrecord(TRUE)) {
            s.decode();
            int r = 0;
            if (s.route(r) && s.skiprecord())
                reply = r;
        }
        negotiator_close_schedd(conn);
    }
    dprintfx(D_ALWAYS, "NEGOTIATOR: sent %s (%d) for step %s to %s: reply %d.\n", order_name(code), code, id.c_str(),
             schedd.c_str(), reply);
    return reply;
}

struct FlagWord {
    int flags = 0, user = 0, last = 0, system = 0;
};

// JobFlags (4) with the word and the three times; the copy follows a reply of 1.
int send_flags(const std::string& schedd, const std::string& id, const FlagWord& w)
{
    int reply = send_step_order(schedd, 4, id, [&](QvStream& s) {
        string sid(id.c_str());
        int f = w.flags, u = w.user, l = w.last, y = w.system;
        return s.route(sid) && s.route(f) && s.route(u) && s.route(l) && s.route(y);
    });
    if (reply == 1) {
        std::lock_guard<std::mutex> g(sched_lock());
        auto it = sched_steps().find(id);
        if (it != sched_steps().end()) {
            it->second.flags = w.flags;
            it->second.userHoldTime = w.user;
            it->second.lastHoldTime = w.last;
            it->second.lastSystemHoldTime = w.system;
            it->second.held = (w.flags & kHoldBits) != 0;
        }
    }
    sched_trigger();
    return reply;
}

// The copy's word of id (false when the central manager does not hold the step).
bool copy_of(const std::string& id, FlagWord* w)
{
    std::lock_guard<std::mutex> g(sched_lock());
    auto it = sched_steps().find(id);
    if (it == sched_steps().end())
        return false;
    w->flags = it->second.flags;
    w->user = it->second.userHoldTime;
    w->last = it->second.lastHoldTime;
    w->system = it->second.lastSystemHoldTime;
    return true;
}

int reached(int r) { return r == -100 ? -4 : r; }

}  // namespace

void negotiator_hold_flags(const std::vector<std::string>& ids, int holdType)
{
    int now = static_cast<int>(time(nullptr));
    for (const std::string& id : ids) {
        FlagWord w;
        bool owner = false;
        if (!copy_of(id, &w))
            continue;
        std::string schedd = negotiator_step_schedd(id, std::string(), owner, std::string());
        if (holdType == 0) {
            w.flags |= kHoldUser;
            w.user = now;
            w.last = now;
        } else if (holdType == 1) {
            w.flags |= kHoldSystem;
            w.system = now;
        } else {
            w.flags &= ~(kHoldUser | kHoldSystem);
        }
        send_flags(schedd, id, w);
    }
}

bool negotiator_step_order_trigger(int code, const std::string& id, const std::vector<std::string>& args, bool admin,
                                   const std::string& unknownSchedd, int* reply)
{
    if (code != 4 && code != 5 && code != 35 && code != 65 && code != 95 && code != 96)
        return false;
    bool owner = false;
    // A modify may name several steps: the first one names the schedd and the owner.
    std::string first = code == 35 ? id.substr(0, id.find(',')) : id;
    std::string schedd = negotiator_step_schedd(first, negotiator_caller_user(), owner, unknownSchedd);
    bool ownerOrders = code == 4 || code == 5 || code == 35;
    if (!admin && !(ownerOrders && owner)) {
        *reply = -3;
        return true;
    }
    *reply = -2;
    switch (code) {
    case 4: {
        FlagWord w, old;
        copy_of(id, &old);
        long v = 0;
        if (args.empty() || args.size() > 4 || !parse_int(args[0], &v))
            return true;
        w = old;
        w.flags = static_cast<int>(v);
        int* times[] = {&w.user, &w.last, &w.system};
        for (size_t i = 1; i < args.size(); i++) {
            if (!parse_int(args[i], &v))
                return true;
            *times[i - 1] = static_cast<int>(v);
        }
        if (!admin && ((w.flags ^ old.flags) & kHoldSystem) != 0) {
            *reply = -3;
            return true;
        }
        *reply = reached(send_flags(schedd, id, w));
        return true;
    }
    case 5: {
        long v = 0;
        if (args.size() != 1 || !parse_int(args[0], &v))
            return true;
        int prio = static_cast<int>(v);
        int r = send_step_order(schedd, 5, id, [&](QvStream& s) {
            string sid(id.c_str());
            return s.route(sid) && s.route(prio);
        });
        if (r == 1) {
            std::lock_guard<std::mutex> g(sched_lock());
            auto it = sched_steps().find(id);
            if (it != sched_steps().end())
                it->second.priority = prio;
        }
        *reply = reached(r);
        return true;
    }
    case 35: {
        // STEP may name several steps of one schedd, separated by commas.
        std::vector<std::string> ids;
        size_t a = 0;
        while (a <= id.size()) {
            size_t b = id.find(',', a);
            if (b == std::string::npos)
                b = id.size();
            if (b > a)
                ids.push_back(id.substr(a, b - a));
            a = b + 1;
        }
        negotiator_modify_trigger(schedd, ids, args, reply);
        return true;
    }
    case 65: {
        if (args.size() > 1)
            return true;
        string text(args.empty() ? "" : args[0].c_str());
        int r = send_step_order(schedd, 65, id, [&](QvStream& s) {
            string sid(id.c_str());
            return s.route(sid) && s.route(text);
        });
        if (r == 1) {
            std::lock_guard<std::mutex> g(sched_lock());
            sched_release(id, true);
        }
        *reply = reached(r);
        return true;
    }
    case 95:
    case 96: {
        if ((code == 95 && args.size() != 1) || (code == 96 && !args.empty()))
            return true;
        string by(code == 95 ? args[0].c_str() : "");
        *reply = reached(send_step_order(schedd, code, id, [&](QvStream& s) {
            string sid(id.c_str());
            return s.route(sid) && (code != 95 || s.route(by));
        }));
        return true;
    }
    default: return true;
    }
}
