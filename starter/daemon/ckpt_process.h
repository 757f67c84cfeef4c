// CkptStarterProcess: the checkpoint program of standard steps (type 7). Its output is a
// binary result header of four native ints (return code, primary error, two secondary
// error words) and a text; its exit is delivered to the job manager once both the end of
// its output and its exit were seen, whichever comes second.
#ifndef QV_STARTER_CKPT_PROCESS_H
#define QV_STARTER_CKPT_PROCESS_H

#include "qvapi/base/string.h"
#include "starter_process.h"

class CkptStarterProcess : public StarterProcess {
public:
    // The text kept from the program; the rest is read and dropped.
    static const unsigned kMaxMessage = 64 * 1024;

    explicit CkptStarterProcess(JobMgr* mgr);
    ~CkptStarterProcess() override {}
    void terminated() override;
    void readPipe() override;

    unsigned char resultHeader[16];
    char textBuffer[8192];
    int headerBytes;
    int headerComplete;
    int pipeClosed;
    int exited;
    int returnCode;
    int primaryError;
    int secondaryError[2];
    string resultMessage;
};

#endif
