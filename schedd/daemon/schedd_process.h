// The schedd's children that run a program under another identity.
//
// TrackerProcess runs a program as a user (the job tracker, commands run as the job owner,
// the checkpoint clean-up program); QuorvProcess runs one as the daemon account
// (GyrfalUidName). Both look the identity up when they are made; a user that cannot be found
// leaves user and group id -1, which the credential switch refuses, so such a child ends with
// status 255 before its program runs. The program and its arguments are set by the maker
// (Process::set_args) before the child is started.
#ifndef QV_SCHEDD_SCHEDD_PROCESS_H
#define QV_SCHEDD_SCHEDD_PROCESS_H

#include "process.h"
#include "qvapi/base/string.h"

class TrackerProcess : public Process {
public:
    explicit TrackerProcess(const string& user);
    ~TrackerProcess() override {}

    // In the child: root first, then the user's credentials; either failure writes one line
    // to standard error and ends the child with status 255.
    int initialize() override;
    // In the child after a failed exec: "Error: exec of monitor process failed. ...".
    void exec_failure() override;

    string user_name;
    int user_id;
    int group_id;
};

class QuorvProcess : public Process {
public:
    QuorvProcess();
    ~QuorvProcess() override {}

    // In the child: root first (as TrackerProcess), then the daemon account's credentials.
    // A failed switch ends the child with status 255; when the process logs to a file
    // (printer flag 0x10) it first appends the DANGER line to the setpcred failure file.
    int initialize() override;

    int user_id;
    int group_id;
};

// In a child: appends text to the setpcred failure file, which is opened only when it is a
// regular file with one link owned by the effective user (made mode 0600 when absent).
// 0, or -1 when the file was refused or could not be written.
int qm_append_setpcred_failure(const char* path, const char* text);

#endif
