// Jobs and steps: a Job is a context holding its steps; a Step is a JobStep (a node of the
// step graph) with its own step lock, message text and traced reference count. The schedd's
// records (QmJob, QmStep) derive from them; the library makes every job and step through the
// factories Job::_allocFcn and Step::_allocFcn when they are set.
//
// Which attributes a job or step routes depends on the stream's route flag: the job-queue
// spool (0x26000000) gets everything, the history file (0x27000000) and querying clients
// (receiver kind 1) get no credential, and a peer below an attribute's protocol level does
// not get that attribute.
#ifndef QV_CORE_JOB_STEP_H
#define QV_CORE_JOB_STEP_H

#include <iosfwd>

#include "context.h"
#include "qv/attributed_list.h"
#include "qv/context_list.h"
#include "qv/ui_list.h"
#include "qv/vector.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/credential.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "semaphore.h"

class Job;
class Step;
class JobQueue;
class Node;
class Task;
class TaskInstance;
class StepVars;
class TaskVars;
class ClusterInfo;
class RemoteCmdParms;
class FairShareHashtable;

enum { QV_ROUTE_FLAG_SPOOL = 0x26000000u, QV_ROUTE_FLAG_HISTORY = 0x27000000u };

// Step flag bits of the library.
enum { QV_STEP_FLAG_COSCHEDULE = 0x800 };   // the step runs together with the job's other coscheduled steps

// Reference counts of jobs and steps, traced under D_REFCOUNT as "+REF(kind)" / "-REF(kind)"
// with the object shown as shown (a copy taken before the count changes: the last release
// deletes c).
inline int qv_traced_get_ref(Context& c, const char* kind, string shown, const char* label)
{
    int n = c.add_ref_count(1);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(%s): %s: count incremented to %d, label %s.\n", kind, shown.data(), n,
                 label != nullptr ? label : "NULL");
    return n;
}
inline int qv_traced_rel_ref(Context& c, const char* kind, string shown, const char* label)
{
    int n = c.add_ref_count(-1);
    if (n < 0)
        abort();
    if (n == 0)
        delete &c;
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "-REF(%s): %s: count decremented to %d, label %s.\n", kind, shown.data(), n,
                 label != nullptr ? label : "NULL");
    return n;
}

// 1 when k is a string Element holding text (jobs and steps are keyed by their ids).
inline int qv_string_key_matches(Element* k, const string& text)
{
    string t;
    return k != nullptr && k->type() == QV_STRING && k->to_string(t) == text;
}

// The step graph node.
class JobStep : public Context {
public:
    JobStep() {}
    ~JobStep() override { successors.destroy(); }

    virtual const string& id() = 0;
    virtual Step* getFirstJobStep(UiLink<JobStep>*&) = 0;
    virtual Step* getNextJobStep(UiLink<JobStep>*&) = 0;
    virtual int size() = 0;
    virtual int registerDependency(JobStep*) { return 0; }
    virtual void addPred(Step*) {}
    virtual Step* removePred(Step*) { return nullptr; }
    // Appends s to the successors (the list's own cursor moves to it).
    virtual void addSucc(Step* s) { successors.insert_last(s); }
    // Unlinks s (searched by address); returns it, or none when it is not a successor.
    virtual Step* removeSucc(Step* s)
    {
        UiList<Step>::cursor_t cur = nullptr;
        return successors.delete_elem(s, cur);
    }

    UiList<Step> successors;   // the steps that depend on this one (not owned)
};

class Step : public JobStep {
public:
    Step();                                                         // platform
    ~Step() override;                                               // platform

    int sub_type() const override { return 50; }
    const char* type_name() const override { return "Step"; }
    using Element::type_name;

    string& to_string(string& s) override;                          // platform
    int encode(QvStream& s) override;                               // platform
    int decode(QV_Specification code, QvStream& s) override;        // platform
    Element* fetch(QV_Specification code) override;                 // platform
    Element* fetch(const char* name) override;                      // platform
    int insert(QV_Specification code, Element* e) override;         // platform
    int decode_field(QV_Specification code, QvStream& s) override;
    int verify_content() override;                                  // platform
    int routeFastPath(QvStream& s) override;                        // platform

    // Reference count with the "+REF(STEP)" / "-REF(STEP)" traces under D_REFCOUNT.
    int get_ref(const char* label) override { return qv_traced_get_ref(*this, "STEP", id(), label); }
    int rel_ref(const char* label) override { return qv_traced_rel_ref(*this, "STEP", id(), label); }

    // Step lock hooks around the routing of the step. A history write (route flag exactly
    // 0x27000000) neither takes nor releases the lock.
    void contextLock(QvStream* s) override
    {
        if (history_write(s))
            return;
        static const char* const fn = "virtual void Step::contextLock(QvStream*)";
        step_lock_trace(fn, 1626, "Attempting to lock", " for write");
        step_lock.p();
        step_lock_got(fn, "write");
    }
    void contextReadLock(QvStream* s) override
    {
        if (history_write(s))
            return;
        static const char* const fn = "virtual void Step::contextReadLock(QvStream*)";
        step_lock_trace(fn, 1633, "Attempting to lock", " for read");
        step_lock.pr();
        step_lock_got(fn, "read");
    }
    void contextUnLock(QvStream* s) override
    {
        if (history_write(s))
            return;
        static const char* const fn = "virtual void Step::contextUnLock(QvStream*)";
        step_lock_trace(fn, 1640, "Releasing lock on", " ");
        step_lock.v();
    }

    const string& id() override { return step_id; }
    Step* getFirstJobStep(UiLink<JobStep>*&) override { return this; }
    Step* getNextJobStep(UiLink<JobStep>*&) override { return nullptr; }
    int size() override { return 1; }
    int registerDependency(JobStep*) override;                      // platform
    void addPred(Step*) override;                                   // platform
    Step* removePred(Step*) override;                               // platform
    virtual TaskVars* getTaskVars(const string&, int, int&);        // platform
    virtual StepVars* getStepVars(const string&, int, int&);        // platform
    virtual Step* getStep(const string&, int, int&);                // platform
    virtual Node* getNode(const string&, int, int&);                // platform
    virtual Task* getTask(const string&, int, int&);                // platform
    virtual TaskInstance* getTaskInstance(const string&, int, int&);  // platform
    virtual Job* job() { return job_; }
    // A new string Element holding the step id; matches a string Element naming it.
    virtual Element* key() { return Element::allocate_string(step_id); }
    virtual int matches(Element* k) { return qv_string_key_matches(k, step_id); }
    // Asks the transaction the thread runs now whether the step travels in it.
    virtual int enableRoute();                                      // platform
    virtual int addToQueue(JobQueue& q);                            // platform: JobQueue::store
    virtual int getFromQueue(JobQueue& q);                          // platform: JobQueue::fetch
    virtual void createId();                                        // platform
    virtual void printMe(std::ostream& out);                        // platform
    virtual void removeDispatchData();                              // platform
    virtual void generateMachineList();                             // platform
    virtual void updateWallClockUsed();                             // platform
    // The job's data-staging steps take the exit code of this step.
    virtual void setExitCodeForDstgSteps();                         // platform
    // Back to Idle for another run: the previous state is kept, dispatch data, start and
    // completion go, and with clear the messages too.
    virtual void restoreStepToIdle(bool clear);                     // platform

    // Message text, guarded by the messages lock.
    void messages(const string& text)
    {
        static const char* const fn = "void Step::messages(const String&)";
        messages_trace(fn, "Attempting to get messages lock");
        messages_lock.p();
        messages_trace(fn, "Got messages lock");
        message_text += text;
        messages_trace(fn, "Releasing messages lock");
        messages_lock.v();
    }
    const string& getMessages(string& out)
    {
        static const char* const fn = "const String& Step::getMessages(String&)";
        messages_trace(fn, "Getting read lock of messages lock");
        messages_lock.pr();
        messages_trace(fn, "Got messages lock for read");
        out = message_text;
        messages_trace(fn, "Releasing messages lock");
        messages_lock.v();
        return out;
    }
    void clearMessages()
    {
        static const char* const fn = "void Step::clearMessages()";
        messages_trace(fn, "Attempting to get messages lock");
        messages_lock.p();
        messages_trace(fn, "Got messages lock");
        message_text = "";
        messages_trace(fn, "Releasing messages lock");
        messages_lock.v();
    }

    // Library helpers.
    StepVars& stepVars();                                           // platform (made on first use)
    int machineCount() const { return machines.associations.count; }
    // The status the machine list associates with m, or none.
    Status* machineStatus(QvMachine* m);                            // platform
    // Adds m (with a new status in state) to the machine list.
    Status* addMachine(QvMachine* m, int state);                    // platform
    // The master task: the task of type 1, or a serial step's only task; null for none.
    Task* masterTask();                                             // platform
    const char* stateName() const { return stateName(state); }
    static const char* stateName(int state);                        // platform
    void setJob(Job* j) { job_ = j; }
    // Sums the dispatch usage of every machine's status into the step's usage totals.
    void recalcUsageTotal();                                        // platform
    // A private fair-share table (named after the step) with the step's used CPU for its
    // owner and for "group:<group>"; null when the step has no job or owner. The caller owns
    // the table. label names the caller in the traces; flags is unused.
    FairShareHashtable* getFairShareData(const char* label, int flags);   // platform
    // The SMT setting a machine reported for the step. Nothing switches SMT in this build.
    void updateSmtStatus(const string& machine, int smt);           // platform

    // Factory: when set, the library makes every step with it.
    static Step* (*_allocFcn)();
    static Step* allocate();                                        // platform

    Semaphore messages_lock;     // guards message_text
    string message_text;
    Semaphore step_lock;         // taken around the routing of the step
    string step_id;              // "host.cluster.step"
    string step_name;
    int number;                  // the step's number within its job
    int state;                   // current state code
    int prev_state;
    int state_change_time;
    int recorded_state;
    int dispatch_time;
    int start_time;
    int completion_time;
    int completion_code;
    int dispatch_count;
    int job_type;                // 0 serial, 1 parallel (MPICH: 1 and the MPICH flag), 2 Meshvale
    int flags;                   // step flag word
    int machine_level;           // lowest protocol level of the assigned machines (0: unknown)
    int hold_type;               // 0 none, 1 user, 2 system, 3 both
    int user_hold_time;          // when the step was last put on user hold (0: never)
    int last_hold_time = 0;      // the last user hold (hold bit 0x10), seconds since the epoch
    int last_system_hold_time = 0;   // the last system hold (hold bit 0x8)
    string preempting_step_id;   // the step that preempted this one (empty: none)
    int preempt_time = 0;        // when the step was last ordered preempted
    int preempted_time = 0;      // seconds spent preempted, accumulated over resumes
    int prev_sys_priority = 0;   // the system priority before the last change
    int class_sysprio = 0;       // the class stanza's priority the step took with its class
    int not_preemptable = 0;     // 1: the step may not be preempted (job modify's preemptable 0)
    int user_priority;
    int sys_priority;
    string step_class;
    string reservation_id;
    string requirements;         // the request text
    int checkpointable;
    int checkpointing;
    string ckpt_file;
    long long ckpt_hard_limit;
    long long ckpt_soft_limit;
    // Checkpoint progress as the starter keeps it: the request time of the checkpoint in
    // progress (0: none), the start time of the last successful one, the type of the order
    // being carried out, and the job id the zobr helpers are given.
    int ckpt_start_time = 0;
    int ckpt_start_data = 0;     // 1 once a start was reported for the checkpoint in progress
    int good_ckpt_time = 0;
    int pending_ckpt_type = 0;
    string ckpt_job_id;
    // Virtual addresses of a Fenwarp-checkpointed parallel step (routed when set): the
    // network of the launcher's addresses, the netmask its server reported, and the address
    // of the launcher's master.
    string fenwarp_network;
    string virtual_netmask;
    string trl_virtual_address;
    // The command that waits for the outcome of the checkpoint order in progress: its host
    // and port (-1: nobody waits). Kept in the spool form with the pending type.
    string ckpt_requester_host;
    int ckpt_waiting_port = -1;
    // The remote part of the order in progress when it came from another cluster (owned;
    // kept in the spool form), else none.
    RemoteCmdParms* ckpt_remote_parms = nullptr;
    long long wall_clock_used;
    int history_written;         // 1 once the step's record is in the job history file
    int reservation_binding;     // 1: bound to the reservation reservation_id names
    int reservation_binding_method = 4;   // 4 firm, 8 soft
    string requested_reservation_id;      // the binding asked for, emptied once bound
    AttributedList<QvMachine, Status> machines;   // machines of the step with their status
    ContextList<Node> nodes;
    StepVars* step_vars;         // the step variables the starter reads (owned, referenced)
    Job* job_;                   // the step's job (not counted)
    // Usage reports between two recalculations of the totals (the schedd counts them).
    int recalc_threshold = 8;
    // The totals of the machines' dispatch usage at the last recalculation.
    long long usage_total_utime_usec = 0;
    long long usage_total_stime_usec = 0;
    int usage_recalculations = 0;   // recalculations so far
    // Energy used by the step on its machines (kWh) and its power-saving estimate, summed when
    // the step completes; not stored.
    double energy_used = 0.0;
    double energy_saved = 0.0;

private:
    // A history write (route flag exactly 0x27000000) routes the step without its lock.
    static bool history_write(QvStream* s) { return s != nullptr && s->route_flag == QV_ROUTE_FLAG_HISTORY; }
    // "<fn>-<line>: <what> Step <id><tail>, value = <n>" under D_LOCKING.
    void step_lock_trace(const char* fn, int line, const char* what, const char* tail)
    {
        if (dprintf_flag_is_set(D_LOCKING))
            dprintfx(D_LOCKING, "%s-%d: %s Step %s%s, value = %d\n", fn, line, what, id().data(), tail,
                     step_lock.value());
    }
    void step_lock_got(const char* fn, const char* mode)
    {
        if (dprintf_flag_is_set(D_LOCKING))
            dprintfx(D_LOCKING, "%s: Got Step %s lock, value = %d\n", fn, mode, step_lock.value());
    }
    // "<fn>: <what>, value = <n>" under D_LOCKING.
    void messages_trace(const char* fn, const char* what)
    {
        if (dprintf_flag_is_set(D_LOCKING))
            dprintfx(D_LOCKING, "%s: %s, value = %d\n", fn, what, messages_lock.value());
    }
};

class Job : public Context {
public:
    Job();                                                          // platform
    ~Job() override;                                                // platform

    int sub_type() const override { return 30; }
    const char* type_name() const override { return "Job"; }
    using Element::type_name;

    string& to_string(string& s) override;                          // platform
    int encode(QvStream& s) override;                               // platform
    int decode(QV_Specification code, QvStream& s) override;        // platform
    Element* fetch(QV_Specification code) override;                 // platform
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(QV_Specification code, Element* e) override;         // platform
    int decode_field(QV_Specification code, QvStream& s) override;
    int verify_content() override;                                  // platform
    int routeFastPath(QvStream& s) override;                        // platform

    // Reference count with the "+REF(JOB)" / "-REF(JOB)" traces under D_REFCOUNT; the job
    // shows its id followed by its address.
    int get_ref(const char* label) override { return qv_traced_get_ref(*this, "JOB", shown_ref(), label); }
    int rel_ref(const char* label) override { return qv_traced_rel_ref(*this, "JOB", shown_ref(), label); }

    // The job's steps that carry QV_STEP_FLAG_COSCHEDULE, in step order; cur is the
    // position in the step list.
    virtual Step* getFirstCoscheduleStep(UiLink<JobStep>*& cur);    // platform
    virtual Step* getNextCoscheduleStep(UiLink<JobStep>*& cur);     // platform
    virtual int enableRoute() { return 1; }
    virtual Element* key() { return Element::allocate_string(id); }
    virtual int matches(Element* k) { return qv_string_key_matches(k, id); }

    // The job's credentials: the new reference is taken before the old one is released, so
    // setting the same credential again keeps it alive.
    void credential(Credential& c)
    {
        static const char* const label = "void Job::credential(Credential&)";
        c.get_ref(label);
        if (credential_ != nullptr)
            credential_->rel_ref(label);
        credential_ = &c;
    }
    void submittingCredential(Credential& c)
    {
        static const char* const label = "void Job::submittingCredential(Credential&)";
        c.get_ref(label);
        if (submitting_credential_ != nullptr)
            submitting_credential_->rel_ref(label);
        submitting_credential_ = &c;
    }
    Credential* credential() const { return credential_; }
    Credential* submittingCredential() const { return submitting_credential_; }

    const string& name() const { return job_name; }
    // Appends s to the job's steps (the job holds a reference) and makes s point back to it.
    void addStep(Step* s);                                          // platform
    int stepCount() const { return steps.list.count; }
    Step* firstStep(UiLink<Step>*& cur) { cur = nullptr; return steps.list.next(cur); }
    Step* nextStep(UiLink<Step>*& cur) { return steps.list.next(cur); }
    // Resolves the remote cluster file names (nothing to do without multicluster files).
    int resolveRemoteClusterFiles();                                // platform
    // Writes the job in its spool form to path (a record stream over the file); 0 on failure.
    int writeJobToFile(const char* path);                           // platform

    // Factory: when set, the library makes every job with it.
    static Job* (*_allocFcn)();
    static Job* allocate();                                         // platform

    Credential* credential_;             // counted reference
    Credential* submitting_credential_;  // counted reference
    string id;                           // "host.cluster"
    int number;                          // the cluster number
    int queue_key;                       // key in the job-queue spool
    string schedd_host;
    string job_name;
    int job_type;                        // 1 interactive
    int submit_time;
    string submit_host;
    int api_port;
    int is_remote;
    string scheduling_cluster;
    string submitting_cluster;
    string submitting_user;
    string sending_cluster;
    string requested_cluster;
    string owner;                        // the credential's owner as clients and history see it
    string group;
    Vector<string> executables;
    Vector<string> cluster_input_files;
    Vector<string> cluster_output_files;
    ContextList<Step> steps;
    ClusterInfo* cluster_info;           // counted reference, or none
private:
    // The job as its reference traces show it: its id followed by its address.
    string shown_ref() { return id + string::format("(%p)", static_cast<void*>(this)); }
};

#endif
