/*
 * Takes answers and records from a schedd off an open stream, decoding them only once the current
 * thread's peer identity has been checked. Refused or unreadable input closes the descriptor and
 * yields null; otherwise the caller gets the decoded object. After qv_read_answer succeeds,
 * qv_ack_answer skips the rest of that record and replies with 1.
 */
#include "qvapi/answer_listener.h"

#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"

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
    // Keeps the low 24 bits of the incoming flag under a new top byte: 0x1200001F becomes
    // 0x2800001F.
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
    // An element of another class gives null here just as a failed decode does; e still points to
    // it, so it can be discarded.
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

std::string qv_official_host(const char* host)
{
    string name, address;
    qv_names_resolve(host, name, address);
    return name.length() > 0 ? std::string(name.data()) : std::string(host);
}

Element* qv_read_schedd_record(QvStream& s, const std::string& schedd, const char* refusedFormat)
{
    Thread* th = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    const PeerIdentity* who = th != nullptr ? th->identity : nullptr;
    // The peer's machine name is resolved first, so schedd must already be in the form
    // qv_official_host returns.
    if (schedd.empty() || who == nullptr || !who->authenticated || who->kind != PEER_KIND_SCHEDD ||
        qv_official_host(who->machine.data()) != schedd) {
        dprintfx(D_ALWAYS, refusedFormat, who != nullptr ? who->machine.data() : "an unknown peer", schedd.c_str());
        s.close_descriptor();
        return nullptr;
    }
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) {
        Element::discard(e);
        s.close_descriptor();
        return nullptr;
    }
    s.skiprecord();
    return e;
}
