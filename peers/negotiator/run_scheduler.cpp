// RunScheduler (209) from a client: one scheduling cycle now. No record; administrators only
// (the connection's MUNGE user in QUORV_ADMIN); one int back: 1 the cycle was started, -1
// refused. Log line: "NEGOTIATOR: received RunScheduler (209) from <user>: reply <n>.", and
// for a cycle "NEGOTIATOR: scheduling cycle started by RunScheduler (209).".
#include <string>

#include "client_select.h"
#include "command_driver.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/stand_in_codes.h"
#include "run_scheduler.h"
#include "sched_model.h"
#include "stream.h"
#include "transaction.h"

namespace {

class RunSchedulerRequest : public InboundTransAction {
public:
    RunSchedulerRequest(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~RunSchedulerRequest() override {}

    void do_command() override
    {
        QvStream& s = *stream;
        s.decode();
        if (!s.skiprecord()) {
            status = 0;
            s.close_descriptor();
            return;
        }
        Caller who = caller_of(this);
        int reply = who.admin ? 1 : -1;
        dprintfx(D_ALWAYS, "NEGOTIATOR: received RunScheduler (209) from %s: reply %d.\n",
                 who.name.empty() ? "(unknown)" : who.name.c_str(), reply);
        if (reply == 1) {
            dprintfx(D_ALWAYS, "NEGOTIATOR: scheduling cycle started by RunScheduler (209).\n");
            sched_trigger();
        }
        s.encode();
        status = s.route(reply) && s.endofrecord(TRUE);
        if (!status)
            s.close_descriptor();
    }
};

}  // namespace

void negotiator_register_run_scheduler(QvNetProcess* p)
{
    p->registerCommand(QV_CODE_RUN_SCHEDULER, "RunScheduler", CommandDriver<RunSchedulerRequest>::run);
}
