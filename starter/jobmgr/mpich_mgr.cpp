// The MPICH job manager's set-up and end: the master listener and MpichReady, the removal
// of the old output files, the master port of the other nodes, the machine file, the MPICH
// variables of the environment, the end of the process manager, the clean-up and the
// start mail.
#include "mpich_mgr.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "element.h"
#include "job_mgr_ids.h"
#include "job_step.h"
#include "listen.h"
#include "mailer.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/credential.h"
#include "qvapi/dispatcher.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/step_parts.h"
#include "qvapi/thread.h"
#include "starter.h"
#include "starter_outbound.h"
#include "starter_text.h"
#include "status_mgr.h"
#include "stream.h"

// Set by the constructor and cleared by the destructor; mpich_listener_admits, a free function,
// finds the manager through it.
MpichMgr* MpichMgr::theMpichMgr = nullptr;

// Port, manager pid and manager socket start at -1, meaning not known yet, because 0 would be a
// valid descriptor.
MpichMgr::MpichMgr(Job* job)
    : ParallelMgr(job), masterPort(-1), taskExitStatus(), masterListener(nullptr), totalTaskCount(0),
      exitedTaskCount(0), stepComplete(0), managerPid(-1), masterMachine(nullptr), managerSocket(-1),
      unredirectedTasks(0), terminateSent(0), machineFilePath(), stepIdText()
{
    theMpichMgr = this;
}

MpichMgr::~MpichMgr()
{
    // The master machine belongs to the machine table (allocate hands out no reference);
    // the listener stays registered with the dispatcher for the life of the process.
    masterMachine = nullptr;
    if (managerSocket >= 0)
        ::close(managerSocket);
    managerSocket = -1;
    // A manager created later may have taken over the pointer; its entry must survive the end of
    // this one.
    if (theMpichMgr == this)
        theMpichMgr = nullptr;
}

// ---------------------------------------------------------------------------------------
// The master node's set-up

string MpichMgr::stdPath(const string& name) const
{
    // With initial_dir "/home/u", "out" becomes "/home/u/out" and "/tmp/out" stays as it is.
    if (name.length() > 0 && name.data()[0] == '/')
        return name;
    return step_->stepVars().initial_dir + "/" + name;
}

// Best effort: the caller learns nothing of a failure, and a missing file is only a debug message,
// as on a step's first run.
void MpichMgr::removeOldFile(const string& name, const char* what)
{
    static const char* const fn = "virtual int MpichMgr::masterSetup(QvMachine*)";
    if (name.empty())
        return;
    string path = stdPath(name);
    if (strcmp(path.data(), "/dev/null") == 0)
        return;
    dprintfx(D_FULLDEBUG, "%s: Remove the %s file (%s).\n", fn, what, path.data());
    // The files are the owner's: they are removed with the owner's rights only, so that no
    // file the owner could not remove goes.
    Credential* cred = jobmgr_owner(job_);
    // Keeps the error number before jobmgr_daemon_ids runs, which could change errno. If the
    // owner's ids cannot be taken, unlink is not tried and EPERM is reported.
    int e = 0;
    if (cred == nullptr || cred->setUserEuid() != 0)
        e = EPERM;
    else if (unlink(path.data()) != 0)
        e = errno;
    // Reached on success and failure alike, so the starter never goes on under the owner's ids.
    jobmgr_daemon_ids();
    if (e == ENOENT)
        dprintfx(D_FULLDEBUG, "%s: The %s file (%s) does not exits.\n", fn, what, path.data());
    else if (e != 0)
        dprintfx(D_ALWAYS, "%s: Cannot remove the %s file (%s): errno=%d [%s]\n", fn, what, path.data(), e,
                 strerror(e));
}

int MpichMgr::masterSetup(QvMachine* schedd)
{
    stepIdText = step_->id();
    StepVars& v = step_->stepVars();
    // Copied before the base set-up runs, so the removal below works with the names as they stood
    // on entry.
    string out = v.std_out, err = v.std_err;
    if (JobMgr::masterSetup(schedd) == 1)
        return 1;
    int port = setupListenSocket(string(""));
    if (port < 0) {
        string text = catalogText(19, 67, "%s: Cannot setup Master listen Port.\n", programName_);
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    masterPort = port;
    Starter* s = Starter::theStarter;
    // Reset first, so that a 1 found below stems from this transaction and not from an earlier
    // one.
    if (s != nullptr)
        s->transmitStatus = 0;
    if (schedd != nullptr)
        schedd->queueStreamSchedd(new MpichReadyOutboundTransaction(masterPort, &stepIdText));
    if (schedd == nullptr || (s != nullptr && s->transmitStatus == 1)) {
        string text = catalogText(19, 68, "%s: Cannot send Master listen Port to the schedd.\n", programName_);
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    dprintfx(D_STARTER, "%s: Mpich Master Port is %d.\n", "virtual int MpichMgr::masterSetup(QvMachine*)",
             masterPort);
    // The old files go only once the port has been reported; a set-up rejected above leaves them
    // in place.
    removeOldFile(out, "output");
    // The names are compared as written. If "out" and its absolute form name the same file, the
    // second removal just finds it missing.
    if (!(err == out))
        removeOldFile(err, "error");
    return 0;
}

namespace {

// Serves one connection per call and then registers the descriptor again. A failed accept skips
// the serving but not the registration, so the listener keeps working.
void master_listener_ready(void* data)
{
    InetListenInfo* info = static_cast<InetListenInfo*>(data);
    Starter* s = Starter::theStarter;
    if (info == nullptr || info->socket == nullptr || s == nullptr)
        return;
    FileDesc* conn = info->socket->accept(1);
    if (conn != nullptr)
        qv_serve_connection(s, conn, info, PEER_TRANSPORT_TCP);
    // Tested again because the serving in between may have changed the socket.
    if (info->socket != nullptr && info->socket->fd() >= 0)
        SingleThread::register_fd(info->socket->fd(), master_listener_ready, info);
}

}  // namespace

// The listener object is made on the first call and reused later. The result is -1 without a
// starter, a positive port or a socket.
int MpichMgr::setupListenSocket(const string&)
{
    if (masterListener == nullptr) {
        masterListener = new InetListenInfo();
        masterListener->port = -1;
    }
    Starter* s = Starter::theStarter;
    int port = s != nullptr ? s->enableMasterListenSocket(masterListener) : -1;
    if (port <= 0 || masterListener->socket == nullptr)
        return -1;
    // The listener is passed as the callback's data; listenerAdmits compares this same pointer to
    // recognise the master listener.
    SingleThread::register_fd(masterListener->socket->fd(), master_listener_ready, masterListener);
    return port;
}

bool MpichMgr::listenerAdmits(QvStream& s, void* data)
{
    if (masterListener == nullptr || data != static_cast<void*>(masterListener))
        return true;
    // Only the low 24 bits hold the command: 0x010000A8 yields 0xA8, which is 168.
    int code = static_cast<int>(s.routeFlag() & 0x00FFFFFF);
    // The peer's identity is read from the current thread. Without an origin thread there is none,
    // and the connection is refused as unauthenticated.
    Thread* self = Thread::origin_thread != nullptr ? Thread::self() : nullptr;
    const PeerIdentity* who = self != nullptr ? self->identity : nullptr;
    const char* why = nullptr;
    // The first failing test supplies the logged reason, so a wrong command is named before a
    // missing identity.
    if (code != 168)
        why = "only SendTaskStatusCmd (168) is served there";
    else if (who == nullptr || !who->authenticated || who->kind != PEER_KIND_STARTER)
        why = "the sender is not an authenticated starter";
    else {
        // The machine name must equal a host list entry exactly; with an empty list no starter is
        // admitted.
        bool known = false;
        for (int i = 0; i < hostList.size() && !known; i++)
            known = hostList[i] == who->machine;
        if (!known)
            why = "the sender's machine is not a host of the step";
    }
    if (why == nullptr)
        return true;
    string desc = who != nullptr ? who->describe() : string("an unauthenticated peer");
    dprintfx(D_ALWAYS, "%s Command %d from %s refused on the MPICH master port %d: %s.\n", Starter::step_id, code,
             desc.data(), masterPort, why);
    // The stream is already closed when false is returned, so the caller must not use it further.
    s.close_descriptor();
    return false;
}

bool mpich_listener_admits(QvStream& s, void* data)
{
    MpichMgr* m = MpichMgr::theMpichMgr;
    return m == nullptr || m->listenerAdmits(s, data);
}

// ---------------------------------------------------------------------------------------
// The other nodes: the master's host and port

void MpichMgr::setMasterHostPort(const string& host, int port)
{
    // taskExit on these nodes sends each status to masterMachine at this port; while the machine
    // is unset it only logs that nothing is sent.
    masterPort = port;
    Element* key = Element::allocate_string(host);
    masterMachine = QvMachine::allocate(*key);
    Element::discard(key);
    // The "Master_Starter" queue of the machine is made with its first transaction.
    dprintfx(D_STARTER, "%s: Mpich Master Host Name is %s , master_port number %d.\n",
             "virtual void MpichMgr::setMasterHostPort(String, int)", host.data(), port);
}

// ---------------------------------------------------------------------------------------
// The machine file and the environment

void MpichMgr::buildHostList()
{
    // The base fills hostList, from which the task count, the status table and the machine file
    // below are made, so it must run first.
    JobMgr::buildHostList();
    Starter* s = Starter::theStarter;
    string exec = s != nullptr ? s->execute_dir : string("");
    machineFilePath = exec + "/" + step_->id() + ".machinefile";
    // writeMachineFile takes no path argument, so the name has to be in place before the call.
    machineFile = machineFilePath;
    totalTaskCount = hostList.size();
    // One zeroed status per host entry, indexed by task id. With four entries the fourth counted
    // exit makes processTaskStatus call completeMpichStep.
    taskExitStatus.assign(static_cast<size_t>(totalTaskCount), 0u);
    int e = writeMachineFile();
    if (e != 0) {
        string text = catalogText(19, 55, "%1$s: 2512-940 Could not open machine file: %2$s, errno = %3$d.\n",
                                  programName_, machineFilePath.data(), e);
        stepError(text, MACHINE_REJECTED);
    }
    dprintfx(D_STARTER, "%s : TotalTaskCount: %d\n", "virtual void MpichMgr::buildHostList()", totalTaskCount);
}

int MpichMgr::setupComplete()
{
    ParallelMgr::setupComplete();
    setupUserEnvironment();
    return 0;
}

void MpichMgr::setupUserEnvironment()
{
    // Needs buildHostList to have run; before that the path is empty and the task total is 0.
    string host = string("QUORV_HOSTFILE=") + machineFilePath;
    environment.addUserVar(&host, statusFile_);
    string total = string("QUORV_TOTAL_TASKS=") + string(totalTaskCount);
    environment.addUserVar(&total, statusFile_);
    Starter* s = Starter::theStarter;
    string comm = string("QUORV_COMM_DIR=") + (s != nullptr ? s->commDir() : string(""));
    environment.addUserVar(&comm, statusFile_);
}

int MpichMgr::readyTasks()
{
    statusMgr_->readyMpichTasks();
    return 0;
}

// ---------------------------------------------------------------------------------------
// The end

bool MpichMgr::managerSignallable(int pid, bool group)
{
    // The pid is the number the process manager sent in runSlaveTask, so it is checked against the
    // running system before a signal goes out.
    const char* why = nullptr;
    Credential* cred = jobmgr_owner(job_);
    struct stat st;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d", pid);
    // For kill, 0 and -1 are not single processes: a group target made from pid 1 would be -1,
    // which reaches every process that may be signalled.
    if (pid <= 1)
        why = "it is not a process id that may be signalled";
    else if (cred == nullptr || stat(path, &st) != 0)
        why = "no such process";
    else if (st.st_uid != static_cast<uid_t>(cred->uid))
        why = "the process does not belong to the job owner";
    else if (group && getpgid(pid) != pid)
        why = "the process does not lead its process group";
    if (why == nullptr)
        return true;
    dprintfx(D_ALWAYS, "%s The MPICH process manager (pid %d) is not signalled: %s.\n", Starter::step_id, pid, why);
    return false;
}

void MpichMgr::completeMpichStep()
{
    if (managerSocket > 0) {
        ::close(managerSocket);
        managerSocket = -1;
    }
    // Signals go out only if a task was started here without socket I/O and the manager's pid is
    // known.
    if (unredirectedTasks == 1 && managerPid > 0) {
        bool group = getpgid(managerPid) == managerPid;
        if (managerSignallable(managerPid, group)) {
            // The effective uid is remembered so that root rights last only for the two kill
            // calls.
            uid_t saved = geteuid();
            if (saved != 0 && seteuid(0) != 0)
                dprintfx(D_ALWAYS, "%s Cannot become root to signal the process manager: errno=%d\n",
                         Starter::step_id, errno);
            // A negative target addresses the whole process group: leader 500 becomes -500.
            int target = group ? -managerPid : managerPid;
            dprintfx(D_STARTER, "%s Sending SIGCONT and SIGTERM to the MPICH process manager %s %d.\n",
                     Starter::step_id, group ? "process group" : "process", managerPid);
            // A stopped process would leave SIGTERM pending, so it is continued first.
            kill(target, SIGCONT);
            kill(target, SIGTERM);
            if (geteuid() != saved && seteuid(saved) != 0)
                dprintfx(D_ALWAYS, "%s Cannot set the effective uid back to %d: errno=%d\n", Starter::step_id,
                         static_cast<int>(saved), errno);
        }
    }
    unredirectedTasks = 0;
    exitedTaskCount = 0;
    // Tells masterTaskExit that a signal death of the manager is now the normal end, which it
    // records as status 0.
    stepComplete = 1;
}

void MpichMgr::cleanupJob()
{
    if (!machineFilePath.empty())
        dprintfx(D_STARTER, "%s: Removing machine file file: %s\n", "virtual void MpichMgr::cleanupJob()",
                 machineFilePath.data());
    // The removal itself (of the daemon account's own regular file only) is the parallel
    // manager's.
    ParallelMgr::cleanupJob();
}

// ---------------------------------------------------------------------------------------
// The start mail

void MpichMgr::sendStartupMail()
{
    Mailer* m = startupMailHeader();
    string exe = masterTask_ != nullptr ? masterTask_->taskVars().executable : string("");
    m->append_line("%18s %s\n", catalogText(20, 5, "Executable:").data(), exe.data());
    m->append_line("%18s %s\n", catalogText(20, 6, "Job Step Type:").data(), "MPICH Parallel");
    m->append_line("%18s %d\n", catalogText(20, 45, "Number of Tasks:").data(), hostList.size());
    // Cuts the heading at 30 characters, whereas the host lines below only pad to 30, so a longer
    // host name appears in full.
    m->append_line("%-30.30s\n", catalogText(20, 46, "Host Name:").data());
    m->append_line("%-30.30s\n", "------------------------------");
    for (int i = 0; i < hostList.size(); i++)
        m->append_line("%-30s\n", hostList[i].data());
    m->send();
    delete m;
}
