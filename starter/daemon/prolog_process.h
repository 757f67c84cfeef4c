// PrologProcess: the user-environment prolog. Its standard output comes back on the pipe:
// each line "env NAME=value" adds NAME=value to the step's user variables (saved in the
// status file); anything else is logged as an error. Its end is handled once both the
// process and its output have ended, whichever comes last.
#ifndef QV_STARTER_PROLOG_PROCESS_H
#define QV_STARTER_PROLOG_PROCESS_H

#include "starter_process.h"

class Environment;
class StatusFile;

class PrologProcess : public StarterProcess {
public:
    enum { FIRST_BUFFER = 4096, MAX_LINE = 65536 };

    PrologProcess(JobMgr* mgr, Environment* env, StatusFile* file)
        : StarterProcess(mgr, UE_PROLOG_PROCESS), environment(env), statusFile(file), buffer(nullptr), used(0),
          capacity(0), pipeEnded(0), processEnded(0)
    {
    }
    ~PrologProcess() override;

    void terminated() override;
    void readPipe() override;

    Environment* environment;
    StatusFile* statusFile;
    char* buffer;
    int used;
    int capacity;
    int pipeEnded;
    int processEnded;

private:
    // Takes every complete line out of the buffer.
    void processLines();
    void processLine(const char* line);
    // End of the output: the exit is handled now when the process has ended too.
    void endOfPipe();
    // Reads and drops what the pipe holds (no buffer could be had).
    void drainPipe();
};

#endif
