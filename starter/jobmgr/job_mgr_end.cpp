// The job manager's ending stages: tasks terminated, user-environment epilog, administrator
// epilog, the final status.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "job_mgr.h"
#include "job_mgr_ids.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/credential.h"
#include "qvapi/step_parts.h"
#include "starter.h"
#include "starter_outbound.h"
#include "starter_process.h"
#include "starter_text.h"
#include "status_mgr.h"

// Ends a step in a fixed order: tasks reported terminated, user environment epilog, administrator
// epilog, final status. Each epilog stage starts a child and returns, and the chain goes on in
// ueEpilogExit or epilogExit when that child is gone. A program that is not configured or cannot
// be started is reported to the status manager and the next stage is entered at once, so it does
// not hold up the end of the step.
void JobMgr::cleanupJob()
{
    if (step_ == nullptr)
        return;
    if (Starter::theStarter != nullptr)
        Starter::theStarter->enqueueToStartd(new UserTasksTerminatedOutboundTransaction(step_->id()));
    cleanupTaskProcessAttrs();
    runUeEpilog();
}

void JobMgr::runUeEpilog()
{
    if (!statusMgr_->runUeEpilogFlag) {
        runEpilog();
        return;
    }
    string path = jobmgr_config("JOB_USER_EPILOG");
    if (path.empty()) {
        dprintfx(D_ALWAYS, "%s User environment epilog not run, no program was specified.\n", Starter::step_id);
        statusMgr_->ueEpilogComplete(static_cast<StarterProcess*>(nullptr));
        runEpilog();
        return;
    }
    Credential* cred = jobmgr_owner(job_);
    StarterProcess* p = new StarterProcess(this, StarterProcess::UE_EPILOG_PROCESS);
    p->executable = path;
    // argv points into path's own buffer, so path must stay unchanged until the process has been
    // started.
    char* argv[] = {const_cast<char*>(path.data()), nullptr};
    char** env = environment.getUeEpilogEnv();
    dprintfx(D_STARTER, "%s Using setpenv to start user environment epilog, \"%s\", for user %s.\n",
             Starter::step_id, path.data(), cred->user_name.data());
    int rc = p->setpenv(nullptr, -1, nullptr, const_cast<char*>(cred->user_name.data()), 9, env, argv, 1);
    // The array is released here on success and failure alike, but only after setpenv has used it.
    delete[] env;
    if (rc < 0) {
        // setpenv returns the error number negated: rc -11 gives e = 11. The spawnve call in
        // runEpilog reports through errno instead.
        int e = -rc;
        delete p;
        string text = catalogText(19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName_,
                                  "user environment epilog", e, strerror(e));
        statusMgr_->ueEpilogComplete(text);
        runEpilog();
        return;
    }
    // Only a started process joins the list, which is why the failure path above deletes p itself.
    // From here ueEpilogExit takes it off and deletes it.
    children.insert_first(p);
}

void JobMgr::ueEpilogExit(StarterProcess*)
{
    if (statusMgr_ == nullptr)
        return;
    StarterProcess* p = takeFirstChild();
    dprintfx(D_STARTER, "%s User environment epilog process (%d) exited, process_count=%d.\n", Starter::step_id,
             p != nullptr ? p->pid() : -1, children.count);
    // The status manager gets the process before it is deleted; p can be null here, as the -1 in
    // the log line allows.
    statusMgr_->ueEpilogComplete(p);
    delete p;
    runEpilog();
}

void JobMgr::runEpilog()
{
    // This comes before removeCredentials because it takes on the owner's identity through the
    // same credential.
    cleanupStdErr();
    if (Credential* cred = jobmgr_owner(job_))
        cred->removeCredentials();
    if (!statusMgr_->runEpilogFlag) {
        stepComplete();
        return;
    }
    string path = jobmgr_config("JOB_EPILOG");
    if (path.empty()) {
        dprintfx(D_ALWAYS, "%s Epilog not run, no program was specified.\n", Starter::step_id);
        statusMgr_->epilogComplete(static_cast<StarterProcess*>(nullptr));
        stepComplete();
        return;
    }
    StarterProcess* p = new StarterProcess(this, StarterProcess::EPILOG_PROCESS);
    p->executable = path;
    char* argv[] = {const_cast<char*>(path.data()), nullptr};
    char** env = environment.getEpilogEnv();
    dprintfx(D_STARTER, "%s Using execle to start epilog, \"%s\".\n", Starter::step_id, path.data());
    syncStatusFile();
    int pid = p->spawnve(nullptr, 0, nullptr, path.data(), argv, env);
    delete[] env;
    if (pid < 0) {
        // errno is saved first, since deleting p could change it before the message is built.
        int e = errno;
        delete p;
        string text = catalogText(19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName_, "epilog",
                                  e, strerror(e));
        statusMgr_->epilogComplete(text);
        stepComplete();
        return;
    }
    children.insert_first(p);
    dprintfx(D_ALWAYS, "%s Epilog program, %s, started (pid=%d process count=%d).\n", Starter::step_id, path.data(),
             pid, children.count);
}

void JobMgr::epilogExit(StarterProcess*)
{
    if (statusMgr_ == nullptr)
        return;
    StarterProcess* p = takeFirstChild();
    dprintfx(D_STARTER, "%s Epilog process (%d) exited, process_count=%d.\n", Starter::step_id,
             p != nullptr ? p->pid() : -1, children.count);
    statusMgr_->epilogComplete(p);
    delete p;
    stepComplete();
}

void JobMgr::stepComplete()
{
    statusMgr_->stepComplete();
    if (Starter::theStarter != nullptr)
        Starter::theStarter->exit(0);
}

// Removes the step's standard error file when nothing was written to it, working as the job owner
// so that the owner's file permissions apply.
void JobMgr::cleanupStdErr()
{
    if (masterTask_ == nullptr || step_ == nullptr)
        return;
    StepVars& v = step_->stepVars();
    if ((v.checkpoint_flags & 0x2) || v.std_err == "/dev/null" || v.std_err.empty())
        return;
    // A relative name is taken from the initial directory: "job.err" with "/home/u" gives
    // "/home/u/job.err".
    string path = v.std_err.data()[0] == '/' ? v.std_err : v.initial_dir + "/" + v.std_err;
    Credential* cred = jobmgr_owner(job_);
    Starter* s = Starter::theStarter;
    if (cred == nullptr || s == nullptr || cred->setUserEuid() != 0) {
        // The daemon identity is taken back even when the switch to the user failed, so no return
        // after the attempt leaves another identity in force.
        jobmgr_daemon_ids();
        return;
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link fails the regular file test below and stays,
    // even when its target is empty.
    int rc = lstat(path.data(), &st);
    if (rc != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s cleanupStdErr: cannot stat %s. rc=%d errno=%d [%s]\n", Starter::step_id, path.data(),
                 rc, e, strerror(e));
    } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
        rc = unlink(path.data());
        if (rc == 0) {
            dprintfx(D_ALWAYS, "%s cleanupStdErr: removing %s.\n", Starter::step_id, path.data());
        } else {
            int e = errno;
            dprintfx(D_ALWAYS, "%s cleanupStdErr: Error removing %s. rc=%d errno=%d [%s]\n", Starter::step_id,
                     path.data(), rc, e, strerror(e));
        }
    }
    jobmgr_daemon_ids();
}
