// summary_rate: qvsummary over job history files of 10,000 and 100,000 records.
//
//   summary_rate [--records 10000,100000]
//
// The records are written as the schedd writes them (a job with its ended step, one XDR
// record each), spread over 50 users, 10 groups, 5 classes and 20 machines. Printed per file:
// the time of qvsummary with its default tables (kind=default) and with every section
// (kind=all, "-d all -r all"), and the peak resident memory of that run. No comparable tool
// runs here without an accounting database, so the figures stand alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "qvtest/child_process.h"
#include "qvtest/history_records.h"
#include "qvtest/temp_tree.h"

namespace {

bool writeHistory(const std::string& path, int records)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    int base = qvtest::utc(2010, 1, 1, 0, 0, 0);
    std::vector<std::string> names;
    for (int i = 0; i < records; i++) {
        std::string id = "node" + std::to_string(i % 20) + "." + std::to_string(i);
        std::string owner = "user" + std::to_string(i % 50), group = "grp" + std::to_string(i % 10);
        std::string cls = "class" + std::to_string(i % 5), account = "acct" + std::to_string(i % 7);
        std::string m1 = "node" + std::to_string(i % 20), m2 = "node" + std::to_string((i + 1) % 20);
        int submit = base + i * 60;
        qvtest::Ended e{id.c_str(), owner.c_str(), group.c_str(), cls.c_str(), account.c_str(), submit,
                        submit + 30 + i % 300, submit + 600 + i % 3600,
                        {{m1.c_str(), 1000000LL * (i % 100), 250000}, {m2.c_str(), 500000, 0}}};
        std::string r = qvtest::historyRecord(e);
        if (r.empty())
            return false;
        out.write(r.data(), static_cast<std::streamsize>(r.size()));
    }
    return static_cast<bool>(out);
}

// One run in a child of its own, so that its peak memory is that run's alone.
bool measure(const std::vector<std::string>& argv, double* seconds, long* maxRssKb)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        double s = 0;
        int rc = qvbench::runTimed(argv, {{"TZ", "UTC"}}, &s);
        struct rusage ru {};
        getrusage(RUSAGE_CHILDREN, &ru);
        double out[2] = {rc == 0 ? s : -1.0, static_cast<double>(ru.ru_maxrss)};
        ssize_t n = write(fds[1], out, sizeof out);
        _exit(n == static_cast<ssize_t>(sizeof out) ? 0 : 1);
    }
    close(fds[1]);
    double in[2] = {-1, 0};
    ssize_t n = read(fds[0], in, sizeof in);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *seconds = in[0];
    *maxRssKb = static_cast<long>(in[1]);
    return n == static_cast<ssize_t>(sizeof in) && in[0] >= 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string list = "10000,100000";
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--records")
            list = argv[i + 1];
    qvtest::TempTree tree("summary-rate");
    std::string program = qvtest::binPath("qvsummary");
    for (int records : qvbench::parseList(list)) {
        std::string file = tree.sub("history." + std::to_string(records));
        if (!writeHistory(file, records)) {
            std::fprintf(stderr, "summary_rate: cannot write %s\n", file.c_str());
            return 1;
        }
        struct Kind {
            const char* name;
            std::vector<std::string> args;
        } kinds[] = {{"default", {}}, {"all", {"-d", "all", "-r", "all"}}};
        for (const Kind& k : kinds) {
            std::vector<std::string> a = {program};
            a.insert(a.end(), k.args.begin(), k.args.end());
            a.push_back(file);
            double seconds = 0;
            long rss = 0;
            if (!measure(a, &seconds, &rss)) {
                std::fprintf(stderr, "summary_rate: qvsummary failed on %s\n", file.c_str());
                return 1;
            }
            std::printf("RESULT bench=summary_rate kind=%s records=%d seconds=%.3f records_per_s=%.0f max_rss_kb=%ld\n",
                        k.name, records, seconds, seconds > 0 ? records / seconds : 0.0, rss);
            std::printf("  %d records, %s tables: %.3f s, peak memory %ld kB\n", records, k.name, seconds, rss);
        }
    }
    return 0;
}
