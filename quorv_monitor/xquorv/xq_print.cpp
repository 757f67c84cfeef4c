// xquorv_dprintf, the flag table and the flag lists.
#include "xq_print.h"

#include <signal.h>
#include <strings.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "xq_log_sink.h"

// Formats a message when its mask shares a bit with DebugFlags, then passes it to the installed
// hook or to the log sink. The two 32-bit words of DebugFlags are joined into one 64-bit value
// whenever flags are changed, and split again on storing. Flag lists and the Debug menu both edit
// this one mask, so a change affects the very next message. Formatting uses a single static
// buffer, which is why signals are blocked around it.
DebugMask DebugFlags = {XQ_D_ALWAYS, 0};
// The hook needs both pointers: emit calls the routine only when this buffer is set too, and the
// buffer must hold XQ_DPRINTF_BUFFER bytes.
char* ExternDprintfBuffer = nullptr;
void (*ExternDprintfRoutine)(const char* text) = nullptr;
int TermLogSetting = 0;

const char* const DebugFlagNames[XQ_FLAG_COUNT] = {
    "D_ALWAYS",     "D_NOHEADER",     "D_TERMLOG",   "D_DAEMON",      "D_THREAD",       "D_LOCKING",
    "D_STREAM",     "D_NLS",          "D_SYSCALLS",  "D_CKPT",        "D_XDR",          "D_SDO",
    "D_MALLOC",     "D_LOAD",         "D_EXPR",      "D_PROC",        "D_JOB",          "D_MACHINE",
    "D_FULLDEBUG",  "D_FILES",        "D_STANZAS",   "D_NEGOTIATE",   "D_SCHEDD",       "D_STARTD",
    "D_GUI_DEBUG",  "D_STARTER",      "D_HIERARCHICAL", "D_DEVELOPMENT", "D_SWITCH",    "D_SPOOL",
    "D_ADAPTER",    "D_QUEUE",        "D_KERNEL",    "D_AFS",         "D_ACCOUNT",      "D_DCE",
    "D_SECURITY",   "D_SEVERE",       "D_RESERVATION", "D_REFCOUNT",  "D_RESOURCE",     "D_TESSEL",
    "D_PCRED",      "D_FAIRSHARE",    "D_LXCPUAFNT", "D_ACCOUNT_DETAIL", "D_MESHVALE",  "D_PERF",
    "D_PERF_DETAIL", "D_SANDBOX",     "D_RESERVED1", "D_RESERVED2"};

// Parallel to DebugFlagNames, so both tables must keep the same order. Some names share a bit:
// D_XDR and D_SDO are both 0x400, and D_NEGOTIATE, D_SCHEDD, D_STARTD, D_GUI_DEBUG and D_STARTER
// are all 0x100000, so setting or clearing one does the same to the others.
const unsigned long long DebugFlagValues[XQ_FLAG_COUNT] = {
    0x1,           0x2,           0x4,           0x8,           0x10,          0x20,
    0x40,          0x80,          0x100,         0x200,         0x400,         0x400,
    0x800,         0x1000,        0x2000,        0x4000,        0x8000,        0x10000,
    0x20000,       0x40000,       0x80000,       0x100000,      0x100000,      0x100000,
    0x100000,      0x100000,      0x200000,      0x400000,      0x800000,      0x1000000,
    0x2000000,     0x4000000,     0x8000000,     0x10000000,    0x20000000,    0x40000000,
    0x40000000,    0x80000000,    0x100000000ULL, 0x200000000ULL, 0x400000000ULL, 0x800000000ULL,
    0x1000000000ULL, 0x2000000000ULL, 0x4000000000ULL, 0x8000000000ULL, 0x10000000000ULL,
    0x20000000000ULL, 0x40000000000ULL, 0x2000000000000000ULL, 0x4000000000000000ULL,
    0x8000000000000000ULL};

const char* xq_catgets(nl_catd cat, int set, int number, const char* dflt)
{
    // The value -1 is what catopen returns on failure, and null covers a catalog not opened yet;
    // neither may be passed to catgets.
    if (cat == reinterpret_cast<nl_catd>(-1) || cat == nullptr)
        return dflt;
    return catgets(cat, set, number, dflt);
}

namespace {

unsigned long long mask64(DebugMask m)
{
    return (static_cast<unsigned long long>(m.high) << 32) | m.low;
}

void set_mask64(unsigned long long v)
{
    DebugFlags.low = static_cast<unsigned int>(v & 0xffffffffULL);
    DebugFlags.high = static_cast<unsigned int>(v >> 32);
}

void emit(const char* text)
{
    if (ExternDprintfRoutine != nullptr && ExternDprintfBuffer != nullptr) {
        // A text already in the hook's buffer is not copied, since strncpy must not work on
        // overlapping memory.
        if (text != ExternDprintfBuffer) {
            strncpy(ExternDprintfBuffer, text, XQ_DPRINTF_BUFFER - 1);
            ExternDprintfBuffer[XQ_DPRINTF_BUFFER - 1] = '\0';
        }
        ExternDprintfRoutine(ExternDprintfBuffer);
        return;
    }
    xq_sink_write(text);
}

}  // namespace

void xquorv_dprintf(unsigned int mask_low, unsigned int mask_high, ...)
{
    // One common bit in either word is enough. XQ_MSG is 0x81, so it passes with D_ALWAYS or D_NLS
    // switched on.
    if ((mask_low & DebugFlags.low) == 0 && (mask_high & DebugFlags.high) == 0)
        return;
    // A handler that printed would overwrite the static buffer halfway, so signals other than
    // SIGHUP and SIGQUIT wait until the text is delivered. Each return below must restore the old
    // mask.
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, SIGHUP);
    sigdelset(&all, SIGQUIT);
    sigprocmask(SIG_BLOCK, &all, &old);

    if (ExternDprintfRoutine == nullptr && !xq_sink_open()) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return;
    }
    va_list ap;
    va_start(ap, mask_high);
    const char* fmt;
    bool nls = (mask_low & XQ_D_NLS) != 0;
    // The call's own mask decides the argument layout, not DebugFlags. With D_NLS the catalog,
    // set, number and default text are taken first, which leaves ap at the values for the format.
    if (nls) {
        nl_catd cat = va_arg(ap, nl_catd);
        int set = va_arg(ap, int);
        int number = va_arg(ap, int);
        const char* dflt = va_arg(ap, const char*);
        fmt = xq_catgets(cat, set, number, dflt);
    } else {
        fmt = va_arg(ap, const char*);
    }
    // Room for the header and the message, cut at the hook's buffer size.
    static char buf[XQ_DPRINTF_BUFFER];
    int used = 0;
    if ((mask_low & XQ_D_NOHEADER) == 0 && (DebugFlags.low & XQ_D_NOHEADER) == 0) {
        time_t now = time(nullptr);
        struct tm tmv;
        localtime_r(&now, &tmv);
        char stamp[16];
        size_t n = strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S", &tmv);
        stamp[n > 14 ? 14 : n] = '\0';
        // The stamp has 14 characters, such as "03/09 14:05:07", so with the blank used becomes 15
        // and the message starts there.
        used = snprintf(buf, sizeof buf, "%s ", stamp);
    }
    if (fmt != nullptr)
        vsnprintf(buf + used, sizeof buf - static_cast<size_t>(used), fmt, ap);
    else
        buf[used] = '\0';
    va_end(ap);
    emit(buf);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void set_debug_flags(const char* list)
{
    if (list == nullptr)
        return;
    std::string text(list, strnlen(list, 8192));
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
            i++;
        size_t b = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n')
            i++;
        if (i > b)
            words.push_back(text.substr(b, i - b));
    }
    unsigned long long m = mask64(DebugFlags);
    // Going from last to first lets earlier words override later ones. With "D_ALWAYS -D_LOCKING
    // D_ALL", D_ALL sets its bits, -D_LOCKING then clears 0x20, and D_ALWAYS is set last. The
    // current flags are the starting point, and unknown words change nothing.
    for (size_t k = words.size(); k-- > 0;) {
        std::string w = words[k];
        bool clear = false;
        if (!w.empty() && w[0] == '-') {
            clear = true;
            w.erase(0, 1);
        }
        unsigned long long bits = 0;
        // The mask leaves out D_NOHEADER (0x2), D_TERMLOG (0x4) and the two reserved top bits, so
        // neither D_ALL nor -D_ALL touches them.
        if (w == "D_ALL")
            bits = 0x3FFFFFFFFFFFFFF9ULL;
        else if (w != "D_NONE")
            for (int f = 0; f < XQ_FLAG_COUNT; f++)
                if (strcasecmp(w.c_str(), DebugFlagNames[f]) == 0) {
                    bits = DebugFlagValues[f];
                    break;
                }
        if (clear)
            m &= ~bits;
        else
            m |= bits;
    }
    // Applied after the list, so "-D_TERMLOG" cannot switch it off while the setting is on.
    if (TermLogSetting)
        m |= XQ_D_TERMLOG;
    set_mask64(m);
}

void MainDebugSet(void*, unsigned long long value)
{
    unsigned long long m = mask64(DebugFlags);
    if ((m & value) != 0) {
        // Printed before the mask changes, so clearing D_ALWAYS is still announced.
        xquorv_dprintf(XQ_PLAIN, 0, "Unsetting debug flag\n");
        set_mask64(m & ~value);
    } else {
        xquorv_dprintf(XQ_PLAIN, 0, "Setting debug flag\n");
        set_mask64(m | value);
    }
}

void MainDebugHelp()
{
    static const char* const lines[] = {
        "Override Host: alternate collector/negotiator host.\n",
        "Query Host: alternate host to handle queries. When.\n",
        "            selected, queries go to Quorv_schedd\n",
        "            on this host.\n",
        "Remove Host: alternate host to handle cancel's. When.\n",
        "             selected, qvcancel's go to\n",
        "             Quorv_schedd on this host.\n",
        "DebugFlag: Sets/Unsets specified debug flag.\n"};
    const char* dashes = "--------------------------------------------------------\n";
    xquorv_dprintf(XQ_PLAIN, 0, "%s", dashes);
    for (const char* l : lines)
        xquorv_dprintf(XQ_PLAIN, 0, "%s", l);
    xquorv_dprintf(XQ_PLAIN, 0, "%s", dashes);
}
