// QvCancelParms: its codec and its setter.
#include "qvapi/cancel_parms.h"

#include <initializer_list>

#include "record_codec.h"

namespace {

// Builds, sends and receives the parameters of a cancel request. The setter fills the four filter
// lists from C arrays, encode writes the base part and then the table's fields, and insert and
// fetch try the table before falling back to CmdParms. A static registrar lets the context factory
// create the record by subtype when one arrives.
Context* make_cancel() { return new QvCancelParms(); }

struct RegisterCancel {
    RegisterCancel() { context_factory()->add_context_allocator(QV_SUBTYPE_CANCEL_PARMS, make_cancel); }
} registerCancel;

const QvField<QvCancelParms> kCancel[] = {
    qf<QvCancelParms>(9401, &QvCancelParms::users),
    qf<QvCancelParms>(9402, &QvCancelParms::hosts),
    qf<QvCancelParms>(9403, &QvCancelParms::steps),
    qf<QvCancelParms>(9404, &QvCancelParms::jobs),
    qf<QvCancelParms>(9405, &QvCancelParms::force),
};

}  // namespace

void qv_copy_string_array(char** from, Vector<string>& v)
{
    // The array ends at its first null pointer; a null array adds nothing.
    for (char** p = from; p != nullptr && *p != nullptr; p++)
        v.insert(string(*p));
}

int QvCancelParms::setQvCancelParms(char** users_, char** hosts_, char** steps_, char** jobs_)
{
    // A request without a single filter is refused with -1 before a list is touched. A null array
    // and one that starts with null both count as absent.
    bool none = true;
    for (char** a : {users_, hosts_, steps_, jobs_})
        none = none && (a == nullptr || a[0] == nullptr);
    if (none)
        return -1;
    // The copies append, so values from an earlier call stay in the lists.
    qv_copy_string_array(users_, users);
    qv_copy_string_array(hosts_, hosts);
    qv_copy_string_array(steps_, steps);
    qv_copy_string_array(jobs_, jobs);
    return 0;
}

int QvCancelParms::encode(QvStream& s)
{
    static const char* const where = "virtual int QvCancelParms::encode(QvStream&)";
    return CmdParms::encode(s) && qv_encode_fields(this, "QvCancelParms", kCancel, s, where);
}

int QvCancelParms::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    if (qv_find_field(kCancel, code) != nullptr) {
        // A refused element is discarded here and still answered with 1, since on 0
        // Context::decode would discard it again.
        if (qv_insert_fields(this, kCancel, code, e) < 0)
            Element::discard(e);
        return 1;
    }
    return CmdParms::insert(code, e);
}

Element* QvCancelParms::fetch(QV_Specification code)
{
    Element* e = qv_fetch_fields(this, kCancel, code);
    return e != nullptr ? e : CmdParms::fetch(code);
}
