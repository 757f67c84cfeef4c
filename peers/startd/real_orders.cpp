// The schedd's orders to the real startd, from the authenticated schedd of the step only:
//   HierarchicalCmd (200)       JobStartOrder (149): the starter is started; reply 1, or 0 (the
//                               order does not hold this machine, or no starter could start)
//                               HierJobCmd (150): 53 SIGINT and 56 SIGTERM to the starter; 64,
//                               89, 95, 96, 163 relayed to it; 55 JobStatus with the current
//                               state (HierarchicalFailureCmd with bit 0x8 for an unknown
//                               step); 17 the step's files go; 161 the step is forgotten;
//                               reply 1
//                               HierMasterPort (151): relayed as 163; reply 1
//   InitiateExecutable (64)     step id; reply 1 relayed, -1 not
//   CompleteJob (89)            step id; reply 1 relayed, 0 unknown step
//   StartdVacate (56)           step id; reply 1 SIGTERM sent, 0 unknown step
//   StartdPreempt (95), StartdResume (96)   step id; relayed; no reply
//   ExtendWallClockLimits (35)  step id, inc_sec, inc_hard, inc_soft; logged; no reply
// Log lines (STARTD_LOG):
//   "STARTD: received JobStartOrder (149) for step <id> from <machine>: first <f> reply <n>."
//   "STARTD: received HierJobCmd (150) for step <id> from <machine>: command <n> dispatched <t>."
//   "STARTD: step <id>: signal <n> to starter <pid>."
#include <signal.h>

#include <ctime>
#include <string>

#include "drain_control.h"
#include "hier_data.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/hier_communique.h"
#include "qvapi/peer_identity.h"
#include "qvapi/status.h"
#include "real_mode.h"
#include "real_steps.h"
#include "spare_starter.h"
#include "simulate.h"
#include "stream.h"

namespace {

const int kUnknownStep = 0x8;

bool from_schedd(const PeerIdentity* who)
{
    return who != nullptr && who->authenticated && who->kind == PEER_KIND_SCHEDD &&
           who->transport == PEER_TRANSPORT_TCP;
}

std::string machine_of(const PeerIdentity* who)
{
    return who != nullptr ? std::string(who->machine.data()) : std::string("(unknown)");
}

int reply_int(QvStream& s, int v)
{
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

// Under the lock: the step when it came from schedd; null (logged) otherwise.
RealStep* step_of(const std::string& id, const std::string& schedd, int code)
{
    RealStep* st = real_step(id);
    if (st == nullptr) {
        dprintfx(D_ALWAYS, "STARTD: command %d for step %s: the step is not known here.\n", code, id.c_str());
        return nullptr;
    }
    if (qv_hostname_compare(st->schedd.c_str(), schedd.c_str()) != 0) {
        dprintfx(D_ALWAYS, "STARTD: command %d for step %s from %s refused: the step came from %s.\n", code,
                 id.c_str(), schedd.c_str(), st->schedd.c_str());
        return nullptr;
    }
    return st;
}

void signal_starter(RealStep& st, int sig)
{
    if (st.starter > 0) {
        dprintfx(D_ALWAYS, "STARTD: step %s: signal %d to starter %d.\n", st.id.c_str(), sig,
                 static_cast<int>(st.starter));
        kill(st.starter, sig);
    } else if (!st.final) {
        // No starter runs: the order ends the step here.
        real_report_state(st, sig == SIGINT ? 13 : 15);
    }
}

int start_order(JobStartOrder* o, const std::string& schedd)
{
    std::string id = o->step_id.data();
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    dprintfx(D_PERF, "STARTD: @@@ start order for step %s at %lld.%06ld\n", id.c_str(),
             static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000);
    bool refused = false;
    {
        std::lock_guard<std::mutex> g(real_steps_lock());
        RealStep* old = real_step(id);
        refused = !(old != nullptr && old->starter > 0) && startd_refuses_start(o->job(), id);
    }
    if (refused)
        return 0;
    RealStep fresh;
    fresh.id = id;
    fresh.schedd = schedd;
    if (!real_prepare_job(fresh, o->job())) {
        dprintfx(D_ALWAYS, "STARTD: the start order for step %s holds no task of this machine.\n", id.c_str());
        if (fresh.job != nullptr)
            fresh.job->rel_ref("startd step");
        return 0;
    }
    std::unique_lock<std::mutex> g(real_steps_lock());
    RealStep* old = real_step(id);
    if (old != nullptr && old->starter > 0) {
        // A repeated order of the step's schedd is taken as it is; another schedd's is refused.
        bool same = qv_hostname_compare(old->schedd.c_str(), schedd.c_str()) == 0;
        dprintfx(D_ALWAYS, "STARTD: step %s: a starter runs it already (pid %d) for %s.\n", id.c_str(),
                 static_cast<int>(old->starter), old->schedd.c_str());
        fresh.job->rel_ref("startd step");
        return same ? 1 : 0;
    }
    real_forget(id);
    RealStep& st = real_steps()[id];
    st = fresh;
    bool ready = false;
    pid_t spare = spare_take(id, &ready);
    if (spare > 0) {
        // A spare that has announced itself gets the job at once, from here (the schedd's
        // answer waits for it); one that has not yet gets it when its AvailableStarter (129)
        // comes.
        st.starter = spare;
        st.forked = true;
        if (!ready)
            return 1;
        Job* job = st.job;
        job->get_ref("JobStepCmd");
        g.unlock();
        real_deliver_job(spare, id, job);
        job->rel_ref("JobStepCmd");
        return 1;
    }
    pid_t pid = real_fork_starter(id);
    if (pid < 0) {
        real_forget(id);
        return 0;
    }
    st.starter = pid;
    st.forked = true;
    return 1;
}

// A job command: the reply.
int job_command(HierJobCmd* c, const std::string& schedd)
{
    std::string id = c->step_id.data();
    pid_t relayTo = 0;
    int code = c->command;
    {
        std::lock_guard<std::mutex> g(real_steps_lock());
        RealStep* st = step_of(id, schedd, code);
        if (st == nullptr) {
            if (code == 55 && real_step(id) == nullptr)
                real_report_failure(schedd, c, kUnknownStep);
            if (code == 17 && real_step(id) == nullptr)
                real_remove_step_files(id);
            return 1;
        }
        switch (code) {
        case 53:
            st->removeOrdered = true;
            signal_starter(*st, SIGINT);
            break;
        case 56:
            signal_starter(*st, SIGTERM);
            break;
        case 64:
        case 89:
        case 95:
        case 96:
        case 163:
            relayTo = st->starter;
            break;
        case 55:
            real_report_state(*st, st->last != nullptr ? st->last->state : 1);
            break;
        case 17:
            real_remove_step_files(id);
            if (st->starter == 0)
                real_forget(id);
            break;
        case 161:
            real_forget(id);
            break;
        default:
            dprintfx(D_ALWAYS, "STARTD: job command %d for step %s is not served here.\n", code, id.c_str());
            break;
        }
    }
    if (relayTo > 0)
        real_relay(relayTo, code, id);
    return 1;
}

void hierarchical_cmd(QvStream& s, const PeerIdentity* who, int& status)
{
    std::string from = machine_of(who);
    s.decode();
    string origin;
    HierarchicalData* d = nullptr;
    if (!HierarchicalCommunique::routeBody(s, origin, d) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "STARTD: cannot receive HierarchicalCmd (200) from %s.\n", from.c_str());
        if (d != nullptr)
            d->rel_ref("hierarchical_cmd");
        status = 0;
        s.close_descriptor();
        return;
    }
    std::string id = d->step_id.data();
    int reply = 0;
    if (!from_schedd(who)) {
        dprintfx(D_ALWAYS, "STARTD: HierarchicalCmd (200) for step %s from %s refused: not a schedd.\n", id.c_str(),
                 from.c_str());
    } else if (JobStartOrder* o = dynamic_cast<JobStartOrder*>(d)) {
        reply = start_order(o, from);
        dprintfx(D_ALWAYS, "STARTD: received JobStartOrder (149) for step %s from %s: first %d reply %d.\n",
                 id.c_str(), from.c_str(), o->first, reply);
    } else if (HierJobCmd* c = dynamic_cast<HierJobCmd*>(d)) {
        dprintfx(D_ALWAYS, "STARTD: received HierJobCmd (150) for step %s from %s: command %d dispatched %d.\n",
                 id.c_str(), from.c_str(), c->command, c->dispatch_time);
        reply = job_command(c, from);
    } else if (HierMasterPort* m = dynamic_cast<HierMasterPort*>(d)) {
        dprintfx(D_ALWAYS, "STARTD: received HierMasterPort (151) for step %s from %s: %s:%d.\n", id.c_str(),
                 from.c_str(), m->master_host.data(), m->port);
        pid_t pid = 0;
        {
            std::lock_guard<std::mutex> g(real_steps_lock());
            RealStep* st = step_of(id, from, 151);
            pid = st != nullptr ? st->starter : 0;
        }
        reply = 1;
        if (pid > 0)
            real_relay(pid, 163, id, m->port, std::string(m->master_host.data()));
    }
    status = reply_int(s, reply);
    d->rel_ref("hierarchical_cmd");
}


void single_order(int code, QvStream& s, const PeerIdentity* who, int& status)
{
    std::string from = machine_of(who);
    s.decode();
    string sid;
    int incSec = 0, incHard = 0, incSoft = 0;
    int ok = s.route(sid);
    if (ok && code == 35)
        ok = s.route(incSec) && s.route(incHard) && s.route(incSoft);
    if (!ok || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "STARTD: cannot receive %s (%d) from %s.\n", startd_order_name(code), code, from.c_str());
        status = 0;
        s.close_descriptor();
        return;
    }
    std::string id = sid.data();
    dprintfx(D_ALWAYS, "STARTD: received %s (%d) for step %s from %s.\n", startd_order_name(code), code, id.c_str(),
             from.c_str());
    pid_t pid = 0;
    bool known = false;
    if (from_schedd(who)) {
        std::lock_guard<std::mutex> g(real_steps_lock());
        RealStep* st = step_of(id, from, code);
        if (st != nullptr) {
            known = true;
            pid = st->starter;
            if (code == 56) {
                signal_starter(*st, SIGTERM);
                pid = 0;
            }
            if (code == 35)
                dprintfx(D_ALWAYS, "STARTD: step %s wall clock limit extended by %d s (hard %d, soft %d).\n",
                         id.c_str(), incSec, incHard, incSoft);
        }
    } else {
        dprintfx(D_ALWAYS, "STARTD: %s (%d) for step %s from %s refused: not a schedd.\n", startd_order_name(code), code,
                 id.c_str(), from.c_str());
    }
    int relayed = 0;
    if (pid > 0 && code != 35)
        relayed = real_relay(pid, code, id);
    switch (code) {
    case 64:
        status = reply_int(s, relayed ? 1 : -1);
        break;
    case 89:
    case 56:
        status = reply_int(s, known ? 1 : 0);
        break;
    default:
        status = 1;
        break;
    }
}

}  // namespace

void real_order(int code, QvStream& s, const PeerIdentity* who, int& status)
{
    if (code == QV_HIERARCHICAL_CMD)
        hierarchical_cmd(s, who, status);
    else if (code == 94)
        real_ckpt_order(s, who, status);
    else
        single_order(code, s, who, status);
}
