// Step: construction, codec, the step graph and the queue hooks.
#include <atomic>
#include <ctime>
#include <ostream>

#include "job_step.h"
#include "qvapi/dispatch_usage.h"
#include "qvapi/job_queue.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/step_cluster_view.h"
#include "qvapi/thread.h"
#include "record_codec.h"
#include "transaction.h"

// The remote part of a step's checkpoint order in the spool form (remote_records.cpp).
int qv_step_encode_remote(Step* st, QvStream& s);
// A negative return means the code is not a remote one, and Step::decode then tries the next
// decoder. Zero or more is taken as the final result.
int qv_step_decode_remote(Step* st, QV_Specification code, QvStream& s);

namespace {

typedef QvField<Step> F;
// One table drives encode, fetch, insert and decode_field, so a row added here takes effect in all
// four. Each number is the code a field travels under, so changing one breaks the match with
// records already written or with peers that use the old code.
const F kFields[] = {
    qf<Step>(419, &Step::step_id),
    qf<Step>(426, &Step::step_name),
    qf<Step>(400, &Step::number),
    qf<Step>(434, &Step::state),
    qf<Step>(402, &Step::prev_state),
    qf<Step>(403, &Step::state_change_time),
    qf<Step>(418, &Step::recorded_state),
    qf<Step>(405, &Step::dispatch_time),
    qf<Step>(406, &Step::start_time),
    qf<Step>(407, &Step::completion_time),
    qf<Step>(408, &Step::completion_code),
    qf<Step>(409, &Step::dispatch_count),
    qf<Step>(410, &Step::job_type),
    qf<Step>(411, &Step::flags),
    qf<Step>(427, &Step::machine_level),
    qf<Step>(412, &Step::hold_type),
    qf<Step>(421, &Step::user_hold_time),
    qf<Step>(430, &Step::user_priority),
    qf<Step>(413, &Step::sys_priority),
    qf<Step>(424, &Step::step_class),
    qf<Step>(542, &Step::reservation_id),
    qf<Step>(414, &Step::requirements),
    qf<Step>(415, &Step::message_text),
    qf<Step>(521, &Step::checkpointable),
    qf<Step>(522, &Step::checkpointing),
    qf<Step>(525, &Step::ckpt_file),
    qf<Step>(528, &Step::ckpt_hard_limit),
    qf<Step>(530, &Step::ckpt_soft_limit),
    qf<Step>(420, &Step::wall_clock_used, 180),
    qf<Step>(422, &Step::history_written),
    qf<Step>(423, &Step::reservation_binding),
    qf<Step>(543, &Step::reservation_binding_method),
    qf<Step>(544, &Step::requested_reservation_id),
};

// Routed only when set (not 0, not empty), so that steps without them route as before.
const F kSetFields[] = {
    qf<Step>(428, &Step::last_hold_time),
    qf<Step>(429, &Step::last_system_hold_time),
    qf<Step>(431, &Step::preempting_step_id),
    qf<Step>(432, &Step::preempt_time),
    qf<Step>(433, &Step::preempted_time),
    qf<Step>(435, &Step::prev_sys_priority),
    qf<Step>(436, &Step::class_sysprio),
    qf<Step>(437, &Step::not_preemptable),
    qf<Step>(439, &Step::ckpt_requester_host),
    qf<Step>(440, &Step::pending_ckpt_type),
    qf<Step>(442, &Step::fenwarp_network),
    qf<Step>(443, &Step::virtual_netmask),
    qf<Step>(444, &Step::trl_virtual_address),
};
// The checkpoint's waiting port, routed only when somebody waits (not -1).
const int kCkptWaitingPort = 438;

const char* const kWhere = "virtual int Step::encode(QvStream&)";

// Returns 0 at the first element that fails to route, with the earlier ones already in the stream.
// A class_sysprio of 25 goes out as an int element under 436, while 0 sends nothing.
int encode_set_fields(Step* st, QvStream& s)
{
    // Only int and string rows are handled. A row of another kind would leave e null and be passed
    // over silently, so a new kind needs its own branch here.
    for (const F& f : kSetFields) {
        Element* e = nullptr;
        if (f.kind == QF_INT && st->*f.i != 0)
            e = Element::allocate_int(st->*f.i);
        else if (f.kind == QF_STRING && !(st->*f.s).empty())
            e = Element::allocate_string(st->*f.s);
        if (e != nullptr && !qv_route_element(s, f.code, e, kWhere))
            return 0;
    }
    // The port stays out of kSetFields because its unset value is -1: the table's test against 0
    // would send -1 and drop a port of 0.
    if (st->ckpt_waiting_port != -1 &&
        !qv_route_element(s, kCkptWaitingPort, Element::allocate_int(st->ckpt_waiting_port), kWhere))
        return 0;
    return 1;
}

// Goes through Step::allocate, so a hook in _allocFcn also decides the type of the steps the
// factory builds.
Context* new_step() { return Step::allocate(); }

// The constructor of the static object does the registration during static initialization, so
// nothing else has to refer to registerStep.
struct RegisterStep {
    RegisterStep() { context_factory()->add_context_allocator(50, new_step); }
} registerStep;

}  // namespace

Step* (*Step::_allocFcn)() = nullptr;

// Falls back to a plain Step both when no hook is set and when the hook returns null, so callers
// need no null check.
Step* Step::allocate()
{
    if (_allocFcn != nullptr) {
        Step* s = _allocFcn();
        if (s != nullptr)
            return s;
    }
    return new Step();
}

// A new step has no job and no step vars. The vars are created by stepVars() on first use, and
// createId() does nothing until job_ is set. Both checkpoint limits start at -1 rather than 0.
Step::Step()
    : messages_lock(1, 0, 0), step_lock(1, 0, 0), number(0), state(0), prev_state(0), state_change_time(0),
      recorded_state(0), dispatch_time(0), start_time(0), completion_time(0), completion_code(0),
      dispatch_count(0), job_type(0), flags(0), machine_level(0), hold_type(0), user_hold_time(0), user_priority(50), sys_priority(0),
      checkpointable(0), checkpointing(0), ckpt_hard_limit(-1), ckpt_soft_limit(-1), wall_clock_used(0),
      history_written(0), reservation_binding(0), step_vars(nullptr), job_(nullptr)
{
    nodes.ownsElements = 1;
    nodes.locateOnDecode = 0;
}

// The step vars are reference counted, so the step gives back the reference taken in stepVars()
// instead of deleting them.
Step::~Step()
{
    nodes.clearList();
    if (step_vars != nullptr)
        step_vars->rel_ref("virtual Step::~Step()");
    qv_set_remote_parms(ckpt_remote_parms, nullptr);
    // The cluster view lives in a table keyed by this object's address. If the entry stayed, a
    // later step allocated at the same address would pick up the old view.
    qv_step_forget_cluster_view(this);
}

string& Step::to_string(string& s)
{
    s = step_id;
    return s;
}

// Writes the plain fields first, then the set-only fields, machines, step vars, nodes and the
// remote part. The first failure returns 0 and leaves a partly written record in the stream, so
// the caller must not treat the output as complete.
int Step::encode(QvStream& s)
{
    if (!qv_encode_fields(this, "Step", kFields, s, kWhere) || !encode_set_fields(this, s))
        return 0;
    // When qv_attr_routes says no, the list is left out and encoding goes on; only a failed route
    // counts as an error.
    if (qv_attr_routes("Step", QV_STEP_MACHINE_LIST, s) && !qv_route_context(s, QV_STEP_MACHINE_LIST, &machines, kWhere))
        return 0;
    // Tests the member directly instead of calling stepVars(), which would create an empty object
    // merely by encoding.
    if (step_vars != nullptr && qv_attr_routes("Step", QV_STEP_STEP_VARS, s) &&
        !qv_route_context(s, QV_STEP_STEP_VARS, step_vars, kWhere))
        return 0;
    if (qv_attr_routes("Step", QV_STEP_NODES, s) && !qv_route_context(s, QV_STEP_NODES, &nodes, kWhere))
        return 0;
    return qv_step_encode_remote(this, s);
}

// Containers are decoded in place into the step's own members. Other codes pass along a chain of
// remote decoder, cluster view decoder and finally Context::decode. A result of 0 stops the chain
// just as success does; only a negative one moves on.
int Step::decode(QV_Specification code, QvStream& s)
{
    switch (code) {
    case QV_STEP_MACHINE_LIST: return qv_decode_into(s, &machines);
    case QV_STEP_NODES: return qv_decode_into(s, &nodes);
    // Uses stepVars() because the object may not exist yet when its record arrives.
    case QV_STEP_STEP_VARS: return qv_decode_into(s, &stepVars());
    default: {
        int rc = qv_step_decode_remote(this, code, s);
        if (rc < 0)
            rc = qv_step_decode_cluster_view(this, code, s);
        return rc >= 0 ? rc : Context::decode(code, s);
    }
    }
}

// The container codes return pointers to the step's own objects, while the waiting port comes back
// as a newly allocated element. The result for step vars is null until something has created them.
Element* Step::fetch(QV_Specification code)
{
    switch (code) {
    case QV_STEP_MACHINE_LIST: return &machines;
    case QV_STEP_NODES: return &nodes;
    case QV_STEP_STEP_VARS: return step_vars;
    case kCkptWaitingPort: return Element::allocate_int(ckpt_waiting_port);
    default: {
        Element* e = qv_fetch_fields(this, kFields, code);
        return e != nullptr ? e : qv_fetch_fields(this, kSetFields, code);
    }
    }
}

Element* Step::fetch(const char* name) { return Context::fetch(name); }

// The waiting port and the set-only fields are handled first, and both report 1 even when the
// value could not be used. A null element skips both branches and goes to qv_insert_known_fields.
int Step::insert(QV_Specification code, Element* e)
{
    if (e != nullptr && code == kCkptWaitingPort) {
        // Converting into a local keeps the current port when the element does not hold an int.
        // The element is discarded either way.
        int port = -1;
        if (e->to_int(port))
            ckpt_waiting_port = port;
        Element::discard(e);
        return 1;
    }
    if (e != nullptr && qv_find_field(kSetFields, code) != nullptr) {
        // Only a negative result makes this method discard the element; otherwise it is left to
        // qv_insert_fields.
        if (qv_insert_fields(this, kSetFields, code, e) < 0)
            Element::discard(e);
        return 1;
    }
    return qv_insert_known_fields(this, kFields, code, e);
}
int Step::decode_field(QV_Specification code, QvStream& s) { return qv_decode_fields(this, kFields, code, s); }

int Step::verify_content() { return step_id.empty() ? 0 : 1; }

// The id goes before the state, and a failed id stops the state from being routed. The other end
// has to use the same order.
int Step::routeFastPath(QvStream& s) { return s.route(step_id) && s.route(state); }

int Step::registerDependency(JobStep*) { return 0; }
void Step::addPred(Step*) {}
Step* Step::removePred(Step*) { return nullptr; }

// Ignores the name and index and returns the vars of the first task found, passing over nodes
// without tasks. With an empty first node and one task in the second, this finds that task, while
// getTask(), which looks only in the first node, returns null.
TaskVars* Step::getTaskVars(const string&, int, int& found)
{
    found = 0;
    UiLink<Node>* nc = nullptr;
    while (Node* n = nodes.list.next(nc)) {
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks.list.next(tc)) {
            found = 1;
            return &t->task_vars;
        }
    }
    return nullptr;
}

// Always succeeds, since stepVars() creates the object when it is absent.
StepVars* Step::getStepVars(const string&, int, int& found)
{
    found = 1;
    return &stepVars();
}

// An empty name means this step; otherwise either the id or the step name must match exactly.
Step* Step::getStep(const string& name, int, int& found)
{
    found = name.empty() || name == step_id || name == step_name;
    return found ? this : nullptr;
}

Node* Step::getNode(const string&, int, int& found)
{
    UiLink<Node>* nc = nullptr;
    Node* n = nodes.list.next(nc);
    found = n != nullptr;
    return n;
}

// found is set by getNode() and then overwritten, so a first node without tasks ends with found at
// 0 and a null result.
Task* Step::getTask(const string& s, int a, int& found)
{
    Node* n = getNode(s, a, found);
    if (n == nullptr)
        return nullptr;
    UiLink<Task>* tc = nullptr;
    Task* t = n->tasks.list.next(tc);
    found = t != nullptr;
    return t;
}

TaskInstance* Step::getTaskInstance(const string& s, int a, int& found)
{
    Task* t = getTask(s, a, found);
    if (t == nullptr)
        return nullptr;
    UiLink<TaskInstance>* ic = nullptr;
    TaskInstance* i = t->instances.list.next(ic);
    found = i != nullptr;
    return i;
}

// Routing is allowed by default. Only a transaction on the current thread can refuse it, and code
// running before any thread object exists takes the default.
int Step::enableRoute()
{
    if (Thread::origin_thread == nullptr)
        return 1;
    Thread* t = Thread::origin_thread->current();
    if (t == nullptr || t->transaction == nullptr)
        return 1;
    return t->transaction->enableRoute(this);
}

int Step::addToQueue(JobQueue& q) { return q.store(*this); }
int Step::getFromQueue(JobQueue& q) { return q.fetch(*this); }

// With a job id of "a.12" and number 3 the step id becomes "a.12.3". Both job_ and number must be
// set beforehand; without a job the old id stays.
void Step::createId()
{
    if (job_ != nullptr)
        step_id = job_->id + string::format(".%d", number);
}

void Step::printMe(std::ostream& out)
{
    string m;
    getMessages(m);
    out << "Step " << step_id.data() << " state " << stateName() << " (" << state << ") machines "
        << machineCount() << " class " << step_class.data() << "\n";
}

void Step::removeDispatchData()
{
    // delete_first() unlinks an association and hands it back, so it has to be deleted here.
    while (machines.associations.count > 0)
        delete machines.associations.delete_first();
    machines.associations.destroy();
    dispatch_time = 0;
    machine_level = 0;
}

void Step::generateMachineList() {}

void Step::setExitCodeForDstgSteps()
{
    // Only the data-staging steps of a job take their exit code from the step that ended;
    // this build has no data staging, so there is none to adjust.
    static std::atomic<bool> said(false);
    // exchange() returns the previous value, so exactly one caller sees false and logs, even when
    // several threads arrive together.
    if (!said.exchange(true))
        dprintfx(D_FULLDEBUG, "Step::setExitCodeForDstgSteps: no data-staging steps in this build.\n");
}

// Puts a step back to state 0 with its run times and machines cleared. dispatch_count and
// wall_clock_used are not touched here, so they carry over to the next run.
void Step::restoreStepToIdle(bool clearMessages_)
{
    // Must come before state is overwritten: a step in state 3 (RUNNING) ends with prev_state 3
    // and state 0.
    prev_state = state;
    state = 0;
    recorded_state = 0;
    state_change_time = static_cast<int>(time(nullptr));
    removeDispatchData();
    start_time = 0;
    completion_time = 0;
    completion_code = 0;
    if (clearMessages_)
        clearMessages();
}

// A start of 1000 and a completion of 1600 give 600. A step that has not started or not completed
// keeps its former value. Call this before restoreStepToIdle(), which zeroes both times.
void Step::updateWallClockUsed()
{
    if (start_time > 0 && completion_time >= start_time)
        wall_clock_used = completion_time - start_time;
}

StepVars& Step::stepVars()
{
    if (step_vars == nullptr) {
        step_vars = new StepVars();
        // Takes the step's own reference, which the destructor releases.
        step_vars->get_ref("StepVars& Step::stepVars()");
    }
    return *step_vars;
}

Status* Step::machineStatus(QvMachine* m)
{
    if (m == nullptr)
        return nullptr;
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    return machines.find(*m, cur) ? cur->element->attribute : nullptr;
}

// Keeps one association per machine: adding a listed machine again only changes its state and
// returns the same Status.
Status* Step::addMachine(QvMachine* m, int st)
{
    if (m == nullptr)
        return nullptr;
    Status* existing = machineStatus(m);
    if (existing != nullptr) {
        existing->state = st;
        return existing;
    }
    // The association comes with its Status already made, so the state can be set at once. Once
    // linked, it stays until removeDispatchData() deletes it.
    auto* a = new AttributedList<QvMachine, Status>::AttributedAssociation(*m);
    a->attribute->state = st;
    machines.associations.insert_last(a);
    return a->attribute;
}

// Sums into locals and then assigns, so repeated calls replace the totals instead of adding to
// them. Machines of 2000000 and 500000 user microseconds give 2500000. The sums are long long
// because a 32-bit int of microseconds overflows after about 36 minutes.
void Step::recalcUsageTotal()
{
    long long user = 0, sys = 0;
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = machines.associations.next(cur)) {
        DispatchUsage* u = a->attribute != nullptr ? a->attribute->dispatchUsage() : nullptr;
        if (u == nullptr)
            continue;
        user += u->step_utime_usec;
        sys += u->step_stime_usec;
    }
    usage_total_utime_usec = user;
    usage_total_stime_usec = sys;
    usage_recalculations++;
}

// The state number is the index into the table, so the order of the names must not change and a
// new state goes at the end. The 23 names cover 0 to 22; anything else gives "UNKNOWN".
const char* Step::stateName(int st)
{
    // 9 is a rejected step on its way back to Idle, 10 a removed (ended) one.
    static const char* const names[] = {"IDLE", "PENDING", "STARTING", "RUNNING", "COMPLETE_PENDING",
                                        "REJECT_PENDING", "REMOVE_PENDING", "VACATE_PENDING", "COMPLETED",
                                        "REJECTED", "REMOVED", "VACATED", "CANCELED", "NOTRUN",
                                        "TERMINATED", "UNEXPANDED", "SUBMISSION_ERR", "HOLD",
                                        "DEFERRED", "NOTQUEUED", "PREEMPTED", "PREEMPT_PENDING",
                                        "RESUME_PENDING"};
    if (st < 0 || st >= static_cast<int>(sizeof names / sizeof names[0]))
        return "UNKNOWN";
    return names[st];
}

// The first task of type 1 wins, whichever node holds it. Failing that, a lone task counts unless
// job_type is 1. Two tasks of type 0 therefore give null.
Task* Step::masterTask()
{
    Task* only = nullptr;
    int count = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* node = nodes.list.next(nc); node != nullptr; node = nodes.list.next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* t = node->tasks.list.next(tc); t != nullptr; t = node->tasks.list.next(tc)) {
            if (t->type == 1)
                return t;
            // Holds the last task seen, so it means something only when count ends at 1.
            only = t;
            count++;
        }
    }
    // A serial step's only task is its master task whatever its type says.
    return count == 1 && job_type != 1 ? only : nullptr;
}
