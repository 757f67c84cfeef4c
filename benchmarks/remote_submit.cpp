// remote_submit: jobs submitted on as1 of cluster alpha to cluster beta (cluster_list = beta),
// each timed from the start of qvsubmit to its exit, which follows the final message (beta's
// answer, passed on by as1); one and four clients. In the same run the same number of local
// submissions on bs1, for the ratio.
//
//   remote_submit [--jobs N]      (default 200)
//
// Two clusters on loopback (tests/support/multicluster.cpp): alpha (acm, as1), beta (bcm
// passive, bs1). The submitter is the unprivileged test user when the program runs as root
// and it exists (beta refuses remote jobs of root), else the caller. Printed:
//     RESULT kind=remote clients=K jobs=N ok=A failed=F rate=R p50_ms=P p99_ms=Q
//     RESULT kind=local clients=K jobs=N ok=A failed=F rate=R p50_ms=P p99_ms=Q
// No side-by-side with Slurm: its federation needs slurmdbd with a database.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "qvtest/child_process.h"
#include "qvtest/multicluster.h"
#include "qvtest/support.h"

namespace {

struct Pool {
    double wall = 0;
    std::vector<double> ms;
    int failed = 0;
    std::string firstFailure;
};

class Bench {
public:
    bool prepare(std::string* why)
    {
        std::vector<qvtest::McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}}, {"beta", "bcm", {"bs1"}, {"bm1"}}};
        for (qvtest::McCluster& c : cl)
            c.globalExtra = "SCHEDD_DEBUG = D_ALWAYS\nQUEUE_RETRY_BACKOFF = 100 400\n";
        if (!mc_.prepare(cl, why) || !mc_.startNegotiator("alpha", why) || !mc_.startNegotiator("beta", why) ||
            !mc_.startSchedd("bs1", why) || !mc_.startSchedd("as1", why))
            return false;
        asUser_ = qvtest::runningAsRoot() && qvtest::testUser(user_);
        for (const char* c : {"beta", ""}) {
            std::string text = "#!/bin/sh\n# @ job_name = r\n# @ class = small\n";
            if (*c != '\0')
                text += std::string("# @ cluster_list = ") + c + "\n";
            text += "# @ queue\necho remote\n";
            jobFiles_.push_back(mc_.tree().writeFile(std::string("job.") + (*c ? c : "local") + ".cmd", text, 0755));
        }
        return true;
    }

    // total submissions of the job file on machine, spread over clients workers.
    Pool run(const std::string& machine, const std::string& jobFile, int total, int clients)
    {
        Pool p;
        std::mutex mu;
        std::atomic<int> next{0};
        double t0 = qvbench::now();
        std::vector<std::thread> workers;
        for (int w = 0; w < clients; w++)
            workers.emplace_back([&, w] {
                for (int i = next++; i < total; i = next++) {
                    qvtest::LaunchOptions o = mc_.launch(machine, "qvsubmit", "bench.out." + std::to_string(w));
                    o.argv.push_back(jobFile);
                    o.stderrPath = mc_.sub("bench.err." + std::to_string(w));
                    o.asTestUser = asUser_;
                    double s = qvbench::now();
                    int rc = qvtest::runProgram(o, std::chrono::seconds(900));
                    double e = qvbench::now();
                    std::lock_guard<std::mutex> lock(mu);
                    if (rc == 0) {
                        p.ms.push_back((e - s) * 1000.0);
                    } else {
                        p.failed++;
                        if (p.firstFailure.empty())
                            p.firstFailure = "exit " + std::to_string(rc) + ": " +
                                             qvtest::readFile(mc_.sub("bench.err." + std::to_string(w)));
                    }
                }
            });
        for (std::thread& t : workers)
            t.join();
        p.wall = qvbench::now() - t0;
        return p;
    }

    const std::string& remoteJob() const { return jobFiles_[0]; }
    const std::string& localJob() const { return jobFiles_[1]; }

private:
    qvtest::MultiCluster mc_{"bench-remote"};
    qvtest::TestUser user_;
    bool asUser_ = false;
    std::vector<std::string> jobFiles_;
};

void print(const char* kind, int clients, int total, const Pool& p)
{
    double rate = p.wall > 0 ? p.ms.size() / p.wall : 0;
    printf("RESULT kind=%s clients=%d jobs=%d ok=%zu failed=%d rate=%.1f p50_ms=%.1f p99_ms=%.1f\n", kind, clients,
           total, p.ms.size(), p.failed, rate, qvbench::percentile(p.ms, 50), qvbench::percentile(p.ms, 99));
    if (!p.firstFailure.empty())
        printf("  first failure: %s\n", p.firstFailure.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    int jobs = 200;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) {
            jobs = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: remote_submit [--jobs N]\n");
            return 1;
        }
    }
    std::string reason = qvtest::needMultiCluster();
    if (!reason.empty()) {
        fprintf(stderr, "remote_submit: %s\n", reason.c_str());
        return 1;
    }
    Bench b;
    std::string why;
    if (!b.prepare(&why)) {
        fprintf(stderr, "remote_submit: %s\n", why.c_str());
        return 1;
    }
    Pool remote[2], local[2];
    const int clients[2] = {1, 4};
    for (int k = 0; k < 2; k++) {
        remote[k] = b.run("as1", b.remoteJob(), jobs, clients[k]);
        print("remote", clients[k], jobs, remote[k]);
        local[k] = b.run("bs1", b.localJob(), jobs, clients[k]);
        print("local", clients[k], jobs, local[k]);
    }
    for (int k = 0; k < 2; k++) {
        double r = qvbench::percentile(remote[k].ms, 50), l = qvbench::percentile(local[k].ms, 50);
        printf("%d client(s): remote p50 %.1f ms, local p50 %.1f ms, ratio %.2f\n", clients[k], r, l,
               l > 0 ? r / l : 0.0);
    }
    return 0;
}
