// qvapilisten: the launcher of an interactive job, as the schedd sees it.
//
//   qvapilisten [--complete] FILE
//
// Listens on a free port at this machine's address, submits FILE as an interactive job
// whose API port is that port (qvsubmit -i -p, from the directory of this program) and prints
//     qvapilisten: job <id> submitted, API port <port>.
// Every TrlEvent (29) that arrives (job id, step id, the step; MUNGE-authenticated, from a
// schedd only) prints
//     EVENT <job id> <step id> <state>
// and is answered 1. Connections that send nothing (the schedd's heartbeat probes) are
// closed without a word. With --complete, once every step of the job has ended, CompleteJob
// (89) goes to the schedd with the job id and the submission time; it prints
//     qvapilisten: CompleteJob reply <n>.
// and exits 0 when the reply is 0, else 1. Without it the program runs until it is killed.
// A spool move's MoveSpoolJobsCmd (156: job id, new schedd host; from a schedd only) for its
// own job prints
//     EVENT <job id> MOVED <host>
// and is answered 1 (another job's: 0); CompleteJob then goes to that schedd.
// Exit status 2: usage or set-up error (the reason on standard error).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "jcf_parse.h"
#include "job_step.h"
#include "listen.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/printer.h"
#include "qvapi/config_reader.h"
#include "qvapi/file_desc.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/socket.h"
#include "qvapi/thread.h"
#include "stream.h"

namespace {

enum { TRL_EVENT = 29, COMPLETE_JOB = 89, MOVE_SPOOL = 156 };

const unsigned int kFlagToSchedd = (1u << 28) | (2u << 24);

std::mutex g_mu;
std::string g_file;
bool g_complete = false;
int g_port = -1;
std::string g_jobId;          // known once the submission answered
int g_submitTime = 0;
size_t g_stepCount = 0;
std::map<std::string, int> g_states;   // step id -> last state reported
bool g_completing = false;
std::string g_schedd;         // the schedd that took the job over in a spool move, or ""

void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char* fmt, ...)
{
    std::lock_guard<std::mutex> lock(g_mu);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fflush(stdout);
}

bool ended(int state) { return state == 8 || state == 10 || state == 12 || state == 13; }

// CompleteJob to the schedd that holds the job: its reply, or -1 when it could not be sent.
int complete_job(const std::string& jobId, int submitTime)
{
    std::string host = jobId.substr(0, jobId.rfind('.'));
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (!g_schedd.empty())
            host = g_schedd;
    }
    int port = ConfigReader::process().getInt("SCHEDD_STREAM_PORT", 9605);
    string official, address;
    qv_names_resolve(host.c_str(), official, address);
    std::string dest = address.empty() ? host : std::string(address.data());
    string receiver = official.empty() ? string(host.c_str()) : official;
    QvSenderIdentity id = qv_sender_identity();
    id.kind = PEER_KIND_CLIENT;
    QvConnection conn;
    if (!conn.connectTcp(dest.c_str(), port, QvReceiver{receiver, PEER_KIND_SCHEDD}, 5, id)) {
        fprintf(stderr, "qvapilisten: cannot connect to the schedd: %s\n", conn.error().data());
        return -1;
    }
    QvStream& s = *conn.stream();
    s.timeout_interval(60);
    int reply = -1;
    string jid = jobId.c_str();
    int t = submitTime;
    if (conn.writeHeader(COMPLETE_JOB, kFlagToSchedd | COMPLETE_JOB) && s.route(jid) && s.route(t) &&
        s.endofrecord(1)) {
        s.decode();
        if (!s.route(reply))
            reply = -1;
        s.skiprecord();
    }
    if (conn.connected() && conn.writeHeader(0, kFlagToSchedd))
        s.endofrecord(1);
    conn.close();
    return reply;
}

void finish_body(void*, void*)
{
    std::string id;
    int when = 0;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        id = g_jobId;
        when = g_submitTime;
    }
    int reply = complete_job(id, when);
    out("qvapilisten: CompleteJob reply %d.\n", reply);
    _exit(reply == 0 ? 0 : 1);
}

// TrlEvent: job id, step id, the step; one int back.
int trl_event(QvStream& s, Machine*, void*)
{
    Thread* t = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    const PeerIdentity* who = t != nullptr ? t->identity : nullptr;
    if (who == nullptr || who->kind != PEER_KIND_SCHEDD) {
        fprintf(stderr, "qvapilisten: TrlEvent from a peer that is not a schedd refused.\n");
        return 0;
    }
    s.decode();
    string jobId, stepId;
    Element* e = nullptr;
    bool ok = s.route(jobId) && s.route(stepId);
    if (ok) {
        // The step as the schedd routed it (schedd to waiting API, TrlEvent); the machine
        // names in it never become machines here.
        s.setRouteFlag((2u << 28) | (8u << 24) | TRL_EVENT);
        QvMachine::ClosedRegistry closed;
        ok = Element::route_decode(s, e) != 0;
    }
    if (!ok) {
        Element::discard(e);
        fprintf(stderr, "qvapilisten: TrlEvent cannot be read.\n");
        return 0;
    }
    s.skiprecord();
    Step* step = dynamic_cast<Step*>(e);
    int state = step != nullptr ? step->state : -1;
    out("EVENT %s %s %s\n", jobId.data(), stepId.data(), step != nullptr ? Step::stateName(state) : "UNKNOWN");
    Element::discard(e);
    s.encode();
    int one = 1;
    int sent = s.route(one) && s.endofrecord(1);
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_states[stepId.data()] = state;
        if (g_complete && !g_completing && !g_jobId.empty() && jobId == g_jobId.c_str() &&
            g_states.size() >= g_stepCount) {
            bool all = true;
            for (auto& kv : g_states)
                all = all && ended(kv.second);
            start = all;
            g_completing = all;
        }
    }
    if (start) {
        char name[] = "qvapilisten complete";
        Thread::start(ThreadAttrs::defaults(), finish_body, nullptr, nullptr, 0, name);
    }
    return sent;
}

// MoveSpoolJobsCmd: job id, the new schedd's host; one int back.
int move_spool(QvStream& s, Machine*, void*)
{
    Thread* t = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    const PeerIdentity* who = t != nullptr ? t->identity : nullptr;
    if (who == nullptr || who->kind != PEER_KIND_SCHEDD) {
        fprintf(stderr, "qvapilisten: MoveSpoolJobsCmd from a peer that is not a schedd refused.\n");
        return 0;
    }
    s.decode();
    string jobId, host;
    if (!s.route(jobId) || !s.route(host)) {
        fprintf(stderr, "qvapilisten: MoveSpoolJobsCmd cannot be read.\n");
        return 0;
    }
    s.skiprecord();
    int answer = 0;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (!g_jobId.empty() && jobId == g_jobId.c_str()) {
            g_schedd = host.data();
            answer = 1;
        }
    }
    if (answer == 1)
        out("EVENT %s MOVED %s\n", jobId.data(), host.data());
    else
        fprintf(stderr, "qvapilisten: MoveSpoolJobsCmd for job %s, not this program's job.\n", jobId.data());
    s.encode();
    return s.route(answer) && s.endofrecord(1);
}

class ApiProcess : public QvNetProcess {
public:
    ApiProcess() : QvNetProcess(PEER_KIND_WAITING_API) {}
    const char* myName() override { return "qvapilisten"; }
    void initialize(int argc, char** argv) override
    {
        QvNetProcess::initialize(argc, argv);
        registerCommand(TRL_EVENT, "TrlEvent", trl_event);
        registerCommand(MOVE_SPOOL, "MoveSpoolJobsCmd", move_spool);
    }
    void set_sigs() override {}
    void init_log() override
    {
        Printer::setDefPrinter(new QvPrinter(new QvStreamSink(stderr, "stderr"), D_ALWAYS));
    }
    void init_queues() override {}
    void startThreads() override;
    InetSocket sock;
    InetListenInfo info;
};

ApiProcess* g_process = nullptr;

// A connection that closes before sending anything is a heartbeat probe.
bool probe_only(FileDesc* conn)
{
    pollfd p{conn->fd(), POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
        return true;
    char c;
    ssize_t n = recv(conn->fd(), &c, 1, MSG_PEEK);
    return n <= 0;
}

struct ServeArgs {
    FileDesc* conn;
};

void serve_body(void* a, void*)
{
    FileDesc* conn = static_cast<ServeArgs*>(a)->conn;
    delete static_cast<ServeArgs*>(a);
    if (probe_only(conn)) {
        delete conn;
        return;
    }
    qv_serve_connection(g_process, conn, &g_process->info, PEER_TRANSPORT_TCP);
}

void accept_body(void*, void*)
{
    while (!g_process->isShuttingDown()) {
        FileDesc* conn = g_process->sock.accept(1);
        if (conn == nullptr)
            continue;
        char name[] = "qvapilisten conn";
        if (Thread::start(ThreadAttrs::defaults(), serve_body, new ServeArgs{conn}, nullptr, 0, name) < 0)
            delete conn;
    }
}

// qvsubmit next to this program.
std::string qvsubmit_path()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "qvsubmit";
    buf[n] = '\0';
    std::string p = buf;
    return p.substr(0, p.rfind('/') + 1) + "qvsubmit";
}

// Runs qvsubmit -i -p PORT FILE; its standard output in text, its exit status returned.
int run_qvsubmit(int port, std::string& text)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::string prog = qvsubmit_path();
    std::string portText = std::to_string(port);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        const char* argv[] = {prog.c_str(), "-i", "-p", portText.c_str(), g_file.c_str(), nullptr};
        execv(prog.c_str(), const_cast<char* const*>(argv));
        _exit(127);
    }
    close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void submit_body(void*, void*)
{
    std::string text;
    int rc = run_qvsubmit(g_port, text);
    const std::string mark = "was submitted at ";
    size_t a = text.find("The job \"");
    size_t m = text.find(mark);
    if (rc != 0 || a == std::string::npos || m == std::string::npos) {
        fprintf(stderr, "qvapilisten: the submission failed (qvsubmit status %d): %s", rc, text.c_str());
        fflush(stderr);
        _exit(2);
    }
    a += 9;
    std::string id = text.substr(a, text.find('"', a) - a);
    int when = atoi(text.c_str() + m + mark.size());
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_jobId = id;
        g_submitTime = when;
    }
    out("qvapilisten: job %s submitted, API port %d.\n", id.c_str(), g_port);
}

void ApiProcess::startThreads()
{
    string official, address;
    const char* me = qv_local_hostname();
    qv_names_resolve(me, official, address);
    std::string at = address.empty() ? std::string("127.0.0.1") : std::string(address.data());
    if (sock.listen(0, at.c_str()) != 0) {
        fprintf(stderr, "qvapilisten: cannot listen on %s: %s\n", at.c_str(), strerror(errno));
        _exit(2);
    }
    g_port = sock.port();
    info.port = g_port;
    char aname[] = "qvapilisten accept";
    Thread::start(ThreadAttrs::defaults(), accept_body, nullptr, nullptr, 0, aname);
    char sname[] = "qvapilisten submit";
    Thread::start(ThreadAttrs::defaults(), submit_body, nullptr, nullptr, 0, sname);
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--complete")
            g_complete = true;
        else if (!a.empty() && a[0] != '-' && g_file.empty())
            g_file = a;
        else
            g_file.clear(), i = argc;
    }
    if (g_file.empty()) {
        fprintf(stderr, "Usage: qvapilisten [--complete] job_command_file\n");
        return 2;
    }
    JcfJob jcf;
    std::string error;
    if (!jcf_parse_file(g_file, jcf, error)) {
        fprintf(stderr, "qvapilisten: %s\n", error.c_str());
        return 2;
    }
    g_stepCount = jcf.steps.size();
    ApiProcess process;
    g_process = &process;
    process.process_kind = PEER_KIND_WAITING_API;
    char* pargv[] = {const_cast<char*>("qvapilisten"), nullptr};
    int rc = process.main(1, pargv);
    fflush(stdout);
    _exit(rc);
}
