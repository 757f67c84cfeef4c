// qvctl over real programs: three machines on loopback aliases, each with its master
// (Quorv_master, which starts the central manager and the schedd on node1 and a startd on
// every machine), qvrsh as the remote shell. Stop and start of the whole cluster, drain and
// resume of the schedd and the startds (classes included), purge, the command line's
// refusals, the caller and configuration checks, the master's version and the machine list.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

struct Result {
    int rc = -1;
    std::string out;
    std::string err;
};

// A master stops its daemons with SIGTERM and gives them 30 s before SIGKILL.
const std::chrono::seconds kStopLimit(45);

const char* const kShortUsage = "qvctl: Usage: qvctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";

class QvCtl : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        for (const char* p : {"Quorv_master", "Quorv_startd", "qvctl", "qvrsh", "qvstatus", "qvsubmit"})
            QV_SKIP_UNLESS_PROGRAM(qvtest::binPath(p));
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
        o.extraDirs = {"jobs", "bin", "work", "core"};
        for (const char* n : {"node2", "node3"})
            for (const char* d : {"log", "spool", "execute", "comm"})
                o.extraDirs.push_back(std::string(n) + "/" + d);
        o.separateStderr = true;
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        // The master program is a wrapper that notes its machine and words, so that the tests
        // see how qvctl started it.
        tree_.writeFile("bin/master.sh",
                        "#!/bin/sh\necho \"$QUORV_HOSTNAME $*\" >> " + tree_.sub("master-args.log") + "\nexec " +
                            qvtest::binPath("Quorv_master") + " \"$@\"\n",
                        0755);
        tree_.writeFile("bin/startd.sh", "#!/bin/sh\nexec " + qvtest::binPath("Quorv_startd") + " --machine-only\n",
                        0755);
        tree_.writeFile("etc/admin",
                        "default:   type = machine\n           schedd_host = false\n           startd_runs_here = true\n"
                        "node1:     type = machine\n           central_manager = true\n"
                        "           schedd_host = true\n           class = small(2) big(1)\n"
                        "           max_starters = 3\n           address = " + addr(1) + "\n"
                        "node2:     type = machine\n           class = small(2) big(1)\n"
                        "           max_starters = 3\n           address = " + addr(2) + "\n"
                        "node3:     type = machine\n           class = small(1)\n"
                        "           max_starters = 1\n           address = " + addr(3) + "\n"
                        "default:   type = class\n"
                        "small:     type = class\n"
                        "big:       type = class\n"
                        "default:   type = user\n           default_class = small\n");
        for (int n = 1; n <= 3; n++)
            setLocal(n, "");
    }

    void TearDown() override { endOurDaemons(); }

    std::string addr(int i) { return cluster_.net().address(i); }
    static std::string node(int n) { return "node" + std::to_string(n); }

    // etc/nodeN.local: what every machine has, then more.
    void setLocal(int n, const std::string& more)
    {
        tree_.writeFile("etc/" + node(n) + ".local",
                        "MASTER = " + tree_.sub("bin/master.sh") + "\nSTARTD = " + tree_.sub("bin/startd.sh") +
                            "\nQV_RSH_COMMAND = " + qvtest::binPath("qvrsh") +
                            "\nSTARTD_UPDATE_INTERVAL = 1\nMASTER_DEBUG = D_ALWAYS\nSCHEDD_DEBUG = D_ALWAYS D_SCHEDD\n" +
                            more);
    }

    std::string masterLog(int n) const { return tree_.sub(node(n) + "/log/MasterLog"); }
    std::string startdLog(int n) const { return tree_.sub(node(n) + "/log/StartdLog"); }
    std::string scheddLog() const { return cluster_.scheddLog(); }
    std::string cmLog() const { return cluster_.cmLog(); }
    std::string rshLog() const { return tree_.sub("rsh.log"); }
    std::string masterArgs() const { return tree_.sub("master-args.log"); }

    // The master of machine n in the foreground, as a child of the test.
    void startMaster(int n)
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_master", node(n) + "-master.out");
        o.env["QUORV_HOSTNAME"] = node(n);
        o.argv.push_back("-f");
        int before = qvtest::countInFile(masterLog(n), "MASTER: listening on port");
        ASSERT_TRUE(masters_[n].start(o)) << masters_[n].error();
        ASSERT_TRUE(qvtest::waitForLog(masterLog(n), "MASTER: listening on port", before + 1))
            << masters_[n].describe() << qvtest::tailFile(masterLog(n));
    }

    // Every master, and each startd known to the central manager.
    void startCluster()
    {
        for (int n = 1; n <= 3; n++)
            startMaster(n);
        ASSERT_TRUE(qvtest::waitForLog(scheddLog(), "QUORV_SCHEDD STARTING UP")) << qvtest::tailFile(masterLog(1));
        for (int n = 1; n <= 3; n++)
            ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received MachineUpdate (202) from " + node(n)))
                << qvtest::tailFile(cmLog()) << qvtest::tailFile(startdLog(n));
    }

    Result ctl(const std::vector<std::string>& args, bool asTestUser = false,
               const std::map<std::string, std::string>& env = {})
    {
        qvtest::LaunchOptions o = cluster_.launch("qvctl", "ctl.out");
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.asTestUser = asTestUser;
        o.env["QVRSH_LOG"] = rshLog();
        for (const auto& kv : env)
            o.env[kv.first] = kv.second;
        o.cwd = tree_.sub("work");
        Result r;
        std::string why;
        r.rc = qvtest::runProgram(o, std::chrono::seconds(60), &why);
        r.out = qvtest::readFile(tree_.sub("ctl.out"));
        r.err = qvtest::readFile(tree_.sub("ctl.out.err")) + why;
        return r;
    }

    std::string qvstatus(const std::vector<std::string>& args)
    {
        qvtest::LaunchOptions o = cluster_.launch("qvstatus", "status.out");
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string why;
        qvtest::runProgram(o, std::chrono::seconds(30), &why);
        return qvtest::readFile(tree_.sub("status.out")) + why;
    }

    // The qvstatus line of machine n.
    std::string statusLine(int n)
    {
        std::string text = qvstatus({});
        size_t at = text.find("\n" + node(n) + " ");
        if (at == std::string::npos)
            return text;
        return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    }

    bool waitStatus(int n, const std::string& what)
    {
        return qvtest::waitFor([&] { return statusLine(n).find(what) != std::string::npos; },
                               std::chrono::seconds(30));
    }

    // qvsubmit's output for a one-step job.
    std::string submit()
    {
        std::string name = "jobs/j" + std::to_string(++submitted_) + ".cmd";
        tree_.writeFile(name, "# @ job_name = c\n# @ class = small\n# @ executable = /bin/true\n# @ queue\n", 0644);
        qvtest::LaunchOptions o = cluster_.launch("qvsubmit", "submit.out");
        o.argv.push_back(tree_.sub(name));
        std::string why;
        qvtest::runProgram(o, std::chrono::seconds(30), &why);
        return qvtest::readFile(tree_.sub("submit.out")) + qvtest::readFile(tree_.sub("submit.out.err")) + why;
    }

    // The masters qvctl started run in the background: every process of this tree's
    // configuration ends with the test.
    void endOurDaemons()
    {
        std::string mark = "QUORV_CONFIG=" + cluster_.configFile();
        for (int round = 0; round < 2; round++) {
            DIR* d = opendir("/proc");
            if (d == nullptr)
                return;
            while (dirent* e = readdir(d)) {
                int pid = atoi(e->d_name);
                if (pid <= 0 || pid == getpid())
                    continue;
                std::string env = qvtest::readFile("/proc/" + std::string(e->d_name) + "/environ");
                for (size_t a = 0; a < env.size();) {
                    size_t b = env.find('\0', a);
                    if (b == std::string::npos)
                        b = env.size();
                    if (env.compare(a, b - a, mark) == 0) {
                        kill(pid, SIGKILL);
                        break;
                    }
                    a = b + 1;
                }
            }
            closedir(d);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    qvtest::LocalCluster cluster_{"qvctl"};
    qvtest::TempTree& tree_ = cluster_.tree();
    qvtest::ChildProcess masters_[4];
    int submitted_ = 0;
};

// The command line before anything is sent: option conflicts, usage, keywords.
TEST_F(QvCtl, CommandLineRefusals)
{
    Result help = ctl({"-H"});
    ASSERT_EQ(help.rc, 0) << help.out << help.err;
    const std::string longUsage = help.out;
    ASSERT_EQ(longUsage.rfind(kShortUsage, 0), 0u) << longUsage;
    EXPECT_NE(longUsage.find("drain [schedd | startd [<classlist> | allclasses]]"), std::string::npos);
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out;
    } cases[] = {
        {{"-g", "-h", "a", "stop"},
         1,
         std::string("qvctl: 2512-039 The -h option is not compatible with any of the following options: -g.\n") +
             kShortUsage},
        {{"-h", "a", "-g", "stop"},
         1,
         std::string("qvctl: 2512-039 The -g option is not compatible with any of the following options: -h.\n") +
             kShortUsage},
        {{}, 1, longUsage},
        {{"stop", "-x"}, 1, longUsage},
        {{"stop", "-"}, 1, longUsage},
        {{"-a", "stop"}, 1, longUsage},
        {{"-s", "stop"}, 1, longUsage},
        {{"-x", "stop"}, 1, kShortUsage},
        {{"-q", "-H"}, 0, ""},
        {{"-H", "-q"}, 0, longUsage},
        {{"-q", "stop", "-?x"}, 0, longUsage},
        {{"frob"}, 1, "qvctl: 2512-182 The keyword frob is not valid.\n" + longUsage},
        {{"-q", "frob"}, 1, "qvctl: 2512-182 The keyword frob is not valid.\n"},
        {{"stop", "now"}, 1, "qvctl: 2512-182 The keyword stop is not valid.\n" + longUsage},
        {{"purge"}, 1, "qvctl: 2512-181 No machinelist specified for purge. Command was not sent.\n" + longUsage},
        {{"capture"}, 1, "qvctl: 2512-185 No event name specified for capture. Command was not sent.\n" + longUsage},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        Result r = ctl(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    Result v = ctl({"-v"});
    EXPECT_EQ(v.rc, 0);
    EXPECT_NE(v.out.find("qvctl"), std::string::npos) << v.out;
}

// Configurations that stop qvctl before anything is sent or run.
TEST_F(QvCtl, ConfigurationRefusals)
{
    struct Case {
        const char* name;
        std::string local;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"master missing", "MASTER = " + tree_.sub("no/master") + "\n", {"stop"},
         "qvctl: 2512-034 File " + tree_.sub("no/master") + " not found.\n"},
        {"DCE", "DCE_ENABLEMENT = true\n", {"stop"},
         "qvctl: 2512-190 DCE is enabled for this Quorvane cluster. However, qvctl is unable to determine your DCE "
         "identity. Your DCE credentials may have expired.\n"},
        {"remote shell missing", "QV_RSH_COMMAND = /no/such\n", {"version"},
         "qvctl: 2512-629 The configuration keyword QV_RSH_COMMAND is set to \"/no/such\".  However, \"/no/such\" is "
         "not found on the system.  Please verify that the full path name of the executable is specified.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setLocal(1, c.local);
        Result r = ctl(c.args);
        EXPECT_EQ(r.rc, 1) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_FALSE(qvtest::fileContains(masterArgs(), "-V"));
}

// Every machine is stopped, then started again: node1's master directly, the others by
// qvctl run on them through qvrsh (with -q kept, -g dropped).
TEST_F(QvCtl, StopAndStartTheCluster)
{
    startCluster();
    const std::string sent = "qvctl: Sent stop command to host ";
    Result r = ctl({"-g", "stop"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.out, sent + "node1\n" + sent + "node2\n" + sent + "node3\n");
    for (int n = 1; n <= 3; n++) {
        SCOPED_TRACE(node(n));
        ASSERT_TRUE(masters_[n].wait(kStopLimit)) << qvtest::tailFile(masterLog(n));
        EXPECT_EQ(masters_[n].exitCode(), 0);
        EXPECT_TRUE(qvtest::fileContains(masterLog(n), "MASTER: stopped."));
        EXPECT_TRUE(qvtest::fileContains(masterLog(n), "MASTER: startd.sh (pid "));
    }
    EXPECT_TRUE(qvtest::fileContains(masterLog(1), "MASTER: Quorv_schedd (pid "));

    struct Round {
        std::vector<std::string> args;
        std::string remote;      // the words qvrsh is given after "-n"
        bool quiet;
    } rounds[] = {{{"-g", "start"}, "'" + qvtest::binPath("qvctl") + "' 'start'", false},
                  {{"-q", "-g", "start"}, "'" + qvtest::binPath("qvctl") + "' '-q' 'start'", true}};
    int ups = 1;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.remote);
        unlink(rshLog().c_str());
        unlink(masterArgs().c_str());
        r = ctl(round.args);
        EXPECT_EQ(r.rc, 0) << r.out << r.err;
        ups++;
        for (int n = 1; n <= 3; n++)
            ASSERT_TRUE(qvtest::waitForLog(masterLog(n), "MASTER: listening on port", ups))
                << node(n) << "\n" << r.out << r.err << qvtest::tailFile(masterLog(n));
        if (round.quiet) {
            EXPECT_EQ(r.out, "");
        } else {
            for (int n = 1; n <= 3; n++)
                EXPECT_NE(r.out.find("qvctl: Attempting to start Quorvane on host " + node(n) + "\n"),
                          std::string::npos)
                    << r.out;
        }
        EXPECT_EQ(qvtest::readFile(rshLog()), "node2 -n " + round.remote + "\nnode3 -n " + round.remote + "\n");
        std::string q = round.quiet ? " -q" : " ";
        std::string args = qvtest::readFile(masterArgs());
        for (int n = 1; n <= 3; n++)
            EXPECT_NE(args.find(node(n) + q + "\n"), std::string::npos) << args;
        // Their daemons come up and the cluster can be stopped again.
        ASSERT_TRUE(qvtest::waitForLog(scheddLog(), "QUORV_SCHEDD STARTING UP", ups));
        r = ctl({"-q", "-g", "stop"});
        EXPECT_EQ(r.rc, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        for (int n = 1; n <= 3; n++)
            ASSERT_TRUE(qvtest::waitForLog(masterLog(n), "MASTER: stopped.", ups, kStopLimit))
                << qvtest::tailFile(masterLog(n));
    }
}

// Drain and resume of the startds and the schedd, and purge at the schedd.
TEST_F(QvCtl, DrainResumeAndPurge)
{
    startCluster();
    auto sentTo = [](const char* keyword, int n) {
        return std::string("qvctl: Sent ") + keyword + " command to host " + node(n) + "\n";
    };
    // One class of node2 drained: only that class in its report.
    Result r = ctl({"-h", "node2", "drain", "startd", "small"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, sentTo("drain", 2));
    ASSERT_TRUE(qvtest::waitForLog(startdLog(2), "STARTD: classes drained (classes: small)."))
        << qvtest::tailFile(masterLog(2)) << qvtest::tailFile(startdLog(2));
    EXPECT_TRUE(qvtest::waitFor(
        [&] { return qvstatus({"-l", "node2"}).find("DrainedClasses      = small \n") != std::string::npos; },
        std::chrono::seconds(30)))
        << qvstatus({"-l", "node2"});
    EXPECT_NE(qvstatus({"-l", "node2"}).find("AvailableClasses    = big(1) \n"), std::string::npos);
    EXPECT_EQ(statusLine(2).find("Drned"), std::string::npos) << statusLine(2);

    // The whole startd of node2.
    r = ctl({"-h", "node2", "drain", "startd"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, sentTo("drain", 2));
    EXPECT_TRUE(waitStatus(2, "Drned")) << statusLine(2);
    EXPECT_EQ(statusLine(3).find("Drned"), std::string::npos) << statusLine(3);

    // Classes are checked before anything is sent: against the class stanzas, and for a
    // resume on one machine against that machine's classes; "allclasses" is no class.
    struct Refused {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"drain", "startd", "nosuch"}, "qvctl: The class nosuch is not defined in the administration file.\n"},
        {{"-g", "drain", "startd", "small", "nosuch"},
         "qvctl: The class nosuch is not defined in the administration file.\n"},
        {{"-h", "node3", "resume", "startd", "big"}, "qvctl: The class big is not configured on machine node3.\n"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.err);
        r = ctl(c.args);
        EXPECT_EQ(r.rc, 22);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(qvtest::countInFile(masterLog(1), "MASTER: StartdDrain sent"), 0);
    EXPECT_EQ(qvtest::countInFile(masterLog(3), "MASTER: StartdResume sent"), 0);

    r = ctl({"-h", "node2", "resume", "startd", "allclasses"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, sentTo("resume", 2));
    EXPECT_TRUE(qvtest::waitForLog(startdLog(2), "STARTD: resumed (drained classes: none)."));
    EXPECT_TRUE(waitStatus(2, "Idle")) << statusLine(2);

    // The schedd: a submit finds it drained, and takes jobs again after the resume.
    r = ctl({"drain", "schedd"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, sentTo("drain", 1));
    ASSERT_TRUE(qvtest::waitForLog(scheddLog(), "DRAIN_COMMAND: Schedd is draining.")) << qvtest::tailFile(scheddLog());
    EXPECT_NE(submit().find("the schedd is drained"), std::string::npos);
    r = ctl({"resume", "schedd"});
    EXPECT_EQ(r.rc, 0) << r.err;
    ASSERT_TRUE(qvtest::waitForLog(scheddLog(), "RESUME_COMMAND: Schedd is resuming"));
    EXPECT_NE(submit().find("has been submitted"), std::string::npos);

    // Purge goes to the local schedd, with the machines named.
    struct Purge {
        std::vector<std::string> args;
        std::string out;
    } purges[] = {{{"purge", "node3"}, "qvctl: Sent purge command to host node1\n"}, {{"-q", "purge", "node3"}, ""}};
    int n = 0;
    for (const Purge& p : purges) {
        r = ctl(p.args);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, p.out);
        EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "PURGE: All transactions to machine node3 are purged.", ++n));
    }
}

// A startd drained while a step runs on it shows as draining, and the step is left to run.
// node2 is the only startd, simulated, its step running 600 s.
TEST_F(QvCtl, DrainingWhileAStepRuns)
{
    std::string admin = qvtest::readFile(tree_.sub("etc/admin"));
    for (const char* n : {"node1:     type = machine\n", "node3:     type = machine\n"}) {
        size_t at = admin.find(n);
        ASSERT_NE(at, std::string::npos);
        admin.insert(at + strlen(n), "           startd_runs_here = false\n");
    }
    tree_.writeFile("etc/admin", admin);
    tree_.writeFile("bin/simstartd.sh", "#!/bin/sh\nexec " + qvtest::binPath("Quorv_startd") + " --simulate\n", 0755);
    tree_.writeFile("scenario", "* : setup 0.2; running 0; confirmed 0; complete 600 0\n");
    setLocal(2, "STARTD = " + tree_.sub("bin/simstartd.sh") + "\nSTARTD_SCENARIO = " + tree_.sub("scenario") + "\n");
    startMaster(1);
    startMaster(2);
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received MachineUpdate (202) from node2")) << qvtest::tailFile(cmLog());
    ASSERT_NE(submit().find("has been submitted"), std::string::npos);
    ASSERT_TRUE(qvtest::waitForLog(scheddLog(), "->RUNNING(new)")) << qvtest::tailFile(scheddLog(), 30);
    Result r = ctl({"-h", "node2", "drain", "startd"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(waitStatus(2, "Drning")) << statusLine(2);
    EXPECT_EQ(qvtest::countInFile(startdLog(2), "received CompleteJob"), 0);
    EXPECT_EQ(qvtest::countInFile(startdLog(2), "StartdVacate"), 0);
}

// A drained startd, or a drained class of it, gets no new steps from the central manager: the
// job stays Idle. A start order that reaches it anyway (qvpeer playing the central manager)
// is refused by the startd. The resume lets the step start. node2 is the only startd,
// simulated, its steps running 600 s.
TEST_F(QvCtl, DrainedStartdTakesNoNewSteps)
{
    std::string admin = qvtest::readFile(tree_.sub("etc/admin"));
    for (const char* n : {"node1:     type = machine\n", "node3:     type = machine\n"}) {
        size_t at = admin.find(n);
        ASSERT_NE(at, std::string::npos);
        admin.insert(at + strlen(n), "           startd_runs_here = false\n");
    }
    tree_.writeFile("etc/admin", admin);
    tree_.writeFile("bin/simstartd.sh", "#!/bin/sh\nexec " + qvtest::binPath("Quorv_startd") + " --simulate\n", 0755);
    tree_.writeFile("scenario", "* : setup 0.2; running 0; confirmed 0; complete 600 0\n");
    setLocal(2, "STARTD = " + tree_.sub("bin/simstartd.sh") + "\nSTARTD_SCENARIO = " + tree_.sub("scenario") + "\n");
    startMaster(1);
    startMaster(2);
    const std::string fromNode2 = "received MachineUpdate (202) from node2";
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), fromNode2)) << qvtest::tailFile(cmLog());

    struct Case {
        const char* name;
        std::vector<std::string> drain, resume;
        const char* drainedLine;   // the startd's log line of the drain
        const char* refusal;       // the end of its refusal line
    } cases[] = {
        {"whole startd", {"drain", "startd"}, {"resume", "startd"}, "STARTD: drained (classes:", "the startd is drained."},
        {"class small", {"drain", "startd", "small"}, {"resume", "startd", "small"},
         "STARTD: classes drained (classes: small).", "class small is drained."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        n++;
        std::vector<std::string> args = {"-h", "node2"};
        args.insert(args.end(), c.drain.begin(), c.drain.end());
        Result r = ctl(args);
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_TRUE(qvtest::waitForLog(startdLog(2), c.drainedLine)) << qvtest::tailFile(startdLog(2));
        // Two updates after the drain: the central manager knows of it.
        int updates = qvtest::countInFile(cmLog(), fromNode2);
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), fromNode2, updates + 2)) << qvtest::tailFile(cmLog());

        std::string out = submit();
        const std::string step = "node1." + std::to_string(n) + ".0";
        ASSERT_NE(out.find("\"node1." + std::to_string(n) + "\" has been submitted"), std::string::npos) << out;
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "job node1." + std::to_string(n))) << qvtest::tailFile(cmLog());
        updates = qvtest::countInFile(cmLog(), fromNode2);
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), fromNode2, updates + 2)) << qvtest::tailFile(cmLog());
        EXPECT_EQ(qvtest::countInFile(cmLog(), "sent JobStart (3) for step " + step), 0) << qvtest::tailFile(cmLog());
        EXPECT_EQ(qvtest::countInFile(scheddLog(), "->RUNNING(new)"), n - 1);

        // A start order all the same: the startd refuses it and the step is Idle again.
        std::string mk = tree_.sub("step" + std::to_string(n) + ".elem");
        qvtest::LaunchOptions m = cluster_.launch("qvpeer", "step" + std::to_string(n) + ".elem");
        m.argv.insert(m.argv.end(), {"mkelem", "step", "--id", step, "--machine", "node2"});
        std::string why;
        ASSERT_EQ(qvtest::runProgram(m, std::chrono::seconds(20), &why), 0) << why;
        tree_.writeFile("order.txt", "code 3\nstring " + step + "\nelem-file " + mk + "\neor\nread-int\n", 0644);
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "order.out");
        o.argv.insert(o.argv.end(), {"--kind", "3", "--name", "node1", "--bind", addr(1), "--to", "node1", "--connect",
                                     addr(1) + ":" + std::to_string(cluster_.streamPort()), tree_.sub("order.txt")});
        ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(40), &why), 0) << why << qvtest::readFile(tree_.sub("order.out"));
        EXPECT_TRUE(qvtest::waitForLog(startdLog(2), "STARTD: the start order for step " + step + " is refused: " +
                                                         c.refusal))
            << qvtest::tailFile(startdLog(2));
        EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "REJECT_STEP: Step " + step)) << qvtest::tailFile(scheddLog(), 30);
        EXPECT_EQ(qvtest::countInFile(scheddLog(), "->RUNNING(new)"), n - 1);

        args = {"-h", "node2"};
        args.insert(args.end(), c.resume.begin(), c.resume.end());
        r = ctl(args);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "->RUNNING(new)", n, std::chrono::seconds(30)))
            << qvtest::tailFile(scheddLog(), 30) << qvtest::tailFile(cmLog());
        EXPECT_TRUE(qvtest::fileContains(cmLog(), "sent JobStart (3) for step " + step + " to node2"));
    }
}

// The caller: a user who is not an administrator is stopped by qvctl itself (except for
// start), a master that does not list the caller refuses, a master that is down fails.
TEST_F(QvCtl, CallerRefusals)
{
    setLocal(3, "QUORV_ADMIN = nobody-here\n");
    startCluster();
    const std::string refused025 = "qvctl: 2512-025 Only the Quorvane administrator is permitted to issue this command.\n";
    Result r = ctl({"-g", "reconfig"});
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(r.out, "qvctl: Sent reconfig command to host node1\nqvctl: Sent reconfig command to host node2\n" +
                         refused025);
    EXPECT_TRUE(qvtest::waitForLog(masterLog(2), "MASTER: SIGHUP: rereading the configuration"));
    EXPECT_TRUE(qvtest::fileContains(masterLog(3), "MASTER: Control (reconfig) from "));
    EXPECT_FALSE(qvtest::fileContains(masterLog(3), "MASTER: SIGHUP"));

    setLocal(1, "SECURITY_MECHANISM = NMSEC\nSEC_ADMIN_GROUP = qvadm\nSEC_SERVICES_GROUP = qvsvc\n");
    r = ctl({"-h", "node3", "recycle"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "qvctl: 2512-193 NMSEC is enabled for this Quorvane cluster. Only members of the UNIX group "
                     "qvadm are permitted to issue this command.\n");
    setLocal(1, "");

    // An administrator's recycle: node2's startd is stopped and started again.
    r = ctl({"-h", "node2", "recycle"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "qvctl: Sent recycle command to host node2\n");
    // A startd that has only just started may take the master's whole grace before it ends.
    EXPECT_TRUE(qvtest::waitForLog(masterLog(2), "MASTER: started startd.sh, pid ", 2, kStopLimit))
        << qvtest::tailFile(masterLog(2));
    EXPECT_TRUE(qvtest::fileContains(masterLog(2), "MASTER: recycling the daemons."));

    ASSERT_TRUE(masters_[3].sendSignal(SIGTERM));
    ASSERT_TRUE(masters_[3].wait(kStopLimit));
    r = ctl({"-h", "node3", "stop"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "qvctl: 2512-183 Error occurred sending stop command to node3\n");

    if (qvtest::needTestUser().empty()) {
        r = ctl({"stop"}, true);
        EXPECT_EQ(r.rc, 1) << r.err;
        EXPECT_EQ(r.out, refused025);
        // start passes the check: here node1 is outside the machine list, so nothing starts.
        setLocal(1, "MACHINE_LIST_ONLY = true\nMACHINE_LIST = node2\n");
        r = ctl({"start"}, true);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "qvctl: Host name node1 not in machine list.\nqvctl: Not starting Quorvane on node1.\n");
    }
    EXPECT_TRUE(masters_[1].running());
}

// version runs the master program with -V: here directly, elsewhere through qvrsh with the
// caller's LANG as one shell word; a host name that is not a plain name reaches no shell.
TEST_F(QvCtl, MasterVersion)
{
    Result r = ctl({"version"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Quorv_master ", 0), 0u) << r.out;
    EXPECT_EQ(qvtest::readFile(masterArgs()), "node1 -V\n");

    const std::string lang = "'; touch x";
    r = ctl({"-h", "node2", "version"}, false, {{"LANG", lang}});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Quorv_master ", 0), 0u) << r.out << r.err;
    EXPECT_EQ(qvtest::readFile(rshLog()),
              "node2 -n LANG=''\\''; touch x' '" + tree_.sub("bin/master.sh") + "' -V\n");
    EXPECT_EQ(qvtest::readFile(masterArgs()), "node1 -V\nnode2 -V\n");
    struct stat st;
    EXPECT_NE(stat(tree_.sub("work/x").c_str(), &st), 0);

    const std::string logged = qvtest::readFile(rshLog());
    r = ctl({"-h", "node2;touch y", "version"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "qvctl: 2512-183 Error occurred sending version command to node2;touch y\n");
    EXPECT_NE(stat(tree_.sub("work/y").c_str(), &st), 0);
    EXPECT_EQ(qvtest::readFile(rshLog()), logged);
}

// qvrsh serves only machines of this cluster on loopback addresses.
TEST_F(QvCtl, RemoteShellServesOnlyLoopbackMachines)
{
    tree_.writeFile("etc/admin", qvtest::readFile(tree_.sub("etc/admin")) +
                                     "far:       type = machine\n           address = 192.0.2.7\n");
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out;
    } cases[] = {
        {{"node2", "-n", "echo $QUORV_HOSTNAME"}, 0, "node2\n"},
        {{"far", "-n", "echo ran"}, 1, ""},
        {{"elsewhere", "-n", "echo ran"}, 1, ""},
        {{"-n", "node2", "echo ran"}, 1, ""},
        {{"node2", "echo ran"}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        qvtest::LaunchOptions o = cluster_.launch("qvrsh", "rsh.out");
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        std::string why;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &why), c.rc) << why;
        EXPECT_EQ(qvtest::readFile(tree_.sub("rsh.out")), c.out);
    }
}

// MACHINE_LIST_ONLY: a machine outside MACHINE_LIST is not started (and is no failure); the
// core directory "/tmp" gives the master no -C, another one does; start drained drains the
// schedd of the master it starts.
TEST_F(QvCtl, MachineListCoreDirectoryAndDrainedStart)
{
    for (int n = 1; n <= 3; n++)
        setLocal(n, "MACHINE_LIST_ONLY = true\nMACHINE_LIST = node1 node2\nCORE_DIR = /tmp\n");
    Result r = ctl({"-g", "start"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("qvctl: Host name node3 not in machine list.\nqvctl: Not starting Quorvane on node3.\n"),
              std::string::npos)
        << r.out;
    for (int n = 1; n <= 2; n++)
        ASSERT_TRUE(qvtest::waitForLog(masterLog(n), "MASTER: listening on port")) << r.out << r.err;
    EXPECT_EQ(qvtest::readFile(rshLog()), "node2 -n '" + qvtest::binPath("qvctl") + "' 'start'\n");
    std::string args = qvtest::readFile(masterArgs());
    EXPECT_NE(args.find("node1 \n"), std::string::npos) << args;
    EXPECT_NE(args.find("node2 \n"), std::string::npos) << args;
    EXPECT_EQ(args.find("node3"), std::string::npos) << args;
    ASSERT_TRUE(qvtest::waitForLog(scheddLog(), "QUORV_SCHEDD STARTING UP"));
    r = ctl({"-h", "node1", "stop"});
    EXPECT_EQ(r.rc, 0) << r.err;
    ASSERT_TRUE(qvtest::waitForLog(masterLog(1), "MASTER: stopped.", 1, kStopLimit)) << qvtest::tailFile(masterLog(1));

    setLocal(1, "CORE_DIR = " + tree_.sub("core") + "\n");
    unlink(masterArgs().c_str());
    r = ctl({"start", "drained"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(qvtest::readFile(masterArgs()), "node1 -d -C " + tree_.sub("core") + "\n");
    ASSERT_TRUE(qvtest::waitForLog(masterLog(1), "MASTER: listening on port", 2)) << qvtest::tailFile(masterLog(1));
    EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "DRAIN_COMMAND: Schedd is draining.")) << qvtest::tailFile(scheddLog());
}

}  // namespace
