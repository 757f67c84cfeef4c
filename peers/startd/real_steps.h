// The startd's steps in real mode: one record per step a start order brought, the job its
// starter gets, the starter's pid and what the startd reported of it. Shared by the order
// handlers (real_orders.cpp), the starter socket (starter_socket.cpp) and the starter's
// process (starter_spawn.cpp); every access holds real_steps_lock().
#ifndef QV_PEERS_STARTD_REAL_STEPS_H
#define QV_PEERS_STARTD_REAL_STEPS_H

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

class HierarchicalData;
class Job;
class Status;
class Step;

struct RealStep {
    std::string id;
    std::string schedd;          // the machine of the schedd that started it
    int dispatchTime = 0;
    std::string stepClass;       // the step's class
    Job* job = nullptr;          // the starter's job (one reference)
    pid_t starter = 0;           // 0 before the fork and after the starter's exit
    bool forked = false;         // a starter was started for the step
    bool setUp = false;          // a report of Set Up or later came from the starter
    bool final = false;          // a final state was reported to the schedd
    bool delivered = false;      // the starter took its job (88 or 128)
    bool removeOrdered = false;  // job command 53 arrived
    bool recovering = false;     // the starter was started once more with -r
    Status* last = nullptr;      // the last state reported (one reference), or null
};

std::mutex& real_steps_lock();
std::map<std::string, RealStep>& real_steps();
// Under the lock: the step, or null.
RealStep* real_step(const std::string& id);
// Under the lock: forgets the step (its job and status released).
void real_forget(const std::string& id);
// Under the lock: the steps whose starter runs.
int real_running();

// Under the lock: queues JobStatus (63) with a copy of st for the step to its schedd; remembers
// it as the step's state and marks a final state.
void real_report(RealStep& step, Status& st);
// Under the lock: the same with a state of its own (and an optional message).
void real_report_state(RealStep& step, int state, const std::string& message = std::string());
// Queues HierarchicalFailureCmd (102) about payload for this machine with error word bits.
void real_report_failure(const std::string& schedd, HierarchicalData* payload, int bits);

// The starter of a step (starter_spawn.cpp).
// Prepares the starter's job from the order's job: false when the order does not hold
// the step or this machine. Sets step.job and step.dispatchTime.
bool real_prepare_job(RealStep& step, Job* orderJob);
// Under the lock (the exit watcher takes it): forks the starter of the step; its pid, or -1
// (logged).
// This machine's status in the step, or null (starter_socket.cpp).
Status* real_machine_status(Step* step);
// With recovery the starter takes over the step of one that died (-r).
pid_t real_fork_starter(const std::string& stepId, bool recovery = false);
// A starter without a step, on the push road: the spare starter (spare_starter.h). Its pid, or
// -1 (logged). Takes no lock.
pid_t real_fork_spare_starter();
// "exit status N", "signal N" or "wait status N".
std::string real_wait_text(int waitStatus);
// Without the lock: pushes the job to the step's starter (JobStepCmd 128) and marks the step
// delivered when that starter took it.
void real_deliver_job(pid_t starter, const std::string& stepId, Job* job);

// Commands to a running starter on $(COMM)/.<pid>_startd_sun (starter_relay.cpp): 1 sent, 0
// failed (logged). JobStepCmd (128) pushes the job and reads one int.
int real_relay(pid_t starter, int code, const std::string& stepId, int port = 0, const std::string& host = "");
int real_push_job(pid_t starter, Job* job);

// The step's files in EXECUTE (step_files.cpp): its run directory, status file, machine file
// and job information file. 1 when the id is a plain name (whatever was there is gone),
// 0 refused (logged).
int real_remove_step_files(const std::string& stepId);

#endif
