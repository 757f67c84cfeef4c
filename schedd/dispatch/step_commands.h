// Helpers of the central manager's step commands (JobFlags, JobPrio, JobModify, JobPreempt,
// JobResume, JobNotRun): the hold bits of the step flags word and the common replies.
#ifndef QV_SCHEDD_STEP_COMMANDS_H
#define QV_SCHEDD_STEP_COMMANDS_H

#include "qvapi/base/string.h"

class QmDaemon;
class QvStream;
class Step;

// Hold bits of the step flags word: any of them set holds the step. 0x10 is the user hold
// (with the last hold time), 0x8 the system hold (with the last system hold time).
enum { QM_HOLD_USER = 0x10, QM_HOLD_SYSTEM = 0x8, QM_HOLD_BITS = 0x2 | 0x8 | 0x10 | 0x8000 };

// The record's hold type that the flags word gives: 1 user, 2 system (0x2, 0x8, 0x8000),
// 3 both, 0 none.
int qm_hold_type_of(int flags);
// Remove Pending, Completed or Removed: the commands change nothing and report Removed.
bool qm_step_ended_for_commands(Step* st);
// A step this schedd does not hold: one JobStatus (8) with only the id to the central manager.
void qm_report_step_gone(QmDaemon* d, const string& id);
// Encodes one int and ends the record; nonzero when both went out.
int qm_ack(QvStream& s, int value);

#endif
