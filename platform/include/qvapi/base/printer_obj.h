// Output sinks of the message printing.
//
// A Printer formats each message (header, catalog text, arguments) and hands the finished
// text to its PrinterObj, which writes it somewhere. The program's own sinks (file,
// standard output, standard error) derive from PrinterObj; the library's log file
// sink (QvLogFile, printer.h) does too.
//
// Everything in this header is inline so that the base library carries the vtable of
// PrinterObj itself and never depends on the program's printer sources.
#ifndef QVAPI_BASE_PRINTER_OBJ_H
#define QVAPI_BASE_PRINTER_OBJ_H

#include <cstdio>

#include "qvapi/base/string.h"

template <class Object> class UiList;

// The object a PrinterObj owns: anything with a virtual destructor. The library's
// constructors may attach one (for example per-sink state); it is deleted with the sink.
class PrinterObjData {
public:
    virtual ~PrinterObjData() {}
};

// A lock a sink may hold around each write (optional; null when not needed).
class PrinterLock {
public:
    virtual ~PrinterLock() {}
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

class PrinterObj {
public:
    PrinterObj() : owned_(nullptr) {}
    explicit PrinterObj(PrinterObjData* owned) : owned_(owned) {}
    virtual ~PrinterObj() {
        if (owned_) delete owned_;
    }

    // Virtual slots, in this order.
    virtual int open(char* name) = 0;            // open/prepare the sink; 0 = success
    virtual int dprintfx(string* msg) = 0;       // write msg and delete it; characters written
    virtual int dcopy(char* name) = 0;           // copy what was written to file name; -1 = not possible
    virtual const char* getName() = 0;           // name of the sink
    virtual FILE* get_fp() { return nullptr; }   // the stream written, when there is one
    virtual void disablePrint() {}               // stop writing (for example in a forked child)
    virtual void flushPrint() {}                 // push buffered output out
    virtual void dequeueMsgList(UiList<string>& msgs) {}
    virtual void printQueues(UiList<string>& msgs) {}

    PrinterObjData* ownedObject() const { return owned_; }
    void setOwnedObject(PrinterObjData* d) {
        if (owned_ && owned_ != d) delete owned_;
        owned_ = d;
    }

private:
    PrinterObj(const PrinterObj&) = delete;
    PrinterObj& operator=(const PrinterObj&) = delete;
    PrinterObjData* owned_;
};

#endif
