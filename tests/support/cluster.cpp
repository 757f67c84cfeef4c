// A one-machine cluster on loopback: configuration, munged, passive central manager, schedd.
#include "qvtest/cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qvtest/config_writer.h"
#include "qvtest/munge_fixture.h"
#include "qvtest/wait.h"

namespace qvtest {

namespace {

// The start and restart functions count this text in the schedd log, so it has to match what the
// daemon prints, character for character.
const char* kBanner = "QUORV_SCHEDD STARTING UP";

// Gives back false so that a caller can report and leave in one statement; a null why drops the
// text.
bool fail(std::string* why, const std::string& text)
{
    if (why != nullptr)
        *why = text;
    return false;
}

}  // namespace

// An empty result means that everything needed is there; otherwise it holds the first reason
// found, since each later check runs only while why is still empty.
std::string needLocalCluster()
{
    std::string why = needMunged();
    if (why.empty())
        why = needProgram(binPath("Quorv_schedd"));
    if (why.empty())
        why = needProgram(binPath("Quorv_negotiator"));
    return why;
}

bool canConnect(const std::string& addr, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

LocalCluster::LocalCluster(const std::string& label) : tree_(label) {}

// The body runs before the members are destroyed, so the directory tree and the loopback range
// still exist while the daemons stop.
LocalCluster::~LocalCluster()
{
    schedd_.stop();
    cm_.stop();
}

// Uses the effective uid, and falls back to root when that uid has no passwd entry.
std::string LocalCluster::currentUser()
{
    struct passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "root";
}

bool LocalCluster::startMunge(std::string* why)
{
    std::string err;
    munge_ = MungeFixture::shared(&err);
    if (munge_ == nullptr)
        return fail(why, "munged: " + err);
    return true;
}

// The order matters: the address comes from the locked range, the ports are looked for on that
// address, and the configuration needs the munge socket, the directories and the ports.
bool LocalCluster::prepare(const ClusterOptions& options, std::string* why)
{
    options_ = options;
    if (!startMunge(why))
        return false;
    // Range numbers run from 1 to 254, so 0 means that no range could be locked.
    if (net_.fixture() == 0)
        return fail(why, "no loopback range free");
    addr_ = net_.address(1);
    std::vector<std::string> dirs = {"node1/spool", "node1/log", "node1/execute", "node1/comm", "cm", "mail"};
    dirs.insert(dirs.end(), options_.extraDirs.begin(), options_.extraDirs.end());
    for (const std::string& d : dirs)
        tree_.mkdir(d);
    // A port given by the caller is kept. A zero is replaced inside options_, where writeConfig
    // later reads it.
    for (int* port : {&options_.streamPort, &options_.statusPort, &options_.cmPort, &options_.startdPort,
                      &options_.masterPort}) {
        if (*port == 0)
            *port = freePort(addr_);
        if (*port == 0)
            return fail(why, "no free port on " + addr_);
    }
    // With options_.writeConfig off, success means only that the tree and ports are ready; the
    // configuration files are not there yet.
    return !options_.writeConfig || writeConfig(why);
}

// Fills both templates in strict mode, so a placeholder without a value fails here and not later
// in a daemon. Needs the munge fixture from prepare, whose socket path goes into the files.
bool LocalCluster::writeConfig(std::string* why)
{
    if (munge_ == nullptr)
        return fail(why, "writeConfig before prepare");
    std::string me = currentUser();
    Substitutions v = {
        {"TOP", tree_.path()}, {"ADDR1", addr_}, {"BIN", QV_TEST_BIN_DIR},
        {"QUORV_USER", options_.daemonUser.empty() ? me : options_.daemonUser},
        {"QUORV_ADMIN", options_.adminUser.empty() ? me : options_.adminUser},
        {"MUNGE_SOCKET", munge_->socket()},
        {"SCHEDD_STREAM_PORT", std::to_string(options_.streamPort)},
        {"SCHEDD_STATUS_PORT", std::to_string(options_.statusPort)},
        {"CM_PORT", std::to_string(options_.cmPort)},
        {"STARTD_STREAM_PORT", std::to_string(options_.startdPort)},
        {"MASTER_STREAM_PORT", std::to_string(options_.masterPort)}};
    std::string err;
    if (!writeConfigFromTemplate(fixturePath("config/Quorv_config.one"), configFile(), v, true, &err))
        return fail(why, err);
    if (!writeConfigFromTemplate(fixturePath("config/admin.one"), tree_.sub("etc/admin"), v, true, &err))
        return fail(why, err);
    tree_.writeFile("etc/node1.local", options_.localConfig);
    return true;
}

// Replaces these four settings for good and writes all the files again. The startd and master
// ports stay as prepare left them.
bool LocalCluster::writeConfig(int streamPort, int statusPort, int cmPort, const std::string& localConfig,
                               std::string* why)
{
    options_.streamPort = streamPort;
    options_.statusPort = statusPort;
    options_.cmPort = cmPort;
    options_.localConfig = localConfig;
    return writeConfig(why);
}

// Gives other machines the update interval that node1 has in its local configuration. Does nothing
// when node1 sets none.
void LocalCluster::shareUpdateInterval(const std::vector<std::string>& machines)
{
    const std::string key = "STARTD_UPDATE_INTERVAL";
    const std::string& local = options_.localConfig;
    size_t at = local.find(key);
    // Accepts the key only at the start of a line. In "# STARTD_UPDATE_INTERVAL = 5" the hit at
    // offset 2 follows a space, so the search goes on.
    while (at != std::string::npos && at != 0 && local[at - 1] != '\n')
        at = local.find(key, at + 1);
    if (at == std::string::npos)
        return;
    size_t end = local.find('\n', at);
    std::string line = local.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
    for (const std::string& m : machines) {
        std::string file = "etc/" + m + ".local";
        // A machine that already has a local file keeps it unchanged.
        if (access(tree_.sub(file).c_str(), F_OK) != 0)
            tree_.writeFile(file, line);
    }
}

std::map<std::string, std::string> LocalCluster::env() const
{
    std::map<std::string, std::string> e = {{"QUORV_HOSTNAME", "node1"},
                                            {"QUORV_CONFIG", configFile()},
                                            {"MUNGE_SOCKET", munge_ != nullptr ? munge_->socket() : std::string()}};
    // Applied last, so a test can override the three defaults above.
    for (const auto& kv : options_.extraEnv)
        e[kv.first] = kv.second;
    return e;
}

// Paths are relative to the cluster's tree. Unless separateStderr is set, both streams name the
// same file, and a failing daemon's messages land beside its output.
LaunchOptions LocalCluster::launch(const std::string& program, const std::string& out) const
{
    LaunchOptions o;
    o.argv = {binPath(program)};
    o.env = env();
    o.stdoutPath = tree_.sub(out);
    o.stderrPath = options_.separateStderr ? tree_.sub(out + ".err") : o.stdoutPath;
    if (!options_.cwd.empty())
        o.cwd = tree_.sub(options_.cwd);
    return o;
}

bool LocalCluster::startNegotiator(std::string* why)
{
    LaunchOptions o = launch("Quorv_negotiator", "cm.out");
    o.argv.push_back("--passive");
    if (!cm_.start(o))
        return fail(why, cm_.error());
    if (!waitForLog(cmLog(), "passive central manager listening"))
        return fail(why, cm_.describe() + tailFile(cmLog()));
    return true;
}

// waitStarts is the total number of banners the log must hold, not the number of new ones. With 0
// the call returns once the process is launched, without waiting for the log.
bool LocalCluster::startSchedd(std::string* why, int waitStarts, bool asTestUser)
{
    LaunchOptions o = launch("Quorv_schedd", "schedd.out");
    o.asTestUser = asTestUser;
    if (!schedd_.start(o))
        return fail(why, schedd_.error());
    if (waitStarts > 0 && !waitForLog(scheddLog(), kBanner, waitStarts))
        return fail(why, schedd_.describe() + tailFile(scheddLog()));
    return true;
}

void LocalCluster::stopSchedd()
{
    schedd_.stop();
}

void LocalCluster::stopNegotiator()
{
    cm_.stop();
}

// SIGKILL can't be caught, so the schedd runs no shutdown code and a restart finds its files as
// they were at that moment. The wait collects the process before the caller goes on.
bool LocalCluster::killSchedd(std::string* why)
{
    if (!schedd_.sendSignal(SIGKILL))
        return fail(why, "SIGKILL: " + schedd_.describe());
    if (!schedd_.wait())
        return fail(why, schedd_.describe());
    return true;
}

// The banners are counted before the launch: with 2 in the log, the call waits for the third and
// can't mistake an old one for the new start.
bool LocalCluster::restartSchedd(std::string* why, bool asTestUser)
{
    int starts = countInFile(scheddLog(), kBanner);
    return startSchedd(why, starts + 1, asTestUser);
}

}  // namespace qvtest
