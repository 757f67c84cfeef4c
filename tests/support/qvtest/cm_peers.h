// The four machines of the schedd's integration tests around the central manager, on the
// loopback range of a LocalCluster: node1 runs the schedd, node2 is another machine of the
// cluster, cm1 is the central manager and cm2 its alternate. Each central manager is its own
// Quorv_negotiator --passive (QUORV_HOSTNAME cm1 or cm2, its log in cmN/log/NegotiatorLog);
// qvpeer plays any sender towards the schedd of node1.
//
//   qvtest::LocalCluster cluster_{"my-test"};
//   qvtest::CmPeers peers_{cluster_};
//   ASSERT_NO_FATAL_FAILURE(peers_.prepare("SCHEDD_DEBUG = D_ALWAYS\n"));
//   peers_.writeMachines();
//   qvtest::ChildProcess cm1;
//   ASSERT_TRUE(peers_.startCm(cm1, "cm1")) << cm1.describe();
//   ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
//   EXPECT_EQ(peers_.send(qvtest::CmPeers::cm1(), "code 118\neor\nexpect-int 1\n"), 0);
#ifndef QVTEST_CM_PEERS_H
#define QVTEST_CM_PEERS_H

#include <string>

#include "qvtest/child_process.h"
#include "qvtest/cluster.h"

namespace qvtest {

class CmPeers {
public:
    explicit CmPeers(LocalCluster& cluster) : cluster_(cluster) {}

    // Who sends to the schedd: the header's kind and machine, the source address, the user.
    struct Sender {
        const char* label;
        int kind;
        const char* name;   // the machine in the header; nullptr: node1
        int address;        // index of the loopback address: 1 node1, 2 node2, 3 cm1, 4 cm2
        bool asTestUser;    // run qvpeer as the unprivileged test user
    };
    static Sender cm1() { return {"cm1", 3, "cm1", 3, false}; }
    static Sender cm2() { return {"cm2", 3, "cm2", 4, false}; }
    static Sender masterOfNode1() { return {"the master of node1", 9, "node1", 1, false}; }
    static Sender administrator() { return {"administrator", 1, nullptr, 1, false}; }

    // The cluster prepared on free ports with the directories these tests use and node1's
    // local keywords (fatal failure otherwise).
    void prepare(const std::string& localConfig);
    // etc/admin with the four machines, the classes default and small and a default user.
    void writeMachines();
    // Local keywords of a machine (etc/<machine>.local; node1's is LocalCluster's).
    void setLocal(const std::string& machine, const std::string& text);

    // Quorv_negotiator --passive as name; waits for its listening line.
    bool startCm(ChildProcess& p, const std::string& name);
    // The cluster's schedd, waited for until its timers are armed (fatal failure otherwise).
    void startSchedd();

    // Runs the qvpeer script from who to the schedd of node1; the exit status of qvpeer.
    // *out: what qvpeer wrote.
    int send(const Sender& who, const std::string& script, std::string* out = nullptr);

    // Writes job node1.<number> with one step in state into the stopped schedd's job queue
    // (owner nobody, submitted at submitted); a running step (3) is on node1, dispatched ten
    // seconds after submission.
    void storeJob(int number, int state = 0, int submitted = 1700000000);
    // qvsubmit of a one-step job of class small; true when it was accepted.
    bool submit();

    std::string addr(int i) { return cluster_.net().address(i); }
    std::string cmLog(const std::string& name) const { return cluster_.sub(name + "/log/NegotiatorLog"); }
    // Lines "received <code name> (<code>) from node1" in the log of central manager cm.
    int received(const std::string& cm, const std::string& what) const;
    bool testUserAvailable() const;

private:
    LocalCluster& cluster_;
    int sent_ = 0;
    int submits_ = 0;
};

}  // namespace qvtest

#endif
