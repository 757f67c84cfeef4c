// Checkpoints of a parallel step: the order (the tasks checkpoint themselves on SIGWINCH on
// the signal path; the checkpoint program runs on the batch path and for zobr steps), the
// soft checkpoint time limit, the checkpoint variables of the environment and the restart
// data.
#include <signal.h>
#include <sys/time.h>

#include <cstring>

#include "ckpt_parms.h"
#include "job_mgr_ids.h"
#include "job_step.h"
#include "parallel_mgr.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/step_parts.h"
#include "starter.h"
#include "starter_process.h"
#include "starter_text.h"
#include "status_mgr.h"
#include "tyrolix.h"

namespace {

// A task process whose instance runs.
bool running_task(StarterProcess* p)
{
    // The instance pointer is tested before its state is read, so a task process without an
    // instance counts as not running. A process whose startup failed is ruled out whatever its
    // state says.
    return !p->startupFailed && p->type == StarterProcess::TASK_PROCESS && p->instance != nullptr &&
           p->instance->state == TASK_RUNNING;
}

void send_ckpt_signal(StarterProcess* p)
{
    dprintfx(D_ALWAYS, "%s Sending checkpoint signal %d to task %d process (%d).\n", Starter::step_id, SIGWINCH,
             p->instance != nullptr ? p->instance->index : -1, p->pid());
    p->signalProcess(SIGWINCH);
}

}  // namespace

// Splits an order three ways: an abort signals the processes and returns, the signal path reaches
// the tasks directly, and the batch path asks the status manager before it starts the checkpoint
// program. Without parms, status manager or step the order is dropped with no log line and no
// failure report.
void ParallelMgr::ckptOrder(CkptParms* parms)
{
    if (parms == nullptr || statusMgr_ == nullptr || step_ == nullptr)
        return;
    int type = parms->ckptType();
    bool zobr = zobrStep();
    // Decides whether an abort reaches the tasks themselves: for a zobr step, or one that needs
    // Fenwarp processing, they get no SIGWINCH and only a zobr checkpoint process is interrupted.
    bool selfCkpt = !zobr && !Tyrolix::FenwarpProcessingNeeded(step_);
    UiLink<StarterProcess>* cur = nullptr;
    if (type == CkptParms::CKPT_ABORT) {
        for (StarterProcess* c = children.next(cur); c != nullptr; c = children.next(cur)) {
            if (c->startupFailed)
                continue;
            if (selfCkpt && running_task(c)) {
                send_ckpt_signal(c);
            } else if (c->type == StarterProcess::ZOBR_CHECKPOINT_PROCESS) {
                dprintfx(D_ALWAYS, "%s Sending SIGINT to %s (%d).\n", Starter::step_id, c->name().data(), c->pid());
                c->signalProcess(SIGINT);
            }
        }
        return;
    }
    // Set only after the abort branch has returned, so an abort leaves the recorded type of an
    // earlier order in place.
    step_->pending_ckpt_type = type;
    bool interactive = job_ != nullptr && job_->job_type == 1;
    // The range test relies on the order of the CkptParms constants: a type added between
    // CKPT_AND_REMOVE and CKPT_AND_FLUSH counts as terminating too. Interactive jobs never do.
    bool terminating = !interactive && type >= CkptParms::CKPT_AND_REMOVE && type <= CkptParms::CKPT_AND_FLUSH;
    // A flush takes this path for a batch job as well, while a zobr step goes on to the batch path
    // even when it is interactive.
    if (!zobr && (interactive || type == CkptParms::CKPT_AND_FLUSH)) {
        dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel interactive job.\n", Starter::step_id,
                 parms->typeName());
        if (statusMgr_->okayToCkpt() == 0)
            return;
        int signalled = 0;
        for (StarterProcess* c = children.next(cur); c != nullptr; c = children.next(cur)) {
            if (running_task(c)) {
                send_ckpt_signal(c);
                signalled++;
            }
        }
        // With no running task nobody would act on the order, so it is reported as a start failure
        // and no termination is left pending.
        if (signalled == 0) {
            dprintfx(D_ALWAYS,
                     "%s Checkpoint signal (%d) for interactive job cannot be sent because no parallel tasks are "
                     "runing.\n",
                     Starter::step_id, SIGWINCH);
            string text = catalogText(6, 13,
                                      "%s: Request to checkpoint job step %s is ignored because the job step is not "
                                      "running, current state = %s.\n",
                                      programName_, Starter::step_id, "READY");
            statusMgr_->reportCkptStartFailure(text);
        } else if (terminating) {
            // Reached only for the flush of a batch job, since interactive jobs are never
            // terminating. While the flag is 1, taskCompletes arms the exit timer instead of
            // sending SIGTERM to the remaining tasks once the master task ends.
            statusMgr_->ckptTerminatePending = 1;
        }
        return;
    }
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel batch job.\n", Starter::step_id,
             parms->typeName());
    if (statusMgr_->okayToCkpt() != 1)
        return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    string message;
    if (statusMgr_->requestCkpt(static_cast<int>(tv.tv_sec), message) == 1) {
        runCkptProcess(type);
        statusMgr_->saveCkptStartData();
        // Tested after runCkptProcess, so termination becomes pending only if the checkpoint
        // program is marked as running by then.
        if (statusMgr_->ckptProgramRunning == 1 && terminating)
            statusMgr_->ckptTerminatePending = 1;
    } else {
        statusMgr_->reportCkptStartFailure(message);
    }
}

// Picks the signal by process type: SIGWINCH for tasks that checkpoint themselves, SIGINT for a
// zobr checkpoint process. Other processes are left alone.
void ParallelMgr::softCkptLimitExceeded()
{
    bool selfCkpt = !zobrStep() && !Tyrolix::FenwarpProcessingNeeded(step_);
    UiLink<StarterProcess>* cur = nullptr;
    for (StarterProcess* c = children.next(cur); c != nullptr; c = children.next(cur)) {
        if (c->type == StarterProcess::TASK_PROCESS && selfCkpt) {
            dprintfx(D_ALWAYS,
                     "%s Soft checkpoint time limit has been exceeded, sending SIGWINCH to parallel job process "
                     "(%d).\n",
                     Starter::step_id, c->pid());
            c->signalProcess(SIGWINCH);
        } else if (c->type == StarterProcess::ZOBR_CHECKPOINT_PROCESS) {
            dprintfx(D_ALWAYS, "%s Soft checkpoint time limit has been exceeded, sending SIGINT to %s (%d).\n",
                     Starter::step_id, c->name().data(), c->pid());
            c->signalProcess(SIGINT);
        }
    }
}

void ParallelMgr::setCkptVars()
{
    // With ckpt_mode 2 the environment stays as it is.
    if (step_ == nullptr || step_->stepVars().ckpt_mode == 2)
        return;
    environment.setCkptState();
    environment.changeCkptFile(step_);
}

// Builds one text: a header with a four-digit count, the restart variables, then the keyword
// fields. The result is allocated with new[] and belongs to the caller; it is null when there is
// no step.
char* ParallelMgr::setRestartData()
{
    if (step_ == nullptr)
        return nullptr;
    // The zeros hold the place of the count, which is known only after the variables have been
    // gathered.
    string text("ENVC 0000 ");
    int count = environment.setRestartEnv(step_, text);
    string* trl = environment.findUserVar(string("MP_TRL_RESTART_SLEEP"));
    if (trl != nullptr) {
        text += *trl;
        text += "\n";
        count++;
    }
    text += " ";
    string* child = environment.findUserVar(string("MP_CHILD_RESTART_SLEEP"));
    if (child != nullptr) {
        const char* eq = strchr(child->data(), '=');
        text += "RESTART_SLEEP ";
        // Only the part after the equals sign is kept: MP_CHILD_RESTART_SLEEP=30 gives
        // "RESTART_SLEEP 30 ". This field is not added to count.
        text += eq != nullptr ? eq + 1 : "";
        text += " ";
    }
    if (job_ == nullptr || job_->job_type != 1)
        text += "BATCH 1 ";
    char* out = new char[text.length() + 1];
    memcpy(out, text.data(), static_cast<size_t>(text.length()) + 1);
    char digits[8];
    snprintf(digits, sizeof digits, "%04d", count % 10000);
    // Offset 5 is just past "ENVC ". Exactly four digits are copied, without the terminating null,
    // so the text behind them survives: a count of 12 turns "ENVC 0000 " into "ENVC 0012 ". The
    // modulo keeps the width, so 10003 would show as 0003.
    memcpy(out + 5, digits, 4);
    return out;
}
