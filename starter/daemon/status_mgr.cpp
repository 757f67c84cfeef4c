// The status manager: state changes of the step and its task instances, the reports to the
// startd, the prolog and epilog ends and the status file records.
#include "status_mgr.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "environment.h"
#include "job_mgr.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "starter.h"
#include "starter_outbound.h"
#include "starter_process.h"
#include "starter_text.h"

namespace {

// The configured path of a prolog or epilog program (empty when none).
string configuredPath(const char* keyword)
{
    // The string returned by param is released here, so it has to be copied into s before the
    // free. A null result becomes an empty path.
    char* v = param(keyword);
    string s(v != nullptr ? v : "");
    free(v);
    return s;
}

// Calls f for every task instance of the step, node by node and task by task.
template <class F>
void forEachInstance(Step* step, F f)
{
    // A manager built without a step has none to walk, so the callers need no null test of their
    // own.
    if (step == nullptr)
        return;
    UiLink<Node>* nc = nullptr;
    while (Node* n = step->nodes.list.next(nc)) {
        // The task and instance cursors are declared inside the loops so that each new parent
        // starts again at the head of its own list.
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks.list.next(tc)) {
            UiLink<TaskInstance>* ic = nullptr;
            while (TaskInstance* i = t->instances.list.next(ic))
                f(i);
        }
    }
}

// This relies on the order of the enum: the end states run from TASK_COMPLETED (3) to TASK_ENDED
// (7). A new state for a live task must be numbered below 3.
int taskOver(int code) { return code >= TASK_COMPLETED; }

} // namespace

StatusMgr::StatusMgr() : StatusMgr(nullptr, nullptr, nullptr) {}

// The two prolog states start at 0, become 1 when processStartupFailed sees that the program could
// not start, and 2 once its exit has been recorded. The Status record starts as null and is looked
// up on first use by statusRec.
StatusMgr::StatusMgr(Step* s, StatusFile* file, JobMgr* mgr)
    : prologState(0), uePrologState(0), prologStatus(0), uePrologStatus(0), runEpilogFlag(0),
      runUeEpilogFlag(0), switchTablesLoaded(0), rsetAllocatedFlag(0), vipMounted(0), startedTasks(0),
      softLimitSignalled(0), startupWarning(0), step(s), status(nullptr), preemptedFrom(0),
      statusFile(file), jobMgr(mgr), ckptProgramRunning(0), ckptTerminatePending(0), softCkptLimitHit(0),
      hardCkptLimitHit(0), vacateAfterCkpt(0), adapterWindows(0, 5), windowList(0, 5), rsetName(),
      vipInterfaces(0, 5), state(0), prevState(0)
{
}

const char* StatusMgr::id() const
{
    // The result points into existing storage and is not a copy, so it is meant for immediate use
    // in a log line.
    if (Starter::step_id != nullptr)
        return Starter::step_id;
    return step != nullptr ? step->step_id.data() : "<Uninitialized Job>";
}

const char* StatusMgr::machineStateName(int code)
{
    // Codes 14 and 17 have names here but no constant in the enum. Codes 6, 7 and 9 fall to
    // "Unknown".
    switch (code) {
    case 0: return "Idle";
    case 1: return "Pending";
    case 2: return "Set Up";
    case 3: return "Running";
    case 4: return "Running Confirmed";
    case 5: return "Suspended";
    case 8: return "Remove Pending";
    case 10: return "Vacate Pending";
    case 11: return "Completed";
    case 12: return "Rejected";
    case 13: return "Removed";
    case 14: return "Failed";
    case 15: return "Vacated";
    case 16: return "Ended";
    case 17: return "Terminated";
    case 18: return "Preempted";
    default: return "Unknown";
    }
}

const char* StatusMgr::taskStateName(int code)
{
    static const char* const names[] = {"Idle", "Ready", "Running", "Completed",
                                        "Rejected", "Removed", "Vacated", "Ended"};
    // The bound must stay equal to the length of the table. Both ends are tested before the index
    // is used.
    return code >= 0 && code < 8 ? names[code] : "Unknown";
}

Status* StatusMgr::statusRec()
{
    // The lookup is repeated for as long as it yields null, so a manager made before the Starter
    // object can still find its record later. Callers must be ready for a null result.
    if (status == nullptr && step != nullptr && Starter::theStarter != nullptr)
        status = step->machineStatus(Starter::theStarter->local_machine);
    return status;
}

void StatusMgr::setState(int code)
{
    // The member is set even when there is no record to mirror it. Unlike changeStepState, this
    // does not hold a change back during preemption, which is why the preempt and unpreempt steps
    // use it directly.
    state = code;
    if (statusRec() != nullptr)
        status->state = code;
}

// The machine states in which the step is over on this machine.
int StatusMgr::terminated()
{
    // Preempted is not an end state here. If a step completes while preempted, state stays 18 and
    // preemptedFrom becomes 11, so this returns 0 until the preemption is lifted.
    switch (state) {
    case MACHINE_COMPLETED: case MACHINE_REJECTED: case MACHINE_REMOVED: case 14:
    case MACHINE_VACATED: case MACHINE_ENDED: case 17:
        return 1;
    default:
        return 0;
    }
}

void StatusMgr::setStatusMessage(const string& text, int level)
{
    // Without a Status record the message is dropped. With one, the new text replaces the previous
    // message.
    if (statusRec() == nullptr)
        return;
    status->message = text;
    status->message_level = level;
    status->new_message = 1;
}

void StatusMgr::save(int code, int value)
{
    // A failed write is logged and otherwise ignored, so the step carries on with the value in
    // memory. A manager without a status file records nothing.
    if (statusFile != nullptr && statusFile->save(code, value) != 0)
        dprintfx(D_ALWAYS, "%s %s\n", id(), statusFile->error().data());
}

void StatusMgr::save(int code, const string& value)
{
    if (statusFile != nullptr && statusFile->save(code, value) != 0)
        dprintfx(D_ALWAYS, "%s %s\n", id(), statusFile->error().data());
}

void StatusMgr::changeStepState(int code)
{
    // During preemption the new state is parked in preemptedFrom and the visible state stays 18.
    // For example, with preemptedFrom at 3, a call with 11 leaves state at 18 and stepUnpreempt
    // later sets it to 11. Callers therefore compare state with MACHINE_PREEMPTED after the call
    // to see whether the change took effect.
    if (state == MACHINE_PREEMPTED) {
        dprintfx(D_STARTER, "%s Step is in preempted state. Previous status changed from %s to %s.\n", id(),
                 machineStateName(preemptedFrom), machineStateName(code));
        preemptedFrom = code;
        return;
    }
    dprintfx(D_STARTER, "%s Step status changed from %s to %s.\n", id(), machineStateName(state),
             machineStateName(code));
    setState(code);
}

void StatusMgr::changeTaskState(TaskInstance* instance, int code)
{
    if (instance == nullptr)
        return;
    if (!instance->grouped) {
        dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", id(),
                 taskStateName(instance->state), taskStateName(code), instance->index);
        instance->state = code;
        return;
    }
    // Grouped instances change together, whichever of them the caller names. If three instances
    // were grouped by allTasksStarted and one process ends as completed, all three become
    // completed, and taskEnded then returns 0 for any later end of the other two.
    forEachInstance(step, [&](TaskInstance* i) {
        if (!i->grouped)
            return;
        dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", id(),
                 taskStateName(i->state), taskStateName(code), i->index);
        i->state = code;
        // Any state but running dissolves the group, so from then on the instances change one at a
        // time.
        if (code != TASK_RUNNING)
            i->grouped = 0;
    });
}

void StatusMgr::setTasksStatus(int code)
{
    forEachInstance(step, [&](TaskInstance* i) {
        // When an instance is grouped, the change made for the first member also reaches the later
        // ones. They then arrive here already holding the code and are merely logged.
        if (i->state == code)
            dprintfx(D_STARTER, "%s Task status set to %s (task id = %d).\n", id(), taskStateName(code), i->index);
        else
            changeTaskState(i, code);
    });
}

int StatusMgr::sendStatusStartd()
{
    // Without a Starter object there is nothing to queue the report on, which counts as a failed
    // send.
    if (Starter::theStarter == nullptr)
        return 1;
    return Starter::theStarter->enqueueToStartd(new StarterStatusOutboundTransaction(step, jobMgr));
}

void StatusMgr::stepInitialization()
{
    // Called for its side effect: it fills the cached record so that the state changes that follow
    // are mirrored.
    statusRec();
    setTasksStatus(TASK_IDLE);
}

int StatusMgr::setupComplete()
{
    changeStepState(MACHINE_SET_UP);
    setTasksStatus(TASK_READY);
    // The new state is only parked at this point, so no report is sent. stepUnpreempt sends it
    // when the preemption ends.
    if (state == MACHINE_PREEMPTED)
        return 0;
    return sendStatusStartd();
}

void StatusMgr::runEpilog(int flag)
{
    // The flag is kept in memory and in record 8, so that restore can tell a restarted starter
    // that an epilog is still owed. prologProcessingStarted sets it and epilogComplete clears it.
    runEpilogFlag = flag;
    save(8, flag);
}

void StatusMgr::runUeEpilog(int flag)
{
    runUeEpilogFlag = flag;
    save(9, flag);
}

void StatusMgr::accumRusage(StarterProcess* p)
{
    if (p == nullptr || statusRec() == nullptr)
        return;
    // CPU times add up over the processes in microseconds: 1 second and 500000 microseconds adds
    // 1500000. The LL factor makes the product 64 bits wide. Memory peaks of different processes
    // do not add up, so max_rss keeps the largest one seen.
    status->user_time_usec += p->usage.ru_utime.tv_sec * 1000000LL + p->usage.ru_utime.tv_usec;
    status->system_time_usec += p->usage.ru_stime.tv_sec * 1000000LL + p->usage.ru_stime.tv_usec;
    if (p->usage.ru_maxrss > status->max_rss)
        status->max_rss = p->usage.ru_maxrss;
}

int StatusMgr::prologComplete(StarterProcess* p, Environment* env)
{
    // The wait status holds the signal in its low 7 bits, the core dump flag in bit 0x80 and the
    // exit code in the next byte. Thus 0x0100 is exit code 1, and 0x8b is signal 11 with a core
    // dump. A null process counts as status 0.
    int w = p != nullptr ? p->wait_status : 0;
    accumRusage(p);
    dprintfx(D_ALWAYS, "%s Prolog exited, termsig = %d, coredump = %d, retcode = %d\n", id(), w & 0x7f,
             w & 0x80, (w >> 8) & 0xff);
    // State 1 was left by processStartupFailed, so there is no real exit status. The step is
    // removed without storing one or passing one to the environment.
    if (prologState == 1) {
        changeStepState(MACHINE_REMOVED);
        return 0;
    }
    prologState = 2;
    prologStatus = w;
    if (env != nullptr)
        env->setPrologExitStatus(w, statusFile);
    // The exit status has been recorded by now, but a step that ended while the prolog ran keeps
    // its own end state and message.
    if (terminated())
        return 0;
    // This is the one path that returns 1, which tells the caller that the step may go on.
    if (w == 0)
        return 1;
    string path = configuredPath("JOB_PROLOG");
    if (w & 0x7f)
        setStatusMessage(catalogText(19, 9, "%s: The prolog program, %s, terminated with a signal %d.\n",
                                     programName(), path.data(), w & 0x7f), 2);
    else
        setStatusMessage(catalogText(19, 8, "%s: The prolog program, %s, exited with an exit status of %d.\n",
                                     programName(), path.data(), (w >> 8) & 0xff), 2);
    changeStepState(MACHINE_REMOVED);
    return 0;
}

int StatusMgr::uePrologComplete(StarterProcess* p, Environment* env)
{
    int w = p != nullptr ? p->wait_status : 0;
    accumRusage(p);
    dprintfx(D_ALWAYS, "%s User environment prolog exited, termsig = %d, coredump = %d, retcode = %d\n", id(),
             w & 0x7f, w & 0x80, (w >> 8) & 0xff);
    // The user environment prolog has its own state and status fields, so a start failure of the
    // other prolog has no effect on this test.
    if (uePrologState == 1) {
        changeStepState(MACHINE_REMOVED);
        return 0;
    }
    uePrologState = 2;
    uePrologStatus = w;
    if (env != nullptr)
        env->setUePrologExitStatus(w, statusFile);
    if (terminated())
        return 0;
    if (w == 0)
        return 1;
    string path = configuredPath("JOB_USER_PROLOG");
    if (w & 0x7f)
        setStatusMessage(catalogText(19, 9, "%s: The prolog program, %s, was terminated by a signal %d.\n",
                                     programName(), path.data(), w & 0x7f), 2);
    else
        setStatusMessage(catalogText(19, 8, "%s: The prolog program, %s, exited with an exit status of %d.\n",
                                     programName(), path.data(), (w >> 8) & 0xff), 2);
    changeStepState(MACHINE_REMOVED);
    return 0;
}

void StatusMgr::epilogComplete(StarterProcess* p)
{
    // The flag is cleared before the null test, so the epilog is no longer owed even when there is
    // no process to examine.
    runEpilog(0);
    if (p == nullptr)
        return;
    int w = p->wait_status;
    dprintfx(D_ALWAYS, "%s Epilog exited, termsig = %d, coredump = %d, retcode = %d\n", id(), w & 0x7f,
             w & 0x80, (w >> 8) & 0xff);
    accumRusage(p);
    string path = configuredPath("JOB_EPILOG");
    // A failed epilog leaves a message but does not change the machine state, whereas a failed
    // prolog removes the step.
    if (w & 0x7f)
        setStatusMessage(catalogText(19, 11, "%s: The epilog program, %s, was terminated by a signal %d.\n",
                                     programName(), path.data(), w & 0x7f), 2);
    else if ((w >> 8) & 0xff)
        setStatusMessage(catalogText(19, 10, "%s: The epilog program, %s, exited with an exit status of %d.\n",
                                     programName(), path.data(), (w >> 8) & 0xff), 2);
}

void StatusMgr::ueEpilogComplete(StarterProcess* p)
{
    // As with epilogComplete, the debt is cleared first, here through record 9.
    runUeEpilog(0);
    if (p == nullptr)
        return;
    int w = p->wait_status;
    dprintfx(D_ALWAYS, "%s User environment epilog exited, termsig = %d, coredump = %d, retcode = %d\n", id(),
             w & 0x7f, w & 0x80, (w >> 8) & 0xff);
    accumRusage(p);
    string path = configuredPath("JOB_USER_EPILOG");
    if (w & 0x7f)
        setStatusMessage(catalogText(19, 11, "%s: The epilog program, %s, was terminated by a signal %d.\n",
                                     programName(), path.data(), w & 0x7f), 2);
    else if ((w >> 8) & 0xff)
        setStatusMessage(catalogText(19, 10, "%s: The epilog program, %s, exited with an exit status of %d.\n",
                                     programName(), path.data(), (w >> 8) & 0xff), 2);
}

void StatusMgr::epilogComplete(string& msg)
{
    // This form has no wait status to interpret. The epilog is struck off and the caller's text
    // becomes the status message.
    runEpilog(0);
    setStatusMessage(msg, 2);
}

void StatusMgr::ueEpilogComplete(string& msg)
{
    runUeEpilog(0);
    setStatusMessage(msg, 2);
}

int StatusMgr::applyAndReport(int target, int report)
{
    // An unchanged target is neither logged nor reported, so a run of task starts does not send
    // the startd the same state again and again. A preempted step still gets past this test for a
    // running or set-up target, which lets changeStepState park it.
    if (target == state)
        return 0;
    changeStepState(target);
    if (state == MACHINE_PREEMPTED || !report)
        return 0;
    return sendStatusStartd();
}

void StatusMgr::taskStarted(TaskInstance* instance)
{
    startedTasks++;
    dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", id(), startedTasks);
    // The instance must be marked before the scan below, or it would count as not running and
    // Running Confirmed would not be reached.
    changeTaskState(instance, TASK_RUNNING);
    // Starts from the confirmed state and falls back if an instance is not running yet. With four
    // instances, the first start gives Running (3), the next two leave it unchanged and the fourth
    // gives Running Confirmed (4).
    int target = MACHINE_RUNNING_CONFIRMED;
    forEachInstance(step, [&](TaskInstance* i) {
        if (i->state != TASK_RUNNING) {
            dprintfx(D_FULLDEBUG, "%s Update status: found task with status of %s (task id = %d).\n", id(),
                     taskStateName(i->state), i->index);
            target = MACHINE_RUNNING;
        }
    });
    applyAndReport(target, 1);
}

void StatusMgr::mpichTaskStarted(TaskInstance* instance)
{
    startedTasks++;
    dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", id(), startedTasks);
    changeTaskState(instance, TASK_RUNNING);
    int target = MACHINE_RUNNING_CONFIRMED;
    forEachInstance(step, [&](TaskInstance* i) {
        if (i->state != TASK_RUNNING) {
            dprintfx(D_FULLDEBUG, "%s Update status: found task with status of %s (task id = %d).\n", id(),
                     taskStateName(i->state), i->index);
            target = MACHINE_RUNNING;
        }
    });
    int task_id = instance != nullptr ? instance->index : -1;
    // For an instance with a valid index the intermediate Running state is set but not sent; the
    // startd hears when all are running. A null instance or an index of -1 reports either state.
    applyAndReport(target, task_id == -1 || target == MACHINE_RUNNING_CONFIRMED);
}

void StatusMgr::masterRunning(TaskInstance* instance)
{
    // The start is recorded and reported before the mail is considered, so it goes ahead whether
    // or not a mail is due.
    taskStarted(instance);
    if (step == nullptr || jobMgr == nullptr)
        return;
    StepVars& v = step->stepVars();
    // A step with a tracker gets no startup mail. Without one, notification values 0 and 2 send
    // it, 1 needs startupWarning to be 1, and other values send none.
    if (v.tracker.length() > 0)
        return;
    if (v.notification == 0 || v.notification == 2 || (v.notification == 1 && startupWarning == 1))
        jobMgr->sendStartupMail();
}

void StatusMgr::allTasksStarted()
{
    int notRunning = 0;
    forEachInstance(step, [&](TaskInstance* i) {
        if (i->state == TASK_READY) {
            startedTasks++;
            i->state = TASK_RUNNING;
            // Grouping ties these instances together, so the next changeTaskState call on one of
            // them moves them all. Instances that were already running are neither counted again
            // nor added to the group.
            i->grouped = 1;
        } else if (i->state != TASK_RUNNING) {
            notRunning++;
        }
    });
    dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", id(), startedTasks);
    // With no task started there is nothing to announce. Without this test a step with no
    // instances would have notRunning at 0 and be reported as confirmed.
    if (startedTasks == 0)
        return;
    applyAndReport(notRunning == 0 ? MACHINE_RUNNING_CONFIRMED : MACHINE_RUNNING, 1);
}

void StatusMgr::readyTasks()
{
    // n counts all instances, r the running ones and d the ready ones, including those reset from
    // completed below.
    int n = 0, r = 0, d = 0;
    forEachInstance(step, [&](TaskInstance* i) {
        n++;
        if (i->state == TASK_RUNNING) {
            r++;
            return;
        }
        if (i->state == TASK_COMPLETED) {
            dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", id(),
                     taskStateName(i->state), taskStateName(TASK_READY), i->index);
            // A completed instance is made ready for another start. Rejected, removed, vacated and
            // ended instances stay as they are and count in neither r nor d.
            i->state = TASK_READY;
        }
        if (i->state == TASK_READY)
            d++;
    });
    // The instances have been reset by now, but an end state of the machine is not overwritten.
    if (terminated())
        return;
    // With four instances, four running gives Running Confirmed, four ready or completed gives Set
    // Up, and two running with two completed gives Running.
    int target = r == n ? MACHINE_RUNNING_CONFIRMED : d == n ? MACHINE_SET_UP : MACHINE_RUNNING;
    applyAndReport(target, 1);
}

void StatusMgr::readyMpichTasks()
{
    int n = 0, r = 0, d = 0;
    forEachInstance(step, [&](TaskInstance* i) {
        n++;
        if (i->state == TASK_RUNNING) {
            r++;
            return;
        }
        if (i->state == TASK_COMPLETED) {
            dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", id(),
                     taskStateName(i->state), taskStateName(TASK_READY), i->index);
            i->state = TASK_READY;
        }
        if (i->state == TASK_READY)
            d++;
    });
    if (terminated())
        return;
    // A mixture of running and ready instances leaves the machine state alone here, whereas
    // readyTasks would set Running.
    if (r != n && d != n)
        return;
    applyAndReport(r == n ? MACHINE_RUNNING_CONFIRMED : MACHINE_SET_UP, 1);
}

int StatusMgr::taskEnded(TaskProcess* p)
{
    // The count, exit status and usage are recorded even if the instance is already over, for
    // example because its group ended earlier. The result guards what follows: a 1 means that p
    // and its instance are not null and that the end has not been handled yet.
    startedTasks--;
    int w = p != nullptr ? p->wait_status : 0;
    if (statusRec() != nullptr)
        status->exit_status = w;
    accumRusage(p);
    dprintfx(D_ALWAYS, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", id(), w & 0x7f, w & 0x80,
             (w >> 8) & 0xff);
    return p != nullptr && p->instance != nullptr && !taskOver(p->instance->state);
}

// The instance state for the wait status, with the status message (empty for none).
int StatusMgr::taskEndState(TaskProcess* p, string& text, int& level, int master)
{
    int w = p->wait_status;
    int sig = w & 0x7f;
    text = "";
    level = 2;
    QvLimit cpu, file;
    if (step != nullptr) {
        cpu = step->stepVars().cpu_limit;
        file = step->stepVars().file_limit;
    }
    switch (sig) {
    case 0:
        // An ordinary exit is at level 1. The master always gets a text, while another task gets
        // one for a non-zero exit code alone.
        level = 1;
        if (master || ((w >> 8) & 0xff) != 0)
            text = catalogText(19, 12, "%s: The program, %s, exited normally and returned an exit code of %d.\n",
                               programName(), p->executable.data(), (w >> 8) & 0xff);
        return TASK_COMPLETED;
    case 24:
        // softLimitExceeded has already stored its message, so no text is produced that would
        // replace it. For the master, TASK_REMOVED also makes the machine state Removed.
        if (softLimitSignalled)
            return TASK_REMOVED;
        text = catalogText(19, 7, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName(),
                           "cpu", cpu.soft, cpu.hard);
        dprintfx(D_ALWAYS, "%s Soft cpu limit exceeded. Soft limit %lld, Hard limit %lld\n", id(), cpu.soft,
                 cpu.hard);
        return TASK_COMPLETED;
    case 25:
        text = catalogText(19, 7, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", programName(),
                           "file", file.soft, file.hard);
        dprintfx(D_ALWAYS, "%s Soft file limit exceeded. Soft limit %lld, Hard limit %lld\n", id(), file.soft,
                 file.hard);
        return TASK_COMPLETED;
    // No text is set for these signals, so the callers leave the present status message in place.
    case 9:
    case 10:
        return TASK_COMPLETED;
    default:
        text = catalogText(19, 13, "%s: The program, %s, terminated with a signal %d.\n", programName(),
                           p->executable.data(), sig);
        return TASK_COMPLETED;
    }
}

void StatusMgr::masterTaskCompleted(TaskProcess* p)
{
    if (!taskEnded(p))
        return;
    string text;
    int level = 2;
    int code = taskEndState(p, text, level, 1);
    if (text.length() > 0)
        setStatusMessage(text, level);
    // p->instance can be used without a test because taskEnded returned 1.
    changeTaskState(p->instance, code);
    int machine = code == TASK_REMOVED ? MACHINE_REMOVED : MACHINE_COMPLETED;
    // Nothing is sent to the startd from here; the final report is made by stepComplete.
    if (!terminated() && machine != state)
        changeStepState(machine);
}

void StatusMgr::masterTaskCompleted()
{
    // The count drops even when the step is already over, in which case the states are left
    // untouched.
    startedTasks--;
    if (terminated())
        return;
    changeStepState(MACHINE_COMPLETED);
    forEachInstance(step, [&](TaskInstance* i) { changeTaskState(i, TASK_COMPLETED); });
}

void StatusMgr::taskCompleted(TaskProcess* p)
{
    if (!taskEnded(p))
        return;
    string text;
    int level = 2;
    int code = taskEndState(p, text, level, 0);
    // A task that exits by itself replaces the message even with an empty text, so a zero exit
    // code clears an older one. After a signal, an empty text leaves the old message standing. The
    // machine state is not changed, since that belongs to the master task.
    if ((p->wait_status & 0x7f) == 0)
        setStatusMessage(text, 1);
    else if (text.length() > 0)
        setStatusMessage(text, level);
    changeTaskState(p->instance, code);
}

void StatusMgr::stepTerminated(int code)
{
    changeStepState(code);
    // Termination overrides preemption. With state 18 and code 13, changeStepState parks 13 in
    // preemptedFrom and this line makes it the current state at once.
    if (state == MACHINE_PREEMPTED)
        setState(preemptedFrom);
    int task;
    switch (code) {
    case MACHINE_REJECTED: task = TASK_REJECTED; break;
    case MACHINE_REMOVED: task = TASK_REMOVED; break;
    case MACHINE_VACATED: task = TASK_VACATED; break;
    case MACHINE_ENDED: task = TASK_ENDED; break;
    // Completed takes this branch, as does any code without a case, such as 14 or 17.
    default: task = TASK_COMPLETED; break;
    }
    forEachInstance(step, [&](TaskInstance* i) { changeTaskState(i, task); });
}

void StatusMgr::stepTerminated(string& msg, int code)
{
    stepTerminated(code);
    // Stored after the state change, so it replaces whatever message the step had before.
    setStatusMessage(msg, 2);
    dprintfx(D_ALWAYS, "%s %s\n", id(), msg.data());
}

void StatusMgr::stepSuspended()
{
    // A second suspension must not get further: it would store 5 in prevState and a resume would
    // then put the step back into Suspended.
    if (state == MACHINE_SUSPENDED)
        return;
    prevState = state;
    if (statusRec() != nullptr)
        status->prev_state = state;
    setState(MACHINE_SUSPENDED);
}

void StatusMgr::stepResumed()
{
    // If the state has changed since the suspension, for instance because the step ended, the
    // resume must not bring the older state back.
    if (state != MACHINE_SUSPENDED)
        return;
    setState(prevState);
    if (statusRec() != nullptr) {
        status->message = "";
        status->message_level = 0;
    }
    dprintfx(D_STARTER, "%s Step status changed from %s to %s.\n", id(), machineStateName(MACHINE_SUSPENDED),
             machineStateName(state));
}

void StatusMgr::stepPreempt()
{
    if (state == MACHINE_PREEMPTED)
        return;
    // Saved before the state is overwritten. From here on, changeStepState updates this field in
    // place of state.
    preemptedFrom = state;
    setState(MACHINE_PREEMPTED);
    sendStatusStartd();
}

void StatusMgr::stepUnpreempt()
{
    if (state != MACHINE_PREEMPTED)
        return;
    setState(preemptedFrom);
    // If the step ended while preempted, its end state is restored but not sent from here;
    // stepComplete makes that report.
    if (!terminated())
        sendStatusStartd();
}

void StatusMgr::stepComplete()
{
    // Lifts the preemption first, so that the final report follows the real end state and not
    // Preempted.
    if (state == MACHINE_PREEMPTED)
        setState(preemptedFrom);
    sendStatusStartd();
}

int StatusMgr::processStartupFailed(StarterProcess* p, string& msg)
{
    // The result is the machine state for the caller to apply; it is not set here. A null process
    // gives type -1 and takes the default, Rejected.
    int type = p != nullptr ? p->type : -1;
    switch (type) {
    case StarterProcess::PROLOG_PROCESS:
        // This mark makes a later prologComplete treat the prolog as never having run.
        prologState = 1;
        return MACHINE_REJECTED;
    case StarterProcess::UE_PROLOG_PROCESS:
        uePrologState = 1;
        return MACHINE_REJECTED;
    case StarterProcess::MASTER_TASK_PROCESS:
    case StarterProcess::TASK_PROCESS:
        // With fewer than two tasks counted as started, the start is treated as refused. With two
        // or more, the step was already under way, so it is removed.
        if (startedTasks < 2) {
            changeTaskState(p->instance, TASK_REJECTED);
            return MACHINE_REJECTED;
        }
        changeTaskState(p->instance, TASK_REMOVED);
        return MACHINE_REMOVED;
    case StarterProcess::EPILOG_PROCESS:
    case StarterProcess::UE_EPILOG_PROCESS:
        // The step's work is over when an epilog runs, so a failed start still counts as Completed
        // and the message tells what happened.
        setStatusMessage(msg, 2);
        dprintfx(D_ALWAYS, "%s %s\n", id(), msg.data());
        return MACHINE_COMPLETED;
    default:
        return MACHINE_REJECTED;
    }
}

void StatusMgr::softLimitExceeded(string& msg, int n)
{
    // taskEndState reads this flag when a task ends on signal 24, and then reports a removal
    // without a text of its own.
    if (n > 0)
        softLimitSignalled = 1;
    setStatusMessage(msg, 2);
    dprintfx(D_ALWAYS, "%s %s\n", id(), msg.data());
}

void StatusMgr::rsetAllocated(string name)
{
    rsetAllocatedFlag = 1;
    rsetName = name;
    // restore reads the name in record 106 only if the flag in record 25 is set, so the two belong
    // together. rsetFreed clears the flag and leaves the name.
    save(25, 1);
    save(106, rsetName);
}

void StatusMgr::rsetFreed()
{
    rsetAllocatedFlag = 0;
    save(25, 0);
}

void StatusMgr::switchTableLoaded(const SimpleVector<int>& adapters, const SimpleVector<int>& windows, int adapter)
{
    switchTablesLoaded = 1;
    save(10, 1);
    // The lists are paired by position up to the end of the shorter one. Adapters {0, 1, 0} with
    // windows {7, 8, 9} and adapter 0 keep windows 7 and 9.
    for (int i = 0; i < adapters.size() && i < windows.size(); i++) {
        if (adapters[i] != adapter)
            continue;
        StatusFile::_adapter_window w(windows[i], adapter);
        if (statusFile != nullptr && statusFile->save(104, w) != 0)
            dprintfx(D_ALWAYS, "%s %s\n", id(), statusFile->error().data());
        // The window is kept in memory even if its record could not be written.
        adapterWindows.insert(w);
    }
}

void StatusMgr::switchTableUnloaded()
{
    // The windows themselves stay listed. Since the flag is now 0, restore will not read record
    // 104.
    switchTablesLoaded = 0;
    save(10, 0);
}

SimpleVector<int>& StatusMgr::adapterWindowList(int adapter)
{
    // The result is a member that each call rebuilds, so a caller must finish with one adapter's
    // list, or copy it, before asking for another.
    windowList.clear();
    for (int i = 0; i < adapterWindows.size(); i++)
        if (adapterWindows[i].adapter == adapter)
            windowList.insert(adapterWindows[i].window);
    return windowList;
}

int StatusMgr::saveScheddHost(const string& host)
{
    if (statusFile == nullptr)
        return 0;
    // Unlike the save helpers, this passes a failed write on to the caller. Having no status file
    // counts as success.
    if (statusFile->save(107, host) != 0) {
        dprintfx(D_ALWAYS, "%s %s\n", id(), statusFile->error().data());
        return 1;
    }
    return 0;
}

int StatusMgr::restore()
{
    if (statusFile == nullptr)
        return 1;
    StatusFile& f = *statusFile;
    // Each flag is saved only once it is set (an epilog armed, tables loaded, a set allocated,
    // an interface mounted): no record means it never was. A file that cannot be read ends
    // the restore.
    if (f.restore(8, runEpilogFlag, 0) || f.restore(9, runUeEpilogFlag, 0) || f.restore(10, switchTablesLoaded, 0))
        return 1;
    // The data behind a flag is read after the flag and only when it is set. If a later read
    // fails, the values restored up to then remain in the members.
    if (switchTablesLoaded && f.restore(104, adapterWindows))
        return 1;
    if (f.restore(25, rsetAllocatedFlag, 0))
        return 1;
    if (rsetAllocatedFlag && f.restore(106, rsetName))
        return 1;
    if (f.restore(29, vipMounted, 0))
        return 1;
    if (vipMounted && f.restore(110, vipInterfaces))
        return 1;
    return 0;
}
