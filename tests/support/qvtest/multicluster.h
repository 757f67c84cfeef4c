// Two or three clusters side by side on one host for multicluster tests.
//
// Each cluster has its own private munged (its own key), its own configuration tree
// (<cluster>/etc/Quorv_config, admin, <machine>.local), its own loopback range
// 127.F.C.0/24 (C = 1, 2, 3 in cluster order) and its own machines' directories
// (<cluster>/<machine>/{spool,log,execute,comm}, <cluster>/mail, <cluster>/cm). Every
// administration file has a cluster stanza per cluster (local = true on its own), its own
// machines as usual and the other clusters' machines as stanzas with `cluster = <name>` and
// their address. TLS material comes from tests/fixtures/make_certs.sh (one CA, one
// certificate per machine, a second CA), made once per test program; the cluster stanzas
// name them through $(host).
//
//   qvtest::MultiCluster mc("mc-test");
//   std::vector<qvtest::McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}},
//                                        {"beta", "bcm", {"bs1"}, {"bm1"}}};
//   ASSERT_TRUE(mc.prepare(cl, &why)) << why;
//   ASSERT_TRUE(mc.startNegotiator("beta", &why)) << why;
//   ASSERT_TRUE(mc.startSchedd("as1", &why)) << why;
#ifndef QVTEST_MULTICLUSTER_H
#define QVTEST_MULTICLUSTER_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/loopback.h"
#include "qvtest/temp_tree.h"

namespace qvtest {

class MungeFixture;

struct McCluster {
    std::string name;
    std::string cm;                       // the central manager's machine
    std::vector<std::string> schedds;     // schedd_host machines (inbound and outbound hosts)
    std::vector<std::string> startds;     // startd_runs_here machines
    bool mainScaleAcross = false;
    bool allowScaleAcross = false;
    std::string security = "SSL";         // multicluster_security
    std::string keyFile;                  // ssl_key_file ("" = the machine's own key)
    std::string clusterExtra;             // more keys of its cluster stanza ("  key = v\n")
    std::string globalExtra;              // more keywords of its global file
};

// "" when munged, openssl and the daemons are there, else the reason.
std::string needMultiCluster();

class MultiCluster {
public:
    explicit MultiCluster(const std::string& label = "mc");
    ~MultiCluster();   // stops every daemon it started, then the munged
    MultiCluster(const MultiCluster&) = delete;
    MultiCluster& operator=(const MultiCluster&) = delete;

    // The certificates, a munged per cluster, the addresses, directories and configurations.
    bool prepare(const std::vector<McCluster>& clusters, std::string* why = nullptr);
    // Rewrites every cluster's files from the current specs (after changing spec()).
    bool writeConfigs(std::string* why = nullptr);
    McCluster& spec(const std::string& cluster);

    // The central manager of the cluster (Quorv_negotiator --passive, or without it when
    // scheduling), waiting for its listening line; extra: more arguments.
    bool startNegotiator(const std::string& cluster, std::string* why = nullptr, bool scheduling = false,
                         const std::vector<std::string>& extra = {});
    void stopNegotiator(const std::string& cluster);
    // The schedd of machine, waiting for its start-up banner.
    bool startSchedd(const std::string& machine, std::string* why = nullptr);
    void stopSchedd(const std::string& machine);
    // SIGKILL to the schedd of machine, and its end awaited (nothing written at the end).
    void killSchedd(const std::string& machine);
    // The simulated startd of machine (Quorv_startd --simulate) playing the scenario text,
    // waiting until its cluster's central manager has its first MachineUpdate.
    bool startStartd(const std::string& machine, const std::string& scenario, std::string* why = nullptr);

    // A program of the build dir run as machine (its cluster's QUORV_CONFIG, MUNGE_SOCKET,
    // QUORV_HOSTNAME), output to out in the tree.
    LaunchOptions launch(const std::string& machine, const std::string& program,
                         const std::string& out) const;
    std::map<std::string, std::string> env(const std::string& machine) const;

    std::string clusterOf(const std::string& machine) const;
    std::string address(const std::string& machine) const;
    std::string sub(const std::string& relative) const { return tree_.sub(relative); }
    std::string scheddLog(const std::string& machine) const;
    std::string cmLog(const std::string& cluster) const;
    std::string startdLog(const std::string& machine) const;
    std::string mailDir(const std::string& cluster) const;
    std::string configFile(const std::string& cluster) const;
    std::string pkiDir() const;   // ca.pem, <m>.pem/.key, ca2.pem, <m>.ca2.pem/.key
    MungeFixture* munge(const std::string& cluster) const;
    TempTree& tree() { return tree_; }

private:
    bool writeCluster(size_t index, std::string* why);
    TempTree tree_;
    LoopbackRange net_;
    std::vector<McCluster> clusters_;
    std::map<std::string, std::string> clusterOf_;   // machine -> cluster
    std::map<std::string, std::string> address_;     // machine -> address
    std::vector<std::unique_ptr<MungeFixture>> munges_;
    std::map<std::string, std::unique_ptr<ChildProcess>> daemons_;   // "cm:<cluster>", "schedd:<m>", "startd:<m>"
};

}  // namespace qvtest

#endif
