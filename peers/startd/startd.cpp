// Quorv_startd: the startd stand-in.
//
//   Quorv_startd [--level N] [--simulate [--scenario FILE] | --machine-only]
//
// Listens on STARTD_STREAM_PORT at its machine's address and tells the central manager that
// its machine is up: MachineUpdate (202, the machine's name and its own data, machine_report.cpp;
// answered with one int) at start
// and every STARTD_UPDATE_INTERVAL seconds (30 by default) to the first configured central
// manager that answers (central_manager = true, then the alt ones), with protocol level N in the
// header (this build's level by default). Its log is STARTD_LOG:
//   "STARTD: listening on port <p>."
//   "STARTD: sent MachineUpdate (202) to <cm>: reply <n>."
// With multicluster configured it also listens for TLS on secure_startd_port (member_cluster.h).
// With --simulate it takes the schedd's start orders and job commands and reports the states
// its scenario scripts (simulate.h, scenario.h); without it, it runs a Quorv_starter for each
// start order and relays between the schedd and its starters (real_mode.h). With
// --machine-only it only reports its machine (test fixtures that need a machine and no steps):
// every order is refused by the framework.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drain_control.h"
#include "machine.h"
#include "machine_report.h"
#include "member_cluster.h"
#include "move_spool.h"
#include "listen.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/printer.h"
#include "qvapi/config_reader.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "real_mode.h"
#include "simulate.h"
#include "spare_starter.h"
#include "stream.h"

namespace {

int g_level = 0;
bool g_simulate = false;
bool g_machine_only = false;
const char* g_scenario = nullptr;

// The signals the framework handles. They are held from the first instruction until its
// handlers are in place: a SIGHUP (or SIGTERM) in the first moments would otherwise end the
// startd with the default action instead of rereading the configuration (or stopping it).
sigset_t handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        sigaddset(&set, s);
    return set;
}

// The configured central managers of this cluster: central_manager = true first, then the
// alt ones.
std::vector<string> central_managers()
{
    std::vector<string> first, alt;
    ConfigReader& c = ConfigReader::process();
    for (const string& n : c.stanzaNames("machine")) {
        if (qv_is_remote_machine(n))
            continue;
        string v(c.stanzaValue("machine", n.data(), "central_manager", "false"));
        v.toLower();
        if (v == "true")
            first.push_back(n);
        else if (v == "alt")
            alt.push_back(n);
    }
    first.insert(first.end(), alt.begin(), alt.end());
    return first;
}

// One MachineUpdate to the central manager cm_name: its reply, -100 when it was not reached.
int send_update_to(const string& cm_name)
{
    string cm, address;
    qv_names_resolve(cm_name.data(), cm, address);
    if (cm.empty())
        cm = cm_name;
    int port = ConfigReader::process().getInt("CM_PORT", 9614);
    QvSenderIdentity id = qv_sender_identity();
    id.kind = PEER_KIND_STARTD;
    if (g_level > 0)
        id.level = g_level;
    QvConnection conn;
    std::string dest = address.empty() ? std::string(cm.data()) : std::string(address.data());
    int reply = -100;
    if (conn.connectTcp(dest.c_str(), port, QvReceiver{cm, PEER_KIND_CM}, 5, id)) {
        QvStream& s = *conn.stream();
        s.timeout_interval(30);
        unsigned int flag = (4u << 28) | (3u << 24) | 202u;
        string me(qv_local_hostname());
        if (conn.writeHeader(202, flag) && s.route(me) && startd_route_report(s) && s.endofrecord(TRUE)) {
            s.decode();
            int r = 0;
            if (s.route(r) && s.skiprecord())
                reply = r;
            if (conn.writeHeader(0, flag & 0xFF000000u))
                s.endofrecord(TRUE);
        }
        conn.close();
    } else {
        dprintfx(D_ALWAYS, "STARTD: cannot reach central manager %s: %s\n", cm.data(), conn.error().data());
    }
    dprintfx(D_ALWAYS, "STARTD: sent MachineUpdate (202) to %s: reply %d.\n", cm.data(), reply);
    return reply;
}

// The update goes to the first central manager that answers.
int send_update()
{
    std::vector<string> cms = central_managers();
    if (cms.empty()) {
        dprintfx(D_ALWAYS, "STARTD: no central manager is configured.\n");
        return 0;
    }
    int reply = -100;
    for (size_t i = 0; i < cms.size() && reply == -100; i++)
        reply = send_update_to(cms[i]);
    return reply;
}

void update_once(void*, void*)
{
    send_update();
}

void update_body(void*, void*)
{
    for (;;) {
        send_update();
        int interval = ConfigReader::process().getInt("STARTD_UPDATE_INTERVAL", 30);
        sleep(static_cast<unsigned int>(interval > 0 ? interval : 30));
    }
}

class StartdProcess : public QvNetProcess {
public:
    StartdProcess() : QvNetProcess(4) {}
    const char* myName() override { return "Quorv_startd"; }
    const char* myDebugName() override { return "startd_debug"; }
    const char* netprocessService() override { return "Quorv_startd"; }
    int netprocessStreamPort() override { return ConfigReader::process().getInt("STARTD_STREAM_PORT", 9611); }
    void init_queues() override {}
    // The daemon account (QUORV_USER) comes from the configuration, which the framework reads
    // after this hook: the starter socket and the peer checks need it.
    void init_userid() override
    {
        ConfigReader& c = ConfigReader::process();
        if (!c.isLoaded())
            c.load();
        QvNetProcess::init_userid();
    }
    void init_cm() override {}
    void handleSigterm() override
    {
        spare_stop();
        QvNetProcess::handleSigterm();
    }
    // The handlers first, then the signals held since the start are let through.
    void set_sigs() override
    {
        QvNetProcess::set_sigs();
        sigset_t set = handled_signals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    void initialize(int argc, char** argv) override
    {
        QvNetProcess::initialize(argc, argv);
        startd_register_drain(this);
        startd_member_register();
        if (g_simulate)
            sim_register_commands(this);
        else if (!g_machine_only)
            real_register_commands(this);
        if (!g_machine_only)
            startd_register_move_spool(this, g_simulate, g_level);
    }
    void startThreads() override
    {
        if (g_simulate && !sim_start(g_scenario)) {
            exit(1);
            return;
        }
        if (!g_simulate && !g_machine_only && !real_start(this)) {
            exit(1);
            return;
        }
        if (NetProcess::startStreamConnectionThread() <= 0) {
            dprintfx(D_ALWAYS, "STARTD: cannot listen on port %d.\n", netprocessStreamPort());
            exit(1);
            return;
        }
        dprintfx(D_ALWAYS, "STARTD: listening on port %d.\n", netprocessStreamPort());
        if (!g_machine_only && !startd_member_listen(this, &tls_listener_)) {
            exit(1);
            return;
        }
        char name[] = "startd machine updates";
        Thread::start(ThreadAttrs::defaults(), update_body, nullptr, nullptr, 0, name);
    }

private:
    InetListenInfo tls_listener_;   // multicluster TLS (member_cluster.cpp)
};

}  // namespace

void startd_update_now()
{
    char name[] = "startd machine update";
    Thread::start(ThreadAttrs::defaults(), update_once, nullptr, nullptr, 0, name);
}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--level") == 0 && i + 1 < argc) {
            char* end = nullptr;
            long v = strtol(argv[++i], &end, 10);
            if (*end != '\0' || v <= 0 || v > 100000) {
                fprintf(stderr, "Quorv_startd: --level needs a positive protocol level.\n");
                return 1;
            }
            g_level = static_cast<int>(v);
        } else if (strcmp(argv[i], "--simulate") == 0) {
            g_simulate = true;
        } else if (strcmp(argv[i], "--machine-only") == 0) {
            g_machine_only = true;
        } else if (strcmp(argv[i], "--scenario") == 0 && i + 1 < argc) {
            g_scenario = argv[++i];
        } else {
            fprintf(stderr, "Usage: Quorv_startd [--level N] [--simulate [--scenario FILE] | --machine-only]\n");
            return 1;
        }
    }
    if (g_simulate && g_machine_only) {
        fprintf(stderr, "Quorv_startd: --simulate and --machine-only exclude each other.\n");
        return 1;
    }
    if (g_scenario != nullptr && !g_simulate) {
        fprintf(stderr, "Quorv_startd: --scenario needs --simulate.\n");
        return 1;
    }
    sigset_t held = handled_signals();
    pthread_sigmask(SIG_BLOCK, &held, nullptr);
    StartdProcess* process = new StartdProcess;
    int status = process->main(argc, argv);
    // The update, listener and connection threads still run: the startd ends here, without
    // the static destructors (and the process object's) under them; they tore down the
    // name registry an update was reading.
    Printer* p = Printer::defPrinter();
    if (p != nullptr)
        p->flushPrint();
    fflush(nullptr);
    _exit(status);
}
