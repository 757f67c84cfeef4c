// FenceSchedd (217) and MoveSpoolJobsCmd (156) at the central-manager stand-in.
#include "move_spool.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "cm_helpers.h"
#include "command_driver.h"
#include "net_process.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "reservation_store.h"
#include "sched_model.h"
#include "schedds.h"
#include "stream.h"
#include "transaction.h"

namespace {

// Keeps the set of fenced schedds and moves a job's steps from a fenced schedd to another one.
// FenceCommand changes the set for administrators, move_job consults it before it rewrites the
// owner in the scheduler's steps, and negotiator_fence_client is the sending side of the fence
// command. The set has its own lock and the steps have sched_lock; move_job releases the first
// before it takes the second, so the two are not nested here.
std::mutex& fence_lock()
{
    // Allocated once and not deleted, so threads still running while the process exits can use it.
    static std::mutex* m = new std::mutex;
    return *m;
}
std::set<std::string>& fenced()
{
    static std::set<std::string>* s = new std::set<std::string>;
    return *s;
}

// The configured schedd_host machine that host names, or "".
std::string schedd_machine(const std::string& host)
{
    for (const string& n : negotiator_schedd_machines()) {
        if (host == n.data())
            return n.data();
        // Another spelling of a host is resolved to its official name. The configured spelling is
        // what gets returned, so the fenced set and the steps compare equal whichever form the
        // caller sent.
        string official, address;
        qv_names_resolve(host.c_str(), official, address);
        if (official.length() > 0 && official == n)
            return n.data();
    }
    return "";
}

class FenceCommand : public InboundTransAction {
public:
    FenceCommand(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        QvStream& s = *stream;
        s.decode();
        int op = 0;
        string host;
        int ok = s.route(op) && s.route(host) && s.skiprecord();
        int reply = -1;
        std::string name;
        if (ok) {
            name = schedd_machine(host.data());
            // Tested before the name, so a caller who is no administrator gets -3 even for an
            // unknown host.
            if (!negotiator_res_caller_is_admin(this)) {
                reply = -3;
            } else if (!name.empty()) {
                std::lock_guard<std::mutex> g(fence_lock());
                if (op != 0)
                    fenced().insert(name);
                else
                    fenced().erase(name);
                reply = 1;
            }
            ok = reply_int(s, reply);
        }
        dprintfx(D_ALWAYS, "NEGOTIATOR: received FenceSchedd (217) from %s %s %s: reply %d%s.\n",
                 peer_name(peer).c_str(), op != 0 ? "fence" : "unfence", host.data(), reply,
                 ok ? "" : " (incomplete)");
        if (!ok) {
            status = 0;
            s.close_descriptor();
        }
    }
};

// The answer to a move of jobId from orig to target (under no lock).
int move_job(const std::string& jobId, const std::string& orig, const std::string& target)
{
    // A host that matches no configured machine keeps the spelling it came with. For the original
    // schedd that normally ends in 4, since FenceCommand stores names returned by schedd_machine.
    std::string origName = schedd_machine(orig), targetName = schedd_machine(target);
    if (origName.empty())
        origName = orig;
    if (targetName.empty())
        targetName = target;
    if (!negotiator_schedd_fenced(origName))
        return 4;
    // When both names are the same fenced schedd, the move is answered 5 here.
    if (negotiator_schedd_fenced(targetName))
        return 5;
    std::lock_guard<std::mutex> g(sched_lock());
    // The closing dot keeps jobs apart: "a.1." matches step "a.1.0" but not "a.10.0".
    const std::string prefix = jobId + ".";
    int held = 0;
    for (auto& kv : sched_steps()) {
        if (kv.first.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (kv.second.schedd != origName)
            return 3;
        held++;
    }
    if (held == 0)
        return 2;
    // A second pass, so that a step of another schedd found in the first one returns 3 before any
    // step has changed.
    for (auto& kv : sched_steps())
        if (kv.first.compare(0, prefix.size(), prefix) == 0)
            kv.second.schedd = targetName;
    return 1;
}

class MoveSpoolCommand : public InboundTransAction {
public:
    MoveSpoolCommand(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        QvStream& s = *stream;
        s.decode();
        string jobId, orig, target;
        int ok = s.route(jobId) && s.route(orig) && s.route(target) && s.skiprecord();
        int reply = 0;
        if (ok) {
            reply = move_job(jobId.data(), orig.data(), target.data());
            ok = reply_int(s, reply);
        }
        dprintfx(D_ALWAYS, "NEGOTIATOR: received MoveSpoolJobsCmd (156) from %s job %s from %s to %s: reply %d%s.\n",
                 peer_name(peer).c_str(), jobId.data(), orig.data(), target.data(), reply,
                 ok ? "" : " (incomplete)");
        // move_job has released sched_lock by now. The trigger depends on the move, not on ok,
        // because the steps have changed owner even if the answer could not be sent.
        if (reply == 1)
            sched_trigger();
        if (!ok) {
            status = 0;
            s.close_descriptor();
        }
    }
};

}  // namespace

bool negotiator_schedd_fenced(const std::string& schedd)
{
    // Compares exactly, so callers need the configured spelling of the name.
    std::lock_guard<std::mutex> g(fence_lock());
    return fenced().count(schedd) != 0;
}

void negotiator_register_move_spool(QvNetProcess* p)
{
    p->registerCommand(NEGOTIATOR_FENCE_SCHEDD, "FenceSchedd", CommandDriver<FenceCommand>::run);
    p->registerCommand(NEGOTIATOR_MOVE_SPOOL, "MoveSpoolJobsCmd", CommandDriver<MoveSpoolCommand>::run);
}

int negotiator_fence_client(const char* host, bool fence)
{
    string name;
    QvConnection conn;
    if (int rc = negotiator_client_connect(conn, &name))
        return rc;
    QvStream& s = *conn.stream();
    // Gives 0x130000D9: the low byte is the command code 217, and the closing header below keeps
    // just the top byte, 0x13000000.
    unsigned int flag = (1u << 28) | (3u << 24) | static_cast<unsigned int>(NEGOTIATOR_FENCE_SCHEDD);
    int op = fence ? 1 : 0;
    string h(host);
    bool sent = conn.writeHeader(NEGOTIATOR_FENCE_SCHEDD, flag) && s.route(op) && s.route(h) && s.endofrecord(TRUE);
    int reply = 0;
    if (sent) {
        s.decode();
        sent = s.route(reply) && s.skiprecord();
    }
    if (!sent) {
        fprintf(stderr, "Quorv_negotiator: no answer from %s.\n", name.data());
        return 2;
    }
    if (conn.writeHeader(0, flag & 0xFF000000u))
        s.endofrecord(TRUE);
    printf("reply %d\n", reply);
    fflush(stdout);
    return reply == 1 ? 0 : 1;
}
