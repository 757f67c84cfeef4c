// qvstatus_scale: qvstatus over a central manager that holds 1,000 and 5,000 machines.
//
//   qvstatus_scale [--sizes 1000,5000] [--repeat R]
//   qvstatus_scale --api-worker R
//
// For each size a central manager of its own with N reported machines (machine_load.h).
// Timed, median and fastest of R runs (default $QV_BENCH_REPEAT, else 5): qvstatus, qvstatus -R (a process each, output to
// a file) and the API machine query (QvQueryMachines, in a worker process started with the
// cluster's environment). Prints per figure
//   RESULT kind=<qvstatus|qvstatus_R|api> machines=N median_ms=.. min_ms=.. rows=..
// Sizes: --sizes or $QV_BENCH_STATUS_SIZES.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "machine_load.h"
#include "qvapi/api.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/machine_query.h"
#include "qvtest/support.h"

namespace {

// The API figure, in a process with the cluster's environment: prints the RESULT line.
int apiWorker(int repeat)
{
    try {
        ApiProcess::create(1);
    } catch (QvError* e) {
        delete e;
        fprintf(stderr, "qvstatus_scale: no configuration\n");
        return 1;
    }
    std::vector<double> ms;
    int rows = 0;
    for (int r = 0; r < repeat; r++) {
        QvQueryMachines q;
        q.setRequest(QUERY_ALL, nullptr, STATUS_LINE, 0);
        int count = 0, err = 0;
        double t0 = qvbench::now();
        rows = 0;
        for (QvMachineStatus* m = q.getObjs(QV_CM, nullptr, &count, &err); m != nullptr; m = q.nextObj())
            rows++;
        ms.push_back((qvbench::now() - t0) * 1000);
        q.freeObjs();
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    printf("RESULT kind=api median_ms=%.3f min_ms=%.3f rows=%d\n", qvbench::median(ms),
           sorted.empty() ? 0 : sorted[0], rows);
    return 0;
}

struct Figure {
    double median = 0, fastest = 0;
    int rows = 0;
};

Figure timeCommand(const std::vector<std::string>& argv, const qvbench::Env& env, const std::string& out, int repeat)
{
    std::vector<double> ms;
    for (int r = 0; r < repeat; r++) {
        double s = 0;
        qvbench::runTimed(argv, env, &s, out);
        ms.push_back(s * 1000);
    }
    Figure f;
    f.median = qvbench::median(ms);
    std::sort(ms.begin(), ms.end());
    f.fastest = ms.empty() ? 0 : ms[0];
    std::string text = qvtest::readFile(out);
    f.rows = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    return f;
}

int runSize(int n, int repeat, const std::string& self)
{
    qvbench::MachineLoad load;
    std::string why;
    if (!load.start(n, &why)) {
        fprintf(stderr, "qvstatus_scale: %s\n", why.c_str());
        return 1;
    }
    qvtest::TempTree& tree = load.tree();
    const qvbench::Env& env = load.env();
    std::string out = tree.sub("qvstatus.out");
    Figure plain = timeCommand({qvtest::binPath("qvstatus")}, env, out, repeat);
    printf("RESULT kind=qvstatus machines=%d median_ms=%.3f min_ms=%.3f rows=%d\n", n, plain.median, plain.fastest,
           plain.rows);
    Figure res = timeCommand({qvtest::binPath("qvstatus"), "-R"}, env, out, repeat);
    printf("RESULT kind=qvstatus_R machines=%d median_ms=%.3f min_ms=%.3f rows=%d\n", n, res.median, res.fastest,
           res.rows);
    qvtest::LaunchOptions wo;
    wo.argv = {self, "--api-worker", std::to_string(repeat)};
    wo.env = env;
    wo.stdoutPath = tree.sub("api.out");
    wo.stderrPath = tree.sub("api.err");
    std::string err;
    qvtest::runProgram(wo, std::chrono::seconds(600), &err);
    std::string line = qvtest::readFile(tree.sub("api.out"));
    if (line.compare(0, 7, "RESULT ") == 0)
        printf("RESULT kind=api machines=%d %s", n, line.substr(std::string("RESULT kind=api ").size()).c_str());
    else
        fprintf(stderr, "qvstatus_scale: the API worker failed: %s\n", qvtest::readFile(tree.sub("api.err")).c_str());
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int repeat = static_cast<int>(qvbench::envLong("QV_BENCH_REPEAT", 5));
    const char* env = getenv("QV_BENCH_STATUS_SIZES");
    std::vector<int> sizes = qvbench::parseList(env != nullptr ? env : "1000,5000");
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--api-worker" && i + 1 < argc)
            return apiWorker(atoi(argv[i + 1]));
        if (a == "--sizes" && i + 1 < argc)
            sizes = qvbench::parseList(argv[++i]);
        else if (a == "--repeat" && i + 1 < argc)
            repeat = atoi(argv[++i]);
        else {
            fprintf(stderr, "Usage: qvstatus_scale [--sizes 1000,5000] [--repeat R]\n");
            return 1;
        }
    }
    if (geteuid() != 0)
        fprintf(stderr, "qvstatus_scale: not root: the central manager takes startd updates only from root or the "
                        "daemon account\n");
    std::string self = qvbench::selfPath(argv[0]);
    for (int n : sizes)
        if (runSize(n, repeat, self) != 0)
            return 1;
    return 0;
}
