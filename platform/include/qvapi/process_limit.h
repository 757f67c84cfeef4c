// ProcessLimit: one resource limit of a job step (soft and hard value) and its application
// to the calling process.
//
// Values are the library's: -1 leaves the resource as it is (the step gave no limit),
// 0xFFFFFFFF is "unlimited" (RLIM_INFINITY; for NOFILE, which the kernel caps, the
// system's fs.nr_open), anything else is taken as it is.
#ifndef QVAPI_PROCESS_LIMIT_H
#define QVAPI_PROCESS_LIMIT_H

#include <sys/resource.h>

#include <vector>

#include "qvapi/base/string.h"

class StepVars;

class ProcessLimit {
public:
    enum : long long { UNLIMITED = 0xFFFFFFFFLL, NOT_SET = -1 };

    ProcessLimit(int resource, long long soft, long long hard) : resource(resource), soft(soft), hard(hard) {}

    // The name used in messages ("CPU", "FSIZE", ...), "UNKNOWN" for another resource.
    const char* name() const { return resourceName(resource); }
    static const char* resourceName(int resource);
    // The kernel value of a library value for resource.
    static rlim_t kernelValue(int resource, long long value);

    // Applies the limit to this process; 0, or -1 with the reason in text (step id and
    // program name go into the D_JOB trace).
    int set(const string& stepId, const char* program, string& text) const;

    // The limits a step's variables carry (CPU, FSIZE, DATA, STACK, CORE, RSS).
    static std::vector<ProcessLimit> ofStep(StepVars& vars);

    int resource;
    long long soft;
    long long hard;
};

#endif
