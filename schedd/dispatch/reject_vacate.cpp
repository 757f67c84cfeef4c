// The two roads back to Idle: a step a machine rejected (rejectStep) and a step that was
// vacated (vacateStep). Both first order every machine that still runs the step to vacate it
// (job command 56 through the fan-out); while a machine holds the step they stop there, and
// the machines' reports bring the step back through Reject Pending or Vacate Pending, which
// call them again. Once no machine holds it the step returns to Idle and the central manager
// hears of it (CMReject naming the first rejecting machine, or JobStatus Vacated).
//
// Both run under the step's write lock, held by their callers.
#include <ctime>

#include "fair_share_hashtable.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/fair_share.h"
#include "qvapi/status.h"
#include "schedd_step.h"
#include "step_fsm.h"

namespace {

const int kVacateHold = 0x10;   // a hold asked for together with the vacate
const int kRestartable = QV_STEPVARS_RESTARTABLE;

Status* status_at(ScheddStep* ss, int index)
{
    if (ss == nullptr || ss->machines == nullptr || index < 0 || index >= ss->machineCount())
        return nullptr;
    if (ss->machineStatus != nullptr && ss->machineStatus[index] != nullptr)
        return ss->machineStatus[index];
    return ss->statusOf(ss->machines[index]);
}

// The step's startd names per cluster, taken before the return to Idle drops its machines.
void startd_nodes(ScheddStep* ss, Vector<Vector<string> >& lists)
{
    if (QmStep* qs = dynamic_cast<QmStep*>(ss->step))
        qs->getStartdNodes(lists);
}

// RmStartdFiles (17) to each list, with the dispatch time the step has now.
void remove_startd_files(ScheddStep* ss, Vector<Vector<string> >& lists)
{
    for (int i = 0; i < lists.size(); i++)
        if (lists[i].size() > 0)
            qm_fsm_send_job_cmd(ss->stepId, 17, lists[i], ss->step->dispatch_time);
}

}  // namespace

void QmDaemon::rejectStep(ScheddStep* ss, int index)
{
    static const char* const signature = "void QmDaemon::rejectStep(ScheddStep*, int)";
    if (ss == nullptr || ss->step == nullptr)
        return;
    Step* step = ss->step;
    tellCkptAPI(ss);
    // 1. The rejecting machine's reasons.
    Status* st = status_at(ss, index);
    if (st != nullptr && !st->message.empty()) {
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s reject_count=%d rejected for this reason: ", ss->id(),
                 ss->reject_count);
        std::string all = st->message.data();
        size_t pos = 0;
        while (pos < all.size()) {
            size_t nl = all.find('\n', pos);
            size_t end = nl == std::string::npos ? all.size() : nl;
            dprintfx(D_ALWAYS | D_NOHEADER, "\t%s", all.substr(pos, end - pos).c_str());
            pos = end + 1;
        }
        dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    }
    // 2.
    if (ss->rejectingMachine < 0 && index >= 0)
        ss->rejectingMachine = index;
    // 3. Machines that still hold the step report back through Reject Pending.
    if (!qm_fsm_send_commands(this, ss, 56))
        return;
    // 5.-7. (before the limit's roads, which drop the placement) The virtual addresses.
    qm_release_fenwarp(step);
    // 4. The reject limit.
    if (maxRejectCount >= 0 && ss->reject_count >= maxRejectCount) {
        if (maxRejectAction == 0) {
            dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n", ss->id(),
                     ss->reject_count);
            completeNonRestartableJob(ss, 3);
            return;
        }
        holdStep(ss, maxRejectHoldKind != 0 ? 1 : 0);
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n", ss->id(),
                 ss->reject_count);
        notifyUser(ss, 3, 9);
        ss->reject_count = 0;
    }
    Vector<Vector<string> > lists;
    startd_nodes(ss, lists);
    string machine;
    if (ss->rejectingMachine >= 0 && ss->rejectingMachine < ss->machineCount() && ss->machines != nullptr &&
        ss->machines[ss->rejectingMachine] != nullptr)
        machine = ss->machines[ss->rejectingMachine]->name;
    // 8.-9. The next dispatch has a machine list of its own: no first rejecting machine yet.
    requeueStep(ss, 0);
    ss->rejectingMachine = -1;
    tellCM(ss, 9, machine, static_cast<QvMCluster*>(nullptr));
    // 10. No API process waits for a checkpoint in this build.
    // 11.-12.
    storeStep(ss, signature);
    remove_startd_files(ss, lists);
    (void)step;
}

void QmDaemon::vacateStep(ScheddStep* ss)
{
    static const char* const signature = "void QmDaemon::vacateStep(ScheddStep*)";
    if (ss == nullptr || ss->step == nullptr)
        return;
    Step* step = ss->step;
    // 1.-2.
    requeueStep(ss, 7);
    if (!qm_fsm_send_commands(this, ss, 56))
        return;
    // 4.2 (before the non-restartable road) The virtual addresses: a restart from the
    // checkpoint marks the same ones used again.
    qm_release_fenwarp(step);
    // 3.
    if ((step->stepVars().checkpoint_flags & kRestartable) == 0) {
        completeNonRestartableJob(ss, 0);
        return;
    }
    // 4.1 The used share of a started step of job type 4 stays with this schedd.
    if (step->start_time > 0 && step->job_type == 4 && FairShare::isOn) {
        static const char* const label = "vacateStep";
        FairShareHashtable* fs = step->getFairShareData(label, 1);
        if (fs != nullptr && fairShareTable != nullptr) {
            fairShareTable->lock_for_write(label);
            fairShareTable->do_add(fs, label);
            fairShareTable->release_lock(label);
        }
        delete fs;
    }
    // 4.3
    if (QmStep* qs = dynamic_cast<QmStep*>(step))
        qs->vacate_after_ckpt = 0;
    // 4.4
    Vector<Vector<string> > lists;
    startd_nodes(ss, lists);
    // 4.5
    tellCkptAPI(ss);
    // 4.6-4.8 The mail is composed while the machines are still the step's; the return to
    // Idle (requeueStep) drops the dispatch data and the start time, the completion fields
    // go here.
    notifyUser(ss, 1, 11);
    requeueStep(ss, 0);
    step->completion_time = 0;
    step->completion_code = 0;
    // 4.9
    if ((step->flags & kVacateHold) != 0) {
        ss->vacateHold = 1;
        dprintfx(D_ALWAYS, "Vacate and Hold step %s\n", ss->id());
    }
    // 4.10-4.12
    tellCM(ss, 11, static_cast<QvMCluster*>(nullptr));
    storeStep(ss, signature);
    remove_startd_files(ss, lists);
}
