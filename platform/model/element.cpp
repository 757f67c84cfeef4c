// Value elements, the element factories and Element::route_decode.
#include <cstdio>

#include "context.h"
#include "element_types.h"
#include "../net/stream_impl.h"

namespace {

// The tag of the element that is about to be decoded, when route_decode has read it.
bool take_pending(QvStream& s, int& type, int& sub)
{
    NetStream::Impl* st = s.lib_;
    if (!st->tag_pending)
        return false;
    // Clearing the flag makes the tag good for one element only, so an element nested in the value
    // reads its own tag from the stream.
    st->tag_pending = false;
    type = st->tag_type;
    sub = st->tag_sub;
    return true;
}

// Makes an empty element for the caller to fill through route(). The sub type counts only for a
// context, where it selects what is allocated; a type without a case gives null, which the decoder
// treats as failure.
Element* build(int type, int sub)
{
    switch (type) {
    case QV_INTEGER:
        return new QvIntElement();
    case QV_INT64:
        return new QvInt64Element();
    case QV_FLOAT:
        return new QvFloatElement();
    case QV_STRING:
        return new QvStringElement();
    case QV_INTEGER_VECTOR:
        return new QvIntVectorElement();
    case QV_STRING_VECTOR:
        return new QvStringVectorElement();
    case QV_CONTEXT:
        return Context::allocate_context(sub);
    default:
        return nullptr;
    }
}

}  // namespace

int qv_element_tag(QvStream& s, int want, int wantSub)
{
    int type = 0;
    int sub = 0;
    if (!take_pending(s, type, sub)) {
        if (!s.route(type))
            return 0;
        // Only a context carries a second integer on the wire. For other types the type stands in
        // as the sub type, and the final test ignores it.
        sub = type;
        if (type == QV_CONTEXT && !s.route(sub))
            return 0;
    }
    return type == want && (type != QV_CONTEXT || sub == wantSub) ? 1 : 0;
}

namespace {

// Writes the tag, or reads and checks it; 1 when the value may follow.
int route_tag(QvStream& s, const Element& e)
{
    if (s.isEncoding()) {
        // The type alone is written, without a sub type, because the callers are the value
        // elements and the decoder expects a second integer only after QV_CONTEXT.
        int t = e.type();
        return s.route(t);
    }
    if (s.isDecoding())
        return qv_element_tag(s, e.type(), e.sub_type());
    return 1;
}

}  // namespace

string& QvIntElement::to_string(string& s)
{
    s = string(value);
    return s;
}

string& QvInt64Element::to_string(string& s)
{
    s = string(value);
    return s;
}

string& QvFloatElement::to_string(string& s)
{
    char buf[64];
    // %g keeps six significant digits, so 0.5 gives "0.5" but 1234567.0 gives "1.23457e+06"; the
    // text cannot be relied on to restore the value.
    snprintf(buf, sizeof buf, "%g", value);
    s = buf;
    return s;
}

int QvIntElement::route(QvStream& s)
{
    if (s.isFreeing())
        return 1;
    // The tag must come first: when it does not match, the && stops before the value is read and
    // the old value stays.
    return route_tag(s, *this) && s.route(value) ? 1 : 0;
}

int QvInt64Element::route(QvStream& s)
{
    if (s.isFreeing())
        return 1;
    return route_tag(s, *this) && s.route(value) ? 1 : 0;
}

int QvFloatElement::route(QvStream& s)
{
    if (s.isFreeing())
        return 1;
    return route_tag(s, *this) && s.route(value) ? 1 : 0;
}

int QvStringElement::route(QvStream& s)
{
    if (s.isFreeing())
        return 1;
    return route_tag(s, *this) && s.route(value) ? 1 : 0;
}

int QvIntVectorElement::route(QvStream& s)
{
    if (s.isFreeing())
        return 1;
    return route_tag(s, *this) && value.route(s) ? 1 : 0;
}

int QvStringVectorElement::route(QvStream& s)
{
    if (s.isFreeing())
        return 1;
    return route_tag(s, *this) && value.route(s) ? 1 : 0;
}

int QvIntVectorElement::to_vector(GenericVector& out)
{
    // The cast is the type check: a destination that is not a SimpleVector<int> is left as it was
    // and the result is 0.
    SimpleVector<int>* v = dynamic_cast<SimpleVector<int>*>(&out);
    if (v == nullptr)
        return 0;
    *v = value;
    return 1;
}

int QvStringVectorElement::to_vector(GenericVector& out)
{
    SimpleVector<string>* v = dynamic_cast<SimpleVector<string>*>(&out);
    if (v == nullptr)
        return 0;
    *v = value;
    return 1;
}

Element* QvIntVectorElement::copy()
{
    QvIntVectorElement* e = new QvIntVectorElement();
    e->value = value;
    return e;
}

Element* QvStringVectorElement::copy()
{
    QvStringVectorElement* e = new QvStringVectorElement();
    e->value = value;
    return e;
}

Element* Element::allocate_int(int value) { return new QvIntElement(value); }
Element* Element::allocate_int64(long long value) { return new QvInt64Element(value); }
Element* Element::allocate_float(double value) { return new QvFloatElement(value); }
Element* Element::allocate_string(const string& value) { return new QvStringElement(value); }
Element* Element::allocate_string(const char* value)
{
    return new QvStringElement(string(value != nullptr ? value : ""));
}

// A source that does not hold ints yields an element with an empty vector, not null, so the result
// alone does not show the mismatch.
Element* Element::allocate_int_vector(const GenericVector& ints)
{
    QvIntVectorElement* e = new QvIntVectorElement();
    const SimpleVector<int>* v = dynamic_cast<const SimpleVector<int>*>(&ints);
    if (v != nullptr)
        e->value = *v;
    return e;
}

Element* Element::allocate_string_vector(const GenericVector& strs)
{
    QvStringVectorElement* e = new QvStringVectorElement();
    const SimpleVector<string>* v = dynamic_cast<const SimpleVector<string>*>(&strs);
    if (v != nullptr)
        e->value = *v;
    return e;
}

// Disposes of an element according to its kind. A context is shared by reference count, so it is
// deleted only when display_ref() is zero or less and is otherwise left to its holders; the value
// elements go through deallocate().
void Element::discard(Element* e)
{
    if (e == nullptr)
        return;
    if (e->type() == QV_CONTEXT) {
        Context* c = static_cast<Context*>(e);
        if (c->display_ref() <= 0)
            delete c;
        return;
    }
    e->deallocate();
}

// Decodes one element whose type is not known in advance. With e null a new element is made and
// handed to the caller; otherwise the given one is filled in place.
int Element::route_decode(QvStream& s, Element*& e)
{
    if (!s.isDecoding())
        return 0;
    int type = 0;
    if (!s.route(type))
        return 0;
    return qv_decode_after_tag(s, type, e);
}

int qv_decode_after_tag(QvStream& s, int type, Element*& e)
{
    int sub = type;
    if (type == QV_CONTEXT && !s.route(sub))
        return 0;
    NetStream::Impl* st = s.lib_;
    if (e != nullptr) {
        // An existing element cannot change its type, so a mismatch fails. The tag has been
        // consumed from the stream by then.
        if (e->type() != type || (type == QV_CONTEXT && e->sub_type() != sub))
            return 0;
        // The tag is already off the stream, so it is parked in the stream state, where
        // qv_element_tag picks it up instead of reading again.
        st->tag_pending = true;
        st->tag_type = type;
        st->tag_sub = sub;
        int rc = e->route(s);
        // Cleared again in case route() returned without taking the tag; a stale one would be
        // applied to the next element decoded from this stream.
        st->tag_pending = false;
        return rc ? 1 : 0;
    }
    Element* fresh = build(type, sub);
    if (fresh == nullptr)
        return 0;
    st->tag_pending = true;
    st->tag_type = type;
    st->tag_sub = sub;
    int rc = fresh->route(s);
    st->tag_pending = false;
    // A partly decoded element is dropped here and e stays null, so the caller has nothing to
    // clean up after a failure.
    if (!rc) {
        Element::discard(fresh);
        return 0;
    }
    e = fresh;
    return 1;
}

int QvStream::route(Element* const& e)
{
    if (e == nullptr)
        return 0;
    if (isEncoding())
        return e->route(*this);
    if (isDecoding()) {
        // The reference is to a const pointer, so a copy is passed on. As it is not null,
        // route_decode fills the object in place and does not replace the pointer.
        Element* target = e;
        return Element::route_decode(*this, target);
    }
    return 1;
}

const char* type_to_string(int code)
{
    switch (code) {
    case 6: return "QvMachine";
    case QV_CONTEXT: return "Context";
    case QV_FLOAT: return "Float";
    case QV_INT64: return "Int64";
    case QV_INTEGER: return "Integer";
    case 30: return "Job";
    case QV_INTEGER_VECTOR: return "IntegerVector";
    case 50: return "Step";
    case QV_STRING: return "String";
    case QV_STRING_VECTOR: return "StringVector";
    case 76: return "QvClusterAttribute";
    case 83: return "CkptParms";
    case 84: return "CkptUpdateData";
    case 149: return "JobStartOrder";
    case 150: return "HierJobCmd";
    case 151: return "HierMasterPort";
    default: return "Unknown";
    }
}
