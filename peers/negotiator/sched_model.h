// The scheduling model of the central-manager stand-in: its machines and steps, guarded by
// one lock (sched_lock). Machines are the administration file's startd machines; steps are
// what the schedds reported.
#ifndef QV_NEGOTIATOR_SCHED_MODEL_H
#define QV_NEGOTIATOR_SCHED_MODEL_H

#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class Job;

struct SchedMachine {
    std::string name;
    std::map<std::string, int> slots;   // class -> slots of that class
    std::map<std::string, int> busy;    // class -> slots in use
    int maxStarters = 1;
    int busyTotal = 0;
    time_t lastUpdate = 0;               // last MachineUpdate (0: never)
    int level = 0;                       // protocol level of that update's header
    bool waitUpdate = false;             // named in a CMReject: waits for its next update
    // From the last MachineUpdate: the whole startd drained or flushed, and its drained
    // classes. Such a machine takes no new steps (of those classes); running ones go on.
    bool drained = false;
    std::set<std::string> drainedClasses;

    bool up(time_t now, int interval) const { return lastUpdate != 0 && now - lastUpdate <= 3 * interval; }
    bool freeSlot(const std::string& cls) const;
};

enum class SchedState { Idle, Busy };

struct SchedStep {
    std::string id;
    std::string schedd;                  // the schedd's machine
    std::string cls;
    std::string owner;                   // the job's owner
    int queueDate = 0;
    int job = 0;
    int number = 0;
    int type = 0;                        // 0 serial, 1 parallel
    int nodes = 1;                       // machines a parallel step needs
    bool held = false;
    bool moveHeld = false;               // a job move is under way (not scheduled)
    // The central manager's copy of the step's flags word and hold times (JobFlags 4) and its
    // priority (JobPrio 5); passed on to the schedd, not used for the order of the pass.
    int flags = 0;
    int userHoldTime = 0;
    int lastHoldTime = 0;
    int lastSystemHoldTime = 0;
    int priority = 50;
    int startDate = 0;                   // not before (0: now)
    double refusedAt = 0;                // when last refused (seconds, monotonic)
    SchedState state = SchedState::Idle;
    std::vector<std::string> machines;   // while busy
    std::string reservation;             // bound to this reservation ("h.N.r" or "h.N.r.K"), or ""
    int bindMethod = 4;                  // 4 firm, 8 soft
    long long wallClock = 0;             // hard wall-clock limit, else the class's (0: none)
};

std::mutex& sched_lock();
std::map<std::string, SchedMachine>& sched_machines();
std::map<std::string, SchedStep>& sched_steps();

// A wall-clock limit text ("S", "M:S" or "H:M:S", the hard one before a comma) in seconds,
// 0 for none or bad text.
long long sched_parse_limit(const std::string& text);
// The step's hard limit when it has one (> 0), else its class's, else 0.
long long sched_wall_clock(long long hard, const std::string& cls);
// Reads the startd machines of the administration file (under the lock).
void sched_read_machines();
// STARTD_UPDATE_INTERVAL (30 s by default).
int sched_update_interval();
// Seconds on a monotonic clock.
double sched_now();

// Under the lock: the steps of job (a Job element) of schedd, replacing those ids; ended
// steps are forgotten, dispatched ones kept busy on their machines.
void sched_take_job(Job* job, const std::string& schedd);
// Under the lock: every step of that schedd forgotten (its machines freed).
void sched_forget_schedd(const std::string& schedd);
// Under the lock: the step's machines freed; forget drops the step, else it is idle again.
void sched_release(const std::string& id, bool forget);
// Under the lock: the machines taken for the step.
void sched_take_machines(SchedStep& st, const std::vector<std::string>& machines);

// Wakes the scheduler thread for a pass.
void sched_trigger();
// Asks the scheduler thread to fetch every job of schedd (SendAllJobs, then
// EnableNegotiatorQueue).
void sched_refetch(const std::string& schedd);

// Sends JobStart (3) for id to schedd with the named machines; the reply, or -100 when the
// schedd could not be reached. Logged with "NEGOTIATOR: sent JobStart (3) ...". Called
// without the lock.
int sched_send_start(const std::string& schedd, const std::string& id, const std::vector<std::string>& machines);

#endif
