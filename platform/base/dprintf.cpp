// dprintfx: message formatting, message catalog and debug-class names.
#include "qvapi/base/dprintf.h"

#include <errno.h>
#include <nl_types.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "print_internal.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/string.h"

namespace {

struct FlagName {
    const char* name;
    qv_mask_t bit;
};

// Every class name. D_SCHEDD and D_STARTER share one bit; the first name wins when a bit is
// turned back into a name.
const FlagName kFlags[] = {
    {"D_ALWAYS", D_ALWAYS},         {"D_NOHEADER", D_NOHEADER},
    {"D_ERROR", D_ERROR},           {"D_DAEMON", D_DAEMON},
    {"D_THREAD", D_THREAD},         {"D_LOCKING", D_LOCKING},
    {"D_STREAM", D_STREAM},         {"D_NLS", D_NLS},
    {"D_NETWORK", D_NETWORK},       {"D_CKPT", D_CKPT},
    {"D_XDR", D_XDR},               {"D_SECURITY", D_SECURITY},
    {"D_STANZAS", D_STANZAS},       {"D_QUEUE", D_QUEUE},
    {"D_PROC", D_PROC},             {"D_JOB", D_JOB},
    {"D_MACHINE", D_MACHINE},       {"D_FULLDEBUG", D_FULLDEBUG},
    {"D_FILES", D_FILES},           {"D_NEGOTIATE", D_NEGOTIATE},
    {"D_SCHEDD", D_SCHEDD},         {"D_STARTER", D_STARTER},
    {"D_HIERARCHICAL", D_HIERARCHICAL}, {"D_EXPR", D_EXPR},
    {"D_SWITCH", D_SWITCH},         {"D_SPOOL", D_SPOOL},
    {"D_LOAD", D_LOAD},             {"D_STARTD", D_STARTD},
    {"D_ADAPTER", D_ADAPTER},       {"D_RESOURCE", D_RESOURCE},
    {"D_ACCOUNT", D_ACCOUNT},       {"D_MALLOC", D_MALLOC},
    {"D_SEVERE", D_SEVERE},
    {"D_RESERVATION", D_RESERVATION}, {"D_REFCOUNT", D_REFCOUNT},
    {"D_DCE", D_DCE},               {"D_TESSEL", D_TESSEL},
    {"D_KERNEL", D_KERNEL},         {"D_FAIRSHARE", D_FAIRSHARE},
    {"D_PCRED", D_PCRED},           {"D_ACCOUNT_DETAIL", D_ACCOUNT_DETAIL},
    {"D_MESHVALE", D_MESHVALE},     {"D_PERF", D_PERF},
    {"D_PERF_DETAIL", D_PERF_DETAIL}, {"D_SANDBOX", D_SANDBOX},
    {"D_AFS", D_AFS},               {"D_SDO", D_SDO},
    {"D_SYSCALLS", D_SYSCALLS},     {"D_TERMLOG", D_TERMLOG},
    {"D_LXCPUAFNT", D_LXCPUAFNT},   {"D_DEVELOPMENT", D_DEVELOPMENT},
    {"D_GUI_DEBUG", D_GUI_DEBUG},
    {"D_ALL", D_ALL},               {"D_NONE", D_NONE},
};

std::string g_command;

// The process catalog (used when a printer has none of its own).
struct ProcessCatalog {
    std::string name = "quorv.cat";
    bool enabled = true;
    bool tried = false;
    nl_catd cd = reinterpret_cast<nl_catd>(-1);
};
ProcessCatalog& proc_cat() {
    static ProcessCatalog c;
    return c;
}

nl_catd process_catd() {
    ProcessCatalog& c = proc_cat();
    if (!c.enabled) return reinterpret_cast<nl_catd>(-1);
    if (!c.tried) {
        c.tried = true;
        c.cd = catopen(c.name.c_str(), NL_CAT_LOCALE);
    }
    return c.cd;
}

bool valid(nl_catd cd) { return cd != reinterpret_cast<nl_catd>(-1) && cd != nullptr; }

// The n of an "n$" argument position at p, with p moved past it; 0 (p unchanged) when there
// is none.
int dollar_position(const char*& p) {
    // Digits without a closing $ are left for the caller to read as a width. "2$s" returns 2 with
    // p at the s; "10d" returns 0 with p still at the 1.
    int n = 0;
    const char* q = p;
    while (std::isdigit(static_cast<unsigned char>(*q))) n = n * 10 + (*q++ - '0');
    if (*q == '$' && n > 0) {
        p = q + 1;
        return n;
    }
    return 0;
}

// A width or precision at p: "*" or "*n$" reads an int argument, digits are passed over.
void width_or_precision(const char*& p, int& next, std::map<int, std::string>& out) {
    // A star takes its argument before the conversion does, so "%*d" records position 1 as the int
    // width and position 2 as the value.
    if (*p == '*') {
        ++p;
        int wp = dollar_position(p);
        out[wp ? wp : next++] = "i";
    } else {
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
    }
}

// Argument signature of a printf format: for each argument position the kind it is read
// as (length modifier + conversion class). Returns false for a malformed format.
bool signature(const char* fmt, std::map<int, std::string>& out) {
    // Position of the next argument that has no explicit "n$". For "%s %ld" the result is {1: "s",
    // 2: "li"}, and "%2$ld %1$s" gives the same map.
    int next = 1;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (!*p) return false;
        // The position comes before the flags, and the flags before the width: a leading 0 is a
        // flag, not part of a number.
        int pos = dollar_position(p);
        while (*p && std::strchr("-+ #0'I", *p)) ++p;
        width_or_precision(p, next, out);
        if (*p == '.') {
            ++p;
            width_or_precision(p, next, out);
        }
        // The test of *p in this loop is needed because strchr also finds the terminating null,
        // which would carry the scan past the end of the format.
        std::string len;
        while (*p && std::strchr("hlLqjzt", *p)) len += *p++;
        if (!*p) return false;
        char c = *p;
        std::string kind;
        if (std::strchr("diouxXc", c)) {
            // char and short promote to int.
            kind = (len == "h" || len == "hh" || len.empty()) ? "i" : len + "i";
            if (c == 'c' && len == "l") kind = "li";
        } else if (std::strchr("eEfFgGaA", c)) {
            // An l has no effect on a floating conversion, so %f and %lf are the same kind; only L
            // reads a long double.
            kind = len == "L" ? "Ld" : "d";
        } else if (c == 's') {
            kind = len == "l" ? "ls" : "s";
        } else if (c == 'p') {
            kind = "p";
        } else if (c == 'n') {
            // The argument is a pointer that printf writes through, so the length modifier always
            // counts here, with no promotion to even out the short types.
            kind = "n" + len;
        } else if (c == 'm') {
            continue;  // takes no argument
        } else {
            return false;
        }
        out[pos ? pos : next++] = kind;
    }
    return true;
}

}  // namespace

namespace qv_print {

// Compares position by position, so a translation may reorder arguments with "n$" but may not
// drop, add or retype one. A malformed format on either side counts as different.
bool same_arguments(const char* a, const char* b) {
    std::map<int, std::string> sa, sb;
    if (!signature(a, sa) || !signature(b, sb)) return false;
    return sa == sb;
}

// The caller's catalog comes first, and the process catalog stands in only when that handle is
// invalid, not when a message is absent from it. The result may point into the catalog, so it must
// be used before the catalog is closed.
const char* lookup(nl_catd catd, int set, int number, const char* dflt) {
    if (!dflt) dflt = "";
    if (!valid(catd)) catd = process_catd();
    if (!valid(catd)) return dflt;
    const char* t = catgets(catd, set, number, dflt);
    // catgets hands back the very dflt pointer when it finds no message, so comparing addresses is
    // enough.
    if (!t || t == dflt) return dflt;
    // A catalog text that reads other arguments than the compiled text would make the
    // formatting read garbage: keep the compiled text then.
    if (!same_arguments(t, dflt)) return dflt;
    return t;
}

// D_NLS in the mask decides how the argument list begins: set, number and default text with it,
// the format alone without it. The mask must match what the caller passed, or each later argument
// is read from the wrong place.
void format(string& out, qv_mask_t mask, nl_catd catd, va_list ap) {
    const char* fmt;
    if (mask & D_NLS) {
        int set = va_arg(ap, int);
        int number = va_arg(ap, int);
        const char* dflt = va_arg(ap, const char*);
        fmt = lookup(catd, set, number, dflt);
    } else {
        fmt = va_arg(ap, const char*);
    }
    if (!fmt) {
        out.clear();
        return;
    }
    char small[512];
    // Copied after the format has been taken off, so ap2 starts at the first value to print. The
    // first vsnprintf uses up ap, and a long message needs a second pass.
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(ap2);
        out = "";
        return;
    }
    // n leaves out the terminator: 511 characters still fit the stack buffer, while 512 go to a
    // heap buffer of 513.
    if (static_cast<size_t>(n) < sizeof small) {
        out = string(small, n);
    } else {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), fmt, ap2);
        out = string(big.data(), n);
    }
    va_end(ap2);
}

}  // namespace qv_print

void dprintfx(qv_mask_t mask, ...) {
    va_list ap;
    va_start(ap, mask);
    vdprintfx(mask, ap);
    va_end(ap);
}

const char* dprintf_command() {
    // Until the program sets its name, the name it was started under.
    if (g_command.empty()) return program_invocation_short_name ? program_invocation_short_name : "";
    // Points into g_command, so it holds only until the next dprintf_set_command.
    return g_command.c_str();
}

void dprintf_set_command(const char* name) {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    // A null or empty name brings back the name the program was started under.
    g_command = name ? name : "";
}

qv_mask_t dprintf_parse_flags(const char* list) { return dprintf_parse_flags(list, 0); }

// Words are applied from left to right on top of start, so a later one overrides an earlier one:
// "fulldebug,-locking" sets D_FULLDEBUG and clears D_LOCKING. As D_SCHEDD and D_STARTER share a
// bit, "schedd -starter" ends with it clear. Unknown words are skipped silently.
qv_mask_t dprintf_parse_flags(const char* list, qv_mask_t start) {
    qv_mask_t m = start;
    if (!list) return m;
    const char* p = list;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\n') ++p;
        if (!*p) break;
        const char* b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != '\n') ++p;
        std::string word(b, static_cast<size_t>(p - b));
        bool clear = false;
        if (!word.empty() && (word[0] == '-' || word[0] == '!')) {
            clear = true;
            word.erase(0, 1);
        }
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The prefix is optional and case no longer matters here: "job", "D_JOB" and "d_job" all
        // name the same class.
        if (word.compare(0, 2, "D_") != 0) word = "D_" + word;
        for (const FlagName& f : kFlags) {
            if (word == f.name) {
                if (clear)
                    m &= ~f.bit;
                else
                    m |= f.bit;
                break;
            }
        }
    }
    return m;
}

const char* dprintf_flag_name(qv_mask_t bit) {
    if (bit == 0) return nullptr;
    for (const FlagName& f : kFlags) {
        // Matches the whole value, so a mask that combines several classes has a name only if the
        // table lists exactly that combination; D_ALL is left out on purpose.
        if (f.bit == bit && f.bit != D_ALL) return f.name;
    }
    return nullptr;
}

void vdprintfToBuf(string& buf, qv_mask_t mask, va_list ap) {
    // Held across the formatting, since the message text may lie in a catalog that
    // dprintf_set_catalog could close meanwhile. The mutex is recursive, so a thread that already
    // holds it can format too.
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    Printer* p = Printer::defPrinter();
    qv_print::format(buf, mask, p ? p->catd() : reinterpret_cast<nl_catd>(-1), ap);
}

string& dprintfToBuf(string& buf, qv_mask_t mask, ...) {
    va_list ap;
    va_start(ap, mask);
    vdprintfToBuf(buf, mask, ap);
    va_end(ap);
    return buf;
}

int dprintfToBuf(char* buf, int size, qv_mask_t mask, ...) {
    string s;
    va_list ap;
    va_start(ap, mask);
    vdprintfToBuf(s, mask, ap);
    va_end(ap);
    // Cuts the text to fit but returns the full length, as snprintf does. With size 8 and a text
    // of 10 characters, 7 are copied, the null goes to index 7 and 10 is returned; a result of
    // size or more means truncation.
    if (buf && size > 0) {
        int n = s.length() < size - 1 ? s.length() : size - 1;
        std::memcpy(buf, s.data(), static_cast<size_t>(n));
        buf[n] = '\0';
    }
    return s.length();
}

void dprintf_set_catalog(const char* name) {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    ProcessCatalog& c = proc_cat();
    // The old handle is closed before the state is reset. The new catalog is opened at the next
    // lookup, so a wrong name does not show here; a null name turns the process catalog off.
    if (c.tried && valid(c.cd)) catclose(c.cd);
    c.cd = reinterpret_cast<nl_catd>(-1);
    c.tried = false;
    c.enabled = name != nullptr;
    if (name) c.name = name;
}

const char* dprintf_catgets(int set, int number, const char* dflt) {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    Printer* p = Printer::defPrinter();
    return qv_print::lookup(p ? p->catd() : reinterpret_cast<nl_catd>(-1), set, number, dflt);
}

char* dprintf_header(char* buf, int size) {
    if (!buf || size <= 0) return buf;
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    // strftime returns 0 when the text does not fit and leaves the buffer contents undefined,
    // hence the explicit empty string. The header is 15 characters, as in "03/07 14:05:09 ", so it
    // needs a size of at least 16.
    if (std::strftime(buf, static_cast<size_t>(size), "%m/%d %H:%M:%S ", &tmv) == 0) buf[0] = '\0';
    return buf;
}

// Closing the process catalog is part of dprintf_clear (printer.cpp).
void qv_print_close_process_catalog() {
    // Keeps the name and the enabled state, so a later lookup opens the same catalog again. Takes
    // no lock itself.
    ProcessCatalog& c = proc_cat();
    if (c.tried && valid(c.cd)) catclose(c.cd);
    c.cd = reinterpret_cast<nl_catd>(-1);
    c.tried = false;
}
