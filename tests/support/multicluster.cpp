// Two or three clusters on one host (see qvtest/multicluster.h).
#include "qvtest/multicluster.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "qvtest/cluster.h"
#include "qvtest/munge_fixture.h"
#include "qvtest/skip.h"
#include "qvtest/wait.h"

namespace qvtest {

namespace {

// Runs several clusters on one host, giving each machine its own loopback address, directories and
// host name. prepare() must come first: it registers the machines, starts one munged per cluster,
// has the certificates made and writes the config files. The start calls then launch daemons with
// paths and environment taken from what prepare() stored, and return once a log line shows that
// the daemon is up. The child processes sit in daemons_ under keys such as "schedd:" plus the
// machine name. Certificates are shared by all MultiCluster objects of the process, behind a
// mutex.
const char* kBanner = "QUORV_SCHEDD STARTING UP";

bool fail(std::string* why, const std::string& text)
{
    if (why != nullptr)
        *why = text;
    return false;
}

// The certificates of every machine name the tests use, made once per test program.
struct Pki {
    // Held through the whole of makeCertificates(), script run included, so a second caller waits
    // and then sees the finished list.
    std::mutex mu;
    std::unique_ptr<TempTree> tree;
    std::vector<std::string> made;
};

Pki& pki()
{
    static Pki* p = new Pki;
    return *p;
}

// Returns at once when each name asked for already has a certificate. Otherwise the script gets
// the new names plus all earlier ones: with a and b made and b and c asked for, missing starts as
// c and ends as c, a, b. A failed run leaves made unchanged, so the next call tries again.
bool makeCertificates(const std::vector<std::string>& machines, std::string& dir, std::string* why)
{
    Pki& p = pki();
    std::lock_guard<std::mutex> g(p.mu);
    if (p.tree == nullptr)
        p.tree.reset(new TempTree("pki"));
    dir = p.tree->sub("certs");
    std::vector<std::string> missing;
    for (const std::string& m : machines)
        if (std::find(p.made.begin(), p.made.end(), m) == p.made.end())
            missing.push_back(m);
    if (missing.empty())
        return true;
    // make_certs.sh makes new CAs each time: every certificate is made again with them.
    for (const std::string& m : p.made)
        if (std::find(missing.begin(), missing.end(), m) == missing.end())
            missing.push_back(m);
    LaunchOptions o;
    o.argv = {"/bin/bash", fixturePath("make_certs.sh"), dir};
    for (const std::string& m : missing)
        o.argv.push_back(m);
    o.stdoutPath = p.tree->sub("make_certs.out");
    o.stderrPath = o.stdoutPath;
    std::string err;
    if (runProgram(o, std::chrono::seconds(120), &err) != 0)
        return fail(why, "make_certs.sh failed: " + err + readFile(o.stdoutPath));
    p.made = missing;
    return true;
}

std::string join(const std::vector<std::string>& v)
{
    std::string out;
    for (const std::string& s : v)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

}  // namespace

std::string needMultiCluster()
{
    std::string why = needLocalCluster();
    if (why.empty())
        why = needProgram("/usr/bin/openssl");
    return why;
}

MultiCluster::MultiCluster(const std::string& label) : tree_(label) {}

// The schedds stop first, while the negotiators and startds have not yet been told to. The second
// loop calls stop() on every daemon, the schedds included once more. The munged fixtures go last
// because the daemons were started with their sockets.
MultiCluster::~MultiCluster()
{
    for (auto& kv : daemons_)
        if (kv.first.compare(0, 7, "schedd:") == 0)
            kv.second->stop();
    for (auto& kv : daemons_)
        kv.second->stop();
    daemons_.clear();
    munges_.clear();
}

// The reference points into clusters_, so a change made through it reaches the files at the next
// writeConfigs(). An unknown name yields the first cluster, and clusters_ must not be empty.
McCluster& MultiCluster::spec(const std::string& cluster)
{
    for (McCluster& c : clusters_)
        if (c.name == cluster)
            return c;
    return clusters_.front();
}

std::string MultiCluster::clusterOf(const std::string& machine) const
{
    auto it = clusterOf_.find(machine);
    return it != clusterOf_.end() ? it->second : std::string();
}

std::string MultiCluster::address(const std::string& machine) const
{
    auto it = address_.find(machine);
    return it != address_.end() ? it->second : std::string();
}

std::string MultiCluster::scheddLog(const std::string& m) const
{
    return tree_.sub(clusterOf(m) + "/" + m + "/log/ScheddLog");
}

std::string MultiCluster::cmLog(const std::string& cluster) const
{
    for (const McCluster& c : clusters_)
        if (c.name == cluster)
            return tree_.sub(cluster + "/" + c.cm + "/log/NegotiatorLog");
    return std::string();
}

std::string MultiCluster::startdLog(const std::string& m) const
{
    return tree_.sub(clusterOf(m) + "/" + m + "/log/StartdLog");
}

std::string MultiCluster::mailDir(const std::string& cluster) const
{
    return tree_.sub(cluster + "/mail");
}

std::string MultiCluster::configFile(const std::string& cluster) const
{
    return tree_.sub(cluster + "/etc/Quorv_config");
}

// Takes the same non-recursive mutex as makeCertificates(), so it must not be called with that
// lock held. The result is empty until a first certificate request has created the tree.
std::string MultiCluster::pkiDir() const
{
    std::lock_guard<std::mutex> g(pki().mu);
    return pki().tree != nullptr ? pki().tree->sub("certs") : std::string();
}

// munges_ runs parallel to clusters_ by index but is shorter while prepare() is still starting
// fixtures, hence the double bound. The fixture stays owned by munges_.
MungeFixture* MultiCluster::munge(const std::string& cluster) const
{
    for (size_t i = 0; i < clusters_.size() && i < munges_.size(); i++)
        if (clusters_[i].name == cluster)
            return munges_[i].get();
    return nullptr;
}

// The order matters: each admin file lists the machines of all clusters, so every address must be
// known before writeConfigs(), and writeCluster() dereferences the munge fixture and reads the
// certificate directory.
bool MultiCluster::prepare(const std::vector<McCluster>& clusters, std::string* why)
{
    clusters_ = clusters;
    if (net_.fixture() == 0)
        return fail(why, "no loopback range free");
    std::vector<std::string> machines;
    for (size_t c = 0; c < clusters_.size(); c++) {
        const McCluster& cl = clusters_[c];
        std::vector<std::string> ms = {cl.cm};
        ms.insert(ms.end(), cl.schedds.begin(), cl.schedds.end());
        ms.insert(ms.end(), cl.startds.begin(), cl.startds.end());
        int n = 1;
        for (const std::string& m : ms) {
            // A machine with several roles appears more than once in ms; it keeps its first
            // address and uses up no further number.
            if (clusterOf_.count(m))
                continue;
            clusterOf_[m] = cl.name;
            // With fixture number 5, the third distinct machine of the second cluster gets
            // 127.5.2.3.
            address_[m] = "127." + std::to_string(net_.fixture()) + "." + std::to_string(c + 1) + "." +
                          std::to_string(n++);
            machines.push_back(m);
            for (const char* d : {"spool", "log", "execute", "comm"})
                tree_.mkdir(cl.name + "/" + m + "/" + d);
        }
        tree_.mkdir(cl.name + "/mail");
        tree_.mkdir(cl.name + "/cm");
        auto mu = std::unique_ptr<MungeFixture>(new MungeFixture());
        // false keeps MUNGE_SOCKET out of the test program's own environment, which could name
        // only one cluster's socket; env() hands each daemon its own.
        if (!mu->start(tree_.sub(cl.name + "/munge"), false))
            return fail(why, "munged of " + cl.name + ": " + mu->error());
        munges_.push_back(std::move(mu));
    }
    std::string dir;
    if (!makeCertificates(machines, dir, why))
        return false;
    return writeConfigs(why);
}

bool MultiCluster::writeConfigs(std::string* why)
{
    for (size_t i = 0; i < clusters_.size(); i++)
        if (!writeCluster(i, why))
            return false;
    return true;
}

// Writes two files shared by every machine of the cluster. $(host) goes into them literally, so
// one text serves all the machines, each with its own directories and certificate.
bool MultiCluster::writeCluster(size_t index, std::string* why)
{
    const McCluster& me = clusters_[index];
    std::string top = tree_.sub(me.name);
    std::string user = LocalCluster::currentUser();
    std::ostringstream g;
    g << "CONFIG_DIR = " << top << "/etc\n"
      << "ADMIN_FILE = $(CONFIG_DIR)/admin\n"
      << "LOCAL_CONFIG = $(CONFIG_DIR)/$(host).local\n"
      << "QUORV_USER = " << user << "\nQUORV_ADMIN = " << user << "\n"
      << "RELEASEDIR = " << QV_TEST_BIN_DIR << "\nBIN = $(RELEASEDIR)\n"
      << "SCHEDD = $(BIN)/Quorv_schedd\nNEGOTIATOR = $(BIN)/Quorv_negotiator\n"
      << "STARTD = $(BIN)/Quorv_startd\nSTARTER = $(BIN)/Quorv_starter\n"
      << "LOCAL_DIR = " << top << "/$(host)\n"
      << "SPOOL = $(LOCAL_DIR)/spool\nLOG = $(LOCAL_DIR)/log\nEXECUTE = $(LOCAL_DIR)/execute\n"
      << "COMM = $(LOCAL_DIR)/comm\nHISTORY = $(SPOOL)/history\n"
      << "RESERVATION_HISTORY = $(SPOOL)/reservation_history\n"
      << "CM_RECORD_DIR = " << top << "/cm\nMAIL_DIRECTORY = " << top << "/mail\n"
      << "MUNGE_SOCKET = " << munges_[index]->socket() << "\n"
      << "SECURITY_MECHANISM = NONE\nSCHEDD_INTERVAL = 5\nCENTRAL_MANAGER_TIMEOUT = 300\n"
      << "MULTICLUSTER_TIMEOUT = 300\n"
      << "SCHEDD_LOG = $(LOG)/ScheddLog\n"
      << "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_TESSEL D_STREAM\n"
      << "MAX_SCHEDD_LOG = 4000000\n"
      << "NEGOTIATOR_LOG = $(LOG)/NegotiatorLog\nNEGOTIATOR_DEBUG = D_ALWAYS\n"
      << "STARTD_LOG = $(LOG)/StartdLog\nSTARTD_DEBUG = D_ALWAYS\n"
      << me.globalExtra;
    std::ostringstream a;
    a << "default: type = machine\n  schedd_host = false\n  startd_runs_here = false\n"
      << "  max_starters = 1\n\n";
    std::string certs = pkiDir();
    for (const McCluster& c : clusters_) {
        std::vector<std::string> ms = {c.cm};
        ms.insert(ms.end(), c.schedds.begin(), c.schedds.end());
        ms.insert(ms.end(), c.startds.begin(), c.startds.end());
        std::vector<std::string> seen;
        for (const std::string& m : ms) {
            // One stanza per machine, whatever its roles: a central manager that is also a schedd
            // host gets both role lines in the same stanza.
            if (std::find(seen.begin(), seen.end(), m) != seen.end())
                continue;
            seen.push_back(m);
            bool isCm = m == c.cm;
            bool isSchedd = std::find(c.schedds.begin(), c.schedds.end(), m) != c.schedds.end();
            bool isStartd = std::find(c.startds.begin(), c.startds.end(), m) != c.startds.end();
            a << m << ": type = machine\n  address = " << address(m) << "\n";
            if (isCm)
                a << "  central_manager = true\n";
            if (isSchedd)
                a << "  schedd_host = true\n";
            if (isStartd)
                a << "  startd_runs_here = true\n  max_starters = 2\n  class = small(2)\n";
            // Only machines of other clusters carry this line: in the files of cluster a, a
            // machine of b is marked with b, while a's own have no mark.
            if (c.name != me.name)
                a << "  cluster = " << c.name << "\n";
            a << "\n";
        }
        // local is true for the cluster the file belongs to and false for the others. The schedds
        // serve as both inbound and outbound hosts, and an empty keyFile selects the generated key
        // beside the certificate.
        a << c.name << ": type = cluster\n  local = " << (c.name == me.name ? "true" : "false") << "\n"
          << "  inbound_hosts = " << join(c.schedds) << "\n  outbound_hosts = " << join(c.schedds) << "\n"
          << "  inbound_schedd_port = 9605\n  multicluster_security = " << c.security << "\n"
          << "  ssl_cipher_list = DEFAULT\n"
          << "  ssl_certificate_file = " << certs << "/$(host).pem\n"
          << "  ssl_key_file = " << (c.keyFile.empty() ? certs + "/$(host).key" : c.keyFile) << "\n"
          << "  ssl_ca_file = " << certs << "/ca.pem\n"
          << "  main_scale_across_cluster = " << (c.mainScaleAcross ? "true" : "false") << "\n"
          << "  allow_scale_across_jobs = " << (c.allowScaleAcross ? "true" : "false") << "\n"
          << c.clusterExtra << "\n";
    }
    a << "default: type = class\n  wall_clock_limit = 3600\n\nsmall: type = class\n\n"
      << "default: type = user\n  default_class = small\n\n";
    tree_.writeFile(me.name + "/etc/Quorv_config", g.str());
    tree_.writeFile(me.name + "/etc/admin", a.str());
    (void)why;
    return true;
}

// On a shared host, QUORV_HOSTNAME is what tells the daemons of one cluster apart. A cluster
// without a fixture yields an empty MUNGE_SOCKET entry, not a missing one.
std::map<std::string, std::string> MultiCluster::env(const std::string& machine) const
{
    std::string c = clusterOf(machine);
    MungeFixture* mu = munge(c);
    return {{"QUORV_HOSTNAME", machine},
            {"QUORV_CONFIG", configFile(c)},
            {"MUNGE_SOCKET", mu != nullptr ? mu->socket() : std::string()}};
}

LaunchOptions MultiCluster::launch(const std::string& machine, const std::string& program,
                                   const std::string& out) const
{
    LaunchOptions o;
    o.argv = {binPath(program)};
    o.env = env(machine);
    o.stdoutPath = tree_.sub(out);
    o.stderrPath = o.stdoutPath;
    return o;
}

// Succeeds only once the log shows one more listening line than before the launch. An unknown
// cluster fails before daemons_ is touched; a later failure leaves the child there for
// stopNegotiator() or the destructor.
bool MultiCluster::startNegotiator(const std::string& cluster, std::string* why, bool scheduling,
                                   const std::vector<std::string>& extra)
{
    std::string cm;
    for (const McCluster& c : clusters_)
        if (c.name == cluster)
            cm = c.cm;
    if (cm.empty())
        return fail(why, "no cluster " + cluster);
    auto& slot = daemons_["cm:" + cluster];
    slot.reset(new ChildProcess());
    const char* listening = scheduling ? "scheduling central manager listening" : "passive central manager listening";
    // Must be counted before the launch, because the log may still hold lines of earlier runs.
    // With two already there, the wait is for the third.
    int before = countInFile(cmLog(cluster), listening);
    LaunchOptions o = launch(cm, "Quorv_negotiator", cluster + "/cm.out");
    if (!scheduling)
        o.argv.push_back("--passive");
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    if (!slot->start(o))
        return fail(why, slot->error());
    if (!waitForLog(cmLog(cluster), listening, before + 1))
        return fail(why, slot->describe() + tailFile(cmLog(cluster)));
    return true;
}

void MultiCluster::stopNegotiator(const std::string& cluster)
{
    auto it = daemons_.find("cm:" + cluster);
    if (it != daemons_.end())
        it->second->stop();
}

// Uses the same count-then-wait scheme as startNegotiator(), so a restart is not satisfied by the
// banner of the run before.
bool MultiCluster::startSchedd(const std::string& machine, std::string* why)
{
    auto& slot = daemons_["schedd:" + machine];
    slot.reset(new ChildProcess());
    int before = countInFile(scheddLog(machine), kBanner);
    if (!slot->start(launch(machine, "Quorv_schedd", clusterOf(machine) + "/" + machine + ".schedd.out")))
        return fail(why, slot->error());
    if (!waitForLog(scheddLog(machine), kBanner, before + 1))
        return fail(why, slot->describe() + tailFile(scheddLog(machine)));
    return true;
}

void MultiCluster::stopSchedd(const std::string& machine)
{
    auto it = daemons_.find("schedd:" + machine);
    if (it != daemons_.end())
        it->second->stop();
}

// Ends the schedd as a crash would: SIGKILL cannot be caught, so no orderly shutdown runs. wait()
// follows only when the signal was sent.
void MultiCluster::killSchedd(const std::string& machine)
{
    auto it = daemons_.find("schedd:" + machine);
    if (it != daemons_.end() && it->second->sendSignal(SIGKILL))
        it->second->wait();
}

// Waits on the negotiator's log rather than the startd's, so the cluster's negotiator must already
// be running; success means it has logged this machine's update.
bool MultiCluster::startStartd(const std::string& machine, const std::string& scenario, std::string* why)
{
    std::string cluster = clusterOf(machine);
    // The trailing space ends the name: without it, m1 would also match updates from m10.
    std::string update = "received MachineUpdate (202) from " + machine + " ";
    int before = countInFile(cmLog(cluster), update);
    auto& slot = daemons_["startd:" + machine];
    slot.reset(new ChildProcess());
    LaunchOptions o = launch(machine, "Quorv_startd", cluster + "/" + machine + ".startd.out");
    o.argv.insert(o.argv.end(), {"--simulate", "--scenario",
                                 tree_.writeFile(cluster + "/" + machine + ".scenario", scenario, 0644)});
    if (!slot->start(o))
        return fail(why, slot->error());
    if (!waitForLog(cmLog(cluster), update, before + 1))
        return fail(why, slot->describe() + tailFile(startdLog(machine)) + tailFile(cmLog(cluster)));
    return true;
}

}  // namespace qvtest
