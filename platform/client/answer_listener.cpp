#include "qvapi/answer_listener.h"

#include "qv_machine.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/thread.h"
#include "stream.h"

ReturnData* qv_read_answer(QvStream& s, bool clientForm, int* refusal)
{
    Thread* t = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    const PeerIdentity* who = t != nullptr ? t->identity : nullptr;
    if (who == nullptr || !who->authenticated || who->transport != PEER_TRANSPORT_TCP ||
        who->kind != PEER_KIND_SCHEDD || who->transient) {
        *refusal = QV_ANSWER_NOT_FROM_SCHEDD;
        s.close_descriptor();
        return nullptr;
    }
    unsigned int code = s.routeFlag() & 0x00FFFFFFu;
    s.decode();
    s.setRouteFlag((2u << 28) | (8u << 24) | code);
    Element* e = nullptr;
    int ok = 0;
    {
        QvMachine::ClosedRegistry closed;
        if (clientForm) {
            QvMachine::ClientDecode client;
            ok = Element::route_decode(s, e);
        } else {
            ok = Element::route_decode(s, e);
        }
    }
    ReturnData* d = ok ? dynamic_cast<ReturnData*>(e) : nullptr;
    if (d == nullptr) {
        Element::discard(e);
        *refusal = QV_ANSWER_UNREADABLE;
        s.close_descriptor();
        return nullptr;
    }
    *refusal = QV_ANSWER_TAKEN;
    return d;
}

int qv_ack_answer(QvStream& s)
{
    s.skiprecord();
    s.encode();
    int one = 1;
    return s.route(one) && s.endofrecord(TRUE);
}
