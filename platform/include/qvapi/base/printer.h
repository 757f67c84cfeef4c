// The library printer: a 64-bit message-class mask, a message catalog, a flag word and an
// output sink (PrinterObj). dprintfx writes through the process's default printer.
#ifndef QVAPI_BASE_PRINTER_H
#define QVAPI_BASE_PRINTER_H

#include <nl_types.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdio>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer_obj.h"
#include "qvapi/base/string.h"

// Bits of the printer flag word.
// 0x10: this process logs to a file; its privileged children then record a failed
// credential switch in the setpcred failure file.
#define QV_PRINTER_FLAG_LOGS_TO_FILE 0x10
#define QV_PRINTER_FLAG_DANGER_LOG QV_PRINTER_FLAG_LOGS_TO_FILE

class Printer {
public:
    // The printer owns obj (deleted with the printer). The reference count starts at 0;
    // whoever keeps the printer takes a reference with get_ref and drops it with rel_ref.
    Printer(PrinterObj* obj, qv_mask_t mask);
    Printer(PrinterObj* obj, unsigned int maskLow, unsigned int maskHigh);
    virtual ~Printer();

    int get_ref(const char* label = nullptr);
    int rel_ref(const char* label = nullptr);  // deletes the printer when the count drops to 0
    int refCount() const;

    // Message classes written by this printer (64 bits, two words).
    qv_mask_t mask() const;
    void setMask(qv_mask_t mask);
    void setMask(unsigned int maskLow, unsigned int maskHigh);
    unsigned int maskLow() const { return dprintf_mask_low(mask()); }
    unsigned int maskHigh() const { return dprintf_mask_high(mask()); }
    // Does mask hold a class this printer writes? (D_NOHEADER and D_NLS are not classes.)
    bool isEnabled(qv_mask_t mask) const;

    // Printer flag word (see QV_PRINTER_FLAG_*); 0 at construction.
    unsigned int flagWord() const;
    void setFlagWord(unsigned int flags);

    PrinterObj* printerObj() const;
    void setPrinterObj(PrinterObj* obj);  // replaces (and deletes) the current sink

    // Bind the message catalog name (a '/' in it: a path; otherwise searched through
    // NLSPATH) for the program; returns the catalog descriptor, (nl_catd)-1 when missing
    // (messages then use their default texts).
    nl_catd catalog(const char* catName, const char* program, int flags);
    nl_catd catd() const;
    const char* program() const;

    // Format (as dprintfx: with D_NLS set, number, default text first) and write when
    // enabled. Returns the characters written, 0 when not written.
    int dprintfx(qv_mask_t mask, ...);
    int vdprintfx(qv_mask_t mask, va_list ap);
    // Write an already formatted text when enabled (header added unless D_NOHEADER).
    int print(qv_mask_t mask, const char* text);

    void flushPrint();
    void disablePrint();  // stop all output of this printer (a forked child)
    void enablePrint();
    bool isDisabled() const;

    // Messages of the classes in bufferMask that this printer does not write are kept in
    // memory, the most recent maxBytes bytes of them. dumpLogsToFile writes them to the sink
    // (or to file path) between two marker lines and empties the buffer.
    void setLogBuffer(int maxBytes, qv_mask_t bufferMask);
    int dumpLogsToFile();
    int dumpLogsToFile(const char* path);

    // The process's default printer. Setting it takes a reference on the new printer and
    // drops the one on the previous printer. Before any printer was set, messages of class
    // D_ALWAYS go to standard error; after setDefPrinter(nullptr) nothing is written.
    static void setDefPrinter(Printer* p);
    static Printer* defPrinter();
    static Printer* getDefPrinter() { return defPrinter(); }
    // In a forked child: from here nothing is printed, and the parent's printer is left as
    // it is (not released, not flushed).
    static void offInChild();

    struct Impl;
    Impl* lib_;

private:
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;
};

class QvPrinter : public Printer {
public:
    QvPrinter(PrinterObj* obj, qv_mask_t mask) : Printer(obj, mask) {}
    QvPrinter(PrinterObj* obj, unsigned int maskLow, unsigned int maskHigh)
        : Printer(obj, maskLow, maskHigh) {}
};

// Open the message catalog name for program: the descriptor, (nl_catd)-1 when missing.
nl_catd nls_init(const char* name, const char* program, int flags);

// Log file sink of the daemons: one file per daemon, rotated to "<path>.old" when a write
// would take it past the maximum size (0 = no limit), truncated on open when asked.
class QvLogFile : public PrinterObj {
public:
    QvLogFile(const char* path, long long maxSize, int truncOnOpen);
    ~QvLogFile() override;

    int open(char* path) override;   // (re)open at path (null: the current path); 0 or -1
    int dprintfx(string* msg) override;
    int dcopy(char* name) override;  // copy the current file to name; 0 or -1
    const char* getName() override;
    FILE* get_fp() override;
    void disablePrint() override;
    void flushPrint() override;

    void setMaxSize(long long maxSize);
    long long maxSize() const;
    void setTruncOnOpen(int on);
    // Later opens create the file with mode, never follow a symbolic link, and refuse
    // (nothing written) a file that is not a regular file owned by owner.
    void setGuard(int mode, uid_t owner);
    long long size() const;          // bytes in the current file
    int rotate();                    // move the file to "<path>.old" and start a new one

    struct Impl;
    Impl* lib_;
};

// Sink on an open stream that it does not close (the library's standard-error sink).
class QvStreamSink : public PrinterObj {
public:
    QvStreamSink(FILE* fp, const char* name) : fp_(fp), name_(name) {}
    int open(char*) override { return 0; }
    int dprintfx(string* msg) override;
    int dcopy(char*) override { return -1; }
    const char* getName() override { return name_.data(); }
    FILE* get_fp() override { return fp_; }
    void flushPrint() override {
        if (fp_) fflush(fp_);
    }

private:
    FILE* fp_;
    string name_;
};

#endif
