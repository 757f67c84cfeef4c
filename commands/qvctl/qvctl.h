// qvctl's state between the command line (qvctl.cpp) and the work on each target machine
// (ctl_machines.cpp).
#ifndef QV_COMMANDS_QVCTL_H
#define QV_COMMANDS_QVCTL_H

#include "qv/vector.h"
#include "qvapi/base/string.h"

class ControlCommand;
class CtlParms;

// 1 after -q: only error messages are printed.
extern int silent;

struct CtlRun {
    int argc = 0;
    char** argv = nullptr;
    string keyword;
    string quiet;          // "" or "-q"
    string drained;        // "" or "-d"
    string localHost;
    string remoteShell;
    Vector<string> targets;
    ControlCommand* cmd = nullptr;
    CtlParms* parms = nullptr;
};

// Carries the operation out on every target in order; the exit status (0: no machine failed).
int ctl_run_targets(CtlRun& run);

#endif
