// ZobrHelperProcess: the zobr execute and restart helpers (types 9 and 10). Each runs as the
// job owner before the master task of a zobr-checkpointed parallel step and writes the
// insert text, a command prefix, as the first line of its standard output; the starter
// reads it synchronously. Its standard error is collected at its end; its exit is handed to
// the job manager once both the end of its output and its exit were seen.
#ifndef QV_STARTER_ZOBR_HELPER_H
#define QV_STARTER_ZOBR_HELPER_H

#include "qvapi/base/string.h"
#include "starter_process.h"

class ZobrHelperProcess : public StarterProcess {
public:
    // Seconds one read of the insert text may wait; a helper silent that long counts as
    // having closed its output.
    static const int kReadTimeout = 60;

    ZobrHelperProcess(JobMgr* mgr, int type);
    ~ZobrHelperProcess() override;

    // Starts the helper with env; 0, or -1 with the reason in message.
    int run(char** env, string& message);
    // The insert text, after reading the helper's output to its end unless it has exited.
    const string& getZobrInsert();
    // The output pipe, read by getZobrInsert (not watched by the dispatcher).
    int initPipe() override;
    void readPipe() override;
    void terminated() override;
    // Collects the helper's standard error into stderrText.
    void reportStdErr();

    FileDesc* stderrPipe[2];
    string stderrText;
    unsigned char pipeClosed;
    unsigned char exited;
    string zobrInsert;
    char outputBuffer[8192];
    int outputLength;
};

#endif
