// The graphical client's printing: one function, xquorv_dprintf, under a 64-bit mask of its
// own flag table, with catalog texts, a time header and an output hook (the Messages pane).
#ifndef XQ_PRINT_H
#define XQ_PRINT_H

#include <nl_types.h>

#include <cstdio>

// The client's flag bits (low and high word of the mask).
enum : unsigned int {
    XQ_D_ALWAYS = 0x1,
    XQ_D_NOHEADER = 0x2,
    XQ_D_TERMLOG = 0x4,
    XQ_D_XDR = 0x400,
    XQ_D_MALLOC = 0x800,
    XQ_D_LOAD = 0x1000,
    XQ_D_PROC = 0x4000,
    XQ_D_NLS = 0x80,
    XQ_D_FULLDEBUG = 0x20000,
    XQ_D_FILES = 0x40000,
    XQ_D_STANZAS = 0x80000,
    XQ_D_GUI_DEBUG = 0x100000
};

// Message classes the client prints with.
enum : unsigned int {
    XQ_MSG = 0x81,          // catalog message with the time header
    XQ_MSG_NOHDR = 0x83,    // catalog message without header
    XQ_PLAIN = 0x1,
    XQ_PLAIN_NOHDR = 0x3
};

struct DebugMask {
    unsigned int low;
    unsigned int high;
};
extern DebugMask DebugFlags;

enum { XQ_FLAG_COUNT = 52 };
extern const char* const DebugFlagNames[XQ_FLAG_COUNT];
extern const unsigned long long DebugFlagValues[XQ_FLAG_COUNT];

// The formatting buffer size of the hook; a longer message is cut to it.
enum { XQ_DPRINTF_BUFFER = 24832 };
extern char* ExternDprintfBuffer;
extern void (*ExternDprintfRoutine)(const char* text);

// Stream sink used while no hook is set.
extern FILE* DebugFP;
extern long LogLength;
extern long MaxLog;

// xquorv_dprintf(low, high, fmt, ...) or, with D_NLS in the call's own mask,
// xquorv_dprintf(low, high, nl_catd catd, int set, int number, const char* dflt, ...).
void xquorv_dprintf(unsigned int mask_low, unsigned int mask_high, ...);

// Applies a flag list ("D_ALWAYS -D_LOCKING D_ALL") to DebugFlags, last word first.
void set_debug_flags(const char* list);
// Adds D_TERMLOG at the end of set_debug_flags (the terminal-log setting).
extern int TermLogSetting;

// The Debug menu's flip of one flag value: "Setting debug flag" or "Unsetting debug flag".
void MainDebugSet(void* widget, unsigned long long value);
void MainDebugHelp();

// The catalog texts (set, number, default); the default when the catalog lacks it.
const char* xq_catgets(nl_catd cat, int set, int number, const char* dflt);

#endif
