// The table-driven codec of the record classes (private to the platform layer).
//
// Each record class binds the scalar rows of its attribute table to its members with a list
// of QvField entries. The rows' directions (qvapi/attr/*.def) and each binding's protocol
// level decide, per stream, which attributes an encode writes: the route flag names the
// receiver (spool file, history file, client, central manager, starter, other daemon), and a
// peer below a binding's level does not get that attribute. Decoding takes whatever arrives.
#ifndef QV_PLATFORM_RECORD_CODEC_H
#define QV_PLATFORM_RECORD_CODEC_H

#include "context.h"
#include "qv/vector.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/spec_codes.h"
#include "stream.h"

enum QvFieldKind { QF_INT, QF_INT64, QF_FLOAT, QF_STRING, QF_SVEC, QF_IVEC };

template <class C>
struct QvField {
    int code;
    int kind;
    int min_level;   // lowest peer protocol level that gets the attribute (0: every level)
    int C::*i;
    long long C::*l;
    double C::*d;
    string C::*s;
    Vector<string> C::*sv;
    Vector<int> C::*iv;
};

template <class C> QvField<C> qf(int code, int C::*m, int lvl = 0) { return {code, QF_INT, lvl, m, nullptr, nullptr, nullptr, nullptr, nullptr}; }
template <class C> QvField<C> qf(int code, long long C::*m, int lvl = 0) { return {code, QF_INT64, lvl, nullptr, m, nullptr, nullptr, nullptr, nullptr}; }
template <class C> QvField<C> qf(int code, double C::*m, int lvl = 0) { return {code, QF_FLOAT, lvl, nullptr, nullptr, m, nullptr, nullptr, nullptr}; }
template <class C> QvField<C> qf(int code, string C::*m, int lvl = 0) { return {code, QF_STRING, lvl, nullptr, nullptr, nullptr, m, nullptr, nullptr}; }
template <class C> QvField<C> qf(int code, Vector<string> C::*m, int lvl = 0) { return {code, QF_SVEC, lvl, nullptr, nullptr, nullptr, nullptr, m, nullptr}; }
template <class C> QvField<C> qf(int code, Vector<int> C::*m, int lvl = 0) { return {code, QF_IVEC, lvl, nullptr, nullptr, nullptr, nullptr, nullptr, m}; }

// The QV_ROUTE_* bit of the receiver the stream's route flag names: QV_ROUTE_SPOOL,
// QV_ROUTE_HISTORY, QV_ROUTE_CLIENT, QV_ROUTE_CM, QV_ROUTE_STARTER, QV_ROUTE_DAEMON, or
// QV_ROUTE_WIRE for a stream without a flag.
int qv_route_direction(const QvStream& s);
// Does the row (class, code) travel on s? A row without a table entry travels everywhere.
// min_level is the binding's protocol level (wire directions only).
int qv_attr_routes(const char* cls, int code, QvStream& s, int min_level = 0);

// Does the transaction the calling thread runs let e travel (its enableRoute(e))? 1 when
// the thread runs none.
int qv_transaction_routes(Element* e);

// Writes (code, element) and traces the result as the routing code does. 1 on success.
int qv_route_element(QvStream& s, int code, Element* e, const char* where);
// Writes a context-valued attribute: the code, then the context.
int qv_route_context(QvStream& s, int code, Context* c, const char* where);

Element* qv_field_element(int kind, const void* value);

template <class C>
Element* qv_fetch_field(C* o, const QvField<C>& f)
{
    switch (f.kind) {
    case QF_INT: return Element::allocate_int(o->*f.i);
    case QF_INT64: return Element::allocate_int64(o->*f.l);
    case QF_FLOAT: return Element::allocate_float(o->*f.d);
    case QF_STRING: return Element::allocate_string(o->*f.s);
    case QF_SVEC: return Element::allocate_string_vector(o->*f.sv);
    case QF_IVEC: return Element::allocate_int_vector(o->*f.iv);
    }
    return nullptr;
}

// Stores e's value in the bound member; 1 when the value had the member's kind.
template <class C>
int qv_store_field(C* o, const QvField<C>& f, Element* e)
{
    if (e == nullptr)
        return 0;
    switch (f.kind) {
    case QF_INT: return e->to_int(o->*f.i);
    case QF_INT64: return e->to_int64(o->*f.l);
    case QF_FLOAT: return e->to_float(o->*f.d);
    case QF_STRING:
        if (e->type() != QV_STRING)
            return 0;
        e->to_string(o->*f.s);
        return 1;
    case QF_SVEC: return e->to_vector(o->*f.sv);
    case QF_IVEC: return e->to_vector(o->*f.iv);
    }
    return 0;
}

template <class C, int N>
const QvField<C>* qv_find_field(const QvField<C> (&fields)[N], int code)
{
    for (int i = 0; i < N; i++)
        if (fields[i].code == code)
            return &fields[i];
    return nullptr;
}

// Writes a scalar field the way its element would route itself (code, type tag, value)
// without making the element: 1 written, 0 failed, -1 not a scalar or not encoding.
int qv_route_scalar(QvStream& s, int code, int kind, void* value, const char* where);
// The same for an array field (code, type tag, the array as its element routes it), without
// copying the array into an element. Encoding only: 1 written, 0 failed.
int qv_route_vector(QvStream& s, int code, int tag, GenericVector& v, const char* where);

template <class C, int N>
int qv_encode_fields(C* o, const char* cls, const QvField<C> (&fields)[N], QvStream& s, const char* where)
{
    for (int i = 0; i < N; i++) {
        const QvField<C>& f = fields[i];
        if (!qv_attr_routes(cls, f.code, s, f.min_level))
            continue;
        void* scalar = f.kind == QF_INT ? static_cast<void*>(&(o->*f.i))
                       : f.kind == QF_INT64 ? static_cast<void*>(&(o->*f.l))
                       : f.kind == QF_FLOAT ? static_cast<void*>(&(o->*f.d))
                       : f.kind == QF_STRING ? static_cast<void*>(&(o->*f.s))
                       : nullptr;
        int rc = scalar != nullptr ? qv_route_scalar(s, f.code, f.kind, scalar, where) : -1;
        if (rc < 0 && s.isEncoding() && (f.kind == QF_SVEC || f.kind == QF_IVEC))
            rc = f.kind == QF_SVEC ? qv_route_vector(s, f.code, QV_STRING_VECTOR, o->*f.sv, where)
                                   : qv_route_vector(s, f.code, QV_INTEGER_VECTOR, o->*f.iv, where);
        if (rc < 0)
            rc = qv_route_element(s, f.code, qv_fetch_field(o, f), where);
        if (!rc)
            return 0;
    }
    return 1;
}

// insert(): a bound code stores the value (1); the element is deallocated in any case when
// handled. Returns -1 for a code without a binding (the element is left to the caller).
template <class C, int N>
int qv_insert_fields(C* o, const QvField<C> (&fields)[N], int code, Element* e)
{
    const QvField<C>* f = qv_find_field(fields, code);
    if (f == nullptr)
        return -1;
    qv_store_field(o, *f, e);
    if (e != nullptr)
        Element::discard(e);
    return 1;
}

// insert() of a record whose attributes are all in its field table: 0 without an element,
// else 1 with e taken (an attribute the table does not know, as of another build, is dropped).
template <class C, int N>
int qv_insert_known_fields(C* o, const QvField<C> (&fields)[N], int code, Element* e)
{
    if (e == nullptr)
        return 0;
    if (qv_insert_fields(o, fields, code, e) < 0)
        Element::discard(e);
    return 1;
}

int qv_decode_after_tag(QvStream& s, int type, Element*& e);

// decode_field() of a table-bound record: the value of a bound scalar code is read straight
// into its member through the stream's own bounded reads (the element path's bounds); a
// value of another type goes through an element and qv_store_field as insert() would store
// it. -1 for a code without a binding (nothing read).
template <class C, int N>
int qv_decode_fields(C* o, const QvField<C> (&fields)[N], int code, QvStream& s)
{
    const QvField<C>* f = qv_find_field(fields, code);
    if (f == nullptr)
        return -1;
    int type = 0;
    if (!s.route(type))
        return 0;
    switch (f->kind) {
    case QF_INT:
        if (type == QV_INTEGER)
            return s.route(o->*f->i) ? 1 : 0;
        break;
    case QF_INT64:
        if (type == QV_INT64)
            return s.route(o->*f->l) ? 1 : 0;
        break;
    case QF_FLOAT:
        if (type == QV_FLOAT)
            return s.route(o->*f->d) ? 1 : 0;
        break;
    case QF_STRING:
        if (type == QV_STRING)
            return s.route(o->*f->s) ? 1 : 0;
        break;
    case QF_SVEC:
        // The array's own route empties it and reads the elements (its count bound).
        if (type == QV_STRING_VECTOR)
            return (o->*f->sv).route(s) ? 1 : 0;
        break;
    case QF_IVEC:
        if (type == QV_INTEGER_VECTOR)
            return (o->*f->iv).route(s) ? 1 : 0;
        break;
    default:
        break;
    }
    Element* e = nullptr;
    if (!qv_decode_after_tag(s, type, e))
        return 0;
    qv_store_field(o, *f, e);
    Element::discard(e);
    return 1;
}

template <class C, int N>
Element* qv_fetch_fields(C* o, const QvField<C> (&fields)[N], int code)
{
    const QvField<C>* f = qv_find_field(fields, code);
    return f != nullptr ? qv_fetch_field(o, *f) : nullptr;
}

// Decodes a context-valued attribute in place into target (its type and sub type must be
// the ones on the wire).
int qv_decode_into(QvStream& s, Context* target);
// Decodes a context-valued attribute into a new context (null when it fails).
Context* qv_decode_new(QvStream& s);

#endif
