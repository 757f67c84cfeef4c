// restart_time: the time from the schedd's start to the first answered job query, and from
// SIGTERM to the schedd's exit, with 10,000 and 50,000 jobs in the spool.
//
//   restart_time [--sizes 10000,50000] [--repeat N]
//
// One one-machine cluster is filled by direct submissions up to each size in turn; then the
// schedd is stopped (SIGTERM, timed to its exit with the central manager up) and started
// again on the same spool, and the job query is repeated (client API in this process when it
// is built, else qvq) until one is answered; then the central manager is stopped and the
// schedd stopped once more (SIGTERM to exit with the central manager down), and both are
// started again for the next size. Printed: spawn to first answered query with the number
// of jobs the first answer held (kind=restart), and SIGTERM to exit (kind=sigterm, cm=up or
// cm=down), with the CPU time the schedd had used by its first answer (schedd_cpu_ms, all
// threads; without $QV_BENCH_SCHEDD_WRAP). Sizes: --sizes or $QV_BENCH_RESTART_SIZES.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--direct-worker") == 0)
        return qvbench::directWorkerMain(argc - 2, argv + 2);
    std::vector<int> sizes = {10000, 50000};
    int repeat = 1;
    if (getenv("QV_BENCH_RESTART_SIZES") != nullptr)
        sizes = qvbench::parseList(getenv("QV_BENCH_RESTART_SIZES"));
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc) {
            sizes = qvbench::parseList(argv[++i]);
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, atoi(argv[++i]));
        } else {
            fprintf(stderr, "usage: restart_time [--sizes 10000,50000] [--repeat N]\n");
            return 2;
        }
    }
    std::string self = qvbench::selfPath(argv[0]);
    qvbench::Cluster c;
    std::string err;
    if (!c.start(&err)) {
        fprintf(stderr, "restart_time: %s\n", err.c_str());
        return 1;
    }
    c.exportEnv();
    bool api = qvbench::apiAvailable();
    int queued = 0;
    for (int size : sizes) {
        if (!qvbench::fillQueue(self, c, size, &queued, &err)) {
            fprintf(stderr, "restart_time: %s; %s\n", err.c_str(), c.scheddDescribe().c_str());
            return 1;
        }
        for (int r = 0; r < repeat; r++) {
            double exitUp = 0;
            if (!c.stopScheddTimed(&exitUp)) {
                fprintf(stderr, "restart_time: the schedd did not end with status 0 on SIGTERM\n");
                return 1;
            }
            printf("RESULT kind=sigterm cm=up jobs=%d exit_ms=%.3f\n", queued, exitUp * 1000.0);
            fflush(stdout);
            double t0 = 0;
            if (!c.spawnSchedd(&err, &t0)) {
                fprintf(stderr, "restart_time: %s\n", err.c_str());
                return 1;
            }
            int returned = -1;
            double answered = 0;
            while (qvbench::now() - t0 < 600) {
                if (!c.scheddRunning()) {
                    fprintf(stderr, "restart_time: the schedd ended: %s\n", c.scheddDescribe().c_str());
                    return 1;
                }
                if (api) {
                    returned = qvbench::apiQueryAll(&err);
                } else {
                    double s = 0;
                    returned = qvbench::qvqQueryAll(c, &s, &err);
                }
                if (returned >= 0) {
                    answered = qvbench::now() - t0;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (returned < 0) {
                fprintf(stderr, "restart_time: no query was answered: %s\n", err.c_str());
                return 1;
            }
            double cpu = c.scheddCpuMs();
            printf("RESULT kind=restart via=%s jobs=%d returned=%d first_answer_ms=%.3f schedd_cpu_ms=%.0f\n",
                   api ? "api" : "qvq", queued, returned, answered * 1000.0, cpu);
            fflush(stdout);

            // The same stop with nothing at the central manager's address.
            c.stopCentralManager();
            double exitDown = 0;
            if (!c.stopScheddTimed(&exitDown)) {
                fprintf(stderr, "restart_time: the schedd did not end with status 0 on SIGTERM (central manager down)\n");
                return 1;
            }
            printf("RESULT kind=sigterm cm=down jobs=%d exit_ms=%.3f\n", queued, exitDown * 1000.0);
            fflush(stdout);
            if (!c.startCentralManager(&err) || !c.startSchedd(&err)) {
                fprintf(stderr, "restart_time: %s\n", err.c_str());
                return 1;
            }
            // Recovered before the next round stops it again.
            while (api && c.scheddRunning() && qvbench::apiQueryAll(&err) < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    c.stopSchedd();
    return 0;
}
