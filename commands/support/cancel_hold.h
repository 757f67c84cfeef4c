// qvcancel and qvhold: the start both commands share (frame, command object, option parsing
// and the selection of users, hosts and job steps), qvcancel's -f branch, qvhold's reduced
// pre-check, the record and the send (cancel_hold.cpp). Each command's main calls
// cancel_hold_main with its kind.
#ifndef QV_COMMANDS_CANCEL_HOLD_H
#define QV_COMMANDS_CANCEL_HOLD_H

enum CancelHoldKind { CMD_QVCANCEL, CMD_QVHOLD };

// The program name of every message ("qvcancel", "qvhold", or "qvcancel -f" once the -f
// branch has begun).
extern const char* MyName;

[[noreturn]] void cancel_hold_main(int argc, char** argv, CancelHoldKind kind);

#endif
