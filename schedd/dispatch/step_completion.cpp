// The state machine's actions on the road to success: marking a step Running, completing it
// once its machines are done, moving it to Preempted, and ending a step that must not run
// again. Every one runs under the step's write lock, held by its caller.
#include <ctime>

#include "fair_share_data.h"
#include "fair_share_hashtable.h"
#include "job_start.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/fair_share.h"
#include "qvapi/status.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "startd_orders.h"
#include "step_fsm.h"

namespace {

// Turns recorded machine states into progress of the whole step. handleCompletion, markStepRunning
// and switchToPreempted read the per-machine Status records, decide whether enough machines have
// got far enough, and move the step with requeueStep. Completion has two stages: handleCompletion
// waits for the machines, then completeStep does the accounting, notices and clean-up orders. The
// fan-out commands leave through two replaceable function pointers, called by way of the qm_fsm
// functions.
const int kNoAllocate = 0x20000;

bool interactive(ScheddStep* ss)
{
    Step* st = ss != nullptr ? ss->step : nullptr;
    Job* j = st != nullptr ? st->job() : nullptr;
    return j != nullptr && j->job_type == 1;
}

bool parallel(Step* st) { return st->job_type == 1 || st->job_type == 3; }

Status* status_at(ScheddStep* ss, int index)
{
    if (ss == nullptr || ss->machines == nullptr || index < 0 || index >= ss->machineCount())
        return nullptr;
    return ss->statusOf(ss->machines[index]);
}

}  // namespace

namespace {

int send_through_fan_out(const string& stepId, int command, Vector<string>& nodes, int dispatchTime)
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (d == nullptr || nodes.size() == 0)
        return 0;
    string id = stepId;
    d->sendHierJobCmd(id, command, nodes, nullptr, static_cast<time_t>(dispatchTime));
    return 1;
}

}  // namespace

int (*qm_fsm_job_cmd_sender)(const string&, int, Vector<string>&, int) = &send_through_fan_out;

int qm_fsm_send_job_cmd(const string& stepId, int command, Vector<string>& nodes, int dispatchTime)
{
    return qm_fsm_job_cmd_sender != nullptr ? qm_fsm_job_cmd_sender(stepId, command, nodes, dispatchTime) : 0;
}

// The code is the state the step ends in: it selects the notices and is passed to requeueStep.
// Times, usage and energy are settled before the status is stored and anyone is told.
void QmDaemon::completeStep(ScheddStep* ss, int code)
{
    static const char* const signature = "void QmDaemon::completeStep(ScheddStep*, Step::state_code)";
    if (ss == nullptr || ss->step == nullptr)
        return;
    Step* step = ss->step;
    tellCkptAPI(ss);
    qm_release_fenwarp(step);
    // Read before the state change below, so the clean-up orders carry the dispatch that is now
    // ending.
    int dispatched = step->dispatch_time;
    step->completion_time = static_cast<int>(time(nullptr));
    step->recalcUsageTotal();

    double energy = 0.0;
    for (int i = 0; i < ss->machineCount(); i++) {
        Status* st = status_at(ss, i);
        // A machine without a status adds nothing: 120.5, no status and 80.0 sum to 200.5.
        double e = st != nullptr ? st->energy : 0.0;
        dprintfx(D_SCHEDD, "ENERGY: [%d] status = %p, power = %f\n", i, static_cast<void*>(st), e);
        energy += e;
    }
    step->energy_used = energy;
    dprintfx(D_SCHEDD, "ENERGY: step: %s, power = %f\n", ss->id(), energy);

    FairShareHashtable* fairShare = FairShare::isOn ? step->getFairShareData("completeStep", 0) : nullptr;
    // No API process waits for a checkpoint's outcome in this build.
    storeCompleteStepStatus(step, code);

    // Codes 8 and 10 reach the CM unless the step's flag holds that back, and 8 also carries the
    // completion code; 13 just notifies the user, and other codes pass in silence.
    switch (code) {
    case 8:
        notifyUser(ss, 1, 8);
        if ((ss->flags & SS_FLAG_NO_CM_REPORT) == 0) {
            dprintfx(D_SCHEDD, "%s: Telling CM that step %s is complete.\n", signature, ss->id());
            tellCM(ss, 8, step->completion_code, static_cast<QvMCluster*>(nullptr));
        }
        break;
    case 10:
        notifyUser(ss, 1, 10);
        if ((ss->flags & SS_FLAG_NO_CM_REPORT) == 0)
            tellCM(ss, 10, static_cast<QvMCluster*>(nullptr));
        break;
    case 13: notifyUser(ss, 2, 13); break;
    default: break;
    }

    requeueStep(ss, code);

    if (step->machineCount() > 0) {
        Vector<Vector<string> > lists;
        if (QmStep* qs = dynamic_cast<QmStep*>(step))
            qs->getStartdNodes(lists);
        for (int i = 0; i < lists.size(); i++)
            qm_fsm_send_job_cmd(ss->stepId, 17, lists[i], dispatched);
    }
    if (interactive(ss) && (step->flags & kNoAllocate) == 0)
        tellAPI(ss);
    recordCkptFileName(step);

    if (fairShare != nullptr) {
        static const char* const label = "QmDaemon::completeStep";
        if (fairShareTable != nullptr) {
            // The add comes before the queueing below, since the transaction may end, and free the
            // data, as soon as it is queued.
            fairShareTable->lock_for_write(label);
            fairShareTable->do_add(fairShare, label);
            fairShareTable->release_lock(label);
        }
        // The transaction owns the step's table and frees it when it ends.
        queueNegotiator(new SendFairShareDataOutboundTransaction(fairShare));
    }
}

// Runs again for each machine that ends, so the step may be only partly done here. The master's
// exit status becomes the completion code first, because completeStep reports that code.
void QmDaemon::handleCompletion(ScheddStep* ss)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    Step* step = ss->step;
    Status* master = status_at(ss, 0);
    bool masterDone = master != nullptr && master->state == 11;
    if (masterDone) {
        step->completion_code = master->exit_status;
        step->setExitCodeForDstgSteps();
    }
    // A parallel step ends with its master: the other machines are ordered to complete and the
    // step goes to 4. The test for 4 keeps later reports from sending the order again.
    if (parallel(step) && masterDone && step->state != 4) {
        dprintfx(D_ALWAYS, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n", ss->id(),
                 ss->machineCount() - 1);
        qm_fsm_send_commands(this, ss, 89);
        requeueStep(ss, 4);
    }
    bool done = true;
    // Machines at 0 or 13 count as finished and are set to 11; a missing status counts as
    // unfinished. States 11, 13 and 4 become 11, 11 and 4, and the step waits for the third
    // machine.
    for (int i = 0; i < ss->machineCount(); i++) {
        Status* st = status_at(ss, i);
        int state = st != nullptr ? st->state : -1;
        if (state == 0 || state == 13)
            ss->requeueStep(i, 11);
        else if (state != 11)
            done = false;
    }
    if (done)
        completeStep(ss, 8);
}

// An interactive step needs each machine at 2, any other step just its master at 4. Returning when
// the step is already at 3 keeps a repeated report from counting a second dispatch or notifying
// twice.
void QmDaemon::markStepRunning(ScheddStep* ss)
{
    if (ss == nullptr || ss->step == nullptr || ss->step->state == 3)
        return;
    bool I = interactive(ss);
    if (I) {
        for (int i = 0; i < ss->machineCount(); i++) {
            Status* st = status_at(ss, i);
            if (st == nullptr || st->state != 2)
                return;
        }
    } else {
        Status* master = status_at(ss, 0);
        if (master == nullptr || master->state != 4)
            return;
    }
    ss->step->dispatch_count++;
    requeueStep(ss, 3);
    if (I)
        tellAPI(ss);
    tellCM(ss, 3, static_cast<QvMCluster*>(nullptr));
    notifyUser(ss, 4, 3);
    storeStep(ss, "void QmDaemon::markStepRunning(ScheddStep*)");
}

void QmDaemon::switchToPreempted(ScheddStep* ss)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    int n = ss->machineCount();
    int preempted = 0;
    for (int i = 0; i < n; i++) {
        Status* st = status_at(ss, i);
        if (st != nullptr && st->state == 18)
            preempted++;
    }
    // With three machines at 18, 18 and 3, two are counted: the step stays as it is, and 3 - 2 = 1
    // leads to the preempt order below if the step is parallel and not interactive. A third 18
    // moves the step to 20.
    if (preempted == n) {
        requeueStep(ss, 20);
        tellCM(ss, 20, static_cast<QvMCluster*>(nullptr));
        storeStep(ss, "void QmDaemon::switchToPreempted(ScheddStep*)");
        return;
    }
    if (parallel(ss->step) && !interactive(ss) && n > 1 && n - preempted == 1)
        qm_queue_startd_preempt(ss, 0);
}

// The user and the CM are told 10 before the removal command runs; mail is passed on as
// notifyUser's second argument.
void QmDaemon::completeNonRestartableJob(ScheddStep* ss, int mail)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", ss->id());
    ss->step->completion_time = static_cast<int>(time(nullptr));
    notifyUser(ss, mail, 10);
    tellCM(ss, 10, static_cast<QvMCluster*>(nullptr));
    doJobRemoveCommand(ss);
}

// tryToSendMasterPort is with the MPICH commands (mpich_port.cpp).

namespace {

int send_commands_through_fan_out(QmDaemon* d, ScheddStep* ss, int command)
{
    QmStep* qs = ss != nullptr ? dynamic_cast<QmStep*>(ss->step) : nullptr;
    return d != nullptr && qs != nullptr ? d->sendCommands(ss, qs, command) : 1;
}

}  // namespace

int (*qm_fsm_commands_sender)(QmDaemon*, ScheddStep*, int) = &send_commands_through_fan_out;

// Without a sender this yields 1, where qm_fsm_send_job_cmd yields 0, so the two results cannot be
// read alike.
int qm_fsm_send_commands(QmDaemon* d, ScheddStep* ss, int command)
{
    return qm_fsm_commands_sender != nullptr ? qm_fsm_commands_sender(d, ss, command) : 1;
}
