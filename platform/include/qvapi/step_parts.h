// The parts of a step: its nodes, their tasks and task instances, and the step and task
// variables the starter reads.
#ifndef QVAPI_STEP_PARTS_H
#define QVAPI_STEP_PARTS_H

#include <vector>

#include "context.h"
#include "qv/attributed_list.h"
#include "qv/context_list.h"
#include "qv/vector.h"
#include "qv_machine.h"
#include "qvapi/adapter_usage.h"
#include "qvapi/node_machine_usage.h"
#include "qvapi/resource_req.h"
#include "qvapi/step_requests.h"

enum {
    QV_SUBTYPE_NODE = 62,
    QV_SUBTYPE_TASK = 63,
    QV_SUBTYPE_TASK_INSTANCE = 64,
    QV_SUBTYPE_STEP_VARS = 65,
    QV_SUBTYPE_TASK_VARS = 66
};

// 1 when k is an integer Element holding value (the parts of a step are keyed by their index).
inline int qv_int_key_matches(Element* k, int value)
{
    int v = 0;
    return k != nullptr && k->type() == QV_INTEGER && k->to_int(v) && v == value;
}

// A resource limit: hard and soft value (-1: unlimited).
struct QvLimit {
    long long hard = -1;
    long long soft = -1;
};

class StepVars : public Context {
public:
    StepVars()
        : checkpoint_flags(0), ckpt_mode(0), notification(0), dstg_in_flag(0), dstg_in_exit_code(0), gang_value(0)
    {
    }
    int sub_type() const override { return QV_SUBTYPE_STEP_VARS; }
    const char* type_name() const override { return "StepVars"; }
    using Element::type_name;
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    int decode_field(QV_Specification code, QvStream& s) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;

    string initial_dir;
    string shell;
    string std_in;
    string std_out;
    string std_err;
    string step_class;
    string account;
    QvLimit cpu_limit;
    QvLimit wall_clock_limit;
    QvLimit data_limit;
    QvLimit core_limit;
    QvLimit file_limit;
    QvLimit stack_limit;
    QvLimit rss_limit;
    int checkpoint_flags;
    int ckpt_mode;
    int notification;            // 0 always, 1 error, 2 start, 3 never, 4 complete
    string notify_user;
    string tracker;
    string environment;
    string tracker_arg;          // the argument the tracker program is given
    // The environment as its entries: the text split at ";", blanks around each entry
    // dropped, empty entries left out.
    std::vector<string> environmentList() const;   // platform
    string umask_text;           // the file-creation mask: "rwxrwxrwx", upper case = masked

    // Starter side (not routed yet; the step delivery to the starter fills them).
    string group;
    Vector<string> env_list;     // the environment as NAME=value entries
    int dstg_in_flag;            // the step has inbound data staging
    string dstg_in_text;         // its program text
    int dstg_in_exit_code;       // its exit code
    string ckpt_dir;             // checkpoint directory
    int gang_value;              // positive: the step may be preempted by the gang scheduler
    RSetReq rset_req;
    MvStepReq mv_req;

    // Changed by job modify; routed only when set.
    QvLimit wall_clock_limit_orig;   // the wall clock limits as first given (-1: as the current ones)
    string cluster_option;           // the job's cluster option ("scale_across", ...)
    int sv_flags = 0;                // QV_SV_* bits
    int start_date = 0;              // not before (seconds since the epoch, 0: now)
    int moved_flags = -1;            // the step's flag word before a job move marked it (-1: none)
};

// Bits of StepVars::sv_flags.
enum {
    QV_SV_MV_ROTATE = 0x10,          // the Meshvale partition may be rotated
    QV_SV_SCALE_ACROSS = 0x200,      // a scale-across step
    QV_SV_DSTG_IN = 0x800,           // an inbound data-staging step
    QV_SV_DSTG_OUT = 0x1000          // an outbound data-staging step
};

// Bits of StepVars::checkpoint_flags beyond the checkpoint ones.
enum {
    QV_STEPVARS_RESTARTABLE = 0x1,   // the step may run again after a vacate (qvsubmit "restart")
    QV_STEPVARS_MPICH = 0x40         // an MPICH step (a parallel step, job type 1)
};

class TaskVars : public Context {
public:
    TaskVars() : executable_index(0) {}
    int sub_type() const override { return QV_SUBTYPE_TASK_VARS; }
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    int decode_field(QV_Specification code, QvStream& s) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;

    string executable;
    string arguments;
    int executable_index;        // index into the job's executables
};

class Process;

class TaskInstance : public Context {
public:
    TaskInstance() : index(0), state(0), pid(0), grouped(0), process(nullptr)
    {
        adapter_usages.ownsElements = 1;
        adapter_usages.locateOnDecode = 0;
    }
    ~TaskInstance() override { adapter_usages.clearList(); }
    int sub_type() const override { return QV_SUBTYPE_TASK_INSTANCE; }
    int encode(QvStream& s) override;
    int decode(QV_Specification code, QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    int decode_field(QV_Specification code, QvStream& s) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;
    virtual Element* key() { return Element::allocate_int(index); }
    virtual int matches(Element* k) { return qv_int_key_matches(k, index); }
    virtual int enableRoute() { return 1; }
    // No processor sets in this build.
    int setupRSet() { return 0; }

    int index;
    string machine_name;
    int state;
    int pid;
    int grouped;                 // started with others; they change state together (starter only)
    Process* process;            // the starter's process running the instance (not owned)
    SimpleVector<int> proc_ids;  // processors bound to the instance (starter only)
    // Virtual addresses of a Fenwarp-checkpointed step (routed when set): the address of the
    // launcher's daemon on the instance's machine and one usage per adapter of the machine.
    string tavo_virtual_address;
    AdapterUsageList adapter_usages;
    const SimpleVector<int>& getProcIds() const { return proc_ids; }
};

class Task : public Context {
public:
    Task() : index(0), type(0), instance_count(1) { instances.ownsElements = 1; instances.locateOnDecode = 0; }
    ~Task() override { instances.clearList(); }
    int sub_type() const override { return QV_SUBTYPE_TASK; }
    int encode(QvStream& s) override;
    int decode(QV_Specification code, QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    int decode_field(QV_Specification code, QvStream& s) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;
    virtual Element* key() { return Element::allocate_int(index); }
    virtual int matches(Element* k) { return qv_int_key_matches(k, index); }
    virtual int enableRoute() { return 1; }
    TaskVars& taskVars() { return task_vars; }
    // Appends a consumable requirement of name and amount.
    void addResourceReq(const string& name, long long amount);   // platform

    int index;
    string name;
    int type;                    // 1 master task, 2 parallel task
    int instance_count;
    TaskVars task_vars;          // embedded (not reference counted)
    ContextList<TaskInstance> instances;
    ResourceReqList resource_reqs;   // consumables per task (routed when there are any)
};

class Node : public Context {
public:
    Node() : index(0), min_instances(1), max_instances(1) { tasks.ownsElements = 1; tasks.locateOnDecode = 0; }
    ~Node() override { tasks.clearList(); }
    int sub_type() const override { return QV_SUBTYPE_NODE; }
    int encode(QvStream& s) override;
    int decode(QV_Specification code, QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    int decode_field(QV_Specification code, QvStream& s) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;
    virtual Element* key() { return Element::allocate_int(index); }
    virtual int matches(Element* k) { return qv_int_key_matches(k, index); }
    virtual int enableRoute() { return 1; }

    int index;
    string name;
    int min_instances;
    int max_instances;
    ContextList<Task> tasks;
    ResourceReqList resource_reqs;   // consumables per node (routed when there are any)
    AttributedList<QvMachine, NodeMachineUsage> machines;   // the node's machines (not routed yet)
};

#endif
