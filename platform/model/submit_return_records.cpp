// The answer record for a waiting qvsubmit: ReturnData with the id of its job.
#include "qvapi/submit_return.h"
#include "record_codec.h"

namespace {

// Lets the context factory create the submit answer by its subtype, and adds one field, job_id
// under code 14801, to what ReturnData already encodes, inserts and fetches.
Context* make_submit_return() { return new SubmitReturnData(); }

struct RegisterSubmitReturnRecords {
    RegisterSubmitReturnRecords()
    {
        context_factory()->add_context_allocator(QV_SUBTYPE_SUBMIT_RETURN_DATA, make_submit_return);
    }
} registerSubmitReturnRecords;

const QvField<SubmitReturnData> kSubmitReturn[] = {
    qf<SubmitReturnData>(14801, &SubmitReturnData::job_id),
};

}  // namespace

int SubmitReturnData::encode(QvStream& s)
{
    // The base fields go first; if they fail, job_id is not sent and the result is 0.
    return ReturnData::encode(s) && qv_encode_fields(this, "SubmitReturnData", kSubmitReturn, s,
                                                     "virtual int SubmitReturnData::encode(QvStream&)");
}

int SubmitReturnData::insert(QV_Specification code, Element* e)
{
    // A null element goes to ReturnData::insert even for code 14801, so the base class alone
    // decides its result.
    if (e != nullptr && qv_find_field(kSubmitReturn, code) != nullptr)
        return qv_insert_known_fields(this, kSubmitReturn, code, e);
    return ReturnData::insert(code, e);
}

Element* SubmitReturnData::fetch(QV_Specification code)
{
    Element* e = qv_fetch_fields(this, kSubmitReturn, code);
    return e != nullptr ? e : ReturnData::fetch(code);
}
