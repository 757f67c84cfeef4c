// Statuses, credentials, step parts and command parameters: their codecs and factories.
#include <grp.h>
#include <pwd.h>

#include <vector>

#include "qvapi/cmd_parms.h"
#include "qvapi/credential.h"
#include "qvapi/dispatch_usage.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "record_codec.h"

namespace {

// Carries statuses, credentials, step parts and command parameters over a stream as coded fields.
// Each record has a table from code to member; encode sends the table and then adds what it does
// not hold, such as nested records, limits, lists and fields sent only when set. On the way in,
// decode reads nested records into place, decode_field reads table fields from the stream, and
// insert stores an element already read. fetch returns a value by its code. The codes used by
// these methods must stay in step.
template <class T>
Context* make() { return new T(); }

// The static object registerParts runs this constructor during static initialisation, which ties
// each subtype to the function that makes an empty record of it.
struct RegisterParts {
    RegisterParts()
    {
        context_factory()->add_context_allocator(QV_SUBTYPE_STATUS, make<Status>);
        context_factory()->add_context_allocator(QV_SUBTYPE_DISPATCH_USAGE, make<DispatchUsage>);
        context_factory()->add_context_allocator(QV_SUBTYPE_CREDENTIAL, make<Credential>);
        context_factory()->add_context_allocator(QV_SUBTYPE_NODE, make<Node>);
        context_factory()->add_context_allocator(QV_SUBTYPE_TASK, make<Task>);
        context_factory()->add_context_allocator(QV_SUBTYPE_TASK_INSTANCE, make<TaskInstance>);
        context_factory()->add_context_allocator(QV_SUBTYPE_ADAPTER_USAGE, make<QvAdapterUsage>);
        context_factory()->add_context_allocator(QV_SUBTYPE_STEP_VARS, make<StepVars>);
        context_factory()->add_context_allocator(QV_SUBTYPE_TASK_VARS, make<TaskVars>);
        context_factory()->add_context_allocator(QV_SUBTYPE_CMD_PARMS, make<CmdParms>);
        context_factory()->add_context_allocator(QV_SUBTYPE_QUERY_PARMS, make<QueryParms>);
        context_factory()->add_context_allocator(QV_SUBTYPE_CTL_PARMS, make<CtlParms>);
    }
} registerParts;

// insert() of a table-bound record: a bound code stores the value, any other is dropped.
template <class C, int N>
int insert_bound(C* o, const QvField<C> (&f)[N], int code, Element* e)
{
    if (e == nullptr)
        return 0;
    // The element is used up either way: a bound code's value goes through qv_insert_fields, and
    // an unbound one is discarded here. The caller must not use e afterwards. The result 1
    // therefore says that e was dealt with, not that it was stored.
    if (qv_insert_fields(o, f, code, e) < 0)
        Element::discard(e);
    return 1;
}

// The index of code in the run of n codes from base, or -1. Computed without overflow: a
// peer may send any code, INT_MIN included.
int code_index(int code, int base, int n)
{
    // INT_MIN minus 4608 does not fit an int but does fit a long long. With base 4608 and 14
    // codes, 4611 gives 3, while 4622 gives 14, which is past the run, and so -1.
    long long k = static_cast<long long>(code) - base;
    return k >= 0 && k < n ? static_cast<int>(k) : -1;
}

// ---------------------------------------------------------------- Status

const QvField<Status> kStatus[] = {
    qf<Status>(6101, &Status::state),
    qf<Status>(6102, &Status::prev_state),
    qf<Status>(6103, &Status::message),
    qf<Status>(6104, &Status::message_level),
    qf<Status>(6105, &Status::start_time),
    qf<Status>(6106, &Status::exit_status),
    qf<Status>(6107, &Status::pending_update),
    qf<Status>(6108, &Status::new_message),
    qf<Status>(6109, &Status::user_time_usec),
    qf<Status>(6110, &Status::system_time_usec),
    qf<Status>(6111, &Status::max_rss),
    qf<Status>(6113, &Status::energy),
    qf<Status>(6114, &Status::smt_state),
};

// ---------------------------------------------------------------- DispatchUsage

const QvField<DispatchUsage> kUsage[] = {
    qf<DispatchUsage>(6801, &DispatchUsage::step_utime_usec),
    qf<DispatchUsage>(6802, &DispatchUsage::step_stime_usec),
    qf<DispatchUsage>(6803, &DispatchUsage::starter_utime_usec),
    qf<DispatchUsage>(6804, &DispatchUsage::starter_stime_usec),
    qf<DispatchUsage>(6805, &DispatchUsage::max_rss),
};

// ---------------------------------------------------------------- Credential

const QvField<Credential> kCred[] = {
    qf<Credential>(2001, &Credential::user_name),
    qf<Credential>(2002, &Credential::uid),
    qf<Credential>(2003, &Credential::group_name),
    qf<Credential>(2004, &Credential::gid),
    qf<Credential>(2005, &Credential::submitting_host),
};

// ---------------------------------------------------------------- step parts

const QvField<StepVars> kStepVars[] = {
    qf<StepVars>(4601, &StepVars::initial_dir),
    qf<StepVars>(4602, &StepVars::shell),
    qf<StepVars>(4603, &StepVars::std_in),
    qf<StepVars>(4604, &StepVars::std_out),
    qf<StepVars>(4605, &StepVars::std_err),
    qf<StepVars>(4606, &StepVars::step_class),
    qf<StepVars>(4607, &StepVars::account),
    qf<StepVars>(4622, &StepVars::checkpoint_flags),
    qf<StepVars>(4623, &StepVars::ckpt_mode),
    qf<StepVars>(4624, &StepVars::notification),
    qf<StepVars>(4625, &StepVars::notify_user),
    qf<StepVars>(4626, &StepVars::tracker),
    qf<StepVars>(4627, &StepVars::environment),
    qf<StepVars>(4628, &StepVars::umask_text),
    qf<StepVars>(4640, &StepVars::tracker_arg),
};

// The limits travel as hard and soft value, codes 4608-4621 in pairs.
QvLimit StepVars::*const kLimits[] = {&StepVars::cpu_limit,  &StepVars::wall_clock_limit, &StepVars::data_limit,
                                      &StepVars::core_limit, &StepVars::file_limit,       &StepVars::stack_limit,
                                      &StepVars::rss_limit};
// The order of kLimits sets the wire codes: entry i has its hard value at 4608 + 2i and its soft
// value one above. core_limit, entry 3, thus uses 4614 and 4615. Moving an entry would change the
// codes of the limits.
const int kLimitBase = 4608;
// Must equal the number of entries in kLimits, as it bounds the index into it. An eighth limit
// would also run into 4622, which kStepVars already uses.
const int kLimitCount = 7;
// Job modify's fields of the step variables (routed only when set).
enum { kSvOrigHard = 4660, kSvOrigSoft = 4661, kSvClusterOption = 4662, kSvFlags = 4663, kSvStartDate = 4664 };
// The checkpoint directory, routed only when set.
enum { kSvCkptDir = 4665, kSvMovedFlags = 4680 };

const QvField<TaskVars> kTaskVars[] = {
    qf<TaskVars>(4701, &TaskVars::executable),
    qf<TaskVars>(4702, &TaskVars::arguments),
    qf<TaskVars>(4703, &TaskVars::executable_index),
};

const QvField<TaskInstance> kInstance[] = {
    qf<TaskInstance>(4501, &TaskInstance::index),
    qf<TaskInstance>(4502, &TaskInstance::machine_name),
    qf<TaskInstance>(4503, &TaskInstance::state),
    qf<TaskInstance>(4504, &TaskInstance::pid),
};
// Routed only when set.
const int kInstanceTavo = 4505;
const int kInstanceAdapters = 4506;

const QvField<Task> kTask[] = {
    qf<Task>(4401, &Task::index),
    qf<Task>(4402, &Task::name),
    qf<Task>(4403, &Task::type),
    qf<Task>(4404, &Task::instance_count),
};

const QvField<Node> kNode[] = {
    qf<Node>(4301, &Node::index),
    qf<Node>(4302, &Node::name),
    qf<Node>(4303, &Node::min_instances),
    qf<Node>(4304, &Node::max_instances),
};

// ---------------------------------------------------------------- command parameters

const QvField<CmdParms> kCmd[] = {
    qf<CmdParms>(9001, &CmdParms::uid),
    qf<CmdParms>(9002, &CmdParms::user_name),
    qf<CmdParms>(9003, &CmdParms::host_name),
    qf<CmdParms>(9004, &CmdParms::flags),
};

const QvField<QueryParms> kQuery[] = {
    qf<QueryParms>(9101, &QueryParms::query_type),
    qf<QueryParms>(9102, &QueryParms::query_flags),
    qf<QueryParms>(9103, &QueryParms::data_filter),
};
// The ten lists take the codes 9110 to 9119, with lists[i] under 9110 + i.
const int kQueryListBase = 9110;

const QvField<CtlParms> kCtl[] = {
    qf<CtlParms>(9201, &CtlParms::operation),
};
const int kCtlWords = 9202;

}  // namespace

// Setting null releases the reference held on an attached usage record, by the same path as a
// replacement.
Status::~Status() { dispatchUsage(nullptr); }

void Status::dispatchUsage(DispatchUsage* u)
{
    if (u == dispatch_usage)
        return;
    // The status holds one reference on its usage record. The new one is taken and the pointer
    // switched before the old one is released, so the member never points at a record that the
    // release may have destroyed.
    if (u != nullptr)
        u->get_ref("void Status::dispatchUsage(DispatchUsage*)");
    DispatchUsage* old = dispatch_usage;
    dispatch_usage = u;
    if (old != nullptr)
        old->rel_ref("void Status::dispatchUsage(DispatchUsage*)");
}

int Status::encode(QvStream& s)
{
    static const char* const where = "virtual int Status::encode(QvStream&)";
    // A stream that no transaction has given a direction carries the state only.
    if (s.route_flag == 0)
        return qv_route_element(s, 6101, Element::allocate_int(state), where);
    if (!qv_encode_fields(this, "Status", kStatus, s, where))
        return 0;
    // The usage is a nested record and has no row in kStatus, so it follows the fields. When it is
    // absent, or 6112 is not routed on this stream, it is skipped and the encode still succeeds.
    if (dispatch_usage != nullptr && qv_attr_routes("Status", 6112, s))
        return qv_route_context(s, 6112, dispatch_usage, where);
    return 1;
}

int Status::decode(QV_Specification code, QvStream& s)
{
    // Only the nested usage needs handling here; the plain fields take the common path.
    if (code != 6112)
        return Context::decode(code, s);
    // The usage lands in the attached record; a status without one gets a new record.
    if (dispatch_usage == nullptr)
        dispatchUsage(new DispatchUsage());
    return qv_decode_into(s, dispatch_usage);
}
int Status::insert(QV_Specification code, Element* e) { return insert_bound(this, kStatus, code, e); }
int Status::decode_field(QV_Specification code, QvStream& s) { return qv_decode_fields(this, kStatus, code, s); }
Element* Status::fetch(QV_Specification code) { return qv_fetch_fields(this, kStatus, code); }

int Status::isTerminated() const
{
    // State 14 is not counted as an end, since the schedd uses it as a pending mark, as
    // stateName() notes. States 17 and 18 give 0 as well.
    switch (state) {
    case 11: case 12: case 13: case 15: case 16: return 1;
    default: return 0;
    }
}

void Status::update(Status& other)
{
    // Updating from itself would overwrite prev_state with the current state and lose the earlier
    // one.
    if (&other == this)
        return;
    // prev_state takes this record's own last state, not the other's, so this line must precede
    // the next: going from 3 to 11 leaves prev_state at 3. pending_update is not copied and keeps
    // its value.
    prev_state = state;
    state = other.state;
    message = other.message;
    message_level = other.message_level;
    start_time = other.start_time;
    exit_status = other.exit_status;
    new_message = other.new_message;
    user_time_usec = other.user_time_usec;
    system_time_usec = other.system_time_usec;
    max_rss = other.max_rss;
    energy = other.energy;
    smt_state = other.smt_state;
    // The values are copied into a usage record of this status's own, so the two statuses do not
    // come to share one through this call. If the other has no usage, the one here stays as it is.
    if (other.dispatch_usage != nullptr) {
        if (dispatch_usage == nullptr)
            dispatchUsage(new DispatchUsage());
        other.dispatch_usage->assign(dispatch_usage);
    }
}

void Status::setMessage(const string& text, int level)
{
    message = text;
    message_level = level;
}

void Status::accumRusage(const Status& other)
{
    // The times add up, but the memory peak is the larger of the two, not their sum: 100 and 300
    // give 300.
    user_time_usec += other.user_time_usec;
    system_time_usec += other.system_time_usec;
    if (other.max_rss > max_rss)
        max_rss = other.max_rss;
}

const char* Status::stateName() const
{
    // The per-machine codes: what the startd and the starter report, and the schedd's own
    // pending marks (8, 10, 14). 6, 7, 9, 19 and 20 have no name.
    switch (state) {
    case 0: return "IDLE";
    case 1: return "PENDING";
    case 2: return "SETUP";
    case 3: return "RUNNING";
    case 4: return "RUNNING_CONFIRMED";
    case 5: return "SUSPENDED";
    case 8: return "REMOVE_PENDING";
    case 10: return "VACATE_PENDING";
    case 11: return "COMPLETED";
    case 12: return "REJECTED";
    case 13: return "REMOVED";
    case 14: return "FAILED";
    case 15: return "VACATED";
    case 16: return "ENDED";
    case 17: return "TERMINATED";
    case 18: return "PREEMPTED";
    default: return "UNKNOWN";
    }
}

int DispatchUsage::encode(QvStream& s)
{
    return qv_encode_fields(this, "DispatchUsage", kUsage, s, "virtual int DispatchUsage::encode(QvStream&)");
}
int DispatchUsage::insert(QV_Specification code, Element* e) { return insert_bound(this, kUsage, code, e); }
int DispatchUsage::decode_field(QV_Specification code, QvStream& s) { return qv_decode_fields(this, kUsage, code, s); }
Element* DispatchUsage::fetch(QV_Specification code) { return qv_fetch_fields(this, kUsage, code); }

void DispatchUsage::assign(DispatchUsage* to) const
{
    // The copy runs from this record into the argument. Only the five usage values are written, so
    // the target keeps its own identity and references.
    if (to == nullptr || to == this)
        return;
    to->step_utime_usec = step_utime_usec;
    to->step_stime_usec = step_stime_usec;
    to->starter_utime_usec = starter_utime_usec;
    to->starter_stime_usec = starter_stime_usec;
    to->max_rss = max_rss;
}

int Credential::encode(QvStream& s)
{
    return qv_encode_fields(this, "Credential", kCred, s, "virtual int Credential::encode(QvStream&)");
}
int Credential::insert(QV_Specification code, Element* e) { return insert_bound(this, kCred, code, e); }
int Credential::decode_field(QV_Specification code, QvStream& s) { return qv_decode_fields(this, kCred, code, s); }
Element* Credential::fetch(QV_Specification code) { return qv_fetch_fields(this, kCred, code); }
int Credential::routeFastPath(QvStream& s)
{
    // The values go without field codes, so their order is the whole layout and must be the same
    // at both ends. The first failed route ends the chain.
    return s.route(user_name) && s.route(uid) && s.route(group_name) && s.route(gid) && s.route(submitting_host);
}

int Credential::fromUid(int u)
{
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* pwp = nullptr;
    // For an unknown user getpwuid_r returns 0 and sets the result pointer to null, so both are
    // tested. The strings in pw point into buf, which must live until they are copied. Nothing in
    // the credential has changed if this fails.
    if (getpwuid_r(static_cast<uid_t>(u), &pw, buf.data(), buf.size(), &pwp) != 0 || pwp == nullptr)
        return 0;
    uid = u;
    gid = static_cast<int>(pw.pw_gid);
    user_name = pw.pw_name;
    struct group gr;
    struct group* grp = nullptr;
    std::vector<char> gbuf(16384);
    // A group without an entry is no failure: gid is already set and group_name keeps its former
    // text. The submitting host is not touched at all.
    if (getgrgid_r(pw.pw_gid, &gr, gbuf.data(), gbuf.size(), &grp) == 0 && grp != nullptr)
        group_name = grp->gr_name;
    return 1;
}

int StepVars::encode(QvStream& s)
{
    static const char* const where = "virtual int StepVars::encode(QvStream&)";
    if (!qv_encode_fields(this, "StepVars", kStepVars, s, where))
        return 0;
    // Both values of each limit are sent whether set or not, unlike the fields further down.
    for (int i = 0; i < kLimitCount; i++) {
        const QvLimit& l = this->*kLimits[i];
        if (!qv_route_element(s, kLimitBase + 2 * i, Element::allocate_int64(l.hard), where) ||
            !qv_route_element(s, kLimitBase + 2 * i + 1, Element::allocate_int64(l.soft), where))
            return 0;
    }
    // What job modify changes goes only when set, so other steps route as before.
    if (wall_clock_limit_orig.hard != -1 &&
        !qv_route_element(s, kSvOrigHard, Element::allocate_int64(wall_clock_limit_orig.hard), where))
        return 0;
    if (wall_clock_limit_orig.soft != -1 &&
        !qv_route_element(s, kSvOrigSoft, Element::allocate_int64(wall_clock_limit_orig.soft), where))
        return 0;
    if (!cluster_option.empty() && !qv_route_element(s, kSvClusterOption, Element::allocate_string(cluster_option), where))
        return 0;
    if (sv_flags != 0 && !qv_route_element(s, kSvFlags, Element::allocate_int(sv_flags), where))
        return 0;
    if (start_date != 0 && !qv_route_element(s, kSvStartDate, Element::allocate_int(start_date), where))
        return 0;
    if (!ckpt_dir.empty() && !qv_route_element(s, kSvCkptDir, Element::allocate_string(ckpt_dir), where))
        return 0;
    // Here -1 marks the unset value, so a 0 is sent. For sv_flags and start_date above, 0 itself
    // means unset and is never sent.
    if (moved_flags != -1 && !qv_route_element(s, kSvMovedFlags, Element::allocate_int(moved_flags), where))
        return 0;
    return 1;
}

int StepVars::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    // An even index is a hard value and an odd one a soft value: 4611 gives 3, which is entry 1 of
    // kLimits, the wall clock limit, and its soft half.
    int k = code_index(code, kLimitBase, 2 * kLimitCount);
    if (k >= 0) {
        QvLimit& l = this->*kLimits[k / 2];
        e->to_int64((k % 2) == 0 ? l.hard : l.soft);
        Element::discard(e);
        return 1;
    }
    switch (code) {
    case kSvOrigHard: e->to_int64(wall_clock_limit_orig.hard); break;
    case kSvOrigSoft: e->to_int64(wall_clock_limit_orig.soft); break;
    case kSvClusterOption:
        // Only a string element changes the text. One of another type is discarded below and the
        // old text stays.
        if (e->type() == QV_STRING)
            e->to_string(cluster_option);
        break;
    case kSvFlags: e->to_int(sv_flags); break;
    case kSvStartDate: e->to_int(start_date); break;
    case kSvMovedFlags: e->to_int(moved_flags); break;
    case kSvCkptDir:
        if (e->type() == QV_STRING)
            e->to_string(ckpt_dir);
        break;
    // This returns at once because insert_bound() disposes of the element itself; going on to the
    // discard below would dispose of it twice.
    default: return insert_bound(this, kStepVars, code, e);
    }
    Element::discard(e);
    return 1;
}

int StepVars::decode_field(QV_Specification code, QvStream& s)
{
    // The range covers 4660 to 4664, and the other two codes stand apart. This test comes before
    // anything is read, so the stream still stands at the element when -1 is returned.
    if ((code >= kSvOrigHard && code <= kSvStartDate) || code == kSvCkptDir || code == kSvMovedFlags)
        return -1;   // through insert()
    int k = code_index(code, kLimitBase, 2 * kLimitCount);
    if (k < 0)
        return qv_decode_fields(this, kStepVars, code, s);
    QvLimit& l = this->*kLimits[k / 2];
    long long& v = (k % 2) == 0 ? l.hard : l.soft;
    int type = 0;
    if (!s.route(type))
        return 0;
    // The usual type is read straight into the member without creating an element.
    if (type == QV_INT64)
        return s.route(v) ? 1 : 0;
    // Another type is stored as insert() stores it.
    Element* e = nullptr;
    // The type tag has already been taken from the stream, so the rest must be read by the call
    // that is given the tag. The temporary element belongs to this method and is discarded once
    // its value is copied.
    if (!qv_decode_after_tag(s, type, e))
        return 0;
    e->to_int64(v);
    Element::discard(e);
    return 1;
}

Element* StepVars::fetch(QV_Specification code)
{
    int k = code_index(code, kLimitBase, 2 * kLimitCount);
    if (k >= 0) {
        const QvLimit& l = this->*kLimits[k / 2];
        return Element::allocate_int64((k % 2) == 0 ? l.hard : l.soft);
    }
    return qv_fetch_fields(this, kStepVars, code);
}

int TaskVars::encode(QvStream& s)
{
    return qv_encode_fields(this, "TaskVars", kTaskVars, s, "virtual int TaskVars::encode(QvStream&)");
}
int TaskVars::insert(QV_Specification code, Element* e) { return insert_bound(this, kTaskVars, code, e); }
int TaskVars::decode_field(QV_Specification code, QvStream& s) { return qv_decode_fields(this, kTaskVars, code, s); }
Element* TaskVars::fetch(QV_Specification code) { return qv_fetch_fields(this, kTaskVars, code); }

int TaskInstance::encode(QvStream& s)
{
    static const char* const where = "virtual int TaskInstance::encode(QvStream&)";
    if (!qv_encode_fields(this, "TaskInstance", kInstance, s, where))
        return 0;
    if (!tavo_virtual_address.empty() &&
        !qv_route_element(s, kInstanceTavo, Element::allocate_string(tavo_virtual_address), where))
        return 0;
    // An empty adapter list is left out, and leaving it out counts as success.
    return adapter_usages.list.count == 0 || qv_route_context(s, kInstanceAdapters, &adapter_usages, where);
}
int TaskInstance::decode(QV_Specification code, QvStream& s)
{
    // The list is read into the member itself, so no separate list has to be attached afterwards.
    if (code == kInstanceAdapters)
        return qv_decode_into(s, &adapter_usages);
    return Context::decode(code, s);
}
int TaskInstance::insert(QV_Specification code, Element* e)
{
    // A null element falls through to insert_bound(), which returns 0 for it.
    if (e != nullptr && code == kInstanceTavo) {
        if (e->type() == QV_STRING)
            e->to_string(tavo_virtual_address);
        Element::discard(e);
        return 1;
    }
    return insert_bound(this, kInstance, code, e);
}
int TaskInstance::decode_field(QV_Specification code, QvStream& s) { return qv_decode_fields(this, kInstance, code, s); }
Element* TaskInstance::fetch(QV_Specification code)
{
    if (code == kInstanceTavo)
        return Element::allocate_string(tavo_virtual_address);
    // This hands out the member itself, whereas the address above is returned as an allocated
    // element. The list lives only as long as this instance, and changes made through the pointer
    // show here.
    if (code == kInstanceAdapters)
        return &adapter_usages;
    return qv_fetch_fields(this, kInstance, code);
}

int Task::encode(QvStream& s)
{
    static const char* const where = "virtual int Task::encode(QvStream&)";
    // The chain stops at the first failure. The fields go first, then the variables and the
    // instances, and the requirements last and only if there are some.
    return qv_encode_fields(this, "Task", kTask, s, where) && qv_route_context(s, 4405, &task_vars, where) &&
           qv_route_context(s, 4406, &instances, where) &&
           (resource_reqs.count() == 0 || qv_route_context(s, 4407, &resource_reqs, where));
}
int Task::decode(QV_Specification code, QvStream& s)
{
    // These three codes must match those in encode(), as each one names the member that receives
    // the nested record.
    if (code == 4405)
        return qv_decode_into(s, &task_vars);
    if (code == 4406)
        return qv_decode_into(s, &instances);
    if (code == 4407)
        return qv_decode_into(s, &resource_reqs);
    return Context::decode(code, s);
}
int Task::insert(QV_Specification code, Element* e) { return insert_bound(this, kTask, code, e); }
int Task::decode_field(QV_Specification code, QvStream& s) { return qv_decode_fields(this, kTask, code, s); }
Element* Task::fetch(QV_Specification code) { return qv_fetch_fields(this, kTask, code); }

int Node::encode(QvStream& s)
{
    static const char* const where = "virtual int Node::encode(QvStream&)";
    // The tasks are sent even when there are none, while an empty list of requirements is left
    // out.
    return qv_encode_fields(this, "Node", kNode, s, where) && qv_route_context(s, 4305, &tasks, where) &&
           (resource_reqs.count() == 0 || qv_route_context(s, 4306, &resource_reqs, where));
}
int Node::decode(QV_Specification code, QvStream& s)
{
    // The codes 4305 and 4306 are the node's counterparts of 4406 and 4407 in Task and must match
    // encode() above.
    if (code == 4305)
        return qv_decode_into(s, &tasks);
    if (code == 4306)
        return qv_decode_into(s, &resource_reqs);
    return Context::decode(code, s);
}
int Node::insert(QV_Specification code, Element* e) { return insert_bound(this, kNode, code, e); }
int Node::decode_field(QV_Specification code, QvStream& s) { return qv_decode_fields(this, kNode, code, s); }
Element* Node::fetch(QV_Specification code) { return qv_fetch_fields(this, kNode, code); }

int CmdParms::encode(QvStream& s)
{
    // encodeRemote() runs only after the common fields have been sent without error. The derived
    // records call this method first, so both parts precede their own fields.
    return qv_encode_fields(this, "CmdParms", kCmd, s, "virtual int CmdParms::encode(QvStream&)") && encodeRemote(s);
}
int CmdParms::insert(QV_Specification code, Element* e) { return insert_bound(this, kCmd, code, e); }
Element* CmdParms::fetch(QV_Specification code) { return qv_fetch_fields(this, kCmd, code); }

int QueryParms::encode(QvStream& s)
{
    static const char* const where = "virtual int QueryParms::encode(QvStream&)";
    if (!CmdParms::encode(s) || !qv_encode_fields(this, "QueryParms", kQuery, s, where))
        return 0;
    // All ten lists are sent, empty ones too, so the position of a list can be told from its code
    // alone.
    for (int i = 0; i < 10; i++)
        if (!qv_route_element(s, kQueryListBase + i, Element::allocate_string_vector(lists[i]), where))
            return 0;
    return 1;
}

int QueryParms::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    int k = code_index(code, kQueryListBase, 10);
    if (k >= 0) {
        e->to_vector(lists[k]);
        Element::discard(e);
        return 1;
    }
    // The table is searched beforehand because insert_bound() would discard a code it does not
    // know, and the base class would never see it. So 9101 is stored here, while 9002 goes on to
    // CmdParms.
    if (qv_find_field(kQuery, code) != nullptr)
        return insert_bound(this, kQuery, code, e);
    return CmdParms::insert(code, e);
}

Element* QueryParms::fetch(QV_Specification code)
{
    int k = code_index(code, kQueryListBase, 10);
    if (k >= 0)
        return Element::allocate_string_vector(lists[k]);
    // A null result means that this table gave no value, so the base class is asked next.
    Element* e = qv_fetch_fields(this, kQuery, code);
    return e != nullptr ? e : CmdParms::fetch(code);
}

int CtlParms::encode(QvStream& s)
{
    static const char* const where = "virtual int CtlParms::encode(QvStream&)";
    // The order is the common parameters, then the operation, then the words; a failure in one
    // part keeps the later ones from being sent.
    return CmdParms::encode(s) && qv_encode_fields(this, "CtlParms", kCtl, s, where) &&
           qv_route_element(s, kCtlWords, Element::allocate_string_vector(words), where);
}

int CtlParms::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    if (code == kCtlWords) {
        // Clearing first makes a second insert replace the words, with none left over from the
        // earlier one.
        words.clear();
        e->to_vector(words);
        Element::discard(e);
        return 1;
    }
    // As in QueryParms, the code is looked up first so that one belonging to the base class is
    // passed on instead of discarded.
    if (qv_find_field(kCtl, code) != nullptr)
        return insert_bound(this, kCtl, code, e);
    return CmdParms::insert(code, e);
}

Element* CtlParms::fetch(QV_Specification code)
{
    if (code == kCtlWords)
        return Element::allocate_string_vector(words);
    // The same order as in insert(): the words, this table, then the base class.
    Element* e = qv_fetch_fields(this, kCtl, code);
    return e != nullptr ? e : CmdParms::fetch(code);
}
