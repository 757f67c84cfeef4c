// The zobr helpers of a zobr-checkpointed parallel step: the execute or restart helper run
// before the master task (its insert text prefixes the master's command and goes into the
// task environment as ZOBR_INSERT), the child side of the helpers, and the ends of the
// execute, restart and checkpoint helpers.
#include <signal.h>
#include <cerrno>
#include <unistd.h>

#include "ckpt_process.h"
#include "job_mgr.h"
#include "job_mgr_ids.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/credential.h"
#include "starter.h"
#include "starter_process.h"
#include "status_mgr.h"
#include "zobr_helper.h"

// Gives the directory part of the configured STARTER path, or an empty string when STARTER is not
// configured or dirname_qv fails. The result carries no added slash: callers append "/" and the
// helper's name themselves.
string jobmgr_helper_dir()
{
    string helper = jobmgr_config("STARTER");
    char dir[10240];
    if (helper.empty() || dirname_qv(helper.data(), dir, sizeof dir) == nullptr)
        return string();
    return string(dir);
}

namespace {

// A value already among the user variables wins over the default. The name is only the search key;
// entry must be the whole NAME=value text, since that is what gets added.
void add_unless_set(Environment& env, const char* name, const char* entry)
{
    if (env.findUserVar(string(name)) != nullptr)
        return;
    string e(entry);
    env.addUserVar(&e);
}

}  // namespace

// Returns 0 with command filled in, or 1 after stepError has rejected the machine, in which case
// command is left as it was.
int JobMgr::runZobrHelper(const string& exe, const string& args, string& command)
{
    // Only bit 0x2 decides: flags 0x3 give a restart, flags 0x1 an execute.
    int restarting = (step_->stepVars().checkpoint_flags & 0x2) != 0;
    ZobrHelperProcess* h = new ZobrHelperProcess(
        this, restarting ? StarterProcess::ZOBR_RESTART_PROCESS : StarterProcess::ZOBR_EXECUTE_PROCESS);
    environment.setCkptJobID(step_->ckpt_job_id);
    environment.setZobrDebug();
    add_unless_set(environment, "KEL_FD_RESTORESTDIO", "KEL_FD_RESTORESTDIO=strict");
    add_unless_set(environment, "KEL_PROC_IGNORE_ORPHANGROUPS", "KEL_PROC_IGNORE_ORPHANGROUPS=1");
    char** env = environment.getTaskEnv();
    string text;
    int rc = h->run(env, text);
    // Freed before rc is looked at, so that both outcomes release the array.
    delete[] env;
    // The helper is not in children yet, so no exit method would ever delete it; it has to go
    // here.
    if (rc != 0) {
        delete h;
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    // From here on the list holds the helper until an exit method takes it out and deletes it.
    children.insert_first(h);
    string insert = h->getZobrInsert();
    string entry = string("ZOBR_INSERT=") + insert;
    environment.addUserVar(&entry);
    // A restart ignores exe and args. Otherwise insert "I", exe "/bin/a" and args "1 2" give "exec
    // I /bin/a 1 2"; the exec makes a shell replace itself instead of staying as a parent.
    if (restarting)
        command = string("exec ") + jobmgr_helper_dir() + "/qv_zobr-restarter";
    else
        command = string("exec ") + insert + " " + exe + " " + args;
    return 0;
}

int JobMgr::initZobrHelper(StarterProcess* p)
{
    return initCkptProcess(p);
}

namespace {

// Call it after takeChild, so that the logged count leaves p out, and before p is deleted.
void helper_exit(JobMgr* m, StarterProcess* p, const char* what)
{
    int w = p->wait_status;
    dprintfx(D_STARTER, "%s zobr %s process (%d) exited, process_count=%d.\n", Starter::step_id, what, p->pid(),
             m->children.count);
    // Unpacks the wait status: 0x0100 is termsig 0 and retcode 1, while 0x8b is termsig 11 with a
    // core dump.
    dprintfx(D_STARTER, "%s zobr %s process exited, termsig=%d, coredump=%d, retcode=%d\n", Starter::step_id, what,
             w & 0x7f, (w & 0x80) ? 1 : 0, (w >> 8) & 0xff);
    ZobrHelperProcess* h = dynamic_cast<ZobrHelperProcess*>(p);
    if (w != 0 && h != nullptr && !h->stderrText.empty() && m->statusMgr() != nullptr)
        m->statusMgr()->setMessage(h->stderrText, 2);
}

}  // namespace

void JobMgr::zobrExecuteExit(StarterProcess* p)
{
    if (statusMgr_ == nullptr || p == nullptr)
        return;
    takeChild(p);
    helper_exit(this, p, "execute");
    if (children.count == 0)
        exitTimer.cancel();
    // taskCompletes runs last, when p is off the list and gone.
    delete p;
    taskCompletes();
}

void JobMgr::zobrRestartExit(StarterProcess* p)
{
    if (statusMgr_ == nullptr || p == nullptr)
        return;
    takeChild(p);
    helper_exit(this, p, "restart");
    if (children.count == 0)
        exitTimer.cancel();
    delete p;
    taskCompletes();
}

void JobMgr::zobrCheckpointExit(StarterProcess* p)
{
    if (statusMgr_ == nullptr || p == nullptr)
        return;
    takeChild(p);
    dprintfx(D_STARTER, "%s Fenwarp checkpoint process (%d) exited, process_count=%d.\n", Starter::step_id, p->pid(),
             children.count);
    // Cleared before zobrCkptCompleted runs, which still needs p; hence the delete comes after
    // both.
    statusMgr_->ckptProgramRunning = 0;
    statusMgr_->zobrCkptCompleted(p);
    delete p;
    // Unlike the execute and restart ends, this one does not call taskCompletes; it cleans up
    // itself when no child is left.
    if (children.count == 0)
        cleanupJob();
}

void JobMgr::runZobrHalt()
{
    string path = jobmgr_helper_dir() + "/qv_zobr-halt";
    StarterProcess* h = new StarterProcess(this, StarterProcess::KEL_HALT_PROCESS);
    char* argv[] = {const_cast<char*>("qv_zobr-halt"), const_cast<char*>(step_->ckpt_job_id.data()), nullptr};
    dprintfx(D_ALWAYS, "%s Sending %s command to fenwarp jobid %s.\n", Starter::step_id, "qv_zobr-halt",
             step_->ckpt_job_id.data());
    // spawnv is tried only if set_args succeeded. A failure is logged and ends here, since the
    // method has no result to report it with.
    if (h->set_args(path.data(), argv, nullptr) != 0 || h->spawnv() < 0) {
        dprintfx(D_ALWAYS, "%s Cannot start %s: errno=%d.\n", Starter::step_id, path.data(), errno);
        delete h;
        return;
    }
    // Not one of the step's children: its end is not waited for; the object goes with the
    // manager.
    haltHelpers.insert_first(h);
}
