// A one-machine cluster on loopback for integration tests: the machine node1 with its
// configuration written from tests/fixtures/config/Quorv_config.one and admin.one, the test
// program's private munged, the passive central manager (Quorv_negotiator --passive) and
// Quorv_schedd, each started on request and stopped when the cluster goes.
//
//   class MyTest : public ::testing::Test {
//   protected:
//       void SetUp() override
//       {
//           QV_SKIP_UNLESS_LOCAL_CLUSTER();   // munged, Quorv_schedd, Quorv_negotiator
//           qvtest::ClusterOptions o;
//           o.localConfig = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD\n";
//           std::string why;
//           ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
//           ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
//           ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;   // and wait for its banner
//       }
//       qvtest::LocalCluster cluster_{"my-test"};
//   };
//
// Clients are started with launch(program, out), which gives the machine's environment
// (QUORV_HOSTNAME, QUORV_CONFIG, MUNGE_SOCKET) and the output files inside the tree.
// The methods return false with the reason (process description and log tail) in *why.
#ifndef QVTEST_CLUSTER_H
#define QVTEST_CLUSTER_H

#include <map>
#include <string>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/loopback.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"

namespace qvtest {

class MungeFixture;

// "" when munged and the programs of the cluster (Quorv_schedd, Quorv_negotiator) are there,
// else the reason (checked in that order).
std::string needLocalCluster();
// Can a TCP connection to addr:port (IPv4) be made now?
bool canConnect(const std::string& addr, int port);

struct ClusterOptions {
    // Ports of node1; 0 = a port free on node1's address when prepare() runs.
    int streamPort = 9605;     // SCHEDD_STREAM_PORT
    int statusPort = 9606;     // SCHEDD_STATUS_PORT
    int cmPort = 9614;         // CM_PORT
    int startdPort = 9611;     // STARTD_STREAM_PORT
    int masterPort = 9616;     // MASTER_STREAM_PORT
    // Extra keywords for node1 (the text of etc/node1.local).
    std::string localConfig;
    // The daemon account and the administrators; "" = the user running the test.
    std::string daemonUser;
    std::string adminUser;
    // Directories made in the tree besides node1/{spool,log,execute,comm}, cm and mail.
    std::vector<std::string> extraDirs;
    // Working directory of launched programs, relative to the tree; "" = the test's own.
    std::string cwd;
    // Standard error of launched programs to "<out>.err" instead of "<out>".
    bool separateStderr = false;
    // Write the configuration in prepare(); false leaves it to writeConfig().
    bool writeConfig = true;
    // Added to the environment of every program the cluster launches.
    std::map<std::string, std::string> extraEnv;
};

class LocalCluster {
public:
    // The temporary tree (qvt-<label>-XXXXXX) and the loopback range are claimed here.
    explicit LocalCluster(const std::string& label = "cluster");
    ~LocalCluster();   // schedd, then central manager stopped; then the tree removed
    LocalCluster(const LocalCluster&) = delete;
    LocalCluster& operator=(const LocalCluster&) = delete;

    // startMunge(), a free loopback range, the directories, free ports for the 0 ones, and
    // (with options.writeConfig) the configuration.
    bool prepare(const ClusterOptions& options, std::string* why = nullptr);
    // The program's shared private munged (MUNGE_SOCKET set in this process too).
    bool startMunge(std::string* why = nullptr);
    // (Re)writes etc/Quorv_config, etc/admin and etc/node1.local from the current options.
    bool writeConfig(std::string* why = nullptr);
    // Same with new ports and node1.local text.
    bool writeConfig(int streamPort, int statusPort, int cmPort, const std::string& localConfig,
                     std::string* why = nullptr);

    // Quorv_negotiator --passive (output "cm.out"); waits for its listening line.
    bool startNegotiator(std::string* why = nullptr);
    // Quorv_schedd (output "schedd.out"); with waitStarts > 0 waits until the log holds that
    // many start-up banners. asTestUser runs it as the unprivileged test user.
    bool startSchedd(std::string* why = nullptr, int waitStarts = 0, bool asTestUser = false);
    // SIGTERM, then SIGKILL (ChildProcess::stop).
    void stopSchedd();
    // SIGKILL and reap; false when it was not running or did not end.
    bool killSchedd(std::string* why = nullptr);
    // Starts the schedd again and waits for one banner more than the log holds now.
    bool restartSchedd(std::string* why = nullptr, bool asTestUser = false);
    void stopNegotiator();

    // Options for a program of the build dir run on node1, output to out in the tree.
    LaunchOptions launch(const std::string& program, const std::string& out) const;
    // The environment of node1 for clients.
    std::map<std::string, std::string> env() const;

    TempTree& tree() { return tree_; }
    const TempTree& tree() const { return tree_; }
    std::string sub(const std::string& relative) const { return tree_.sub(relative); }
    const std::string& address() const { return addr_; }   // node1's address
    LoopbackRange& net() { return net_; }
    MungeFixture* munge() const { return munge_; }
    const ClusterOptions& options() const { return options_; }
    int streamPort() const { return options_.streamPort; }
    int statusPort() const { return options_.statusPort; }
    int cmPort() const { return options_.cmPort; }

    std::string configFile() const { return tree_.sub("etc/Quorv_config"); }
    std::string scheddLog() const { return tree_.sub("node1/log/ScheddLog"); }
    std::string cmLog() const { return tree_.sub("node1/log/NegotiatorLog"); }
    std::string logDir() const { return tree_.sub("node1/log"); }
    std::string spool() const { return tree_.sub("node1/spool"); }
    std::string mailDir() const { return tree_.sub("mail"); }

    ChildProcess& schedd() { return schedd_; }
    ChildProcess& negotiator() { return cm_; }

    // Writes node1's STARTD_UPDATE_INTERVAL line, if its local configuration has one, to the
    // local configuration of each startd machine that has none yet: the central manager counts
    // a machine down after three of its own intervals without an update, so a startd left on
    // the default interval would be taken for down while its steps run.
    void shareUpdateInterval(const std::vector<std::string>& machines);

    // The name of the user running the test ("root" when it has no password entry).
    static std::string currentUser();

private:
    TempTree tree_;
    MungeFixture* munge_ = nullptr;
    LoopbackRange net_;
    std::string addr_;
    ClusterOptions options_;
    ChildProcess cm_;
    ChildProcess schedd_;
};

}  // namespace qvtest

#define QV_SKIP_UNLESS_LOCAL_CLUSTER() QV_SKIP_IF_REASON(::qvtest::needLocalCluster())

#endif
