// The cancel and terminate orders of the central manager: JobRemove (6: step id, canceller
// text) and JobTerminate (133: step id, user name, terminate type) to the step's schedd, one
// int back. The user's right to cancel is checked here, where the request enters: the
// step's owner (by the MUNGE uid of the caller) or an administrator.
//
// Log line: "NEGOTIATOR: sent JobRemove (6) for step <id> to <schedd>: reply <n>." (the same
// for JobTerminate (133); -100: the schedd could not be reached).
#include "job_remove.h"
#include "remote_relay.h"

#include <pwd.h>
#include <sys/types.h>

#include <cstdlib>
#include <mutex>

#include "qvapi/base/dprintf.h"
#include "qvapi/identity.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "sched_model.h"
#include "schedds.h"
#include "stream.h"

std::string negotiator_caller_user()
{
    if (const std::string* relayed = negotiator_relayed_user())
        return *relayed;
    const PeerIdentity* who = nullptr;
    if (Thread::origin_thread != nullptr)
        if (Thread* th = Thread::origin_thread->current())
            who = th->identity;
    if (who == nullptr || !who->authenticated || who->uid == (uid_t)-1)
        return std::string();
    struct passwd pw;
    char buf[1024];
    if (getpwuid_qv(who->uid, &pw, buf, sizeof buf) != 0)
        return std::string();
    return pw.pw_name;
}

std::string negotiator_step_schedd(const std::string& id, const std::string& user, bool& owner,
                                   const std::string& unknown)
{
    std::lock_guard<std::mutex> g(sched_lock());
    auto it = sched_steps().find(id);
    owner = it != sched_steps().end() && !user.empty() && it->second.owner == user;
    return it != sched_steps().end() ? it->second.schedd : unknown;
}

namespace {

int send_order(const std::string& schedd, int code, const std::string& id, const std::vector<std::string>& args,
               int type)
{
    Thread::ControlYield yield;
    QvConnection conn;
    int reply = -100;
    if (negotiator_connect_schedd(string(schedd.c_str()), conn, 5, 60)) {
        QvStream& s = *conn.stream();
        string sid(id.c_str());
        string text(args.empty() ? "" : args[0].c_str());
        bool sent = conn.writeHeader(code, negotiator_to_schedd(code)) && s.route(sid) && s.route(text) &&
                    (code != 133 || s.route(type)) && s.endofrecord(TRUE);
        if (sent) {
            s.decode();
            int r = 0;
            if (s.route(r) && s.skiprecord())
                reply = r;
        }
        negotiator_close_schedd(conn);
    }
    dprintfx(D_ALWAYS, "NEGOTIATOR: sent %s (%d) for step %s to %s: reply %d.\n",
             code == 6 ? "JobRemove" : "JobTerminate", code, id.c_str(), schedd.c_str(), reply);
    return reply;
}

}  // namespace

int negotiator_remove_trigger(int code, const std::string& id, const std::vector<std::string>& args, bool admin,
                              const std::string& unknownSchedd)
{
    int type = 0;
    if (code == 133) {
        char* end = nullptr;
        if (args.size() != 2 || args[1].empty())
            return -2;
        type = static_cast<int>(strtol(args[1].c_str(), &end, 10));
        if (end == nullptr || *end != '\0')
            return -2;
    } else if (args.size() > 1) {
        return -2;
    }
    bool owner = false;
    std::string schedd = negotiator_step_schedd(id, negotiator_caller_user(), owner, unknownSchedd);
    if (schedd.empty()) {
        // No step id names no schedd: the order goes to the first schedd, which refuses it.
        std::vector<string> all = negotiator_schedd_machines();
        if (!all.empty())
            schedd = all[0].data();
    }
    if (!admin && !owner)
        return -3;
    int r = send_order(schedd, code, id, args, type);
    return r == -100 ? -4 : r;
}
