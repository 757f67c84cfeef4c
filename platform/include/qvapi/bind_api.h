// qv_bind: binds job steps to a reservation, or unbinds them, through the central manager
// (BindSteps, QV_CODE_BIND_STEPS 219: client -> central manager).
//
// Wire, one record each way:
//   request  int unbind (0 bind, 1 unbind); string reservation id (full form, "" for an
//            unbind); int method (0 not given, 4 firm, 8 soft); int n; n strings, each a
//            job step "host.job.step" or a whole job "host.job"
//   reply    int code (0, or a negative reservation return code); string why ("" on success)
// The central manager binds a step when the caller owns it (or is an administrator) and the
// step's owner may use the reservation; the whole request is refused otherwise, nothing
// changed. Each binding goes to the step's schedd as JobBindCmd (126).
#ifndef QVAPI_BIND_API_H
#define QVAPI_BIND_API_H

#include "qvapi/stand_in_codes.h"

class QvError;

// The bind parameter record.
struct QV_bind_param {
    char** jobsteplist;   // NULL-terminated, "[host.]jobid[.stepid]" as typed
    char* ID;             // the reservation id for a bind, NULL for an unbind
    int unbind;           // 0 bind, 1 unbind
    int binding_method;   // 0 not given, 4 firm, 8 soft
};

// 0 when the central manager took the request; otherwise a negative reservation return code
// (reservation_rc explains it): -1 a step or reservation id that is not one, -5 no answer
// within CENTRAL_MANAGER_TIMEOUT seconds (default 300), -8 the central manager cannot be
// reached, or the central manager's refusal. The error object tells why.
int qv_bind(int version, QvError** error, QV_bind_param* param);

#endif
