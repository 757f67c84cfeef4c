// What the startd's starters send on $(COMM)/.startd_sun (uid 0 and the daemon account only;
// the framework checks SO_PEERCRED):
//   SendJobStep (88)          step id; reply 1 and the job (route 0x45000058), then reads the
//                             starter's 1; an unknown step gets 0
//   AvailableStarter (129)    the starter's pid; no reply: the startd pushes JobStepCmd (128)
//   StarterStatus (63)        step id, the encoded step; reply 1 (-1 for an unknown step); this
//                             machine's Status goes to the schedd as JobStatus (63)
//   UserTasksTerminated (117) step id; reply 1
//   SwitchTableFailure (92)   adapter, windows; reply 1
// Log line (STARTD_LOG): "STARTD: received <name> (<code>) for step <id> from the starter: ..."
#include <cstdlib>
#include <string>

#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/status.h"
#include "qvapi/thread.h"
#include "qvapi/xdr_stream.h"
#include "real_mode.h"
#include "real_steps.h"
#include "spare_starter.h"
#include "stream.h"

namespace {

// Turns the stream from reading to writing before it sends v. The result becomes the handler's
// status, so a failed reply counts as a failed command.
int reply_int(QvStream& s, int v)
{
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

// Shared end for a request that cannot be read: no reply goes out, the status is 0 and the
// descriptor is closed.
void refuse(QvStream& s, int& status, const char* what)
{
    dprintfx(D_ALWAYS, "STARTD: cannot receive %s from the starter.\n", what);
    status = 0;
    s.close_descriptor();
}

// Three exchanges: the step id comes in, 1 and the job go out, and the starter's own 1 comes back.
// Only that last 1 marks the job delivered; a written job alone does not.
void send_job_step(QvStream& s, int& status)
{
    s.decode();
    string sid;
    if (!s.route(sid) || !s.skiprecord())
        return refuse(s, status, "SendJobStep (88)");
    std::string id = sid.data();
    Job* job = nullptr;
    {
        // The lock covers just the lookup. The reference taken here keeps the job alive while it
        // is sent without the lock, so a slow starter does not hold up the other steps.
        std::lock_guard<std::mutex> g(real_steps_lock());
        RealStep* st = real_step(id);
        if (st != nullptr && st->job != nullptr) {
            job = st->job;
            job->get_ref("SendJobStep");
        }
    }
    dprintfx(D_ALWAYS, "STARTD: received SendJobStep (88) for step %s from the starter: %s.\n", id.c_str(),
             job != nullptr ? "sending the job" : "unknown step");
    if (job == nullptr) {
        status = reply_int(s, 0);
        return;
    }
    int ok = reply_int(s, 1);
    if (ok) {
        s.setRouteFlag(0x45000058u);
        Element* e = job;
        ok = s.route(e) && s.endofrecord(TRUE);
    }
    int ack = 0;
    if (ok) {
        s.decode();
        ok = s.route(ack) && s.skiprecord();
    }
    job->rel_ref("SendJobStep");
    if (ok && ack == 1) {
        std::lock_guard<std::mutex> g(real_steps_lock());
        // Looked up again because the lock was released during the transfer and the earlier
        // pointer may no longer hold.
        RealStep* st = real_step(id);
        if (st != nullptr)
            st->delivered = true;
    }
    dprintfx(D_ALWAYS, "STARTD: step %s: the starter %s its job.\n", id.c_str(), ok && ack == 1 ? "took" : "did not take");
    status = ok;
}

// What a push thread needs after the lock is gone: its own copy of the step id and one reference
// on the job.
struct Push {
    pid_t pid;
    std::string step;
    Job* job;
};

// Owns the Push and its job reference, and gives both up whether or not the delivery worked.
void push_body(void* arg, void*)
{
    Push* p = static_cast<Push*>(arg);
    real_deliver_job(p->pid, p->step, p->job);
    p->job->rel_ref("JobStepCmd");
    delete p;
}

// Under the lock: pushes the job to the step's starter on a thread of its own.
void start_push(RealStep& st)
{
    if (st.starter <= 0 || st.job == nullptr)
        return;
    // Taken before the thread starts, since the thread may finish and release it at once.
    st.job->get_ref("JobStepCmd");
    Push* p = new Push{st.starter, st.id, st.job};
    char name[] = "startd job push";
    // With no thread to run push_body, the reference and the Push are released here.
    if (Thread::start(ThreadAttrs::defaults(), push_body, p, nullptr, 0, name) < 0) {
        p->job->rel_ref("JobStepCmd");
        delete p;
    }
}

// Matches the pid to a step first and to the spare only when no step waits for it. The push runs
// on its own thread because the job goes over the starter's command socket, not this connection.
void available_starter(QvStream& s, int& status)
{
    s.decode();
    int pid = 0;
    if (!s.route(pid) || !s.skiprecord())
        return refuse(s, status, "AvailableStarter (129)");
    std::string waiting;
    {
        std::lock_guard<std::mutex> g(real_steps_lock());
        for (auto& kv : real_steps()) {
            RealStep& st = kv.second;
            // Steps without a starter hold 0, so pid > 0 keeps an announced 0 from matching them.
            // The delivered test prevents a second push after the job has arrived.
            if (st.starter == pid && pid > 0 && !st.delivered && st.job != nullptr) {
                waiting = st.id;
                start_push(st);
                break;
            }
        }
    }
    bool spare = waiting.empty() && spare_announced(pid);
    dprintfx(D_ALWAYS, "STARTD: received AvailableStarter (129) from starter %d: %s.\n", pid,
             !waiting.empty() ? waiting.c_str() : spare ? "the spare starter" : "no step waits for it");
    status = 1;
}

// This machine's status in the step (the only one when none is named after this machine).
Status* machine_status(Step* step)
{
    // With no name match, one machine in the step yields its status, while two or three yield
    // null, as the choice would be a guess. The result points into the step and lives no longer
    // than it.
    Status* chosen = nullptr;
    int n = 0;
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = step->machines.associations.next(cur)) {
        n++;
        if (a->object != nullptr && qv_hostname_compare(a->object->getMyName().data(), qv_local_hostname()) == 0)
            return a->attribute;
        chosen = a->attribute;
    }
    return n == 1 ? chosen : nullptr;
}

// Decodes the step before taking the lock, then records and reports this machine's status under
// it. An undecodable step, an unknown id or no status for this machine all get -1.
void starter_status(QvStream& s, int& status)
{
    s.decode();
    string sid;
    datum d;
    d.dptr = nullptr;
    d.dsize = 0;
    if (!s.route(sid) || !s.route(&d) || !s.skiprecord()) {
        // dptr starts as null, so this is harmless when the id already failed, and frees the
        // buffer when a later read did.
        free(d.dptr);
        return refuse(s, status, "StarterStatus (63)");
    }
    std::string id = sid.data();
    Step* step = nullptr;
    {
        QvMemoryStream in(d);
        in.skiprecord();
        if (!Element::route_decode(in, step))
            step = nullptr;
    }
    free(d.dptr);
    Status* mine = step != nullptr ? machine_status(step) : nullptr;
    int reply = -1;
    {
        std::lock_guard<std::mutex> g(real_steps_lock());
        RealStep* st = real_step(id);
        if (st != nullptr && mine != nullptr) {
            reply = 1;
            // Remembered for the starter's end: if it dies without a final state, a step that was
            // set up is reported as 13, and otherwise as 12 unless a remove was ordered.
            if (mine->state >= 2)
                st->setUp = true;
            real_report(*st, *mine);
        }
    }
    dprintfx(D_ALWAYS, "STARTD: received StarterStatus (63) for step %s from the starter: %s (%d).\n", id.c_str(),
             mine != nullptr ? mine->stateName() : "no status of this machine", mine != nullptr ? mine->state : -1);
    // Copied out because mine points into the step that is discarded next, and the state is still
    // needed after the reply.
    int state = mine != nullptr ? mine->state : -1;
    if (step != nullptr)
        Element::discard(step);
    status = reply_int(s, reply);
    // The next spare starts once this step's program runs, not while its start is under way.
    if (reply == 1 && state >= 3)
        spare_start_soon();
}

// Only logs and acknowledges: the id is not looked up, so an unknown step gets 1 too.
void tasks_terminated(QvStream& s, int& status)
{
    s.decode();
    string sid;
    if (!s.route(sid) || !s.skiprecord())
        return refuse(s, status, "UserTasksTerminated (117)");
    dprintfx(D_ALWAYS, "STARTD: received UserTasksTerminated (117) for step %s from the starter.\n", sid.data());
    status = reply_int(s, 1);
}

// Changes no step; the failure is logged and answered with 1.
void switch_table_failure(QvStream& s, int& status)
{
    s.decode();
    string adapter;
    Vector<int> windows;
    if (!s.route(adapter) || !s.route(windows) || !s.skiprecord())
        return refuse(s, status, "SwitchTableFailure (92)");
    dprintfx(D_ALWAYS, "STARTD: received SwitchTableFailure (92) from the starter: adapter %s, %d windows.\n",
             adapter.data(), windows.size());
    status = reply_int(s, 1);
}

}  // namespace

// Each case hands the stream and status to one handler. An unknown code is closed without a reply,
// its body unread.
void real_starter_command(int code, QvStream& s, int& status)
{
    switch (code) {
    case 88: return send_job_step(s, status);
    case 129: return available_starter(s, status);
    case 63: return starter_status(s, status);
    case 117: return tasks_terminated(s, status);
    case 92: return switch_table_failure(s, status);
    case 93: return real_ckpt_update(s, status);
    default:
        dprintfx(D_ALWAYS, "STARTD: command %d is not served on the starter socket.\n", code);
        status = 0;
        s.close_descriptor();
    }
}

// Lets the reaper reach the status inside a stored job, where it writes the last reported state
// before a recovery start.
Status* real_machine_status(Step* step)
{
    return machine_status(step);
}

// Must be called without the step lock: the push waits for the starter, and the lock is taken here
// afterwards.
void real_deliver_job(pid_t pid, const std::string& stepId, Job* job)
{
    if (!real_push_job(pid, job))
        return;
    std::lock_guard<std::mutex> g(real_steps_lock());
    RealStep* st = real_step(stepId);
    // The starter may have died and been replaced during the push. Marking the step then would
    // keep the new starter, which has another pid, from being pushed its job.
    if (st != nullptr && st->starter == pid)
        st->delivered = true;
}
