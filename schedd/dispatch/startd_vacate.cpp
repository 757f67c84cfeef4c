// The vacate order to the startds of a step on a purged machine: StartdVacate (56) queued on
// each machine's startd queue (QmDaemon::queueVacateOrder).
//
// Wire form: string step id, end of record; the startd answers one int (-1: it gives the
// step up, which the schedd takes as a reject by that machine). A send that fails is tried
// again three times, then the step is forced idle on that machine; an order the queue drops
// unsent feeds the state machine machine Vacated for that machine.
#include <cerrno>

#include "qm_daemon.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "schedd_step.h"
#include "step_transactions.h"
#include "stream.h"

namespace {

class StartdVacateOutboundTransaction : public OutboundStepTransAction {
public:
    StartdVacateOutboundTransaction(ScheddStep* s, int index, QmDaemon* d)
        : OutboundStepTransAction(56, 1, s, 1), machineIndex(index), daemon(d)
    {
        sender_kind = 2;
        receiver_kind = 4;
        attemptLimit = 3;
    }
    void do_command() override
    {
        static const char* const label = "virtual void StartdVacateOutboundTransaction::do_command()";
        status = 0;
        if (stream == nullptr || step == nullptr)
            return;
        string machine = getQueueMachineName();
        dprintfx(D_SCHEDD, "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n", step->id(), machine.data());
        QvStream& s = *stream;
        s.encode();
        string id = step->stepId;
        if (!s.route(id)) {
            dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n", step->id(),
                     machine.data(), errno);
            return;
        }
        int reply = -2;
        int ok = s.endofrecord(TRUE);
        s.decode();
        ok = ok && s.route(reply);
        status = ok && s.skiprecord() ? 1 : 0;
        if (status == 0 || reply == -2) {
            dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n",
                     step->id(), machine.data());
            return;
        }
        if (reply == -1 && daemon != nullptr) {
            dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s given up by the Startd on %s. Rejecting the step there.\n",
                     step->id(), machine.data());
            step->Lock(label);
            if (step->step != nullptr) {
                step->requeueStep(machineIndex, 15);
                daemon->rejectStep(step, machineIndex);
            }
            step->UnLock(label);
        }
    }
    _reinit_rc reInit(int) override
    {
        if (requeue_ != 1)
            return REINIT_RETRY;
        attempts++;
        string machine = getQueueMachineName();
        const char* id = step != nullptr ? step->id() : "";
        if (attempts > attemptLimit) {
            dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate request.\n", id,
                     machine.data());
            if (daemon != nullptr && step != nullptr)
                daemon->forceIdle(step, machineIndex);
            return REINIT_GIVE_UP;
        }
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n", id, machine.data());
        return REINIT_RETRY;
    }
    void cancel_requeue() override
    {
        if (step == nullptr)
            return;
        dprintfx(D_SCHEDD, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n", step->id());
        if (daemon != nullptr)
            daemon->purgeIdle(step, machineIndex);
    }

    int machineIndex;
    QmDaemon* daemon;
};

}  // namespace

void QmDaemon::queueVacateOrder(ScheddStep* ss)
{
    static const char* const label = "static void QmDaemon::queueVacateOrder(ScheddStep*)";
    if (ss == nullptr || ss->step == nullptr)
        return;
    ss->ShareLock(label);
    for (int i = 0; i < ss->machineCount(); i++) {
        QvMachine* m = ss->machines[i];
        if (m == nullptr) {
            dprintfx(D_ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n", ss->id(), "");
            continue;
        }
        m->queueStartd(new StartdVacateOutboundTransaction(ss, i, theQmDaemon));
    }
    ss->UnLock(label);
}
