// The job manager's master set-up (run directory and the executable staged from the
// schedd), task attributes, the task list and host list, and the start mail's header.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "job_mgr.h"
#include "job_mgr_ids.h"
#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/credential.h"
#include "qvapi/mailers.h"
#include "qvapi/step_parts.h"
#include "starter.h"
#include "starter_outbound.h"
#include "starter_text.h"
#include "status_mgr.h"

namespace {

string base_name(const string& path)
{
    const char* p = path.data();
    const char* slash = strrchr(p, '/');
    return string(slash != nullptr ? slash + 1 : p);
}

// "Cannot create the <what> directory" (set 1, number 4).
string cannot_create(const char* program, const char* what, const string& path, int e)
{
    return catalogText(1, 4, "%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n", program,
                       what, path.data(), jobmgr_host(), (int)geteuid(), e, strerror(e));
}

}  // namespace

int JobMgr::masterSetup(QvMachine* schedd)
{
    Credential* cred = jobmgr_owner(job_);
    StepVars& v = step_->stepVars();
    if (step_->job_type == 1 && zobrStep() && writeJobInfoFile() != 0)
        return 1;
    // Only a step that is not checkpointed is staged into a run directory of its own; a
    // checkpointed one runs its executable where it is (no staging directory here).
    if (v.ckpt_mode != 2)
        return 0;
    if (cred->setUserEuid() != 0) {
        string text = catalogText(19, 46, "%s: Unable to set uid for user on %s.\n", programName_, jobmgr_host());
        text += cred->error_text;
        jobmgr_daemon_ids();
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    // Everything below works as the job owner; every way out takes the daemon account back.
    auto fail = [&](string text) {
        jobmgr_daemon_ids();
        stepError(text, MACHINE_REJECTED);
        return 1;
    };
    Starter* s = Starter::theStarter;
    string exec = s != nullptr ? s->execute_dir : string("");
    runDir_ = exec + "/" + step_->id();
    dprintfx(D_ALWAYS, "%s run_dir = %s\n", Starter::step_id, runDir_.data());
    executablePath_ = runDir_ + "/" + base_name(masterTask_->taskVars().executable);
    if (access(executablePath_.data(), F_OK) == 0)
        return fail(catalogText(19, 54,
                                "%1$s: 2512-939 The staged executable %2$s already exists on %3$s for the "
                                "checkpointable job step %4$s.\n",
                                programName_, executablePath_.data(), jobmgr_host(), step_->id().data()));
    // The execute directory is writable by every job owner: an existing entry of this name
    // is taken only when it is a real directory of the owner that nobody else can write.
    struct stat st;
    if (lstat(runDir_.data(), &st) == 0) {
        if (!S_ISDIR(st.st_mode) || st.st_uid != (uid_t)cred->uid || (st.st_mode & 022) != 0)
            return fail(cannot_create(programName_, "run", runDir_, EEXIST));
        dprintfx(D_ALWAYS, "%s The execute directory %s\n\talready exists from a previous run.\n", Starter::step_id,
                 runDir_.data());
        dprintfx(D_ALWAYS, "\tReusing the directory\n");
    } else if (mkdir(runDir_.data(), 0700) != 0) {
        return fail(cannot_create(programName_, "run", runDir_, errno));
    }
    if (chdir(runDir_.data()) != 0) {
        int e = errno;
        return fail(catalogText(1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                                programName_, "run", runDir_.data(), jobmgr_host(), (int)geteuid(), e,
                                strerror(e)));
    }
    // The staged file is made by the owner and never through a link; the schedd is asked
    // for it as the daemon account (the identity the schedd accepts from a starter).
    int flags = O_WRONLY | O_CREAT | O_TRUNC;
    int fd = ::open(executablePath_.data(), flags | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) {
        int e = errno;
        return fail(catalogText(1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", programName_,
                                executablePath_.data(), flags, e, strerror(e)));
    }
    jobmgr_daemon_ids();
    string error;
    if (s != nullptr)
        s->transmitStatus = 0;
    if (schedd != nullptr) {
        GetExecutableOutboundTransaction* t =
            new GetExecutableOutboundTransaction(this, step_, runDir_, executablePath_, &error);
        t->local_fd = fd;
        schedd->queueStreamSchedd(t);
    }
    ::close(fd);
    if (schedd == nullptr || (s != nullptr && s->transmitStatus == 1)) {
        if (error.empty())
            error = catalogText(19, 23, "%s: Cannot receive executable from Schedd\n", programName_);
        stepError(error, MACHINE_REJECTED);
        return 1;
    }
    return 0;
}

void JobMgr::setupTaskProcessAttrs()
{
    dprintfx(D_FULLDEBUG, "inside setup task process attrs.\n");
    // No processor sets in this build: nothing to set up or record.
}

void JobMgr::cleanupTaskProcessAttrs()
{
    // Nothing was allocated (no processor sets in this build).
}

int JobMgr::task_id_compare(void* instance, void* key)
{
    int id = static_cast<TaskInstance*>(instance)->index;
    int k = *static_cast<int*>(key);
    return id == k ? 0 : (id < k ? -1 : 1);
}

void JobMgr::buildTaskList()
{
    Job* full = fullJob_ != nullptr ? fullJob_ : job_;
    UiLink<Step>* sc = nullptr;
    Step* first = full != nullptr ? full->firstStep(sc) : nullptr;
    if (first == nullptr)
        return;
    UiLink<Node>* nc = nullptr;
    for (Node* node = first->nodes.list.next(nc); node != nullptr; node = first->nodes.list.next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* t = node->tasks.list.next(tc); t != nullptr; t = node->tasks.list.next(tc)) {
            UiLink<TaskInstance>* ic = nullptr;
            for (TaskInstance* ti = t->instances.list.next(ic); ti != nullptr; ti = t->instances.list.next(ic)) {
                int found = 0;
                for (int i = 0; i < taskTree.size() && !found; i++)
                    found = task_id_compare(taskTree[i], &ti->index) == 0;
                if (!found)
                    taskTree.insert(ti);
            }
        }
    }
    // Kept in task id order.
    for (int i = 1; i < taskTree.size(); i++)
        for (int j = i; j > 0 && task_id_compare(taskTree[j - 1], &taskTree[j]->index) > 0; j--)
            std::swap(taskTree[j - 1], taskTree[j]);
}

void JobMgr::buildHostList()
{
    for (int i = 0; i < taskTree.size(); i++) {
        TaskInstance* ti = taskTree[i];
        if (ti->index < 0 && taskTree.size() != 1)
            continue;
        hostList.insert(ti->machine_name);
    }
}

Mailer* JobMgr::startupMailHeader()
{
    Credential* cred = jobmgr_owner(job_);
    StepVars& v = step_->stepVars();
    string owner = cred != nullptr ? cred->user_name : job_->owner;
    LocalMailer* m = new LocalMailer();
    if (!v.notify_user.empty())
        m->initialize(v.notify_user, string(""), job_->job_name);
    else
        m->initialize(owner, job_->submit_host, job_->job_name);
    m->append_line("%s\n", catalogText(20, 1, "\nQuorvane Job Step: %s", step_->step_name.data()).data());
    m->append_line("%s\n", catalogText(20, 2, "Your job step, \"%s\" has started.\n", step_->id().data()).data());
    string credText;
    if (cred != nullptr)
        cred->mailMsg(programName_, credText);
    if (!credText.empty())
        m->append_line("%s\n", credText.data());
    m->append_line("%s\n", catalogText(20, 3, "Starter Information:").data());
    char when[64] = "";
    time_t t = static_cast<time_t>(job_->submit_time);
    ctime_r(&t, when);
    m->append_line("%18s %s", catalogText(20, 4, "Submitted:").data(), when);
    return m;
}

int JobMgr::writeJobInfoFile()
{
    Starter* s = Starter::theStarter;
    string path = (s != nullptr ? s->core_dir : string("")) + "/qvjob." + step_->id();
    Credential* cred = jobmgr_owner(job_);
    Job* full = fullJob_ != nullptr ? fullJob_ : job_;
    // Written as the owner: the directory may be shared by all users.
    int ok = cred != nullptr && cred->setUserEuid() == 0 && full != nullptr && full->writeJobToFile(path.data()) == 1;
    jobmgr_daemon_ids();
    if (!ok) {
        string text = catalogText(1, 16, "%1$s: 2512-016 Unable to write file %2$s.\n", programName_, path.data());
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    string entry = string("QUORV_JOBINFO_FILE=") + path;
    environment.addUserVar(&entry);
    return 0;
}
