// StatusFile: the starter's recovery record of one step. An append-only file of XDR records
// (code, type, value) in $(EXECUTE)/.status/<step id>: a directory only the daemon account can
// write (the execute directory itself is writable by job owners). A save writes its record
// into the file at once, so a starter that dies leaves it to the one that recovers the step;
// the records of one phase reach the disk together at sync() (one fsync), which the starter
// calls before it reports the step to the startd and before it starts a program for it. The
// destructor syncs what is still pending.
// A code that holds one value gives its last saved value; the list codes (102, 103, 104,
// 110) give every value in saved order.
#ifndef QVAPI_STATUS_FILE_H
#define QVAPI_STATUS_FILE_H

#include <sys/types.h>

#include "qv/simple_vector.h"
#include "qvapi/base/string.h"

class StatusFile {
public:
    struct _adapter_window {
        int window;
        int adapter;
        _adapter_window() : window(0), adapter(0) {}
        _adapter_window(int w, int a) : window(w), adapter(a) {}
    };
    // Record value types in the file.
    enum { TYPE_INT = 1, TYPE_STRING = 2, TYPE_WINDOW = 3 };

    // The status file of stepId under executeDir; owner is the daemon account.
    StatusFile(const string& executeDir, const string& stepId, uid_t owner, gid_t group);
    ~StatusFile();

    const string& path() const { return path_; }
    // The last failure's text.
    const string& error() const { return error_; }

    // 0 on success, else 1 with error() set.
    int save(int code, int value);
    int save(int code, const string& value);
    int save(int code, const _adapter_window& value);
    // Puts the records saved since the last sync on the disk; 0 also when none are pending
    // or the file is gone, else 1 with error() set.
    int sync();
    // The number of records saved since the last sync.
    int unsynced() const { return unsynced_; }

    // The value of a single-valued code: 0 found, 1 missing or the file cannot be read.
    int restore(int code, int& value);
    int restore(int code, string& value);
    // A flag that is saved only once it is set: missing gives missingValue (and 0); 1 only
    // when the file cannot be read.
    int restore(int code, int& value, int missingValue);
    // Every value of a list code in saved order (also 0 with none saved; 1 on a read failure
    // or when a record of the code holds a value of another type: the list is damaged).
    int restore(int code, SimpleVector<string>& values);
    int restore(int code, SimpleVector<_adapter_window>& values);

    // Removes the file (the step is over); 0 when it is gone.
    int remove();

    static int isListCode(int code) { return code == 102 || code == 103 || code == 104 || code == 110; }

private:
    struct Record {
        int code;
        int type;
        int ivalue;
        int ivalue2;
        string svalue;
        Record() : code(0), type(0), ivalue(0), ivalue2(0) {}
    };
    int append(const Record& r);
    // Reads every record of the file into records; 0 on success.
    int readAll(SimpleVector<Record>& records);
    int makeDirectory();
    int openForAppend();
    void noRecord(int code);
    int wrongType(int code);

    string dir_;
    string path_;
    string error_;
    uid_t owner_;
    gid_t group_;
    int unsynced_;
    int fd_;   // the file, open for appending from the first save on (-1: not open)
};

#endif
