// qvvipd: the virtual-address server of the networks whose stanza names this machine as
// `vipserver_host` (run as root or as the daemon account).
//
//   qvvipd --state FILE
//
// Listens on FENWARP_VIPSERVER_PORT at its machine's address; every connection is
// authenticated with MUNGE. Each network's pool comes from its stanza: `vip_pool = A-B[,C-D]`
// (dotted IPv4 ranges, at most 65536 addresses in all) and `vip_netmask`.
//
// VipServer (216): one record (operation, network, step id, count, address count, addresses),
// answered by one record (code, text, netmask, free count, address count, addresses).
// Operations: 1 status (free count, the addresses held), 2 get (count new addresses for the
// step, the lowest free ones; all or none), 3 netmask, 4 use (the listed addresses become the
// step's: each must be in the pool and free or the step's already), 5 release (the listed
// addresses become free). get, use and release are served only to schedds (kind 2, MUNGE,
// a configured schedd_host machine): others get -1. Codes: 0 done, -1 refused caller, -2
// unknown network, -3 pool too small, -4 address outside the pool or held by another step,
// -5 bad request.
//
// The held addresses are kept in FILE, one "network address step" line each, rewritten
// through a temporary file and rename after every change and read back at start-up (lines
// of other networks or outside the pools are dropped).
//
// Log lines go to standard output: "QVVIPD: %s %d addresses for step %s on network %s: %s"
// per served get, use and release; "QVVIPD: refused ..." otherwise.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "listen.h"
#include "machine_listener.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/printer.h"
#include "qvapi/config_reader.h"
#include "qvapi/file_desc.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/socket.h"
#include "qvapi/stand_in_codes.h"
#include "qvapi/thread.h"
#include "qvapi/vip_client.h"
#include "stream.h"

namespace {

std::mutex g_mu;   // guards the pools, the holders and the state file
std::string g_state;

void vipd_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vipd_log(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("QVVIPD: ", stdout);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fflush(stdout);
}

struct Network {
    std::string netmask;
    std::vector<uint32_t> pool;                  // in pool order
    std::map<uint32_t, std::string> holders;     // address -> step
};
std::map<std::string, Network> g_networks;

bool parse_address(const std::string& text, uint32_t* out)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *out = ntohl(a.s_addr);
    return true;
}

std::string address_text(uint32_t v)
{
    struct in_addr a;
    a.s_addr = htonl(v);
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr ? buf : "";
}

std::string trimmed(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// "A-B[,C-D]" into addresses; false (with why) for a bad range or too many addresses.
bool parse_pool(const std::string& text, std::vector<uint32_t>& pool, std::string* why)
{
    std::stringstream in(text);
    std::string range;
    while (std::getline(in, range, ',')) {
        range = trimmed(range);
        size_t dash = range.find('-');
        uint32_t a = 0, b = 0;
        if (dash == std::string::npos) {
            if (!parse_address(range, &a)) {
                *why = "bad address \"" + range + "\"";
                return false;
            }
            b = a;
        } else if (!parse_address(trimmed(range.substr(0, dash)), &a) ||
                   !parse_address(trimmed(range.substr(dash + 1)), &b) || b < a) {
            *why = "bad range \"" + range + "\"";
            return false;
        }
        if (pool.size() + (b - a) + 1 > 65536) {
            *why = "more than 65536 addresses";
            return false;
        }
        for (uint64_t v = a; v <= b; v++)
            pool.push_back(static_cast<uint32_t>(v));
    }
    return true;
}

bool in_pool(const Network& n, uint32_t a)
{
    for (uint32_t p : n.pool)
        if (p == a)
            return true;
    return false;
}

// Under g_mu.
bool save_state()
{
    std::string tmp = g_state + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr)
        return false;
    for (const auto& n : g_networks)
        for (const auto& h : n.second.holders)
            fprintf(f, "%s %s %s\n", n.first.c_str(), address_text(h.first).c_str(), h.second.c_str());
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), g_state.c_str()) != 0) {
        vipd_log("cannot write the state file %s: %s\n", g_state.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void load_state()
{
    std::ifstream in(g_state);
    std::string net, addr, step;
    while (in >> net >> addr >> step) {
        auto it = g_networks.find(net);
        uint32_t a = 0;
        if (it == g_networks.end() || !parse_address(addr, &a) || !in_pool(it->second, a)) {
            vipd_log("state file %s: dropped %s %s %s.\n", g_state.c_str(), net.c_str(), addr.c_str(), step.c_str());
            continue;
        }
        it->second.holders[a] = step;
    }
}

// The caller may change holdings: a schedd of a configured schedd_host machine over MUNGE.
bool caller_is_schedd(std::string* who)
{
    Thread* t = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    const PeerIdentity* id = t != nullptr ? t->identity : nullptr;
    if (id == nullptr) {
        *who = "an unknown caller";
        return false;
    }
    *who = id->describe().data();
    if (id->kind != PEER_KIND_SCHEDD || id->transport != PEER_TRANSPORT_TCP || id->transient)
        return false;
    const ConfigStanza* m = ConfigReader::process().findStanza("machine", id->machine.data());
    return m != nullptr && m->getBool("schedd_host", false);
}

std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& a : v)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

struct Reply {
    int code = 0;
    std::string text;
    std::string netmask;
    int free = 0;
    std::vector<std::string> addresses;
    std::string step;   // the step logged: the caller's, for a release the first freed address's
};

// Under g_mu.
Reply serve(int op, const std::string& net, const std::string& step, int count, const std::vector<std::string>& list)
{
    Reply r;
    r.step = step;
    auto it = g_networks.find(net);
    if (it == g_networks.end()) {
        r.code = -2;
        r.text = "network " + net + " is not served here";
        return r;
    }
    Network& n = it->second;
    r.netmask = n.netmask;
    switch (op) {
    case QV_VIP_STATUS:
        for (const auto& h : n.holders)
            r.addresses.push_back(address_text(h.first));
        break;
    case QV_VIP_NETMASK:
        break;
    case QV_VIP_GET: {
        std::vector<uint32_t> picked;
        for (uint32_t a : n.pool) {
            if (static_cast<int>(picked.size()) >= count)
                break;
            if (n.holders.count(a) == 0)
                picked.push_back(a);
        }
        if (count <= 0 || static_cast<int>(picked.size()) < count || step.empty()) {
            r.code = count <= 0 || step.empty() ? -5 : -3;
            r.text = r.code == -5 ? "a get needs a step and a count above 0"
                                  : "the pool of network " + net + " has " + std::to_string(picked.size()) +
                                        " free addresses, " + std::to_string(count) + " were asked for";
            break;
        }
        for (uint32_t a : picked) {
            n.holders[a] = step;
            r.addresses.push_back(address_text(a));
        }
        break;
    }
    case QV_VIP_USE: {
        std::vector<uint32_t> wanted;
        for (const std::string& t : list) {
            uint32_t a = 0;
            if (!parse_address(t, &a) || !in_pool(n, a)) {
                r.code = -4;
                r.text = "address " + t + " is not in the pool of network " + net;
                break;
            }
            auto h = n.holders.find(a);
            if (h != n.holders.end() && h->second != step) {
                r.code = -4;
                r.text = "address " + t + " is held by step " + h->second;
                break;
            }
            wanted.push_back(a);
        }
        if (r.code != 0 || step.empty()) {
            r.code = r.code != 0 ? r.code : -5;
            r.text = r.text.empty() ? "a use needs a step" : r.text;
            break;
        }
        for (uint32_t a : wanted)
            n.holders[a] = step;
        r.addresses = list;
        break;
    }
    case QV_VIP_RELEASE:
        for (const std::string& t : list) {
            uint32_t a = 0;
            auto h = parse_address(t, &a) ? n.holders.find(a) : n.holders.end();
            if (h == n.holders.end())
                continue;
            if (r.addresses.empty())
                r.step = h->second;
            n.holders.erase(h);
            r.addresses.push_back(t);
        }
        break;
    default:
        r.code = -5;
        r.text = "unknown operation " + std::to_string(op);
        break;
    }
    if (r.code == 0 && (op == QV_VIP_GET || op == QV_VIP_USE || op == QV_VIP_RELEASE) && !save_state()) {
        r.code = -5;
        r.text = "the state file cannot be written";
    }
    for (const auto& a : n.pool)
        r.free += n.holders.count(a) == 0;
    return r;
}

const char* op_word(int op)
{
    switch (op) {
    case QV_VIP_STATUS: return "status";
    case QV_VIP_GET: return "get";
    case QV_VIP_NETMASK: return "netmask";
    case QV_VIP_USE: return "use";
    case QV_VIP_RELEASE: return "release";
    default: return "unknown";
    }
}

int vip_server(QvStream& s, Machine*, void*)
{
    s.decode();
    int op = 0, count = 0, n = 0;
    string net, step;
    std::vector<std::string> list;
    bool ok = s.route(op) && s.route(net) && s.route(step) && s.route(count) && s.route(n) && n >= 0 &&
              n <= 65536;
    for (int i = 0; ok && i < n; i++) {
        string a;
        ok = s.route(a);
        list.push_back(a.data());
    }
    if (!ok) {
        vipd_log("refused a VipServer request that cannot be read.\n");
        return 0;
    }
    s.skiprecord();
    std::string who;
    Reply r;
    bool changes = op == QV_VIP_GET || op == QV_VIP_USE || op == QV_VIP_RELEASE;
    if (changes && !caller_is_schedd(&who)) {
        r.code = -1;
        r.text = "only a schedd may change the addresses held";
    } else {
        std::lock_guard<std::mutex> g(g_mu);
        r = serve(op, net.data(), step.data(), count, list);
    }
    if (r.code != 0)
        vipd_log("refused %s of %d addresses for step %s on network %s (%d): %s%s%s.\n", op_word(op),
                 op == QV_VIP_GET ? count : n, step.data(), net.data(), r.code, r.text.c_str(),
                 who.empty() ? "" : "; caller ", who.c_str());
    else if (changes)
        vipd_log("%s %d addresses for step %s on network %s: %s\n", op_word(op), static_cast<int>(r.addresses.size()),
                 r.step.c_str(), net.data(), joined(r.addresses).c_str());
    s.encode();
    string text(r.text.c_str()), mask(r.netmask.c_str());
    int m = static_cast<int>(r.addresses.size());
    ok = s.route(r.code) && s.route(text) && s.route(mask) && s.route(r.free) && s.route(m);
    for (int i = 0; ok && i < m; i++) {
        string a(r.addresses[i].c_str());
        ok = s.route(a);
    }
    if (ok)
        s.endofrecord(TRUE);
    return 1;
}

class VipdProcess : public MachineListenerProcess {
public:
    VipdProcess() : MachineListenerProcess("qvvipd") {}
    void initialize(int argc, char** argv) override
    {
        QvNetProcess::initialize(argc, argv);
        registerCommand(QV_CODE_VIP_SERVER, "VipServer", vip_server);
    }
    void startThreads() override;
};

// The networks this machine serves; false when one of them is badly configured.
bool load_networks(const char* me)
{
    ConfigReader& c = ConfigReader::process();
    for (const string& name : c.stanzaNames("network")) {
        const ConfigStanza* st = c.findStanza("network", name.data());
        const char* host = st != nullptr ? st->get("vipserver_host") : nullptr;
        if (host == nullptr || qv_hostname_compare(host, me) != 0)
            continue;
        Network n;
        const char* pool = st->get("vip_pool", "");
        n.netmask = st->get("vip_netmask", "");
        std::string why;
        uint32_t mask = 0;
        if (!parse_pool(pool, n.pool, &why) || n.pool.empty() || !parse_address(n.netmask, &mask)) {
            vipd_log("network %s: vip_pool \"%s\", vip_netmask \"%s\": %s.\n", name.data(), pool, n.netmask.c_str(),
                     why.empty() ? "a pool and a dotted netmask are needed" : why.c_str());
            return false;
        }
        vipd_log("network %s: %d addresses, netmask %s.\n", name.data(), static_cast<int>(n.pool.size()),
                 n.netmask.c_str());
        g_networks[name.data()] = n;
    }
    return true;
}

void VipdProcess::startThreads()
{
    ConfigReader& c = ConfigReader::process();
    int port = c.getInt("FENWARP_VIPSERVER_PORT", 0);
    const char* me = qv_local_hostname();
    if (port <= 0 || !load_networks(me)) {
        if (port <= 0)
            vipd_log("FENWARP_VIPSERVER_PORT is not set above 0.\n");
        shutdown(2);
        return;
    }
    load_state();
    std::string at;
    if (!listenAtMachine(port, at)) {
        vipd_log("cannot listen on %s:%d: %s\n", at.c_str(), port, strerror(errno));
        shutdown(2);
        return;
    }
    vipd_log("listening on %s:%d as %s with %d networks.\n", at.c_str(), port, me,
             static_cast<int>(g_networks.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc != 3 || strcmp(argv[1], "--state") != 0 || argv[2][0] == '\0') {
        fprintf(stderr, "Usage: qvvipd --state FILE\n");
        return 1;
    }
    g_state = argv[2];
    VipdProcess process;
    run_machine_listener(process);
}
