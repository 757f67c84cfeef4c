// submit_rate: jobs per second accepted by the schedd and the latency of one submission.
//
//   submit_rate [--jobs N] [--clients 1,4,8,16] [--via qvsubmit,direct]
//   submit_rate --exec [--jobs N] [--clients ...] -- COMMAND ARGS...
//
// N jobs (default $QV_BENCH_JOBS, else 2000) are submitted by K parallel clients, for each K,
// each measurement on a fresh one-machine cluster (its own munged, passive central manager
// and schedd on a loopback address of its own):
//   qvsubmit  one qvsubmit process per job (what a user runs);
//   direct    K client processes that speak GetJobid (30) and JobArrived (34) directly, one
//             connection per job, so process start-up is not counted;
//   persistent the same on one connection per client.
// --exec runs COMMAND N times instead (any submission command, for comparisons), and starts
// no cluster. A submission counts as accepted when the command exits 0 (qvsubmit: the second
// acknowledgement was 1). Prints one "RESULT kind=submit ..." line per measurement.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--direct-worker") == 0)
        return qvbench::directWorkerMain(argc - 2, argv + 2);
    int jobs = static_cast<int>(qvbench::envLong("QV_BENCH_JOBS", 2000));
    std::vector<int> clients = {1, 4, 8, 16};
    std::vector<std::string> vias = {"qvsubmit", "direct", "persistent"};
    std::vector<std::string> command;
    bool exec = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--jobs" && i + 1 < argc) {
            jobs = atoi(argv[++i]);
        } else if (a == "--clients" && i + 1 < argc) {
            clients = qvbench::parseList(argv[++i]);
        } else if (a == "--via" && i + 1 < argc) {
            vias = qvbench::parseWords(argv[++i]);
        } else if (a == "--exec") {
            exec = true;
        } else if (a == "--") {
            for (i++; i < argc; i++)
                command.push_back(argv[i]);
        } else {
            fprintf(stderr, "usage: submit_rate [--jobs N] [--clients 1,4,8,16] [--via qvsubmit,direct,persistent]\n"
                            "       submit_rate --exec [--jobs N] [--clients ...] -- COMMAND ARGS...\n");
            return 2;
        }
    }
    if (jobs <= 0 || clients.empty() || (exec && command.empty())) {
        fprintf(stderr, "submit_rate: nothing to measure\n");
        return 2;
    }
    if (exec) {
        for (int k : clients) {
            qvbench::PoolResult r = qvbench::runCommandPool(command, {}, jobs, k);
            qvbench::printPool("exec", k, r);
        }
        return 0;
    }
    std::string self = qvbench::selfPath("/proc/self/exe");
    int rc = 0;
    for (const std::string& via : vias) {
        for (int k : clients) {
            qvbench::Cluster c;
            std::string err;
            if (!c.start(&err)) {
                fprintf(stderr, "submit_rate: %s\n", err.c_str());
                return 1;
            }
            qvbench::PoolResult r;
            double cpu0 = c.scheddCpuMs();
            if (via == "qvsubmit") {
                r = qvbench::runCommandPool({qvbench::program("qvsubmit"), c.jobFile()}, c.clientEnv(), jobs, k);
            } else if (via == "direct" || via == "persistent") {
                r = qvbench::runDirectPool(self, c, jobs, k, via == "persistent");
            } else {
                fprintf(stderr, "submit_rate: unknown --via %s\n", via.c_str());
                return 2;
            }
            double cpu1 = c.scheddCpuMs();
            if (cpu0 >= 0 && cpu1 >= 0)
                r.scheddCpuMs = cpu1 - cpu0;
            qvbench::printPool(via, k, r);
            if (r.accepted == 0) {
                fprintf(stderr, "submit_rate: no submission via %s was accepted; schedd log:\n%s\n",
                        via.c_str(), c.scheddDescribe().c_str());
                rc = 1;
            }
            c.stopSchedd();
        }
    }
    return rc;
}
