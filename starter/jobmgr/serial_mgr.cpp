// The serial and Meshvale job managers.
#include "serial_mgr.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "job_step.h"
#include "mailer.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/step_parts.h"
#include "starter.h"
#include "starter_process.h"
#include "starter_text.h"
#include "status_mgr.h"

namespace {

// Builds the start-up mails of two job managers, records the master task's pid and handles the
// serial step's end and signals. Both mails start from startupMailHeader(), gain one aligned line
// per fact, and are sent and then deleted here. On the serial side initMasterTask goes through
// updateTaskPids before the base class takes over, and terminateTasks later finds the process
// among the children. A missing Starter or task gives empty text in the mails.
string master_executable(Task* t)
{
    return t != nullptr ? t->taskVars().executable : string("");
}

// The local machine's architecture and operating system: its record's, else the kernel's.
void machine_kind(string& arch, string& os)
{
    // Each field is settled on its own: a record with an architecture but no operating system
    // keeps the former, and only the latter comes from uname, as system name, space, release.
    Starter* s = Starter::theStarter;
    QvMachine* m = s != nullptr ? s->local_machine : nullptr;
    if (m != nullptr) {
        arch = m->architecture;
        os = m->opsys;
    }
    struct utsname u;
    if ((arch.empty() || os.empty()) && uname(&u) == 0) {
        if (arch.empty())
            arch = u.machine;
        if (os.empty())
            os = string(u.sysname) + " " + u.release;
    }
}

}  // namespace

void SerialMgr::sendStartupMail()
{
    Mailer* m = startupMailHeader();
    string arch, os;
    machine_kind(arch, os);
    Starter* s = Starter::theStarter;
    m->append_line("%18s %s\n", catalogText(20, 5, "Executable:").data(), master_executable(masterTask_).data());
    m->append_line("%18s %s\n", catalogText(20, 6, "Job Step Type:").data(), "NonParallel");
    m->append_line("%18s %s\n", catalogText(20, 7, "Machine Name:").data(),
                   s != nullptr ? s->host_name.data() : "");
    m->append_line("%18s %s\n", catalogText(20, 8, "Architecture:").data(), arch.data());
    m->append_line("%18s %s\n", catalogText(20, 9, "Operating System:").data(), os.data());
    m->send();
    delete m;
}

int SerialMgr::initMasterTask(TaskProcess* p)
{
    // getpid() names the process that runs this call, so that pid is on record before the base
    // class's set-up begins.
    int pid = getpid();
    updateTaskPids(&pid, 1);
    return JobMgr::initMasterTask(p);
}

void SerialMgr::updateTaskPids(int* pids, int)
{
    // The count is ignored and only pids[0] is read, so a non-null array must hold at least one
    // entry.
    if (masterTask_ == nullptr || pids == nullptr)
        return;
    UiLink<TaskInstance>* ic = nullptr;
    TaskInstance* ti = masterTask_->instances.list.next(ic);
    if (ti != nullptr)
        ti->pid = pids[0];
}

int SerialMgr::taskCompletes()
{
    // While the checkpoint program runs the job is not cleaned up; the result is 0 either way, so
    // a caller cannot tell the cases apart.
    if (statusMgr_ != nullptr && statusMgr_->ckptProgramRunning)
        return 0;
    cleanupJob();
    return 0;
}

void SerialMgr::terminateTasks(int sig)
{
    UiLink<StarterProcess>* cur = nullptr;
    for (StarterProcess* p = children.next(cur); p != nullptr; p = children.next(cur)) {
        // Signals the first master task that did start, with its whole process group, then stops
        // looking.
        if (p->type != StarterProcess::MASTER_TASK_PROCESS || p->startupFailed)
            continue;
        dprintfx(D_ALWAYS, "%s Sending signal %d to the serial process (%d).\n", Starter::step_id, sig, p->pid());
        p->signalProcessGroup(sig);
        return;
    }
}

void MeshvaleMgr::sendStartupMail()
{
    Mailer* m = startupMailHeader();
    Starter* s = Starter::theStarter;
    m->append_line("%18s %s\n", catalogText(20, 5, "Executable:").data(), master_executable(masterTask_).data());
    m->append_line("%18s %s\n", catalogText(20, 6, "Job Step Type:").data(), "Meshvale");
    m->append_line("%18s %s\n", catalogText(20, 48, "Front End Node:").data(),
                   s != nullptr ? s->host_name.data() : "");
    m->send();
    delete m;
}

int MeshvaleMgr::initMasterTask(TaskProcess* p)
{
    int rc = JobMgr::initMasterTask(p);
    Starter* s = Starter::theStarter;
    string comm = s != nullptr ? s->commDir() : string("");
    // setenv copies the value, so the local string may go; the final 1 replaces a value already
    // set.
    setenv("QUORV_COMM_DIR", comm.data(), 1);
    setenv("QUORV_STEP_ID", step_ != nullptr ? step_->id().data() : "", 1);
    // The pid report to the partition's library does not exist here.
    return rc;
}
