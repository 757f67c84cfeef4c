// The checkpoint event to the startd.
#include "starter_ckpt.h"

#include <cerrno>

#include "element.h"
#include "qvapi/base/dprintf.h"
#include "starter.h"

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* e)
    : StarterOutboundTransaction(93, 3), event(e)
{
    receiver_kind = ROUTE_KIND_STARTD;
    if (event != nullptr)
        event->get_ref("CkptUpdateOutboundTransaction");
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction()
{
    if (event != nullptr)
        event->rel_ref("CkptUpdateOutboundTransaction");
}

void CkptUpdateOutboundTransaction::do_command()
{
    QvStream& s = *stream;
    status = 0;
    if (event == nullptr)
        return;
    s.encode();
    receiver_kind = ROUTE_KIND_STARTD;
    Element* e = event;
    if (!s.route(e) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Cannot send checkpoint event to the startd, errno=%d.\n", Starter::step_id, errno);
        return;
    }
    if (event->event == CkptUpdateData::REQUEST) {
        s.decode();
        int answer = 0;
        if (!s.route(answer)) {
            dprintfx(D_ALWAYS, "%s Cannot receive the answer to the checkpoint request, errno=%d.\n",
                     Starter::step_id, errno);
            return;
        }
        s.skiprecord();
        event->accepted = answer;
    }
    status = 1;
}

int send_ckpt_event(CkptUpdateData* event)
{
    if (Starter::theStarter == nullptr)
        return 1;
    return Starter::theStarter->enqueueToStartd(new CkptUpdateOutboundTransaction(event));
}
