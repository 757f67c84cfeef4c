// The favor, priority and preempt request records: codecs and setters.
#include "qvapi/step_request_parms.h"

#include "qvapi/cancel_parms.h"
#include "record_codec.h"

namespace {

// Gives four request records their codecs and three of them a checked setter. Static registration
// hands the context factory one allocator per subtype. Each record's encode, insert and fetch pass
// its field table to a shared template: encoding sends the CmdParms part first and the table's
// fields after it, while insert and fetch try the table first and turn to CmdParms for the rest.
template <class P>
Context* make() { return new P(); }

// The constructor of the single object declared with this type does the work during static
// initialization. A new record needs a line here as well as a field table.
struct Register {
    Register()
    {
        context_factory()->add_context_allocator(QV_SUBTYPE_FAVORJOB_PARMS, make<QvFavorjobParms>);
        context_factory()->add_context_allocator(QV_SUBTYPE_FAVORUSER_PARMS, make<QvFavoruserParms>);
        context_factory()->add_context_allocator(QV_SUBTYPE_PRIO_PARMS, make<QvPrioParms>);
        context_factory()->add_context_allocator(QV_SUBTYPE_PREEMPT_PARMS, make<QvPreemptParms>);
    }
} registerStepRequests;

// Each row ties a specification code to a member, and encode, insert and fetch all work from the
// same table, so a row added here reaches all three. Members are looked up by code, so no two rows
// may share one.
const QvField<QvFavorjobParms> kFavorjob[] = {
    qf<QvFavorjobParms>(9801, &QvFavorjobParms::favor_type),
    qf<QvFavorjobParms>(9802, &QvFavorjobParms::steps),
    qf<QvFavorjobParms>(9803, &QvFavorjobParms::jobs),
};
const QvField<QvFavoruserParms> kFavoruser[] = {
    qf<QvFavoruserParms>(9811, &QvFavoruserParms::favor_type),
    qf<QvFavoruserParms>(9812, &QvFavoruserParms::users),
};
const QvField<QvPrioParms> kPrio[] = {
    qf<QvPrioParms>(9821, &QvPrioParms::prio_type),
    qf<QvPrioParms>(9822, &QvPrioParms::value),
    qf<QvPrioParms>(9823, &QvPrioParms::steps),
    qf<QvPrioParms>(9824, &QvPrioParms::jobs),
};
const QvField<QvPreemptParms> kPreempt[] = {
    qf<QvPreemptParms>(9831, &QvPreemptParms::request), qf<QvPreemptParms>(9832, &QvPreemptParms::method),
    qf<QvPreemptParms>(9833, &QvPreemptParms::users),   qf<QvPreemptParms>(9834, &QvPreemptParms::hosts),
    qf<QvPreemptParms>(9835, &QvPreemptParms::schedds), qf<QvPreemptParms>(9836, &QvPreemptParms::steps),
    qf<QvPreemptParms>(9837, &QvPreemptParms::jobs),
};

// The table is taken by reference to an array so that N, its row count, is deduced and cannot
// drift from the rows.
template <class P, size_t N>
int encode_with(P* p, const char* cls, const QvField<P> (&table)[N], QvStream& s, const char* where)
{
    // The CmdParms:: qualifier bypasses virtual dispatch; a plain p->encode(s) would come back
    // here through the derived class without end. If the base part fails, the table's fields are
    // not sent and the result is 0.
    return p->CmdParms::encode(s) && qv_encode_fields(p, cls, table, s, where);
}

template <class P, size_t N>
int insert_with(P* p, const QvField<P> (&table)[N], QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    if (qv_find_field(table, code) != nullptr) {
        // On a negative result the element is discarded here, so the caller has nothing to clean
        // up. A code found in the table returns 1 and is never offered to CmdParms.
        if (qv_insert_fields(p, table, code, e) < 0)
            Element::discard(e);
        return 1;
    }
    return p->CmdParms::insert(code, e);
}

template <class P, size_t N>
Element* fetch_with(P* p, const QvField<P> (&table)[N], QV_Specification code)
{
    Element* e = qv_fetch_fields(p, table, code);
    return e != nullptr ? e : p->CmdParms::fetch(code);
}

// A null array and an array whose first entry is null both count as empty; later entries are not
// looked at.
bool none(char** a) { return a == nullptr || a[0] == nullptr; }

}  // namespace

int QvFavorjobParms::setQvFavorjobParms(QvFavorjobType type, char** steps_, char** jobs_)
{
    // Everything is checked before the first assignment, so a refused call leaves the record as it
    // was. One list may be empty but not both: null steps with one job pass, null steps with null
    // jobs give -1.
    if ((type != QV_FAVOR_JOB && type != QV_UNFAVOR_JOB) || (none(steps_) && none(jobs_)))
        return -1;
    favor_type = type;
    qv_copy_string_array(steps_, steps);
    qv_copy_string_array(jobs_, jobs);
    return 0;
}

int QvFavoruserParms::setQvFavoruserParms(QvFavoruserType type, char** users_)
{
    if ((type != QV_FAVOR_USER && type != QV_UNFAVOR_USER) || none(users_))
        return -1;
    favor_type = type;
    qv_copy_string_array(users_, users);
    return 0;
}

int QvPrioParms::setQvPrioParms(QvPrioType type, int value_, char** steps_, char** jobs_)
{
    if ((type != QV_PRIO_ABSOLUTE && type != QV_PRIO_ADJUST) || (none(steps_) && none(jobs_)))
        return -1;
    prio_type = type;
    value = value_;
    qv_copy_string_array(steps_, steps);
    qv_copy_string_array(jobs_, jobs);
    return 0;
}

int QvFavorjobParms::encode(QvStream& s)
{
    return encode_with(this, "QvFavorjobParms", kFavorjob, s, "virtual int QvFavorjobParms::encode(QvStream&)");
}
int QvFavorjobParms::insert(QV_Specification code, Element* e) { return insert_with(this, kFavorjob, code, e); }
Element* QvFavorjobParms::fetch(QV_Specification code) { return fetch_with(this, kFavorjob, code); }

int QvFavoruserParms::encode(QvStream& s)
{
    return encode_with(this, "QvFavoruserParms", kFavoruser, s, "virtual int QvFavoruserParms::encode(QvStream&)");
}
int QvFavoruserParms::insert(QV_Specification code, Element* e) { return insert_with(this, kFavoruser, code, e); }
Element* QvFavoruserParms::fetch(QV_Specification code) { return fetch_with(this, kFavoruser, code); }

int QvPrioParms::encode(QvStream& s)
{
    return encode_with(this, "QvPrioParms", kPrio, s, "virtual int QvPrioParms::encode(QvStream&)");
}
int QvPrioParms::insert(QV_Specification code, Element* e) { return insert_with(this, kPrio, code, e); }
Element* QvPrioParms::fetch(QV_Specification code) { return fetch_with(this, kPrio, code); }

int QvPreemptParms::encode(QvStream& s)
{
    return encode_with(this, "QvPreemptParms", kPreempt, s, "virtual int QvPreemptParms::encode(QvStream&)");
}
int QvPreemptParms::insert(QV_Specification code, Element* e) { return insert_with(this, kPreempt, code, e); }
Element* QvPreemptParms::fetch(QV_Specification code) { return fetch_with(this, kPreempt, code); }
