// remote_query: a job query and a machine query of another cluster against the same query
// run inside that cluster.
//
//   remote_query [--sizes 1000,10000] [--repeat R]
//
// Two clusters on one host (alpha: acm, as1; beta: bcm, bs1, a simulated startd bm1). beta's
// queue is filled with qvsubmit runs (16 at a time) up to each size; at each size
// "qvq -X beta" and "qvstatus -X beta" run R times (default $QV_BENCH_REPEAT, else 5) on as1
// and "qvq" and "qvstatus" the same number of times on bs1. The median and fastest runs
// are printed with the ratio of the medians: what the two relays (as1, bs1) and TLS add.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "qvtest/multicluster.h"
#include "qvtest/wait.h"

namespace {

qvbench::Env envOf(const qvtest::MultiCluster& mc, const std::string& machine)
{
    qvbench::Env e;
    for (const auto& kv : mc.env(machine))
        e[kv.first] = kv.second;
    return e;
}

// R runs of argv; the medians in ms (and the fastest through *lo), the output's lines.
double timed(const std::vector<std::string>& argv, const qvbench::Env& env, int repeat, const std::string& out,
             double* lo, int* lines)
{
    std::vector<double> ms;
    for (int r = 0; r < repeat; r++) {
        double s = 0;
        if (qvbench::runTimed(argv, env, &s, out) != 0)
            return -1;
        ms.push_back(s * 1000.0);
    }
    *lo = ms[0];
    for (double v : ms)
        *lo = v < *lo ? v : *lo;
    std::ifstream in(out);
    std::string line;
    *lines = 0;
    while (std::getline(in, line))
        (*lines)++;
    return qvbench::median(ms);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes = {1000, 10000};
    int repeat = static_cast<int>(qvbench::envLong("QV_BENCH_REPEAT", 5));
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc) {
            sizes = qvbench::parseList(argv[++i]);
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: remote_query [--sizes 1000,10000] [--repeat R]\n");
            return 2;
        }
    }
    if (repeat <= 0)
        repeat = 1;
    std::string why = qvtest::needMultiCluster();
    if (!why.empty()) {
        fprintf(stderr, "remote_query: %s\n", why.c_str());
        return 1;
    }
    qvtest::MultiCluster mc("remote-query-bench");
    std::vector<qvtest::McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}}, {"beta", "bcm", {"bs1"}, {"bm1"}}};
    // The benchmark runs as root: beta takes alpha's root as its own.
    cl[1].clusterExtra = "  allow_remote_root = true\n";
    if (!mc.prepare(cl, &why) || !mc.startNegotiator("alpha", &why) || !mc.startNegotiator("beta", &why, true) ||
        !mc.startSchedd("bs1", &why) || !mc.startSchedd("as1", &why) ||
        !mc.startStartd("bm1", "* : silent\n", &why)) {
        fprintf(stderr, "remote_query: %s\n", why.c_str());
        return 1;
    }
    for (const char* s : {"bs1", "as1"})
        qvtest::waitForLog(mc.scheddLog(s), "TLS listener on port 9617");
    std::string jcf = mc.tree().writeFile("job.cmd", "# @ class = small\n# @ executable = /bin/true\n# @ queue\n");
    qvbench::Env alpha = envOf(mc, "as1"), beta = envOf(mc, "bs1");
    std::string out = mc.sub("query.out");
    int queued = 0;
    for (int size : sizes) {
        qvbench::PoolResult p = qvbench::runCommandPool({qvbench::program("qvsubmit"), jcf}, beta, size - queued, 16);
        queued += p.accepted;
        if (queued < size) {
            fprintf(stderr, "remote_query: only %d of %d jobs queued\n", queued, size);
            return 1;
        }
        struct Pair {
            const char* what;
            std::vector<std::string> remote, local;
        } pairs[] = {{"qvq", {qvbench::program("qvq"), "-X", "beta"}, {qvbench::program("qvq")}},
                     {"qvstatus", {qvbench::program("qvstatus"), "-X", "beta"}, {qvbench::program("qvstatus")}}};
        for (const Pair& pr : pairs) {
            double rlo = 0, llo = 0;
            int rlines = 0, llines = 0;
            double rmed = timed(pr.remote, alpha, repeat, out, &rlo, &rlines);
            double lmed = timed(pr.local, beta, repeat, out, &llo, &llines);
            if (rmed < 0 || lmed < 0) {
                fprintf(stderr, "remote_query: %s failed\n", pr.what);
                return 1;
            }
            printf("RESULT kind=remote_query command=%s jobs=%d runs=%d remote_median_ms=%.1f remote_min_ms=%.1f "
                   "remote_lines=%d local_median_ms=%.1f local_min_ms=%.1f local_lines=%d ratio=%.2f\n",
                   pr.what, size, repeat, rmed, rlo, rlines, lmed, llo, llines, lmed > 0 ? rmed / lmed : 0);
            fflush(stdout);
        }
    }
    return 0;
}
