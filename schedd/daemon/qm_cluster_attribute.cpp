// The scale-across step's attribute record of one cluster: its encoding by route flag, its
// decoding, and the two map buffers it owns.
#include "qm_cluster_attribute.h"

#include <cstdlib>
#include <cstring>

#include "qv/list_route_common.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/xdr_stream.h"

// Carries one cluster's share of a scale-across step through a stream as code-tagged attributes.
// The stream's route flag decides what encode sends: plain values go by route_variable, the two
// maps as raw bytes by routeMap. decode is given one code at a time and fills the same fields, the
// state passing through insert. The record owns both map holders and their bytes, so replacing a
// map or destroying the record releases the old one. Nothing here takes a lock.
QmClusterAttribute::QmClusterAttribute()
    : state(0), dispatch_time(0), job_map(nullptr), credential_map(nullptr)
{
}

QmClusterAttribute::~QmClusterAttribute()
{
    freeMap(job_map, "job");
    freeMap(credential_map, "cred");
}

Context* QmClusterAttribute::createNew()
{
    return new QmClusterAttribute();
}

void QmClusterAttribute::freeMap(datum*& m, const char* what)
{
    if (m == nullptr)
        return;
    dprintfx(D_TESSEL, "SA: Freeing %s map buffer.\n", what);
    QvMemoryStream pass;
    // free is the fallback for when the stream cannot enter free mode or the pass fails; the
    // delete below drops only the holder, since datum has no destructor.
    if (!pass.set_free() || !pass.route(m))
        free(m->dptr);
    delete m;
    m = nullptr;
}

datum* QmClusterAttribute::copyMap(const datum* m)
{
    if (m == nullptr)
        return nullptr;
    datum* d = new datum;
    d->dsize = m->dsize;
    d->dptr = nullptr;
    // An empty map still yields a holder, with a null dptr, so "present but empty" stays distinct
    // from "no map". The bytes come from malloc because they are later released with free.
    if (m->dsize > 0) {
        d->dptr = static_cast<char*>(malloc(static_cast<size_t>(m->dsize)));
        memcpy(d->dptr, m->dptr, static_cast<size_t>(m->dsize));
    }
    return d;
}

void QmClusterAttribute::replaceJobMap(datum* m)
{
    // The old map goes before m is stored, so m must not be the holder already kept here.
    freeMap(job_map, "job");
    job_map = m;
}

void QmClusterAttribute::replaceCredentialMap(datum* m)
{
    freeMap(credential_map, "cred");
    credential_map = m;
}

int QmClusterAttribute::routeMap(QvStream& s, QV_Specification code, datum* m, const char* fn)
{
    int c = code;
    int ok = s.route(c) && s.route(m);
    qv_list_trace_variable(ok, code, fn);
    return ok;
}

int QmClusterAttribute::encode(QvStream& s)
{
    static const char* const fn = "virtual int QmClusterAttribute::encode(QvStream&)";
    if (s.route_flag == QV_ROUTE_FLAG_SPOOL) {
        int ok = 1;
        for (QV_Specification code : {QM_CLATTR_STATE, QM_CLATTR_MACHINES, QM_CLATTR_DISPATCH_TIME}) {
            ok = route_variable(s, code);
            qv_list_trace_variable(ok, code, fn);
            if (!ok)
                return 0;
        }
        // An absent map sends not even its code, so a reader meets no 41503 and leaves its own map
        // as it is.
        if (job_map != nullptr && !routeMap(s, QM_CLATTR_JOB_MAP, job_map, fn))
            return 0;
        if (credential_map != nullptr && !routeMap(s, QM_CLATTR_CREDENTIAL_MAP, credential_map, fn))
            return 0;
        return 1;
    }
    if (s.route_flag == QM_ROUTE_QUERY_ANSWER) {
        int ok = route_variable(s, QM_CLATTR_MACHINES);
        qv_list_trace_variable(ok, QM_CLATTR_MACHINES, fn);
        return ok;
    }
    // Sending nothing counts as success, so other routes do not fail on this record.
    return 1;
}

int QmClusterAttribute::readMap(QvStream& s, datum*& m)
{
    // Reading into a local keeps the old map intact when the route fails; the null dptr makes XDR
    // allocate the buffer.
    datum got;
    got.dptr = nullptr;
    got.dsize = 0;
    if (!s.route(&got))
        return 0;
    if (m == nullptr) {
        m = new datum;
        m->dptr = nullptr;
        m->dsize = 0;
    } else {
        free(m->dptr);
    }
    *m = got;
    return 1;
}

int QmClusterAttribute::decode(QV_Specification code, QvStream& s)
{
    switch (code) {
    case QM_CLATTR_JOB_MAP: return readMap(s, job_map);
    case QM_CLATTR_CREDENTIAL_MAP: return readMap(s, credential_map);
    case QM_CLATTR_MACHINES: {
        Element* e = &machines;
        return Element::route_decode(s, e);
    }
    case QM_CLATTR_STATE: {
        // Written as 41501, taken as the state.
        Element* e = nullptr;
        if (!Element::route_decode(s, e))
            return 0;
        // insert ignores 41501: passed under that code, the element would be discarded, 1 returned
        // and the state lost.
        return insert(QM_CLATTR_STATE_IN, e);
    }
    default: return QvClusterAttribute::decode(code, s);
    }
}

// The integers come back as newly allocated elements, but the machine list is the member itself
// and must not be freed by the caller.
Element* QmClusterAttribute::fetch(QV_Specification code)
{
    switch (code) {
    case QM_CLATTR_STATE: return Element::allocate_int(state);
    case QM_CLATTR_MACHINES: return &machines;
    case QM_CLATTR_DISPATCH_TIME: return Element::allocate_int(dispatch_time);
    default: break;
    }
    static const char* const fn = "virtual Element* QmClusterAttribute::fetch(QV_Specification)";
    dprintfx(D_FULLDEBUG | D_NOHEADER | D_NLS, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
             dprintf_command(), fn, specification_name(code), static_cast<long>(code));
    dprintfx(D_FULLDEBUG | D_NOHEADER | D_NLS, 31, 4,
             "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n", dprintf_command(),
             fn, specification_name(code), static_cast<long>(code));
    return nullptr;
}

int QmClusterAttribute::insert(QV_Specification code, Element* e)
{
    int v = 0;
    if (e != nullptr && e->to_int(v)) {
        if (code == QM_CLATTR_STATE_IN)
            state = v;
        else if (code == QM_CLATTR_DISPATCH_TIME)
            dispatch_time = v;
    }
    Element::discard(e);
    // Returns 1 even for an unknown code or a non-integer element, so success does not prove that
    // a value was stored.
    return 1;
}

bool QmClusterAttribute::moveMachineToFront(QvMachine* m)
{
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = machines.associations.next(cur))
        if (a->object == m) {
            // The same association is unlinked and reinserted, so the machine keeps its Status.
            // The search ends here because the list under the cursor has changed.
            machines.associations.delete_next(cur);
            AttributedList<QvMachine, Status>::cursor_t front = nullptr;
            machines.associations.insert_first(a, front);
            return true;
        }
    return false;
}

// Both maps survive this call; only the machines, state and dispatch time are reset.
void QmClusterAttribute::clearResources()
{
    while (machines.associations.count > 0)
        delete machines.associations.delete_first();
    state = 0;
    dispatch_time = 0;
}
