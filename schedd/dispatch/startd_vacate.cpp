// The vacate order to the startds of a step on a purged machine: StartdVacate (56) queued on
// each machine's startd queue (QmDaemon::queueVacateOrder).
//
// Wire form: string step id; the startd answers one int. The order is tried three times.
#include "qm_daemon.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "schedd_step.h"
#include "step_transactions.h"
#include "stream.h"

namespace {

class StartdVacateOutboundTransaction : public OutboundStepTransAction {
public:
    explicit StartdVacateOutboundTransaction(ScheddStep* s) : OutboundStepTransAction(56, 1, s, 1)
    {
        sender_kind = 2;
        receiver_kind = 4;
        attemptLimit = 3;
    }
    void do_command() override
    {
        status = 0;
        if (stream == nullptr || step == nullptr)
            return;
        QvStream& s = *stream;
        s.encode();
        string id = step->stepId;
        int reply = 0;
        if (!s.route(id) || !s.endofrecord(TRUE))
            return;
        s.decode();
        if (!s.route(reply) || !s.skiprecord())
            return;
        status = 1;
        dprintfx(D_SCHEDD, "REJECT_PROC: Step %s vacate order answered %d by %s.\n", step->id(), reply,
                 getQueueMachineName().data());
    }
    _reinit_rc reInit(int) override
    {
        attempts++;
        return attempts < attemptLimit ? REINIT_RETRY : REINIT_GIVE_UP;
    }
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
        m->queueStartd(new StartdVacateOutboundTransaction(ss));
    }
    ss->UnLock(label);
}
