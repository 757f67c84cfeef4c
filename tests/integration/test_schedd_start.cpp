// Quorv_schedd start-up on loopback: the banner, the stream and status listeners, ResetCM and
// SendQvMachine at the passive central manager, the fair-share table line, the spool failure
// at start (status 1) and SIGTERM (status 0).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

// Index of the first line of path containing text, or -1.
int lineOf(const std::string& path, const std::string& text)
{
    std::string all = qvtest::readFile(path);
    size_t pos = all.find(text);
    if (pos == std::string::npos)
        return -1;
    int line = 0;
    for (size_t i = 0; i < pos; i++)
        line += all[i] == '\n';
    return line;
}

class ScheddStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        qvtest::ClusterOptions o;
        o.writeConfig = false;   // each test writes it with its own ports
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        addr_ = cluster_.address();
    }

    // Writes the configuration with the given ports (and extra keywords for node1.local).
    void writeConfig(int streamPort, int statusPort, int cmPort, const std::string& local = "")
    {
        std::string err;
        ASSERT_TRUE(cluster_.writeConfig(streamPort, statusPort, cmPort, local, &err)) << err;
    }

    qvtest::LaunchOptions options(const std::string& program, const std::string& out)
    {
        return cluster_.launch(program, out);
    }

    std::string scheddLog() const { return cluster_.scheddLog(); }
    std::string cmLog() const { return cluster_.cmLog(); }

    qvtest::LocalCluster cluster_{"schedd-start"};
    qvtest::TempTree& tree_ = cluster_.tree();
    std::string addr_;
};

TEST_F(ScheddStart, NormalStartReachesTheCentralManagerAndEndsOnSigterm)
{
    // The default ports: every simulated machine has its own address.
    writeConfig(9605, 9606, 9614, "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FAIRSHARE D_STREAM\n");
    std::string why;
    ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
    qvtest::ChildProcess& schedd = cluster_.schedd();
    ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;

    // The banner, in its four lines.
    std::string log = qvtest::readFile(scheddLog());
    int first = lineOf(scheddLog(), "**          QUORV_SCHEDD STARTING UP          **");
    ASSERT_GE(first, 1);
    EXPECT_EQ(qvtest::countInFile(scheddLog(), "************************************************"), 2);
    EXPECT_TRUE(qvtest::fileContains(scheddLog(),
        "FAIRSHARE: FairShareHashtable globalScheddFairShareHashtable has been created."));

    // Both listeners, on the configured address.
    EXPECT_TRUE(qvtest::waitFor([&] { return qvtest::canConnect(addr_, 9605); })) << qvtest::tailFile(scheddLog());
    EXPECT_TRUE(qvtest::waitFor([&] { return qvtest::canConnect(addr_, 9606); }));

    // ResetCM first, then SendQvMachine on the interval (SCHEDD_INTERVAL = 5).
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received ResetCM (22) from node1"))
        << qvtest::tailFile(cmLog()) << qvtest::tailFile(scheddLog());
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received SendQvMachine (19) from node1"))
        << qvtest::tailFile(cmLog()) << qvtest::tailFile(scheddLog());
    EXPECT_LT(lineOf(cmLog(), "received ResetCM (22)"), lineOf(cmLog(), "received SendQvMachine (19)"));
    // The answer (FAIR_SHARE_INTERVAL unset: 0) arrived at the schedd.
    EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "FAIR_SHARE_INTERVAL = 0 in the CM"))
        << qvtest::tailFile(scheddLog());

    // Over a real connection: a command this caller may not send is refused plainly (the
    // connection ends, one log line); a code the schedd only sends (JobArrived 7) is not
    // served at all.
    if (qvtest::needProgram(qvtest::binPath("qvpeer")).empty()) {
        struct Probe {
            const char* script;
            const char* logText;
        } probes[] = {
            {"code 138\neor\nexpect-eof\n",
             "ForwardRemoteJobInboundTransaction: a forwarded job from kind 1 machine"},
            {"code 7\neor\nexpect-eof\n", "Command 7 is not supported"},
        };
        int n = 0;
        for (const Probe& p : probes) {
            std::string script = tree_.writeFile("probe" + std::to_string(n) + ".txt", p.script);
            qvtest::LaunchOptions po = options("qvpeer", "probe" + std::to_string(n) + ".out");
            po.argv.insert(po.argv.end(), {"--kind", "1", "--bind", addr_, "--to", "node1",
                                           "--connect", addr_ + ":9605", script});
            std::string err;
            EXPECT_EQ(qvtest::runProgram(po, std::chrono::seconds(20), &err), 0)
                << err << qvtest::readFile(tree_.sub("probe" + std::to_string(n) + ".out"));
            EXPECT_TRUE(qvtest::waitForLog(scheddLog(), p.logText)) << qvtest::tailFile(scheddLog());
            n++;
        }
    }

    // SIGTERM: the one shutdown path, ScheddShutdown at the central manager, status 0.
    ASSERT_TRUE(schedd.sendSignal(SIGTERM));
    ASSERT_TRUE(schedd.wait()) << schedd.describe();
    ASSERT_TRUE(schedd.exited()) << schedd.describe();
    EXPECT_EQ(schedd.exitCode(), 0) << schedd.describe();
    EXPECT_TRUE(qvtest::fileContains(scheddLog(), "SIGTERM occurred, exiting."));
    EXPECT_TRUE(qvtest::fileContains(scheddLog(), "Shutdown completed. Exiting now."));
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "received ScheddShutdown (24) from node1"))
        << qvtest::tailFile(cmLog());
    EXPECT_FALSE(qvtest::canConnect(addr_, 9605));
    cluster_.stopNegotiator();
}

TEST_F(ScheddStart, ConfiguredPortsAreUsed)
{
    int stream = qvtest::freePort(addr_), status = qvtest::freePort(addr_);
    ASSERT_NE(stream, 0);
    ASSERT_NE(status, 0);
    ASSERT_NE(stream, status);
    writeConfig(stream, status, 9614);
    qvtest::ChildProcess& schedd = cluster_.schedd();
    std::string why;
    ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
    EXPECT_TRUE(qvtest::waitFor([&] { return qvtest::canConnect(addr_, stream); }));
    EXPECT_TRUE(qvtest::waitFor([&] { return qvtest::canConnect(addr_, status); }));
    // No central manager is listening: the shutdown gives ScheddShutdown up and still ends.
    ASSERT_TRUE(schedd.sendSignal(SIGTERM));
    ASSERT_TRUE(schedd.wait(std::chrono::seconds(60))) << schedd.describe();
    EXPECT_TRUE(schedd.exited());
    EXPECT_EQ(schedd.exitCode(), 0) << schedd.describe();
}

// The spool cannot take the queue files: the reservation queue fails first, the error text
// is logged after "RES: ", the job queue is never created and the status is 1.
TEST_F(ScheddStart, UnwritableSpoolEndsWithStatusOne)
{
    std::string spool = tree_.mkdir("node1/ro-spool", 0555);
    bool asUser = qvtest::runningAsRoot();
    if (asUser)
        QV_SKIP_UNLESS_TEST_USER();   // root writes anywhere: run the schedd as the test user
    writeConfig(9605, 9606, 9614, "SPOOL = " + spool + "\n");
    qvtest::LaunchOptions o = options("Quorv_schedd", "schedd.out");
    if (asUser) {
        qvtest::TestUser u;
        ASSERT_TRUE(qvtest::testUser(u));
        // The schedd runs as the test user, which is then its daemon account; it must be able
        // to write its log.
        writeConfig(9605, 9606, 9614, "SPOOL = " + spool + "\nQUORV_USER = " + u.name + "\n");
        ASSERT_EQ(chown(cluster_.logDir().c_str(), u.uid, u.gid), 0);
        o.asTestUser = true;
    }
    qvtest::ChildProcess& schedd = cluster_.schedd();
    ASSERT_TRUE(schedd.start(o)) << schedd.error();
    ASSERT_TRUE(schedd.wait()) << schedd.describe();
    ASSERT_TRUE(schedd.exited()) << schedd.describe();
    EXPECT_EQ(schedd.exitCode(), 1) << schedd.describe() << qvtest::tailFile(scheddLog());
    std::vector<std::string> res = qvtest::grepFile(scheddLog(), "RES: ");
    bool found = false;
    for (const std::string& l : res)
        found = found || l.find("Cannot create reservation queue.") != std::string::npos;
    EXPECT_TRUE(found) << qvtest::tailFile(scheddLog());
    EXPECT_FALSE(qvtest::fileContains(scheddLog(), "Cannot create job queue."));
    EXPECT_FALSE(qvtest::fileContains(scheddLog(), "QUORV_SCHEDD STARTING UP"));
    EXPECT_TRUE(qvtest::fileContains(scheddLog(), "Shutdown completed. Exiting now."));
    for (const std::string& f : qvtest::listDir(spool))
        EXPECT_EQ(f.find("job_queue"), std::string::npos) << f;
    EXPECT_TRUE(qvtest::listDir(spool).empty());
}

// The spool database files are made with mode 0660 whatever the caller's umask.
TEST_F(ScheddStart, SpoolQueuesAreCreatedWithMode0660)
{
    writeConfig(qvtest::freePort(addr_), qvtest::freePort(addr_), 9614);
    qvtest::ChildProcess& schedd = cluster_.schedd();
    std::string why;
    ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
    for (const char* f : {"job_queue.dir", "job_queue.pag", "reservation_queue.dir",
                          "reservation_queue.pag", "fair_share_queue.dir", "fair_share_queue.pag"}) {
        struct stat st;
        ASSERT_EQ(stat(tree_.sub(std::string("node1/spool/") + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0660u) << f;
    }
    ASSERT_TRUE(schedd.sendSignal(SIGTERM));
    ASSERT_TRUE(schedd.wait(std::chrono::seconds(60))) << schedd.describe();
    EXPECT_EQ(schedd.exitCode(), 0);
}

}  // namespace
