// qvstatus_scale: qvstatus over a central manager that holds 1,000 and 5,000 machines.
//
//   qvstatus_scale [--sizes 1000,5000] [--repeat R]
//   qvstatus_scale --api-worker R
//
// For each size a cluster of its own: a private munged, an administration file with node1
// (the central manager, no schedd) and the machines m1 .. mN (startd machines with
// "resources = ConsumableCpus(4) licA(2)", each on a loopback address of its own) and the
// scheduling Quorv_negotiator. A load generator in this process sends one MachineUpdate (202)
// per machine from that machine's address as an authenticated startd (run as root: the
// central manager takes daemon updates only from root or the daemon account), then checks
// with the API that the central manager answers N machines. Timed, median and fastest of R
// runs (default $QV_BENCH_REPEAT, else 5): qvstatus, qvstatus -R (a process each, output to
// a file) and the API machine query (QvQueryMachines, in a worker process started with the
// cluster's environment). Prints per figure
//   RESULT kind=<qvstatus|qvstatus_R|api> machines=N median_ms=.. min_ms=.. rows=..
// Sizes: --sizes or $QV_BENCH_STATUS_SIZES.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "qvapi/api.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/machine_query.h"
#include "qvapi/machine_status_wire.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvtest/direct_submit.h"
#include "qvtest/support.h"
#include "stream.h"

namespace {

// Address of machine i (1..): 127.F.(1 + (i-1)/250).(1 + (i-1)%250); node1 is 127.F.0.1.
std::string machineAddress(int fixture, int i)
{
    return "127." + std::to_string(fixture) + "." + std::to_string(1 + (i - 1) / 250) + "." +
           std::to_string(1 + (i - 1) % 250);
}

// One MachineUpdate of machine i: true when the central manager answered 1.
bool sendUpdate(const std::string& cm, int port, int fixture, int i)
{
    QvSenderIdentity id = qv_sender_identity();
    id.kind = PEER_KIND_STARTD;
    id.machine = ("m" + std::to_string(i)).c_str();
    id.source_addr = machineAddress(fixture, i).c_str();
    QvConnection conn;
    if (!conn.connectTcp(cm.c_str(), port, QvReceiver{"node1", PEER_KIND_CM}, 10, id))
        return false;
    QvStream& s = *conn.stream();
    s.timeout_interval(30);
    unsigned int flag = (4u << 28) | (3u << 24) | 202u;
    string name = id.machine;
    StartdReportWire r;
    r.architecture = "x86_64";
    r.opsys = "Linux6";
    r.cpus = 4;
    r.load_average = 0.25;
    int version = 1, reply = 0;
    bool ok = conn.writeHeader(202, flag) && s.route(name) && s.route(version) && qv_route_startd_report(s, r) &&
              s.endofrecord(TRUE);
    if (ok) {
        s.decode();
        ok = s.route(reply) && s.skiprecord();
    }
    if (ok && conn.writeHeader(0, flag & 0xFF000000u))
        s.endofrecord(TRUE);
    conn.close();
    return ok && reply == 1;
}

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
    qvtest::TempTree tree("qvstatus-scale");
    if (getenv("QV_BENCH_KEEP") != nullptr)
        tree.keep();
    qvtest::MungeFixture munge;
    if (!munge.start(tree.sub("munge"), true)) {
        fprintf(stderr, "qvstatus_scale: munged: %s\n", munge.error().c_str());
        return 1;
    }
    qvtest::LoopbackRange net;
    if (net.fixture() == 0) {
        fprintf(stderr, "qvstatus_scale: no loopback range free\n");
        return 1;
    }
    std::string addr = net.address(1);
    for (const char* d : {"node1/spool", "node1/log", "node1/execute", "node1/comm", "cm", "mail"})
        tree.mkdir(d);
    int cmPort = qvtest::freePort(addr);
    std::string error;
    qvtest::Substitutions v = qvtest::directClusterSubstitutions(tree.path(), addr, munge.socket(), qvtest::freePort(addr),
                                                                 qvtest::freePort(addr), cmPort);
    if (!qvtest::writeConfigFromTemplate(qvtest::fixturePath("config/Quorv_config.one"), tree.sub("etc/Quorv_config"), v,
                                         true, &error)) {
        fprintf(stderr, "qvstatus_scale: %s\n", error.c_str());
        return 1;
    }
    tree.writeFile("etc/node1.local", "NEGOTIATOR_DEBUG = D_ALWAYS\nSTARTD_UPDATE_INTERVAL = 3600\n"
                                      "SCHEDULE_BY_RESOURCES = ConsumableCpus\n");
    std::string admin = "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = true\n           address = " +
                        addr + "\n";
    for (int i = 1; i <= n; i++)
        admin += "m" + std::to_string(i) + ":  type = machine\n  startd_runs_here = true\n  class = small(1)\n"
                 "  resources = ConsumableCpus(4) licA(2)\n  address = " + machineAddress(net.fixture(), i) + "\n";
    admin += "default:   type = class\nsmall:     type = class\ndefault:   type = user\n";
    tree.writeFile("etc/admin", admin);

    qvbench::Env env = {{"QUORV_CONFIG", tree.sub("etc/Quorv_config")}, {"QUORV_HOSTNAME", "node1"},
                        {"MUNGE_SOCKET", munge.socket()}};
    qvtest::LaunchOptions co;
    co.argv = {qvtest::binPath("Quorv_negotiator")};
    co.env = env;
    co.stdoutPath = co.stderrPath = tree.sub("cm.out");
    qvtest::ChildProcess cm;
    if (!cm.start(co) || !qvtest::waitForLog(tree.sub("node1/log/NegotiatorLog"), "scheduling central manager listening",
                                             1, std::chrono::seconds(120))) {
        fprintf(stderr, "qvstatus_scale: the central manager did not start: %s\n", cm.describe().c_str());
        return 1;
    }
    // The load generator (8 threads), with this cluster's munged.
    setenv("MUNGE_SOCKET", munge.socket().c_str(), 1);
    std::atomic<int> sent{0}, failed{0};
    double t0 = qvbench::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; t++)
        workers.emplace_back([&, t] {
            for (int i = 1 + t; i <= n; i += 8)
                (sendUpdate(addr, cmPort, net.fixture(), i) ? sent : failed)++;
        });
    for (std::thread& w : workers)
        w.join();
    fprintf(stderr, "qvstatus_scale: %d machine updates in %.1f s, %d failed\n", sent.load(), qvbench::now() - t0,
            failed.load());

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
    cm.stop();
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
