// The administrator security pre-check of the administration commands (qvctl, qvacctmrg,
// qvhold, qvfavorjob, qvfavoruser): one sequence of steps, of which each command runs its own
// subset (the rows of kPreCheckVariants in admin_precheck.cpp), before a request is built.
//
//   QvHoldCommand* cmd = new QvHoldCommand(string("qvhold"));
//   adminSecurityPreCheck("qvhold", cmd, PRECHECK_QVHOLD, nullptr);   // exit 1 on a failed step
//   ...
//   if (answer == -1) adminRefusalMessage("qvhold", PRECHECK_QVHOLD); // the daemon refused
//
// Steps: 1 DCE identity, groups, local administrator and credential lifetime (DCE enabled
// only); 2 the NMSEC groups; 3 the Unix administrator test; 4 the command object's
// verifyConfig verdict; 5 the late credential lifetime (qvctl); 6 the wording of a refusal
// from the daemon. A failed step prints one message and the program ends with status 1.
#ifndef QV_COMMANDS_ADMIN_PRECHECK_H
#define QV_COMMANDS_ADMIN_PRECHECK_H

#include "qvapi/base/string.h"
#include "qvapi/commands.h"

enum PreCheckVariant { PRECHECK_QVCTL, PRECHECK_QVACCTMRG, PRECHECK_QVHOLD, PRECHECK_QVFAVORJOB, PRECHECK_QVFAVORUSER };

// The outside calls of the steps; tests put their own in place (null: the library's).
struct PreCheckCalls {
    QvSecuritySettings (*settings)(ApiProcess*) = nullptr;
    int (*dceIdentity)(ApiProcess*, string&, string&) = nullptr;
    int (*isAdministrator)(ApiProcess*) = nullptr;
    int (*credentialLife)(ApiProcess*) = nullptr;
    int (*groupShow)(const char*) = nullptr;   // dcecp's exit status
};
void adminPreCheckSetCalls(const PreCheckCalls& calls);

// Runs the steps of variant; returns when they all pass, else prints the step's message and
// ends the program with status 1. firstKeyword: qvctl's keyword ("start" passes verdict -3).
void adminSecurityPreCheck(const char* program, QvCommandObject* cmd, PreCheckVariant variant,
                           const char* firstKeyword);
// The same steps without ending the program: 0 when they pass, 1 when a step failed (its
// message printed).
int adminSecurityPreCheckSteps(const char* program, QvCommandObject* cmd, PreCheckVariant variant,
                               const char* firstKeyword);
// The administrator group text the last pre-check looked at (DCE or NMSEC), "" when none.
const string& adminPreCheckGroup();
// Step 5 (qvctl, after its keyword): 1 with 2512-194 printed when DCE is enabled, the
// operation is neither start nor start drained, and 299 seconds or less of credentials are
// left; else 0.
int adminLateCredentialCheck(const char* program, QvCommandObject* cmd, bool startOperation);
// Step 6: the message of a daemon's refusal, as variant prints it (does not end the program).
void adminRefusalMessage(const char* program, PreCheckVariant variant);

#endif
