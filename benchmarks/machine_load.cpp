// The central manager with N reported machines and its load generator.
#include "machine_load.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "qvapi/machine_status_wire.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvtest/direct_submit.h"
#include "stream.h"

namespace qvbench {

namespace {

// Address of machine i (1..): 127.F.(1 + (i-1)/250).(1 + (i-1)%250); node1 is 127.F.0.1.
std::string machineAddress(int fixture, int i)
{
    // The third part starts at 1, so no machine can fall on node1's 127.F.0.1, and the last part
    // stays within 1 to 250. Machine 250 gets 127.F.1.250 and machine 251 gets 127.F.2.1. The
    // third part passes 255 once i exceeds 63750.
    return "127." + std::to_string(fixture) + "." + std::to_string(1 + (i - 1) / 250) + "." +
           std::to_string(1 + (i - 1) % 250);
}

// One MachineUpdate of machine i: true when the central manager answered 1.
bool sendUpdate(const std::string& cm, int port, int fixture, int i)
{
    QvSenderIdentity id = qv_sender_identity();
    // Kind, name and source address together present the sender as machine i's startd. Name and
    // address must match the entry start() writes for m<i> in the administration file.
    id.kind = PEER_KIND_STARTD;
    id.machine = ("m" + std::to_string(i)).c_str();
    id.source_addr = machineAddress(fixture, i).c_str();
    QvConnection conn;
    if (!conn.connectTcp(cm.c_str(), port, QvReceiver{"node1", PEER_KIND_CM}, 10, id))
        return false;
    QvStream& s = *conn.stream();
    s.timeout_interval(30);
    // The shifts fill the top byte and 202 the low bits, giving 0x430000CA.
    unsigned int flag = (4u << 28) | (3u << 24) | 202u;
    string name = id.machine;
    StartdReportWire r;
    r.architecture = "x86_64";
    r.opsys = "Linux6";
    r.cpus = 4;
    r.load_average = 0.25;
    int version = 1, reply = 0;
    // The chain stops at the first step that fails, and the order of the route calls is the order
    // on the wire: name, version, report.
    bool ok = conn.writeHeader(202, flag) && s.route(name) && s.route(version) && qv_route_startd_report(s, r) &&
              s.endofrecord(TRUE);
    if (ok) {
        // The same stream is turned round to read the answer. reply stays 0 unless a value
        // arrives, so a lost answer counts as a failure.
        s.decode();
        ok = s.route(reply) && s.skiprecord();
    }
    // The mask keeps the top byte and drops the 202, leaving 0x43000000. The result of this
    // closing record is not added to ok, because the answer has already been read.
    if (ok && conn.writeHeader(0, flag & 0xFF000000u))
        s.endofrecord(TRUE);
    conn.close();
    return ok && reply == 1;
}

}  // namespace

// Members are destroyed in reverse order, so cm goes before the address range and the munged it
// was started with.
struct MachineLoad::Parts {
    qvtest::MungeFixture munge;
    qvtest::LoopbackRange net;
    qvtest::ChildProcess cm;
};

MachineLoad::MachineLoad() = default;

MachineLoad::~MachineLoad()
{
    // tree_ is declared after p_ and so is destroyed first; without this call the central manager
    // would still be running while its directory went away.
    stop();
}

void MachineLoad::stop()
{
    // p_ is null until start() creates it, so an object that was never started can be destroyed.
    if (p_ != nullptr)
        p_->cm.stop();
}

bool MachineLoad::start(int n, std::string* why)
{
    tree_ = std::make_unique<qvtest::TempTree>("machine-load");
    // Only the variable's presence counts; an empty value also keeps the tree.
    if (getenv("QV_BENCH_KEEP") != nullptr)
        tree_->keep();
    p_ = std::make_unique<Parts>();
    qvtest::TempTree& tree = *tree_;
    // munged comes first because its socket path goes into both the configuration and env_.
    if (!p_->munge.start(tree.sub("munge"), true)) {
        *why = "munged: " + p_->munge.error();
        return false;
    }
    if (p_->net.fixture() == 0) {
        *why = "no loopback range free";
        return false;
    }
    std::string addr = p_->net.address(1);
    for (const char* d : {"node1/spool", "node1/log", "node1/execute", "node1/comm", "cm", "mail"})
        tree.mkdir(d);
    // The port is held in a variable because the configuration and the load threads must use the
    // same one.
    int cmPort = qvtest::freePort(addr);
    qvtest::Substitutions v = qvtest::directClusterSubstitutions(tree.path(), addr, p_->munge.socket(),
                                                                 qvtest::freePort(addr), qvtest::freePort(addr), cmPort);
    if (!qvtest::writeConfigFromTemplate(qvtest::fixturePath("config/Quorv_config.one"), tree.sub("etc/Quorv_config"), v,
                                         true, why))
        return false;
    tree.writeFile("etc/node1.local", "NEGOTIATOR_DEBUG = D_ALWAYS\nSTARTD_UPDATE_INTERVAL = 3600\n"
                                      "SCHEDULE_BY_RESOURCES = ConsumableCpus\n");
    std::string admin = "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = true\n           address = " +
                        addr + "\n";
    for (int i = 1; i <= n; i++)
        admin += "m" + std::to_string(i) + ":  type = machine\n  startd_runs_here = true\n  class = small(1)\n"
                 "  resources = ConsumableCpus(4) licA(2)\n  address = " + machineAddress(p_->net.fixture(), i) + "\n";
    admin += "default:   type = class\nsmall:     type = class\ndefault:   type = user\n";
    tree.writeFile("etc/admin", admin);

    env_ = {{"QUORV_CONFIG", tree.sub("etc/Quorv_config")}, {"QUORV_HOSTNAME", "node1"},
            {"MUNGE_SOCKET", p_->munge.socket()}};
    qvtest::LaunchOptions co;
    co.argv = {qvtest::binPath("Quorv_negotiator")};
    co.env = env_;
    co.stdoutPath = co.stderrPath = tree.sub("cm.out");
    // Waiting for the log line keeps the load threads from connecting before the central manager
    // listens.
    if (!p_->cm.start(co) || !qvtest::waitForLog(tree.sub("node1/log/NegotiatorLog"),
                                                 "scheduling central manager listening", 1, std::chrono::seconds(120))) {
        *why = "the central manager did not start: " + p_->cm.describe();
        return false;
    }
    // The generator talks to this cluster's munged.
    setenv("MUNGE_SOCKET", p_->munge.socket().c_str(), 1);
    std::atomic<int> sent{0}, failed{0};
    double t0 = now();
    // The threads are created after setenv, since changing the environment while another thread
    // reads it is a data race.
    std::vector<std::thread> workers;
    const int fixture = p_->net.fixture();
    for (int t = 0; t < 8; t++)
        workers.emplace_back([&, t] {
            // Each thread strides by 8 from its own start, so no machine is sent twice: with n =
            // 10, thread 0 sends 1 and 9, thread 1 sends 2 and 10. Below n = 8 some threads send
            // nothing.
            for (int i = 1 + t; i <= n; i += 8)
                (sendUpdate(addr, cmPort, fixture, i) ? sent : failed)++;
        });
    // The workers hold references to locals of this function, and the counts are final only after
    // the joins.
    for (std::thread& w : workers)
        w.join();
    fprintf(stderr, "machine load: %d machine updates in %.1f s, %d failed\n", sent.load(), now() - t0,
            failed.load());
    // Failed updates do not make start() fail; measureMachines, for one, waits until the client
    // shows enough lines.
    return true;
}

}  // namespace qvbench
