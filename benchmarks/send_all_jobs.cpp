// send_all_jobs: the central manager's SendAllJobs of the whole queue with 10,000 and 50,000
// jobs queued: from a ResetCM reaching the central-manager stand-in to its line
// "NEGOTIATOR: SendAllJobs from node1: N jobs." (the stand-in asks the schedd, the schedd
// routes every job, the stand-in decodes them all).
//
//   send_all_jobs [--sizes 10000,50000] [--repeat R]
//
// One one-machine cluster is filled by direct submissions up to each size in turn; at each
// size this program sends ResetCM (22) to the stand-in as the schedd of node1 would, R times
// (default $QV_BENCH_REPEAT, else 3), each time waiting for the stand-in's line and for its
// EnableNegotiatorQueue to be answered before the next. Printed per size (kind=send_all_jobs):
// the median and the fastest run and the number of jobs the stand-in read. Sizes: --sizes or
// $QV_BENCH_SEND_ALL_SIZES.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "stream.h"

namespace {

// Follows the end of a log file: what was appended since the last look.
class LogTail {
public:
    explicit LogTail(const std::string& path) : path_(path) {}
    ~LogTail()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Skips what the file holds now.
    void skipToEnd()
    {
        open();
        if (fd_ >= 0)
            lseek(fd_, 0, SEEK_END);
        pending_.clear();
    }
    // The next whole line appended since, or false.
    bool nextLine(std::string& line)
    {
        open();
        char buf[65536];
        for (;;) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return true;
            }
            ssize_t n = fd_ >= 0 ? read(fd_, buf, sizeof buf) : -1;
            if (n <= 0)
                return false;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    void open()
    {
        if (fd_ < 0)
            fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    }
    std::string path_;
    int fd_ = -1;
    std::string pending_;
};

// ResetCM to the central manager of node1, sent as node1's schedd.
bool sendResetCm(const qvbench::Cluster& c, std::string* error)
{
    QvSenderIdentity id = qv_sender_identity();
    id.kind = PEER_KIND_SCHEDD;
    id.machine = "node1";
    id.source_addr = c.address().c_str();
    QvConnection conn;
    if (!conn.connectTcp(c.address().c_str(), c.cmPort(), QvReceiver{"node1", PEER_KIND_CM}, 5, id)) {
        *error = std::string("cannot reach the central manager: ") + conn.error().data();
        return false;
    }
    const unsigned int flag = (2u << 28) | (3u << 24);
    bool ok = conn.writeHeader(22, flag | 22u) && conn.stream()->endofrecord(TRUE) && conn.writeHeader(0, flag) &&
              conn.stream()->endofrecord(TRUE);
    conn.close();
    if (!ok)
        *error = "cannot send ResetCM";
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--direct-worker") == 0)
        return qvbench::directWorkerMain(argc - 2, argv + 2);
    std::vector<int> sizes = {10000, 50000};
    if (getenv("QV_BENCH_SEND_ALL_SIZES") != nullptr)
        sizes = qvbench::parseList(getenv("QV_BENCH_SEND_ALL_SIZES"));
    int repeat = static_cast<int>(qvbench::envLong("QV_BENCH_REPEAT", 3));
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc) {
            sizes = qvbench::parseList(argv[++i]);
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: send_all_jobs [--sizes 10000,50000] [--repeat R]\n");
            return 2;
        }
    }
    if (repeat < 1)
        repeat = 1;
    std::string self = qvbench::selfPath(argv[0]);
    qvbench::Cluster c;
    std::string err;
    if (!c.start(&err)) {
        fprintf(stderr, "send_all_jobs: %s\n", err.c_str());
        return 1;
    }
    c.exportEnv();
    LogTail cmLog(c.top() + "/node1/log/NegotiatorLog");
    const std::string asked = "NEGOTIATOR: SendAllJobs from node1: ";
    const std::string released = "NEGOTIATOR: EnableNegotiatorQueue to node1 answered ";
    int queued = 0;
    for (int size : sizes) {
        if (!qvbench::fillQueue(self, c, size, &queued, &err)) {
            fprintf(stderr, "send_all_jobs: %s; %s\n", err.c_str(), c.scheddDescribe().c_str());
            return 1;
        }
        // The arrivals of the filling reach the stand-in first.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::vector<double> ms;
        int returned = -1;
        for (int r = 0; r < repeat; r++) {
            cmLog.skipToEnd();
            double t0 = qvbench::now();
            if (!sendResetCm(c, &err)) {
                fprintf(stderr, "send_all_jobs: %s\n", err.c_str());
                return 1;
            }
            double t1 = 0;
            bool done = false;
            while (!done && qvbench::now() - t0 < 600) {
                std::string line;
                bool any = false;
                while (cmLog.nextLine(line)) {
                    any = true;
                    size_t at = line.find(asked);
                    if (at != std::string::npos && t1 == 0) {
                        t1 = qvbench::now();
                        returned = atoi(line.c_str() + at + asked.size());
                    } else if (t1 != 0 && line.find(released) != std::string::npos) {
                        done = true;
                        break;
                    }
                }
                if (!any)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (t1 == 0 || !done) {
                fprintf(stderr, "send_all_jobs: the central manager did not report the jobs of node1\n");
                return 1;
            }
            ms.push_back((t1 - t0) * 1000.0);
        }
        double lo = ms[0];
        for (double v : ms)
            lo = v < lo ? v : lo;
        printf("RESULT kind=send_all_jobs jobs=%d returned=%d runs=%zu median_ms=%.3f min_ms=%.3f\n", queued,
               returned, ms.size(), qvbench::median(ms), lo);
        fflush(stdout);
    }
    c.stopSchedd();
    return 0;
}
