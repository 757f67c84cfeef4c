// The class rules a scale-across step meets on a cluster it is distributed to: the class
// stanza keys `allow_scale_across` (false unless set), `wall_clock_limit = hard[,soft]` in
// seconds, `default_resources` and `default_node_resources` (name(amount) lists).
#ifndef QV_SCHEDD_CLASS_CHECKS_H
#define QV_SCHEDD_CLASS_CHECKS_H

#include <vector>

#include "qvapi/base/string.h"

// Step variable bit: the main scale-across cluster distributed the step to this cluster.
enum { QM_SV_SA_DISTRIBUTED = 0x2000 };

// A limit in seconds as "hh:mm:ss" (hours as many digits as they need).
string FormatTimeLimit(long long seconds);

// Does the class stanza of that name (else the "default" class stanza) allow scale-across
// jobs? False without either stanza and without the key.
int parse_get_class_allow_scale_across(const string& className);

// A class stanza's rules as the checks read them. found is false when neither the class's
// stanza nor the "default" stanza exists.
struct QmClassRules {
    bool found = false;
    long long hard_limit = -1;   // negative: none
    long long soft_limit = -1;
    std::vector<string> default_names, node_default_names;
    std::vector<long long> default_amounts, node_default_amounts;
};
QmClassRules qm_class_rules(const string& className);

class Job;

// The class checks of every step of a reparsed scale-across job, each under its step's lock.
// distributedHere: the job arrived with the distributing flag; every step then gets bit
// 0x2000 (the reparse brings new step variables). The class must allow scale-across jobs
// when this is the main scale-across cluster or the step has that bit; such a step must also keep
// within the class's wall clock limits, and then takes the class's default resources.
// false with the failed check's text in error.
bool qm_check_scale_across_steps(Job* job, bool distributedHere, string& error);

#endif
