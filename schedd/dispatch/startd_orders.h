// Orders the schedd sends to one startd at a time, queued on the machine queue of that
// startd's machine: complete job (89), preempt (95), resume (96) and the wall clock limit
// extension (35). Each begins its record with the step id.
//
//   89  step id; the startd answers one int (0: it does not know the step). A failed send is
//       tried again five times; the sixth failure gives up and forces the step's removal
//       from that machine, as does an answer of 0.
//   95, 96  step id and the end of the record; no answer.
//   35  step id, inc_sec (64-bit), inc_hard (int), inc_soft (int); no answer.
//
// The builders take the step's machine by its index in the step's machine array (the wall
// clock extension takes the machine itself) and queue the order there; false when there is
// no such machine.
#ifndef QV_SCHEDD_STARTD_ORDERS_H
#define QV_SCHEDD_STARTD_ORDERS_H

#include "qvapi/base/string.h"
#include "step_transactions.h"

class QmDaemon;
class QvMachine;

class CompleteJobOutboundTransaction : public OutboundStepTransAction {
public:
    CompleteJobOutboundTransaction(QmDaemon* d, int index, ScheddStep* s);
    void do_command() override;
    // Counts the failed send: 1 (send again) up to the limit, then gives up (0).
    _reinit_rc reInit(int) override;

    QmDaemon* daemon;
    int index;                // of the target machine in the step's machine array
    ScheddStep* scheddStep;   // the same step as the base's (the base holds the reference)
};

// Preempt (95) and resume (96) share their sending; only the code and the texts differ.
class StartdOrderOutboundTransaction : public OutboundStepTransAction {
public:
    StartdOrderOutboundTransaction(int code, ScheddStep* s, int index, const char* prefix);
    void do_command() override;

    int index;
private:
    const char* prefix_;      // "PREEMPT_JOB" or "RESUME_JOB"
};

class StartdPreemptOutboundTransaction : public StartdOrderOutboundTransaction {
public:
    StartdPreemptOutboundTransaction(ScheddStep* s, int index);
};

class StartdResumeOutboundTransaction : public StartdOrderOutboundTransaction {
public:
    StartdResumeOutboundTransaction(ScheddStep* s, int index);
};

class ExtendWallClockLimitsOutboundTransaction : public OutboundStepTransAction {
public:
    ExtendWallClockLimitsOutboundTransaction(ScheddStep* s, long long incSec, int incHard, int incSoft,
                                             const string& machine);
    void do_command() override;

    long long inc_sec;   // the increase in seconds
    int inc_hard;
    int inc_soft;
    string machineName;
};

// The retry limit of the complete-job order: the first send and five more.
enum { QM_COMPLETE_JOB_RETRIES = 5 };

bool qm_queue_complete_job(QmDaemon* d, ScheddStep* step, int index);
bool qm_queue_startd_preempt(ScheddStep* step, int index);
bool qm_queue_startd_resume(ScheddStep* step, int index);
bool qm_queue_extend_wall_clock(ScheddStep* step, QvMachine* machine, long long incSec, int incHard, int incSoft);

#endif
