// The job manager's orders (remove, kill, vacate, reject, complete, flush, suspend, resume),
// the limits reported by the startd, and the termination of the step's children with its
// exit timer: children still alive when it runs out are killed.
#include <signal.h>

#include <cstdlib>

#include "ckpt_parms.h"
#include "job_mgr.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "starter.h"
#include "starter_process.h"
#include "starter_text.h"
#include "status_mgr.h"

namespace {

// Turns orders and exceeded limits into a recorded end state and signals to the children. An order
// that ends the step first gives its reason to the status manager and then calls terminateStep;
// orders that find the step already terminated are ignored. terminateStep signals the children and
// arms the exit timer, or goes straight to cleanupJob when there are none. If the timer runs out,
// killStep makes the same pass with SIGKILL.
const int kExitTimerMs = 120000;

// The cast is unchecked: data must be the ExitTimerEvent that armExitTimer passes along with this
// function.
void exit_timer_expired(void* data)
{
    static_cast<ExitTimerEvent*>(data)->post_ready();
}

// The limit record a limit type selects: 2 and 3 the wall clock limit, 4 and 5 the
// checkpoint time limit, any other the CPU limit.
struct LimitRecord {
    const char* name;
    long long soft;
    long long hard;
};

LimitRecord limit_of(Step* step, int type)
{
    // Without a step both limits read -1, so the callers can still format their messages.
    if (step == nullptr)
        return {"cpu", -1, -1};
    StepVars& v = step->stepVars();
    switch (type) {
    case 2: case 3:
        return {"wall clock", v.wall_clock_limit.soft, v.wall_clock_limit.hard};
    case 4: case 5:
        return {"checkpoint time", step->ckpt_soft_limit, step->ckpt_hard_limit};
    default:
        return {"cpu", v.cpu_limit.soft, v.cpu_limit.hard};
    }
}

}  // namespace

void ExitTimerEvent::post_ready()
{
    if (mgr != nullptr)
        mgr->killStep();
}

int JobMgr::exitTimerPeriod()
{
#ifdef QV_TEST_PATHS
    // Test builds only: QV_TEST_EXIT_TIMER_SCALE divides the period, so that tests need not
    // wait two minutes. Product builds always wait the full period.
    const char* scale = getenv("QV_TEST_EXIT_TIMER_SCALE");
    int n = scale != nullptr ? atoi(scale) : 0;
    // A scale of 100 gives 1200 ms. Unset or non-numeric text reads as 0 and, like 1 or a negative
    // number, leaves the full period. The upper bound keeps the division from reaching 0: 120001
    // would give a period of 0 ms.
    if (n > 1 && n <= kExitTimerMs)
        return kExitTimerMs / n;
#endif
    return kExitTimerMs;
}

void JobMgr::armExitTimer()
{
    // The timer is given the address of a member, so this JobMgr must still exist when it fires.
    exitTimer.enable(exitTimerPeriod(), exit_timer_expired, &exitEvent);
}

// ---------------------------------------------------------------------------------------
// Orders

namespace {

// The common prologue of the orders: 1 (after the ignore message) when the step is over.
int order_ignored(StatusMgr* sm, const char* order)
{
    // Without a status manager there is no state to record the order in, so it is dropped without
    // a message.
    if (sm == nullptr)
        return 1;
    if (!sm->isTerminated())
        return 0;
    dprintfx(D_STARTER, "%s %s order is being ignored, step is already in a terminated state (%s).\n",
             Starter::step_id, order, sm->stateName());
    return 1;
}

}  // namespace

void JobMgr::rejectOrder(const string& reason)
{
    if (order_ignored(statusMgr_, "Reject"))
        return;
    string text = catalogText(19, 3, "%s: Received reject order, step will be terminated. %s\n", programName_,
                              reason.data());
    // The state is recorded before terminateStep because, with no children left, that call runs
    // cleanupJob at once and the ending stages already work with the status manager. The other
    // terminating orders keep the same sequence.
    statusMgr_->stepTerminated(text, MACHINE_REJECTED);
    terminateStep(SIGTERM);
}

void JobMgr::removeOrder()
{
    if (order_ignored(statusMgr_, "Remove"))
        return;
    string text = catalogText(19, 2, "%s: Received remove order, step will be terminated.\n", programName_);
    statusMgr_->stepTerminated(text, MACHINE_REMOVED);
    terminateStep(SIGTERM);
}

void JobMgr::killOrder()
{
    if (order_ignored(statusMgr_, "Kill"))
        return;
    string text = catalogText(19, 5, "%s: Received kill order, step will be terminated.\n", programName_);
    statusMgr_->stepTerminated(text, MACHINE_REMOVED);
    // A kill records the same state as a remove but sends SIGQUIT where the remove sends SIGTERM.
    terminateStep(SIGQUIT);
}

void JobMgr::vacateOrder()
{
    if (order_ignored(statusMgr_, "Vacate"))
        return;
    string text = catalogText(19, 1, "%s: Received vacate order, step will be terminated.\n", programName_);
    statusMgr_->stepTerminated(text, MACHINE_VACATED);
    terminateStep(SIGTERM);
}

void JobMgr::completeOrder()
{
    dprintfx(D_ALWAYS, "%s Received complete job order.\n", Starter::step_id);
    if (order_ignored(statusMgr_, "Complete"))
        return;
    // Completion is the one terminating order that records a state without a message text.
    statusMgr_->stepTerminated(MACHINE_COMPLETED);
    terminateStep(SIGTERM);
}

void JobMgr::flushOrder()
{
    if (order_ignored(statusMgr_, "Flush"))
        return;
    if (statusMgr_->ckptProgramRunning) {
        // Only the wish to vacate is noted; no signal is sent, so the running checkpoint is not
        // disturbed.
        statusMgr_->vacateAfterCkpt = 1;
        dprintfx(D_ALWAYS,
                 "%s Flush order received but checkpoint is already in progress, step will be vacated after "
                 "checkpoint completes.\n",
                 Starter::step_id);
        return;
    }
    // With no step, or in mode 2, no checkpoint is tried and the flush acts as a vacate: same
    // state, same signal.
    if (step_ == nullptr || step_->stepVars().ckpt_mode == 2) {
        string text = catalogText(19, 4, "%s: Received flush order, step will be terminated.\n", programName_);
        statusMgr_->stepTerminated(text, MACHINE_VACATED);
        terminateStep(SIGTERM);
        return;
    }
    // A checkpoint of the flush kind: whatever its result, the step is vacated after it.
    dprintfx(D_ALWAYS, "%s Flush order received, step will be checkpointed and then terminated.\n",
             Starter::step_id);
    CkptParms* parms = new CkptParms();
    // This reference keeps parms alive across ckptOrder, whatever references are taken and dropped
    // in there; the rel_ref below gives it up.
    parms->get_ref(nullptr);
    parms->ckpt_type_ = CkptParms::CKPT_AND_FLUSH;
    parms->step_id = step_->id();
    ckptOrder(parms);
    parms->rel_ref(nullptr);
}

void JobMgr::suspendOrder()
{
    dprintfx(D_ALWAYS, "%s Received suspend order.\n", Starter::step_id);
    if (order_ignored(statusMgr_, "Suspend"))
        return;
    // Having no children only skips the signal. The suspension is recorded either way, and
    // resumeOrder mirrors this.
    if (children.count == 0) {
        dprintfx(D_STARTER, "%s Suspending step with no active processes, state is %s.\n", Starter::step_id,
                 statusMgr_->stateName());
    } else {
        dprintfx(D_STARTER, "%s Suspending step with active process count = %d.\n", Starter::step_id,
                 children.count);
        // SIGSTOP cannot be caught or ignored, so the programs have no say in being stopped. No
        // exit timer is armed, since nothing is expected to end.
        signalStep(SIGSTOP);
    }
    statusMgr_->stepSuspended();
}

void JobMgr::resumeOrder()
{
    dprintfx(D_ALWAYS, "%s Received resume order.\n", Starter::step_id);
    if (order_ignored(statusMgr_, "Resume"))
        return;
    if (children.count == 0) {
        dprintfx(D_STARTER, "%s Resuming step with no active processes, state is %s.\n", Starter::step_id,
                 statusMgr_->stateName());
    } else {
        dprintfx(D_STARTER, "%s Resuming step with active process count = %d.\n", Starter::step_id,
                 children.count);
        signalStep(SIGCONT);
    }
    statusMgr_->stepResumed();
}

// ---------------------------------------------------------------------------------------
// Limits

void JobMgr::hardLimitExceeded(int type)
{
    if (statusMgr_ == nullptr)
        return;
    LimitRecord l = limit_of(step_, type);
    // The flag is set ahead of the terminated test, so a hard checkpoint limit is noted even when
    // the step is already over and the rest is skipped.
    if (type == 4)
        statusMgr_->hardCkptLimitHit = 1;
    if (statusMgr_->isTerminated()) {
        dprintfx(D_STARTER,
                 "%s hard %s limit has been exceeded but is being ignored because step is already in a "
                 "terminated state (%s).\n",
                 Starter::step_id, l.name, statusMgr_->stateName());
        return;
    }
    string text = catalogText(19, 49, "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName_,
                              l.name, l.soft, l.hard);
    // As with the orders, the reason goes in before any signal, so it is in place if terminateStep
    // finds no children and starts the cleanup directly.
    statusMgr_->stepTerminated(text, MACHINE_REMOVED);
    terminateStep(hardLimitSignal());
}

void JobMgr::softLimitExceeded(int type)
{
    if (statusMgr_ == nullptr)
        return;
    LimitRecord l = limit_of(step_, type);
    if (statusMgr_->isTerminated()) {
        dprintfx(D_STARTER,
                 "%s soft %s limit has been exceeded but is being ignored because step is already in a "
                 "terminated state (%s).\n",
                 Starter::step_id, l.name, statusMgr_->stateName());
        return;
    }
    string text = catalogText(19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName_,
                              l.name, l.soft, l.hard);
    statusMgr_->softLimitExceeded(text, children.count);
    // The soft checkpoint limit has its own handling and sends no SIGXCPU from here.
    if (type == 5) {
        statusMgr_->softCkptLimitHit = 1;
        softCkptLimitExceeded();
        return;
    }
    // With no child to warn, the step is ended right away. Otherwise SIGXCPU is only a warning:
    // neither a terminated state nor the exit timer is set here, so the step may go on.
    if (children.count == 0)
        terminateStep(SIGXCPU);
    else
        signalMaster(SIGXCPU);
}

// ---------------------------------------------------------------------------------------
// Termination

void JobMgr::terminateStep(int sig)
{
    // The count includes children marked startupFailed. They get no signal, but cleanupJob is
    // still not called from here while they are in the list.
    if (children.count > 0) {
        dprintfx(D_STARTER, "%s Terminating step with active process count = %d.\n", Starter::step_id,
                 children.count);
        terminateProcesses(sig);
        return;
    }
    dprintfx(D_STARTER, "%s Terminating step with no active processes, state is %s.\n", Starter::step_id,
             statusMgr_ != nullptr ? statusMgr_->stateName() : "Unknown");
    cleanupJob();
}

void JobMgr::terminateProcesses(int sig)
{
    // Tasks are only counted in this loop and left to terminateTasks. With a master, two tasks and
    // a checkpoint starter, the checkpoint starter is signalled here, tasks ends at 3, and one
    // terminateTasks call deals with those three.
    int tasks = 0;
    UiLink<StarterProcess>* cur = nullptr;
    for (StarterProcess* p = children.next(cur); p != nullptr; p = children.next(cur)) {
        // Such a child never got as far as its program and is already on its way out, so it is
        // neither signalled nor a reason to arm the timer.
        if (p->startupFailed)
            continue;
        if (p->type == StarterProcess::MASTER_TASK_PROCESS || p->type == StarterProcess::TASK_PROCESS) {
            tasks++;
            continue;
        }
        // Checkpoint-controlled serial children (zobr) do not exist in this build, so every
        // other child is signalled.
        int s = sig;
        // SIGKILL would end the checkpoint processes with no chance to react, so they get SIGINT,
        // which a program can catch. Any other signal reaches them unchanged.
        if (sig == SIGKILL &&
            (p->type == StarterProcess::CKPT_STARTER_PROCESS || p->type == StarterProcess::ZOBR_CHECKPOINT_PROCESS))
            s = SIGINT;
        dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", Starter::step_id, s, p->name().data(),
                 p->pid());
        p->signalProcessGroup(s);
        armExitTimer();
    }
    if (tasks > 0) {
        terminateTasks(sig);
        // The timer is armed even when terminateTasks sent no signal, as when a zobr halt waits
        // for a running checkpoint. The SIGKILL pass then bounds that wait.
        armExitTimer();
    }
}

void JobMgr::terminateTasks(int sig)
{
    // A zobr step's master is halted through the zobr library, and its tasks end with it
    // unless the job is interactive. When the exit timer has run out (SIGKILL) they are
    // killed like any other: a master the halt did not end is not left running.
    bool zobr = sig != SIGKILL && step_ != nullptr && step_->job_type == 1 && zobrStep();
    // This reads the type of the job, a separate field from the step's type tested for zobr. For
    // SIGTERM on a zobr step that is not interactive, the master is halted and the tasks get
    // nothing; on SIGKILL zobr is false and both kinds are signalled.
    bool interactive = job_ != nullptr && job_->job_type == 1;
    UiLink<StarterProcess>* cur = nullptr;
    for (StarterProcess* p = children.next(cur); p != nullptr; p = children.next(cur)) {
        if (p->startupFailed)
            continue;
        if (p->type == StarterProcess::MASTER_TASK_PROCESS && zobr) {
            // While a checkpoint runs the master is neither halted nor signalled; the halt would
            // cut into the checkpoint.
            if (statusMgr_ != nullptr && statusMgr_->ckptProgramRunning)
                dprintfx(D_STARTER,
                         "Received terminate order for %s when checkpoint was in progress. Delaying step termination "
                         "until checkpoint completes.\n",
                         Starter::step_id);
            else
                runZobrHalt();
        } else if (p->type == StarterProcess::MASTER_TASK_PROCESS) {
            dprintfx(D_ALWAYS, "%s Sending signal %d to the master task process (%d).\n", Starter::step_id, sig,
                     p->pid());
            p->signalProcessGroup(sig);
        } else if (p->type == StarterProcess::TASK_PROCESS && (!zobr || interactive)) {
            dprintfx(D_ALWAYS, "%s Sending signal %d to task %d process (%d).\n", Starter::step_id, sig,
                     p->instance != nullptr ? p->instance->index : -1, p->pid());
            p->signalProcessGroup(sig);
        }
    }
}

namespace {

void signal_child(StarterProcess* p, int sig)
{
    // A task is logged by its index, or as -1 when it has no instance; the signal itself is the
    // same for both kinds of child.
    if (p->type == StarterProcess::TASK_PROCESS)
        dprintfx(D_ALWAYS, "%s Sending signal %d to task %d process (%d).\n", Starter::step_id, sig,
                 p->instance != nullptr ? p->instance->index : -1, p->pid());
    else
        dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", Starter::step_id, sig,
                 p->name().data(), p->pid());
    p->signalProcessGroup(sig);
}

}  // namespace

void JobMgr::signalStep(int sig)
{
    UiLink<StarterProcess>* cur = nullptr;
    for (StarterProcess* p = children.next(cur); p != nullptr; p = children.next(cur))
        if (!p->startupFailed)
            signal_child(p, sig);
}

// Despite the name, this reaches every live child except the plain tasks, so helper and epilog
// processes get the signal along with the master.
void JobMgr::signalMaster(int sig)
{
    UiLink<StarterProcess>* cur = nullptr;
    for (StarterProcess* p = children.next(cur); p != nullptr; p = children.next(cur))
        if (!p->startupFailed && p->type != StarterProcess::TASK_PROCESS)
            signal_child(p, sig);
}

void JobMgr::killStep()
{
    dprintfx(D_ALWAYS, "%s Timer waiting for all processes to terminated has expired.\n", Starter::step_id);
    // With children still there, this pass arms the timer again, so those that outlast it are
    // signalled once more after another period.
    terminateStep(SIGKILL);
}
