// qvstatus over real programs: the scheduling central manager (Quorv_negotiator) merges its
// startds' MachineUpdate, its schedds' SendQvMachine and the machine stanzas and answers the
// cluster query (18) and the machine query (32); qvstatus prints the standard table and the
// cluster summary, the consumable resources (-R) and the MCMs (-M). qvpeer plays a central
// manager whose answers no real daemon gives (refusals, two clusters, crafted machines).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/machine_record.h"
#include "qvtest/support.h"

namespace {

// Drives qvstatus as a child process inside a temporary cluster tree and compares its exit status
// and printed text with literal expectations. Some tests start the negotiator first and then the
// startds or the schedd, each start waiting for a line in the negotiator's log, because a query
// sent earlier would miss that daemon's data. Others put qvpeer on node1's address and port to
// replay a scripted answer, so the record text built here has to follow the order in which
// qvstatus reads its fields. The captured output is then cut into lines, words, table rows or
// long-listing blocks for the checks.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

// Splitting on white space drops the column padding, so the tests can index table cells by
// position. A cell that is blank or holds a blank shifts the later indexes, which is why callers
// check the size, 10 for a standard row, before indexing. An empty line gives an empty vector,
// which is what the predicate of a polling test sees while a row is not there yet.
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
    // The blank after the name is part of the comparison, so "node1" matches neither "node10 ..."
    // nor the marked "node1# ...". A line shorter than the name compares unequal instead of
    // reading past its end.
    for (const std::string& l : lines(text))
        if (l.compare(0, name.size() + 1, name + " ") == 0)
            return l;
    return "";
}

class QvStatus : public ::testing::Test {
protected:
    // Runs before each test on a new fixture object, so a test may rewrite the files under etc/
    // without affecting the next one. The rewriting has to come before the daemon that reads the
    // file is started.
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvstatus"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_startd"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        qvtest::ClusterOptions o;
        // Later code never uses these zeros. It takes the port numbers from cluster_, as in
        // cmPort(), both for qvpeer's addresses and when the configuration is written again.
        o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
        o.extraDirs = {"jobs", "node2/log", "node2/execute", "node3/log", "node3/execute", "node4/log"};
        o.localConfig = kLocal;
        // Keeps standard error out of qvstatus.out. Many checks compare the whole of standard
        // output, so a stray diagnostic in the same file would make them fail; qvstatus() reads
        // the other stream from qvstatus.out.err.
        o.separateStderr = true;
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        // node2 and node3 get the same settings as the localConfig above, so their startds also
        // report at the short interval. node4 needs no such file because no test runs a daemon
        // there.
        for (const char* m : {"node2", "node3"})
            tree_.writeFile(std::string("etc/") + m + ".local", kLocal);
        writeAdmin();
    }

    // The intervals of 1 let a change in a startd or schedd reach the central manager well within
    // the polling and log waits below. Tests that replace the configuration start from this text
    // and append to it; dropping it would lose the short intervals and the debug settings along
    // with it.
    static constexpr const char* kLocal =
        "SCHEDD_DEBUG = D_ALWAYS\nSTARTD_UPDATE_INTERVAL = 1\nSCHEDD_INTERVAL = 1\nNEGOTIATOR_DEBUG = D_ALWAYS\n";

    // node1: central manager (cm), schedd and startd; node2 and node3 startds. Only node2
    // has a slot of class small. extra: global keywords appended to etc/admin's machines.
    void writeAdmin(const std::string& cm1 = "true", const std::string& node1Extra = "",
                    const std::string& more = "", const std::string& node2Extra = "")
    {
        // An empty cm1 leaves the keyword out altogether, which gives a cluster without a central
        // manager. Any other value is written as it stands.
        std::string cmLine = cm1.empty() ? "" : "           central_manager = " + cm1 + "\n";
        // The extra texts are pasted in verbatim, so each must consist of whole indented lines
        // ending in a newline. node1Extra and node2Extra continue the stanza just before them,
        // while more follows node3's address and can therefore either extend node3 or open a new
        // stanza such as node4's. The default stanza turns schedd_host off, and node1 alone turns
        // it on again.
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

    // Address i belongs to node i. The administration file, the fake central manager's listening
    // address and the qvpeer senders' bind addresses all come from here, so they agree on which
    // machine is which.
    std::string addr(int i) { return cluster_.net().address(i); }
    std::string cmLog() const { return cluster_.cmLog(); }

    // host selects both the identity the daemon runs under and the log that is watched, so the
    // same method starts the central manager on node1 and the alternate on node2.
    bool startCm(qvtest::ChildProcess& p, const std::string& host = "node1")
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_negotiator", host + "-cm.out");
        o.env["QUORV_HOSTNAME"] = host;
        std::string log = cluster_.sub(host + "/log/NegotiatorLog");
        // Counted before the start, because several central managers may run one after another in
        // a test and write to the same log. With one such line already present the wait below asks
        // for the second, so an earlier daemon's line cannot be taken for the new one's. Counting
        // after the start could miss the new line and wait for one too many.
        int before = qvtest::countInFile(log, "scheduling central manager listening");
        return p.start(o) && qvtest::waitForLog(log, "scheduling central manager listening", before + 1);
    }

    // With a scenario the startd simulates the steps it is sent (Quorv_startd --simulate);
    // without one it only reports its machine (--machine-only).
    bool startStartd(qvtest::ChildProcess& p, const std::string& name, const std::string& cm = "node1",
                     const std::string& scenario = "")
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_startd", name + ".out");
        o.env["QUORV_HOSTNAME"] = name;
        // A scenario makes the startd act out the steps it receives, so a test can hold a step in
        // the running state without running a program. The scenario file is named after the
        // machine, hence one scenario per machine name in a test.
        if (!scenario.empty())
            o.argv.insert(o.argv.end(),
                          {"--simulate", "--scenario", tree_.writeFile(name + ".scenario", scenario, 0644)});
        else
            o.argv.push_back("--machine-only");
        // Success means that the central manager on cm has logged an update from this machine, not
        // merely that the process exists, so cm must be running before this is called. The wait
        // does not count earlier lines: if the machine has already reported to that log, it
        // returns at once. The tests start each machine's startd once.
        return p.start(o) &&
               qvtest::waitForLog(cluster_.sub(cm + "/log/NegotiatorLog"), "received MachineUpdate (202) from " + name);
    }

    // The assertions need a void function, and a failure in them returns from this function only.
    // A caller has to wrap the call in ASSERT_NO_FATAL_FAILURE or it would carry on without a
    // schedd.
    void startSchedd()
    {
        std::string why;
        ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
        // The second wait matters because a schedd that is up may not yet have reported to the
        // central manager, and node1's Schedd, InQ and Act columns come from that report.
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received SendQvMachine (19) from node1")) << qvtest::tailFile(cmLog());
    }

    // qvstatus args: the exit status; standard output in *out, standard error in *err.
    int qvstatus(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr)
    {
        qvtest::LaunchOptions o = cluster_.launch("qvstatus", "qvstatus.out");
        // Appended, so whatever launch() already put in the argument vector stays in front of the
        // test's options.
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string e;
        // out must not be null, and it is filled whether or not the run succeeded, so failure
        // messages can show the text. The message that runProgram itself gives is kept apart in e
        // and reaches the caller only through err.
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
        // The result of the wait is dropped on purpose of the callers: after 30 seconds without a
        // match they get the last output, and their own assertions fail with that text shown. A
        // return from here therefore does not prove that pred held.
        qvtest::waitFor(
            [&] {
                qvstatus(args, &out);
                return pred(out);
            },
            std::chrono::seconds(30), std::chrono::milliseconds(500));
        return out;
    }

    // Class small exists on node2 alone, which decides where the step is placed. Each call writes
    // a command file with a new number. The check is an EXPECT because an ASSERT cannot be used in
    // a function that returns a value.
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
        // The counter gives each peer its own script and output file. With a shared output file
        // the wait for "listening on" could be satisfied by the line of a peer that was stopped
        // earlier.
        std::string file = tree_.writeFile("fakecm" + std::to_string(++fakes_) + ".txt", script, 0644);
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "fakecm" + std::to_string(fakes_) + ".out");
        // The peer takes node1's name, address and central manager port, so qvstatus reaches it
        // through the ordinary configuration. For the same reason it cannot run beside a real
        // central manager of node1, nor two peers at a time.
        o.argv.insert(o.argv.end(), {"--kind", "3", "--name", "node1", "--listen",
                                     addr(1) + ":" + std::to_string(cluster_.cmPort()), file});
        return p.start(o) && qvtest::waitForLog(tree_.sub("fakecm" + std::to_string(fakes_) + ".out"), "listening on");
    }

    // The cluster record of a fake answer: node1 the central manager, the machine list.
    static std::string clusterRecord(const std::string& machines = "node1 node2 node3")
    {
        std::vector<std::string> m = words(machines);
        // The number of machines is written before their names and is taken from the split list,
        // so the two cannot disagree: "node1" gives "int 1" and one string line, the default gives
        // "int 3" and three.
        std::string s = "string \nint 1\nstring node1\nstring node1\nint 60\nint " + std::to_string(m.size()) + "\n";
        for (const std::string& n : m)
            s += "string " + n + "\n";
        // The last "int 0" is the count of floating resources. The floating resource test cuts off
        // exactly these six characters, newline included, to put its own list there, so nothing
        // may be added after it without changing that test.
        return s + "int 0\nstring QV_DEFAULT\nint 0\nint 0\nint 0\nint 0\n";
    }

    using Crafted = qvtest::CraftedMachine;
    // resources is a count line followed by that many entries, each a name, the available and
    // total amounts and two flags. The default is the empty list. For -R, -l and -a the scripts
    // append long data after this record; the table and category queries get the record alone.
    static std::string machineRecord(const Crafted& c, const std::string& resources = "int 0\n")
    {
        return qvtest::craftedMachineRecord(c, resources);
    }

    // Empty long data of a machine (data filter 0).
    static constexpr const char* kNoLongData =
        "int64 0\nint64 0\nint64 0\nint64 0\nint64 0\nint64 0\nint64 0\nint64 0\nint64 0\nint64 0\nint 2\n"
        "string off\nstring \nint64 0\nint64 0\nint64 0\ndouble 1\nstring \nint -1\nint -1\nint 0\nint 0\nint 0\n"
        "string \nint 0\nint 0\nint 0\nint 0\nstring \nstring \nstring \nstring \nstring \nstring \nstring \n";

    // Must stay the first member: tree_ is a reference into it and is initialized from it.
    qvtest::LocalCluster cluster_{"qvstatus"};
    qvtest::TempTree& tree_ = cluster_.tree();
    // Declared after cluster_, so the process objects are destroyed before the cluster and the
    // tree their programs work in. They are members rather than locals so that a daemon started
    // halfway through a test lasts until its end unless the test stops it.
    qvtest::ChildProcess cm_, cm2_, startd1_, startd2_, startd3_, peer_;
    int submitted_ = 0;
    int fakes_ = 0;
};

// Three machines: the heading and a row each sorted by arch, opsys and name, node1's schedd
// available, the others' down; a job running on node2 counts in node1's InQ and Act and in
// node2's Run; then the summary. A host list gives its machines without the summary.
TEST_F(QvStatus, StandardTableSummaryAndHostLists)
{
    // The central manager comes first because the schedd and startd helpers wait for lines in its
    // log and would otherwise time out.
    ASSERT_TRUE(startCm(cm_)) << cm_.describe();
    ASSERT_NO_FATAL_FAILURE(startSchedd());
    ASSERT_TRUE(startStartd(startd1_, "node1")) << startd1_.describe();
    // node2 runs the step it is sent until the end of the test.
    ASSERT_TRUE(startStartd(startd2_, "node2", "node1", "* : setup 0.1; running 0; confirmed 0; complete 3600 0\n"))
        << startd2_.describe();
    ASSERT_TRUE(startStartd(startd3_, "node3")) << startd3_.describe();

    std::string out;
    ASSERT_EQ(qvstatus({}, &out), 0) << out;
    // The fixed layout is the heading in l[0], the sorted rows in l[1] to l[3] and an empty line
    // in l[4] before the summary.
    std::vector<std::string> l = lines(out);
    ASSERT_GE(l.size(), 4u) << out;
    EXPECT_EQ(words(l[0]), (std::vector<std::string>{"Name", "Schedd", "InQ", "Act", "Startd", "Run", "LdAvg",
                                                      "Idle", "Arch", "OpSys"}))
        << out;
    EXPECT_EQ(l[1].substr(0, 6), "node1 ") << out;
    EXPECT_EQ(l[2].substr(0, 6), "node2 ") << out;
    EXPECT_EQ(l[3].substr(0, 6), "node3 ") << out;
    std::vector<std::string> n1 = words(row(out, "node1")), n2 = words(row(out, "node2"));
    // Checked before indexing. The cells follow the heading: 1 is Schedd, 2 InQ, 3 Act, 4 Startd,
    // 5 Run, 8 Arch and 9 OpSys.
    ASSERT_EQ(n1.size(), 10u) << out;
    ASSERT_EQ(n2.size(), 10u) << out;
    EXPECT_EQ(n1[1], "Avail");
    EXPECT_EQ(n2[1], "Down");
    EXPECT_EQ(words(row(out, "node3"))[1], "Down");
    EXPECT_EQ(n2[4], "Idle");
    // The startds of this local cluster run on one host, so the test can demand equal
    // architectures without knowing which one it is.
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

    // The step goes to node2, the only machine with a small slot, and runs there.
    submit();
    ASSERT_TRUE(qvtest::waitForLog(cluster_.sub("node1/log/ScheddLog"), "->RUNNING(new)"))
        << qvtest::tailFile(cluster_.sub("node1/log/ScheddLog"));
    // The schedd's log shows RUNNING before the central manager has to know of it. InQ and Act
    // arrive with the schedd's report and Run with node2's, in either order, so the poll waits for
    // all three. The size checks keep the predicate from indexing a row that is not there.
    out = waitStatus({}, [](const std::string& o) {
        std::vector<std::string> a = words(row(o, "node1")), b = words(row(o, "node2"));
        return a.size() == 10 && b.size() == 10 && a[2] == "1" && a[3] == "1" && b[5] == "1";
    });
    // The rows are parsed and checked again because waitStatus returns its last output on a
    // timeout as well.
    n1 = words(row(out, "node1"));
    n2 = words(row(out, "node2"));
    ASSERT_EQ(n1.size(), 10u) << out << qvtest::tailFile(cmLog());
    EXPECT_EQ(n1[2], "1") << out;   // InQ
    EXPECT_EQ(n1[3], "1") << out;   // Act: the step runs on node2
    ASSERT_EQ(n2.size(), 10u) << out;
    EXPECT_EQ(n2[5], "1") << out;   // Run: the task placed on node2
    EXPECT_EQ(n2[4], "Busy") << out;
    // The job is counted from node1's queue and the running task from node2, so the totals show
    // that the figures of different machines are added up.
    EXPECT_NE(out.find("Total Machines              3 machines      1  jobs      1  running tasks\n"),
              std::string::npos)
        << out;

    // Three ways to name one host. In the second, -h replaces the word given before it: node1 is
    // dropped and node2 alone remains. The expected two lines are the heading and one row, which
    // also shows that the summary is left out.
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
    // The sender uses the schedd's host name and address and differs from it in its kind, 1 for a
    // client, so the kind is what decides whether the shutdown counts.
    o.argv.insert(o.argv.end(), {"--kind", "1", "--name", "node1", "--bind", addr(1), "--to", "node1", "--to-kind", "3",
                                 "--connect", addr(1) + ":" + std::to_string(cluster_.cmPort()), file});
    std::string err;
    qvtest::runProgram(o, std::chrono::seconds(30), &err);
    // The log line proves that the message arrived. Without this wait the "Avail" below could
    // merely mean that it had not been handled yet.
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received ScheddShutdown (24) from node1")) << qvtest::tailFile(cmLog());
    ASSERT_EQ(qvstatus({"node1"}, &out), 0) << out;
    EXPECT_EQ(words(row(out, "node1"))[1], "Avail") << out;
    cluster_.stopSchedd();
    // Waits for the second such line, since the client's message already left the first. With the
    // default count this would return at once, possibly before the schedd's own message was
    // processed.
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received ScheddShutdown (24) from node1", 2)) << qvtest::tailFile(cmLog());
    ASSERT_EQ(qvstatus({"node1"}, &out), 0) << out;
    EXPECT_EQ(words(row(out, "node1"))[1], "Down") << out;
}

// The options: incompatibilities checked against the options parsed before, the host word
// runs, the Meshvale lists, -X without multicluster and the modes not built yet.
TEST_F(QvStatus, OptionsAndTheirMessages)
{
    // An empty first means that the usage appears without a message before it, as for "-Z" or for
    // host words split by an option.
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string first;   // the output's first line
        bool usage;          // the usage follows
    };
    // No central manager runs in this test, so 2512-301 marks options that passed the checks and
    // got as far as the query. That shows the effect of order: "-l -a" is refused when -a is
    // parsed, while "-a -l" is accepted and fails only on the connection.
    const Case cases[] = {
        {{"-l", "-a"}, 1,
         "qvstatus: 2512-039 The -a option is not compatible with any of the following options: -B, -C, -F, -M, "
         "-P, -R, -b, -f, -r.",
         true},
        {{"-a", "-l"}, 1,
         "qvstatus: 2512-301 An error occurred while receiving data from the Quorv_negotiator daemon on host node1.",
         false},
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
        {{"-F"}, 1, "qvstatus: 2512-301 An error occurred while receiving data from the Quorv_negotiator daemon on "
                    "host node1.",
         false},
        {{"-C"}, 0, "qvstatus: No multicluster environment found.", false},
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
            // Fatal, since the next statement reads l[0].
            ASSERT_FALSE(l.empty()) << label;
            EXPECT_EQ(l[0], c.first) << label;
        }
        bool usage = out.find("Usage: qvstatus [-?] [-H] [-v] [-W]") != std::string::npos;
        EXPECT_EQ(usage, c.usage) << label << "\n" << out;
        // One line is expected for the message and one for the usage, each if the case has it.
        // "-Z" gives 0 + 1, "-B" 1 + 1 and "-F" 1 + 0, so a second message or leftover output
        // fails the case.
        EXPECT_EQ(l.size(), (c.first.empty() ? 0u : 1u) + (c.usage ? 1u : 0u)) << label << "\n" << out;
    }
}

TEST_F(QvStatus, NoCentralManagerConfigured)
{
    // Replaces the administration file that SetUp wrote. No daemon is started, so the message has
    // to come from the configuration alone.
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
    // In a script "code 18" introduces the answer to the cluster query and "code 32" the one to
    // the machine query. The first integer after skip is the result: -17 leads to the
    // authorization message, 0 lets the data follow. The second case accepts the cluster query and
    // refuses the machine query, so both places are covered. The last one has a machine count of
    // 0, which is not an error and exits with 0.
    const Case cases[] = {
        {"code 18\nskip\nint -17\neor\n", 1, "qvstatus: 2512-716 You are not authorized to issue the qvstatus command.\n"},
        {"code 18\nskip\nint 0\nint 1\n" + clusterRecord() + "eor\ncode 32\nskip\nint -17\neor\n", 1,
         "qvstatus: 2512-716 You are not authorized to issue the qvstatus command.\n"},
        {"code 18\nskip\nint 0\nint 2\n" + clusterRecord() + clusterRecord() + "eor\n", 1,
         "qvstatus: 2512-300 Program encountered an error while processing data received from the central "
         "manager.\n"},
        {"code 18\nskip\nint 0\nint 1\n" + clusterRecord() + "eor\ncode 32\nskip\nint 0\nint 0\nint 0\neor\n", 0,
         "qvstatus: There is currently no machine status to report.\n"},
    };
    for (const Case& c : cases) {
        qvtest::ChildProcess peer;
        ASSERT_TRUE(fakeCm(peer, c.script)) << peer.describe();
        std::string out;
        EXPECT_EQ(qvstatus({}, &out), c.rc) << out;
        EXPECT_EQ(out, c.out) << c.script;
        // The next peer listens on the same address and port, so this one must be gone first.
        peer.stop();
    }
}

// Records of crafted machines: the startd states and their abbreviations, the load average
// formats, the wide count columns and the name cut to 25 (whole with -W).
TEST_F(QvStatus, CraftedMachineRecords)
{
    // Longer than the 25 characters of the Name column, so the two passes print it differently.
    const std::string longName = "abcdefghijklmnopqrstuvwxyz0123";   // 30 characters
    // The values are the name, the startd state, the running tasks, the load average, the jobs in
    // queue and the schedd state number. Matched with the expectations below, schedd state 0
    // prints Avail, 1 Drned, 2 Drning, 7 Down and the unknown 9 the question marks.
    const Crafted machines[] = {
        {"drain2", "Drain", 2, 12.5, 0, 0},     {"drain0", "Drain", 0, 123.5, 0, 1},
        {"bogus", "Sleeping", 0, 1234, 0, 9},   {"neg", "", 0, -3, 0, 7},
        {"busy", "Running", 1, 0, 10000, 2},    {longName, "Idle", 0, 0, 0, 0},
    };
    // The last integer is the number of machine records that follow and has to be changed together
    // with the array above.
    std::string answer = "code 32\nskip\nint 0\nint 0\nint 6\n";
    for (const Crafted& c : machines)
        answer += machineRecord(c);
    answer += "eor\n";
    // Only node1 is on the machine list, so the six crafted machines are reported as present but
    // not listed.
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
            // Takes the six cells from Schedd to LdAvg; the name in front and Idle, Arch and OpSys
            // behind are left out.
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
            // row() asks for a blank right after the name, so this finds the name cut at exactly
            // 25 characters and would not accept the full one.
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
    // ConsumableCpus is the one resource on this list, so licA and licB receive the "*" and
    // ConsumableCpus does not.
    std::string local = std::string(kLocal) + "SCHEDULE_BY_RESOURCES = ConsumableCpus\n";
    std::string why;
    // The ports already in use are handed back, so only the settings change. This comes before any
    // daemon is started, so each of them begins with the new text.
    ASSERT_TRUE(cluster_.writeConfig(cluster_.streamPort(), cluster_.statusPort(), cluster_.cmPort(), local, &why))
        << why;
    writeAdmin("true", "           resources = ConsumableCpus(4) licA(2)\n", "",
               "           resources = licB(1)\n");
    ASSERT_TRUE(startCm(cm_)) << cm_.describe();
    ASSERT_TRUE(startStartd(startd1_, "node1")) << startd1_.describe();
    ASSERT_TRUE(startStartd(startd2_, "node2")) << startd2_.describe();
    ASSERT_TRUE(startStartd(startd3_, "node3")) << startd3_.describe();
    // node2 has reported once and then goes down, so its row and its resource stay in the list and
    // gain the "#". The central manager needs time to notice, hence the polling below.
    startd2_.stop();

    std::string out = waitStatus({"-R"}, [](const std::string& o) { return o.find("node2#") != std::string::npos; });
    std::vector<std::string> l = lines(out);
    // The heading, the dashes, three machines, an empty line and two notes, one for each mark that
    // occurs.
    ASSERT_EQ(l.size(), 8u) << out;
    // 7 characters and 24 blanks make the 30-character machine column plus its separator; the 37
    // characters of the second title and 12 blanks make 49, the length of the dashes below it.
    EXPECT_EQ(l[0], "Machine" + std::string(24, ' ') + "Consumable Resource(Available, Total)" + std::string(12, ' '));
    EXPECT_EQ(l[1], std::string(30, '-') + " " + std::string(49, '-'));
    EXPECT_EQ(words(l[2]), (std::vector<std::string>{"node1", "ConsumableCpus(4,4)", "licA*(2,2)"})) << out;
    EXPECT_EQ(words(l[3]), (std::vector<std::string>{"node2#", "licB*(1,1)"})) << out;
    EXPECT_EQ(words(l[4]), (std::vector<std::string>{"node3"})) << out;   // no resources of its own
    EXPECT_EQ(l[5], "") << out;
    EXPECT_EQ(l[6], "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.") << out;
    EXPECT_EQ(l[7], "Quorv_startd daemons of machines with \"#\" appended to their names are down.") << out;

    // With node3 alone no named machine has resources, so a message replaces the table. In the
    // full list above node3 still has a row, though an empty one.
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
    // node2 is left off on purpose so that it reports without being listed, and node3 is listed
    // but never started, so that it is absent.
    std::string local = std::string(kLocal) + "MACHINE_LIST = node1 node3 node4\n";
    std::string why;
    ASSERT_TRUE(cluster_.writeConfig(cluster_.streamPort(), cluster_.statusPort(), cluster_.cmPort(), local, &why))
        << why;
    writeAdmin("true", "", "node4:     type = machine\n           submit_only = true\n           address = " + addr(4) + "\n",
               "           central_manager = alt\n");
    // The alternate runs as node2, so node2's own file needs the same machine list as the main
    // configuration.
    tree_.writeFile("etc/node2.local", local);
    ASSERT_TRUE(startCm(cm_)) << cm_.describe();
    ASSERT_TRUE(startStartd(startd1_, "node1")) << startd1_.describe();
    ASSERT_TRUE(startStartd(startd2_, "node2")) << startd2_.describe();

    std::string out;
    ASSERT_EQ(qvstatus({}, &out), 0) << out;
    EXPECT_NE(out.find("The Central Manager is defined on node1\n\n"), std::string::npos) << out;
    // node4 sends no report either, but being submit-only it is named in its own block and not
    // among the absent machines. node3 and node2 fill the other two blocks.
    EXPECT_NE(out.find("The following machine is marked SUBMIT_ONLY\nnode4\n\n"
                       "The following machine is absent\nnode3\n\n"
                       "\nThe following machine is present, but not on the machine_list.\nnode2\n"),
              std::string::npos)
        << out;

    // node1's central manager stops; the alternate on node2 takes the startds' updates.
    cm_.stop();
    // Started after node1's has stopped and with its own process object. The wait below for an
    // update from node1 shows that a startd has moved over to the alternate; asking earlier could
    // find it without machines.
    ASSERT_TRUE(startCm(cm2_, "node2")) << cm2_.describe();
    ASSERT_TRUE(qvtest::waitForLog(cluster_.sub("node2/log/NegotiatorLog"), "received MachineUpdate (202) from node1"))
        << qvtest::tailFile(cluster_.sub("node2/log/NegotiatorLog"));
    ASSERT_EQ(qvstatus({}, &out), 0) << out;
    EXPECT_NE(out.find("The Central Manager is defined on node1, but is unusable\n"
                       "Alternate Central Manager is serving from node2\n\n"),
              std::string::npos)
        << out;
    // The line naming the scheduler appears with the primary central manager but must not appear
    // when the alternate serves.
    EXPECT_EQ(out.find("scheduler is in use"), std::string::npos) << out;
}

// Only an authenticated startd's own machine takes its MachineUpdate: a startd that names
// another machine is stored under its own, a client's update is not stored.
TEST_F(QvStatus, MachineUpdatesAreStoredUnderTheSendersMachineOnly)
{
    ASSERT_TRUE(startCm(cm_)) << cm_.describe();
    // The message claims to be about node2, whoever sends it. arm64 and Linux9 are values to
    // recognize it by in the table.
    const std::string update = "code 202\nstring node2\nint 1\nstring arm64\nstring Linux9\nint64 0\nint 0\n"
                               "double 0\nint 1\nint64 0\nint64 0\nstring \neor\nexpect-int 1\n";
    struct Sender {
        const char* kind;
        const char* name;
        int at;
    };
    // The first sender is of kind 4, a startd, at node3's address; the second is a client at
    // node2's own address under node2's name. Neither may create a row for node2: the first is
    // stored as node3, the second not at all.
    for (const Sender& who : {Sender{"4", "node3", 3}, Sender{"1", "node2", 2}}) {
        std::string file = tree_.writeFile(std::string("update-") + who.kind + ".txt", update, 0644);
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", std::string("update-") + who.kind + ".out");
        o.argv.insert(o.argv.end(), {"--kind", who.kind, "--name", who.name, "--bind", addr(who.at), "--to", "node1",
                                     "--to-kind", "3", "--connect", addr(1) + ":" + std::to_string(cluster_.cmPort()),
                                     file});
        std::string err;
        qvtest::runProgram(o, std::chrono::seconds(30), &err);
    }
    // The senders run one after the other and the client's run has ended by now, so a row for
    // node2 would have had its chance to appear.
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received MachineUpdate (202) from node3")) << qvtest::tailFile(cmLog());
    std::string out;
    ASSERT_EQ(qvstatus({}, &out), 0) << out;
    std::vector<std::string> n3 = words(row(out, "node3"));
    ASSERT_EQ(n3.size(), 10u) << out << qvtest::tailFile(cmLog());
    // The recognizable values in node3's row prove that the update itself was accepted and that
    // only the machine name in it was overruled.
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
        // The resource count of 4097 is refused, and with it the whole answer: the user sees the
        // same message as for a broken connection, not a table with fewer resources.
        ASSERT_TRUE(fakeCm(peer, cluster + "code 32\nskip\nint 0\nint 0\nint 1\n" +
                                     machineRecord({"big", "Idle", 0, 0, 0, 0}, "int 4097\n") + "eor\n"))
            << peer.describe();
        std::string out;
        EXPECT_EQ(qvstatus({}, &out), 1) << out;
        EXPECT_EQ(out, "qvstatus: 2512-301 An error occurred while receiving data from the Quorv_negotiator daemon on "
                       "host node1.\n");
        peer.stop();
    }
    // 32 entries: 30 from the loop and the 2 appended after it. The count has to match, because
    // the long data is read directly after the list.
    std::string resources = "int 32\n";
    std::string whole;
    for (int i = 0; i < 30; i++) {
        // "r", three digits and 96 letters make 100 characters. Each text with "*(1,2)" and a
        // blank takes 107, so 19 of them use 2033 and the limit of 2,048 falls 15 characters into
        // the twentieth name, which shows that the cut is made by length and not between entries.
        std::string n = "r" + std::to_string(100 + i) + std::string(96, 'x');   // 100 characters
        resources += "string " + n + "\nint64 1\nint64 2\nint 0\nint 0\n";
        whole += (whole.empty() ? "" : " ") + n + "*(1,2)";
    }
    // The last two integers of an entry are flags: the first sets the "+" for a total reported by
    // the startd, the second the "<" for a resource created automatically. The "*" comes before
    // either, and appears on all of them because this test lists no scheduled resources.
    resources += "string fromStartd\nint64 3\nint64 4\nint 1\nint 0\nstring made\nint64 5\nint64 6\nint 0\nint 1\n";
    whole += " fromStartd*+(3,4) made*<(5,6)";
    const std::string longName(200, 'm');
    for (bool wide : {false, true}) {
        qvtest::ChildProcess peer;
        // The long data follows the machine record here because -R reads it, unlike the plain
        // table above. Without it qvstatus would look for these fields in the end of the answer.
        ASSERT_TRUE(fakeCm(peer, cluster + "code 32\nskip\nint 0\nint 0\nint 1\n" +
                                     machineRecord({longName, "Idle", 0, 0, 0, 0}, resources) + kNoLongData +
                                     "eor\n"))
            << peer.describe();
        std::string out;
        ASSERT_EQ(qvstatus(wide ? std::vector<std::string>{"-R", "-W"} : std::vector<std::string>{"-R"}, &out), 0)
            << out;
        std::vector<std::string> l = lines(out);
        ASSERT_EQ(l.size(), 7u) << out;
        // Without -W a long name keeps 29 characters and ends in "-", 30 in total. With -W it is
        // cut at 128 and gets no mark.
        std::string name = wide ? std::string(128, 'm') : std::string(29, 'm') + "-";
        EXPECT_EQ(l[2].substr(0, name.size() + 1), name + " ") << l[2];
        // The "+" and "<" resources lie beyond the cut in the narrow case, yet their notes are
        // still expected below: the notes depend on the machine's resources and not on what was
        // printed of them.
        EXPECT_EQ(l[2].substr(name.size() + 1), wide ? whole : whole.substr(0, 2048)) << l[2];
        EXPECT_EQ(l[3], "");
        EXPECT_EQ(l[4], "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.");
        EXPECT_EQ(l[5], "Resources with \"+\" appended to their names have the Total value reported from Startd.");
        EXPECT_EQ(l[6], "Resources with \"<\" appended to their names were created automatically.");
        peer.stop();
    }
}

// Bad category lists: every bad word is reported, then the usage; a list longer than the
// code array is refused before anything is stored.
TEST_F(QvStatus, CategoryListsThatAreRefused)
{
    const std::string bad = "qvstatus: 2512-296 An invalid category associated with -f or -r option has been specified.";
    const std::string dup = "qvstatus: 2512-293 A duplicate category associated with -f or -r option has been specified.";
    std::vector<std::string> many = {"-f"};
    // 19 different valid categories followed by 14 repeats of "%n". The repeats would each be a
    // duplicate, so the single "invalid category" expected for this list shows that its length is
    // checked before the words.
    for (int i = 0; i < 33; i++)
        many.push_back(i < 19 ? std::vector<std::string>{"%n", "%sca", "%sta", "%scs", "%sts", "%inq", "%act", "%r",
                                                         "%l", "%i", "%o", "%a", "%v", "%d", "%m", "%mt", "%cpu",
                                                         "%cm", "%X"}[static_cast<size_t>(i)]
                          : "%n");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> messages;   // before the usage
    };
    // Words are compared with their percent sign and with case: "n" and "%N" are invalid, "%X" is
    // valid once and a duplicate the second time. "%foo" and "%bar" give one message each, so
    // checking goes on after the first bad word.
    const Case cases[] = {
        {{"-f", "%n", "%n"}, {dup}},
        {{"-f", "%n", "%foo", "%bar"}, {bad, bad}},
        {{"-f", "n"}, {bad}},
        {{"-r", "%N", "%X", "%X"}, {bad, dup}},
        {many, {bad}},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(qvstatus(c.args, &out), 1) << c.args[1] << "\n" << out;
        std::vector<std::string> l = lines(out);
        // One line for each message and one for the usage.
        ASSERT_EQ(l.size(), c.messages.size() + 1) << c.args[1] << "\n" << out;
        EXPECT_EQ(std::vector<std::string>(l.begin(), l.end() - 1), c.messages) << out;
        EXPECT_EQ(l.back().compare(0, 35, "Usage: qvstatus [-?] [-H] [-v] [-W]"), 0) << out;
    }
}

// The category table and the raw list of crafted machines: the columns in the order asked,
// values left-aligned, the widened load and memory columns, the summary after the table.
TEST_F(QvStatus, CategoryTableAndRawList)
{
    const std::string cluster = "code 18\nskip\nint 0\nint 1\n" + clusterRecord("node1") + "eor\n";
    const Crafted node2{"node2", "Idle", 1, 0.5, 0, 0, 1234};
    // The free memory does not fit in 32 bits, so it tests the 64-bit value as well as the wider
    // column.
    const Crafted big{"big", "Running", 0, 1234.5, 7, 2, 3000000000LL};
    auto pad = [](const std::string& v, size_t w) { return v + std::string(w > v.size() ? w - v.size() : 0, ' '); };
    struct Case {
        std::vector<Crafted> machines;
        std::vector<std::string> args;
        std::vector<std::string> want;   // the first lines
        bool summary;
    };
    // The raw list joins the values with "!" and has no heading. An empty last value, %X here,
    // leaves a trailing "!". Rows are sorted by name, so big comes before node2 although it is
    // sent second.
    const Case cases[] = {
        {{node2, big}, {"-r", "%n", "%r", "%l"}, {"big!0!1.23e+03", "node2!1!0.50"}, false},
        {{big}, {"-r", "%sts", "%scs", "%v", "%X"}, {"Running!Draining!3000000000!"}, false},
        {{node2},
         {"-f", "%n", "%sts", "%r", "%l"},
         {pad("Name", 25) + " " + pad("Startd", 8) + " " + pad("Run", 7) + " " + pad("LdAvg", 7),
          pad("node2", 25) + " " + pad("Idle", 8) + " " + pad("1", 7) + " " + pad("0.50", 7)},
         true},
        {{node2, big},
         {"-f", "%n", "%l", "%v", "%inq"},
         {pad("Name", 25) + " " + pad("LdAvg", 11) + " " + pad("FreeVMemory", 20) + " " + pad("InQ", 7),
          pad("big", 25) + " " + pad("1.23e+03", 11) + " " + pad("3000000000", 20) + " " + pad("7", 7),
          pad("node2", 25) + " " + pad("0.50", 11) + " " + pad("1234", 20) + " " + pad("0", 7)},
         true},
        {{node2}, {"-f", "%v", "%sca"}, {pad("FreeVMemory", 12) + " " + pad("ScA", 4), pad("1234", 12) + " " + pad("1", 4)},
         true},
    };
    for (const Case& c : cases) {
        std::string answer = "code 32\nskip\nint 0\nint 0\nint " + std::to_string(c.machines.size()) + "\n";
        for (const Crafted& m : c.machines)
            answer += machineRecord(m);
        qvtest::ChildProcess peer;
        ASSERT_TRUE(fakeCm(peer, cluster + answer + "eor\n")) << peer.describe();
        std::string out;
        ASSERT_EQ(qvstatus(c.args, &out), 0) << out;
        std::vector<std::string> l = lines(out);
        ASSERT_GE(l.size(), c.want.size()) << out;
        EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + static_cast<long>(c.want.size())), c.want) << out;
        // With the summary only the first lines are compared exactly; the raw list must end after
        // its rows.
        if (c.summary)
            EXPECT_NE(out.find("\nx86_64/Linux6 "), std::string::npos) << out;
        else
            EXPECT_EQ(l.size(), c.want.size()) << out;
        peer.stop();
    }
}

// The long-listing keys in their order.
const char* const kLongKeys[] = {
    "Name", "Machine", "Arch", "OpSys", "SYSPRIO", "MACHPRIO", "VirtualMemory", "Disk", "KeyboardIdle", "Tmp",
    "LoadAvg", "ConfiguredClasses", "AvailableClasses", "DrainingClasses", "DrainedClasses", "Pool",
    "FabricConnectivity", "Adapter", "Feature", "Max_Starters", "Max_Dstg_Starters", "Prestarted_Starters",
    "Total Memory", "Memory", "FreeRealMemory", "LargePageSize", "LargePageMemory", "FreeLargePageMemory",
    "PagesFreed", "PagesScanned", "PagesPagedIn", "PagesPagedOut", "ConsumableResources", "ConfigTimeStamp", "Cpus",
    "RSetSupportType", "Speed", "Subnet", "MasterMachPriority", "CustomMetric", "StartdAvail", "State",
    "EnteredCurrentState", "START", "SUSPEND", "CONTINUE", "VACATE", "KILL", "Machine Mode", "Running Tasks",
    "ScheddAvail", "ScheddState", "ScheddRunning", "Pending", "Starting", "Idle", "Unexpanded", "Held", "Removed",
    "RemovedPending", "Completed", "TotalJobs", "Running Steps", "ReservationPermitted", "Reservations", "SMT",
    "PowerMgmtPolicy", "Power Mode", "TimeStamp"};

// The value of key in a long block ("" and a failure when the line is missing).
std::string longValue(const std::string& block, const std::string& key)
{
    // The key fills a field of 20 characters before "= ", so "Arch" is followed by 16 blanks.
    // ReservationPermitted has exactly 20 and gets none.
    std::string head = key + std::string(key.size() < 20 ? 20 - key.size() : 0, ' ');
    head = head.substr(0, 20) + "= ";
    if (key == "ReservationPermitted")
        head = "ReservationPermitted= ";
    // The whole head is compared from the start of the line, so "Idle" does not pick up the
    // KeyboardIdle line, nor "Memory" the Total Memory one.
    for (const std::string& l : lines(block))
        if (l.compare(0, head.size(), head) == 0)
            return l.substr(head.size());
    ADD_FAILURE() << "no " << key << " line in\n" << block;
    return "";
}

// The blocks of a long or adapter listing, each without its separator line.
std::vector<std::string> blocks(const std::string& out)
{
    const std::string sep = std::string(79, '=') + "\n";
    std::vector<std::string> b;
    size_t at = out.find(sep);
    // Each block reaches from the end of one separator to the start of the next, the last one to
    // the end of the text. Output without a separator gives no blocks, and text before the first
    // one is ignored, so a test that cares about it has to check the start of the output itself.
    while (at != std::string::npos) {
        size_t next = out.find(sep, at + sep.size());
        b.push_back(out.substr(at + sep.size(), next == std::string::npos ? std::string::npos : next - at - sep.size()));
        at = next;
    }
    return b;
}

// The long listing of the fixture's machine from the real central manager and startd.
TEST_F(QvStatus, LongListingOfARealMachine)
{
    // The value -4 is chosen to be negative: the listing is expected to show 2147483647 for it, as
    // for a limit that does not bind.
    writeAdmin("true", "           max_dstg_starters = -4\n           feature = fast blue\n"
                       "           pool_list = 3 7\n           reservation_permitted = true\n");
    // Replaces node1's own file before its startd starts. The two expressions must come back in
    // the listing as they were written, not evaluated.
    tree_.writeFile("etc/node1.local", std::string(kLocal) + "SYSPRIO = 0 - (QDate)\nSTART = T\n");
    ASSERT_TRUE(startCm(cm_)) << cm_.describe();
    ASSERT_TRUE(startStartd(startd1_, "node1")) << startd1_.describe();
    std::string out;
    ASSERT_EQ(qvstatus({"-l", "node1"}, &out), 0) << out;
    std::vector<std::string> b = blocks(out);
    ASSERT_EQ(b.size(), 1u) << out;
    EXPECT_EQ(out.compare(0, 80, std::string(79, '=') + "\n"), 0) << out;
    std::vector<std::string> l = lines(b[0]);
    // Equal counts here and the matching head of each line below fix the order and leave no room
    // for an additional line.
    ASSERT_EQ(l.size(), sizeof kLongKeys / sizeof kLongKeys[0]) << out;
    for (size_t i = 0; i < l.size(); i++) {
        std::string key = kLongKeys[i];
        // The subtraction is unsigned, so a key added to kLongKeys may have at most 20 characters.
        std::string head = key == "ReservationPermitted" ? key + "= " : key + std::string(20 - key.size(), ' ') + "= ";
        EXPECT_EQ(l[i].compare(0, head.size(), head), 0) << l[i];
    }
    // The trailing blank in values such as "big(1) " is part of the output. Max_Starters is not
    // set for node1 and shows as -1.
    const std::pair<const char*, const char*> want[] = {
        {"Name", "node1"},
        {"Machine", "node1"},
        {"SYSPRIO", "0 - (QDate)"},
        {"START", "T"},
        {"ConfiguredClasses", "big(1) "},
        {"AvailableClasses", "big(1) "},
        {"DrainingClasses", ""},
        {"Pool", "3 7 "},
        {"Feature", "fast blue "},
        {"FabricConnectivity", ""},
        {"Max_Starters", "-1"},
        {"Max_Dstg_Starters", "2147483647"},
        {"RSetSupportType", "RSET_NONE"},
        {"StartdAvail", "1"},
        {"State", "Idle"},
        {"ReservationPermitted", "T"},
        {"Machine Mode", "general"},
    };
    for (const auto& w : want)
        EXPECT_EQ(longValue(b[0], w.first), w.second) << w.first;
    EXPECT_NE(longValue(b[0], "Total Memory"), "0 mb") << out;
    EXPECT_EQ(out.find("Mcms"), std::string::npos) << out;
}

// Crafted machines with their long data: the class arithmetic, a down startd, the power
// mode, the fabric connectivity of switch and aggregate adapters, and the adapter listing.
TEST_F(QvStatus, LongAndAdapterListingsOfCraftedMachines)
{
    // parent is the index of the enclosing adapter in the same list, or -1. In m1 two adapters of
    // type 67 share network 7 and one is connected, which gives "7:1". In m2 the member in0 of the
    // aggregate gives "5:0", while top, with no parent, adds nothing.
    struct Adapter {
        std::string name;
        int type;
        long long network;
        int connected;
        int parent;
    };
    // With a limit of 2 starters, 4 initiators and 1 used, class c of m1 is configured as c(2) and
    // available as c(1). A drained class counts as draining while it is used, like d in m2, and as
    // drained when it is not, like e.
    struct Class {
        std::string name;
        int initiators, used, drained;
        std::vector<std::string> steps;
    };
    // maxStarters caps the class counts. A negative maxDstg is listed as 2147483647. The mode is
    // shown for the policy "ondemand", but under "OFF" it becomes "unknown".
    struct Long {
        int maxStarters, maxDstg;
        std::string policy, mode;
        std::vector<Class> classes;
        std::vector<Adapter> adapters;
    };
    auto longRecord = [](const Long& d) {
        // Writes the same fields in the same order as kNoLongData, with the class and adapter
        // counts replaced by real lists, so a change to the record has to be made in both. The
        // first int64 after the mode, 86400, is the configuration time checked further down.
        std::ostringstream s;
        s << "int64 10\nint64 2048\nint64 1024\nint64 0\nint64 0\nint64 0\nint64 1\nint64 2\nint64 3\nint64 4\n"
          << "int 1\nstring " << d.policy << "\nstring " << d.mode << "\nint64 86400\nint64 0\nint64 0\n"
          << "double 1.5\nstring general\nint " << d.maxStarters << "\nint " << d.maxDstg
          << "\nint 0\nint 0\nint 1\nstring \nint 0\nint 0\nint " << d.classes.size() << "\n";
        for (const Class& c : d.classes) {
            s << "string " << c.name << "\nint " << c.initiators << "\nint " << c.used << "\nint " << c.drained
              << "\nint " << c.steps.size() << "\n";
            for (const std::string& st : c.steps)
                s << "string " << st << "\n";
        }
        s << "int " << d.adapters.size() << "\n";
        for (const Adapter& a : d.adapters)
            s << "string " << a.name << "\nint " << a.type << "\nstring ethernet\nstring if" << a.name
              << "\nstring 10.0.0.1\nint64 " << a.network << "\nint " << a.connected << "\nint " << a.parent << "\n";
        s << "string \nstring \nstring \nstring \nstring \nstring \nstring \n";
        return s.str();
    };
    // Sized against a buffer of 8192 bytes. The text of one such adapter is 4001 + 12 + 4001 + 10
    // = 8024 characters, so one fits and a second does not.
    const std::string big(4000, 'b');
    struct Machine {
        Crafted c;
        Long d;
        std::vector<std::pair<std::string, std::string>> want;   // long-listing lines
    };
    // m1 sends sw0 twice and expects it once. m3 is down: its configured classes remain, but the
    // available, draining and drained lists become empty although its class g is marked drained.
    // m4 has no long-listing expectations and serves the adapter listing.
    const Machine machines[] = {
        {{"m1", "Idle", 0, 0, 0, 0},
         {2, -3, "OFF", "fast", {{"c", 4, 1, 0, {}}},
          {{"sw0", 67, 7, 0, -1}, {"sw1", 67, 7, 1, -1}, {"sw2", 70, 9, 1, -1}, {"sw0", 67, 7, 0, -1}}},
         {{"ConfiguredClasses", "c(2) "}, {"AvailableClasses", "c(1) "}, {"DrainingClasses", ""},
          {"FabricConnectivity", "7:1"}, {"Max_Dstg_Starters", "2147483647"}, {"Power Mode", "unknown"},
          {"Adapter", "sw0(ethernet,ifsw0,10.0.0.1) sw1(ethernet,ifsw1,10.0.0.1) sw2(ethernet,ifsw2,10.0.0.1)"}}},
        {{"m2", "Running", 1, 0, 0, 0},
         {4, 2, "ondemand", "fast", {{"d", 2, 1, 1, {"s1.1.0"}}, {"e", 1, 0, 1, {}}, {"f", 3, 0, 0, {}}},
          {{"agg", 95, 0, 0, -1}, {"in0", 67, 5, 0, 0}, {"top", 67, 6, 1, -1}}},
         {{"ConfiguredClasses", "d(2) e(1) f(3) "}, {"AvailableClasses", "f(3) "}, {"DrainingClasses", "d "},
          {"DrainedClasses", "e "}, {"Running Steps", "s1.1.0"}, {"FabricConnectivity", "5:0"},
          {"Max_Dstg_Starters", "2"}, {"Power Mode", "fast"}, {"Speed", "1.500000"}}},
        {{"m3", "Down", 0, 0, 0, 7},
         {4, 0, "off", "x", {{"c", 4, 0, 0, {}}, {"g", 1, 0, 1, {}}}, {}},
         {{"ConfiguredClasses", "c(4) g(1) "}, {"AvailableClasses", ""}, {"DrainingClasses", ""},
          {"DrainedClasses", ""}, {"Adapter", ""}, {"StartdAvail", "0"}, {"ScheddAvail", "0"}}},
        {{"m4", "Idle", 0, 0, 0, 0},
         {1, 0, "off", "x", {}, {{big + "1", 20, 0, 0, -1}, {big + "2", 20, 0, 0, -1}, {"small", 20, 0, 0, -1}}},
         {}},
    };
    std::string answer = "code 32\nskip\nint 0\nint 0\nint 4\n";
    for (const Machine& m : machines)
        answer += machineRecord(m.c) + longRecord(m.d);
    const std::string cluster = "code 18\nskip\nint 0\nint 1\n" + clusterRecord("node1") + "eor\n";
    {
        qvtest::ChildProcess peer;
        ASSERT_TRUE(fakeCm(peer, cluster + answer + "eor\n")) << peer.describe();
        std::string out;
        ASSERT_EQ(qvstatus({"-l"}, &out), 0) << out;
        std::vector<std::string> b = blocks(out);
        ASSERT_EQ(b.size(), 4u) << out;
        // Stops before m4, whose expectation list is empty. The blocks come in name order, which
        // is also the order of the array, so one index serves both.
        for (size_t i = 0; i < 3; i++)
            for (const auto& w : machines[i].want)
                EXPECT_EQ(longValue(b[i], w.first), w.second) << machines[i].c.name << " " << w.first;
        // A down startd's configuration time is the time 0.
        char zero[128];
        // The expected texts are computed and not written out, because "%c" depends on the local
        // time zone. 86400 is the value that longRecord sends for each machine; m3, being down,
        // must show time 0 in spite of it.
        time_t t0 = 0, t1 = 86400;
        struct tm tm0, tm1;
        ASSERT_TRUE(localtime_r(&t0, &tm0) && localtime_r(&t1, &tm1));
        strftime(zero, sizeof zero, "%c", &tm0);
        EXPECT_EQ(longValue(b[2], "ConfigTimeStamp"), zero);
        char day[128];
        strftime(day, sizeof day, "%c", &tm1);
        EXPECT_EQ(longValue(b[0], "ConfigTimeStamp"), day);
        peer.stop();
    }
    // -D may add the truncation warning and nothing else, so both runs share one expected text.
    for (bool debug : {false, true}) {
        qvtest::ChildProcess peer;
        ASSERT_TRUE(fakeCm(peer, cluster + answer + "eor\n")) << peer.describe();
        std::string out;
        ASSERT_EQ(qvstatus(debug ? std::vector<std::string>{"-a", "-D"} : std::vector<std::string>{"-a"}, &out), 0)
            << out;
        const std::string sep = std::string(79, '=') + "\n";
        const std::string text = "(ethernet,if";
        // A machine without adapters, m3, still gets its separator, its name and an empty line.
        std::string want = sep + "m1\nsw0" + text + "sw0,10.0.0.1)\nsw1" + text + "sw1,10.0.0.1)\nsw2" + text +
                           "sw2,10.0.0.1)\n\n" + sep + "m2\nagg" + text + "agg,10.0.0.1)\nin0" + text +
                           "in0,10.0.0.1)\ntop" + text + "top,10.0.0.1)\n\n" + sep + "m3\n\n" + sep;
        // The adapter that does not fit is left out whole, and the list goes on: the 32 characters
        // of small still fit after the first 8024. The warning therefore stands for one lost
        // entry, not for a lost tail.
        std::string m4 = big + "1" + text + big + "1,10.0.0.1)\nsmall" + text + "small,10.0.0.1)\n";
        // The warning comes between the separator and the machine's name.
        if (debug)
            want += "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n" + m4 + "\n";
        want += "m4\n" + m4 + "\n";
        EXPECT_EQ(out, want);
        peer.stop();
    }
}

}  // namespace

// -F: the cluster's FLOATING_RESOURCES with the name marks and cuts, the widening for large
// amounts, no resources, a host list, and a name the central manager could not give.
TEST_F(QvStatus, FloatingResources)
{
    const std::string longName = "abcdefghijklmnopqrstuvwxyz012345678";   // 35 characters
    auto pad = [](const std::string& s, size_t n) { return s + std::string(n > s.size() ? n - s.size() : 0, ' '); };
    // Builds the full expected table from the two column widths, so a case states only its widths
    // and rows. Both amount columns share one width.
    auto table = [&](size_t name, size_t amount, const std::vector<std::vector<std::string>>& rows) {
        std::string t = pad("Floating Resource", name) + " " + pad("Available", amount) + " " + pad("Total", amount) +
                        "\n" + std::string(name, '-') + " " + std::string(amount, '-') + " " +
                        std::string(amount, '-') + "\n";
        for (const std::vector<std::string>& r : rows)
            t += pad(r[0], name) + " " + pad(r[1], amount) + " " + pad(r[2], amount) + "\n";
        return t;
    };
    const std::string note = "\nResources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES "
                             "list.\n";
    // The mark counts toward the 30 characters: 28 of the name, "-" and "*". The scheduled name
    // below needs no mark and keeps 29 before its "-".
    const std::string cutLong = longName.substr(0, 28) + "-*";
    const std::string listedLong = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";   // 31 characters, scheduled
    struct Case {
        std::string config;   // the central manager's floating resources ("" none)
        std::vector<std::string> args;
        int rc;
        std::string out;
    };
    // Amounts of 14 digits widen both amount columns from 13 to 20. With -W the name column grows
    // to 36, the 35 characters and the "*". LICA gets no mark although the scheduling list spells
    // it licA, so that comparison ignores case.
    const Case cases[] = {
        {"FLOATING_RESOURCES = licA(10) " + longName + "(5)\n", {"-F"}, 0,
         table(30, 13, {{cutLong, "5", "5"}, {"licA", "10", "10"}}) + note},
        {"FLOATING_RESOURCES = licA(10) " + longName + "(5)\n", {"-F", "-W"}, 0,
         table(36, 13, {{longName + "*", "5", "5"}, {"licA", "10", "10"}}) + note},
        {"FLOATING_RESOURCES = " + listedLong + "(3) LICA(20000000000000)\n", {"-F"}, 0,
         table(30, 20, {{listedLong.substr(0, 29) + "-", "3", "3"}, {"LICA", "20000000000000", "20000000000000"}})},
        {"FLOATING_RESOURCES = licB(10000000000000)\n", {"-F"}, 0,
         table(30, 20, {{"licB*", "10000000000000", "10000000000000"}}) + note},   // 14 digits are not cut
        {"", {"-F"}, 0, "qvstatus: No floating consumable resource is defined in this Quorvane cluster.\n"},
        {"FLOATING_RESOURCES = licA(1)\n", {"-F", "node1"}, 1,
         "qvstatus: 2512-299 If -F option is specified then a host list can not be specified.\nUsage: qvstatus"},
    };
    for (const Case& c : cases) {
        // The configuration is written before each central manager starts, since the resources
        // come from what that daemon reads.
        std::string local = std::string(kLocal) + "SCHEDULE_BY_RESOURCES = licA " + listedLong + "\n" + c.config;
        std::string why;
        ASSERT_TRUE(cluster_.writeConfig(cluster_.streamPort(), cluster_.statusPort(), cluster_.cmPort(), local, &why))
            << why;
        qvtest::ChildProcess cm;
        ASSERT_TRUE(startCm(cm)) << cm.describe();
        std::string out;
        EXPECT_EQ(qvstatus(c.args, &out), c.rc) << out;
        // A successful case is compared in full. The refused one gives only the beginning, because
        // the rest of the usage follows it.
        if (c.rc == 0)
            EXPECT_EQ(out, c.out) << c.config;
        else
            EXPECT_EQ(out.compare(0, c.out.size(), c.out), 0) << out;
        cm.stop();
    }

    // A floating resource without a name: 2512-300 and no table.
    std::string cluster = clusterRecord("node1");
    // "int 0" and its newline are six characters at the end of clusterRecord. They give way to a
    // list of two resources, the second with an empty name; the valid licA before it must not be
    // printed either.
    cluster.resize(cluster.size() - 6);   // its empty floating resource list
    qvtest::ChildProcess peer;
    ASSERT_TRUE(fakeCm(peer, "code 18\nskip\nint 0\nint 1\n" + cluster +
                                 "int 2\nstring licA\nint64 1\nint64 1\nstring \nint64 1\nint64 1\neor\n"))
        << peer.describe();
    std::string out;
    EXPECT_EQ(qvstatus({"-F"}, &out), 1) << out;
    EXPECT_EQ(out, "qvstatus: 2512-300 Program encountered an error while processing data received from the central "
                   "manager.\n");
}

// -C in a single cluster: no multicluster environment, nothing asked.
TEST_F(QvStatus, MulticlusterInformationInOneCluster)
{
    // The options test gets the same message with no central manager at all. Here one is running,
    // and neither it nor a host name after -C changes the answer.
    ASSERT_TRUE(startCm(cm_)) << cm_.describe();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-C"}, std::vector<std::string>{"-C", "node1"}}) {
        std::string out;
        EXPECT_EQ(qvstatus(args, &out), 0) << out;
        EXPECT_EQ(out, "qvstatus: No multicluster environment found.\n");
    }
}

// The Meshvale listings against the central manager's test machine (--meshvale-fixture):
// a 2x1x1 machine "MVA1" with 5-character base partition ids, R0000 in partition P1 and
// R0010 drained and in none; wires of P1 and P2; a switch; P2 with a user list that wraps.
class QvStatusMeshvale : public QvStatus {
protected:
    static std::string fixture(const std::string& geometry = "2 1 1")
    {
        // The long list is there to pass the line limit of the partition listing; the fixed length
        // of the names makes the wrapping point predictable.
        std::string users;
        for (int i = 0; i < 500; i++)
            users += " user" + std::to_string(100000 + i);   // 10 characters each
        // The entries are chosen for their edges: the wires are out of order, R0010 is drained,
        // belongs to no partition and has a negative memory size, and P2 is a small partition with
        // node cards and no base partitions. The machine line gives 2x1x1 base partitions of 8x8x8
        // nodes, hence 16x8x8, followed by the 3 queued and 1 running jobs of the short listing.
        return "# the test machine\n"
               "machine MVA1 " + geometry + " 8 8 8 3 1\n"
               "bp R0000 UP 0 0 0 512 4 0 0 P1 READY\n"
               "bp R0010 UP 1 0 0 -5 4 0 1\n"
               "switch S0000 UP R0000 X\n"
               "connection S0000 PLUS_X MINUS_X P1 READY\n"
               "wire W2 UP R0000 PLUS_X R0010 MINUS_X P1 READY\n"
               "wire W1 UP R0000 MINUS_X R0010 PLUS_X P1 READY\n"
               "wire W3 UP R0010 PLUS_Y R0000 MINUS_Y P2 BUSY\n"
               "wire W0 DOWN R0010 PLUS_Z R0000 MINUS_Z P2 BUSY\n"
               "partition P1 HPC READY alice TORUS 512 8 8 8 4 COPROCESSOR 0\n"
               "description P1 the first one\n"
               "users P1 alice bob\n"
               "bps P1 R0000\n"
               "switches P1 S0000\n"
               "wires P1 W1 W2\n"
               "image P1 mloader /img/ml\nimage P1 mvrts /img/rts\nimage P1 linux /img/linux\n"
               "image P1 ramdisk /img/rd\n"
               "partition P2 HTC_SMP BUSY bob MESH 32 1 1 1 1 VIRTUAL_NODE 1\n"
               "users P2" + users + "\n"
               "nodecards P2 N00 N01\n";
    }

    // The central manager with the test machine of text; waits until it listens.
    bool startMeshvaleCm(qvtest::ChildProcess& p, const std::string& text)
    {
        std::string file = tree_.writeFile("meshvale" + std::to_string(++fixtures_) + ".txt", text, 0644);
        qvtest::LaunchOptions o = cluster_.launch("Quorv_negotiator", "mv-cm.out");
        o.env["QUORV_HOSTNAME"] = "node1";
        o.argv.insert(o.argv.end(), {"--meshvale-fixture", file});
        std::string log = cluster_.sub("node1/log/NegotiatorLog");
        // Counted before the start for the same reason as in startCm: a test may restart the
        // central manager on one log.
        int before = qvtest::countInFile(log, "scheduling central manager listening");
        return p.start(o) && qvtest::waitForLog(log, "scheduling central manager listening", before + 1);
    }

    // The lines of out from the one that equals first, count of them.
    static std::vector<std::string> linesFrom(const std::string& out, const std::string& first, size_t count)
    {
        std::vector<std::string> l = lines(out);
        // The end is clamped to the number of lines, so a short output gives a shorter vector.
        // That, or the empty one when first is not found, fails the comparison and shows what was
        // there.
        for (size_t i = 0; i < l.size(); i++)
            if (l[i] == first)
                return std::vector<std::string>(l.begin() + static_cast<long>(i),
                                                l.begin() + static_cast<long>(std::min(l.size(), i + count)));
        return {};
    }

    int fixtures_ = 0;
};

TEST_F(QvStatusMeshvale, ShortAndLongListings)
{
    ASSERT_TRUE(startMeshvaleCm(cm_, fixture())) << cm_.describe();
    std::string out;
    ASSERT_EQ(qvstatus({"-b"}, &out), 0) << out;
    EXPECT_EQ(out, "Name         Base Partitions c-nodes    InQ Run\n"
                   "------------ --------------- ---------- --- ---\n"
                   "MVA1         2x1x1           16x8x8       3   1\n");

    ASSERT_EQ(qvstatus({"-b", "-l"}, &out), 0) << out;
    EXPECT_EQ(linesFrom(out, "\tTotal Meshvale Base Partitions  2", 16),
              (std::vector<std::string>{"\tTotal Meshvale Base Partitions  2",
                                        "\tTotal Meshvale Compute Nodes    1024",
                                        "\tMachine Size in Base Partitons   X=2 Y=1 Z=1",
                                        "\tMachine Size in Compute Nodes    X=16 Y=8 Z=8",
                                        "",
                                        "\t-- list of base partitions --",
                                        "Z = 0",
                                        "=====",
                                        "   +------------------------+",
                                        "   |      R0000|       R0010|",
                                        " 0 |      READY|      <none>|",
                                        "   |         P1|      <none>|",
                                        "   +------------------------+",
                                        "",
                                        "\t-- list of wires --",
                                        "Wire Id: W0"}))
        << out;
    // The order is not that of the ids alone: the two wires of P2 come first and then those of P1,
    // by id within each pair.
    std::vector<std::string> ids;
    for (const std::string& l : lines(out))
        if (l.compare(0, 9, "Wire Id: ") == 0)
            ids.push_back(l.substr(9));
    EXPECT_EQ(ids, (std::vector<std::string>{"W0", "W3", "W1", "W2"})) << out;
    EXPECT_NE(out.find("Wire Id: W0\n  Wire State: DOWN\n  FromComponent=R0010 FromPort=PLUS_Z\n"
                       "  ToComponent=R0000 ToPort=MINUS_Z\n  PartitionState=BUSY Partition=P2\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Switch ID"), std::string::npos) << out;

    // The switches with the class of bit 61 on.
    cm_.stop();
    // Without this debug class the long listing leaves the switches out, as checked just above.
    // The central manager is stopped, the configuration replaced and the same test machine loaded
    // again, so the setting is the one difference.
    std::string local = std::string(kLocal) + "QVSTATUS_DEBUG = D_MV_SWITCHES\n";
    std::string why;
    ASSERT_TRUE(cluster_.writeConfig(cluster_.streamPort(), cluster_.statusPort(), cluster_.cmPort(), local, &why))
        << why;
    ASSERT_TRUE(startMeshvaleCm(cm_, fixture())) << cm_.describe();
    ASSERT_EQ(qvstatus({"-b", "-l"}, &out), 0) << out;
    EXPECT_NE(out.find("\t-- list of switches --\nSwitch ID: S0000\n  Switch State: UP\n  Base Partition: R0000\n"
                       "  Switch Dimension: X\n  Switch Connections: \n"
                       "      FromPort=PLUS_X ToPort=MINUS_X PartitionState=READY Partition=P1\n\n"
                       "\t-- list of wires --\n"),
              std::string::npos)
        << out;
}

TEST_F(QvStatusMeshvale, BasePartitionsAndPartitions)
{
    ASSERT_TRUE(startMeshvaleCm(cm_, fixture())) << cm_.describe();
    std::string out;
    ASSERT_EQ(qvstatus({"-B", "all"}, &out), 0) << out;
    EXPECT_EQ(out, "Base Partition Id: R0000\n  Base Partition State: UP\n  Location: (0,0,0)\n"
                   "  C-node Memory: 512 mb\n  Number of IONodes: 4\n  Sub Divided Busy: False\n"
                   "  PartitionState=READY Partition=P1\n\n"
                   "Base Partition Id: R0010\n  Base Partition State: UP (drained) \n  Location: (1,0,0)\n"
                   "  C-node Memory: 0 mb\n  Number of IONodes: 4\n  Sub Divided Busy: False\n"
                   "  PartitionState=NONE Partition=NONE\n\n");
    ASSERT_EQ(qvstatus({"-B", "R0010"}, &out), 0) << out;
    EXPECT_EQ(out.find("R0000"), std::string::npos) << out;
    EXPECT_NE(out.find("Base Partition Id: R0010\n"), std::string::npos) << out;
    // An unknown id is not an error: the message replaces the listing and the exit status stays 0.
    ASSERT_EQ(qvstatus({"-B", "nosuch"}, &out), 0) << out;
    EXPECT_EQ(out, "qvstatus: There is currently no base partition status to report.\n");

    ASSERT_EQ(qvstatus({"-P", "all"}, &out), 0) << out;
    EXPECT_NE(out.find("Partition Id: P1\n  Partition Type: HPC\n  Partition State: READY\n"
                       "  Description: the first one\n  Owner: alice\n  Users: alice bob \n"
                       "  Connection: TORUS\n  Size: 512\n  Shape: 8x8x8\n  Number of IONodes: 4\n"
                       "  Mode: COPROCESSOR\n  MloaderImage: /img/ml\n  MvrtsImage: /img/rts\n"
                       "  LinuxImage: /img/linux\n  RamDiskImage: /img/rd\n  Small Partitions: False\n"
                       "  Base Partition List: R0000 \n\n"),
              std::string::npos)
        << out;
    // P2's 500 users of 10 characters wrap below column 4,096 with the label's indent.
    std::vector<std::string> l = lines(out);
    size_t at = 0;
    // Looks for P2's line by its first user, since P1 has a Users line as well. The check after
    // the loop also ensures that a following line exists before it is read.
    while (at < l.size() && l[at].compare(0, 17, "  Users: user1000") != 0)
        at++;
    ASSERT_LT(at + 1, l.size()) << out;
    // The label takes 9 characters and each user 11 with its blank, so 371 users reach 4090 and
    // one more would need 4101. The two bounds together allow no other number of names on the
    // line.
    EXPECT_LE(l[at].size(), 4096u);
    EXPECT_GT(l[at].size(), 4080u);
    EXPECT_EQ(l[at + 1].compare(0, 9 + 4, std::string(9, ' ') + "user"), 0) << l[at + 1];
    // The label is one word of the first line and is subtracted. 371 and the remaining 129 must
    // add up to 500, so no name is lost or split where the line wraps.
    EXPECT_EQ(words(l[at]).size() - 1 + words(l[at + 1]).size(), 500u);
    EXPECT_NE(out.find("  Small Partitions: True\n  Base Partition List: \n  Node Card List: N00 N01 \n\n"),
              std::string::npos)
        << out;
}

// Without the fixture Meshvale is off; a geometry out of bounds is refused.
TEST_F(QvStatusMeshvale, SupportOffAndGeometryOutOfBounds)
{
    // The ordinary start without a test machine, so the same three options that list data above
    // must all report that the support is off, with status 0.
    ASSERT_TRUE(startCm(cm_)) << cm_.describe();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-b"}, std::vector<std::string>{"-B", "all"}, std::vector<std::string>{"-P", "all"}}) {
        std::string out;
        EXPECT_EQ(qvstatus(args, &out), 0) << out;
        EXPECT_EQ(out, "qvstatus: 2512-305 Support for Meshvale is not enabled.\n");
    }
    cm_.stop();
    // A side of 0, a side of 1025, and sides that are each below 1025 but multiply to 2,097,152.
    // The central manager is expected to start with each of them; it is qvstatus that refuses the
    // answer, with 2512-300 and status 1.
    for (const char* geometry : {"0 1 1", "1025 1 1", "1024 1024 2"}) {
        qvtest::ChildProcess cm;
        ASSERT_TRUE(startMeshvaleCm(cm, fixture(geometry))) << cm.describe();
        std::string out;
        EXPECT_EQ(qvstatus({"-b", "-l"}, &out), 1) << out;
        EXPECT_EQ(out, "qvstatus: 2512-300 Program encountered an error while processing data received from the "
                       "central manager.\n")
            << geometry;
        cm.stop();
    }
}
