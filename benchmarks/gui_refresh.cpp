// gui_refresh: one Jobs refresh of xquorv with 1,000 and 10,000 one-step jobs queued, beside
// qvq over the same queue.
//
//   gui_refresh [--sizes 1000,10000] [--machines 1000,5000] [--repeat R]
//
// Needs a test build (-DQV_TEST_PATHS=ON, the client's probe) with the graphical client, and
// Xvfb and xdotool. One one-machine cluster (no startd: the steps stay idle) is filled by
// direct submissions up to each size in turn; at each size qvq lists the schedd's queue R
// times (default $QV_BENCH_REPEAT, else 5), then a fresh xquorv (-queryhost node1, the same
// schedd) on a private Xvfb shows the queue and Refresh Jobs is chosen R times through real X
// events. The client times each refresh itself (query, conversion, sort and format, list
// update, whole) and the probe's "timing" request reads the times back. The medians are
// printed with qvq's, the ratio refresh/qvq (the goal: at most 2 with 10,000 steps; not
// asserted) and the client's resident size (VmHWM and VmRSS) after the refreshes.
//
// The Machines part (--machines 1000,5000; "0" leaves it out, as "--sizes 0" the Jobs part):
// per size a central manager holding that many reported machines, fed by the load generator
// of qvstatus_scale (machine_load.h); qvstatus lists them R times, then a fresh xquorv on the
// same central manager chooses Refresh Machines R times; the client times each Machines
// refresh as a whole (query, records, lines, list). Medians, the ratio refresh/qvstatus and
// the client's resident size are printed.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "machine_load.h"
#include "qvtest/x_display.h"
#include "qvtest/x_driver.h"

namespace {

const char kList[] = "job_status.listSW.list";

// "key=value key=value" -> map of numbers.
std::map<std::string, double> parseTiming(const std::string& text)
{
    std::map<std::string, double> out;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            out[item.substr(0, eq)] = atof(item.c_str() + eq + 1);
    }
    return out;
}

// A field (KiB) of /proc/PID/status, -1 when not there.
long statusKb(pid_t pid, const char* key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t n = strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0)
            return atol(line.c_str() + n);
    return -1;
}

size_t itemCount(const std::string& items)
{
    if (items.empty())
        return 0;
    size_t n = 1;
    for (char ch : items)
        n += ch == '|';
    return n;
}

bool timing(qvtest::XClient& c, std::map<std::string, double>* out, std::string* why)
{
    std::string text;
    if (!c.request("timing", &text, why))
        return false;
    *out = parseTiming(text);
    return true;
}

// Runs the client over the queue; false with *why.
bool measureClient(const qvbench::Cluster& cluster, const qvtest::XDisplay& display, int size, int repeat,
                   double qvqMs, std::string* why)
{
    qvtest::XClient c(cluster.tree(), display);
    if (!c.start(cluster.clientEnv(), {"-queryhost", "node1"}, why))
        return false;
    // The first showing at start.
    qvtest::XWidgets w;
    bool shown = c.waitForWidgets(
        [&](const qvtest::XWidgets& x) {
            const qvtest::ProbeWidget* p = qvtest::findWidget(x, kList);
            return p != nullptr && !p->field("window").empty() &&
                   itemCount(p->field("items")) >= static_cast<size_t>(size);
        },
        &w, why, 300000);
    if (!shown) {
        *why += "\n" + c.stderrText();
        return false;
    }
    qvtest::XDriver d(display, c);
    std::map<std::string, std::vector<double>> phases;
    const char* keys[] = {"query_ms", "convert_ms", "sort_format_ms", "list_ms", "total_ms"};
    int lines = 0;
    for (int r = 0; r < repeat; r++) {
        std::map<std::string, double> before;
        if (!timing(c, &before, why))
            return false;
        d.choose("job_status", "Refresh", "Refresh_Jobs");
        std::map<std::string, double> after;
        double limit = qvbench::now() + 300;
        do {
            if (!timing(c, &after, why))
                return false;
            if (after["refreshes"] > before["refreshes"])
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (qvbench::now() < limit);
        if (after["refreshes"] <= before["refreshes"]) {
            *why = "Refresh Jobs did not refresh the list";
            return false;
        }
        for (const char* k : keys)
            phases[k].push_back(after[k]);
        lines = static_cast<int>(after["lines"]);
    }
    pid_t pid = c.process().pid();
    long hwm = statusKb(pid, "VmHWM:"), rss = statusKb(pid, "VmRSS:");
    double total = qvbench::median(phases["total_ms"]);
    printf("RESULT kind=gui_refresh jobs=%d lines=%d runs=%d query_ms=%.3f convert_ms=%.3f sort_format_ms=%.3f "
           "list_ms=%.3f total_ms=%.3f qvq_ms=%.3f ratio=%.2f client_hwm_kb=%ld client_rss_kb=%ld\n",
           size, lines, repeat, qvbench::median(phases["query_ms"]), qvbench::median(phases["convert_ms"]),
           qvbench::median(phases["sort_format_ms"]), qvbench::median(phases["list_ms"]), total, qvqMs,
           qvqMs > 0 ? total / qvqMs : 0, hwm, rss);
    printf("%d jobs: Jobs refresh %.1f ms (query %.1f, conversion %.1f, sort and format %.1f, list %.1f), "
           "qvq %.1f ms, ratio %.2f (goal <= 2 at 10,000), client VmHWM %ld KiB VmRSS %ld KiB\n",
           size, total, qvbench::median(phases["query_ms"]), qvbench::median(phases["convert_ms"]),
           qvbench::median(phases["sort_format_ms"]), qvbench::median(phases["list_ms"]), qvqMs,
           qvqMs > 0 ? total / qvqMs : 0, hwm, rss);
    fflush(stdout);
    return true;
}

// The Machines part at one size; false with *why.
bool measureMachines(const qvtest::XDisplay& display, int size, int repeat, std::string* why)
{
    qvbench::MachineLoad load;
    if (!load.start(size, why))
        return false;
    std::vector<double> ms;
    std::string out = load.tree().sub("qvstatus.out");
    for (int r = 0; r < repeat; r++) {
        double s = 0;
        qvbench::runTimed({qvtest::binPath("qvstatus")}, load.env(), &s, out);
        ms.push_back(s * 1000.0);
    }
    double qvstatusMs = qvbench::median(ms);
    qvtest::XClient c(load.tree(), display);
    if (!c.start(load.env(), {}, why))
        return false;
    // The first showing at start.
    std::map<std::string, double> t;
    double limit = qvbench::now() + 300;
    do {
        if (!timing(c, &t, why))
            return false;
        if (t["machine_refreshes"] >= 1 && t["machine_lines"] >= size)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (qvbench::now() < limit);
    if (t["machine_lines"] < size) {
        *why = "the Machines pane did not show the machines; " + c.stderrText();
        return false;
    }
    qvtest::XDriver d(display, c);
    std::vector<double> refresh;
    int lines = 0;
    for (int r = 0; r < repeat; r++) {
        std::map<std::string, double> before, after;
        if (!timing(c, &before, why))
            return false;
        d.choose("machine_status", "Refresh", "Refresh_Machines");
        limit = qvbench::now() + 300;
        do {
            if (!timing(c, &after, why))
                return false;
            if (after["machine_refreshes"] > before["machine_refreshes"])
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (qvbench::now() < limit);
        if (after["machine_refreshes"] <= before["machine_refreshes"]) {
            *why = "Refresh Machines did not refresh the list";
            return false;
        }
        refresh.push_back(after["machine_ms"]);
        lines = static_cast<int>(after["machine_lines"]);
    }
    pid_t pid = c.process().pid();
    long hwm = statusKb(pid, "VmHWM:"), rss = statusKb(pid, "VmRSS:");
    double total = qvbench::median(refresh);
    printf("RESULT kind=gui_machines machines=%d lines=%d runs=%d total_ms=%.3f qvstatus_ms=%.3f ratio=%.2f "
           "client_hwm_kb=%ld client_rss_kb=%ld\n",
           size, lines, repeat, total, qvstatusMs, qvstatusMs > 0 ? total / qvstatusMs : 0, hwm, rss);
    printf("%d machines: Machines refresh %.1f ms, qvstatus %.1f ms, ratio %.2f, client VmHWM %ld KiB VmRSS %ld KiB\n",
           size, total, qvstatusMs, qvstatusMs > 0 ? total / qvstatusMs : 0, hwm, rss);
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--direct-worker") == 0)
        return qvbench::directWorkerMain(argc - 2, argv + 2);
    std::vector<int> sizes = {1000, 10000};
    std::vector<int> machines = {1000, 5000};
    int repeat = static_cast<int>(qvbench::envLong("QV_BENCH_REPEAT", 5));
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc) {
            sizes = qvbench::parseList(argv[++i]);
        } else if (a == "--machines" && i + 1 < argc) {
            machines = qvbench::parseList(argv[++i]);
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: gui_refresh [--sizes 1000,10000] [--machines 1000,5000] [--repeat R]\n");
            return 2;
        }
    }
    if (repeat <= 0)
        repeat = 1;
    std::string missing = qvtest::needXvfb();
    if (!missing.empty()) {
        fprintf(stderr, "gui_refresh: %s\n", missing.c_str());
        return 1;
    }
    std::string self = qvbench::selfPath(argv[0]);
    std::string err;
    qvtest::XDisplay display;
    if (!display.start(&err)) {
        fprintf(stderr, "gui_refresh: Xvfb: %s\n", err.c_str());
        return 1;
    }
    int rc = 0;
    for (int n : machines) {
        if (n <= 0)
            continue;
        if (!measureMachines(display, n, repeat, &err)) {
            fprintf(stderr, "gui_refresh: xquorv with %d machines: %s\n", n, err.c_str());
            rc = 1;
        }
    }
    sizes.erase(std::remove_if(sizes.begin(), sizes.end(), [](int n) { return n <= 0; }), sizes.end());
    if (sizes.empty())
        return rc;
    qvbench::Cluster cluster;
    if (!cluster.start(&err)) {
        fprintf(stderr, "gui_refresh: %s\n", err.c_str());
        return 1;
    }
    int queued = 0;
    for (int size : sizes) {
        if (!qvbench::fillQueue(self, cluster, size, &queued, &err)) {
            fprintf(stderr, "gui_refresh: %s; %s\n", err.c_str(), cluster.scheddDescribe().c_str());
            return 1;
        }
        std::vector<double> ms;
        for (int r = 0; r < repeat; r++) {
            double s = 0;
            if (qvbench::qvqQueryAll(cluster, &s, &err) < 0) {
                fprintf(stderr, "gui_refresh: qvq: %s\n", err.c_str());
                return 1;
            }
            ms.push_back(s * 1000.0);
        }
        if (!measureClient(cluster, display, queued, repeat, qvbench::median(ms), &err)) {
            fprintf(stderr, "gui_refresh: xquorv with %d jobs: %s\n", queued, err.c_str());
            rc = 1;
        }
    }
    cluster.stopSchedd();
    return rc;
}
