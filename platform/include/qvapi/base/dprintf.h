// Message printing: the 64-bit debug mask (two words) and dprintfx.
#ifndef QVAPI_BASE_DPRINTF_H
#define QVAPI_BASE_DPRINTF_H

#include <cstdarg>
#include <cstdint>

typedef unsigned long long qv_mask_t;

// Low word.
#define D_ALWAYS         0x1ULL
#define D_NOHEADER       0x2ULL
#define D_ERROR          0x4ULL
#define D_DAEMON         0x8ULL
#define D_THREAD         0x10ULL
#define D_LOCKING        0x20ULL
#define D_STREAM         0x40ULL
#define D_NLS            0x80ULL
#define D_NETWORK        0x100ULL
#define D_CKPT           0x200ULL
#define D_XDR            0x400ULL
#define D_SECURITY       0x800ULL
#define D_STANZAS        0x1000ULL
#define D_QUEUE          0x2000ULL
#define D_PROC           0x4000ULL
#define D_JOB            0x8000ULL
#define D_MACHINE        0x10000ULL
#define D_FULLDEBUG      0x20000ULL
#define D_FILES          0x40000ULL
#define D_NEGOTIATE      0x80000ULL
#define D_SCHEDD         0x100000ULL
#define D_STARTER        0x100000ULL
#define D_HIERARCHICAL   0x200000ULL
#define D_EXPR           0x400000ULL
#define D_SWITCH         0x800000ULL
#define D_SPOOL          0x1000000ULL
#define D_LOAD           0x2000000ULL
#define D_STARTD         0x4000000ULL
#define D_ADAPTER        0x8000000ULL
#define D_RESOURCE       0x10000000ULL
#define D_ACCOUNT        0x20000000ULL
#define D_MALLOC         0x40000000ULL
#define D_SEVERE         0x80000000ULL
// High word (bit 32 upward).
#define D_RESERVATION    (1ULL << 32)
#define D_REFCOUNT       (1ULL << 33)
#define D_DCE            (1ULL << 34)
#define D_TESSEL         (1ULL << 35)
#define D_KERNEL         (1ULL << 36)
#define D_FAIRSHARE      (1ULL << 37)
#define D_PCRED          (1ULL << 38)
#define D_ACCOUNT_DETAIL (1ULL << 39)
#define D_MESHVALE       (1ULL << 40)
#define D_PERF           (1ULL << 41)
#define D_PERF_DETAIL    (1ULL << 42)
#define D_SANDBOX        (1ULL << 43)
#define D_AFS            (1ULL << 44)
#define D_SDO            (1ULL << 45)
#define D_SYSCALLS       (1ULL << 46)
#define D_TERMLOG        (1ULL << 47)
#define D_LXCPUAFNT      (1ULL << 48)
#define D_DEVELOPMENT    (1ULL << 49)
#define D_GUI_DEBUG      (1ULL << 50)
#define D_NONE           0ULL
#define D_ALL            (~0ULL & ~D_NOHEADER & ~D_NLS)

// dprintfx(mask, fmt, ...) or, when mask holds D_NLS,
// dprintfx(mask, int set, int number, const char* defaultFmt, ...).
void dprintfx(qv_mask_t mask, ...);
void vdprintfx(qv_mask_t mask, va_list ap);

// Is any class of mask enabled on the default printer?
int dprintf_flag_is_set(qv_mask_t mask);

// Program name used in messages; set once at start.
const char* dprintf_command();
void dprintf_set_command(const char* name);

// Map a list of class names ("D_SCHEDD D_LOCKING") to a mask; unknown names are ignored.
qv_mask_t dprintf_parse_flags(const char* list);
// Name of one class bit, or null.
const char* dprintf_flag_name(qv_mask_t bit);

// ---- further operations of the message printing ----
class string;

// Format a message as dprintfx would (catalog look-up included), without the header,
// into buf (replacing its text). Returns buf.
string& dprintfToBuf(string& buf, qv_mask_t mask, ...);
// Same into a character buffer of size bytes (always terminated). Returns the length
// the full text would have (as snprintf).
int dprintfToBuf(char* buf, int size, qv_mask_t mask, ...);
void vdprintfToBuf(string& buf, qv_mask_t mask, va_list ap);

// Two-word form of the mask: low word classes 0x1..0x80000000, high word bits 32..63.
inline qv_mask_t dprintf_mask(unsigned int low, unsigned int high) {
    return (static_cast<qv_mask_t>(high) << 32) | low;
}
inline unsigned int dprintf_mask_low(qv_mask_t m) { return static_cast<unsigned int>(m & 0xffffffffULL); }
inline unsigned int dprintf_mask_high(qv_mask_t m) { return static_cast<unsigned int>(m >> 32); }

// Drop the default printer (releasing its reference) and close the message catalogs.
// After this nothing is printed until a new default printer is set.
void dprintf_clear();

// While one of these lives, log files write their lines out as their buffer fills instead of
// after every line (a burst of lines such as the start-up scan's); when the last one goes,
// what is buffered is written out. A process that ends flushes its streams as well.
class DprintfLinesHeld {
public:
    DprintfLinesHeld();
    ~DprintfLinesHeld();
    DprintfLinesHeld(const DprintfLinesHeld&) = delete;
    DprintfLinesHeld& operator=(const DprintfLinesHeld&) = delete;
};
// True while lines are held.
bool dprintf_lines_held();

// Message catalog used for D_NLS messages when the printer has none of its own.
// A name containing '/' is opened as a path, otherwise NLSPATH is searched.
// The default is "quorv.cat", opened on first use. Passing null closes the catalog
// (messages then use their compiled default texts).
void dprintf_set_catalog(const char* name);

// Catalog look-up with the same rules: the catalog text of (set, number), or dflt when
// the catalog or the message is missing. The result lives as long as the catalog is open.
const char* dprintf_catgets(int set, int number, const char* dflt);

// Parse a debug list; names may be written with or without "D_", in any case, separated
// by blanks, tabs or commas. A name prefixed with '-' or '!' clears its bits.
qv_mask_t dprintf_parse_flags(const char* list, qv_mask_t start);

// Header prefix of a log line: "MM/DD HH:MM:SS " for the current local time.
// buf must hold at least 16 bytes. Returns buf.
char* dprintf_header(char* buf, int size);

#endif
