// Process limits of a job step.
#include "qvapi/process_limit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qvapi/base/dprintf.h"
#include "qvapi/penv.h"
#include "qvapi/step_parts.h"

namespace {
// fs.nr_open, the most NOFILE can be; 1048576 (the kernel's default) when it cannot be read.
rlim_t nr_open()
{
    rlim_t v = 1048576;
    // The "e" flag closes the descriptor on exec, so a program started meanwhile does not inherit
    // it.
    FILE* f = fopen("/proc/sys/fs/nr_open", "re");
    if (f != nullptr) {
        unsigned long long n = 0;
        // An unreadable, non-numeric or zero value leaves the default in v.
        if (fscanf(f, "%llu", &n) == 1 && n > 0)
            v = static_cast<rlim_t>(n);
        fclose(f);
    }
    return v;
}
}  // namespace

const char* ProcessLimit::resourceName(int r)
{
    // The names stand in the order of Linux's generic RLIMIT_ numbers, so the resource number is
    // the index: 7 gives NOFILE.
    static const char* const names[] = {"CPU",   "FSIZE", "DATA",   "STACK",   "CORE", "RSS",
                                        "NPROC", "NOFILE", "MEMLOCK", "AS",   "LOCKS"};
    return r >= 0 && r < 11 ? names[r] : "UNKNOWN";
}

rlim_t ProcessLimit::kernelValue(int r, long long value)
{
    // The kernel refuses a NOFILE hard limit above fs.nr_open, even from root, so "unlimited"
    // becomes that ceiling there and RLIM_INFINITY for the other resources.
    if (value == UNLIMITED || value < 0)
        return r == RLIMIT_NOFILE ? nr_open() : RLIM_INFINITY;
    return static_cast<rlim_t>(value);
}

int ProcessLimit::set(const string& stepId, const char* program, string& text) const
{
    if (soft == NOT_SET && hard == NOT_SET)
        return 0;
    struct rlimit64 now;
    if (qv_linux_getrlimit64(0, resource, &now) != 0) {
        int e = errno;
        text = string("getrlimit64 failed: ") + strerror(e);
        return -1;
    }
    // Starting from the current limits keeps the side that is NOT_SET as it is.
    struct rlimit64 want = now;
    // With hard 100, soft NOT_SET and a current soft value of unlimited, the cut below gives 100
    // and 100. The kernel rejects a soft limit above the hard one with EINVAL.
    if (hard != NOT_SET)
        want.rlim_max = kernelValue(resource, hard);
    if (soft != NOT_SET)
        want.rlim_cur = kernelValue(resource, soft);
    // A soft value above the hard one is cut to it.
    if (want.rlim_max != RLIM_INFINITY && (want.rlim_cur == RLIM_INFINITY || want.rlim_cur > want.rlim_max))
        want.rlim_cur = want.rlim_max;
    dprintfx(D_JOB, "%s %s: Setting process %s (%d) limit to %lld (soft) and %lld (hard).\n", stepId.data(),
             program != nullptr ? program : "", name(), resource, static_cast<long long>(want.rlim_cur),
             static_cast<long long>(want.rlim_max));
    if (qv_linux_setrlimit64(0, resource, &want) != 0) {
        // errno is saved first, since the calls that build the text may change it.
        int e = errno;
        char buf[256];
        snprintf(buf, sizeof buf, "setrlimit64(%s, %lld, %lld) failed: errno=%d [%s]\n", name(),
                 static_cast<long long>(want.rlim_cur), static_cast<long long>(want.rlim_max), e, strerror(e));
        text = buf;
        return -1;
    }
    return 0;
}

std::vector<ProcessLimit> ProcessLimit::ofStep(StepVars& v)
{
    // All six entries are returned; set() does nothing for one whose two values are NOT_SET.
    return {ProcessLimit(RLIMIT_CPU, v.cpu_limit.soft, v.cpu_limit.hard),
            ProcessLimit(RLIMIT_FSIZE, v.file_limit.soft, v.file_limit.hard),
            ProcessLimit(RLIMIT_DATA, v.data_limit.soft, v.data_limit.hard),
            ProcessLimit(RLIMIT_STACK, v.stack_limit.soft, v.stack_limit.hard),
            ProcessLimit(RLIMIT_CORE, v.core_limit.soft, v.core_limit.hard),
            ProcessLimit(RLIMIT_RSS, v.rss_limit.soft, v.rss_limit.hard)};
}
