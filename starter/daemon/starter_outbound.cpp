// The starter's outbound transactions: the retry rules and each member's exchange.
#include "starter_outbound.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "element.h"
#include "job_mgr.h"
#include "job_step.h"
#include "machine_queue.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/credential.h"
#include "qvapi/net_file.h"
#include "qvapi/xdr_stream.h"
#include "starter.h"
#include "status_mgr.h"

namespace {
const char* starter_program()
{
    // Messages can be built before a Starter exists, hence the fixed fallback name.
    Starter* s = Starter::theStarter;
    return s != nullptr ? s->program_name : "Quorv_starter";
}

void set_transmit_status(int v)
{
    if (Starter::theStarter != nullptr)
        Starter::theStarter->transmitStatus = v;
}

// The end of a give-up: 1 on a TCP port, 2 (and the count back to 0) on a Unix path.
void gave_up(OutboundTransAction* t, int& count)
{
    // A transaction without a queue is treated like a port. The count is the caller's own
    // retry_count, so after a give-up on a path the same object has its full allowance again,
    // while on a port it stays past the limit.
    if (t->queue != nullptr && t->queue->queue_kind != MACHINE_QUEUE_PORT) {
        set_transmit_status(2);
        count = 0;
    } else {
        set_transmit_status(1);
    }
}

// One item of an exchange: when it did not go, logs "<step> Could not <what>, errno=N." and
// answers false, so the caller gives the transaction up.
bool went(bool ok, const char* what)
{
    // The argument is evaluated before the call, so errno is still what the failed route left.
    // Callers chain these checks with ||, which stops at the first failure and logs just that one.
    if (!ok)
        dprintfx(D_ALWAYS, "%s Could not %s, errno=%d.\n", Starter::step_id, what, errno);
    return ok;
}
}  // namespace

string starter_queue_peer(OutboundTransAction* t)
{
    // There is no identity to ask for without a queue, so the message ends in an empty path.
    if (t->queue == nullptr)
        return string("path ");
    return t->queue->identity();
}

// ---------------------------------------------------------------------------------------
// Retry rules

_reinit_rc StarterOutboundTransaction::reInit(int)
{
    // The count goes up before the test, so it numbers the failures so far. With a limit of 3,
    // failures 1, 2 and 3 return a retry and failure 4 gives up, which makes four attempts.
    retry_count++;
    const char* name = transaction_name(command_code);
    dprintfx(D_ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", Starter::step_id,
             name, retry_count);
    if (retry_count <= retry_limit)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS, "%s Failed to transmit %s outbound transaction to %s.\n", Starter::step_id,
             name, starter_queue_peer(this).data());
    gave_up(this, retry_count);
    return REINIT_GIVE_UP;
}

_reinit_rc StarterStatusOutboundTransaction::reInit(int)
{
    // This class derives directly from OutboundTransAction and does not inherit the base rule, so
    // a change to that rule has to be repeated here.
    retry_count++;
    dprintfx(D_ALWAYS, "%s Status outbound transaction failed, retry_count=%d.\n",
             Starter::step_id, retry_count);
    if (retry_count <= retry_limit)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS, "%s Failed to transmit status outbound transaction to %s.\n",
             Starter::step_id, starter_queue_peer(this).data());
    gave_up(this, retry_count);
    return REINIT_GIVE_UP;
}

_reinit_rc StartupFailureOutboundTransaction::reInit(int)
{
    // Starting from 3, the first two failures leave 2 and 1 and are retried; the third leaves 0
    // and gives up. Nothing is logged or recorded in the Starter here.
    remaining--;
    return remaining > 0 ? REINIT_RETRY : REINIT_GIVE_UP;
}

// The low byte of a wait status holds the signal and the core flag, the next byte the exit code.
// Exit code 1 is 0x0100, masks to 0 and gives up after one failure; a kill by signal 9 is 0x0009
// and is retried until the third failure.
_reinit_rc SendTaskStatusOutboundTransaction::reInit(int)
{
    retry_count++;
    dprintfx(D_ALWAYS, "%s Task Status Outbound transaction failed, retry_count=%d.\n",
             Starter::step_id, retry_count);
    // A task that exited normally is not worth a second attempt.
    if ((exit_status & 0xFF) == 0)
        return REINIT_GIVE_UP;
    if (retry_count <= retry_limit)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS, "%s Failed to transmit Task Status outbound transaction to %s.\n",
             Starter::step_id, starter_queue_peer(this).data());
    // Reached just for a task ended by a signal, since a normal exit has returned above. This rule
    // does not call gave_up, so transmitStatus keeps its earlier value.
    if (job_mgr != nullptr)
        job_mgr->removeOrder();
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------------------------------
// GetExecutable (59)

GetExecutableOutboundTransaction::GetExecutableOutboundTransaction(JobMgr* mgr, Step* s,
                                                                   const string& kept,
                                                                   const string& file,
                                                                   string* err)
    : StarterOutboundTransaction(59, 3), job_mgr(mgr), step(s), kept_text(kept),
      local_file(file), error(err), open_failed(0)
{
}

// The exchange is one record out with the step id, one record back with the answer, then the file.
// The local file is opened after a positive answer, so a refusal leaves an existing file
// untouched.
void GetExecutableOutboundTransaction::do_command()
{
    QvStream& s = *stream;
    string id = step != nullptr ? step->id() : string("");
    dprintfx(D_ALWAYS, "%s Sending request for executable to Schedd\n", Starter::step_id);
    s.encode();
    if (!s.route(id) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s GetExecutable failed, could not send job step id to Schedd, errno=%d.\n",
                 Starter::step_id, errno);
        status = 0;
        return;
    }
    // The stream works in one direction at a time: the request must be ended with its record
    // before the switch to decoding, or the peer would wait for the rest of it.
    s.decode();
    int answer = 0;
    if (!went(s.route(answer), "receive ack of step id from the Schedd")) {
        status = 0;
        return;
    }
    // A refusal is an ordinary failure here, with status 0, so reInit may have the request sent
    // again; SendJobStep treats its refusal as final.
    if (answer == 0) {
        s.skiprecord();
        dprintfx(D_ALWAYS, "%s Schedd could not locate executable for step, %s.\n",
                 Starter::step_id, id.data());
        status = 0;
        return;
    }
    // The file follows in a record of its own.
    s.skiprecord();
    int flags = O_WRONLY | O_CREAT;
    int fd = -1;
    if (local_fd >= 0) {
        // The duplicate lets the close at the end leave the caller's descriptor open for a further
        // attempt. Both share one file offset, so after a broken transfer the file is cut to zero
        // length and rewound; otherwise new bytes would follow the old ones.
        fd = fcntl(local_fd, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0 && (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)) {
            ::close(fd);
            fd = -1;
        }
    } else {
        // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
        // the mode is further reduced by the umask.
        fd = ::open(local_file.data(), flags | O_CLOEXEC | O_NOFOLLOW, 0775);
    }
    if (fd < 0) {
        // errno is saved first because formatting the message may change it.
        int e = errno;
        if (error != nullptr)
            dprintfToBuf(*error, D_ALWAYS | D_NLS | D_NOHEADER, 1, 3,
                         "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", starter_program(),
                         local_file.data(), flags, e, strerror(e));
        // Lets the caller tell a local file problem from a failed exchange, as both end with
        // status 0.
        open_failed = 1;
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "%s Opened executable file, %s\n", Starter::step_id, local_file.data());
    FileDesc f(fd);
    long long n = NetFile::receive(s, f);
    // Just a negative count is an error; a file of 0 bytes is received successfully.
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s Error receiving executable file, errno =%d.\n", Starter::step_id,
                 errno);
        status = 0;
    } else {
        dprintfx(D_FULLDEBUG, "%s Received executable file, received %s bytes.\n",
                 Starter::step_id, string(n).data());
        status = 1;
        s.skiprecord();
    }
    // Both outcomes come here, so the descriptor is released before another attempt opens or
    // duplicates one.
    f.close();
}

// ---------------------------------------------------------------------------------------
// StarterStatus (63)

StarterStatusOutboundTransaction::StarterStatusOutboundTransaction(Step* s, JobMgr* mgr)
    : OutboundTransAction(63, QV_SOCKET_STREAM), ack(-1), retry_count(0), retry_limit(3),
      job_mgr(mgr), step(s), buffer(), step_text(), state_name()
{
    sender_kind = ROUTE_KIND_STARTER;
    receiver_kind = ROUTE_KIND_STARTD;
    // The buffer starts out null because a failed encoding returns early, and the destructor then
    // frees a null pointer, which does nothing.
    buffer.dptr = nullptr;
    buffer.dsize = 0;
    if (step != nullptr)
        step_text = step->id();
    // The state name is fixed here along with the step, so a retry reports the state at
    // construction even if the manager has moved on since.
    StatusMgr* sm = mgr != nullptr ? mgr->statusMgr() : nullptr;
    state_name = sm != nullptr ? sm->stateName() : "Unknown";
    dprintfx(D_STARTER, "%s Preparing step buffer to send %s status to Startd\n",
             step_text.data(), state_name.data());
    QvMemoryStream ms;
    ms.setRouteFlag(0x5400003Fu);
    // A null step is caught by the first test below, before the stream sees the pointer.
    Element* e = step;
    if (step == nullptr || !ms.route(e) || !ms.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Failed to buffer step.\n", step_text.data());
        return;
    }
    // The buffer passes from the memory stream to this object, which frees it in its destructor.
    buffer = ms.take_buffer();
}

StarterStatusOutboundTransaction::~StarterStatusOutboundTransaction()
{
    free(buffer.dptr);
}

// Sends the step id and the encoded step in one record, then waits for the acknowledgement. It
// encodes nothing anew, so a retry does not depend on the step still being unchanged.
void StarterStatusOutboundTransaction::do_command()
{
    QvStream& s = *stream;
    const char* cmd = dprintf_command();
    dprintfx(D_ALWAYS, "%s Sending %s status to Startd\n", step_text.data(), state_name.data());
    s.encode();
    if (!s.route(step_text)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n", cmd,
                 step_text.data());
        status = 0;
        return;
    }
    // A copy of the datum: the stream must not free the snapshot that every attempt sends.
    datum d = buffer;
    // The copy covers the pointer and the size, not the bytes: both datums refer to the same
    // memory, which has to live as long as this transaction.
    if (!s.route(&d)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 50, "%1$s: 2539-424 Cannot send step %2$s.\n", cmd,
                 step_text.data());
        status = 0;
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 51,
                 "%1$s: 2539-425 Cannot send end of record for step %2$s.\n", cmd,
                 step_text.data());
        status = 0;
        return;
    }
    s.decode();
    // The value is kept in ack but not examined: receiving any acknowledgement counts as success.
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS | D_NLS, 28, 53,
                 "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n", cmd,
                 step_text.data());
        status = 0;
        return;
    }
    s.skiprecord();
    status = 1;
}

// ---------------------------------------------------------------------------------------
// GetCredentials (81)

GetCredentialsOutboundTransaction::GetCredentialsOutboundTransaction(JobMgr* mgr, Credential* c,
                                                                     const string& id)
    : StarterOutboundTransaction(81, 3), job_mgr(mgr), credential(c), step_text(id)
{
}

// Unlike GetExecutable, no separate answer comes first: the reply begins directly with the
// credential.
void GetCredentialsOutboundTransaction::do_command()
{
    QvStream& s = *stream;
    dprintfx(D_ALWAYS, "%s Sending request for credentials to Schedd\n", step_text.data());
    s.encode();
    if (!s.route(step_text) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s GetCredentials failed, could not send step id to Schedd, errno=%d.\n",
                 Starter::step_id, errno);
        status = 0;
        return;
    }
    s.decode();
    // A null credential ends like a failed decode, after the request has gone out. The result
    // lands in the caller's object, which must outlive the attempts.
    if (credential == nullptr || !Element::route_decode(s, credential)) {
        dprintfx(D_ALWAYS, "%s Error receiving credentials, errno =%d.\n", Starter::step_id, errno);
        status = 0;
        return;
    }
    s.skiprecord();
    dprintfx(D_FULLDEBUG, "%s Received credentials.\n", Starter::step_id);
    status = 1;
}

// ---------------------------------------------------------------------------------------
// StartupFailure (87)

StartupFailureOutboundTransaction::StartupFailureOutboundTransaction(const string& text,
                                                                     JobMgr* mgr)
    : OutboundTransAction(87, QV_SOCKET_STREAM), remaining(3), error_text(text), job_mgr(mgr)
{
    // Both ends are starters, so both route kinds are the same.
    sender_kind = ROUTE_KIND_STARTER;
    receiver_kind = ROUTE_KIND_STARTER;
}

void StartupFailureOutboundTransaction::do_command()
{
    QvStream& s = *stream;
    dprintfx(D_ALWAYS, "%s Sending startup failure message to parent Starter.\n", Starter::step_id);
    s.encode();
    // The pid is read at sending time, so it is that of the process doing the sending, even if the
    // object was built before a fork.
    int pid = static_cast<int>(getpid());
    if (!went(s.route(pid), "send process id to parent Starter") ||
        !went(s.route(error_text) && s.endofrecord(TRUE),
              "send startup error message to parent Starter")) {
        status = 0;
        return;
    }
    s.decode();
    // Read to learn that the parent took the message; its value does not affect the status.
    int ackv = 0;
    if (!went(s.route(ackv), "receive acknowledgement from parent Starter")) {
        status = 0;
        return;
    }
    s.skiprecord();
    status = 1;
}

// ---------------------------------------------------------------------------------------
// SendJobStep (88)

SendJobStepOutboundTransaction::SendJobStepOutboundTransaction(Job* j, const string* id,
                                                               int receiver)
    : StarterOutboundTransaction(88, 3), job(j), step_text(id)
{
    // The receiver also selects the route flag used to decode the reply.
    receiver_kind = receiver;
}

// Three steps follow the step id: an answer, the job itself, and an acknowledgement back to the
// peer. The id is held by pointer and must stay valid until the last attempt.
void SendJobStepOutboundTransaction::do_command()
{
    QvStream& s = *stream;
    const char* id = step_text != nullptr ? step_text->data() : "";
    dprintfx(D_ALWAYS, "%s Sending request for job step, %s.\n", Starter::step_id, id);
    s.encode();
    // A local copy is routed because the caller's id is const, while route can also fill its
    // argument when decoding.
    string text(id);
    if (!s.route(text)) {
        dprintfx(D_ALWAYS, "%s GetStep failed, could not send job step id, errno=%d.\n",
                 Starter::step_id, errno);
        status = 0;
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s GetStep failed, could not send job step id, errno=%d.\n",
                 Starter::step_id, errno);
        status = 0;
        return;
    }
    s.decode();
    int answer = 0;
    if (!went(s.route(answer), "receive ack of step id from the Startd")) {
        status = 0;
        return;
    }
    s.skiprecord();
    if (answer == 0) {
        // The peer refused the step id: no retry.
        dprintfx(D_ALWAYS, "%s Request for job step from Startd failed.\n", Starter::step_id);
        // Status 1 keeps the queue from asking reInit, so a caller must look at transmitStatus as
        // well: here status is 1, transmitStatus is 1 and the job has not been filled.
        set_transmit_status(1);
        status = 1;
        return;
    }
    // The flag has to be set before the decode and must match the peer that encoded the job.
    s.setRouteFlag(receiver_kind == ROUTE_KIND_SCHEDD ? 0x25000058u : 0x45000058u);
    if (job == nullptr || !Element::route_decode(s, job)) {
        dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", Starter::step_id);
        status = 0;
        return;
    }
    s.skiprecord();
    // The direction turns round once more for the acknowledgement. If it cannot be sent, the whole
    // exchange counts as failed although the job was decoded, and a retry decodes into the same
    // job again.
    s.encode();
    int one = 1;
    if (!s.route(one) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
        status = 0;
        return;
    }
    status = 1;
}

// ---------------------------------------------------------------------------------------
// SwitchTableFailure (92)

SwitchTableFailureOutboundTransaction::SwitchTableFailureOutboundTransaction(
    const string& a, const Vector<int>& w)
    : StarterOutboundTransaction(92, 3), adapter(a), windows(w)
{
    receiver_kind = ROUTE_KIND_STARTD;
}

void SwitchTableFailureOutboundTransaction::do_command()
{
    QvStream& s = *stream;
    string list;
    // This text is for the log line alone: windows 3 and 7 give "3 7 ". The peer receives the
    // vector itself.
    for (int i = 0; i < windows.size(); i++) {
        list += string(windows[i]);
        list += " ";
    }
    dprintfx(D_ALWAYS, "%s Sending Switch Table error ( adapter %s, windows %s) to startd.\n",
             Starter::step_id, adapter.data(), list.data());
    s.encode();
    // The three calls stop at the first failure and share one message, so the log does not tell
    // which of them failed.
    if (!s.route(adapter) || !s.route(windows) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS,
                 "%s: SwitchTableFailure, Could not send switch table failure (adapter %s) to "
                 "startd, errno=%d.\n",
                 Starter::step_id, adapter.data(), errno);
        status = 0;
        return;
    }
    s.decode();
    // The acknowledgement must arrive, but its value is not tested.
    int ackv = 0;
    if (!s.route(ackv)) {
        dprintfx(D_ALWAYS,
                 "%s: SwitchTableFailure, Could not receive switch table failure (adapter %s) "
                 "acknowledgement from the Startd, errno=%d.\n",
                 Starter::step_id, adapter.data(), errno);
        status = 0;
        return;
    }
    s.skiprecord();
    status = 1;
}

// ---------------------------------------------------------------------------------------
// UserTasksTerminated (117)

UserTasksTerminatedOutboundTransaction::UserTasksTerminatedOutboundTransaction(const string& id)
    : StarterOutboundTransaction(117, 10), step_text(id)
{
    // With its limit of 10 this report gets eleven attempts before the base rule gives up.
    receiver_kind = ROUTE_KIND_STARTD;
}

void UserTasksTerminatedOutboundTransaction::do_command()
{
    QvStream& s = *stream;
    dprintfx(D_FULLDEBUG, "%s Sending UserTasksTerminatedTx to startd.\n", Starter::step_id);
    s.encode();
    if (!went(s.route(step_text) && s.endofrecord(TRUE), "send step id to Startd")) {
        status = 0;
        return;
    }
    s.decode();
    int ackv = 0;
    // A lost acknowledgement repeats the whole report, so the peer may see the same step id more
    // than once.
    if (!went(s.route(ackv), "receive ack of step id from the Startd")) {
        status = 0;
        return;
    }
    s.skiprecord();
    status = 1;
}

// ---------------------------------------------------------------------------------------
// AvailableStarter (129)

AvailableStarterOutboundTransaction::AvailableStarterOutboundTransaction()
    : StarterOutboundTransaction(129, 3)
{
    receiver_kind = ROUTE_KIND_STARTD;
}

void AvailableStarterOutboundTransaction::do_command()
{
    QvStream& s = *stream;
    s.encode();
    receiver_kind = ROUTE_KIND_STARTD;
    int pid = static_cast<int>(getpid());
    dprintfx(D_ALWAYS, "Sending starter pid %d.\n", pid);
    if (!s.route(pid)) {
        dprintfx(D_ALWAYS, " could not send Starter Pid %d, errno=%d.\n", pid, errno);
        status = 0;
        return;
    }
    // No reply is read, so status 1 means that the record was sent, not that the startd acted on
    // it.
    status = s.endofrecord(TRUE) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// MpichReady (164), MpichTerminateStep (166)

MpichReadyOutboundTransaction::MpichReadyOutboundTransaction(int port, const string* id)
    : StarterOutboundTransaction(164, 4), master_port(port), step_text(id)
{
    // A limit of 4 allows five attempts.
    receiver_kind = ROUTE_KIND_SCHEDD;
}

void MpichReadyOutboundTransaction::do_command()
{
    QvStream& s = *stream;
    dprintfx(D_FULLDEBUG, "%s Sending MpichReadyCmd to schedd.\n", Starter::step_id);
    s.encode();
    // A null id is sent as an empty string. The id is held by pointer and read again at each
    // attempt, so it must outlive them.
    string id = step_text != nullptr ? *step_text : string("");
    if (!went(s.route(id), "send step id to schedd") ||
        !went(s.route(master_port), "send master_port  to schedd")) {
        status = 0;
        return;
    }
    status = s.endofrecord(TRUE) ? 1 : 0;
}

MpichTerminateStepOutboundTransaction::MpichTerminateStepOutboundTransaction(const string& e,
                                                                             const string& id)
    : StarterOutboundTransaction(166, 3), error_text(e), step_text(id)
{
    // The text and the id are copies owned by this object, so the caller's strings may go away
    // before a retry.
    receiver_kind = ROUTE_KIND_SCHEDD;
}

void MpichTerminateStepOutboundTransaction::do_command()
{
    QvStream& s = *stream;
    dprintfx(D_FULLDEBUG, "%s Sending MpichTerminateStepCmd to schedd.\n", Starter::step_id);
    s.encode();
    // The order is part of the exchange: step id first, then the text, in a single record.
    if (!went(s.route(step_text), "send step id to schedd") ||
        !went(s.route(error_text), "send error_msg  to schedd")) {
        status = 0;
        return;
    }
    status = s.endofrecord(TRUE) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// SendTaskStatus (168)

SendTaskStatusOutboundTransaction::SendTaskStatusOutboundTransaction(int task, int st, int limit,
                                                                     JobMgr* mgr)
    : StarterOutboundTransaction(168, 2), task_id(task), exit_status(st), limit_flag(limit),
      job_mgr(mgr)
{
    // A limit of 2 gives at most three attempts, as this class's own reInit applies it.
    receiver_kind = ROUTE_KIND_STARTER;
}

void SendTaskStatusOutboundTransaction::do_command()
{
    QvStream& s = *stream;
    dprintfx(D_FULLDEBUG, "%s Sending SendTaskStatusCmd to master Starter.\n", Starter::step_id);
    s.encode();
    if (!went(s.route(task_id), "send Task id to Starter") ||
        !went(s.route(exit_status), "send task Exit Status  to Master Starter")) {
        status = 0;
        return;
    }
    // This failure has no message of its own; the line that reInit logs is what shows it.
    if (!s.route(limit_flag)) {
        status = 0;
        return;
    }
    // The three numbers form one record and no reply is awaited, so success means just that the
    // record was sent.
    status = s.endofrecord(TRUE) ? 1 : 0;
}
