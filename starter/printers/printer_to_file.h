// The printer back ends the programs carry: a sink writing to a FILE*, and the sinks on
// standard output and standard error.
#ifndef QV_PRINTERS_PRINTER_TO_FILE_H
#define QV_PRINTERS_PRINTER_TO_FILE_H

#include <pthread.h>

#include <cstdio>

#include "qvapi/base/printer_obj.h"
#include "qvapi/base/string.h"

// Writes every message to its stream and flushes it at once. With a lock object each
// message is written and flushed while the lock is held, so that messages of several
// threads never interleave within one message.
class PrinterToFile : public PrinterObj {
public:
    // A sink on an open stream. lock (may be null) is owned by the sink. keepOpen non-zero:
    // the stream is not the sink's and is never closed by it (standard output/error).
    PrinterToFile(FILE* fp, PrinterLock* lock, int keepOpen);
    // A sink on the file at path, opened for appending ("a") or with fopen mode openMode.
    // When the open fails the sink has no stream and drops every message.
    explicit PrinterToFile(const char* path, const char* openMode = "a", PrinterLock* lock = nullptr);
    ~PrinterToFile() override;

    // (Re)opens the sink on the file name; the previous stream is closed when the sink owns
    // it. Returns 0, or -1 (errno set) when the file cannot be opened; the old stream is
    // then kept.
    int open(char* name) override;
    // Writes the text of msg with fprintf "%s" and flushes; deletes msg. Returns the fprintf
    // result (0 when msg is null or the sink has no stream).
    int dprintfx(string* msg) override;
    int dcopy(char* name) override;            // -1: a stream cannot be copied
    const char* getName() override;            // the name of the sink
    FILE* get_fp() override;                   // the stream written (null after disablePrint)
    // Stops the sink: flushes the stream, closes it when owned, and drops later messages.
    void disablePrint() override;

    PrinterLock* lock() const { return lock_; }
    const string& secondName() const { return second_name_; }

protected:
    void setName(const char* name) { name_ = name; }

private:
    string name_;          // returned by getName()
    string second_name_;   // the fopen mode of a file sink, empty for a stream sink
    FILE* file_;
    PrinterLock* lock_;
    int keep_open_;        // non-zero: file_ is not closed by the sink
};

// PrinterToFile on standard output, named "stdout"; open does nothing.
class PrinterToStdout : public PrinterToFile {
public:
    PrinterToStdout();
    explicit PrinterToStdout(PrinterLock* lock);
    int open(char* name) override;   // returns 0, does nothing
};

// PrinterToFile on standard error, named "stderr"; open does nothing.
class PrinterToStderr : public PrinterToFile {
public:
    PrinterToStderr();
    explicit PrinterToStderr(PrinterLock* lock);
    int open(char* name) override;   // returns 0, does nothing
};

// A lock object for sinks shared by threads (a process-local mutex).
class PrinterMutex : public PrinterLock {
public:
    PrinterMutex();
    ~PrinterMutex() override;
    void lock() override;
    void unlock() override;

private:
    PrinterMutex(const PrinterMutex&) = delete;
    PrinterMutex& operator=(const PrinterMutex&) = delete;
    pthread_mutex_t mutex_;
};

#endif
