// Phase timers of the Jobs refresh and the time of the Machines refresh (test builds).
#include "xq_job_timing.h"

#ifdef QV_TEST_PATHS
#include <time.h>

#include <cstdio>

namespace {

// Measures a Jobs refresh by adding the clock time between marks to per-phase sums, and keeps the
// figures of the last finished one for a text report. The order is begin, marks, end; a new begin
// discards an unfinished refresh. The state is shared without locking, so the calls belong on one
// thread.
struct Timing {
    bool active = false;
    double start = 0, last = 0;
    double phase[XQ_PHASE_COUNT] = {};
};

Timing current;
Timing finished;
double finished_total = 0;
int finished_lines = 0;
long refreshes = 0;
long machine_refreshes = 0;
int machine_lines = 0;
double machine_ms = 0;

double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

}  // namespace

double xq_timing_clock_ms()
{
    return now_ms();
}

void xq_machine_timing_done(double ms, int lines)
{
    machine_ms = ms;
    machine_lines = lines;
    machine_refreshes++;
}

void xq_timing_begin()
{
    current = Timing();
    current.active = true;
    current.start = current.last = now_ms();
}

void xq_timing_mark(int phase)
{
    if (!current.active || phase < 0 || phase >= XQ_PHASE_COUNT)
        return;
    double t = now_ms();
    // Time adds up when a phase is marked again: with a start at 100 ms, marks at 130 and 150 add
    // 30 and 20.
    current.phase[phase] += t - current.last;
    current.last = t;
}

void xq_timing_end(int lines)
{
    if (!current.active)
        return;
    // A copy lets the report show the last complete refresh while another is running.
    finished = current;
    finished_total = now_ms() - current.start;
    finished_lines = lines;
    refreshes++;
    current.active = false;
}

std::string xq_timing_report()
{
    char buf[384];
    snprintf(buf, sizeof buf,
             "refreshes=%ld lines=%d query_ms=%.3f convert_ms=%.3f sort_format_ms=%.3f list_ms=%.3f total_ms=%.3f "
             "machine_refreshes=%ld machine_lines=%d machine_ms=%.3f\n",
             refreshes, finished_lines, finished.phase[XQ_PHASE_QUERY], finished.phase[XQ_PHASE_CONVERT],
             finished.phase[XQ_PHASE_SORT_FORMAT], finished.phase[XQ_PHASE_LIST], finished_total, machine_refreshes,
             machine_lines, machine_ms);
    return buf;
}
#endif
