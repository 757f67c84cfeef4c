// SendExecutable (59), SendCredentials (81) and the step's credential proxy.
#include "serve_starter.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>

#include "inbound_transactions.h"
#include "job_arrival.h"
#include "job_step.h"
#include "machine.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/credential.h"
#include "qvapi/file_desc.h"
#include "qvapi/net_file.h"
#include "qvapi/peer_identity.h"
#include "qvapi/step_parts.h"
#include "qvapi/thread.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "spool.h"

namespace {

// Serves a starter's requests for its step's executable and for the credential of the step's job.
// Each do_command reads a step id, finds the step, and checks through qm_requester_serves_step
// that the caller's identity, taken from the current thread, belongs to a daemon on one of the
// step's machines. Only then does it turn the stream to writing. The found step is held by a
// reference that each later way out must release. The executable goes out as a status code and
// then the file, under a shared lock; the credential goes out as one routed element.
const PeerIdentity* caller_identity()
{
    Thread* self = Thread::origin_thread != nullptr ? Thread::self() : nullptr;
    return self != nullptr ? self->identity : nullptr;
}

const char* requester_name(InboundTransAction* t)
{
    // The name comes from the peer's identity, not from anything in the request, and is used for
    // log messages.
    const PeerIdentity* id = caller_identity();
    (void)t;
    return id != nullptr ? id->machine.data() : "unknown";
}

}  // namespace

bool qm_requester_serves_step(ScheddStep* ss, const PeerIdentity* caller)
{
    // Being a daemon is not enough: the peer must be authenticated too, and a missing step or
    // identity counts as a refusal.
    if (ss == nullptr || caller == nullptr || !caller->authenticated || !caller->isDaemon())
        return false;
    // One matching machine is enough. Null entries, or a null array with a nonzero size, are
    // passed over, and a step with no machines serves nobody.
    for (int i = 0; i < ss->machineArraySize; i++) {
        QvMachine* m = ss->machines != nullptr ? ss->machines[i] : nullptr;
        if (m != nullptr && m->nameCompare(caller->machine) == 0)
            return true;
    }
    return false;
}

int qm_step_executable_index(Step* step)
{
    if (step == nullptr)
        return 0;
    // Remembers the first task as a fallback while the search for type 1 goes on through all
    // nodes. If the first node has a type 2 task with index 3 and the second a type 1 task with
    // index 1, the result is 1; without the type 1 task it is 3.
    Task* first = nullptr;
    UiLink<Node>* nc = nullptr;
    while (Node* n = step->nodes.list.next(nc)) {
        // A new null cursor for each node, so that its task list is read from the start.
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks.list.next(tc)) {
            if (t->type == 1)
                return t->task_vars.executable_index;
            if (first == nullptr)
                first = t;
        }
    }
    return first != nullptr ? first->task_vars.executable_index : 0;
}

// ---- SendExecutable (59) ----

void SendExecutableInboundTransaction::do_command()
{
    static const char* const label = "virtual void SendExecutableInboundTransaction::do_command()";
    qm_record_served(this, "SendExecutableInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    s.decode();
    status = s.route(step_id);
    if (!status) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Cannot receive step id.\n");
        return;
    }
    ScheddStep* ss = qm_arrival_services().findStep(d, step_id, "SendExCmd::do_command->findStep");
    // A step record may exist without its step; the reference must then still be given back, which
    // is why it is tested again here.
    if (ss == nullptr || ss->step == nullptr) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Invalid step %s.\n", step_id.data());
        if (ss != nullptr)
            ss->rel_stepRef(label);
        return;
    }
    if (!qm_requester_serves_step(ss, caller_identity())) {
        // Not one of the step's machines: no answer, as for an unknown step.
        dprintfx(D_ALWAYS,
                 "SEND_EXECUTABLE: Step %s was requested by %s, which is not a daemon on a machine of the step.\n",
                 step_id.data(), requester_name(this));
        ss->rel_stepRef(label);
        return;
    }
    dprintfx(D_PERF, "@@@  SEND_EXECUTABLE to starter stepid %s\n", step_id.data());
    Job* job = ss->step->job();
    // The path is built from the job's queue key and the executable's index, with key 0 when the
    // step has no job.
    int key = job != nullptr ? job->queue_key : 0;
    string path = qm_executable_path(d->spool_dir, key, qm_step_executable_index(ss->step));

    // Shared hold: the spool clean-up waits until the transfer ends.
    Semaphore& exeLock = ss->step->executable_lock;
    dprintfx(D_LOCKING, "%s: Getting share of executable lock, value = %d\n", label, exeLock.value());
    exeLock.pr();
    dprintfx(D_LOCKING, "%s: Got share of executable lock, value = %d\n", label, exeLock.value());
    // Becomes 1 only once the file is open, so the starter is never promised a file that could not
    // be opened; a file that is found but fails to open leaves it at 0.
    int code = 0;
    FileDesc* fd = nullptr;
    struct stat st;
    if (stat(path.data(), &st) == 0) {
        fd = FileDesc::open(path.data(), O_RDONLY);
        if (fd != nullptr)
            code = 1;
    } else {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find executable.\n", step_id.data());
    }
    // Drops what is left of the request record before the stream turns to writing.
    s.skiprecord();
    s.encode();
    status = xdr_int(s.xdr(), &code);
    if (!status) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n", step_id.data());
    } else {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n", step_id.data());
        // Ends the record and sends it now, so the status code leaves before the file data starts.
        status = s.endofrecord(TRUE);
    }
    if (code == 0) {
        dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n", step_id.data(),
                 path.data(), "");
    } else if (status) {
        // fd cannot be null here, since a nonzero code means the open succeeded. The file is sent
        // only if the status code went out.
        long long n = NetFile::send(s, *fd);
        if (n < 0)
            dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n", step_id.data(),
                     path.data(), errno);
        else
            dprintfx(D_SCHEDD, "SEND_EXECUTABLE: Step %s sent exectuable file (%llu bytes).\n", step_id.data(),
                     static_cast<unsigned long long>(n));
    }
    if (fd != nullptr) {
        fd->close();
        delete fd;
    }
    dprintfx(D_LOCKING, "%s: Releasing executable lock, value = %d\n", label, exeLock.value());
    // The semaphore lives in the step, so it is released before the reference: giving up the
    // reference first could let the step go while its lock is still in use.
    exeLock.v();
    ss->rel_stepRef(label);
}

// ---- SendCredentials (81) ----

void SendCredentialsInboundTransaction::do_command()
{
    static const char* const label = "virtual void SendCredentialsInboundTransaction::do_command()";
    qm_record_served(this, "SendCredentialsInboundTransaction");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    s.decode();
    status = s.route(step_id);
    if (!status) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Cannot receive step id from %s. errno = %d.\n", requester_name(this),
                 errno);
        return;
    }
    dprintfx(D_PERF, "@@@ SendCredentials stepid %s\n", step_id.data());
    ScheddStep* ss = qm_arrival_services().findStep(d, step_id, "SendCredCmd::do_command->findStep");
    // Only a missing record ends the request here. A record without a step goes on with a null job
    // and credential, fails the checks below and reaches the release at the end.
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to find step %s requested by %s.\n", step_id.data(),
                 requester_name(this));
        return;
    }
    Job* job = ss->step != nullptr ? ss->step->job() : nullptr;
    Credential* cred = job != nullptr ? job->credential() : nullptr;
    // The checks end the exchange without an answer and without a message. The DCE and NMSEC
    // services groups cannot be checked in this build, so with either mechanism configured
    // nobody is served. A credential that needs a proxy process is sent only once the step
    // has one.
    bool ok = cred != nullptr && qm_requester_serves_step(ss, caller_identity());
    string mechanism = ConfigReader::process().get("SECURITY_MECHANISM", "");
    if (ok && (strcasecmp(mechanism.data(), "DCE") == 0 || strcasecmp(mechanism.data(), "NMSEC") == 0))
        ok = false;
    // Placed last because it can start a process: a caller refused by an earlier test never causes
    // that. A negative result withholds the credential.
    if (ok && cred->proxy_flag != 0 && ss->startProxy() < 0)
        ok = false;
    if (ok) {
        s.skiprecord();
        s.encode();
        // The low byte 0x51 is 81, this transaction's code.
        s.setRouteFlag(0x25000051u);
        Element* e = cred;
        status = s.route(e);
        if (status)
            status = s.endofrecord(TRUE);
        if (!status)
            dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n", requester_name(this),
                     step_id.data());
    }
    // Served, refused and failed requests all meet here, so the reference from findStep is
    // released once.
    ss->rel_stepRef(label);
}
