// starter_launch: how long the real startd takes to get a job's program running, and the
// program's end to the schedd's Completed. As root, with the accounts qvdaemon and qvtest.
//
// node1 runs the scheduling central manager, the schedd and the real startd on a loopback
// address. QV_BENCH_LAUNCH_JOBS (default 200) one-step jobs of qv_stamp (which prints the
// CLOCK_REALTIME moment it starts and exits) are submitted one after the other with qvsubmit
// as qvtest, each after the previous one's CMCompletion. Figures, p50 and p99:
//   (a) launch     the startd's start order (its D_PERF stamp) to the program's start stamp
//   (b) end        the program's exit stamp to the central manager's CMCompletion (10) stamp
//   (e) job        qvsubmit started to CMCompletion (a `true`-like job to Completed)
//   (c) fork       a bare fork and exec of qv_stamp with the same identity switch (initgroups,
//                  setgid, setuid to qvtest, its directory), fork to the program's start
//   round trips    measured alone: SendJobStep 88 and StarterStatus 63 on the startd's
//                  starter socket (a step it does not hold: the exchange without the job's
//                  bytes, the status decoded but not forwarded), GetExecutable 59 to the
//                  schedd for a running step (the executable included)
// and the ratio (a) p50 / ((c) p50 + 88 + 59 + 3 x 63), whose goal is at most 2. The jobs run
// twice: with the starter started for each start order, then with the startd restarted with
// STARTD_SPARE_STARTER = true, so that an order takes a starter that was started ahead
// ((a) and its ratio again, "launch_spare" and "ratio_spare").
// Prints "RESULT kind=starter_launch ..." lines (times in milliseconds) and a summary.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/net_file.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/status.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/child_process.h"
#include "qvtest/cluster.h"
#include "qvtest/support.h"
#include "stream.h"

namespace {

double realNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// "<prefix><id> at S.US" lines of a log: id -> seconds.
std::map<std::string, double> stamps(const std::string& file, const std::string& prefix)
{
    std::map<std::string, double> out;
    std::string text = qvtest::readFile(file);
    for (size_t p = text.find(prefix); p != std::string::npos; p = text.find(prefix, p + 1)) {
        size_t a = p + prefix.size();
        size_t sp = text.find(" at ", a);
        if (sp == std::string::npos)
            break;
        out[text.substr(a, sp - a)] = atof(text.c_str() + sp + 4);
    }
    return out;
}

// The value after "word " in the file, 0 when there is none.
double stampIn(const std::string& file, const char* word)
{
    std::string text = qvtest::readFile(file);
    size_t p = text.find(std::string(word) + " ");
    return p == std::string::npos ? 0 : atof(text.c_str() + p + strlen(word) + 1);
}

void result(const char* what, std::vector<double> ms)
{
    printf("RESULT kind=starter_launch figure=%s p50_ms=%.3f p99_ms=%.3f n=%zu\n", what, qvbench::percentile(ms, 50),
           qvbench::percentile(ms, 99), ms.size());
}

// One exchange on the startd's starter socket: the time to the reply, -1 on failure.
double unixRoundTrip(const std::string& path, int code, const std::string& id, datum* body)
{
    double t0 = qvbench::now();
    QvConnection conn;
    QvSenderIdentity me = qv_sender_identity();
    me.kind = PEER_KIND_STARTER;
    if (!conn.connectUnix(path.c_str(), 5, me))
        return -1;
    QvStream& s = *conn.stream();
    unsigned int flag = (5u << 28) | (4u << 24) | static_cast<unsigned int>(code);
    string sid(id.c_str());
    int ok = conn.writeHeader(code, flag) && s.route(sid);
    if (ok && body != nullptr) {
        datum d = *body;
        ok = s.route(&d);
    }
    ok = ok && s.endofrecord(TRUE);
    int reply = 0;
    if (ok) {
        s.decode();
        ok = s.route(reply) && s.skiprecord();
    }
    double t = qvbench::now() - t0;
    if (conn.writeHeader(0, flag & 0xFF000000u))
        s.endofrecord(TRUE);
    conn.close();
    return ok ? t : -1;
}

// GetExecutable (59) as node1's starter: the time to the whole executable, -1 on failure.
double getExecutable(const std::string& addr, int port, const std::string& id, const std::string& into)
{
    double t0 = qvbench::now();
    QvConnection conn;
    QvSenderIdentity me = qv_sender_identity();
    me.kind = PEER_KIND_STARTER;
    me.source_addr = addr.c_str();
    if (!conn.connectTcp(addr.c_str(), port, QvReceiver{"node1", PEER_KIND_SCHEDD}, 5, me))
        return -1;
    QvStream& s = *conn.stream();
    unsigned int flag = (5u << 28) | (2u << 24) | 59u;
    string sid(id.c_str());
    int ok = conn.writeHeader(59, flag) && s.route(sid) && s.endofrecord(TRUE);
    int code = 0;
    if (ok) {
        s.decode();
        ok = s.route(code) && code == 1 && s.skiprecord() && NetFile::receive_file(s, into.c_str()) >= 0;
    }
    double t = qvbench::now() - t0;
    if (conn.writeHeader(0, flag & 0xFF000000u))
        s.endofrecord(TRUE);
    conn.close();
    return ok ? t : -1;
}

// A step of this machine, encoded as a starter sends it in StarterStatus.
datum encodedStep(const std::string& id)
{
    Step* step = new Step();
    step->get_ref("starter_launch");
    step->step_id = id.c_str();
    Element* key = Element::allocate_string("node1");
    QvMachine* m = QvMachine::allocate(*key);
    Element::discard(key);
    step->addMachine(m, 4);
    QvMemoryStream ms;
    ms.setRouteFlag(0x5400003Fu);
    Element* e = step;
    datum d;
    d.dptr = nullptr;
    d.dsize = 0;
    if (ms.route(e) && ms.endofrecord(TRUE))
        d = ms.take_buffer();
    step->rel_ref("starter_launch");
    return d;
}

}  // namespace

int main()
{
    int jobs = static_cast<int>(qvbench::envLong("QV_BENCH_LAUNCH_JOBS", 200));
    qvtest::TestUser owner, daemon;
    if (geteuid() != 0 || !qvtest::testUser(owner) || !qvtest::daemonUser(daemon)) {
        fprintf(stderr, "starter_launch: needs root and the accounts qvtest and qvdaemon.\n");
        return 2;
    }
    qvtest::LocalCluster c("launch");
    qvtest::ClusterOptions o;
    o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
    o.daemonUser = "qvdaemon";
    o.extraDirs = {"jobs"};
    o.localConfig = "SCHEDD_DEBUG = D_ALWAYS\nSTARTD_DEBUG = D_ALWAYS D_PERF\nNEGOTIATOR_DEBUG = D_ALWAYS D_PERF\n"
                    "STARTER_DEBUG = D_ALWAYS\nSTARTD_UPDATE_INTERVAL = 1\nQUEUE_RETRY_BACKOFF = 100 400\n"
                    "POLLING_FEQUENCY = 1\n";
    std::string why;
    if (!c.prepare(o, &why)) {
        fprintf(stderr, "starter_launch: %s\n", why.c_str());
        return 1;
    }
    qvtest::TempTree& tree = c.tree();
    if (chown(c.logDir().c_str(), daemon.uid, daemon.gid) != 0 || rmdir(c.sub("node1/execute").c_str()) != 0 ||
        rmdir(c.sub("node1/comm").c_str()) != 0) {
        fprintf(stderr, "starter_launch: cannot prepare the directories: %s\n", strerror(errno));
        return 1;
    }
    std::string work = tree.mkdir("work", 0755);
    if (chown(work.c_str(), owner.uid, owner.gid) != 0)
        return 1;
    std::string stamp = tree.writeFile("jobs/qv_stamp", qvtest::readFile(qvtest::binPath("qv_stamp")), 0755);
    for (const auto& kv : c.env())
        setenv(kv.first.c_str(), kv.second.c_str(), 1);

    qvtest::ChildProcess cm, startd;
    if (!cm.start(c.launch("Quorv_negotiator", "cm.out")) ||
        !qvtest::waitForLog(c.cmLog(), "scheduling central manager listening") || !c.startSchedd(&why, 1) ||
        !startd.start(c.launch("Quorv_startd", "startd.out")) ||
        !qvtest::waitForLog(c.cmLog(), "received MachineUpdate (202) from node1")) {
        fprintf(stderr, "starter_launch: the cluster did not start: %s\n%s", why.c_str(),
                qvtest::tailFile(c.cmLog(), 10).c_str());
        return 1;
    }
    std::string startdLog = c.sub("node1/log/StartdLog");

    // The jobs, one after the other.
    std::map<std::string, double> submitted;
    std::vector<std::string> ids;
    auto submit = [&](const std::string& args) -> std::string {
        std::string name = "jobs/j" + std::to_string(ids.size()) + ".cmd";
        std::string out = "out" + std::to_string(ids.size()) + ".txt";
        tree.writeFile(name,
                       "# @ class = small\n# @ executable = " + stamp + "\n# @ arguments = " + args +
                           "\n# @ initialdir = " + work + "\n# @ output = " + out + "\n# @ error = /dev/null\n# @ queue\n",
                       0644);
        qvtest::LaunchOptions l = c.launch("qvsubmit", "submit.out");
        l.asTestUser = true;
        l.argv.push_back(tree.sub(name));
        double t0 = realNow();
        if (qvtest::runProgram(l, std::chrono::seconds(30)) != 0)
            return "";
        std::string text = qvtest::readFile(tree.sub("submit.out"));
        size_t a = text.find("The job \"");
        if (a == std::string::npos)
            return "";
        std::string step = text.substr(a + 9, text.find('"', a + 9) - a - 9) + ".0";
        submitted[step] = t0;
        ids.push_back(step);
        return step;
    };
    const std::string completion = "NEGOTIATOR: @@@ CMCompletion (10) for step ";
    int failed = 0;
    // One series of jobs; the figures of its jobs that ran.
    std::vector<double> launch, end, job;
    auto series = [&](std::vector<double>& launchMs, std::vector<double>* endMs, std::vector<double>* jobMs) {
        size_t first = ids.size();
        for (int i = 0; i < jobs; i++) {
            std::string step = submit("");
            if (step.empty() ||
                !qvtest::waitForLog(c.cmLog(), completion + step + " at", 1, std::chrono::seconds(60))) {
                failed++;
                fprintf(stderr, "starter_launch: job %d did not complete\n", i);
                if (failed > 5)
                    return false;
            }
        }
        std::map<std::string, double> orders = stamps(startdLog, "STARTD: @@@ start order for step ");
        std::map<std::string, double> done = stamps(c.cmLog(), completion);
        for (size_t i = first; i < ids.size(); i++) {
            const std::string& id = ids[i];
            std::string out = work + "/out" + std::to_string(i) + ".txt";
            double start = stampIn(out, "start"), exit = stampIn(out, "exit");
            if (start <= 0 || !orders.count(id) || !done.count(id))
                continue;
            launchMs.push_back((start - orders[id]) * 1000);
            if (endMs != nullptr)
                endMs->push_back((done[id] - exit) * 1000);
            if (jobMs != nullptr)
                jobMs->push_back((done[id] - submitted[id]) * 1000);
        }
        return true;
    };
    if (!series(launch, &end, &job))
        return 1;

    // The same jobs with a spare starter: the startd starts again with STARTD_SPARE_STARTER.
    std::vector<double> launchSpare;
    {
        startd.stop();
        std::string local = c.sub("etc/node1.local");
        std::string text = qvtest::readFile(local) + "STARTD_SPARE_STARTER = true\n";
        if (!qvtest::writeFile(local, text, 0644)) {
            fprintf(stderr, "starter_launch: cannot write %s\n", local.c_str());
            return 1;
        }
        if (!startd.start(c.launch("Quorv_startd", "startd2.out")) ||
            !qvtest::waitForLog(startdLog, "STARTD: the spare starter ", 1, std::chrono::seconds(30))) {
            fprintf(stderr, "starter_launch: the startd did not start with a spare starter\n%s",
                    qvtest::tailFile(startdLog, 10).c_str());
            return 1;
        }
        if (!series(launchSpare, nullptr, nullptr))
            return 1;
    }

    // The bare fork and exec with the identity switch.
    std::vector<double> bare;
    std::string bareOut = work + "/bare.txt";
    for (int i = 0; i < jobs; i++) {
        double t0 = realNow();
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(bareOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || initgroups(owner.name.c_str(), owner.gid) != 0 || setgid(owner.gid) != 0 ||
                setuid(owner.uid) != 0 || chdir(work.c_str()) != 0)
                _exit(126);
            dup2(fd, 1);
            execl(stamp.c_str(), stamp.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        double start = stampIn(bareOut, "start");
        if (WIFEXITED(st) && WEXITSTATUS(st) == 0 && start > 0)
            bare.push_back((start - t0) * 1000);
    }

    // The round trips, alone.
    std::string sun = c.sub("node1/comm/.startd_sun");
    datum body = encodedStep("node1.999999.0");
    std::vector<double> rt88, rt63, rt59;
    for (int i = 0; i < jobs; i++) {
        double a = unixRoundTrip(sun, 88, "node1.999999.0", nullptr);
        double b = unixRoundTrip(sun, 63, "node1.999999.0", &body);
        if (a >= 0)
            rt88.push_back(a * 1000);
        if (b >= 0)
            rt63.push_back(b * 1000);
    }
    free(body.dptr);
    std::string running = submit("5000");
    if (!running.empty() && qvtest::waitForLog(startdLog, "STARTD: @@@ start order for step " + running + " at")) {
        usleep(500000);
        for (int i = 0; i < 50; i++) {
            double t = getExecutable(c.address(), c.streamPort(), running, tree.sub("exe.copy"));
            if (t >= 0)
                rt59.push_back(t * 1000);
        }
        qvtest::waitForLog(c.cmLog(), completion + running + " at", 1, std::chrono::seconds(30));
    }

    result("launch", launch);
    result("launch_spare", launchSpare);
    result("end", end);
    result("job", job);
    result("fork", bare);
    result("rt88", rt88);
    result("rt63", rt63);
    result("rt59", rt59);
    double base = qvbench::percentile(bare, 50) + qvbench::percentile(rt88, 50) + qvbench::percentile(rt59, 50) +
                  3 * qvbench::percentile(rt63, 50);
    double ratio = base > 0 ? qvbench::percentile(launch, 50) / base : 0;
    double ratioSpare = base > 0 ? qvbench::percentile(launchSpare, 50) / base : 0;
    printf("RESULT kind=starter_launch figure=ratio value=%.2f jobs=%zu failed=%d\n", ratio, launch.size(), failed);
    printf("RESULT kind=starter_launch figure=ratio_spare value=%.2f jobs=%zu\n", ratioSpare, launchSpare.size());
    printf("\nstarter_launch: %zu jobs (%d failed)\n", launch.size(), failed);
    printf("  (a) start order to program running   p50 %8.3f ms  p99 %8.3f ms\n", qvbench::percentile(launch, 50),
           qvbench::percentile(launch, 99));
    printf("  (b) program exit to Completed (CM)   p50 %8.3f ms  p99 %8.3f ms\n", qvbench::percentile(end, 50),
           qvbench::percentile(end, 99));
    printf("      qvsubmit to Completed (CM)       p50 %8.3f ms  p99 %8.3f ms\n", qvbench::percentile(job, 50),
           qvbench::percentile(job, 99));
    printf("  (c) bare fork/exec + identity        p50 %8.3f ms  p99 %8.3f ms\n", qvbench::percentile(bare, 50),
           qvbench::percentile(bare, 99));
    printf("      round trips 88 / 59 / 63         p50 %.3f / %.3f / %.3f ms\n", qvbench::percentile(rt88, 50),
           qvbench::percentile(rt59, 50), qvbench::percentile(rt63, 50));
    printf("  (a) / ((c) + 88 + 59 + 3 x 63) = %.2f (goal: at most 2)\n", ratio);
    printf("  with a spare starter (STARTD_SPARE_STARTER = true):\n");
    printf("  (a) start order to program running   p50 %8.3f ms  p99 %8.3f ms\n",
           qvbench::percentile(launchSpare, 50), qvbench::percentile(launchSpare, 99));
    printf("  (a) / ((c) + 88 + 59 + 3 x 63) = %.2f (goal: at most 2)\n", ratioSpare);
    startd.stop();
    cm.stop();
    return 0;
}
