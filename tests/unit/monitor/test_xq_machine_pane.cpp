// The Machines pane against real central managers on loopback: the machine lines and the
// Down lines, selection and sort, the failed query's retry, the unit table through a crafted
// answer, and central-manager discovery. The client code runs in this process; the daemons
// are the cluster's own programs.
#include <gtest/gtest.h>
#include <X11/Intrinsic.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvtest/cluster.h"
#include "qvtest/machine_record.h"
#include "qvtest/support.h"
#include "qvtest/xq_capture.h"
#include "xq_callbacks.h"
#include "xq_machines.h"
#include "xq_print.h"
#include "xquorv.h"

namespace {

using qvtest::Capture;

std::vector<std::string> words(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The shown line of machine name ("" when it is not shown).
std::string line_of(const std::string& name)
{
    for (int i = 0; i < cmd_Nmachines; i++)
        if (words(cmd_StatusStrings[i]).at(0) == name)
            return cmd_StatusStrings[i];
    return "";
}

std::vector<std::string> shown()
{
    std::vector<std::string> out;
    for (int i = 0; i < cmd_Nmachines; i++)
        out.push_back(cmd_StatusList[i]->name);
    return out;
}

int open_descriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n;
}

// Runs timers and input until done() holds or 20 s pass.
bool pump(const std::function<bool()>& done)
{
    return qvtest::waitFor(
        [&] {
            // Only what is pending among timers and input: a pending X event alone would
            // otherwise leave XtAppProcessEvent waiting.
            XtInputMask pending;
            while ((pending = XtAppPending(AppContext) & (XtIMTimer | XtIMAlternateInput)) != 0)
                XtAppProcessEvent(AppContext, pending);
            return done();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
}

class MachinePane : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_startd"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        if (AppContext == nullptr) {
            XtToolkitInitialize();
            AppContext = XtCreateApplicationContext();
        }
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
        o.extraDirs = {"node2/log", "node2/execute"};
        o.localConfig = kLocal;
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        tree().writeFile("etc/node2.local", kLocal);
        DebugFlags.low |= XQ_D_ALWAYS | XQ_D_NOHEADER;
        for (int i = 0; i < XQ_MACH_COLUMNS; i++) {
            MachLen[i] = MachColumns[i].width;
            MachLabel[i] = MachColumns[i].label;
        }
        MachineSortParametersPrimary = XQ_MSORT_NAME;
        MachineSortParametersSecondary = XQ_MSORT_NONE;
    }
    void TearDown() override
    {
        ApiProcess::destroy();
        xq_release_records();
        for (const char* v : {"QUORV_CONFIG", "QUORV_HOSTNAME"})
            unsetenv(v);
    }

    static constexpr const char* kLocal =
        "SCHEDD_DEBUG = D_ALWAYS\nSTARTD_UPDATE_INTERVAL = 1\nNEGOTIATOR_DEBUG = D_ALWAYS\n";

    // node1: central manager, schedd and startd; node2 a configured startd (alt central
    // manager with cm2), node3 a plain machine. Then this process reads it as xquorv does.
    void configure(bool cm2 = false, const std::string& global = "")
    {
        tree().writeFile("etc/admin",
                         "default:   type = machine\n           schedd_host = false\n"
                         "node1:     type = machine\n           central_manager = true\n"
                         "           schedd_host = true\n           startd_runs_here = true\n"
                         "           address = " + addr(1) + "\n"
                         "node2:     type = machine\n           startd_runs_here = true\n"
                         "           arch = power9\n           opsys = AIX7\n" +
                             std::string(cm2 ? "           central_manager = alt\n" : "") +
                             "           address = " + addr(2) + "\n"
                             "node3:     type = machine\n           address = " + addr(3) + "\n");
        if (!global.empty())
            tree().writeFile("etc/Quorv_config", qvtest::readFile(cluster_.configFile()) + global);
        ApiProcess::destroy();
        xq_release_records();
        for (const auto& kv : cluster_.env())
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        qv_names_refresh();
        ASSERT_EQ(config("xquorv", 0), 0) << ConfigReader::process().errorText();
        ASSERT_EQ(init_params(), 0);
    }

    std::string addr(int i) { return cluster_.net().address(i); }
    qvtest::TempTree& tree() { return cluster_.tree(); }

    // node1's central manager schedules; node2's (the alternate one) is passive.
    bool startCm(qvtest::ChildProcess& p, const std::string& host)
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_negotiator", host + "-cm.out");
        o.env["QUORV_HOSTNAME"] = host;
        std::string banner = "scheduling central manager listening";
        if (host != "node1") {
            o.argv.push_back("--passive");
            banner = "passive central manager listening";
        }
        std::string log = cluster_.sub(host + "/log/NegotiatorLog");
        int before = qvtest::countInFile(log, banner);
        return p.start(o) && qvtest::waitForLog(log, banner, before + 1);
    }
    bool startStartd(qvtest::ChildProcess& p, const std::string& name)
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_startd", name + ".out");
        o.env["QUORV_HOSTNAME"] = name;
        o.argv.push_back("--machine-only");
        std::string log = cluster_.cmLog();
        int before = qvtest::countInFile(log, "received MachineUpdate (202) from " + name);
        return p.start(o) && qvtest::waitForLog(log, "received MachineUpdate (202) from " + name, before + 1);
    }

    qvtest::LocalCluster cluster_{"xq-machines"};
    qvtest::ChildProcess cm_, cm2_, startd_, peer_;
};

// node1 reports, node2 is configured only: its Down line with the stanza's arch and opsys;
// the state and platform selections, the load sort and its Show text, the list of names.
TEST_F(MachinePane, ReportedAndDownLinesSelectionAndSort)
{
    ASSERT_NO_FATAL_FAILURE(configure());
    ASSERT_TRUE(startCm(cm_, "node1")) << cm_.describe();
    std::string why;
    ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
    ASSERT_TRUE(startStartd(startd_, "node1")) << startd_.describe();
    Capture cap;
    // Under NMSEC the central manager's answer tells the monitor that root administers.
    char nmsec[] = "NMSEC";
    char* mechanism = config_info.security_mechanism;
    config_info.security_mechanism = nmsec;
    Is_Gyrfal_Administrator = 0;
    ASSERT_TRUE(qvtest::waitFor(
        [] {
            HostRefresh(nullptr, nullptr, nullptr);
            return words(line_of("node1")).size() >= 6 && words(line_of("node1"))[1] == "Avail";
        },
        std::chrono::seconds(30), std::chrono::milliseconds(300)))
        << cap.text() << line_of("node1");
    config_info.security_mechanism = mechanism;
    EXPECT_EQ(Is_Gyrfal_Administrator, 1);
    std::vector<std::string> n1 = words(line_of("node1")), n2 = words(line_of("node2")), n3 = words(line_of("node3"));
    // Name Schedd InQ Act Startd Run LdAvg Idle Arch OpSys
    ASSERT_EQ(n1.size(), 10u) << line_of("node1");
    EXPECT_EQ(n1[2], "0");
    EXPECT_EQ(n1[3], "0");
    EXPECT_EQ(n1[4], "Idle");
    EXPECT_EQ(n1[5], "0");
    EXPECT_EQ(n1[6].find('.'), n1[6].size() - 3) << "two decimals: " << n1[6];
    EXPECT_EQ(n2, (std::vector<std::string>{"node2", "Down", "0", "0", "Down", "0", "0.00", "0", "power9", "AIX7"}));
    EXPECT_EQ(n3.at(8), "(Unknown)");
    EXPECT_EQ(n3.at(9), "(Unknown)");
    EXPECT_EQ(std::vector<std::string>(cmd_AllMachineNames, cmd_AllMachineNames + cmd_NallMachines),
              (std::vector<std::string>{"node1", "node2", "node3"}));

    struct Case {
        int code;
        std::string opsys;
        std::vector<std::string> names;
    } cases[] = {
        {XQ_MSEL_DOWN, "", {"node2", "node3"}},
        {XQ_MSEL_NOT_DOWN, "", {"node1"}},
        {XQ_MSEL_OPSYS, cmd_StatusList[0]->opsys, {"node1"}},
        {XQ_MSEL_OPSYS, "AIX7", {}},   // Down lines show under Down and All only
        {XQ_MSEL_ALL, "", {"node1", "node2", "node3"}},
    };
    for (const Case& c : cases) {
        if (c.code == XQ_MSEL_OPSYS) {
            HostSelectionParameters = XQ_MSEL_OPSYS;
            HostOpSysSelectCb(c.opsys.c_str(), 0);
        } else {
            MachineSelect(nullptr, reinterpret_cast<XtPointer>(static_cast<long>(c.code)), nullptr);
        }
        EXPECT_EQ(shown(), c.names) << c.code;
    }
    cap.text().clear();
    oldHostSelectionParameters = XQ_MSEL_ALL;
    HostSelectionParameters = XQ_MSEL_OPSYS;
    HostOpSysSelectCb("", 0);
    EXPECT_EQ(cap.text(), "2539-034 No Operating System specified. No selection performed.\n");
    EXPECT_EQ(HostSelectionParameters, XQ_MSEL_ALL);

    // The load sort: node1's load comes first only if it is the least loaded one.
    HostSort(XQ_MSORT_LDAVG);
    for (int i = 1; i < cmd_Nmachines; i++)
        EXPECT_LE(cmd_StatusList[i - 1]->load_average, cmd_StatusList[i]->load_average);
    for (int i = 0; i < cmd_Nmachines; i++)
        EXPECT_STREQ(cmd_StatusStrings[i], format_status_gui(cmd_StatusList[i]));
    cap.text().clear();
    MachineShowSort(nullptr, nullptr, nullptr);
    EXPECT_EQ(cap.text().substr(0, cap.text().find('\n') + 1), "Machine Sort - Primary:  load average \n");
    HostSort(XQ_MSORT_NAME);
}

// The central manager stopped: 2539-058 and 2539-049 with the retry 5 s later, which gives
// 2539-050; node1 (the first central manager) is then a Down line. After a restart the
// list is back, and the next failure reconfigures and retries again.
TEST_F(MachinePane, AFailedQueryRetriesOnceThenWaits)
{
    ASSERT_NO_FATAL_FAILURE(configure());
    ASSERT_TRUE(startCm(cm_, "node1")) << cm_.describe();
    ASSERT_TRUE(startStartd(startd_, "node1")) << startd_.describe();
    Capture cap;
    HostRefresh(nullptr, nullptr, nullptr);
    ASSERT_NE(line_of("node1").find("Idle"), std::string::npos) << cap.text();

    for (int round = 0; round < 2; round++) {
        cluster_.stopNegotiator();
        cm_.stop();
        cap.text().clear();
        HostRefresh(nullptr, nullptr, nullptr);
        EXPECT_NE(cap.text().find("2539-058 Error receiving machine data.\n"), std::string::npos) << cap.text();
        EXPECT_NE(cap.text().find("2539-049 Could not connect to Quorv_negotiator on node1. Will reconfig xquorv and "
                                  "retry.\n"),
                  std::string::npos)
            << cap.text();
        EXPECT_EQ(cap.text().find("2539-050"), std::string::npos) << cap.text();
        EXPECT_EQ(words(line_of("node1")).at(4), "Down");
        ASSERT_TRUE(xq_host_retry_pending());
        cap.text().clear();
        ASSERT_TRUE(pump([] { return !xq_host_retry_pending(); }));
        EXPECT_NE(cap.text().find("2539-050 Could not connect to Quorv_negotiator on node1. Will retry later.\n"),
                  std::string::npos)
            << cap.text();
        EXPECT_EQ(cap.text().find("2539-049"), std::string::npos) << cap.text();
        EXPECT_FALSE(xq_host_retry_pending());

        ASSERT_TRUE(startCm(cm_, "node1")) << cm_.describe();
        startd_.stop();
        ASSERT_TRUE(startStartd(startd_, "node1")) << startd_.describe();
        cap.text().clear();
        HostRefresh(nullptr, nullptr, nullptr);
        EXPECT_NE(line_of("node1").find("Idle"), std::string::npos) << cap.text();
        EXPECT_EQ(cap.text().find("2539-0"), std::string::npos) << cap.text();
    }
}

// A crafted answer: a draining startd with two running tasks, a large idle time and a
// load with more decimals; #W shown (and blank). It says the caller (root, an administrator
// by the local configuration) is no administrator, which under NMSEC is what counts.
TEST_F(MachinePane, UnitTableOfACraftedAnswer)
{
    ASSERT_NO_FATAL_FAILURE(configure());
    std::string script = "code 32\nskip\nint 0\nint 0\nint 1\n" +
                         qvtest::craftedMachineRecord({"node1", "Drain", 2, 1.256, 3, 0, 0, 12345}) + "eor\n";
    std::string file = tree().writeFile("fakecm.txt", script, 0644);
    qvtest::LaunchOptions o = cluster_.launch("qvpeer", "fakecm.out");
    o.argv.insert(o.argv.end(),
                  {"--kind", "3", "--name", "node1", "--listen", addr(1) + ":" + std::to_string(cluster_.cmPort()), file});
    ASSERT_TRUE(peer_.start(o) && qvtest::waitForLog(tree().sub("fakecm.out"), "listening on")) << peer_.describe();
    MachLen[XQ_MCOL_NFW] = 2;
    Capture cap;
    HostSelectionParameters = XQ_MSEL_ALL;
    char nmsec[] = "NMSEC";
    char* mechanism = config_info.security_mechanism;
    config_info.security_mechanism = nmsec;
    Is_Gyrfal_Administrator = 1;
    cmdStatusList();
    config_info.security_mechanism = mechanism;
    EXPECT_EQ(Is_Gyrfal_Administrator, 0);
    MachLen[XQ_MCOL_NFW] = 0;
    ASSERT_GE(cmd_Nmachines, 1) << cap.text();
    const StatusLine* r = cmd_StatusList[0];
    ASSERT_STREQ(r->name, "node1");
    EXPECT_STREQ(r->startd_state, "Draining");
    EXPECT_TRUE(xq_machine_selected(r, XQ_MSEL_DRAIN));
    EXPECT_TRUE(xq_machine_selected(r, XQ_MSEL_ADMIN));
    EXPECT_EQ(r->keyboard_idle, 9999);
    std::string l = cmd_StatusStrings[0];
    std::vector<std::string> w = words(l);
    ASSERT_EQ(w.size(), 10u) << l;
    EXPECT_EQ(w[4], "Drning");
    EXPECT_EQ(w[5], "2");
    EXPECT_EQ(w[6], "1.26");
    EXPECT_EQ(w[7], "9999");
    EXPECT_EQ(l.substr(l.size() - 3), "   ") << "#W is blank: [" << l << "]";
}

// Find Central Manager over plain connects, with node1 and node2 as central managers; the
// schedd hosts and the scheduler type from the configuration.
TEST_F(MachinePane, DiscoveryOfTheCentralServices)
{
    ASSERT_NO_FATAL_FAILURE(configure(true, "SCHEDULER_TYPE = BACKFILL\n"));
    ASSERT_EQ(config_info.cm_count, 2);
    Capture cap;
    const std::string unusable = "The Central Manager is defined on node1, but is unusable\n";
    const std::string alternate = "Alternate Central Manager is serving from node2\n";
    const std::string none =
        "XEMSG076 Central manager is defined on node1. Cannot connect to Quorvane Central Manager.\n";
    const int fds = open_descriptors();

    // Nothing up.
    cmdFindCM();
    EXPECT_EQ(cap.text(), none);
    // node2's central manager up and the one in use.
    ASSERT_TRUE(startCm(cm2_, "node2")) << cm2_.describe();
    free(CM_connected);
    CM_connected = strdup("node2");
    cap.text().clear();
    cmdFindCM();
    EXPECT_EQ(cap.text(), unusable + alternate);
    // node1's up too: found first when the active one is node1.
    ASSERT_TRUE(startCm(cm_, "node1")) << cm_.describe();
    free(CM_connected);
    CM_connected = strdup("node1");
    cap.text().clear();
    cmdFindCM();
    EXPECT_EQ(cap.text(), "Central manager is running on node1.\n");
    // An active central manager outside the list: nothing at all.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<unsigned short>(cluster_.cmPort()));
    inet_pton(AF_INET, addr(3).c_str(), &sin.sin_addr);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(s, 4), 0);
    free(CM_connected);
    CM_connected = strdup("node3");
    cap.text().clear();
    cmdFindCM();
    EXPECT_EQ(cap.text(), "");
    close(s);
    EXPECT_EQ(open_descriptors(), fds);

    cap.text().clear();
    HostFindSchedd(nullptr, nullptr, nullptr);
    EXPECT_EQ(cap.text(), "Quorvane Schedd hosts are defined on\n\tnode1\n");
    cap.text().clear();
    HostFindScheduler(nullptr, nullptr, nullptr);
    EXPECT_EQ(cap.text(), "The BACKFILL scheduler is in use.\n");
}

}  // namespace
