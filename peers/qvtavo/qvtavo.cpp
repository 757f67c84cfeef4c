// qvtavo: the parallel launcher's per-node daemon (one per machine, run as root).
//
//   qvtavo
//
// Listens on TAVO_STREAM_PORT at its machine's address; every connection is authenticated
// with MUNGE. SpawnTask (214): step id, task id, command (one record; task id -1 asks for the
// whole node). The daemon finds the step's starter by asking each $(COMM)/.<pid>_startd_sun
// for its job (QueryJob, 31), accepts the request only from the step's owner (the MUNGE uid
// against the job's credential), passes one end of a socket pair to the starter's
// .<pid>_pos_sun (76; 130 for the whole node) and runs the task start exchange on the other
// end. The command runs behind a one-line exec wrapper that writes "PID n" first; that pid
// goes to the starter with TaskInstancePidsUpdateCmd (122).
//
// The reply to the caller is one record with one int: the starter's answer (0 started, -1
// no such task, -2 already running or nothing ready, -8 step over, -13 preempted) or the
// daemon's own refusals: -20 the caller is not the step's owner, -21 no starter runs the
// step, -22 the starter could not be reached. After 0 the task's output follows, one record
// of one string per piece, and an empty string when the task's stream has ended.
// The spawn form (the qv_spawn calls) adds a form word 1 after the command: after 0 the
// daemon waits for the caller's go-ahead record (one int) and then sends the task's output
// as plain bytes, closing the connection when the task's stream has ended.
//
// With QV_TAVO_RECORD=FILE (record mode, for tests) no starter is asked: each SpawnTask
// appends "spawn <machine> step <id> task <n> form <f> uid <caller> command <text>" to FILE,
// is answered 0 and gets the output "spawned on <machine>\n".
//
// SpawnMpichTask (218) relays the MPICH task start exchange of qvmpichpm to the step's
// starter: the caller sends the step id; the daemon checks the owner as above, passes a
// socket to the starter with command 167 and relays the records both ways: the starter's
// master flag (or a refusal above, negative), the caller's request (the manager pid when the
// flag is 1, the command, the I/O flag) and the starter's reply (0, -7, -9). A task with
// socket I/O has its output relayed as for SpawnTask; otherwise the connection ends.
//
// Log lines go to standard output, each beginning with "TAVO: ".
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "element.h"
#include "job_step.h"
#include "listen.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/printer.h"
#include "qvapi/config_reader.h"
#include "qvapi/credential.h"
#include "qvapi/file_desc.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/socket.h"
#include "qvapi/thread.h"
#include "launcher_common.h"
#include "machine_listener.h"
#include "stream.h"

namespace {

enum { SPAWN_TASK = 214, SPAWN_MPICH_TASK = 218, QUERY_JOB = 31, TASK_PIDS_UPDATE = 122, MPICH_TASK_START = 167 };
enum { REFUSED_NOT_OWNER = -20, NO_STARTER = -21, STARTER_UNREACHABLE = -22 };

std::mutex g_log_mu;

void tavo_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void tavo_log(const char* fmt, ...)
{
    std::lock_guard<std::mutex> lock(g_log_mu);
    va_list ap;
    va_start(ap, fmt);
    fputs("TAVO: ", stdout);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// The pids each step's tasks reported, by task id (the starter takes them in ascending task
// id order).
std::mutex g_pids_mu;
std::map<std::string, std::map<int, int>> g_pids;

std::string comm_dir()
{
    char* v = param("COMM");
    std::string s = v != nullptr ? v : "";
    free(v);
    return s;
}

QvSenderIdentity as_startd()
{
    QvSenderIdentity id = qv_sender_identity();
    id.kind = PEER_KIND_STARTD;
    return id;
}

// The starter of stepId: its pid, the owner's uid from its job; false when none runs it.
bool find_starter(const std::string& stepId, int& pid, int& ownerUid)
{
    std::string comm = comm_dir();
    DIR* d = opendir(comm.c_str());
    if (d == nullptr) {
        tavo_log("cannot read the communication directory \"%s\": %s\n", comm.c_str(), strerror(errno));
        return false;
    }
    std::vector<int> pids;
    while (struct dirent* e = readdir(d)) {
        int p = 0;
        char tail[32] = "";
        if (sscanf(e->d_name, ".%d_startd_su%31s", &p, tail) == 2 && strcmp(tail, "n") == 0 && p > 0)
            pids.push_back(p);
    }
    closedir(d);
    for (int p : pids) {
        QvConnection conn;
        std::string path = comm + "/." + std::to_string(p) + "_startd_sun";
        if (!conn.connectUnix(path.c_str(), 5, as_startd())) {
            tavo_log("cannot reach starter %d: %s\n", p, conn.error().data());
            continue;
        }
        QvStream& s = *conn.stream();
        s.timeout_interval(30);
        Element* parms = Element::allocate_int(0);
        bool sent = conn.writeHeader(QUERY_JOB, (4u << 28) | (5u << 24) | QUERY_JOB) && s.route(parms) &&
                    s.endofrecord(TRUE);
        Element::discard(parms);
        if (!sent) {
            tavo_log("cannot ask starter %d for its job.\n", p);
            continue;
        }
        s.decode();
        s.setRouteFlag(0x5100001Fu);
        bool found = false;
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || e == nullptr) {
                tavo_log("the answer of starter %d cannot be read.\n", p);
                break;
            }
            Job* j = dynamic_cast<Job*>(e);
            if (j == nullptr) {
                if (!found)
                    tavo_log("starter %d sent no job.\n", p);
                Element::discard(e);
                break;
            }
            UiLink<Step>* cur = nullptr;
            Step* st = j->firstStep(cur);
            // The job's owner: the credential's uid, else the owner's name.
            Credential* cred = j->credential();
            struct passwd* pw = cred == nullptr ? getpwnam(j->owner.data()) : nullptr;
            if (st != nullptr && std::string(st->id().data()) == stepId && (cred != nullptr || pw != nullptr)) {
                ownerUid = cred != nullptr ? cred->uid : static_cast<int>(pw->pw_uid);
                found = true;
            }
            Element::discard(e);
        }
        conn.close();
        if (found) {
            pid = p;
            return true;
        }
    }
    return false;
}

// Connects to the starter's descriptor-passing socket and passes one end of a new socket
// pair; our end, or -1.
int pass_socket(int starterPid, int command)
{
    return launcher_pass_socket(comm_dir() + "/." + std::to_string(starterPid) + "_pos_sun", command);
}

// The task start exchange on our end of the passed socket; the starter's answer, or
// STARTER_UNREACHABLE when the exchange broke off.
int start_exchange(QvStream& s, int command, int taskId, const std::string& wrapped)
{
    string cmd(wrapped.c_str());
    int reply = STARTER_UNREACHABLE;
    if (command == 130) {
        s.decode();
        int first = 0;
        if (!s.route(first))
            return STARTER_UNREACHABLE;
        s.skiprecord();
        if (first != 0)
            return first;
        s.encode();
        if (!s.route(cmd) || !s.endofrecord(TRUE))
            return STARTER_UNREACHABLE;
    } else {
        s.encode();
        if (!s.route(taskId) || !s.route(cmd) || !s.endofrecord(TRUE))
            return STARTER_UNREACHABLE;
    }
    s.decode();
    if (!s.route(reply))
        return STARTER_UNREACHABLE;
    s.skiprecord();
    return reply;
}

void send_pids(int starterPid, const std::string& stepId)
{
    std::vector<int> pids;
    {
        std::lock_guard<std::mutex> lock(g_pids_mu);
        for (const auto& e : g_pids[stepId])
            pids.push_back(e.second);
    }
    QvConnection conn;
    std::string path = comm_dir() + "/." + std::to_string(starterPid) + "_startd_sun";
    int reply = -100;
    if (conn.connectUnix(path.c_str(), 5, as_startd())) {
        QvStream& s = *conn.stream();
        s.timeout_interval(30);
        int n = static_cast<int>(pids.size());
        bool ok = conn.writeHeader(TASK_PIDS_UPDATE, (4u << 28) | (5u << 24) | TASK_PIDS_UPDATE) && s.route(n);
        for (int& p : pids)
            ok = ok && s.route(p);
        if (ok && s.endofrecord(TRUE)) {
            s.decode();
            int r = 0;
            if (s.route(r))
                reply = r;
            s.skiprecord();
        }
        conn.close();
    }
    tavo_log("sent TaskInstancePidsUpdateCmd (122) with %d pids to starter %d: reply %d.\n",
             static_cast<int>(pids.size()), starterPid, reply);
}

bool send_int(QvStream& s, int v)
{
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

bool send_text(QvStream& s, const std::string& text)
{
    s.encode();
    string t(text.data(), static_cast<int>(text.size()));
    return s.route(t) && s.endofrecord(TRUE);
}

// Copies the task's output from its end of the passed socket to the caller, one record
// per piece and an empty string at the end. With pids, the wrapper's "PID n" line is taken
// off and the pid goes to the starter.
// The caller's end of a relay: records of one string each, or plain bytes (spawn form).
bool send_piece(QvStream& s, const std::string& piece, bool raw)
{
    if (!raw)
        return send_text(s, piece);
    FileDesc* d = s.descriptor();
    size_t at = 0;
    while (d != nullptr && at < piece.size()) {
        ssize_t n = ::send(d->fd(), piece.data() + at, piece.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return d != nullptr;
}

// The end of a relay: the empty record, or (spawn form) the connection closed.
void end_relay(QvStream& s, bool raw)
{
    if (raw)
        s.close_descriptor();
    else
        send_text(s, "");
}

// The spawn form's go-ahead from the caller; false when it did not come.
bool read_go_ahead(QvStream& s)
{
    s.decode();
    int go = 0;
    if (!s.route(go) || go != 1)
        return false;
    s.skiprecord();
    return true;
}

void relay_output(QvStream& s, QvStream& task, const std::string& stepId, int taskId, int starterPid, bool pids,
                  bool raw = false)
{
    // The task's output: the wrapper's "PID n" line first, then the rest as it comes.
    FileDesc* out = task.descriptor();
    out->set_timeout(0);
    std::string head;
    bool pidSeen = !pids;
    char buf[4096];
    for (;;) {
        int n = out->read(buf, sizeof buf, -1);
        if (n <= 0)
            break;
        std::string piece(buf, static_cast<size_t>(n));
        if (!pidSeen) {
            head += piece;
            size_t nl = head.find('\n');
            if (nl == std::string::npos)
                continue;
            int pid = 0;
            if (sscanf(head.c_str(), "PID %d", &pid) == 1 && pid > 0) {
                tavo_log("task %d of step %s has pid %d.\n", taskId, stepId.c_str(), pid);
                {
                    std::lock_guard<std::mutex> lock(g_pids_mu);
                    g_pids[stepId][taskId] = pid;
                }
                send_pids(starterPid, stepId);
            }
            pidSeen = true;
            piece = head.substr(nl + 1);
            if (piece.empty())
                continue;
        }
        if (!send_piece(s, piece, raw)) {
            end_relay(s, raw);
            return;
        }
    }
    if (!pidSeen && !head.empty())
        send_piece(s, head, raw);
    end_relay(s, raw);
    tavo_log("task %d of step %s: output ended.\n", taskId, stepId.c_str());
}


// Record mode: the request is appended to path, answered 0 and given one line of output.
void record_spawn(const char* path, QvStream& s, const std::string& stepId, int taskId, int form, int caller,
                  const char* command)
{
    const char* me = qv_local_hostname();
    {
        std::lock_guard<std::mutex> lock(g_log_mu);
        FILE* f = fopen(path, "a");
        if (f != nullptr) {
            fprintf(f, "spawn %s step %s task %d form %d uid %d command %s\n", me, stepId.c_str(), taskId, form,
                    caller, command);
            fclose(f);
        }
    }
    bool raw = form == 1;
    if (!send_int(s, 0) || (raw && !read_go_ahead(s)))
        return;
    send_piece(s, std::string("spawned on ") + me + "\n", raw);
    end_relay(s, raw);
}

// SpawnMpichTask (218).
int spawn_mpich_task(QvStream& s, Machine*, void*)
{
    s.decode();
    string stepText;
    if (!s.route(stepText)) {
        tavo_log("SpawnMpichTask request cannot be read.\n");
        return 0;
    }
    s.skiprecord();
    std::string stepId = stepText.data();
    Thread* t = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    const PeerIdentity* who = t != nullptr ? t->identity : nullptr;
    int caller = who != nullptr ? static_cast<int>(who->uid) : -1;
    tavo_log("SpawnMpichTask step %s from uid %d.\n", stepId.c_str(), caller);
    int starterPid = 0, owner = -1;
    if (!find_starter(stepId, starterPid, owner)) {
        tavo_log("no starter in %s runs step %s.\n", comm_dir().c_str(), stepId.c_str());
        send_int(s, NO_STARTER);
        return 1;
    }
    if (caller < 0 || caller != owner) {
        tavo_log("refused: uid %d is not the owner (uid %d) of step %s.\n", caller, owner, stepId.c_str());
        send_int(s, REFUSED_NOT_OWNER);
        return 1;
    }
    int fd = pass_socket(starterPid, MPICH_TASK_START);
    if (fd < 0) {
        tavo_log("cannot pass a socket to starter %d: %s.\n", starterPid, strerror(errno));
        send_int(s, STARTER_UNREACHABLE);
        return 1;
    }
    QvStream task(new FileDesc(fd), QV_SOCKET_UNIX);
    task.timeout_interval(30);
    // The starter's master flag, to the caller.
    int flag = 0;
    task.decode();
    if (!task.route(flag)) {
        tavo_log("starter %d sent no master flag.\n", starterPid);
        send_int(s, STARTER_UNREACHABLE);
        return 1;
    }
    task.skiprecord();
    if (!send_int(s, flag))
        return 1;
    // The caller's request, to the starter.
    s.decode();
    int pid = -1, io = 0;
    string command;
    if ((flag == 1 && !s.route(pid)) || !s.route(command) || !s.route(io)) {
        tavo_log("the MPICH task request for step %s cannot be read.\n", stepId.c_str());
        return 0;
    }
    s.skiprecord();
    task.encode();
    if ((flag == 1 && !task.route(pid)) || !task.route(command) || !task.route(io) || !task.endofrecord(TRUE)) {
        send_int(s, STARTER_UNREACHABLE);
        return 1;
    }
    // The starter's reply, to the caller.
    int reply = STARTER_UNREACHABLE;
    task.decode();
    if (task.route(reply))
        task.skiprecord();
    tavo_log("starter %d answered %d for an MPICH task (master flag %d, I/O flag %d).\n", starterPid, reply, flag,
             io);
    if (!send_int(s, reply) || reply != 0 || io == 0)
        return 1;
    relay_output(s, task, stepId, -1, starterPid, false);
    return 1;
}

// SpawnTask (214).
int spawn_task(QvStream& s, Machine*, void*)
{
    s.decode();
    string stepText, command;
    int taskId = 0;
    if (!s.route(stepText) || !s.route(taskId) || !s.route(command)) {
        tavo_log("SpawnTask request cannot be read.\n");
        return 0;
    }
    // The form word is there only in the spawn form.
    int form = 0;
    if (!s.route(form))
        form = 0;
    s.skiprecord();
    bool raw = form == 1;
    std::string stepId = stepText.data();
    Thread* t = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    const PeerIdentity* who = t != nullptr ? t->identity : nullptr;
    int caller = who != nullptr ? static_cast<int>(who->uid) : -1;
    tavo_log("SpawnTask step %s task %d form %d from uid %d.\n", stepId.c_str(), taskId, form, caller);
    if (const char* record = getenv("QV_TAVO_RECORD")) {
        record_spawn(record, s, stepId, taskId, form, caller, command.data());
        return 1;
    }
    int starterPid = 0, owner = -1;
    if (!find_starter(stepId, starterPid, owner)) {
        tavo_log("no starter in %s runs step %s.\n", comm_dir().c_str(), stepId.c_str());
        send_int(s, NO_STARTER);
        return 1;
    }
    if (caller < 0 || caller != owner) {
        tavo_log("refused: uid %d is not the owner (uid %d) of step %s.\n", caller, owner, stepId.c_str());
        send_int(s, REFUSED_NOT_OWNER);
        return 1;
    }
    int cmd = taskId == -1 ? 130 : 76;
    int fd = pass_socket(starterPid, cmd);
    if (fd < 0) {
        tavo_log("cannot pass a socket to starter %d: %s.\n", starterPid, strerror(errno));
        send_int(s, STARTER_UNREACHABLE);
        return 1;
    }
    QvStream task(new FileDesc(fd), QV_SOCKET_UNIX);
    task.timeout_interval(30);
    std::string wrapped = std::string("echo \"PID $$\"; exec ") + command.data();
    int reply = start_exchange(task, cmd, taskId, wrapped);
    tavo_log("starter %d answered %d for task %d (command %d).\n", starterPid, reply, taskId, cmd);
    if (!send_int(s, reply) || reply != 0)
        return 1;
    if (raw && !read_go_ahead(s)) {
        tavo_log("the caller of task %d of step %s did not go on.\n", taskId, stepId.c_str());
        return 1;
    }
    relay_output(s, task, stepId, taskId, starterPid, true, raw);
    return 1;
}

class TavoProcess : public MachineListenerProcess {
public:
    TavoProcess() : MachineListenerProcess("qvtavo") {}
    void initialize(int argc, char** argv) override
    {
        QvNetProcess::initialize(argc, argv);
        registerCommand(SPAWN_TASK, "SpawnTask", spawn_task);
        registerCommand(SPAWN_MPICH_TASK, "SpawnMpichTask", spawn_mpich_task);
    }
    void startThreads() override
    {
        int port = ConfigReader::process().getInt("TAVO_STREAM_PORT", 9620);
        std::string at;
        if (!listenAtMachine(port, at)) {
            tavo_log("cannot listen on %s:%d: %s\n", at.c_str(), port, strerror(errno));
            shutdown(2);
            return;
        }
        tavo_log("listening on %s:%d as %s.\n", at.c_str(), port, qv_local_hostname());
    }
};

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc != 1) {
        fprintf(stderr, "Usage: qvtavo\n");
        return 1;
    }
    TavoProcess process;
    run_machine_listener(process);
}
