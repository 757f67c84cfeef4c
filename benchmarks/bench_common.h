// Shared pieces of the benchmark programs: a one-machine cluster in a temporary tree (private
// munged, passive central manager, schedd on a loopback address of its own), command timing,
// the direct submission client (GetJobid 30 / JobArrived 34 over the platform's client
// connection, without a process per job), the job queries (qvq and the client API) and the
// figures (rate, 50th and 99th percentile). Every program prints its figures as lines
//     RESULT name=value name=value ...
// that benchmarks/compare_slurm.sh reads, followed by a readable summary.
#ifndef QVBENCH_BENCH_COMMON_H
#define QVBENCH_BENCH_COMMON_H

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {
class TempTree;
class MungeFixture;
class LoopbackRange;
class ChildProcess;
}

namespace qvbench {

using Env = std::map<std::string, std::string>;

// Seconds on the monotonic clock (system-wide, so times of different processes compare).
double now();

// p-th percentile (0..100) of the values, nearest rank; 0 for none.
double percentile(std::vector<double> values, double p);
double median(const std::vector<double>& values);

// Integer from the environment, or fallback.
long envLong(const char* name, long fallback);
// "1000,10000" -> {1000, 10000} (items that are not positive numbers are left out).
std::vector<int> parseList(const std::string& text);
// "a,b" -> {"a", "b"} (empty items left out).
std::vector<std::string> parseWords(const std::string& text);
// The path of the running program (for starting its own worker processes), or fallback.
std::string selfPath(const std::string& fallback);

// One run of a command: argv[0] an absolute path or a name found in PATH; stdout and stderr
// to /dev/null unless outPath is given. Returns the exit status (-1 when it did not start or
// was killed) and the run's duration in seconds through *seconds; the CPU time (user and
// system) the command itself used through *cpuSeconds.
int runTimed(const std::vector<std::string>& argv, const Env& env, double* seconds,
             const std::string& outPath = "", double* cpuSeconds = nullptr);

// The outcome of many submissions.
struct PoolResult {
    double wall = 0;                 // first start to last end, seconds
    std::vector<double> latencyMs;   // one per accepted submission
    int accepted = 0;
    int failed = 0;
    double cpuSeconds = 0;           // the commands' own CPU time (command pools only)
    double scheddCpuMs = -1;         // the schedd's CPU time over the run, when measured
    double rate() const { return wall > 0 ? accepted / wall : 0; }
};

// Runs the command total times, spread over clients parallel workers.
PoolResult runCommandPool(const std::vector<std::string>& argv, const Env& env, int total,
                          int clients);

// Prints "RESULT key=value ..." for a pool: rate, p50, p99, accepted, failed.
void printPool(const std::string& tag, int clients, const PoolResult& r);

// A one-machine cluster: munged, Quorv_negotiator --passive and Quorv_schedd.
class Cluster {
public:
    Cluster();
    ~Cluster();     // stops what it started, by process id
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Tree, munged, configuration, central manager, schedd. False with *error.
    bool start(std::string* error);
    // Starts the schedd on the existing spool and waits until its stream port accepts a
    // connection. *seconds: spawn to accepting.
    bool startSchedd(std::string* error, double* seconds = nullptr);
    // Only starts the schedd process (no wait); the spawn time through *started.
    // $QV_BENCH_SCHEDD_WRAP (words separated by blanks, e.g. "perf record -g -o FILE --")
    // is put in front of the schedd's command line, for profiles.
    bool spawnSchedd(std::string* error, double* started = nullptr);
    // SIGTERM and wait for the end.
    bool stopSchedd();
    // SIGTERM and wait for the end; *seconds: signal to exit. False when it did not end with
    // status 0.
    bool stopScheddTimed(double* seconds);
    // The passive central manager: started again, and stopped (SIGTERM, by process id).
    bool startCentralManager(std::string* error);
    void stopCentralManager();
    bool scheddRunning();
    // The schedd's peak resident memory so far (VmHWM), KiB; -1 when it is not running.
    long scheddPeakRssKb() const;
    // The CPU time (user and system, all threads) the schedd has used so far, ms; -1 when it
    // is not running.
    double scheddCpuMs() const;

    const std::string& address() const { return addr_; }
    int port() const { return port_; }
    int cmPort() const { return cmPort_; }   // CM_PORT of the central manager
    std::string top() const;
    std::string spool() const;
    std::string scheddLog() const;
    const std::string& jobFile() const { return jcf_; }
    // QUORV_CONFIG, QUORV_HOSTNAME and MUNGE_SOCKET for the clients.
    Env clientEnv() const;
    // Sets the same in this process (for the in-process clients).
    void exportEnv() const;
    std::string scheddDescribe() const;
    // The temporary tree (for the graphical client's harness).
    const qvtest::TempTree& tree() const { return *tree_; }

private:
    std::unique_ptr<qvtest::TempTree> tree_;
    std::unique_ptr<qvtest::MungeFixture> munge_;
    std::unique_ptr<qvtest::LoopbackRange> net_;
    std::unique_ptr<qvtest::ChildProcess> cm_;
    std::unique_ptr<qvtest::ChildProcess> schedd_;
    std::string addr_;
    int port_ = 0;
    int cmPort_ = 0;
    std::string jcf_;
};

// ---- direct submission ----

// One submission's outcome: the job number GetJobid handed out (-1 none) and the second
// acknowledgement of JobArrived (1 submitted; -1 when the exchange broke off).
struct Submission {
    int number = -1;
    int ack = -1;
    double seconds = 0;
};

// Submits one job made from the job command file to the schedd at addr:port (machine name
// "node1"), over conn when persistent (kept open between calls) or a connection of its own.
class DirectClient {
public:
    DirectClient(const std::string& addr, int port, const std::string& jcf, bool persistent);
    ~DirectClient();
    DirectClient(const DirectClient&) = delete;
    DirectClient& operator=(const DirectClient&) = delete;
    Submission submit();
    const std::string& error() const { return error_; }

private:
    struct Conn;
    std::string addr_;
    int port_;
    std::string jcf_;
    bool persistent_;
    std::unique_ptr<Conn> conn_;
    std::string error_;
};

// Runs total direct submissions spread over clients worker processes: each worker is this
// program started again with "--direct-worker" (so process start-up is paid once per client,
// not once per job). The workers' own clocks give the wall time.
PoolResult runDirectPool(const std::string& self, const Cluster& c, int total, int clients,
                         bool persistent);
// The worker side: argv after "--direct-worker": addr port jcf count persistent outfile.
int directWorkerMain(int argc, char** argv);

// ---- queries ----

// True when the client API is compiled into this program.
bool apiAvailable();
// A full job query of the schedd on machine "node1" through the client API: the number of
// jobs returned, or -1 with *error. (Needs the environment of Cluster::exportEnv.)
int apiQueryAll(std::string* error);
// The same through qvq: the number of output lines, or -1.
int qvqQueryAll(const Cluster& c, double* seconds, std::string* error);

// Fills the schedd's queue up to target jobs with direct submissions (16 workers); the
// number queued so far is tracked by the caller in *queued.
bool fillQueue(const std::string& self, const Cluster& c, int target, int* queued,
               std::string* error);

// A process's peak resident memory (VmHWM of /proc/PID/status), KiB, or -1.
long peakRssKb(pid_t pid);

// Path of a program of this build (bin directory of the build tree).
std::string program(const std::string& name);

}  // namespace qvbench

#endif
