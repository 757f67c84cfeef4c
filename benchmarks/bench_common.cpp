// Cluster set-up, command timing, direct submission and queries for the benchmark programs.
#include "bench_common.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "job_step.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/credential.h"
#include "qvapi/net_file.h"
#include "qvapi/net_framework.h"
#include "qvapi/step_parts.h"
#include "qvtest/support.h"
#include "qvtest/cluster.h"
#include "qvtest/direct_submit.h"
#include "stream.h"

#if __has_include("qvapi/api.h")
#include "qvapi/api.h"
// Defined as 1 or 0 in both branches, so it works in #if as well as in an ordinary expression, as
// apiAvailable uses it.
#define QVBENCH_HAVE_API 1
#else
#define QVBENCH_HAVE_API 0
#endif

extern char** environ;

namespace qvbench {

double now()
{
    timespec ts;
    // The monotonic clock is not moved when the time of day is set, so the difference of two calls
    // cannot come out negative.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The vector is taken by value because it is sorted here; the caller's order stays as it was.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // For 10 values, p = 50 gives rank 5 (the fifth smallest) and p = 99 gives ceil(9.9) = 10, the
    // largest. p = 0 gives rank 0, which is raised to 1 below.
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    if (rank < 1)
        rank = 1;
    return values[std::min(rank, values.size()) - 1];
}

// Nearest rank, so no averaging: the median of {1, 2, 3, 4} is 2, the lower of the two middle
// values.
double median(const std::vector<double>& values)
{
    return percentile(values, 50);
}

long envLong(const char* name, long fallback)
{
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0')
        return fallback;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    // The whole text must be a number above zero: "12x", "0" and "-3" all give the fallback.
    return (end != nullptr && *end == '\0' && n > 0) ? n : fallback;
}

// Splits with parseWords; order and duplicates are kept.
std::vector<int> parseList(const std::string& text)
{
    std::vector<int> out;
    for (const std::string& item : parseWords(text))
        if (atoi(item.c_str()) > 0)
            out.push_back(atoi(item.c_str()));
    return out;
}

std::vector<std::string> parseWords(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

std::string selfPath(const std::string& fallback)
{
    char buf[4096];
    // readlink does not terminate the buffer, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : fallback;
}

namespace {

// environ with the overrides, as "K=V" strings.
std::vector<std::string> mergedEnv(const Env& env)
{
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; e++) {
        std::string kv = *e;
        std::string k = kv.substr(0, kv.find('='));
        // An inherited variable that is overridden is left out, so the child does not see two
        // entries for one name.
        if (env.find(k) == env.end())
            out.push_back(kv);
    }
    for (const auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

// The result points into the strings of v, so v must outlive it and stay unchanged while it is
// used. The closing null pointer is the end mark that posix_spawnp expects of both argv and the
// environment.
std::vector<char*> cstrings(std::vector<std::string>& v)
{
    std::vector<char*> out;
    for (std::string& s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

int runTimed(const std::vector<std::string>& argv, const Env& env, double* seconds,
             const std::string& outPath, double* cpuSeconds)
{
    // Copies, because the spawn call wants writable char pointers; they live until the function
    // returns.
    std::vector<std::string> a = argv;
    std::vector<std::string> e = mergedEnv(env);
    std::vector<char*> av = cstrings(a), ev = cstrings(e);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const char* out = outPath.empty() ? "/dev/null" : outPath.c_str();
    // With stdin on /dev/null a command that reads its input gets end of file at once instead of
    // waiting on the terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Taken after the environment and file actions are built, so only the spawn and the run are
    // timed.
    double t0 = now();
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number itself. On this path *cpuSeconds is not written, so
    // callers set it beforehand, as runCommandPool does.
    if (rc != 0) {
        if (seconds != nullptr)
            *seconds = 0;
        return -1;
    }
    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    // A signal can interrupt the wait; it is repeated so that the child is reaped and its status
    // is real. wait4 reports the usage of this one child, so runs in parallel threads do not mix
    // their CPU times.
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    if (seconds != nullptr)
        *seconds = now() - t0;
    if (cpuSeconds != nullptr)
        *cpuSeconds = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each thread runs its share one command after another and gathers results in its own variables.
// They are merged under the mutex once, at the end, so the workers do not hold each other up while
// timing.
PoolResult runCommandPool(const std::vector<std::string>& argv, const Env& env, int total,
                          int clients)
{
    PoolResult r;
    std::mutex m;
    std::vector<std::thread> workers;
    double t0 = now();
    for (int c = 0; c < clients; c++) {
        // The remainder goes to the first workers: 10 runs over 4 clients give shares of 3, 3, 2
        // and 2.
        int share = total / clients + (c < total % clients ? 1 : 0);
        // share is captured by value because it ends with each loop pass; what is captured by
        // reference lives until the joins below.
        workers.emplace_back([&, share] {
            std::vector<double> lat;
            int failed = 0;
            double cpu = 0;
            for (int i = 0; i < share; i++) {
                double s = 0, c = 0;
                if (runTimed(argv, env, &s, "", &c) == 0)
                    lat.push_back(s * 1000.0);
                else
                    failed++;
                // Failed runs add their CPU time too, which is why printPool divides by accepted
                // plus failed.
                cpu += c;
            }
            std::lock_guard<std::mutex> g(m);
            r.latencyMs.insert(r.latencyMs.end(), lat.begin(), lat.end());
            r.failed += failed;
            r.cpuSeconds += cpu;
        });
    }
    for (std::thread& t : workers)
        t.join();
    r.wall = now() - t0;
    r.accepted = static_cast<int>(r.latencyMs.size());
    return r;
}

void printPool(const std::string& tag, int clients, const PoolResult& r)
{
    // The commands' own CPU time per run (a process per submission only).
    int runs = r.accepted + r.failed;
    // A figure that was not measured is printed as "-". With 2.5 CPU seconds over 1000 runs it is
    // 2.500 ms.
    char cpu[32] = "-";
    if (r.cpuSeconds > 0 && runs > 0)
        snprintf(cpu, sizeof cpu, "%.3f", r.cpuSeconds * 1000.0 / runs);
    // The schedd's own CPU time per accepted job (all its threads).
    char server[32] = "-";
    if (r.scheddCpuMs >= 0 && r.accepted > 0)
        snprintf(server, sizeof server, "%.3f", r.scheddCpuMs / r.accepted);
    printf("RESULT kind=submit via=%s clients=%d accepted=%d failed=%d seconds=%.3f rate=%.1f "
           "p50_ms=%.3f p99_ms=%.3f cpu_ms_per_run=%s schedd_cpu_ms_per_job=%s\n",
           tag.c_str(), clients, r.accepted, r.failed, r.wall, r.rate(),
           percentile(r.latencyMs, 50), percentile(r.latencyMs, 99), cpu, server);
    fflush(stdout);
}

long peakRssKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The number follows the six characters of "VmHWM:"; atol skips the blanks and stops before
    // the unit. If the process is gone the file does not open, the loop does not run and the
    // result is -1.
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return atol(line.c_str() + 6);
    return -1;
}

long Cluster::scheddPeakRssKb() const
{
    if (!schedd_ || !schedd_->running())
        return -1;
    return peakRssKb(schedd_->pid());
}

double cpuMs(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold blanks or a ')', so fields are
    // counted from the last one.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skips ") " so that the first word read is the state.
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; i++)
        if (i >= 14)
            ticks += atof(f.c_str());
    // Clock ticks to milliseconds: at 100 ticks per second, 250 ticks are 2500 ms.
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Cluster::scheddCpuMs() const
{
    if (!schedd_ || !schedd_->running())
        return -1;
    return cpuMs(schedd_->pid());
}

std::string program(const std::string& name)
{
    return qvtest::binPath(name);
}

// ---- Cluster ----

Cluster::Cluster() = default;

// The daemons end before munged, whose socket they were given, and the tree goes last, when the
// members are destroyed. The null checks let this run after a start() that failed half-way.
Cluster::~Cluster()
{
    if (schedd_)
        schedd_->stop(std::chrono::seconds(30));
    if (cm_)
        cm_->stop();
    schedd_.reset();
    cm_.reset();
    if (munge_)
        munge_->stop();
}

// These paths, like clientEnv, need the tree that start() creates.
std::string Cluster::top() const { return tree_->path(); }
std::string Cluster::spool() const { return tree_->sub("node1/spool"); }
std::string Cluster::scheddLog() const { return tree_->sub("node1/log/ScheddLog"); }

Env Cluster::clientEnv() const
{
    return {{"QUORV_HOSTNAME", "node1"}, {"QUORV_CONFIG", tree_->sub("etc/Quorv_config")},
            {"MUNGE_SOCKET", munge_->socket()}};
}

void Cluster::exportEnv() const
{
    // Overwrites values already set. setenv must not run while other threads use the environment,
    // so call this before starting any.
    for (const auto& [k, v] : clientEnv())
        setenv(k.c_str(), v.c_str(), 1);
}

// The order matters: the configuration needs the munge socket, the address and the ports, and the
// daemons need the configuration. On failure, whatever already runs is left to the destructor.
bool Cluster::start(std::string* error)
{
    tree_ = std::make_unique<qvtest::TempTree>("bench");
    if (getenv("QV_BENCH_KEEP") != nullptr)
        tree_->keep();
    munge_ = std::make_unique<qvtest::MungeFixture>();
    if (!munge_->start(tree_->sub("munge"), true)) {
        *error = "munged: " + munge_->error();
        return false;
    }
    net_ = std::make_unique<qvtest::LoopbackRange>();
    if (net_->fixture() == 0) {
        *error = "no loopback range free";
        return false;
    }
    addr_ = net_->address(1);
    for (const char* d : {"node1/spool", "node1/log", "node1/execute", "node1/comm", "cm", "mail"})
        tree_->mkdir(d);
    port_ = qvtest::freePort(addr_);
    int status = qvtest::freePort(addr_);
    // Two calls may return the same number, so ports are drawn again until all three differ.
    while (status == port_)
        status = qvtest::freePort(addr_);
    int cmPort = qvtest::freePort(addr_);
    while (cmPort == port_ || cmPort == status)
        cmPort = qvtest::freePort(addr_);
    cmPort_ = cmPort;
    if (port_ == 0 || status == 0 || cmPort == 0) {
        *error = "no free port on " + addr_;
        return false;
    }
    qvtest::Substitutions v =
        qvtest::directClusterSubstitutions(tree_->path(), addr_, munge_->socket(), port_, status, cmPort);
    if (!qvtest::writeConfigFromTemplate(qvtest::fixturePath("config/Quorv_config.one"),
                                         tree_->sub("etc/Quorv_config"), v, true, error) ||
        !qvtest::writeConfigFromTemplate(qvtest::fixturePath("config/admin.one"),
                                         tree_->sub("etc/admin"), v, true, error))
        return false;
    // Figures of the daemon, not of its debugging output.
    tree_->writeFile("etc/node1.local", "SCHEDD_DEBUG = D_ALWAYS\nNEGOTIATOR_DEBUG = D_ALWAYS\n");
    jcf_ = tree_->writeFile("job.cmd", "#!/bin/sh\n# @ job_name = bench\n# @ queue\ntrue\n", 0755);
    // The schedd is started only once the central manager is listening.
    return startCentralManager(error) && startSchedd(error);
}

bool Cluster::startCentralManager(std::string* error)
{
    static int runs = 0;
    std::string log = tree_->sub("node1/log/NegotiatorLog");
    // The log may hold this line from earlier starts. Waiting for one more than the present count
    // keeps an old line from passing for the new process: with one line there already, the wait is
    // for the second.
    int before = qvtest::countInFile(log, "passive central manager listening");
    qvtest::LaunchOptions co;
    co.argv = {qvtest::binPath("Quorv_negotiator"), "--passive"};
    co.env = clientEnv();
    // The counter gives each start its own output file: cm.out.0, cm.out.1 and so on.
    co.stdoutPath = co.stderrPath = tree_->sub("cm.out." + std::to_string(runs++));
    cm_ = std::make_unique<qvtest::ChildProcess>();
    if (!cm_->start(co)) {
        *error = "Quorv_negotiator: " + cm_->error();
        return false;
    }
    if (!qvtest::waitForLog(log, "passive central manager listening", before + 1)) {
        *error = "the central manager did not start: " + cm_->describe();
        return false;
    }
    return true;
}

void Cluster::stopCentralManager()
{
    if (cm_)
        cm_->stop();
    cm_.reset();
}

bool Cluster::stopScheddTimed(double* seconds)
{
    // Unlike stopSchedd, having no schedd counts as failure here, and *seconds is left alone.
    if (!schedd_)
        return false;
    double t0 = now();
    bool ok = schedd_->sendSignal(SIGTERM) && schedd_->wait(std::chrono::seconds(120));
    *seconds = now() - t0;
    // A wrapper (a profiler) has its own exit status.
    bool wrapped = getenv("QV_BENCH_SCHEDD_WRAP") != nullptr;
    ok = ok && (wrapped ? !schedd_->running() : schedd_->exited() && schedd_->exitCode() == 0);
    // Still running after the wait: it is stopped here, outside the measured time, and the result
    // stays false.
    if (schedd_->running())
        schedd_->stop();
    schedd_.reset();
    return ok;
}

bool Cluster::spawnSchedd(std::string* error, double* started)
{
    static int runs = 0;
    qvtest::LaunchOptions o;
    o.argv.clear();
    // The words are split at blanks only, with no quoting, so a single argument cannot contain a
    // blank.
    if (const char* wrap = getenv("QV_BENCH_SCHEDD_WRAP")) {
        std::istringstream words(wrap);
        std::string w;
        while (words >> w)
            o.argv.push_back(w);
    }
    o.argv.push_back(qvtest::binPath("Quorv_schedd"));
    o.env = clientEnv();
    o.stdoutPath = o.stderrPath = tree_->sub("schedd.out." + std::to_string(runs++));
    schedd_ = std::make_unique<qvtest::ChildProcess>();
    // Taken just before the process is created, so the creation itself is part of the caller's
    // figure.
    if (started != nullptr)
        *started = now();
    if (!schedd_->start(o)) {
        *error = "Quorv_schedd: " + schedd_->error();
        return false;
    }
    return true;
}

bool Cluster::startSchedd(std::string* error, double* seconds)
{
    double t0 = 0;
    if (!spawnSchedd(error, &t0))
        return false;
    // A schedd that has died also ends the wait, so a failed start shows at once and not after 300
    // seconds. That is why running() is asked again below. The 2 ms poll limits how fine *seconds
    // can be.
    bool up = qvtest::waitFor([&] { return qvtest::canConnect(addr_, port_) || !schedd_->running(); },
                              std::chrono::seconds(300), std::chrono::milliseconds(2));
    if (seconds != nullptr)
        *seconds = now() - t0;
    if (!up || !schedd_->running()) {
        *error = "the schedd did not start: " + schedd_->describe() + qvtest::tailFile(scheddLog());
        return false;
    }
    return true;
}

bool Cluster::stopSchedd()
{
    if (!schedd_)
        return true;
    bool ok = schedd_->stop(std::chrono::seconds(120));
    schedd_.reset();
    return ok;
}

bool Cluster::scheddRunning()
{
    return schedd_ && schedd_->running();
}

std::string Cluster::scheddDescribe() const
{
    return schedd_ ? schedd_->describe() : std::string("schedd not started");
}

// ---- direct submission ----

struct DirectClient::Conn {
    // Kept behind a pointer so that bench_common.h does not need the connection's type; the
    // destructor of DirectClient therefore has to be defined in this file, where Conn is complete.
    QvConnection c;
};

DirectClient::DirectClient(const std::string& addr, int port, const std::string& jcf, bool persistent)
    : addr_(addr), port_(port), jcf_(jcf), persistent_(persistent)
{
    // Comes before any connection, since submit passes qv_sender_identity() when it connects.
    qvtest::useDirectSenderIdentity(addr);
}

DirectClient::~DirectClient()
{
    if (conn_ && conn_->c.connected())
        qvtest::endDirectSession(conn_->c);
}

// Connects only when there is no live connection, and that time counts: a persistent client pays
// it in its first submission, the other kind in every one. After a failed connect conn_ is empty,
// so the next call tries again.
Submission DirectClient::submit()
{
    Submission out;
    double t0 = now();
    if (!conn_ || !conn_->c.connected()) {
        conn_ = std::make_unique<Conn>();
        if (!conn_->c.connectTcp(addr_.c_str(), port_, QvReceiver{"node1", PEER_KIND_SCHEDD}, 5, qv_sender_identity())) {
            error_ = std::string("connect: ") + conn_->c.error().data();
            conn_.reset();
            out.seconds = now() - t0;
            return out;
        }
        conn_->c.stream()->timeout_interval(60);
    }
    QvConnection& conn = conn_->c;
    // The directory of the job file: "/tmp/b/job.cmd" gives "/tmp/b".
    std::string dir = jcf_.substr(0, jcf_.rfind('/'));
    Job* job = qvtest::buildDirectJob(jcf_, dir, "bench", "bench");
    qvtest::DirectReply reply;
    // Only a broken exchange is a failure here; in any other outcome ack carries the schedd's
    // answer. The job number is kept either way.
    bool ok = qvtest::submitDirect(conn, job, jcf_, &reply, {}, &error_) != qvtest::DirectOutcome::BrokeOff;
    out.number = reply.number;
    if (ok)
        out.ack = reply.ack;
    job->rel_ref("bench");
    // A broken connection is dropped even by a persistent client, so the next call starts on a new
    // one. The session is ended first if it is still intact; conn refers into conn_ and must not
    // be used after the reset.
    if (!ok || !persistent_) {
        if (ok && conn.connected())
            qvtest::endDirectSession(conn);
        conn_.reset();
    }
    if (!ok && error_.empty())
        error_ = "the exchange with the schedd broke off";
    out.seconds = now() - t0;
    return out;
}

int directWorkerMain(int argc, char** argv)
{
    if (argc < 6) {
        fprintf(stderr, "--direct-worker addr port jcf count persistent outfile\n");
        return 2;
    }
    // Without this, writing to a connection the schedd has closed would kill the worker before it
    // writes its results.
    signal(SIGPIPE, SIG_IGN);
    std::string addr = argv[0];
    int port = atoi(argv[1]);
    std::string jcf = argv[2];
    int count = atoi(argv[3]);
    bool persistent = atoi(argv[4]) != 0;
    FILE* out = fopen(argv[5], "w");
    if (out == nullptr)
        return 2;
    std::vector<Submission> subs;
    // Reserved ahead so that the timed loop does not reallocate.
    subs.reserve(static_cast<size_t>(count));
    double t0 = now();
    {
        // The inner block destroys the client before t1 is taken, so ending the session is within
        // the measured time.
        DirectClient client(addr, port, jcf, persistent);
        for (int i = 0; i < count; i++)
            subs.push_back(client.submit());
    }
    double t1 = now();
    // One T line with start and end, then one S line per submission with number, ack and
    // milliseconds; runDirectPool reads this form, so change both together.
    fprintf(out, "T %.9f %.9f\n", t0, t1);
    for (const Submission& s : subs)
        fprintf(out, "S %d %d %.6f\n", s.number, s.ack, s.seconds * 1000.0);
    fclose(out);
    return 0;
}

PoolResult runDirectPool(const std::string& self, const Cluster& c, int total, int clients,
                         bool persistent)
{
    PoolResult r;
    std::vector<std::thread> workers;
    std::vector<std::string> outs;
    for (int i = 0; i < clients; i++)
        outs.push_back(c.top() + "/worker." + std::to_string(i) + ".out");
    // Start values that any real time replaces.
    double first = 1e300, last = 0;
    for (int i = 0; i < clients; i++) {
        int share = total / clients + (i < total % clients ? 1 : 0);
        // Each thread only waits for its worker process; i and share are copied because they
        // change with the loop.
        workers.emplace_back([&, i, share] {
            runTimed({self, "--direct-worker", c.address(), std::to_string(c.port()), c.jobFile(),
                      std::to_string(share), persistent ? "1" : "0", outs[static_cast<size_t>(i)]},
                     c.clientEnv(), nullptr);
        });
    }
    for (std::thread& t : workers)
        t.join();
    for (const std::string& path : outs) {
        std::ifstream in(path);
        std::string tag;
        while (in >> tag) {
            if (tag == "T") {
                double a, b;
                in >> a >> b;
                // The wall time runs from the earliest start to the latest end: workers at 10.0 to
                // 12.0 and 10.5 to 13.0 give 3.0 seconds.
                first = std::min(first, a);
                last = std::max(last, b);
            } else if (tag == "S") {
                int number, ack;
                double ms;
                in >> number >> ack >> ms;
                if (ack == 1)
                    r.latencyMs.push_back(ms);
                else
                    r.failed++;
            }
        }
        // Later pools use the same names, so a file left behind could be counted again.
        unlink(path.c_str());
    }
    r.accepted = static_cast<int>(r.latencyMs.size());
    // If no T line was read, first is still 1e300 and the wall time is 0, for which rate() returns
    // 0.
    r.wall = last > first ? last - first : 0;
    return r;
}

bool fillQueue(const std::string& self, const Cluster& c, int target, int* queued,
               std::string* error)
{
    int tries = 0;
    // Each of at most five passes submits only what is lacking: with a target of 1000 and 990
    // accepted, the next asks for 10. Since *queued carries over, a later call with a higher
    // target adds just the difference.
    while (*queued < target && tries++ < 5) {
        PoolResult r = runDirectPool(self, c, target - *queued, 16, true);
        *queued += r.accepted;
    }
    if (*queued < target) {
        *error = "could only queue " + std::to_string(*queued) + " of " + std::to_string(target) + " jobs";
        return false;
    }
    return true;
}

// ---- queries ----

bool apiAvailable()
{
    return QVBENCH_HAVE_API != 0;
}

int apiQueryAll(std::string* error)
{
#if QVBENCH_HAVE_API
    // ApiProcess is created once per process; the flag is set before the attempt, so a failed one
    // is not repeated.
    static bool made = false;
    if (!made) {
        made = true;
        try {
            ApiProcess::create(1);
        } catch (QvError* e) {
            // The error is thrown as a pointer, so the catcher has to delete it.
            delete e;
            *error = "ApiProcess::create: the configuration cannot be read";
            return -1;
        }
    }
    auto q = qv_query(0);
    if (q == nullptr) {
        *error = "qv_query(0) failed";
        return -1;
    }
    qv_set_request(q, 1, nullptr, 0);
    int count = 0, err = 0;
    char host[] = "node1";
    auto obj = qv_get_objs(q, 1, host, &count, &err);
    int n = 0;
    // No objects means an empty queue, which is a result of 0 and not an error.
    if (obj == nullptr && err != QV_API_NO_OBJECTS) {
        *error = "qv_get_objs: error " + std::to_string(err);
        n = -1;
    } else {
        for (; obj != nullptr; obj = qv_next_obj(q))
            n++;
    }
    // The objects are freed before the query they were fetched through.
    qv_free_objs(q);
    qv_deallocate(q);
    return n;
#else
    *error = "the client API is not part of this build";
    return -1;
#endif
}

int qvqQueryAll(const Cluster& c, double* seconds, std::string* error)
{
    // The same file serves each call; runTimed truncates it on opening.
    std::string out = c.top() + "/qvq.out";
    int rc = runTimed({program("qvq"), "-h", "node1"}, c.clientEnv(), seconds, out);
    if (rc != 0) {
        *error = "qvq exited " + std::to_string(rc);
        return -1;
    }
    std::ifstream in(out);
    std::string line;
    int n = 0;
    // Counts only lines that begin with "node1.", the job rows, so headings and summary lines do
    // not add to the number.
    while (std::getline(in, line))
        n += line.rfind("node1.", 0) == 0;
    return n;
}

}  // namespace qvbench
