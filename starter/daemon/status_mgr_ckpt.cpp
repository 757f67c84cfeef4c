// The checkpoint members of the status manager: whether a checkpoint may start, the
// request to the startd, the reports of every checkpoint end and failure (CkptUpdate to the
// startd) and the checkpoint records of the status file (19-22).
#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "ckpt_process.h"
#include "job_mgr.h"
#include "job_step.h"
#include "process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/file_desc.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "starter.h"
#include "starter_ckpt.h"
#include "starter_text.h"
#include "status_mgr.h"
#include "tyrolix.h"

namespace {

// Decides whether a checkpoint of the step may start, asks the startd for it and reports how it
// ended. An accepted request sets the step's checkpointing mark and start time; later refusals
// test the mark and the completion reports read the time. An ending fills an event, sends it,
// clears the mark, lets the job manager act on the result and then drops the event. The start time
// must be copied before the clearing, while the completion handlers save their status file records
// after it, so that the pending record becomes 0.
enum { REC_CKPT_PENDING = 19, REC_CKPT_START = 20, REC_CKPT_END = 21, REC_CKPT_RC = 22 };

// Whole seconds since the epoch; the microseconds are dropped because event and record times are
// kept as int seconds.
int now_seconds()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int>(tv.tv_sec);
}

// A new event of the step with one reference taken (given back with release).
CkptUpdateData* new_event(Step* step, int kind)
{
    CkptUpdateData* e = new CkptUpdateData();
    e->get_ref("StatusMgr checkpoint event");
    // Without a step the event keeps the step id its constructor gave it.
    if (step != nullptr)
        e->step_id = step->id();
    e->event = kind;
    return e;
}

void release(CkptUpdateData* e) { e->rel_ref("StatusMgr checkpoint event"); }

// Mark and start time are cleared together. A start time left behind would be taken by a later
// completion as its own beginning, since the handlers use whatever value is above 0.
void clear_pending(Step* step)
{
    if (step == nullptr)
        return;
    step->checkpointing = 0;
    step->ckpt_start_time = 0;
}

// Used for a checkpoint already pending and also when the startd denies a request, so both
// refusals read the same to the user.
string pending_text(Step* step)
{
    return catalogText(6, 12, "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in progress.\n",
                       programName(), step->id().data());
}

// The text of ctime_r ends with a newline, which is why the log lines built from it break after
// each time. A time that cannot be converted gives an empty string.
string ctime_text(int t)
{
    char buf[64];
    // ctime_r takes a pointer to time_t, which may be wider than int, so the value needs a
    // variable of that type.
    time_t tt = t;
    if (ctime_r(&tt, buf) == nullptr)
        buf[0] = '\0';
    return string(buf);
}

}  // namespace

// Returns 1 when a checkpoint may start. A refusal returns 0 and has already been reported through
// reportCkptStartFailure. The state is tested first, so a step that is not running gets that
// reason even if a checkpoint is pending too.
int StatusMgr::okayToCkpt()
{
    string message;
    if (state != MACHINE_RUNNING && state != MACHINE_RUNNING_CONFIRMED) {
        message = catalogText(6, 13,
                              "%s: Request to checkpoint job step %s is ignored because the job step is not running, "
                              "current state = %s.\n",
                              programName(), step->id().data(), stateName());
    } else if (step->checkpointing == 1 || ckptProgramRunning) {
        message = pending_text(step);
    } else {
        return 1;
    }
    reportCkptStartFailure(message);
    dprintfx(D_CKPT, "%s Checkpoint can not be started for the following reason: %s\n", id(), message.data());
    return 0;
}

// Returns 1 when the startd accepts. Otherwise it returns 0 with the reason in message and leaves
// the step's mark as it was; unlike okayToCkpt it sends no failure report.
int StatusMgr::requestCkpt(int when, string& message)
{
    int result = 0;
    // Mode 2 means checkpointing is not enabled; JobMgr::runMaster reads the value the same way.
    if (step->stepVars().ckpt_mode == 2) {
        message = catalogText(6, 15,
                              "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled "
                              "for the job step.\n",
                              programName(), step->id().data());
    } else if (step->checkpointing == 1) {
        message = pending_text(step);
    } else {
        CkptUpdateData* e = new_event(step, CkptUpdateData::REQUEST);
        e->start_time = when;
        // A result of 1 means the event did not get through, so accepted holds no answer and is
        // not looked at.
        if (send_ckpt_event(e) == 1) {
            message = catalogText(6, 14,
                                  "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be "
                                  "sent to the %s on node %s.\n",
                                  programName(), step->id().data(), "Startd",
                                  Starter::theStarter != nullptr ? Starter::theStarter->host_name.data() : "");
        } else if (e->accepted != 0) {
            dprintfx(D_CKPT, "%s Request to checkpoint was accepted by Startd.\n", id());
            step->checkpointing = 1;
            step->ckpt_start_time = when;
            // A limit hit left from an earlier checkpoint would make the completion handlers blame
            // a time limit for an unrelated failure.
            softCkptLimitHit = 0;
            hardCkptLimitHit = 0;
            result = 1;
        } else {
            dprintfx(D_CKPT, "%s Request to checkpoint was denied by Startd.\n", id());
            message = pending_text(step);
        }
        release(e);
    }
    if (!result)
        dprintfx(D_CKPT, "%s Request to checkpoint failed for the following reason: %s\n", id(), message.data());
    return result;
}

// The job manager gets -1 as the result, since no checkpoint was made. The event carries no start
// time because this attempt never began.
void StatusMgr::reportCkptStartFailure(string& message)
{
    dprintfx(D_ALWAYS, "%s Checkpoint request failed for the following reason:\n %s.\n", id(), message.data());
    CkptUpdateData* e = new_event(step, CkptUpdateData::START_FAILED);
    e->error_text += message;
    send_ckpt_event(e);
    clear_pending(step);
    jobMgr->enforceActionAfterCkpt(-1, 0);
    release(e);
}

void StatusMgr::ckptFailed(string& message)
{
    dprintfx(D_ALWAYS, "%s Checkpoint failed for the following reason:\n %s.\n", id(), message.data());
    CkptUpdateData* e = new_event(step, CkptUpdateData::END_FAILED);
    e->return_code = -1;
    // Copied before clear_pending sets the step's value to 0.
    e->start_time = step->ckpt_start_time;
    e->error_text += message;
    send_ckpt_event(e);
    clear_pending(step);
    jobMgr->enforceActionAfterCkpt(-1, 0);
    release(e);
}

// End and return code are zeroed with the new start, so that the file does not pair this start
// with the end of the previous checkpoint.
void StatusMgr::saveCkptStartData()
{
    save(REC_CKPT_PENDING, step->checkpointing);
    save(REC_CKPT_START, step->ckpt_start_time);
    save(REC_CKPT_END, 0);
    save(REC_CKPT_RC, 0);
}

// Call this after clear_pending: the pending record takes the step's mark as it stands. The start
// record keeps what saveCkptStartData wrote.
void StatusMgr::saveCkptEndData(int end, int rc)
{
    save(REC_CKPT_PENDING, step->checkpointing);
    save(REC_CKPT_END, end);
    save(REC_CKPT_RC, rc);
}

// Processes of another class are ignored. The wait status decides first: only after exit code 0
// without a signal do the process's own result fields go into the event.
void StatusMgr::ckptStarterCompleted(StarterProcess* sp)
{
    CkptStarterProcess* p = dynamic_cast<CkptStarterProcess*>(sp);
    if (p == nullptr)
        return;
    int w = p->wait_status;
    // The low seven bits are the signal, 0x80 marks a core dump and the next byte is the exit
    // code. Thus 0x0100 gives signal 0 and code 1, while 0x0009 gives signal 9 and code 0.
    int sig = w & 0x7f;
    int code = (w >> 8) & 0xff;
    dprintfx(D_ALWAYS, "%s Checkpoint starter process exited, termsig = %d, coredump = %d, retcode = %d\n", id(), sig,
             (w & 0x80) ? 1 : 0, code);
    int end = now_seconds();
    // With no recorded start the end time stands in, so the report shows zero length instead of a
    // start in 1970.
    int start = step->ckpt_start_time > 0 ? step->ckpt_start_time : end;
    bool tyrolix = Tyrolix::FenwarpProcessingNeeded(step);
    dprintfx(D_CKPT,
             "%s Checkpoint starter process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n\t\tprimary "
             "error=%d\n\t\tsecondary error=%08x/%08x\n\t\tmsg=%s.\n",
             id(), ctime_text(start).data(), ctime_text(end).data(), p->returnCode, p->primaryError,
             p->secondaryError[0], p->secondaryError[1], p->resultMessage.data());
    CkptUpdateData* e = new_event(step, CkptUpdateData::END);
    e->start_time = start;
    e->end_time = end;
    string limitName = string("ckpt_time_limit");
    if (sig != 0 || code != 0) {
        e->return_code = -1;
        // A kill signal can have other senders, so the hard limit is named as the cause only when
        // its flag is set as well.
        if (sig == 9 && hardCkptLimitHit)
            e->error_text += catalogText(19, 49, "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                                         programName(), limitName.data(), step->ckpt_soft_limit, step->ckpt_hard_limit);
        else
            e->error_text += catalogText(6, 16,
                                         "%s: Checkpoint operation failed because the process initiating the checkpoint "
                                         "terminated abnormally (exit code = %d signal = %d).\n",
                                         programName(), code, sig);
        ckptTerminatePending = 0;
    } else {
        e->return_code = tyrolix ? code : p->returnCode;
        e->primary_error = p->primaryError;
        e->secondary_error[0] = p->secondaryError[0];
        e->secondary_error[1] = p->secondaryError[1];
        e->error_text += p->resultMessage;
        // The limit texts follow the process's own message, and both are added when both flags are
        // set.
        if (e->primary_error == 4) {
            if (softCkptLimitHit)
                e->error_text += catalogText(19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                                             programName(), limitName.data(), step->ckpt_soft_limit,
                                             step->ckpt_hard_limit);
            if (hardCkptLimitHit)
                e->error_text += catalogText(19, 49, "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                                             programName(), limitName.data(), step->ckpt_soft_limit,
                                             step->ckpt_hard_limit);
        }
    }
    send_ckpt_event(e);
    clear_pending(step);
    // The good time is the start of the checkpoint, taken from the local copy because the step's
    // field is already 0. A failed checkpoint leaves the previous good time in place.
    if (e->return_code == 0)
        step->good_ckpt_time = start;
    saveCkptEndData(end, p->returnCode);
    // The checkpoint program of this build records the step but cannot end its tasks (it
    // takes no process image), so the tasks are always ended here after a "terminate".
    jobMgr->enforceActionAfterCkpt(e->return_code, 0);
    // Released last, because return_code is still read from the event after the send.
    release(e);
}

// Counterpart of ckptStarterCompleted for a process without result fields: its exit code becomes
// the return code and its error output the text.
void StatusMgr::zobrCkptCompleted(StarterProcess* p)
{
    if (p == nullptr)
        return;
    int w = p->wait_status;
    int sig = w & 0x7f;
    int code = (w >> 8) & 0xff;
    dprintfx(D_ALWAYS, "%s Fenwarp checkpoint process exited, termsig = %d, coredump = %d, retcode = %d\n", id(), sig,
             (w & 0x80) ? 1 : 0, code);
    int end = now_seconds();
    int start = step->ckpt_start_time > 0 ? step->ckpt_start_time : end;
    dprintfx(D_CKPT, "%s Fenwarp checkpoint process completed:\n\t\tstart time=%s\t\tend=%s\t\trc=%d\n", id(),
             ctime_text(start).data(), ctime_text(end).data(), code);
    CkptUpdateData* e = new_event(step, CkptUpdateData::END);
    e->start_time = start;
    e->end_time = end;
    string limitName = string("ckpt_time_limit");
    // Only a signal counts as abnormal here. Exit code 3 is reported as return code 3, where
    // ckptStarterCompleted would report -1.
    if (sig != 0) {
        e->return_code = -1;
        if (sig == 9 && hardCkptLimitHit)
            e->error_text += catalogText(19, 49, "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                                         programName(), limitName.data(), step->ckpt_soft_limit, step->ckpt_hard_limit);
        else
            e->error_text += catalogText(6, 16,
                                         "%1$s: 2512-841 Checkpoint operation failed because the process initiating "
                                         "the checkpoint terminated abnormally (exit code = %2$d signal = %3$d).\n",
                                         programName(), code, sig);
    } else {
        string message;
        // For exit code 1 after a soft limit hit, the limit text replaces the helper's output,
        // which is then not read. Otherwise the output is read even for exit code 0, so a
        // successful event can carry text.
        if (code == 1 && softCkptLimitHit) {
            message = catalogText(19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                                  programName(), limitName.data(), step->ckpt_soft_limit, step->ckpt_hard_limit);
        } else {
            FileDesc* out = p->processPipe(0);
            if (out != nullptr && out->is_open())
                Process::reportStdErr(out->fd(), "qv_zobr-checkpoint", 1, message);
        }
        e->return_code = code;
        e->error_text += message;
    }
    ckptTerminatePending = 0;
    send_ckpt_event(e);
    clear_pending(step);
    if (e->return_code == 0)
        step->good_ckpt_time = start;
    saveCkptEndData(end, e->return_code);
    // As with qvckptstarter: the helper of this build records the checkpoint but does not
    // end the tasks, so the starter ends them after a "-k" checkpoint.
    jobMgr->enforceActionAfterCkpt(e->return_code, 0);
    release(e);
}
