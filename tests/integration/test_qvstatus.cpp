// qvstatus over real programs: the scheduling central manager (Quorv_negotiator) merges its
// startds' MachineUpdate, its schedds' SendQvMachine and the machine stanzas and answers the
// cluster query (18) and the machine query (32); qvstatus prints the standard table and the
// cluster summary, the consumable resources (-R) and the MCMs (-M). qvpeer plays a central
// manager whose answers no real daemon gives (refusals, two clusters, crafted machines).
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// The table row of machine name (its first word), or "".
std::string row(const std::string& text, const std::string& name)
{
    for (const std::string& l : lines(text))
        if (l.compare(0, name.size() + 1, name + " ") == 0)
            return l;
    return "";
}

class QvStatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvstatus"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_startd"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
        o.extraDirs = {"jobs", "node2/log", "node2/execute", "node3/log", "node3/execute", "node4/log"};
        o.localConfig = kLocal;
        o.separateStderr = true;
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        for (const char* m : {"node2", "node3"})
            tree_.writeFile(std::string("etc/") + m + ".local", kLocal);
        writeAdmin();
    }

    static constexpr const char* kLocal =
        "SCHEDD_DEBUG = D_ALWAYS\nSTARTD_UPDATE_INTERVAL = 1\nSCHEDD_INTERVAL = 1\nNEGOTIATOR_DEBUG = D_ALWAYS\n";

    // node1: central manager (cm), schedd and startd; node2 and node3 startds. Only node2
    // has a slot of class small. extra: global keywords appended to etc/admin's machines.
    void writeAdmin(const std::string& cm1 = "true", const std::string& node1Extra = "",
                    const std::string& more = "", const std::string& node2Extra = "")
    {
        std::string cmLine = cm1.empty() ? "" : "           central_manager = " + cm1 + "\n";
        tree_.writeFile("etc/admin",
                        "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n" + cmLine +
                            "           schedd_host = true\n           startd_runs_here = true\n"
                            "           class = big(1)\n           address = " + addr(1) + "\n" + node1Extra +
                            "node2:     type = machine\n           startd_runs_here = true\n"
                            "           class = small(1)\n           max_starters = 1\n           address = " + addr(2) +
                            "\n" + node2Extra +
                            "node3:     type = machine\n           startd_runs_here = true\n"
                            "           class = big(1)\n           address = " + addr(3) + "\n" + more +
                            "default:   type = class\nsmall:     type = class\nbig:       type = class\n"
                            "default:   type = user\n           default_class = small\n");
    }

    std::string addr(int i) { return cluster_.net().address(i); }
    std::string cmLog() const { return cluster_.cmLog(); }

    bool startCm(qvtest::ChildProcess& p, const std::string& host = "node1")
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_negotiator", host + "-cm.out");
        o.env["QUORV_HOSTNAME"] = host;
        std::string log = cluster_.sub(host + "/log/NegotiatorLog");
        int before = qvtest::countInFile(log, "scheduling central manager listening");
        return p.start(o) && qvtest::waitForLog(log, "scheduling central manager listening", before + 1);
    }

    bool startStartd(qvtest::ChildProcess& p, const std::string& name, const std::string& cm = "node1")
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_startd", name + ".out");
        o.env["QUORV_HOSTNAME"] = name;
        return p.start(o) &&
               qvtest::waitForLog(cluster_.sub(cm + "/log/NegotiatorLog"), "received MachineUpdate (202) from " + name);
    }

    void startSchedd()
    {
        std::string why;
        ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received SendQvMachine (19) from node1")) << qvtest::tailFile(cmLog());
    }

    // qvstatus args: the exit status; standard output in *out, standard error in *err.
    int qvstatus(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr)
    {
        qvtest::LaunchOptions o = cluster_.launch("qvstatus", "qvstatus.out");
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string e;
        int rc = qvtest::runProgram(o, std::chrono::seconds(60), &e);
        *out = qvtest::readFile(tree_.sub("qvstatus.out"));
        if (err != nullptr)
            *err = qvtest::readFile(tree_.sub("qvstatus.out.err")) + e;
        return rc;
    }

    // Polls qvstatus until pred holds for its output; the last output.
    std::string waitStatus(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& pred)
    {
        std::string out;
        qvtest::waitFor(
            [&] {
                qvstatus(args, &out);
                return pred(out);
            },
            std::chrono::seconds(30), std::chrono::milliseconds(500));
        return out;
    }

    std::string submit()
    {
        std::string name = "jobs/j" + std::to_string(++submitted_) + ".cmd";
        tree_.writeFile(name, "# @ job_name = s\n# @ class = small\n# @ executable = /bin/true\n# @ queue\n");
        qvtest::LaunchOptions o = cluster_.launch("qvsubmit", "submit.out");
        o.argv.push_back(tree_.sub(name));
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(30), &err);
        EXPECT_EQ(rc, 0) << err << qvtest::readFile(tree_.sub("submit.out"));
        return qvtest::readFile(tree_.sub("submit.out"));
    }

    // qvpeer as the central manager of node1, answering from script; waits until it listens.
    bool fakeCm(qvtest::ChildProcess& p, const std::string& script)
    {
        std::string file = tree_.writeFile("fakecm" + std::to_string(++fakes_) + ".txt", script, 0644);
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "fakecm" + std::to_string(fakes_) + ".out");
        o.argv.insert(o.argv.end(), {"--kind", "3", "--name", "node1", "--listen",
                                     addr(1) + ":" + std::to_string(cluster_.cmPort()), file});
        return p.start(o) && qvtest::waitForLog(tree_.sub("fakecm" + std::to_string(fakes_) + ".out"), "listening on");
    }

    // The cluster record of a fake answer: node1 the central manager, the machine list.
    static std::string clusterRecord(const std::string& machines = "node1 node2 node3")
    {
        std::vector<std::string> m = words(machines);
        std::string s = "string \nint 1\nstring node1\nstring node1\nint 60\nint " + std::to_string(m.size()) + "\n";
        for (const std::string& n : m)
            s += "string " + n + "\n";
        return s + "int 0\nstring QV_DEFAULT\nint 0\nint 0\nint 0\n";
    }

    struct Crafted {
        std::string name;
        std::string startd;      // startd state text
        int tasks;
        double load;
        int jobs;
        int schedd;              // schedd state code
    };
    // resources: the record's resource part (count and entries); "" none.
    static std::string machineRecord(const Crafted& c, const std::string& resources = "int 0\n")
    {
        std::ostringstream s;
        s << "string " << c.name << "\nstring x86_64\nstring Linux6\nint " << c.schedd << "\n";
        if (c.startd.empty())
            s << "string \n";
        else
            s << "string " << c.startd << "\n";
        s << "int " << c.jobs << "\nint 1\nint 0\nint 0\nint 0\nint " << c.tasks << "\ndouble " << c.load
          << "\nint 0\nint64 0\nint64 0\nint64 0\nint 1\nint 1\nint 0\nint 2\n" << resources << "int 0\n";
        return s.str();
    }

    qvtest::LocalCluster cluster_{"qvstatus"};
    qvtest::TempTree& tree_ = cluster_.tree();
    qvtest::ChildProcess cm_, cm2_, startd1_, startd2_, startd3_, peer_;
    int submitted_ = 0;
    int fakes_ = 0;
};

// Three machines: the heading and a row each sorted by arch, opsys and name, node1's schedd
// available, the others' down; a job placed on node2 counts in node1's InQ and Act and in
// node2's Run; then the summary. A host list gives its machines without the summary.
TEST_F(QvStatus, StandardTableSummaryAndHostLists)
{
    ASSERT_TRUE(startCm(cm_)) << cm_.describe();
    ASSERT_NO_FATAL_FAILURE(startSchedd());
    ASSERT_TRUE(startStartd(startd1_, "node1")) << startd1_.describe();
    ASSERT_TRUE(startStartd(startd2_, "node2")) << startd2_.describe();
    ASSERT_TRUE(startStartd(startd3_, "node3")) << startd3_.describe();

    std::string out;
    ASSERT_EQ(qvstatus({}, &out), 0) << out;
    std::vector<std::string> l = lines(out);
    ASSERT_GE(l.size(), 4u) << out;
    EXPECT_EQ(words(l[0]), (std::vector<std::string>{"Name", "Schedd", "InQ", "Act", "Startd", "Run", "LdAvg",
                                                      "Idle", "Arch", "OpSys"}))
        << out;
    EXPECT_EQ(l[1].substr(0, 6), "node1 ") << out;
    EXPECT_EQ(l[2].substr(0, 6), "node2 ") << out;
    EXPECT_EQ(l[3].substr(0, 6), "node3 ") << out;
    std::vector<std::string> n1 = words(row(out, "node1")), n2 = words(row(out, "node2"));
    ASSERT_EQ(n1.size(), 10u) << out;
    ASSERT_EQ(n2.size(), 10u) << out;
    EXPECT_EQ(n1[1], "Avail");
    EXPECT_EQ(n2[1], "Down");
    EXPECT_EQ(words(row(out, "node3"))[1], "Down");
    EXPECT_EQ(n2[4], "Idle");
    EXPECT_EQ(n1[8], n2[8]);
    EXPECT_EQ(n1[9].compare(0, 5, "Linux"), 0) << out;
    EXPECT_EQ(l[4], "") << out;
    EXPECT_NE(out.find("    3 machines      0  jobs      0  running tasks\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Total Machines              3 machines      0  jobs      0  running tasks\n\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("The Central Manager is defined on node1\n\nThe QV_DEFAULT scheduler is in use\n\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("All machines on the machine_list are present.\n"), std::string::npos) << out;

    // The step goes to node2, the only machine with a small slot.
    submit();
    out = waitStatus({}, [](const std::string& o) {
        std::vector<std::string> a = words(row(o, "node1")), b = words(row(o, "node2"));
        return a.size() == 10 && b.size() == 10 && a[2] == "1" && a[3] == "1" && b[5] == "1";
    });
    n1 = words(row(out, "node1"));
    n2 = words(row(out, "node2"));
    ASSERT_EQ(n1.size(), 10u) << out << qvtest::tailFile(cmLog());
    EXPECT_EQ(n1[2], "1") << out;   // InQ
    EXPECT_EQ(n1[3], "1") << out;   // Act: the step is Pending on node2
    ASSERT_EQ(n2.size(), 10u) << out;
    EXPECT_EQ(n2[5], "1") << out;   // Run: the task placed on node2
    EXPECT_EQ(n2[4], "Busy") << out;
    EXPECT_NE(out.find("Total Machines              3 machines      1  jobs      1  running tasks\n"),
              std::string::npos)
        << out;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"node2"}, {"node1", "-h", "node2"}, {"-h", "node2"}}) {
        ASSERT_EQ(qvstatus(args, &out), 0) << out;
        l = lines(out);
        ASSERT_EQ(l.size(), 2u) << args[0] << "\n" << out;
        EXPECT_EQ(l[1].substr(0, 6), "node2 ") << out;
    }
    // No Meshvale in this cluster.
    ASSERT_EQ(qvstatus({"-b"}, &out), 0) << out;
    EXPECT_EQ(out, "qvstatus: 2512-305 Support for Meshvale is not enabled.\n");

    // A ScheddShutdown from a client of node1 changes nothing; the schedd's own one makes
    // its Schedd column "Down".
    std::string file = tree_.writeFile("shutdown.txt", "code 24\neor\n", 0644);
    qvtest::LaunchOptions o = cluster_.launch("qvpeer", "shutdown.out");
    o.argv.insert(o.argv.end(), {"--kind", "1", "--name", "node1", "--bind", addr(1), "--to", "node1", "--to-kind", "3",
                                 "--connect", addr(1) + ":" + std::to_string(cluster_.cmPort()), file});
    std::string err;
    qvtest::runProgram(o, std::chrono::seconds(30), &err);
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received ScheddShutdown (24) from node1")) << qvtest::tailFile(cmLog());
    ASSERT_EQ(qvstatus({"node1"}, &out), 0) << out;
    EXPECT_EQ(words(row(out, "node1"))[1], "Avail") << out;
    cluster_.stopSchedd();
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received ScheddShutdown (24) from node1", 2)) << qvtest::tailFile(cmLog());
    ASSERT_EQ(qvstatus({"node1"}, &out), 0) << out;
    EXPECT_EQ(words(row(out, "node1"))[1], "Down") << out;
}

// The options: incompatibilities checked against the options parsed before, the host word
// runs, the Meshvale lists, -X without multicluster and the modes not built yet.
TEST_F(QvStatus, OptionsAndTheirMessages)
{
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string first;   // the output's first line
        bool usage;          // the usage follows
    };
    const Case cases[] = {
        {{"-l", "-a"}, 1,
         "qvstatus: 2512-039 The -a option is not compatible with any of the following options: -B, -C, -F, -M, "
         "-P, -R, -b, -f, -r.",
         true},
        {{"-a", "-l"}, 1, "qvstatus: -l is not supported by this build.", false},
        {{"-M", "-R"}, 1,
         "qvstatus: 2512-039 The -R option is not compatible with any of the following options: -B, -C, -F, -M, "
         "-P, -a, -b, -f, -l, -r.",
         true},
        {{"-b", "-h", "node1"}, 1,
         "qvstatus: 2512-039 The -h option is not compatible with any of the following options: -b, -B, -P.", true},
        {{"node1", "node2", "-l", "node3"}, 1, "", true},
        {{"-B"}, 1,
         "qvstatus: 2512-848 No base partition list was specified. A base partition list is required with the -B "
         "option.",
         true},
        {{"-P"}, 1,
         "qvstatus: 2512-848 No partition list was specified. A partition list is required with the -P option.", true},
        {{"-X", "c1"}, 0, "qvstatus: No multicluster environment found.", false},
        {{"-f", "%n"}, 1, "qvstatus: -f is not supported by this build.", false},
        {{"-F"}, 1, "qvstatus: -F is not supported by this build.", false},
        {{"-C"}, 1, "qvstatus: -C is not supported by this build.", false},
        {{"-Z"}, 1, "", true},
        // No central manager answers.
        {{}, 1, "qvstatus: 2512-301 An error occurred while receiving data from the Quorv_negotiator daemon on host "
                "node1.",
         false},
    };
    for (const Case& c : cases) {
        std::string out;
        std::string label = c.args.empty() ? std::string("(none)") : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(qvstatus(c.args, &out), c.rc) << label << "\n" << out;
        std::vector<std::string> l = lines(out);
        if (!c.first.empty()) {
            ASSERT_FALSE(l.empty()) << label;
            EXPECT_EQ(l[0], c.first) << label;
        }
        bool usage = out.find("Usage: qvstatus [-?] [-H] [-v] [-W]") != std::string::npos;
        EXPECT_EQ(usage, c.usage) << label << "\n" << out;
        EXPECT_EQ(l.size(), (c.first.empty() ? 0u : 1u) + (c.usage ? 1u : 0u)) << label << "\n" << out;
    }
}

TEST_F(QvStatus, NoCentralManagerConfigured)
{
    writeAdmin("");
    std::string out;
    EXPECT_EQ(qvstatus({}, &out), 1);
    EXPECT_EQ(out, "qvstatus: 2512-294 The central manager is not defined in the Quorvane administration file.\n");
}

// Answers no real central manager gives: a refusal, two cluster objects, no machines.
TEST_F(QvStatus, RefusalsAndOddAnswersOfTheCentralManager)
{
    struct Case {
        std::string script;
        int rc;
        std::string out;
    };
    const Case cases[] = {
        {"code 18\nskip\nint -17\neor\n", 1, "qvstatus: 2512-716 You are not authorized to issue the qvstatus command.\n"},
        {"code 18\nskip\nint 0\nint 1\n" + clusterRecord() + "eor\ncode 32\nskip\nint -17\neor\n", 1,
         "qvstatus: 2512-716 You are not authorized to issue the qvstatus command.\n"},
        {"code 18\nskip\nint 0\nint 2\n" + clusterRecord() + clusterRecord() + "eor\n", 1,
         "qvstatus: 2512-300 Program encountered an error while processing data received from the central "
         "manager.\n"},
        {"code 18\nskip\nint 0\nint 1\n" + clusterRecord() + "eor\ncode 32\nskip\nint 0\nint 0\neor\n", 0,
         "qvstatus: There is currently no machine status to report.\n"},
    };
    for (const Case& c : cases) {
        qvtest::ChildProcess peer;
        ASSERT_TRUE(fakeCm(peer, c.script)) << peer.describe();
        std::string out;
        EXPECT_EQ(qvstatus({}, &out), c.rc) << out;
        EXPECT_EQ(out, c.out) << c.script;
        peer.stop();
    }
}

// Records of crafted machines: the startd states and their abbreviations, the load average
// formats, the wide count columns and the name cut to 25 (whole with -W).
TEST_F(QvStatus, CraftedMachineRecords)
{
    const std::string longName = "abcdefghijklmnopqrstuvwxyz0123";   // 30 characters
    const Crafted machines[] = {
        {"drain2", "Drain", 2, 12.5, 0, 0},     {"drain0", "Drain", 0, 123.5, 0, 1},
        {"bogus", "Sleeping", 0, 1234, 0, 9},   {"neg", "", 0, -3, 0, 7},
        {"busy", "Running", 1, 0, 10000, 2},    {longName, "Idle", 0, 0, 0, 0},
    };
    std::string answer = "code 32\nskip\nint 0\nint 6\n";
    for (const Crafted& c : machines)
        answer += machineRecord(c);
    answer += "eor\n";
    std::string cluster = "code 18\nskip\nint 0\nint 1\n" + clusterRecord("node1") + "eor\n";

    struct Expect {
        std::string name;
        std::vector<std::string> columns;   // Schedd, InQ, Act, Startd, Run, LdAvg
    };
    const Expect want[] = {
        {"drain2", {"Avail", "0", "1", "Drning", "2", "12.50"}},
        {"drain0", {"Drned", "0", "1", "Drned", "0", "123.5"}},
        {"bogus", {"(?\?\?)", "0", "1", "(?\?\?)", "0", "1234"}},
        {"neg", {"Down", "0", "1", "(?\?\?)", "0", "0.00"}},
        {"busy", {"Drning", "10000", "1", "Run", "1", "0.00"}},
    };
    for (bool wide : {false, true}) {
        qvtest::ChildProcess peer;
        ASSERT_TRUE(fakeCm(peer, cluster + answer)) << peer.describe();
        std::string out;
        ASSERT_EQ(qvstatus(wide ? std::vector<std::string>{"-W"} : std::vector<std::string>{}, &out), 0) << out;
        for (const Expect& e : want) {
            std::vector<std::string> w = words(row(out, e.name));
            ASSERT_EQ(w.size(), 10u) << e.name << "\n" << out;
            EXPECT_EQ(std::vector<std::string>(w.begin() + 1, w.begin() + 7), e.columns) << e.name << "\n" << out;
        }
        // 10,000 jobs in queue widen InQ, Act and Run to 6; -W widens Name to the longest.
        EXPECT_EQ(lines(out)[0], "Name" + std::string(wide ? 27 : 22, ' ') +
                                     "Schedd InQ    Act    Startd Run    LdAvg Idle Arch      OpSys    ")
            << out;
        if (wide) {
            EXPECT_NE(row(out, longName), "") << out;
        } else {
            EXPECT_EQ(row(out, longName), "") << out;
            EXPECT_NE(row(out, longName.substr(0, 25)), "") << out;
        }
        // The summary: one architecture line for the six machines; the machine list holds
        // only the central manager, which is not absent; the six are not on it.
        EXPECT_NE(out.find("x86_64/Linux6               6 machines  10000  jobs      3  running tasks\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("All machines on the machine_list are present.\n\n"
                           "The following 6 machines are present, but not on the machine_list.\n"),
                  std::string::npos)
            << out;
        peer.stop();
    }
}

// -R: the stanza's resources with the marks and notes, a down startd's "#"; a host list of
// machines without resources, and -M in this build (no MCMs).
TEST_F(QvStatus, ConsumableResourcesAndMcms)
{
    std::string local = std::string(kLocal) + "SCHEDULE_BY_RESOURCES = ConsumableCpus\n";
    std::string why;
    ASSERT_TRUE(cluster_.writeConfig(cluster_.streamPort(), cluster_.statusPort(), cluster_.cmPort(), local, &why))
        << why;
    writeAdmin("true", "           resources = ConsumableCpus(4) licA(2)\n", "",
               "           resources = licB(1)\n");
    ASSERT_TRUE(startCm(cm_)) << cm_.describe();
    ASSERT_TRUE(startStartd(startd1_, "node1")) << startd1_.describe();
    ASSERT_TRUE(startStartd(startd2_, "node2")) << startd2_.describe();
    ASSERT_TRUE(startStartd(startd3_, "node3")) << startd3_.describe();
    startd2_.stop();

    std::string out = waitStatus({"-R"}, [](const std::string& o) { return o.find("node2#") != std::string::npos; });
    std::vector<std::string> l = lines(out);
    ASSERT_EQ(l.size(), 8u) << out;
    EXPECT_EQ(l[0], "Machine" + std::string(24, ' ') + "Consumable Resource(Available, Total)" + std::string(12, ' '));
    EXPECT_EQ(l[1], std::string(30, '-') + " " + std::string(49, '-'));
    EXPECT_EQ(words(l[2]), (std::vector<std::string>{"node1", "ConsumableCpus(4,4)", "licA*(2,2)"})) << out;
    EXPECT_EQ(words(l[3]), (std::vector<std::string>{"node2#", "licB*(1,1)"})) << out;
    EXPECT_EQ(words(l[4]), (std::vector<std::string>{"node3"})) << out;   // no resources of its own
    EXPECT_EQ(l[5], "") << out;
    EXPECT_EQ(l[6], "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.") << out;
    EXPECT_EQ(l[7], "Quorv_startd daemons of machines with \"#\" appended to their names are down.") << out;

    ASSERT_EQ(qvstatus({"-R", "node3"}, &out), 0) << out;
    EXPECT_EQ(out, "qvstatus: No machine in the list of specified machine(s) is configured to use consumable "
                   "resources.\n");
    ASSERT_EQ(qvstatus({"-M"}, &out), 0) << out;
    EXPECT_EQ(out, "qvstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n");
}

// The summary's machine-list blocks: an absent machine, a submit-only one, one that reports
// but is not on MACHINE_LIST; then the central manager of node1 stopped and the alternate on
// node2 serving.
TEST_F(QvStatus, SummaryBlocksAndTheAlternateCentralManager)
{
    std::string local = std::string(kLocal) + "MACHINE_LIST = node1 node3 node4\n";
    std::string why;
    ASSERT_TRUE(cluster_.writeConfig(cluster_.streamPort(), cluster_.statusPort(), cluster_.cmPort(), local, &why))
        << why;
    writeAdmin("true", "", "node4:     type = machine\n           submit_only = true\n           address = " + addr(4) + "\n",
               "           central_manager = alt\n");
    tree_.writeFile("etc/node2.local", local);
    ASSERT_TRUE(startCm(cm_)) << cm_.describe();
    ASSERT_TRUE(startStartd(startd1_, "node1")) << startd1_.describe();
    ASSERT_TRUE(startStartd(startd2_, "node2")) << startd2_.describe();

    std::string out;
    ASSERT_EQ(qvstatus({}, &out), 0) << out;
    EXPECT_NE(out.find("The Central Manager is defined on node1\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("The following machine is marked SUBMIT_ONLY\nnode4\n\n"
                       "The following machine is absent\nnode3\n\n"
                       "\nThe following machine is present, but not on the machine_list.\nnode2\n"),
              std::string::npos)
        << out;

    // node1's central manager stops; the alternate on node2 takes the startds' updates.
    cm_.stop();
    ASSERT_TRUE(startCm(cm2_, "node2")) << cm2_.describe();
    ASSERT_TRUE(qvtest::waitForLog(cluster_.sub("node2/log/NegotiatorLog"), "received MachineUpdate (202) from node1"))
        << qvtest::tailFile(cluster_.sub("node2/log/NegotiatorLog"));
    ASSERT_EQ(qvstatus({}, &out), 0) << out;
    EXPECT_NE(out.find("The Central Manager is defined on node1, but is unusable\n"
                       "Alternate Central Manager is serving from node2\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("scheduler is in use"), std::string::npos) << out;
}

// Only an authenticated startd's own machine takes its MachineUpdate: a startd that names
// another machine is stored under its own, a client's update is not stored.
TEST_F(QvStatus, MachineUpdatesAreStoredUnderTheSendersMachineOnly)
{
    ASSERT_TRUE(startCm(cm_)) << cm_.describe();
    const std::string update = "code 202\nstring node2\nint 1\nstring arm64\nstring Linux9\nint64 0\nint 0\n"
                               "double 0\nint 1\nint64 0\nint64 0\nstring \neor\nexpect-int 1\n";
    struct Sender {
        const char* kind;
        const char* name;
        int at;
    };
    for (const Sender& who : {Sender{"4", "node3", 3}, Sender{"1", "node2", 2}}) {
        std::string file = tree_.writeFile(std::string("update-") + who.kind + ".txt", update, 0644);
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", std::string("update-") + who.kind + ".out");
        o.argv.insert(o.argv.end(), {"--kind", who.kind, "--name", who.name, "--bind", addr(who.at), "--to", "node1",
                                     "--to-kind", "3", "--connect", addr(1) + ":" + std::to_string(cluster_.cmPort()),
                                     file});
        std::string err;
        qvtest::runProgram(o, std::chrono::seconds(30), &err);
    }
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received MachineUpdate (202) from node3")) << qvtest::tailFile(cmLog());
    std::string out;
    ASSERT_EQ(qvstatus({}, &out), 0) << out;
    std::vector<std::string> n3 = words(row(out, "node3"));
    ASSERT_EQ(n3.size(), 10u) << out << qvtest::tailFile(cmLog());
    EXPECT_EQ(n3[8], "arm64") << out;
    EXPECT_EQ(n3[9], "Linux9") << out;
    EXPECT_EQ(row(out, "node2"), "") << out;
}

// Counts beyond the bounds make the answer unreadable; the resource text stops at 2,048
// characters and the machine names of -R at 30 (129 and more only with -W: then at 128);
// the "+" and "<" marks and their notes.
TEST_F(QvStatus, ResourceTextsAndNamesAreLimited)
{
    const std::string cluster = "code 18\nskip\nint 0\nint 1\n" + clusterRecord("node1") + "eor\n";
    {
        qvtest::ChildProcess peer;
        ASSERT_TRUE(fakeCm(peer, cluster + "code 32\nskip\nint 0\nint 1\n" +
                                     machineRecord({"big", "Idle", 0, 0, 0, 0}, "int 4097\n") + "eor\n"))
            << peer.describe();
        std::string out;
        EXPECT_EQ(qvstatus({}, &out), 1) << out;
        EXPECT_EQ(out, "qvstatus: 2512-301 An error occurred while receiving data from the Quorv_negotiator daemon on "
                       "host node1.\n");
        peer.stop();
    }
    std::string resources = "int 32\n";
    std::string whole;
    for (int i = 0; i < 30; i++) {
        std::string n = "r" + std::to_string(100 + i) + std::string(96, 'x');   // 100 characters
        resources += "string " + n + "\nint64 1\nint64 2\nint 0\nint 0\n";
        whole += (whole.empty() ? "" : " ") + n + "*(1,2)";
    }
    resources += "string fromStartd\nint64 3\nint64 4\nint 1\nint 0\nstring made\nint64 5\nint64 6\nint 0\nint 1\n";
    whole += " fromStartd*+(3,4) made*<(5,6)";
    const std::string longName(200, 'm');
    for (bool wide : {false, true}) {
        qvtest::ChildProcess peer;
        ASSERT_TRUE(fakeCm(peer, cluster + "code 32\nskip\nint 0\nint 1\n" +
                                     machineRecord({longName, "Idle", 0, 0, 0, 0}, resources) + "eor\n"))
            << peer.describe();
        std::string out;
        ASSERT_EQ(qvstatus(wide ? std::vector<std::string>{"-R", "-W"} : std::vector<std::string>{"-R"}, &out), 0)
            << out;
        std::vector<std::string> l = lines(out);
        ASSERT_EQ(l.size(), 7u) << out;
        std::string name = wide ? std::string(128, 'm') : std::string(29, 'm') + "-";
        EXPECT_EQ(l[2].substr(0, name.size() + 1), name + " ") << l[2];
        EXPECT_EQ(l[2].substr(name.size() + 1), wide ? whole : whole.substr(0, 2048)) << l[2];
        EXPECT_EQ(l[3], "");
        EXPECT_EQ(l[4], "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.");
        EXPECT_EQ(l[5], "Resources with \"+\" appended to their names have the Total value reported from Startd.");
        EXPECT_EQ(l[6], "Resources with \"<\" appended to their names were created automatically.");
        peer.stop();
    }
}

}  // namespace
