// CkptUpdate (93) at the central manager: a schedd's report of a checkpoint's progress, one
// CkptUpdateData element; logged and answered 1 (0 for a record that is not one).
//   "NEGOTIATOR: received CkptUpdate (93) for step <id> event <name>."
#include "ckpt_parms.h"
#include "command_driver.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "stream.h"
#include "transaction.h"

namespace {

class CkptUpdateCommand : public InboundTransAction {
public:
    CkptUpdateCommand(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~CkptUpdateCommand() override {}
    void do_command() override
    {
        QvStream& s = *stream;
        s.decode();
        Element* e = nullptr;
        CkptUpdateData* u = Element::route_decode(s, e) ? dynamic_cast<CkptUpdateData*>(e) : nullptr;
        int reply = 0;
        if (u != nullptr) {
            dprintfx(D_ALWAYS, "NEGOTIATOR: received CkptUpdate (93) for step %s event %s.\n", u->step_id.data(),
                     u->eventName());
            reply = 1;
        } else {
            dprintfx(D_ALWAYS, "NEGOTIATOR: CkptUpdate (93) without a checkpoint update.\n");
        }
        if (e != nullptr)
            Element::discard(e);
        s.skiprecord();
        s.encode();
        status = s.route(reply) && s.endofrecord(TRUE);
    }
};

}  // namespace

void negotiator_register_ckpt(QvNetProcess* p)
{
    p->registerCommand(93, "CkptUpdate", CommandDriver<CkptUpdateCommand>::run);
}
