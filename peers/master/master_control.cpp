// The master's Control (203) from qvctl, and the orders it relays to the daemons of its
// machine: DrainSchedd (45), ResumeSchedd (46) and FlushSchedd (47) to the schedd,
// StartdDrain (205) and StartdResume (206) to the startd.
//
// Control carries a CtlParms; only an authenticated caller whose MUNGE user is listed in
// QUORV_ADMIN is served, anyone else gets -3 and nothing is done. The answer is 1 when the
// operation was carried out (or its orders queued), 0 when this master cannot carry it out:
//   stop       answered, then the master stops as on SIGTERM
//   recycle    its daemons are stopped (SIGTERM) and started again
//   reconfig   the master rereads its configuration and passes SIGHUP to its daemons
//   flush      FlushSchedd to the schedd, StartdDrain with the flush flag to the startd
//   drain, resume [schedd | startd [classes | allclasses]]
//   dumplogs, suspend, capture: one "not supported by this build" line in the log, answer 0
// An order goes only to a daemon this machine's stanza runs (schedd_host, startd_runs_here).
//
// StartdDrain and StartdResume: int flush (1 for a flush), int n, n class names (none, or the
// single word "allclasses", for the whole startd); no answer.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "command_driver.h"
#include "machine.h"
#include "machine_queue.h"
#include "master.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/commands.h"
#include "qvapi/config_reader.h"
#include "qvapi/identity.h"
#include "qvapi/peer_identity.h"
#include "qvapi/stand_in_codes.h"
#include "qvapi/thread.h"
#include "stream.h"
#include "transaction.h"

namespace {

// 45, 46 or 47: no body, no answer.
class RunStateOutbound : public OutboundTransAction {
public:
    explicit RunStateOutbound(int code) : OutboundTransAction(code, 1) { receiver_kind = PEER_KIND_SCHEDD; }
    void do_command() override
    {
        if (stream == nullptr) {
            status = 0;
            return;
        }
        stream->encode();
        status = stream->endofrecord(TRUE);
    }
};

// 205 or 206.
class StartdOrderOutbound : public OutboundTransAction {
public:
    StartdOrderOutbound(int code, int flushFlag, const std::vector<string>& names)
        : OutboundTransAction(code, 1), flush(flushFlag), classes(names)
    {
        receiver_kind = PEER_KIND_STARTD;
    }
    void do_command() override
    {
        if (stream == nullptr) {
            status = 0;
            return;
        }
        stream->encode();
        int n = static_cast<int>(classes.size());
        status = stream->route(flush) && stream->route(n);
        for (size_t i = 0; status && i < classes.size(); i++)
            status = stream->route(classes[i]);
        if (status)
            status = stream->endofrecord(TRUE);
    }
    int flush;
    std::vector<string> classes;
};

std::mutex g_queue_mu;
MachineStreamQueue* g_schedd = nullptr;
MachineStreamQueue* g_startd = nullptr;

// The queue lives as long as the process: its sender may still be writing.
MachineStreamQueue* queueTo(MachineStreamQueue*& q, const char* portKey, int dflt, int kind)
{
    std::lock_guard<std::mutex> lock(g_queue_mu);
    if (q == nullptr) {
        q = new MachineStreamQueue(qv_local_hostname(), ConfigReader::process().getInt(portKey, dflt),
                                   QV_SOCKET_STREAM);
        q->setReceiverKind(kind);
    }
    return q;
}

bool localRuns(const char* key)
{
    ConfigReader& c = ConfigReader::process();
    const char* me = qv_local_hostname();
    for (const string& n : c.stanzaNames("machine"))
        if (qv_hostname_compare(n.data(), me) == 0) {
            const ConfigStanza* st = c.findStanza("machine", n.data());
            return st != nullptr && st->getBool(key, false);
        }
    return false;
}

bool toSchedd(int code)
{
    if (!localRuns("schedd_host")) {
        dprintfx(D_ALWAYS, "MASTER: no schedd runs on this machine; order %d not sent.\n", code);
        return false;
    }
    master_send_schedd(code);
    return true;
}

bool toStartd(int code, int flush, const std::vector<string>& classes)
{
    if (!localRuns("startd_runs_here")) {
        dprintfx(D_ALWAYS, "MASTER: no startd runs on this machine; order %d not sent.\n", code);
        return false;
    }
    queueTo(g_startd, "STARTD_STREAM_PORT", 9611, PEER_KIND_STARTD)
        ->enQueue(new StartdOrderOutbound(code, flush, classes), nullptr);
    dprintfx(D_ALWAYS, "MASTER: %s sent to the startd of %s.\n", code == QV_CODE_STARTD_DRAIN ? "StartdDrain" : "StartdResume",
             qv_local_hostname());
    return true;
}

const PeerIdentity* caller()
{
    if (Thread::origin_thread == nullptr)
        return nullptr;
    Thread* t = Thread::origin_thread->current();
    return t != nullptr ? t->identity : nullptr;
}

bool isAdministrator(const PeerIdentity* who)
{
    if (who == nullptr || !who->authenticated || who->uid == (uid_t)-1)
        return false;
    struct passwd pw;
    char buf[1024];
    if (getpwuid_qv(who->uid, &pw, buf, sizeof buf) != 0)
        return false;
    for (const string& a : ConfigReader::process().getList("QUORV_ADMIN"))
        if (a == pw.pw_name)
            return true;
    return false;
}

const char* operationName(int op)
{
    switch (op) {
    case QV_CTL_RECONFIG: return "reconfig";
    case QV_CTL_STOP: return "stop";
    case QV_CTL_RECYCLE: return "recycle";
    case QV_CTL_DUMPLOGS: return "dumplogs";
    case QV_CTL_FLUSH: return "flush";
    case QV_CTL_SUSPEND: return "suspend";
    case QV_CTL_CAPTURE: return "capture";
    case QV_CTL_DRAIN: return "drain";
    case QV_CTL_DRAIN_SCHEDD: return "drain schedd";
    case QV_CTL_DRAIN_STARTD:
    case QV_CTL_DRAIN_STARTD_CLASSES: return "drain startd";
    case QV_CTL_RESUME: return "resume";
    case QV_CTL_RESUME_SCHEDD: return "resume schedd";
    case QV_CTL_RESUME_STARTD:
    case QV_CTL_RESUME_STARTD_CLASSES: return "resume startd";
    default: return "an unknown operation";
    }
}

// The answer of an administrator's request.
int carryOut(CtlParms* p)
{
    std::vector<string> words;
    for (int i = 0; i < p->words.size(); i++)
        words.push_back(p->words[i]);
    switch (p->operation) {
    case QV_CTL_STOP:
        return 1;   // stopped once the answer is out
    case QV_CTL_RECYCLE:
        master_recycle_children();
        return 1;
    case QV_CTL_RECONFIG:
        kill(getpid(), SIGHUP);
        return 1;
    case QV_CTL_FLUSH: {
        bool a = localRuns("schedd_host") && toSchedd(47);
        bool b = localRuns("startd_runs_here") && toStartd(QV_CODE_STARTD_DRAIN, 1, {});
        return a || b ? 1 : 0;
    }
    case QV_CTL_DRAIN: {
        bool a = localRuns("schedd_host") && toSchedd(45);
        bool b = localRuns("startd_runs_here") && toStartd(QV_CODE_STARTD_DRAIN, 0, {});
        return a || b ? 1 : 0;
    }
    case QV_CTL_RESUME: {
        bool a = localRuns("schedd_host") && toSchedd(46);
        bool b = localRuns("startd_runs_here") && toStartd(QV_CODE_STARTD_RESUME, 0, {});
        return a || b ? 1 : 0;
    }
    case QV_CTL_DRAIN_SCHEDD:
        return toSchedd(45) ? 1 : 0;
    case QV_CTL_RESUME_SCHEDD:
        return toSchedd(46) ? 1 : 0;
    case QV_CTL_DRAIN_STARTD:
    case QV_CTL_DRAIN_STARTD_CLASSES:
        return toStartd(QV_CODE_STARTD_DRAIN, 0, words) ? 1 : 0;
    case QV_CTL_RESUME_STARTD:
    case QV_CTL_RESUME_STARTD_CLASSES:
        return toStartd(QV_CODE_STARTD_RESUME, 0, words) ? 1 : 0;
    case QV_CTL_DUMPLOGS:
    case QV_CTL_SUSPEND:
    case QV_CTL_CAPTURE:
        dprintfx(D_ALWAYS, "MASTER: %s is not supported by this build.\n", operationName(p->operation));
        return 0;
    default:
        dprintfx(D_ALWAYS, "MASTER: Control operation %d is not one this master carries out.\n", p->operation);
        return 0;
    }
}

class ControlInbound : public InboundTransAction {
public:
    ControlInbound(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        CtlParms* parms = nullptr;
        stream->decode();
        if (!Element::route_decode(*stream, parms) || parms == nullptr || !stream->skiprecord()) {
            dprintfx(D_ALWAYS, "MASTER: Control: the request could not be read.\n");
            if (parms != nullptr)
                Element::discard(parms);
            status = 0;
            stream->close_descriptor();
            return;
        }
        const PeerIdentity* who = caller();
        int answer;
        if (!isAdministrator(who)) {
            dprintfx(D_ALWAYS, "MASTER: Control (%s) from %s refused: the caller is not an administrator.\n",
                     operationName(parms->operation), who != nullptr ? who->describe().data() : "an unknown peer");
            answer = -3;
        } else {
            dprintfx(D_ALWAYS, "MASTER: Control (%s) from %s.\n", operationName(parms->operation),
                     parms->user_name.data());
            answer = carryOut(parms);
        }
        bool stop = answer == 1 && parms->operation == QV_CTL_STOP;
        Element::discard(parms);
        stream->encode();
        if (!stream->route(answer) || !stream->endofrecord(TRUE))
            status = 0;
        if (stop)
            kill(getpid(), SIGTERM);
    }
};

}  // namespace

void master_send_schedd(int code)
{
    queueTo(g_schedd, "SCHEDD_STREAM_PORT", 9605, PEER_KIND_SCHEDD)->enQueue(new RunStateOutbound(code), nullptr);
    const char* name = code == 45 ? "DrainSchedd" : code == 46 ? "ResumeSchedd" : "FlushSchedd";
    dprintfx(D_ALWAYS, "MASTER: %s sent to the schedd of %s.\n", name, qv_local_hostname());
}

void master_register_control()
{
    QvNetProcess::theQvNetProcess->registerCommand(QV_CODE_CONTROL, "Control", CommandDriver<ControlInbound>::run);
}
