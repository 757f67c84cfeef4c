// The starter's command table and its inbound transactions.
#include "starter_inbound.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "command_driver.h"
#include "context.h"
#include "element.h"
#include "job_mgr.h"
#include "job_step.h"
#include "machine.h"
#include "mpich_mgr.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/socket.h"
#include "starter.h"
#include "starter_ckpt.h"
#include "status_mgr.h"

namespace {

// The largest task instance count a tavo may report in one update.
const int kMaxTaskPids = 65536;

// Looks the job manager up afresh on each call and gives null while there is no starter or no
// manager, so callers test the result before using it.
JobMgr* manager()
{
    return Starter::theStarter != nullptr ? Starter::theStarter->job_manager : nullptr;
}

// The one line of a command that needs a job manager when there is none yet.
void no_manager(const char* command)
{
    dprintfx(D_ALWAYS, "%s %s: there is no job manager for this step yet; nothing is done.\n",
             Starter::step_id, command);
}

// Writes v as a record of its own. 1 or 0.
int send_int(QvStream& s, int v)
{
    // Switches the stream to writing, so a handler that has just decoded a command can answer at
    // once. It must first have consumed the rest of the incoming record, which is why handlers
    // call skiprecord before this.
    s.encode();
    if (!s.route(v))
        return 0;
    return s.endofrecord(TRUE) ? 1 : 0;
}

// The first step of the job, or null.
Step* first_step(Job* job)
{
    if (job == nullptr)
        return nullptr;
    // The null cursor makes firstStep begin at the head of the job's step list.
    UiLink<Step>* cur = nullptr;
    return job->firstStep(cur);
}

// How a job is named in the starter's messages: its first step's id, else its id.
string job_label(Job* job)
{
    Step* st = first_step(job);
    if (st != nullptr && !st->id().empty())
        return st->id();
    return job != nullptr ? job->id : string("");
}

bool is_child_of_this_process(pid_t pid)
{
    // Also catches the -1 that starter_command_allowed starts with, so a peer whose pid could not
    // be obtained is never taken for a child.
    if (pid <= 0)
        return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "re");
    if (f == nullptr)
        return false;
    char buf[512];
    // One byte is held back for the terminator written below, because strrchr and sscanf need a
    // closed string.
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    const char* close = strrchr(buf, ')');
    // Parsing starts after the last parenthesis. For "412 (a) b) S 77 ..." the rest is " S 77
    // ...", which gives state S and ppid 77; stopping at the first one would read "b" as the state
    // and then fail on the number.
    int ppid = -1;
    char state = 0;
    if (close == nullptr || sscanf(close + 1, " %c %d", &state, &ppid) != 2)
        return false;
    // A zombie still has its /proc entry and its parent, so the state is tested as well to accept
    // live children only.
    return ppid == static_cast<int>(getpid()) && state != 'Z';
}

}  // namespace

// Ends a command that has no implementation here: it logs the code with its name, or "Unknown"
// when the table has none, marks the transaction failed and closes the connection. className
// serves the message only.
void starter_not_supported(InboundTransAction* t, const char* className)
{
    int code = t->arrivalCode();
    const char* name = transaction_name(code);
    dprintfx(D_ALWAYS, "%s: %s (%d) is not supported by this build.\n", className,
             name != nullptr ? name : "Unknown", code);
    t->status = 0;
    // The body of the command is unread: the stream cannot be brought back to a record
    // boundary, so the connection ends here and the sender sees its failure.
    if (t->stream != nullptr)
        t->stream->close_descriptor();
}

// The child listener serves StarterFailure (87) from live children of this starter only.
static bool starter_command_allowed(QvStream& s, void* data)
{
    // Two checks in a row: mpich_listener_admits decides first for whatever listener data stands
    // for, then the extra rule applies only if data is the address of this starter's
    // child_listener. Commands from other listeners pass at that point.
    Starter* st = Starter::theStarter;
    if (!mpich_listener_admits(s, data))
        return false;
    if (st == nullptr || data != static_cast<void*>(&st->child_listener))
        return true;
    // The low 24 bits of the route flag hold the command code; the top byte is masked off. A flag
    // of 0x54000058, for example, gives 0x58, which is 88, SendJob.
    int code = static_cast<int>(s.routeFlag() & 0x00FFFFFF);
    uid_t uid = (uid_t)-1;
    // The uid and pid start as -1, so if the credentials are not filled in, the child test fails
    // and the command is refused.
    pid_t pid = -1;
    Socket::peer_credentials(s.descriptor(), &uid, nullptr, &pid);
    if (code == 87 && is_child_of_this_process(pid))
        return true;
    dprintfx(D_ALWAYS, "%s Command %d from pid %d (uid %d) refused on %s: only a child of this "
                       "starter may send StarterFailure there.\n",
             Starter::step_id, code, static_cast<int>(pid), static_cast<int>(uid),
             st->child_listener.path.data());
    s.close_descriptor();
    return false;
}

// Puts the admission check in front of CommandDriver. Being a static function, run can be entered
// in the command table like the driver's own run, and a refused command returns 0 before any
// transaction of type T is run.
template <class T>
struct StarterCommand {
    static int run(QvStream& s, Machine* m, void* data)
    {
        if (!starter_command_allowed(s, data))
            return 0;
        return CommandDriver<T>::run(s, m, data);
    }
};

// Ties each command code to its transaction. Entries go through StarterCommand; one registered
// with CommandDriver directly would skip starter_command_allowed, also on the child listener.
void Starter::initCommandTableEntries()
{
    registerCommand(75, "Ping", StarterCommand<PingInboundTransaction>::run);
    registerCommand(88, "SendJob", StarterCommand<SendJobInboundTransaction>::run);
    registerCommand(78, "JobLimit", StarterCommand<JobLimitInboundTransaction>::run);
    registerCommand(128, "JobStepCmd", StarterCommand<JobStepInboundTransaction>::run);
    registerCommand(87, "StarterFailure", StarterCommand<StartupFailureInboundTransaction>::run);
    registerCommand(64, "InitiateExecutable", StarterCommand<InitiateExecInboundTransaction>::run);
    registerCommand(31, "QueryJob", StarterCommand<QueryJobInboundTransaction>::run);
    registerCommand(89, "CompleteJob", StarterCommand<CompleteJobInboundTransaction>::run);
    registerCommand(94, "CkptOrder", StarterCommand<StarterCkptOrderInboundTransaction>::run);
    registerCommand(93, "CkptUpdate", StarterCommand<StarterCkptUpdateInboundTransaction>::run);
    registerCommand(95, "JobPreempt", StarterCommand<PreemptInboundTransaction>::run);
    registerCommand(96, "JobResume", StarterCommand<UnpreemptInboundTransaction>::run);
    registerCommand(122, "TaskInstancePidsUpdateCmd",
                    StarterCommand<TaskInstancePidsUpdateInboundTransAction>::run);
    registerCommand(151, "MvJobInfoCmd", StarterCommand<MvJobInfoInboundTransaction>::run);
    registerCommand(156, "MoveSpoolJobsCmd", StarterCommand<MoveSpoolJobsInboundTransaction>::run);
    registerCommand(163, "SendMasterPortCmd", StarterCommand<SendMasterPortInboundTransaction>::run);
    registerCommand(168, "SendTaskStatusCmd", StarterCommand<SendTaskStatusInboundTransaction>::run);
    registerCommand(188, "MvJobErrorCmd", StarterCommand<MvJobErrorInboundTransaction>::run);
}

// ---------------------------------------------------------------------------------------

void PingInboundTransaction::do_command()
{
    dprintfx(D_PERF, "@@@ Ping\n");
    // The reply is the whole exchange, so its result directly becomes the transaction's status.
    status = send_int(*stream, 1);
}

// Takes delivery of the job this starter is to run. The decoded job belongs to this method until
// assignJob, so the paths that refuse it, repeat it or fail to acknowledge it discard it.
void JobStepInboundTransaction::do_command()
{
    QvStream& s = *stream;
    Starter* st = Starter::theStarter;
    dprintfx(D_STARTER, "%s Received JOB STEP command.\n", Starter::step_id);
    // The low 24 bits are 0x80, which is 128, the code of JobStepCmd.
    s.setRouteFlag(0x45000080u);
    s.decode();
    Job* job = nullptr;
    int ok = Element::route_decode(s, job);
    s.skiprecord();
    dprintfx(D_PERF, "@@@ JobStepCmd jobid %s\n", job != nullptr ? job->id.data() : "");
    if (!ok || job == nullptr) {
        dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", Starter::step_id);
        // Records the failed delivery on the starter itself, in addition to this transaction's
        // status.
        if (st != nullptr)
            st->transmitStatus = 1;
        status = 0;
        s.close_descriptor();
        return;
    }
    // Whatever job the starter holds (with or without a manager), another one is refused.
    Job* current = st != nullptr ? st->job : nullptr;
    if (current == nullptr && manager() != nullptr)
        current = manager()->job();
    // Jobs are compared by id, not by pointer, since each delivery decodes a new object. The same
    // id therefore counts as a repeat and falls through to the acknowledgement.
    if (current != nullptr && !(current->id == job->id)) {
        dprintfx(D_ALWAYS, "%s Received job step %s from Startd while processing another job "
                           "step %s.\n",
                 Starter::step_id, job_label(job).data(), job_label(current).data());
        Element::discard(job);
        status = 0;
        // No acknowledgement: the startd sees its transaction fail.
        s.close_descriptor();
        return;
    }
    // The acknowledgement goes out before the job is assigned. If it cannot be sent, the job is
    // dropped, so the starter does not begin work on a delivery the startd never saw confirmed.
    if (!send_int(s, 1)) {
        dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
        Element::discard(job);
        status = 0;
        return;
    }
    status = 1;
    if (current != nullptr) {
        // A repeated delivery: acknowledged only.
        Element::discard(job);
        return;
    }
    // Reached only when no job was held before. After this call the method no longer discards the
    // job.
    if (st != nullptr)
        st->assignJob(job);
}

void SendJobInboundTransaction::do_command()
{
    QvStream& s = *stream;
    dprintfx(D_STARTER, "%s Received SEND JOB command.\n", Starter::step_id);
    dprintfx(D_PERF, "@@@ SendJob stepid %s\n", Starter::step_id);
    JobMgr* m = manager();
    Job* job = m != nullptr ? m->job() : nullptr;
    // Without a job there is nothing to send, and closing the connection lets the requester see a
    // failure instead of waiting for a record.
    if (job == nullptr) {
        no_manager("SendJob");
        status = 0;
        s.close_descriptor();
        return;
    }
    s.setRouteFlag(0x54000058u);
    s.encode();
    // route takes the pointer by reference and as an Element, so the job needs a separate variable
    // of that type.
    Element* e = job;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, "%s Could not route job, errno=%d.\n", Starter::step_id, errno);
        status = 0;
        return;
    }
    // The starter's pid follows the job in the same record; the receiver gets both only once
    // endofrecord has flushed them.
    int pid = static_cast<int>(getpid());
    if (!s.route(pid)) {
        dprintfx(D_ALWAYS, "%s Could not route pid %d, errno=%d.\n", Starter::step_id, pid, errno);
        status = 0;
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Could not send job, errno=%d.\n", Starter::step_id, errno);
        status = 0;
        return;
    }
    status = 1;
}

void JobLimitInboundTransaction::do_command()
{
    QvStream& s = *stream;
    dprintfx(D_STARTER, "%s Received JOB LIMIT command.\n", Starter::step_id);
    dprintfx(D_PERF, "@@@ JobLimit stepid %s\n", Starter::step_id);
    s.decode();
    int type = 0;
    if (!s.route(type)) {
        dprintfx(D_ALWAYS, "%s Could not receive limit type, errno=%d.\n", Starter::step_id, errno);
        status = 0;
        return;
    }
    // The limit record: resource code, hard and soft limit.
    int resource = 18;
    // These values are only starting points: the three reads must all succeed before anything is
    // stored, so a short record changes no limit of the step.
    long long hard = -1, soft = -1;
    if (!s.route(resource) || !s.route(hard) || !s.route(soft)) {
        dprintfx(D_ALWAYS, "%s Could not receive limit, errno=%d.\n", Starter::step_id, errno);
        status = 0;
        return;
    }
    s.skiprecord();
    // Set before the manager is looked up, so a missing job manager is logged but does not fail
    // the transaction.
    status = 1;
    Starter* st = Starter::theStarter;
    // The step comes from the starter's own job, not from the manager, so new limits are recorded
    // even while no job manager exists. Resource codes other than the three below change nothing.
    Step* step = first_step(st != nullptr ? st->job : nullptr);
    if (step != nullptr) {
        // 17 the CPU limit, 18 the wall clock limit, 19 the checkpoint time limit.
        if (resource == 17) {
            step->stepVars().cpu_limit.hard = hard;
            step->stepVars().cpu_limit.soft = soft;
        } else if (resource == 18) {
            step->stepVars().wall_clock_limit.hard = hard;
            step->stepVars().wall_clock_limit.soft = soft;
        } else if (resource == 19) {
            step->ckpt_hard_limit = hard;
            step->ckpt_soft_limit = soft;
        }
    }
    if (manager() == nullptr) {
        no_manager("JobLimit");
        return;
    }
    // st cannot be null here, because manager() returns a job manager only when theStarter is set.
    st->jobLimitExceeded(type);
}

void StartupFailureInboundTransaction::do_command()
{
    QvStream& s = *stream;
    dprintfx(D_ALWAYS, "%s Receiving startup failure message from child starter.\n",
             Starter::step_id);
    dprintfx(D_PERF, "@@@ StarterFailure %s\n", Starter::step_id);
    s.decode();
    int pid = 0;
    if (!s.route(pid)) {
        dprintfx(D_ALWAYS, "%s Could not receive process id from child Starter, errno=%d.\n",
                 Starter::step_id, errno);
        status = 0;
        return;
    }
    string text;
    if (!s.route(text)) {
        dprintfx(D_ALWAYS, "%s Could not receive startup error message from child Starter, "
                           "errno=%d.\n",
                 Starter::step_id, errno);
        status = 0;
        return;
    }
    s.skiprecord();
    JobMgr* m = manager();
    // The child is told 1 if a job manager will handle the failure and 0 if there is none. It is
    // answered before childStartupFailure runs, so it does not wait for that handling; if the
    // answer cannot be sent, the handling is skipped.
    if (!send_int(s, m != nullptr ? 1 : 0)) {
        dprintfx(D_ALWAYS, "%s Could not send acknowledgement child Starter, errno=%d.\n",
                 Starter::step_id, errno);
        status = 0;
        return;
    }
    status = 1;
    if (m == nullptr) {
        no_manager("StarterFailure");
        return;
    }
    dprintfx(D_FULLDEBUG, "%s Received startup failure message from child starter, pid=%d.\n",
             Starter::step_id, pid);
    m->childStartupFailure(pid, text);
}

// Nothing is read from or written to the stream here: the command's arrival is the whole order,
// and the manager does the work.
void InitiateExecInboundTransaction::do_command()
{
    dprintfx(D_STARTER, "%s Received INITIATE EXECUTABLE command.\n", Starter::step_id);
    dprintfx(D_PERF, "@@@ InitiateExecutable stepid %s\n", Starter::step_id);
    if (manager() == nullptr)
        no_manager("InitiateExecutable");
    else
        manager()->initiateExecOrder();
}

void CompleteJobInboundTransaction::do_command()
{
    dprintfx(D_STARTER, "%s Received COMPLETE JOB command.\n", Starter::step_id);
    dprintfx(D_PERF, "@@@ CompleteJob %s\n", Starter::step_id);
    if (manager() == nullptr)
        no_manager("CompleteJob");
    else
        manager()->completeOrder();
}

void PreemptInboundTransaction::do_command()
{
    dprintfx(D_STARTER, "%s Received PREEMPT JOB command.\n", Starter::step_id);
    dprintfx(D_PERF, "@@@ JobPreempt stepid %s\n", Starter::step_id);
    // A job manager without a status manager is treated like no manager at all, since the
    // preemption is carried out by the status manager.
    StatusMgr* sm = manager() != nullptr ? manager()->statusMgr() : nullptr;
    if (sm == nullptr)
        no_manager("JobPreempt");
    else
        sm->stepPreempt();
}

void UnpreemptInboundTransaction::do_command()
{
    dprintfx(D_STARTER, "%s Received UNPREEMPT JOB command.\n", Starter::step_id);
    dprintfx(D_PERF, "@@@ JobResume stepid %s\n", Starter::step_id);
    // Mirrors the lookup in the preempt handler, so a resume also needs both managers.
    StatusMgr* sm = manager() != nullptr ? manager()->statusMgr() : nullptr;
    if (sm == nullptr)
        no_manager("JobResume");
    else
        sm->stepUnpreempt();
}

void QueryJobInboundTransaction::do_command()
{
    QvStream& s = *stream;
    dprintfx(D_STARTER, "%s Received QUERY JOB command.\n", Starter::step_id);
    dprintfx(D_PERF, "@@@ QueryJob %s\n", Starter::step_id);
    s.decode();
    Element* parms = nullptr;
    if (!Element::route_decode(s, parms)) {
        dprintfx(D_ALWAYS, "%s Cannot receive query parms, errno=%d.\n", Starter::step_id, errno);
        status = 0;
        return;
    }
    // The query parameters are decoded only to move past them; their content does not affect the
    // reply, and the decoded object is released here.
    Element::discard(parms);
    s.skiprecord();
    s.encode();
    // With no full job the reply consists of the ending integer alone, so a client always has an
    // end to read and an empty answer differs from a broken connection.
    Job* full = manager() != nullptr ? manager()->fullJob() : nullptr;
    if (full != nullptr) {
        // The low 24 bits are 0x1F, which is 31, the code of QueryJob.
        s.setRouteFlag(0x5100001Fu);
        Element* e = full;
        if (!s.route(e)) {
            dprintfx(D_ALWAYS, "%s Cannot send job to client, errno=%d.\n", Starter::step_id,
                     errno);
            status = 0;
            return;
        }
    }
    // The integer 9 goes after the job, or in its place, in the same record. The element is
    // allocated here and discarded whether or not the send worked.
    Element* end = Element::allocate_int(9);
    int ok = s.route(end) && s.endofrecord(TRUE);
    Element::discard(end);
    if (!ok) {
        dprintfx(D_ALWAYS, "%s Cannot send ending integer indicator, errno=%d.\n",
                 Starter::step_id, errno);
        status = 0;
        return;
    }
    status = 1;
}

void TaskInstancePidsUpdateInboundTransAction::do_command()
{
    QvStream& s = *stream;
    dprintfx(D_PERF, "@@@ TaskInstancePidsUpdateCmd stepid %s\n", Starter::step_id);
    s.decode();
    int n = 0;
    if (!s.route(n)) {
        dprintfx(D_ALWAYS, "%s Could not receive process id from tavo, errno=%d.\n",
                 Starter::step_id, errno);
        status = 0;
        return;
    }
    // The count comes from the peer and sizes the vector below, so it is checked first: 0 to 65536
    // is accepted, 65537 or -1 is not. The pids that follow a refused count stay unread, hence the
    // closed connection.
    if (n < 0 || n > kMaxTaskPids) {
        dprintfx(D_ALWAYS, "%s Task instance count %d from tavo is not valid; the update is "
                           "refused.\n",
                 Starter::step_id, n);
        status = 0;
        s.close_descriptor();
        return;
    }
    // One slot more than needed keeps the vector non-empty, so pids.data() points to real storage
    // even when n is 0.
    std::vector<int> pids(static_cast<size_t>(n) + 1, 0);
    for (int i = 0; i < n; i++) {
        if (!s.route(pids[static_cast<size_t>(i)])) {
            dprintfx(D_ALWAYS, "%s Could not receive process id from tavo, errno=%d.\n",
                     Starter::step_id, errno);
            status = 0;
            return;
        }
    }
    s.skiprecord();
    // The pids are handed over before the acknowledgement, so a failed acknowledgement leaves the
    // update in force although the transaction ends with status 0.
    JobMgr* m = manager();
    if (m == nullptr)
        no_manager("TaskInstancePidsUpdateCmd");
    else
        m->updateTaskPids(pids.data(), n);
    if (!send_int(s, m != nullptr ? 1 : 0)) {
        dprintfx(D_ALWAYS, "%s Could not send acknowledgement tp tavo, errno=%d.\n",
                 Starter::step_id, errno);
        status = 0;
        return;
    }
    status = 1;
    // The list is built only if it will be logged, as it can have up to 65536 entries. Pids 501
    // and 502 give " Task[0]=501 Task[1]=502".
    if (m != nullptr && dprintf_flag_is_set(D_FULLDEBUG)) {
        string list;
        for (int i = 0; i < n; i++)
            list += string(" Task[") + string(i) + "]=" + string(pids[static_cast<size_t>(i)]);
        dprintfx(D_FULLDEBUG, "%s Received task instance pids %s from tavo.\n", Starter::step_id,
                 list.data());
    }
}

void SendMasterPortInboundTransaction::do_command()
{
    QvStream& s = *stream;
    dprintfx(D_STARTER, "%s Received MPICH SEND PORT command.\n", Starter::step_id);
    dprintfx(D_PERF, "@@@ SendMasterPortCmd stepid %s\n", Starter::step_id);
    // The port comes first and the host second, though setMasterHostPort takes them the other way
    // round. No acknowledgement is sent.
    s.decode();
    int port = 0;
    if (!s.route(port)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Master port number, errno=%d.\n", Starter::step_id,
                 errno);
        status = 0;
        return;
    }
    string host;
    if (!s.route(host)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Master Host name, errno=%d.\n", Starter::step_id,
                 errno);
        status = 0;
        return;
    }
    s.skiprecord();
    status = 1;
    if (manager() == nullptr)
        no_manager("SendMasterPortCmd");
    else
        manager()->setMasterHostPort(host, port);
}

void SendTaskStatusInboundTransaction::do_command()
{
    QvStream& s = *stream;
    dprintfx(D_STARTER, "%s Received MPICH SEND TASK STATUS command.\n", Starter::step_id);
    s.decode();
    // The sender writes these in this order: task, exit status, limit. If any read fails, the
    // manager is told nothing, so it never sees a half-filled status.
    int task = 0, exit_status = 0, limit = 0;
    if (!s.route(task)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Task Id, errno=%d.\n", Starter::step_id, errno);
        status = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ SendTaskStatusCmd stepid %s\n", Starter::step_id);
    if (!s.route(exit_status)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Task Exit code, errno=%d.\n", Starter::step_id,
                 errno);
        status = 0;
        return;
    }
    if (!s.route(limit)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Task Limit Exceeded, errno=%d.\n", Starter::step_id,
                 errno);
        status = 0;
        return;
    }
    s.skiprecord();
    status = 1;
    if (manager() == nullptr) {
        no_manager("SendTaskStatusCmd");
        return;
    }
    // The reporting machine is not part of the message; it is taken from the connection's peer and
    // stays empty if there is no peer or key. The key is this method's to discard.
    string machine;
    Element* k = peer != nullptr ? peer->key() : nullptr;
    if (k != nullptr) {
        k->to_string(machine);
        Element::discard(k);
    }
    manager()->processTaskStatus(task, exit_status, machine, limit);
}

void MoveSpoolJobsInboundTransaction::do_command()
{
    QvStream& s = *stream;
    const char* id = Starter::step_id;
    dprintfx(D_PERF, "@@@ MoveSpoolJobsCmd stepid %s\n", id);
    s.decode();
    string host;
    if (!s.route(host)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not receive the schedd host.\n", id);
        status = 0;
        return;
    }
    s.skiprecord();
    dprintfx(D_FULLDEBUG,
             "(MOVE_SPOOL_JOBS) Step %s receiving request for move spool schedd host %s update.\n",
             id, host.data());
    // The new schedd host is kept in two places, the job object and the status file, and each is
    // tried independently. A failure in either is only logged; the sender still gets 1, which
    // confirms receipt and not that both were updated.
    JobMgr* m = manager();
    Job* job = m != nullptr ? m->job() : nullptr;
    if (job != nullptr)
        job->schedd_host = host;
    else
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not obtain job object for step %s.\n", id,
                 id);
    StatusMgr* sm = m != nullptr ? m->statusMgr() : nullptr;
    if (sm == nullptr)
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Could not obtain status manager for step %s.\n",
                 id, id);
    else if (sm->saveScheddHost(host) != 0)
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s Error updating status file with new schedd host.\n",
                 id);
    if (!send_int(s, 1)) {
        dprintfx(D_ALWAYS, "%s: %s could not send acknowledgement.\n",
                 "virtual void MoveSpoolJobsInboundTransaction::do_command()", id);
        status = 0;
        return;
    }
    status = 1;
}

// Meshvale partitions cannot exist on this build: the API process is told nothing.
static void meshvale_refused(InboundTransAction* t)
{
    dprintfx(D_ALWAYS, "%s Meshvale partitions are not supported by this build.\n",
             Starter::step_id);
    // Marks the transaction failed and ends the connection with the command body unread, so the
    // sender gets no reply record.
    t->status = 0;
    if (t->stream != nullptr)
        t->stream->close_descriptor();
}

void MvJobInfoInboundTransaction::do_command()
{
    // Logs which command came in and leaves the rest to the shared refusal.
    dprintfx(D_STARTER, "%s Receiving request for Meshvale job info.\n", Starter::step_id);
    meshvale_refused(this);
}

void MvJobErrorInboundTransaction::do_command()
{
    dprintfx(D_STARTER, "%s Receiving request for Meshvale job error.\n", Starter::step_id);
    meshvale_refused(this);
}

void MpichErrorInboundTransaction::do_command()
{
    QvStream& s = *stream;
    dprintfx(D_ALWAYS, "%s Receiving MpichErrorCmd from API.\n", Starter::step_id);
    s.decode();
    string text;
    if (!s.route(text)) {
        dprintfx(D_ALWAYS, "%s Could not receive  error_msg  from API, errno=%d.\n",
                 Starter::step_id, errno);
        status = 0;
        return;
    }
    s.skiprecord();
    // The acknowledgement value is 0 here, where other handlers in the table send 1, and it goes
    // out before the step is removed. If it fails, removeStep is not called.
    if (!send_int(s, 0)) {
        dprintfx(D_ALWAYS, "%s Could not send ack to API, errno=%d.\n", Starter::step_id, errno);
        status = 0;
        return;
    }
    status = 1;
    if (manager() == nullptr)
        no_manager("MpichErrorCmd");
    else
        manager()->removeStep(text);
}

void StarterCkptOrderInboundTransaction::do_command()
{
    dprintfx(D_PERF, "@@@ CkptOrder\n");
    StarterCkptParms* parms = new StarterCkptParms();
    // This reference keeps the order alive through ckptOrder and is dropped on every path at the
    // end, so the object must not be used here after rel_ref.
    parms->get_ref(nullptr);
    if (receiveData(parms) != 0) {
        dprintfx(D_ALWAYS, "%s Cannot receive checkpoint order, errno=%d.\n", Starter::step_id, errno);
        status = 0;
    } else if (manager() == nullptr) {
        no_manager("CkptOrder");
    } else {
        manager()->ckptOrder(parms);
    }
    parms->rel_ref(nullptr);
}

void StarterCkptUpdateInboundTransaction::do_command()
{
    dprintfx(D_PERF, "@@@ CkptUpdate\n");
    QvStream& s = *stream;
    // Null when there is no manager, no job or no step; the event is still received in full before
    // that is acted on.
    Step* step = manager() != nullptr ? first_step(manager()->job()) : nullptr;
    StarterCkptUpdateData* data = new StarterCkptUpdateData();
    data->get_ref(nullptr);
    if (receiveData(data) != 0) {
        dprintfx(D_ALWAYS, "%s Cannot receive checkpoint event, errno=%d.\n", Starter::step_id, errno);
        status = 0;
    } else if (step == nullptr) {
        no_manager("CkptUpdate");
    } else {
        data->processData(step);
        // Only a request is answered. This is the other half of
        // CkptUpdateOutboundTransaction::do_command, which reads one int after sending a request;
        // the incoming record is finished first, so that the stream can turn to writing.
        if (data->event == CkptUpdateData::REQUEST) {
            // The stream's end of record logs itself under D_STREAM.
            s.skiprecord();
            // A reply that cannot be sent fails the transaction, although the request itself has
            // already been processed.
            if (!send_int(s, data->accepted))
                status = 0;
        }
    }
    // Drops only this method's reference. If a hook passed the event to send_ckpt_event, the
    // queued transaction holds its own, so the event lives until that one is destroyed.
    data->rel_ref(nullptr);
}
