// The checkpoint records: the order (CkptParms) and the event (CkptUpdateData), their codecs,
// the library's bookkeeping of an event on its step, and the transactions' reading of them.
#include "ckpt_parms.h"

#include "job_step.h"
#include "record_codec.h"
#include "transaction.h"

namespace {

// Moves checkpoint orders and checkpoint events between processes and applies events to a job
// step. Each record has a field table for its plain members, while members that need conversion
// are handled by code next to it. On receipt, read_record decodes a fresh object through the
// factory, and the transaction copies it into the caller's record and discards it. processData
// then picks the step update that fits the event.
Context* make_ckpt_parms() { return new CkptParms(); }
Context* make_ckpt_update() { return new CkptUpdateData(); }

// The constructor runs during static initialization, so both subtypes are known to the factory
// before main starts.
struct RegisterCkptRecords {
    RegisterCkptRecords()
    {
        context_factory()->add_context_allocator(83, make_ckpt_parms);
        context_factory()->add_context_allocator(84, make_ckpt_update);
    }
} registerCkptRecords;

const QvField<CkptParms> kOrder[] = {
    qf<CkptParms>(83001, &CkptParms::step_id),
    qf<CkptParms>(83002, &CkptParms::ckpt_type_),
    qf<CkptParms>(83003, &CkptParms::limit_name),
    qf<CkptParms>(83006, &CkptParms::origin),
    qf<CkptParms>(83007, &CkptParms::requester_host),
    qf<CkptParms>(83008, &CkptParms::waiting_port),
    qf<CkptParms>(83009, &CkptParms::permission_mark),
    qf<CkptParms>(83010, &CkptParms::reply_word),
};
// The two limits are members of ckpt_limit and travel as 64-bit integers, so encode, insert and
// fetch treat them outside kOrder. A change to one of these three needs the same change in the
// others.
const int kLimitHard = 83004;
const int kLimitSoft = 83005;

const QvField<CkptUpdateData> kEvent[] = {
    qf<CkptUpdateData>(84001, &CkptUpdateData::step_id),
    qf<CkptUpdateData>(84002, &CkptUpdateData::event),
    qf<CkptUpdateData>(84003, &CkptUpdateData::start_time),
    qf<CkptUpdateData>(84004, &CkptUpdateData::end_time),
    qf<CkptUpdateData>(84005, &CkptUpdateData::return_code),
    qf<CkptUpdateData>(84006, &CkptUpdateData::primary_error),
    qf<CkptUpdateData>(84008, &CkptUpdateData::error_text),
    qf<CkptUpdateData>(84009, &CkptUpdateData::accepted),
    qf<CkptUpdateData>(84010, &CkptUpdateData::tasks_ending),
};
// Kept out of kEvent because the two error words travel together as one integer vector.
const int kSecondary = 84007;

// Reads one record of type T from s; null when the stream holds no such record.
template <class T>
T* read_record(QvStream& s, Element*& e)
{
    // The stream must be switched to decoding before the element is routed.
    s.decode();
    e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr)
        return nullptr;
    // e and the result point to the same object, so the caller discards e once it has copied the
    // data. A record of another type is discarded here, and the caller sees only null.
    T* got = dynamic_cast<T*>(e);
    if (got == nullptr)
        Element::discard(e);
    return got;
}

}  // namespace

// ---- CkptParms ----

const char* CkptParms::typeName(int type)
{
    static const char* const names[] = {"CKPT_ONLY",       "CKPT_AND_CONTINUE",      "CKPT_AND_REMOVE",
                                        "CKPT_AND_VACATE", "CKPT_AND_SYSTEM_VACATE", "CKPT_AND_FLUSH",
                                        "CKPT_ABORT"};
    // The range test guards the array: type 6 gives "CKPT_ABORT", while 7 or -1 gives "UNKNOWN".
    return type >= 0 && type <= 6 ? names[type] : "UNKNOWN";
}

const char* CkptParms::typeName() const { return typeName(ckpt_type_); }

// Copies member by member into an existing order, including members that kOrder does not list. A
// new member must be added here as well, or receiveData will drop it after decoding.
void CkptParms::copyOrder(const CkptParms& o)
{
    uid = o.uid;
    user_name = o.user_name;
    host_name = o.host_name;
    flags = o.flags;
    step_id = o.step_id;
    ckpt_type_ = o.ckpt_type_;
    limit_name = o.limit_name;
    ckpt_limit = o.ckpt_limit;
    origin = o.origin;
    requester_host = o.requester_host;
    waiting_port = o.waiting_port;
    permission_mark = o.permission_mark;
    reply_word = o.reply_word;
    setRemoteParms(o.remote_parms);
}

int CkptParms::encode(QvStream& s)
{
    static const char* const where = "virtual int CkptParms::encode(QvStream&)";
    // The chain stops at the first failed write, so a failure returns 0 with part of the record
    // already routed.
    return CmdParms::encode(s) && qv_encode_fields(this, "CkptParms", kOrder, s, where) &&
           qv_route_element(s, kLimitHard, Element::allocate_int64(ckpt_limit.hard), where) &&
           qv_route_element(s, kLimitSoft, Element::allocate_int64(ckpt_limit.soft), where);
}

int CkptParms::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    if (code == kLimitHard || code == kLimitSoft) {
        long long v = -1;
        // A value that cannot be read as a 64-bit integer leaves the limit as it was; the element
        // is consumed either way.
        if (e->to_int64(v))
            (code == kLimitHard ? ckpt_limit.hard : ckpt_limit.soft) = v;
        Element::discard(e);
        return 1;
    }
    if (qv_find_field(kOrder, code) != nullptr) {
        // A negative result means the element was not taken, so it is released here. The answer
        // stays 1 because the code was recognized and the element is gone.
        if (qv_insert_fields(this, kOrder, code, e) < 0)
            Element::discard(e);
        return 1;
    }
    return CmdParms::insert(code, e);
}

Element* CkptParms::fetch(QV_Specification code)
{
    if (code == kLimitHard)
        return Element::allocate_int64(ckpt_limit.hard);
    if (code == kLimitSoft)
        return Element::allocate_int64(ckpt_limit.soft);
    // Codes outside the table fall through to the base class, the same order of lookup as in
    // insert.
    Element* e = qv_fetch_fields(this, kOrder, code);
    return e != nullptr ? e : CmdParms::fetch(code);
}

// ---- CkptUpdateData ----

const char* CkptUpdateData::eventName(int event)
{
    static const char* const names[] = {"CKPT_REQUEST", "CKPT_START", "CKPT_END_FAILED", "CKPT_END",
                                        "CKPT_START_FAILURE"};
    return event >= 0 && event <= 4 ? names[event] : "UNKNOWN";
}

// receiveData relies on this copy, so a member left out would keep the target's old value after a
// receive.
void CkptUpdateData::copyEvent(const CkptUpdateData& o)
{
    step_id = o.step_id;
    event = o.event;
    start_time = o.start_time;
    end_time = o.end_time;
    return_code = o.return_code;
    primary_error = o.primary_error;
    secondary_error[0] = o.secondary_error[0];
    secondary_error[1] = o.secondary_error[1];
    error_text = o.error_text;
    accepted = o.accepted;
    tasks_ending = o.tasks_ending;
    setRemoteParms(o.remote_parms);
}

int CkptUpdateData::encode(QvStream& s)
{
    static const char* const where = "virtual int CkptUpdateData::encode(QvStream&)";
    Vector<int> words;
    words.insert(secondary_error[0]);
    words.insert(secondary_error[1]);
    // The error words follow the table's fields, and the remote parameters come last.
    return qv_encode_fields(this, "CkptUpdateData", kEvent, s, where) &&
           qv_route_element(s, kSecondary, Element::allocate_int_vector(words), where) && encodeRemote(s);
}

int CkptUpdateData::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    if (code == kSecondary) {
        Vector<int> words;
        e->to_vector(words);
        Element::discard(e);
        // Missing words become 0 and extra ones are ignored: a vector holding only 7 sets the pair
        // to 7 and 0.
        for (int i = 0; i < 2; i++)
            secondary_error[i] = i < words.size() ? words[i] : 0;
        return 1;
    }
    if (qv_find_field(kEvent, code) != nullptr) {
        if (qv_insert_fields(this, kEvent, code, e) < 0)
            Element::discard(e);
        return 1;
    }
    return Context::insert(code, e);
}

Element* CkptUpdateData::fetch(QV_Specification code)
{
    // Builds the same two-word vector that encode sends, so insert can read back what fetch
    // returns.
    if (code == kSecondary) {
        Vector<int> words;
        words.insert(secondary_error[0]);
        words.insert(secondary_error[1]);
        return Element::allocate_int_vector(words);
    }
    Element* e = qv_fetch_fields(this, kEvent, code);
    return e != nullptr ? e : Context::fetch(code);
}

// A null step is accepted and ignored, as in the other process methods, and the result is 0 in
// both cases.
int CkptUpdateData::processCkptStart(Step* step)
{
    if (step == nullptr)
        return 0;
    step->checkpointing = 1;
    step->ckpt_start_time = start_time;
    step->ckpt_start_data = 1;
    return 0;
}

int CkptUpdateData::processCkptEnd(Step* step)
{
    if (step == nullptr)
        return 0;
    step->checkpointing = 0;
    step->ckpt_start_time = 0;
    // Only a zero return code moves good_ckpt_time, and it takes the start time of the checkpoint,
    // not its end. A run from 100 to 130 that succeeds records 100; a failed one keeps the
    // previous time.
    if (return_code == 0)
        step->good_ckpt_time = start_time;
    return 0;
}

// Clears the running state as an end does, but leaves good_ckpt_time alone because no checkpoint
// was made.
int CkptUpdateData::processCkptStartFail(Step* step)
{
    if (step != nullptr) {
        step->checkpointing = 0;
        step->ckpt_start_time = 0;
    }
    return 0;
}

int CkptUpdateData::processData(Step* step)
{
    switch (event) {
    case REQUEST:
        // The answer is kept in the record as well as returned, and accepted is one of the fields
        // that encode sends.
        accepted = requestCkpt(step);
        return accepted;
    // Both endings share one handler, which tells success from failure by return_code and not by
    // the event.
    case END_FAILED:
    case END:
        return processCkptEnd(step);
    case START_FAILED:
        return processCkptStartFail(step);
    // An event number not named above is also treated as a start, so a new event needs its own
    // case.
    default:
        return processCkptStart(step);
    }
}

// ---- the transactions' reading ----

int CkptOrderInboundTransaction::receiveData(CkptParms* parms)
{
    Element* e = nullptr;
    CkptParms* got = parms != nullptr ? read_record<CkptParms>(*stream, e) : nullptr;
    if (got == nullptr)
        return 1;
    // The caller's record is written only after a complete decode of the right type; on failure it
    // keeps its contents and the result is 1.
    parms->copyOrder(*got);
    Element::discard(e);
    return 0;
}

int CkptUpdateInboundTransaction::receiveData(CkptUpdateData* data)
{
    Element* e = nullptr;
    CkptUpdateData* got = data != nullptr ? read_record<CkptUpdateData>(*stream, e) : nullptr;
    if (got == nullptr)
        return 1;
    // Copied before the discard below, since got points into the element that is about to be
    // released.
    data->copyEvent(*got);
    Element::discard(e);
    return 0;
}
