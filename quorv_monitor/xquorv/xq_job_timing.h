// Phase timers of the Jobs refresh, in test builds only (the benchmark reads them through the
// probe's "timing <file>" request). One refresh is split into:
//   query        the previous records released, the query set up and the objects received,
//                and the query released after the conversion;
//   convert      the steps converted into records and filtered by the selection;
//   sort_format  the records sorted and their lines formatted;
//   list         the list widget and its header given the new lines.
// The Machines refresh is timed as a whole (query, records, lines and list).
// In product builds the marks compile to nothing.
#ifndef XQ_JOB_TIMING_H
#define XQ_JOB_TIMING_H

#include <string>

enum XqRefreshPhase { XQ_PHASE_QUERY, XQ_PHASE_CONVERT, XQ_PHASE_SORT_FORMAT, XQ_PHASE_LIST, XQ_PHASE_COUNT };

#ifdef QV_TEST_PATHS
// Starts the timing of one refresh (marks outside a refresh are ignored).
void xq_timing_begin();
// The time since the previous mark (or the start) is added to the phase.
void xq_timing_mark(int phase);
// Ends the refresh: the whole time and the number of lines shown are kept.
void xq_timing_end(int lines);
// Milliseconds of a monotonic clock.
double xq_timing_clock_ms();
// A Machines refresh that took ms and showed lines.
void xq_machine_timing_done(double ms, int lines);
// "refreshes=N lines=L query_ms=... convert_ms=... sort_format_ms=... list_ms=... total_ms=..."
// of the last finished Jobs refresh, then "machine_refreshes=N machine_lines=L machine_ms=..."
// of the last Machines refresh.
std::string xq_timing_report();
#define XQ_TIMING_BEGIN() xq_timing_begin()
#define XQ_TIMING_MARK(phase) xq_timing_mark(phase)
#define XQ_TIMING_END(lines) xq_timing_end(lines)
#define XQ_MACHINE_TIMING_START(v) double v = xq_timing_clock_ms()
#define XQ_MACHINE_TIMING_END(v, lines) xq_machine_timing_done(xq_timing_clock_ms() - (v), lines)
#else
#define XQ_TIMING_BEGIN() ((void)0)
#define XQ_TIMING_MARK(phase) ((void)0)
#define XQ_TIMING_END(lines) ((void)0)
#define XQ_MACHINE_TIMING_START(v) ((void)0)
#define XQ_MACHINE_TIMING_END(v, lines) ((void)0)
#endif

#endif
