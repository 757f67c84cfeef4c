// query_latency: the time of a full job query with 1,000, 10,000 and 50,000 jobs queued.
//
//   query_latency [--sizes 1000,10000,50000] [--repeat R]
//   query_latency --exec [--repeat R] [--jobs N] -- COMMAND ARGS...
//
// One one-machine cluster is filled by direct submissions up to each size in turn; at each
// size the whole queue is listed R times (default $QV_BENCH_REPEAT, else 5) with qvq (a
// process per query, output to a file) and with the client API (qv_query(0), qv_get_objs
// from the schedd, walking every object) inside this process. The median and the fastest
// run are printed, with the number of jobs the query returned. --exec times COMMAND instead
// (no cluster; its stdout lines are counted). Sizes: --sizes or $QV_BENCH_QUERY_SIZES.
// After the queries at each size the schedd's peak resident memory is printed (kind=memory).
// The API query also reports the allocations (operator new, which the library's string,
// vectors, elements and records all use) made per returned job, counted process-wide.
#include <unistd.h>

#include <atomic>
#include <new>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

std::atomic<unsigned long long> g_allocations{0};

}  // namespace

void* operator new(size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = malloc(n != 0 ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return malloc(n != 0 ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

void report(const char* via, int jobs, int returned, const std::vector<double>& ms)
{
    double lo = ms.empty() ? 0 : ms[0];
    for (double v : ms)
        lo = v < lo ? v : lo;
    printf("RESULT kind=query via=%s jobs=%d returned=%d runs=%zu median_ms=%.3f min_ms=%.3f\n", via, jobs,
           returned, ms.size(), qvbench::median(ms), lo);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--direct-worker") == 0)
        return qvbench::directWorkerMain(argc - 2, argv + 2);
    std::vector<int> sizes = {1000, 10000, 50000};
    if (getenv("QV_BENCH_QUERY_SIZES") != nullptr)
        sizes = qvbench::parseList(getenv("QV_BENCH_QUERY_SIZES"));
    int repeat = static_cast<int>(qvbench::envLong("QV_BENCH_REPEAT", 5));
    int jobs = 0;
    bool exec = false;
    std::vector<std::string> command;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc) {
            sizes = qvbench::parseList(argv[++i]);
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = atoi(argv[++i]);
        } else if (a == "--jobs" && i + 1 < argc) {
            jobs = atoi(argv[++i]);
        } else if (a == "--exec") {
            exec = true;
        } else if (a == "--") {
            for (i++; i < argc; i++)
                command.push_back(argv[i]);
        } else {
            fprintf(stderr, "usage: query_latency [--sizes 1000,10000,50000] [--repeat R]\n"
                            "       query_latency --exec [--repeat R] [--jobs N] -- COMMAND ARGS...\n");
            return 2;
        }
    }
    if (repeat <= 0)
        repeat = 1;
    if (exec) {
        if (command.empty())
            return 2;
        char path[] = "/tmp/qvbench-query-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
            return 1;
        close(fd);
        std::vector<double> ms;
        int returned = -1;
        for (int r = 0; r < repeat; r++) {
            double s = 0;
            if (qvbench::runTimed(command, {}, &s, path) != 0) {
                fprintf(stderr, "query_latency: the command failed\n");
                unlink(path);
                return 1;
            }
            ms.push_back(s * 1000.0);
            std::ifstream in(path);
            std::string line;
            returned = 0;
            while (std::getline(in, line))
                returned++;
        }
        unlink(path);
        report("exec", jobs, returned, ms);
        return 0;
    }

    std::string self = qvbench::selfPath(argv[0]);
    qvbench::Cluster c;
    std::string err;
    if (!c.start(&err)) {
        fprintf(stderr, "query_latency: %s\n", err.c_str());
        return 1;
    }
    c.exportEnv();
    int queued = 0;
    int rc = 0;
    for (int size : sizes) {
        if (!qvbench::fillQueue(self, c, size, &queued, &err)) {
            fprintf(stderr, "query_latency: %s; %s\n", err.c_str(), c.scheddDescribe().c_str());
            return 1;
        }
        std::vector<double> ms;
        int returned = -1;
        for (int r = 0; r < repeat; r++) {
            double s = 0;
            returned = qvbench::qvqQueryAll(c, &s, &err);
            if (returned < 0)
                break;
            ms.push_back(s * 1000.0);
        }
        if (returned < 0) {
            fprintf(stderr, "query_latency: qvq: %s\n", err.c_str());
            rc = 1;
        } else {
            report("qvq", queued, returned, ms);
        }
        ms.clear();
        returned = -1;
        if (qvbench::apiAvailable()) {
            unsigned long long allocs = 0;
            for (int r = 0; r < repeat; r++) {
                unsigned long long a0 = g_allocations.load();
                double t0 = qvbench::now();
                returned = qvbench::apiQueryAll(&err);
                if (returned < 0)
                    break;
                ms.push_back((qvbench::now() - t0) * 1000.0);
                allocs = g_allocations.load() - a0;
            }
            if (returned > 0)
                printf("RESULT kind=allocations via=api jobs=%d returned=%d allocations=%llu per_job=%.1f\n", queued,
                       returned, allocs, static_cast<double>(allocs) / returned);
            if (returned < 0) {
                fprintf(stderr, "query_latency: API: %s\n", err.c_str());
                rc = 1;
            } else {
                report("api", queued, returned, ms);
            }
        } else {
            fprintf(stderr, "query_latency: the client API is not part of this build\n");
        }
        printf("RESULT kind=memory via=schedd jobs=%d peak_rss_kb=%ld\n", queued, c.scheddPeakRssKb());
        fflush(stdout);
    }
    c.stopSchedd();
    return rc;
}
