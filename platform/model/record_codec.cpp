// The route directions of the record codec and the helpers the record classes share.
#include "record_codec.h"

#include "element_types.h"
#include "qvapi/thread.h"
#include "transaction.h"

// Decides for each stream which attributes travel, writes those that do, and reads nested contexts
// back. The route flag is first reduced to one direction bit, which qv_attr_routes tests against
// the attribute's table row and the peer's protocol level. The writers then send the code followed
// by the value, stop at the first failing step, and pass a copy of the code, because the stream's
// route works on a variable it can also read into.
int qv_transaction_routes(Element* e)
{
    if (Thread::origin_thread == nullptr)
        return 1;
    Thread* t = Thread::origin_thread->current();
    if (t == nullptr || t->transaction == nullptr)
        return 1;
    return t->transaction->enableRoute(e);
}

int qv_route_direction(const QvStream& s)
{
    unsigned flag = s.route_flag;
    if (flag == 0)
        return QV_ROUTE_WIRE;
    // Bits 24 to 27 name the receiver: 0x26000000 gives 6, the spool file. A value without a case,
    // such as 2, counts as another daemon.
    switch ((flag >> 24) & 0xF) {
    case 6: return QV_ROUTE_SPOOL;
    case 7: return QV_ROUTE_HISTORY;
    case 1:
    case 8: return QV_ROUTE_CLIENT;
    case 3: return QV_ROUTE_CM;
    case 5: return QV_ROUTE_STARTER;
    default: return QV_ROUTE_DAEMON;
    }
}

int qv_attr_routes(const char* cls, int code, QvStream& s, int min_level)
{
    const QvAttrInfo* row = qv_attr_find(cls, code);
    // A code without a row gets every direction bit, so only the level test below can still hold
    // it back.
    int dirs = row != nullptr ? row->directions : QV_ROUTE_ALL;
    int dir = qv_route_direction(s);
    // The two files are not peers: the wire bit does not open them, and no protocol level is
    // compared for them.
    bool wire = dir != QV_ROUTE_SPOOL && dir != QV_ROUTE_HISTORY;
    bool ok;
    // Without a flag the receiver is unknown, so a bit for any peer is enough. A row with only the
    // spool bit is still refused here.
    if (dir == QV_ROUTE_WIRE)
        ok = (dirs & (QV_ROUTE_WIRE | QV_ROUTE_CLIENT | QV_ROUTE_DAEMONS)) != 0;
    else
        ok = (dirs & dir) != 0 || (wire && (dirs & QV_ROUTE_WIRE) != 0);
    if (!ok)
        return 0;
    if (wire && min_level > 0 && s.peer_version() < min_level)
        return 0;
    return 1;
}

namespace {

// The trace of one routed attribute (only when D_XDR is on) or of a failure; returns ok.
int trace_routed(int ok, int code, const char* where)
{
    if (ok) {
        if (dprintf_flag_is_set(D_XDR))
            dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(code),
                     static_cast<long>(code), where);
    } else {
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), specification_name(code), static_cast<long>(code), where);
    }
    return ok;
}

}  // namespace

int qv_route_element(QvStream& s, int code, Element* e, const char* where)
{
    if (e == nullptr)
        return 0;
    int c = code;
    int ok = s.route(c) && e->route(s);
    // The element is given up on success and failure alike, so the caller must not use e
    // afterwards.
    e->deallocate();
    return trace_routed(ok, code, where);
}

int qv_route_scalar(QvStream& s, int code, int kind, void* value, const char* where)
{
    // The -1 sends qv_encode_fields on to its element path; nothing has been written at this
    // point.
    if (!s.isEncoding())
        return -1;
    int c = code;
    int tag;
    int ok = 0;
    switch (kind) {
    case QF_INT:
        tag = QV_INTEGER;
        ok = s.route(c) && s.route(tag) && s.route(*static_cast<int*>(value));
        break;
    case QF_INT64:
        tag = QV_INT64;
        ok = s.route(c) && s.route(tag) && s.route(*static_cast<long long*>(value));
        break;
    case QF_FLOAT:
        tag = QV_FLOAT;
        ok = s.route(c) && s.route(tag) && s.route(*static_cast<double*>(value));
        break;
    case QF_STRING:
        tag = QV_STRING;
        ok = s.route(c) && s.route(tag) && s.route(*static_cast<string*>(value));
        break;
    default:
        return -1;
    }
    return trace_routed(ok ? 1 : 0, code, where);
}

int qv_route_vector(QvStream& s, int code, int tag, GenericVector& v, const char* where)
{
    int c = code;
    int t = tag;
    int ok = s.route(c) && s.route(t) && v.route(s);
    return trace_routed(ok ? 1 : 0, code, where);
}

int qv_route_context(QvStream& s, int code, Context* c, const char* where)
{
    // No context counts as success and leaves no trace on the stream, not even the code.
    if (c == nullptr)
        return 1;
    int k = code;
    int ok = s.route(k) && c->route(s);
    if (!ok)
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), specification_name(code), static_cast<long>(code), where);
    return ok;
}

int qv_decode_into(QvStream& s, Context* target)
{
    Element* e = target;
    return Element::route_decode(s, e);
}

Context* qv_decode_new(QvStream& s)
{
    Element* e = nullptr;
    if (!Element::route_decode(s, e))
        return nullptr;
    if (e == nullptr)
        return nullptr;
    // The cast below holds only for contexts, so an element of another type is released and
    // reported as a failure.
    if (e->type() != QV_CONTEXT) {
        e->deallocate();
        return nullptr;
    }
    return static_cast<Context*>(e);
}
