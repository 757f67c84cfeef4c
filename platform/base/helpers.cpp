// Small helpers: times, dates, paths, access checks, error texts, text checks.
#include "qvapi/base/helpers.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "qvapi/base/dprintf.h"

// Formats times, turns typed dates into time values, and offers small path, access and text
// checks. The date functions work as a pair: get_start_date checks a word and writes it into a
// text of twelve digits, month, day, year, hour, minute, second, two each, and time_cvt turns that
// text into local time. Because the text holds only two year digits, both sides depend on the same
// range of years, 1970 to 2069. Most of the functions report bad input through their return value,
// while _EXCEPT_ logs and ends the process.
char* NLS_Time_r(char* buf, int size, time_t t) {
    if (!buf || size <= 0) return buf;
    struct tm tmv;
    if (!localtime_r(&t, &tmv) || std::strftime(buf, static_cast<size_t>(size), "%c", &tmv) == 0) buf[0] = '\0';
    return buf;
}

// Without a size argument, the caller's buffer must hold at least 64 bytes.
char* NLS_Time_r(char* buf, time_t t) { return NLS_Time_r(buf, 64, t); }

string NLS_Time(time_t t) {
    char buf[128];
    return string(NLS_Time_r(buf, static_cast<int>(sizeof buf), t));
}

namespace {
// Read 1-2 (or up to max) digits; returns count read.
int digits(const char*& p, int maxd, int& value) {
    int n = 0;
    value = 0;
    while (n < maxd && std::isdigit(static_cast<unsigned char>(*p))) {
        value = value * 10 + (*p++ - '0');
        ++n;
    }
    return n;
}
void put2(char* w, int v) {
    w[0] = static_cast<char>('0' + (v / 10) % 10);
    w[1] = static_cast<char>('0' + v % 10);
}
}  // namespace

// Accepts "mm/dd", "mm/dd/yy" or "mm/dd/yyyy" with an optional time, or a time alone. work must be
// a terminated string with room for 13 bytes; it is changed only after the whole word has passed.
// "12/25/24 8:30" written to an empty work gives "122524083000".
int get_start_date(const char* word, char* work) {
    if (!word || !work) return -1;
    const char* p = word;
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) return -1;
    int mon = -1, day = -1, year = -1, hh = -1, mm = -1, ss = -1;
    const char* start = p;
    int a;
    // The first number is a month or an hour; the character after it decides which.
    int n = digits(p, 2, a);
    if (n == 0) return -1;
    if (*p == '/') {
        mon = a;
        ++p;
        if (digits(p, 2, day) == 0) return -1;
        if (*p == '/') {
            ++p;
            int yd = digits(p, 4, year);
            if (yd != 2 && yd != 4) return -1;
        }
        while (*p == ' ' || *p == '\t') ++p;
        if (*p) {
            if (digits(p, 2, hh) == 0 || *p != ':') return -1;
            ++p;
            if (digits(p, 2, mm) != 2) return -1;
            if (*p == ':') {
                ++p;
                if (digits(p, 2, ss) != 2) return -1;
            }
        }
    } else if (*p == ':') {
        p = start;
        digits(p, 2, hh);
        ++p;
        if (digits(p, 2, mm) != 2) return -1;
        if (*p == ':') {
            ++p;
            if (digits(p, 2, ss) != 2) return -1;
        }
    } else {
        return -1;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p) return -1;
    if (mon != -1 && (mon < 1 || mon > 12 || day < 1 || day > 31)) return -1;
    if (hh != -1 && (hh > 23 || mm > 59 || (ss != -1 && ss > 59))) return -1;
    // A work text that is already complete keeps the half this word does not mention, so a date
    // and a time can be given in two calls.
    if (std::strlen(work) < 12) std::memcpy(work, "000000000000", 13);
    if (mon != -1) {
        if (year == -1) {
            time_t now = time(nullptr);
            struct tm tmv;
            localtime_r(&now, &tmv);
            year = tmv.tm_year + 1900;
        }
        put2(work, mon);
        put2(work + 2, day);
        put2(work + 4, year % 100);
    }
    if (hh != -1) {
        put2(work + 6, hh);
        put2(work + 8, mm);
        put2(work + 10, ss == -1 ? 0 : ss);
    }
    return 0;
}

// Returns -1 for a malformed text or a date that does not exist.
time_t time_cvt(const char* work) {
    if (!work || std::strlen(work) < 12) return -1;
    int v[6];
    for (int i = 0; i < 6; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(work[2 * i])) ||
            !std::isdigit(static_cast<unsigned char>(work[2 * i + 1])))
            return -1;
        v[i] = (work[2 * i] - '0') * 10 + (work[2 * i + 1] - '0');
    }
    struct tm tmv;
    std::memset(&tmv, 0, sizeof tmv);
    // An all-zero date means that only a time was given, and today's date is used.
    if (v[0] == 0 && v[1] == 0 && v[2] == 0) {
        time_t now = time(nullptr);
        localtime_r(&now, &tmv);
    } else {
        if (v[0] < 1 || v[0] > 12 || v[1] < 1 || v[1] > 31) return -1;
        tmv.tm_mon = v[0] - 1;
        tmv.tm_mday = v[1];
        // Two-digit years below 70 fall in the 2000s: "69" is 2069 and "70" is 1970.
        tmv.tm_year = (v[2] < 70 ? 2000 + v[2] : 1900 + v[2]) - 1900;
    }
    if (v[3] > 23 || v[4] > 59 || v[5] > 59) return -1;
    tmv.tm_hour = v[3];
    tmv.tm_min = v[4];
    tmv.tm_sec = v[5];
    // -1 lets mktime work out whether daylight saving time applies on that date.
    tmv.tm_isdst = -1;
    // mktime rewrites an impossible date as a real one, turning 02/31 into a day in March, so the
    // wanted day and month are kept for comparison.
    int want_mday = tmv.tm_mday, want_mon = tmv.tm_mon;
    time_t t = mktime(&tmv);
    if (t == static_cast<time_t>(-1)) return -1;
    if (tmv.tm_mday != want_mday || tmv.tm_mon != want_mon) return -1;  // "02/31" and the like
    return t;
}

// A stricter form that wants a full date with its year and nothing before or after it, then leaves
// the range checks and the writing to the two-argument version.
int get_start_date(const char* word, const char*, const char*, char* work, const char*) {
    if (!word || !work) return -1;
    const char* p = word;
    int v;
    if (digits(p, 2, v) == 0 || *p++ != '/') return -1;
    if (digits(p, 2, v) == 0 || *p++ != '/') return -1;
    int yd = digits(p, 4, v);
    if ((yd != 2 && yd != 4) || *p) return -1;
    if (yd == 4 && (v < 1970 || v > 2069)) return -1;   // the work text keeps two digits
    return get_start_date(word, work);
}

time_t time_cvt(const char* work, const char*, const char*) { return time_cvt(work); }

// Writes the directory part of path: "/usr//lib/" gives "/usr", "lib" gives "." and "/" stays "/".
// Returns null, with buf untouched, when the result and its terminator do not fit.
char* dirname_qv(const char* path, char* buf, int size) {
    if (!buf || size <= 0) return nullptr;
    const char* result;
    size_t len;
    if (!path || !*path) {
        result = ".";
        len = 1;
    } else {
        size_t n = std::strlen(path);
        while (n > 1 && path[n - 1] == '/') --n;           // trailing slashes
        while (n > 0 && path[n - 1] != '/') --n;           // last component
        if (n == 0) {
            result = ".";
            len = 1;
        } else {
            while (n > 1 && path[n - 1] == '/') --n;       // slashes before it
            result = path;
            len = n;
        }
    }
    if (len + 1 > static_cast<size_t>(size)) return nullptr;
    std::memcpy(buf, result, len);
    buf[len] = '\0';
    return buf;
}

int qv_accessx(const char* path, int mode, int who) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    // access checks with the real user and group ids, eaccess with the effective ones.
    int rc = who == 1 ? access(path, mode) : eaccess(path, mode);
    return rc == 0 ? 0 : -1;
}

char* qv_linux_strerror_r(int err, char* buf, int size) {
    if (!buf || size <= 0) return buf;
    // GNU strerror_r may return a static text instead of filling buf.
    char tmp[256];
    const char* s = strerror_r(err, tmp, sizeof tmp);
    std::snprintf(buf, static_cast<size_t>(size), "%s", s ? s : "");
    return buf;
}

// Returns the number of bytes outside printable ASCII, so 0 means the text passes. Bytes are
// counted and not characters: one two-byte UTF-8 letter adds 2.
int nls_verify_string(const char* name, const char* text) {
    if (!text) return 0;
    int bad = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '\t' || *p == '\n') continue;  // a line may keep its newline
        if (*p < 0x20 || *p > 0x7e) ++bad;
    }
    return bad;
}

// Does not return: after logging, exit runs the registered exit handlers and ends the process with
// status 1.
void _EXCEPT_(const char* what, const char* source, int line, int err) {
    char text[256];
    qv_linux_strerror_r(err, text, sizeof text);
    dprintfx(D_ALWAYS, "EXCEPT: %s failed at %s:%d, errno %d (%s)\n", what != nullptr ? what : "?",
             source != nullptr ? source : "?", line, err, text);
    exit(1);
}
