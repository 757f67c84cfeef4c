// MoveSpoolJobsCmd (156) at the startd (move_spool.h).
#include "move_spool.h"

#include <string>

#include "command_driver.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/stand_in_codes.h"
#include "qvapi/thread.h"
#include "real_steps.h"
#include "simulate.h"
#include "stream.h"
#include "transaction.h"

namespace {

// Lets a schedd take over a step from another one. startd_register_move_spool stores the mode and
// level and ties the command to MoveSpoolCommand, which reads the record, checks the sender with
// from_schedd_host and hands over to sim_move_spool or real_move. In real mode a running starter
// is told first over its own socket, and the step's record changes only once it has answered 1.
// The step table is shared with the startd's other orders, so real_move touches it only under
// real_steps_lock.
const int kMoveSpool = 156;
bool g_simulate = false;
int g_level = QV_PROTOCOL_LEVEL;   // the level this startd speaks (--level)

const PeerIdentity* caller()
{
    if (Thread::origin_thread == nullptr)
        return nullptr;
    Thread* t = Thread::origin_thread->current();
    return t != nullptr ? t->identity : nullptr;
}

// An authenticated schedd on a machine the configuration names schedd_host.
bool from_schedd_host(const PeerIdentity* who)
{
    if (who == nullptr || !who->authenticated || who->kind != PEER_KIND_SCHEDD || who->transport != PEER_TRANSPORT_TCP)
        return false;
    ConfigReader& c = ConfigReader::process();
    for (const string& n : c.stanzaNames("machine")) {
        // The first stanza that matches the sender decides, and a machine without one is refused.
        // A missing keyword counts as false; case does not matter, so True passes, but yes does
        // not.
        if (qv_hostname_compare(n.data(), who->machine.data()) != 0)
            continue;
        string v(c.stanzaValue("machine", n.data(), "schedd_host", "false"));
        v.toLower();
        return v == "true";
    }
    return false;
}

std::string comm_socket(pid_t pid)
{
    // With COMM /var/qv and pid 4711 this gives /var/qv/.4711_startd_sun, the same socket that
    // relay_order in real_ckpt.cpp uses.
    return std::string(ConfigReader::process().get("COMM", "").data()) + "/." + std::to_string(static_cast<int>(pid)) +
           "_startd_sun";
}

// The starter takes the new host: its answer, or 0 when it could not be asked.
int tell_starter(pid_t pid, const std::string& stepId, const std::string& host)
{
    QvSenderIdentity id = qv_sender_identity();
    id.kind = PEER_KIND_STARTD;
    QvConnection conn;
    int answer = 0;
    // 4 << 28, 5 << 24 and 156 (0x9C) make 0x4500009C; the closing header below keeps just the top
    // byte, 0x45000000.
    unsigned int flag = (4u << 28) | (5u << 24) | static_cast<unsigned int>(kMoveSpool);
    if (conn.connectUnix(comm_socket(pid).c_str(), 5, id)) {
        QvStream& s = *conn.stream();
        s.timeout_interval(30);
        string h(host.c_str());
        if (conn.writeHeader(kMoveSpool, flag) && s.route(h) && s.endofrecord(TRUE)) {
            s.decode();
            int v = 0;
            if (s.route(v) && s.skiprecord())
                answer = v;
        }
        if (conn.writeHeader(0, flag & 0xFF000000u))
            s.endofrecord(TRUE);
        conn.close();
    }
    dprintfx(D_ALWAYS, "STARTD: sent %d for step %s to starter %d: answer %d.\n", kMoveSpool, stepId.c_str(),
             static_cast<int>(pid), answer);
    return answer;
}

int real_move(const std::string& id, const std::string& host)
{
    // The pid is copied out so that the lock is free while the starter is asked, which may take
    // many seconds.
    pid_t pid = 0;
    {
        std::lock_guard<std::mutex> g(real_steps_lock());
        RealStep* st = real_step(id);
        if (st == nullptr)
            return 2;
        if (st->final)
            return 3;
        pid = st->starter;
    }
    // Without a starter only the record changes. Any answer but 1, also the 0 of a failed
    // connection, leaves the old schedd in place.
    if (pid > 0 && tell_starter(pid, id, host) != 1)
        return 2;
    std::lock_guard<std::mutex> g(real_steps_lock());
    // Looked up again because the step may have been forgotten while the lock was free, which
    // would leave the earlier pointer stale.
    RealStep* st = real_step(id);
    if (st == nullptr)
        return 2;
    // step_of compares the sender of later orders with this name, so from here it refuses those of
    // the former schedd.
    st->schedd = host;
    return 1;
}

class MoveSpoolCommand : public InboundTransAction {
public:
    MoveSpoolCommand(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        if (stream == nullptr)
            return;
        QvStream& s = *stream;
        const PeerIdentity* who = caller();
        std::string from = who != nullptr ? std::string(who->machine.data()) : std::string("(unknown)");
        s.decode();
        string sid, host;
        int dispatched = 0;
        // At level 160 the dispatch time is read, at 159 it is not; skiprecord drops whatever is
        // left.
        const bool withTime = g_level > 159;
        int ok = s.route(sid) && s.route(host);
        if (ok && withTime)
            ok = s.route(dispatched);
        ok = ok && s.skiprecord();
        if (!ok) {
            dprintfx(D_ALWAYS, "STARTD: cannot receive MoveSpoolJobsCmd (156) from %s.\n", from.c_str());
            status = 0;
            s.close_descriptor();
            return;
        }
        std::string id = sid.data();
        int reply = 0;
        if (!from_schedd_host(who)) {
            dprintfx(D_ALWAYS, "STARTD: MoveSpoolJobsCmd (156) for step %s from %s refused: not a schedd host.\n",
                     id.c_str(), from.c_str());
            status = 0;
            s.close_descriptor();
            return;
        }
        reply = g_simulate ? sim_move_spool(id, from, host.data()) : real_move(id, host.data());
        std::string when = withTime ? " dispatched " + std::to_string(dispatched) : std::string();
        dprintfx(D_ALWAYS, "STARTD: received MoveSpoolJobsCmd (156) for step %s from %s: host %s%s: reply %d.\n",
                 id.c_str(), from.c_str(), host.data(), when.c_str(), reply);
        // real_move returns 1 to 3, so a negative reply can come only from the simulation; the
        // connection then closes without an answer.
        if (reply < 0) {
            status = 0;
            s.close_descriptor();
            return;
        }
        s.encode();
        status = s.route(reply) && s.endofrecord(TRUE);
    }
};

}  // namespace

void startd_register_move_spool(QvNetProcess* p, bool simulate, int level)
{
    g_simulate = simulate;
    if (level > 0)
        g_level = level;
    p->registerCommand(kMoveSpool, "MoveSpoolJobsCmd", CommandDriver<MoveSpoolCommand>::run);
}
