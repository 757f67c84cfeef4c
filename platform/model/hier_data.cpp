// The hierarchical payloads: factories, codecs and the failure records.
#include "hier_data.h"

#include "job_step.h"
#include "record_codec.h"

namespace {

// Allocator registered for a payload type. A program can set _allocFcn to supply an object of its
// own derived class; without a hook, or when the hook returns null, a plain T is made.
template <class T>
Context* make_payload()
{
    if (T::_allocFcn != nullptr) {
        T* p = T::_allocFcn();
        if (p != nullptr)
            return p;
    }
    return new T();
}

// The constructor of the file-scope object below registers the allocators during static
// initialization, so that a context with one of these sub types can be created when it is decoded.
struct RegisterPayloads {
    RegisterPayloads()
    {
        context_factory()->add_context_allocator(149, make_payload<JobStartOrder>);
        context_factory()->add_context_allocator(150, make_payload<HierJobCmd>);
        context_factory()->add_context_allocator(151, make_payload<HierMasterPort>);
    }
} registerPayloads;

// Kept out of the field table because the job is a whole context, which encode, decode, insert and
// fetch handle by hand.
const int kOrderJob = 111002;

// One table drives encoding, decoding, insert and fetch, so a plain field is added here once for
// all four.
const QvField<JobStartOrder> kOrder[] = {
    qf<JobStartOrder>(111001, &HierarchicalData::step_id),
    qf<JobStartOrder>(111003, &JobStartOrder::first),
};

const QvField<HierJobCmd> kCmd[] = {
    qf<HierJobCmd>(111011, &HierarchicalData::step_id),
    qf<HierJobCmd>(111012, &HierJobCmd::command),
    qf<HierJobCmd>(111013, &HierJobCmd::dispatch_time),
};
const int kCmdPassive = 111014;

const QvField<HierMasterPort> kPort[] = {
    qf<HierMasterPort>(111021, &HierarchicalData::step_id),
    qf<HierMasterPort>(111022, &HierMasterPort::port),
    qf<HierMasterPort>(111023, &HierMasterPort::master_host),
};

// A payload's unknown attribute is dropped; the element is taken in any case.
template <class C, int N>
int insert_known(C* o, const QvField<C> (&f)[N], int code, Element* e)
{
    return qv_insert_known_fields(o, f, code, e);
}

}  // namespace

JobStartOrder* (*JobStartOrder::_allocFcn)() = nullptr;
HierJobCmd* (*HierJobCmd::_allocFcn)() = nullptr;
HierMasterPort* (*HierMasterPort::_allocFcn)() = nullptr;

// ---- HierarchicalData ----

int HierarchicalData::admitFailureReport(const string&, std::vector<std::pair<string, int> >&)
{
    return 0;
}

// The count can be out of date as soon as the lock is released, which is why getErrorMachine
// checks its index again.
int HierarchicalData::errorCount() const
{
    std::lock_guard<std::mutex> g(error_lock_);
    return static_cast<int>(errors_.size());
}

int HierarchicalData::getErrorMachine(int i, string& name, int& error) const
{
    std::lock_guard<std::mutex> g(error_lock_);
    if (i < 0 || i >= static_cast<int>(errors_.size()))
        return 0;
    // Copied out under the lock, so the caller holds no reference into a list that another thread
    // may extend or clear.
    name = errors_[i].first;
    error = errors_[i].second;
    return 1;
}

void HierarchicalData::addErrorMachine(const string& name, int error)
{
    std::lock_guard<std::mutex> g(error_lock_);
    // Duplicates are kept: a machine that fails twice has two records.
    errors_.push_back(std::make_pair(name, error));
}

void HierarchicalData::clearErrorMachines()
{
    std::lock_guard<std::mutex> g(error_lock_);
    errors_.clear();
}

// Turns an error mask into text, joining the known bits in table order. 0xc gives "connection lost
// during delivery, startd refused the command". Unknown bits are dropped when a known one is set;
// with no known bit, as for 0x10, the result is "error 0x10".
void HierarchicalData::hicErrorString(int error, string& text)
{
    text = string();
    struct Bit {
        int bit;
        const char* text;
    };
    static const Bit bits[] = {
        {0x4, "connection lost during delivery"},
        {0x8, "startd refused the command"},
        {0x20, "startd could not be reached"},
    };
    for (const Bit& b : bits) {
        if ((error & b.bit) == 0)
            continue;
        if (!text.empty())
            text += string(", ");
        text += string(b.text);
    }
    if (text.empty())
        text = string::format("error 0x%x", error);
}

// ---- JobStartOrder ----

JobStartOrder::~JobStartOrder() { setJob(nullptr); }

// Replaces the held job and its reference; null just releases, as the destructor does. The new
// reference is taken before the old one is dropped, so the new job stays alive even if the old one
// was what kept it.
void JobStartOrder::setJob(Job* j)
{
    if (j == job_)
        return;
    if (j != nullptr)
        j->get_ref("void JobStartOrder::setJob(Job*)");
    Job* old = job_;
    job_ = j;
    if (old != nullptr)
        old->rel_ref("void JobStartOrder::setJob(Job*)");
}

int JobStartOrder::encode(QvStream& s)
{
    static const char* const where = "virtual int JobStartOrder::encode(QvStream&)";
    if (!qv_encode_fields(this, "JobStartOrder", kOrder, s, where))
        return 0;
    // An order without a job leaves the attribute out, so the receiver's job stays unset.
    if (job_ != nullptr && !qv_route_context(s, kOrderJob, job_, where))
        return 0;
    return 1;
}

int JobStartOrder::decode(QV_Specification code, QvStream& s)
{
    if (code != kOrderJob)
        return Context::decode(code, s);
    // Only a job is taken here.
    Context* c = qv_decode_new(s);
    if (c == nullptr)
        return 0;
    // The stream decides which context is built, so its class is checked before it is kept;
    // another kind is discarded and fails the decode.
    Job* j = dynamic_cast<Job*>(c);
    if (j == nullptr) {
        Element::discard(c);
        return 0;
    }
    setJob(j);
    return 1;
}

int JobStartOrder::decode_field(QV_Specification code, QvStream& s)
{
    return qv_decode_fields(this, kOrder, code, s);
}

// Takes the element over. A job is kept by reference and so must not be discarded here; anything
// else under this code is discarded, yet still answered with 1. Only a null element gives 0.
int JobStartOrder::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    if (code == kOrderJob) {
        Job* j = e->type() == QV_CONTEXT ? dynamic_cast<Job*>(static_cast<Context*>(e)) : nullptr;
        if (j != nullptr)
            setJob(j);
        else
            Element::discard(e);
        return 1;
    }
    return insert_known(this, kOrder, code, e);
}

Element* JobStartOrder::fetch(QV_Specification code)
{
    if (code == kOrderJob)
        return job_;
    return qv_fetch_fields(this, kOrder, code);
}

// ---- HierJobCmd ----

int HierJobCmd::encode(QvStream& s)
{
    static const char* const where = "virtual int HierJobCmd::encode(QvStream&)";
    if (!qv_encode_fields(this, "HierJobCmd", kCmd, s, where))
        return 0;
    // An empty list is not sent, so the receiver cannot tell it from a missing one.
    if (passive.size() > 0 && !qv_route_element(s, kCmdPassive, Element::allocate_string_vector(passive), where))
        return 0;
    return 1;
}

int HierJobCmd::decode_field(QV_Specification code, QvStream& s)
{
    // Reads the layout QvStringVectorElement writes, a type tag and then the vector, straight into
    // the member without a temporary element.
    if (code == kCmdPassive) {
        int type = 0;
        if (!s.route(type))
            return 0;
        if (type != QV_STRING_VECTOR)
            return 0;
        return passive.route(s) ? 1 : 0;
    }
    return qv_decode_fields(this, kCmd, code, s);
}

int HierJobCmd::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    if (code == kCmdPassive) {
        // The strings are copied into the member, so the element can be discarded at once.
        e->to_vector(passive);
        Element::discard(e);
        return 1;
    }
    return insert_known(this, kCmd, code, e);
}

Element* HierJobCmd::fetch(QV_Specification code)
{
    if (code == kCmdPassive)
        return Element::allocate_string_vector(passive);
    return qv_fetch_fields(this, kCmd, code);
}

// ---- HierMasterPort ----

int HierMasterPort::encode(QvStream& s)
{
    return qv_encode_fields(this, "HierMasterPort", kPort, s, "virtual int HierMasterPort::encode(QvStream&)");
}

int HierMasterPort::decode_field(QV_Specification code, QvStream& s)
{
    return qv_decode_fields(this, kPort, code, s);
}

int HierMasterPort::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    return insert_known(this, kPort, code, e);
}

Element* HierMasterPort::fetch(QV_Specification code)
{
    return qv_fetch_fields(this, kPort, code);
}
