// The job-management handle and the spawn calls (see qvapi/job_info_api.h): a remote task
// started through the launcher's daemon of its machine.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/config_reader.h"
#include "qvapi/job_info_api.h"
#include "qvapi/munge_auth.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/stand_in_codes.h"
#include "stream.h"

namespace {

// Starts a task on another machine through that machine's daemon, in three calls that share one
// handle. qv_spawn_connect opens the connection and files a Spawn under a duplicated descriptor,
// which the caller passes back to the other two. qv_spawn_write sends the request once and marks
// the Spawn as written; qv_spawn_read insists on that mark, takes the Spawn out of the handle,
// reads the reply and tells the daemon to go on. The caller then reads the task's output from its
// own descriptor.
const qv_mask_t kClasses = D_ALWAYS | D_SEVERE;
const int kVersion = 340;
const int kConnectSeconds = 5;
const int kAnswerSeconds = 60;
// The request's form word: the task's output follows the answer as plain bytes.
const int kSpawnForm = 1;

// One spawn between its connect and its answer.
struct Spawn {
    QvConnection conn;
    std::string machine, step, command;
    // Set once the whole request has gone out; it turns away a second write, and a read that comes
    // before the write.
    bool written = false;
};

struct JobManagement {
    bool configured = false;
    int port = 9620;
    QvSenderIdentity id;
    // The key is a descriptor the caller owns, so erasing an entry drops the Spawn but leaves that
    // descriptor open.
    std::map<int, std::unique_ptr<Spawn>> spawns;   // by the caller's descriptor
};

// Returns rc unchanged so that a caller can report and leave in one statement; with a null error
// the text is dropped.
int fail(QvError** error, int rc, const std::string& text)
{
    if (error != nullptr)
        *error = QvError::fromText(kClasses, 1, nullptr, (text + "\n").c_str());
    return rc;
}

// The configuration the spawns need: the machines' addresses, the daemon's port, MUNGE.
void configure(JobManagement& m)
{
    if (m.configured)
        return;
    // Set before loading, so a failed load is not tried again for this handle and the port stays
    // 9620.
    m.configured = true;
    ConfigReader& c = ConfigReader::process();
    // A configuration the process has already loaded is used as it is; load runs only when the
    // count is still zero.
    if (c.loadCount() > 0 || c.load()) {
        for (const string& n : c.stanzaNames("machine")) {
            const ConfigStanza* st = c.findStanza("machine", n.data());
            if (st != nullptr)
                qv_names_register(n.data(), st->own("address"), st->own("alias"));
        }
        m.port = c.getInt("TAVO_STREAM_PORT", 9620);
        const char* ms = c.value("MUNGE_SOCKET");
        if (ms != nullptr)
            MungeAuth::setSocket(ms);
    }
    // The process's sender identity is taken, its kind changed to client, and the result both kept
    // for connectTcp and set for the process.
    m.id = qv_sender_identity();
    m.id.kind = PEER_KIND_CLIENT;
    qv_set_sender_identity(m.id);
}

// The spawn of descriptor fd in handle, or null.
Spawn* find_spawn(int version, void* handle, int fd)
{
    // A wrong version, a null handle and an unknown descriptor all give null, so write and read
    // report them with the same message.
    JobManagement* m = static_cast<JobManagement*>(handle);
    if (m == nullptr || version != kVersion)
        return nullptr;
    auto it = m->spawns.find(fd);
    return it == m->spawns.end() ? nullptr : it->second.get();
}

// An unlisted reply gets the default text; qv_spawn_read also prints the number, so its value is
// not lost.
const char* answer_text(int reply)
{
    switch (reply) {
    case QV_SPAWN_NO_TASK:
        return "the starter has no such task";
    case QV_SPAWN_NOTHING_READY:
        return "no task of the step is ready there";
    case QV_SPAWN_STEP_OVER:
        return "the step has ended there";
    case QV_SPAWN_PREEMPTED:
        return "the step is preempted";
    case QV_SPAWN_NOT_OWNER:
        return "the caller is not the owner of the step";
    case QV_SPAWN_NO_STARTER:
        return "no starter there runs the step";
    case QV_SPAWN_UNREACHABLE:
        return "the starter there cannot be reached";
    default:
        return "the answer is not known";
    }
}

}  // namespace

// The new handle belongs to the caller until it is passed to qv_end_job.
int qv_init_job(void** handle)
{
    if (handle == nullptr)
        return -1;
    *handle = new JobManagement();
    return 0;
}

// Spawns not yet read are destroyed with the handle. The descriptors given out by qv_spawn_connect
// are not closed here and stay with the caller.
void qv_end_job(void* handle)
{
    delete static_cast<JobManagement*>(handle);
}

int qv_spawn_connect(int version, void* handle, Step* step, QvMachine* machine, const char* command, QvError** error)
{
    if (version != kVersion)
        return fail(error, -1, "qv_spawn_connect: version " + std::to_string(version) + " is not supported.");
    if (handle == nullptr || step == nullptr || machine == nullptr || command == nullptr || *command == '\0')
        return fail(error, -1, "qv_spawn_connect: a job-management handle, a step, a machine and a command are needed.");
    JobManagement& m = *static_cast<JobManagement*>(handle);
    configure(m);
    std::unique_ptr<Spawn> sp(new Spawn);
    // The names are copied, so the Spawn does not depend on the step, the machine or the command
    // text after this call.
    sp->machine = machine->name.data();
    sp->step = step->id().data();
    sp->command = command;
    string official, address;
    // Either result may be empty; the machine's own name then stands in as the address to connect
    // to or as the receiver.
    qv_names_resolve(sp->machine.c_str(), official, address);
    std::string dest = address.empty() ? sp->machine : std::string(address.data());
    string receiver = official.empty() ? string(sp->machine.c_str()) : official;
    if (!sp->conn.connectTcp(dest.c_str(), m.port, QvReceiver{receiver, PEER_KIND_STARTD}, kConnectSeconds, m.id))
        return fail(error, -1,
                    "qv_spawn_connect: cannot reach the launcher's daemon of " + sp->machine + " (" + dest + ":" +
                        std::to_string(m.port) + "): " + sp->conn.error().data());
    // The caller gets its own descriptor of the connection: it keeps it after the spawn.
    int fd = fcntl(sp->conn.stream()->descriptor()->fd(), F_DUPFD_CLOEXEC, 1);
    // The duplicate is asked for at 1 or above, so a success is positive and cannot be confused
    // with the -1 of a failure.
    if (fd < 0)
        return fail(error, -1, "qv_spawn_connect: cannot duplicate the connection to " + sp->machine + ".");
    // If the caller closed an earlier descriptor without reading it, the system may give out the
    // same number again; the assignment then replaces the old Spawn.
    m.spawns[fd] = std::move(sp);
    return fd;
}

int qv_spawn_write(int version, int fd, void* handle, QvError** error)
{
    Spawn* found = find_spawn(version, handle, fd);
    if (found == nullptr || found->written)
        return fail(error, -1, "qv_spawn_write: descriptor " + std::to_string(fd) + " has no spawn to write.");
    JobManagement* m = static_cast<JobManagement*>(handle);
    Spawn& sp = *found;
    QvStream& s = *sp.conn.stream();
    // The limit is set on the stream here, before the request; qv_spawn_read uses the same stream
    // and sets none of its own.
    s.timeout_interval(kAnswerSeconds);
    string step(sp.step.c_str()), command(sp.command.c_str());
    int taskId = -1, form = kSpawnForm;
    // Step, task id, command and form go out in this order, which the receiving side has to match.
    // The first failure stops the chain.
    if (!sp.conn.writeHeader(QV_CODE_SPAWN_TASK, (1u << 28) | (4u << 24) | QV_CODE_SPAWN_TASK) || !s.route(step) ||
        !s.route(taskId) || !s.route(command) || !s.route(form) || !s.endofrecord(TRUE)) {
        // The name is copied first because the erase destroys the Spawn that sp refers to. After a
        // failed send, a new attempt has to begin with qv_spawn_connect.
        std::string machine = sp.machine;
        m->spawns.erase(fd);
        return fail(error, -2,
                    "qv_spawn_write: cannot send the task of step " + std::string(step.data()) + " to " + machine + ".");
    }
    sp.written = true;
    return 0;
}

int qv_spawn_read(int version, int fd, void* handle, QvError** error)
{
    Spawn* found = find_spawn(version, handle, fd);
    if (found == nullptr || !found->written)
        return fail(error, -1, "qv_spawn_read: descriptor " + std::to_string(fd) + " has no spawn to read.");
    // The spawn ends here whatever the answer: its own end of the connection is closed.
    JobManagement* m = static_cast<JobManagement*>(handle);
    // Moving the Spawn out before the erase keeps the connection usable for the rest of this
    // function; every return below then destroys it.
    std::unique_ptr<Spawn> sp = std::move(m->spawns[fd]);
    m->spawns.erase(fd);
    QvStream& s = *sp->conn.stream();
    s.decode();
    int reply = -100;
    if (!s.route(reply))
        return fail(error, -2, "qv_spawn_read: the launcher's daemon of " + sp->machine + " did not answer.");
    s.skiprecord();
    // Negative replies are returned as they are and positive ones become -3, so a reply of 1
    // cannot be taken for the success value 1.
    if (reply != 0)
        return fail(error, reply < 0 ? reply : -3,
                    "qv_spawn_read: the launcher's daemon of " + sp->machine + " did not start the task of step " +
                        sp->step + ": " + answer_text(reply) + " (" + std::to_string(reply) + ").");
    // Nothing follows the answer until the daemon is told to go on, so no output is left
    // behind in this stream's buffer when the caller reads the descriptor itself.
    s.encode();
    int go = 1;
    if (!s.route(go) || !s.endofrecord(TRUE))
        return fail(error, -2, "qv_spawn_read: the connection to " + sp->machine + " broke off.");
    return 1;
}
