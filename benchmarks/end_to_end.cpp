// end_to_end: jobs from their submission to their end, through the whole main road.
//
//   end_to_end [--jobs N] [--clients K] [--machines M] [--slots S] [--acct]
//
// A cluster on loopback addresses: node1 runs the scheduling central manager
// (Quorv_negotiator) and the schedd; M machines (default 16) run Quorv_startd --simulate with S
// slots each (default 15), whose scenario reports every state of a step at once (set up,
// running, confirmed, completed with exit 0): the simulated startd starts no process. N
// trivial one-step jobs (default 1000) are submitted by K clients (default 4), one qvsubmit
// process per job. Figures: jobs per second from the first submission to the moment qvq
// first reports no job, and the 50th and 99th percentile of one job's time from its job
// number (GetJobid) to its end (TERMINATE_JOB in the schedd log, read as it is written).
// History is off unless --acct (ACCT = A_ON). Prints
//     RESULT kind=end_to_end acct=0|1 jobs=N clients=K machines=M slots=S rate=... p50_ms=...
//            p99_ms=... wall_s=... completed=...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

// Follows the schedd log as it grows: the time each job got its number and ended.
class LogWatch {
public:
    explicit LogWatch(const std::string& path) : path_(path) {}
    ~LogWatch() { stop(); }
    void start() { thread_ = std::thread([this] { run(); }); }
    void stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int ended()
    {
        std::lock_guard<std::mutex> g(mu_);
        return static_cast<int>(end_.size());
    }
    void figures(std::vector<double>& latencyMs, double* lastEnd)
    {
        std::lock_guard<std::mutex> g(mu_);
        *lastEnd = 0;
        for (auto& e : end_) {
            auto s = start_.find(e.first);
            if (s != start_.end())
                latencyMs.push_back((e.second - s->second) * 1000.0);
            if (e.second > *lastEnd)
                *lastEnd = e.second;
        }
    }

private:
    // Reads what is appended; when the log is rotated (a new file at the path), goes on
    // with the new file once the old one is read to its end.
    void run()
    {
        int fd = -1;
        ino_t ino = 0;
        std::string pending;
        while (!done_) {
            if (fd < 0) {
                fd = open(path_.c_str(), O_RDONLY);
                struct stat st;
                if (fd < 0 || fstat(fd, &st) != 0) {
                    if (fd >= 0)
                        close(fd);
                    fd = -1;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                ino = st.st_ino;
            }
            char buf[65536];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                struct stat now;
                if (stat(path_.c_str(), &now) == 0 && now.st_ino != ino) {
                    close(fd);
                    fd = -1;
                    continue;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            double t = qvbench::now();
            pending.append(buf, static_cast<size_t>(n));
            size_t a = 0, b;
            while ((b = pending.find('\n', a)) != std::string::npos) {
                line(pending.substr(a, b - a), t);
                a = b + 1;
            }
            pending.erase(0, a);
        }
        if (fd >= 0)
            close(fd);
    }
    void line(const std::string& l, double t)
    {
        static const char kGot[] = "GET_JOBID: Returned jobid ";
        static const char kEnd[] = "TERMINATE_JOB: Job ";
        size_t p = l.find(kGot);
        std::lock_guard<std::mutex> g(mu_);
        if (p != std::string::npos) {
            int n = atoi(l.c_str() + p + sizeof kGot - 1);
            start_.emplace(n, t);
            return;
        }
        p = l.find(kEnd);
        if (p != std::string::npos) {
            // "node1.<number> is terminating."
            size_t dot = l.find('.', p + sizeof kEnd - 1);
            if (dot != std::string::npos)
                end_.emplace(atoi(l.c_str() + dot + 1), t);
        }
    }

    std::string path_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::mutex mu_;
    std::map<int, double> start_;
    std::map<int, double> end_;
};

int run(int jobs, int clients, int machines, int slots, bool acct)
{
    qvtest::LocalCluster c("e2e");
    if (getenv("QV_BENCH_KEEP") != nullptr)
        c.tree().keep();
    qvtest::ClusterOptions o;
    o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
    for (int i = 1; i <= machines; i++)
        o.extraDirs.push_back("s" + std::to_string(i) + "/log");
    // The figures of the daemons, not of their debugging output; D_SCHEDD for the job's end.
    o.localConfig = std::string("SCHEDD_DEBUG = D_ALWAYS D_SCHEDD\nNEGOTIATOR_DEBUG = D_ALWAYS\n") +
                    (acct ? "ACCT = A_ON\n" : "ACCT = A_OFF\n");
    std::string why;
    if (!c.prepare(o, &why)) {
        fprintf(stderr, "end_to_end: %s\n", why.c_str());
        return 1;
    }
    std::string admin = "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = true\n"
                        "           schedd_host = true\n           address = " + c.net().address(1) + "\n";
    for (int i = 1; i <= machines; i++)
        admin += "s" + std::to_string(i) + ":   type = machine\n           startd_runs_here = true\n" +
                 "           class = small(" + std::to_string(slots) + ")\n           max_starters = " +
                 std::to_string(slots) + "\n           address = " + c.net().address(i + 1) + "\n";
    admin += "default:   type = class\nsmall:     type = class\n"
             "default:   type = user\n           default_class = small\n";
    c.tree().writeFile("etc/admin", admin);
    std::string scenario = c.tree().writeFile("scenario", "* : setup 0; running 0; confirmed 0; complete 0 0\n", 0644);
    std::string jcf = c.tree().writeFile("job.cmd", "# @ job_name = e2e\n# @ class = small\n"
                                                    "# @ executable = /bin/true\n# @ queue\n", 0644);

    qvtest::ChildProcess cm;
    if (!cm.start(c.launch("Quorv_negotiator", "cm.out")) ||
        !qvtest::waitForLog(c.cmLog(), "scheduling central manager listening")) {
        fprintf(stderr, "end_to_end: the central manager did not start: %s\n", cm.describe().c_str());
        return 1;
    }
    if (!c.startSchedd(&why, 1)) {
        fprintf(stderr, "end_to_end: %s\n", why.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<qvtest::ChildProcess> > startds;
    for (int i = 1; i <= machines; i++) {
        std::string name = "s" + std::to_string(i);
        qvtest::LaunchOptions so = c.launch("Quorv_startd", name + ".out");
        so.env["QUORV_HOSTNAME"] = name;
        so.argv.insert(so.argv.end(), {"--simulate", "--scenario", scenario});
        startds.emplace_back(new qvtest::ChildProcess);
        if (!startds.back()->start(so)) {
            fprintf(stderr, "end_to_end: %s: %s\n", name.c_str(), startds.back()->error().c_str());
            return 1;
        }
    }
    for (int i = 1; i <= machines; i++)
        if (!qvtest::waitForLog(c.cmLog(), "received MachineUpdate (202) from s" + std::to_string(i) + " ",
                                1, std::chrono::seconds(60))) {
            fprintf(stderr, "end_to_end: s%d did not report to the central manager\n", i);
            return 1;
        }

    LogWatch watch(c.scheddLog());
    watch.start();
    std::vector<std::string> submit = {qvbench::program("qvsubmit"), jcf};
    double t0 = qvbench::now();
    qvbench::PoolResult pool = qvbench::runCommandPool(submit, c.env(), jobs, clients);
    bool all = qvtest::waitFor([&] { return watch.ended() >= pool.accepted; }, std::chrono::seconds(900),
                               std::chrono::milliseconds(5));
    // The end: qvq reports no job.
    double tEnd = 0;
    qvbench::Env env = c.env();
    for (int i = 0; i < 6000; i++) {
        std::string out = c.tree().sub("qvq.out");
        double s = 0;
        qvbench::runTimed({qvbench::program("qvq"), "-h", "node1"}, env, &s, out);
        if (qvtest::readFile(out).find("There is currently no job status to report.") != std::string::npos) {
            tEnd = qvbench::now();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    watch.stop();
    std::vector<double> latency;
    double lastEnd = 0;
    watch.figures(latency, &lastEnd);
    if (tEnd == 0)
        tEnd = lastEnd;
    double wall = tEnd - t0;
    printf("RESULT kind=end_to_end acct=%d jobs=%d clients=%d machines=%d slots=%d rate=%.1f p50_ms=%.1f "
           "p99_ms=%.1f wall_s=%.3f completed=%d failed=%d\n",
           acct ? 1 : 0, jobs, clients, machines, slots, wall > 0 ? pool.accepted / wall : 0.0,
           qvbench::percentile(latency, 50), qvbench::percentile(latency, 99), wall,
           static_cast<int>(latency.size()), pool.failed);
    printf("end_to_end: %d jobs by %d clients into %d simulated startds x %d slots (history %s): %.1f jobs/s, "
           "submission to end p50 %.1f ms, p99 %.1f ms%s\n",
           pool.accepted, clients, machines, slots, acct ? "on" : "off", wall > 0 ? pool.accepted / wall : 0.0,
           qvbench::percentile(latency, 50), qvbench::percentile(latency, 99), all ? "" : " (not every job ended)");
    fflush(stdout);
    for (auto& s : startds)
        s->stop();
    c.stopSchedd();
    cm.stop();
    return all && pool.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    int jobs = static_cast<int>(qvbench::envLong("QV_BENCH_E2E_JOBS", 1000));
    int clients = 4, machines = 16, slots = 15;
    bool acct = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--jobs" && i + 1 < argc)
            jobs = atoi(argv[++i]);
        else if (a == "--clients" && i + 1 < argc)
            clients = atoi(argv[++i]);
        else if (a == "--machines" && i + 1 < argc)
            machines = atoi(argv[++i]);
        else if (a == "--slots" && i + 1 < argc)
            slots = atoi(argv[++i]);
        else if (a == "--acct")
            acct = true;
        else {
            fprintf(stderr, "usage: end_to_end [--jobs N] [--clients K] [--machines M] [--slots S] [--acct]\n");
            return 2;
        }
    }
    if (jobs <= 0 || clients <= 0 || machines <= 0 || machines > 200 || slots <= 0) {
        fprintf(stderr, "end_to_end: nothing to measure\n");
        return 2;
    }
    return run(jobs, clients, machines, slots, acct);
}
