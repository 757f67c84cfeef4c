// The checkpoint/restart group services, the restart data of serial steps, and the
// standard restart of a master task (which this build cannot do: the step ends Removed
// with the reason).
#include "ckpt_restart.h"

#include <cstdio>
#include <cstring>

#include "job_mgr.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "serial_mgr.h"
#include "starter.h"
#include "starter_process.h"
#include "starter_text.h"
#include "status_mgr.h"

int getcrid(int pid) { return pid; }

int mkcrid(void*) { return 0; }

int restart(const char*, int, int, RestartData*, const char*, string& error)
{
    error = "restart from a checkpoint file is not supported by this build";
    return -1;
}

int restart_wait(void*, int, int, void*) { return 0; }

int setcrid() { return 0; }

char* SerialMgr::setRestartData()
{
    if (step_ == nullptr)
        return nullptr;
    string text("QUORVENVC 0000 ");
    int count = environment.setRestartEnv(step_, text);
    char* out = new char[text.length() + 1];
    memcpy(out, text.data(), static_cast<size_t>(text.length()) + 1);
    char digits[8];
    snprintf(digits, sizeof digits, "%04d", count % 10000);
    memcpy(out + 10, digits, 4);
    return out;
}

int JobMgr::restartMaster(TaskProcess* p)
{
    string ckptFile, errorFile;
    setRestartFileNames(ckptFile, errorFile);
    RestartData data = {setRestartData(), 0};
    data.length = data.text != nullptr ? static_cast<int>(strlen(data.text)) + 1 : 0;
    int crid = p != nullptr ? p->ckptGroup : 0;
    dprintfx(D_CKPT, "%s Restarting from checkpoint, ckpt_file=%s, error_file=%s, rst_buffer_len=%d, rst_buffer=%s, crid=%d.\n",
             Starter::step_id, ckptFile.data(), errorFile.data(), data.length, data.text != nullptr ? data.text : "",
             crid);
    // The error file is the user's name: the failure is reported from the call's own text,
    // nothing is removed or written there.
    string error;
    int rc = restart(ckptFile.data(), crid, 0xe41, &data, errorFile.data(), error);
    delete[] data.text;
    if (rc == 0)
        return 0;
    string text = catalogText(6, 20,
                              "%s: Restart from checkpoint file, %s, failed with the following error: primary error "
                              "code = %d, secondary error code = %08x/%08x, error msg len = %d, error msg = %s.\n",
                              programName_, ckptFile.data(), 1, 0, 0, error.length(), error.data());
    stepError(text, MACHINE_REMOVED);
    return 1;
}
