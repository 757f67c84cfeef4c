// The central manager suspends and continues a running step and ends a step that will never
// run: JobPreempt (95: step id, preempting step id), JobResume (96: step id) and JobNotRun
// (65: step id, message text), each answered with one int; and QmDaemon::resumeStep, which
// the state handlers call once the startds reported on a resume.
//
// Preempt and resume acknowledge before they act: the central manager gets 1 even for a step
// the schedd does not hold (reported as removed, JobStatus 8 with the id only, and nothing
// else) or refuses. Their order goes to every assigned machine: one StartdPreempt (95) or
// StartdResume (96) per machine for steps whose lowest machine level is 139 or lower, else
// one hierarchical job command naming them all.
//
// All three pass only the central-manager filter: a step is ended as Not Run only on the
// central manager's word.
#include <cstdio>
#include <ctime>

#include "hier_fanout.h"
#include "inbound_transactions.h"
#include "job_start.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/hier_communique.h"
#include "qvapi/peer_identity.h"
#include "qvapi/status.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "startd_orders.h"
#include "step_commands.h"
#include "stream.h"

namespace {

bool interactive_step(ScheddStep* ss)
{
    Job* j = ss->step != nullptr ? ss->step->job() : nullptr;
    return j != nullptr && j->job_type == 1;
}

// The states in which a step is neither preempted nor resumed.
bool refuses_orders(int state)
{
    switch (state) {
    case 0:    // Idle
    case 4:    // Complete Pending
    case 6:    // Remove Pending
    case 7:    // Vacate Pending
    case 8:    // Completed
    case 10:   // Removed
        return true;
    default:
        return false;
    }
}

// One StartdPreempt (95) or StartdResume (96) to the machine at index.
void queue_single_order(ScheddStep* ss, int index, int code)
{
    if (code == 95)
        qm_queue_startd_preempt(ss, index);
    else
        qm_queue_startd_resume(ss, index);
}

// The order (95 or 96) to every machine of the step; false when none could be made (the
// step is then left as it is, unstored).
bool send_order(QmDaemon* d, ScheddStep* ss, int code)
{
    const char* tag = code == 95 ? "H_JOB_PREEMPT" : "H_JOB_RESUME";
    int n = ss->machineCount();
    if (ss->step->machine_level > 0 && ss->step->machine_level <= 139) {
        for (int i = 0; i < n; i++)
            queue_single_order(ss, i, code);
        return true;
    }
    HierarchicalCommunique* hc = new HierarchicalCommunique(PEER_KIND_SCHEDD, PEER_KIND_STARTD, 0);
    dprintfx(D_HIERARCHICAL, "%s: %s: Instantiated Hierachical Communique for step %s.\n", tag,
             code == 95 ? "void QmDaemon::jobPreemptCommand(QvStream&)" : "void QmDaemon::jobResumeCommand(QvStream&)",
             ss->id());
    for (int i = 0; i < n; i++) {
        if (ss->machines[i] == nullptr)
            continue;
        string name = ss->machines[i]->getMyName();
        hc->destination(name);
        dprintfx(D_HIERARCHICAL, "%s: %s: Added destination machine %s for step %s.\n", tag,
                 code == 95 ? "void QmDaemon::jobPreemptCommand(QvStream&)"
                            : "void QmDaemon::jobResumeCommand(QvStream&)",
                 name.data(), ss->id());
    }
    string id = ss->stepId;
    d->sendHierJobCmd(hc, id, code, nullptr, 0);
    return true;
}

}  // namespace

#define QM_STEP_ORDER_COMMAND(Class, Method)                       \
    void Class::do_command()                                       \
    {                                                              \
        if (stream == nullptr || QmDaemon::theQmDaemon == nullptr) \
            return;                                                \
        qm_record_served(this, #Class);                            \
        if (QmDaemon::theQmDaemon->Method(*stream) == 0) {         \
            status = 0; /* the request was not read whole */       \
            stream->close_descriptor();                            \
        }                                                          \
    }

QM_STEP_ORDER_COMMAND(JobPreemptInboundTransaction, jobPreemptCommand)
QM_STEP_ORDER_COMMAND(JobResumeInboundTransaction, jobResumeCommand)
QM_STEP_ORDER_COMMAND(JobNotrunInboundTransaction, jobNotrunCommand)

int QmDaemon::jobPreemptCommand(QvStream& s)
{
    static const char* const label = "void QmDaemon::jobPreemptCommand(QvStream&)";
    dprintfx(D_SCHEDD, "PREEMPT command received.\n");
    string id, by;
    s.decode();
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "PREEMPT: Cannot receive stepid from CM.\n");
        return 0;
    }
    if (!s.route(by)) {
        dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from CM.\n", id.data());
        return 0;
    }
    s.skiprecord();
    dprintfx(D_PERF, "@@@ JobPreempt stepid %s\n", id.data());
    if (!qm_ack(s, 1))
        dprintfx(D_ALWAYS, "PREEMPT: Error sending ack to CM for step %s.\n", id.data());
    dprintfx(D_SCHEDD, "Got PREEMPT command for step %s, preempting step %s.\n", id.data(), by.data());
    ScheddStep* ss = findStep(id, "jobPreemptCommand->findStep");
    if (ss == nullptr || ss->step == nullptr) {
        if (ss != nullptr)
            ss->rel_stepRef(label);
        dprintfx(D_ALWAYS, "PREEMPT: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.data());
        qm_report_step_gone(this, id);
        return 1;
    }
    ss->Lock(label);
    Step* st = ss->step;
    if (refuses_orders(st->state)) {
        dprintfx(D_SCHEDD, "PREEMPT: Step %s not running.  Unable to preempt.\n", ss->id());
    } else {
        requeueStep(ss, 21);
        if (send_order(this, ss, 95)) {
            st->preempting_step_id = by;
            st->preempt_time = static_cast<int>(time(nullptr));
            storeStep(ss, label);
        }
    }
    ss->UnLock(label);
    ss->rel_stepRef(label);
    return 1;
}

int QmDaemon::jobResumeCommand(QvStream& s)
{
    static const char* const label = "void QmDaemon::jobResumeCommand(QvStream&)";
    dprintfx(D_SCHEDD, "RESUME command received.\n");
    string id;
    s.decode();
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from CM.\n");
        return 0;
    }
    s.skiprecord();
    dprintfx(D_PERF, "@@@ JobResume stepid %s\n", id.data());
    if (!qm_ack(s, 1))
        dprintfx(D_ALWAYS, "RESUME: Error sending ack to CM for step %s.\n", id.data());
    dprintfx(D_SCHEDD, "Got RESUME command for step %s.\n", id.data());
    ScheddStep* ss = findStep(id, "jobResumeCommand->findStep");
    if (ss == nullptr || ss->step == nullptr) {
        if (ss != nullptr)
            ss->rel_stepRef(label);
        dprintfx(D_ALWAYS, "RESUME: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.data());
        qm_report_step_gone(this, id);
        return 1;
    }
    ss->Lock(label);
    Step* st = ss->step;
    if (refuses_orders(st->state)) {
        dprintfx(D_SCHEDD, "RESUME: Step %s not running or preempted.  Unable to resume.\n", ss->id());
    } else {
        requeueStep(ss, 22);
        if (send_order(this, ss, 96)) {
            st->preempting_step_id = "";
            storeStep(ss, label);
        }
    }
    ss->UnLock(label);
    ss->rel_stepRef(label);
    return 1;
}

void QmDaemon::resumeStep(ScheddStep* ss)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    Step* st = ss->step;
    bool allPendingOrSetUp = true, allSetUpOrRunning = true;
    for (int i = 0; i < ss->machineCount(); i++) {
        Status* status = ss->machines != nullptr ? ss->statusOf(ss->machines[i]) : nullptr;
        int m = status != nullptr ? status->state : -1;
        if (m != 1 && m != 2)
            allPendingOrSetUp = false;
        if (m != 2 && m != 4)
            allSetUpOrRunning = false;
        if (!allPendingOrSetUp && !allSetUpOrRunning)
            return;
    }
    if (allPendingOrSetUp) {
        requeueStep(ss, 1);
        tellCM(ss, 1, static_cast<QvMCluster*>(nullptr));
        if (interactive_step(ss))
            markStepRunning(ss);
        else
            tryToEnqueue(ss);
    } else {
        requeueStep(ss, 3);
        tellCM(ss, 3, 22);
    }
    int now = static_cast<int>(time(nullptr));
    if (st->preempt_time > 0 && now - st->preempt_time > 0)
        st->preempted_time += now - st->preempt_time;
    storeStep(ss, "int QmDaemon::resumeStep(ScheddStep*)");
}

int QmDaemon::jobNotrunCommand(QvStream& s)
{
    static const char* const label = "void QmDaemon::jobNotrunCommand(QvStream&)";
    string id, text;
    s.decode();
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive stepid from CM.\n");
        qm_ack(s, -1);
        return 0;
    }
    dprintfx(D_PERF, "@@@ JobNotRun stepid %s\n", id.data());
    if (!s.route(text)) {
        dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive messages from CM.\n");
        qm_ack(s, -1);
        return 0;
    }
    s.skiprecord();
    dprintfx(D_FULLDEBUG, "NOT_RUN: Received messages: %s", text.data());
    dprintfx(D_SCHEDD, "NOT_RUN: Marking step %s \"not runnable\".\n", id.data());
    ScheddStep* ss = findStep(id, "jobNotrunCommand->findStep");
    if (ss != nullptr && ss->step != nullptr) {
        ss->Lock(label);
        Step* st = ss->step;
        st->completion_code = 1002;
        st->setExitCodeForDstgSteps();
        st->messages(text);
        ss->flags |= SS_FLAG_NO_CM_REPORT;
        if (interactive_step(ss)) {
            dprintfx(D_SCHEDD, "NOT_RUN: Forwarding NOTRUN to API.\n");
            if (st->state != 13) {
                dprintfx(D_ALWAYS, "QV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", ss->id(),
                         Step::stateName(st->prev_state), Step::stateName(st->state), Step::stateName(13));
                st->prev_state = st->state;
                st->state = 13;
                st->state_change_time = static_cast<int>(time(nullptr));
                st->recorded_state = 13;
            }
            st->dispatch_count = 0;
            tellAPI(ss);
        } else {
            completeStep(ss, 13);
        }
        ss->UnLock(label);
    }
    if (ss != nullptr)
        ss->rel_stepRef(label);
    qm_ack(s, 1);
    return 1;
}
