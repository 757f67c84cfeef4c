// Test builds only: fault injection and tracing for the checks, driven by the environment,
// so that the retry of transient errors can be shown without waiting for real pauses.
#include "checkpriv.h"

#ifdef QV_TEST_PATHS

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Wraps a set of file operations so that chosen tries fail with given error numbers and each try
// and pause can be logged. checkpriv_test_ops saves the base operations, reads the environment and
// replaces only the entries it needs. The select hook sets g_which, which tells the other hooks
// whose fault list and name to use, so it must run before the tries of a file.
enum { MAX_FAULTS = 64 };
struct FaultList {
    int errs[MAX_FAULTS];
    int count = 0;
    int next = 0;
    bool repeat_last = false;
};

CheckPrivOps g_base;
FaultList g_faults[3];
const char* g_log = nullptr;
const char* const kNames[3] = {"in", "out", "err"};

// Parses "in=5*;out=4,4;err=110".
void parse_faults(const char* text) {
    const char* p = text;
    while (*p) {
        int which = -1;
        for (int i = 0; i < 3; ++i) {
            std::size_t n = std::strlen(kNames[i]);
            if (std::strncmp(p, kNames[i], n) == 0 && p[n] == '=') {
                which = i;
                p += n + 1;
                break;
            }
        }
        // Only the item up to the next semicolon is lost; the items behind it are still parsed.
        if (which < 0) {  // unknown item: skip it
            const char* semi = std::strchr(p, ';');
            if (!semi) return;
            p = semi + 1;
            continue;
        }
        FaultList& f = g_faults[which];
        // For "5*" strtol stores 5 and stops at the star, which sets repeat_last for the whole
        // list. Text that is not a number ends the list, and the rest of the item is skipped.
        // Numbers beyond MAX_FAULTS are read but not stored.
        while (*p && *p != ';') {
            char* end = nullptr;
            long v = std::strtol(p, &end, 10);
            if (end == p) break;
            if (f.count < MAX_FAULTS) f.errs[f.count++] = static_cast<int>(v);
            p = end;
            if (*p == '*') {
                f.repeat_last = true;
                ++p;
            }
            if (*p == ',') ++p;
        }
        while (*p && *p != ';') ++p;
        if (*p == ';') ++p;
    }
}

// Hands out the stored numbers in order, then the last one for ever if it repeats, otherwise 0 for
// no fault. The list 4,4 gives 4, 4, 0, so the third try reaches the real operation; 5* gives 5
// every time.
int take_fault(int which) {
    FaultList& f = g_faults[which];
    if (f.next < f.count) return f.errs[f.next++];
    if (f.repeat_last && f.count > 0) return f.errs[f.count - 1];
    return 0;
}

int g_which = 0;  // the file being checked, from select()

// Opens and closes the file for each line, so every line is written out at once and in order. A
// log that can't be opened is ignored and doesn't affect the checks.
void append_log(const char* line) {
    if (!g_log) return;
    FILE* fp = std::fopen(g_log, "a");
    if (!fp) return;
    std::fputs(line, fp);
    std::fclose(fp);
}

int test_open(const char* path, int flags, int mode) {
    // Faults are taken here for the input file only. Output and error files already take theirs in
    // test_check_parent; taking one here too would use up two numbers per try.
    if (g_which == 0) {
        int e = take_fault(0);
        if (e != 0) {
            errno = e;
            return -1;
        }
    }
    return g_base.open_path(path, flags, mode);
}

int test_check_parent(const char* path, int mode) {
    int e = take_fault(g_which);
    if (e != 0) return e;
    return g_base.check_parent(path, mode);
}

void test_pause(unsigned seconds) {
    char line[64];
    std::snprintf(line, sizeof line, "pause %u\n", seconds);
    append_log(line);
}

void test_select(int which) { g_which = (which >= 0 && which < 3) ? which : 0; }

void test_tried(int attempt, int err) {
    char line[64];
    std::snprintf(line, sizeof line, "try %s %d %d\n", kNames[g_which], attempt, err);
    append_log(line);
}

}  // namespace

CheckPrivOps checkpriv_test_ops(const CheckPrivOps& base) {
    // The base is saved before any entry is replaced, because the test operations forward to it
    // once no fault is due.
    g_base = base;
    CheckPrivOps ops = base;
    ops.select = test_select;
    const char* faults = std::getenv("QVCHECKPRIV_TEST_FAULTS");
    if (faults && *faults) {
        parse_faults(faults);
        ops.open_path = test_open;
        ops.check_parent = test_check_parent;
    }
    g_log = std::getenv("QVCHECKPRIV_TEST_LOG");
    // Without a log file the base pause stays in place, so retries then wait for real even when
    // faults are injected.
    if (g_log && *g_log) {
        ops.pause = test_pause;
        ops.tried = test_tried;
    } else {
        g_log = nullptr;
    }
    return ops;
}

#endif
