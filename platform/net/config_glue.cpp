// The framework's view of the administration file: machine stanzas, their addresses and the
// central manager.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <string>

#include "net_internal.h"
#include "qvapi/net_framework.h"
#include "qv_config.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/peer_auth.h"

// Answers the network layer's questions from the machine stanzas: which stanza a name or address
// belongs to, which machines are central managers, which addresses a machine has and what kind of
// daemon a queue reaches. The lookups ask the process-wide ConfigReader when they are called and
// cache nothing here. Stanzas are tried in the order stanzaNames gives them, and for a single
// answer the first match wins.
std::vector<string> qv_net_config_machine_names()
{
    return ConfigReader::process().stanzaNames("machine");
}

// On success stanza holds the name as the stanza spells it, and address is empty if none is
// configured. On failure neither output is touched.
bool qv_net_config_machine(const string& name, string& stanza, string& address)
{
    if (name.empty())
        return false;
    ConfigReader& c = ConfigReader::process();
    for (const string& n : c.stanzaNames("machine")) {
        if (qv_hostname_compare(n.data(), name.data()) == 0) {
            stanza = n;
            address = c.stanzaValue("machine", n.data(), "address", "");
            return true;
        }
    }
    return false;
}

bool qv_net_config_machine_by_address(const string& address, string& stanza)
{
    if (address.empty())
        return false;
    ConfigReader& c = ConfigReader::process();
    for (const string& n : c.stanzaNames("machine")) {
        const ConfigStanza* st = c.findStanza("machine", n.data());
        const char* a = st != nullptr ? st->own("address") : nullptr;
        // Only a configured address can match: a stanza without one is passed over, even if its
        // name would resolve to the address asked for.
        if (a != nullptr && *a && peerSameAddress(string(a), address)) {
            stanza = n;
            return true;
        }
    }
    return false;
}

// An empty result means either that no stanza matches the machine or that its stanza has no
// address; callers cannot tell the two apart.
string qv_net_configured_address(const string& machine)
{
    string stanza, address;
    if (qv_net_config_machine(machine, stanza, address))
        return address;
    return string();
}

void qv_net_register_config_names()
{
    ConfigReader& c = ConfigReader::process();
    for (const string& n : c.stanzaNames("machine")) {
        const ConfigStanza* st = c.findStanza("machine", n.data());
        if (st == nullptr)
            continue;
        const char* a = st->own("address");
        const char* al = st->own("alias");
        qv_names_register(n.data(), a, al);
    }
    // The stanza registry and the machine records follow every successful read.
    QvConfig::load(c);
}

string qv_net_configured_central_manager()
{
    ConfigReader& c = ConfigReader::process();
    for (const string& n : c.stanzaNames("machine")) {
        const ConfigStanza* st = c.findStanza("machine", n.data());
        // The central manager of another cluster is not this cluster's.
        if (st == nullptr || qv_is_remote_machine(n))
            continue;
        const char* v = st->get("central_manager", "false");
        // Lowered in a copy, so True and TRUE count as well. Any other value, alt included, is
        // passed over here.
        string val(v);
        val.toLower();
        if (val == "true")
            return n;
    }
    return string();
}

std::vector<string> qv_net_configured_central_managers()
{
    ConfigReader& c = ConfigReader::process();
    std::vector<string> primary, alternates;
    for (const string& n : c.stanzaNames("machine")) {
        const ConfigStanza* st = c.findStanza("machine", n.data());
        if (st == nullptr || qv_is_remote_machine(n))
            continue;
        string val(st->get("central_manager", "false"));
        val.toLower();
        if (val == "true")
            primary.push_back(n);
        else if (val == "alt")
            alternates.push_back(n);
    }
    // The primary leads and the alternates follow in stanza order; of several primaries only the
    // first is kept. With A=alt, B=true, C=true, D=alt the list is B, A, D; without a primary it
    // holds just the alternates.
    std::vector<string> all;
    if (!primary.empty())
        all.push_back(primary.front());
    all.insert(all.end(), alternates.begin(), alternates.end());
    return all;
}

// Empty when CM_RECORD_DIR is not set, which the reader below takes as having no record.
string qv_net_cm_record_path()
{
    string dir = ConfigReader::process().get("CM_RECORD_DIR", "");
    if (dir.empty())
        return string();
    return dir + "/Quorv_CM";
}

string qv_net_recorded_central_manager()
{
    string path = qv_net_cm_record_path();
    if (path.empty())
        return string();
    std::ifstream in(path.data());
    std::string line;
    if (!in || !std::getline(in, line))
        return string();
    size_t b = line.find_first_not_of(" \t\r");
    size_t e = line.find_last_not_of(" \t\r");
    // A blank first line has no name to cut out, and must be caught before substr is called with
    // npos.
    if (b == std::string::npos)
        return string();
    string name(line.substr(b, e - b + 1).c_str());
    // The recorded name counts only while it is still a configured central manager, so a record
    // left over from an earlier configuration yields an empty string. The comparison is a plain
    // ==, so the record must spell the name as the stanza does.
    for (const string& cm : qv_net_configured_central_managers())
        if (cm == name)
            return cm;
    return string();
}

int qv_net_queue_receiver_kind(const string& service, bool cm_queue, int port)
{
    if (!service.empty()) {
        int k = qv_net_kind_from_name(service.data());
        // A client kind does not settle the matter: the queue flag and then the port are tried
        // next.
        if (k != PEER_KIND_CLIENT)
            return k;
    }
    if (cm_queue)
        return PEER_KIND_CM;
    ConfigReader& c = ConfigReader::process();
    struct {
        const char* key;
        int def;
        int kind;
    } ports[] = {
        {"CM_PORT", 9614, PEER_KIND_CM},
        {"STARTD_STREAM_PORT", 9611, PEER_KIND_STARTD},
        {"SCHEDD_STREAM_PORT", 9605, PEER_KIND_SCHEDD},
        {"SCHEDD_STATUS_PORT", 9606, PEER_KIND_SCHEDD},
        {"MASTER_STREAM_PORT", 9616, PEER_KIND_MASTER},
    };
    // Rows are tried in order, so if two keys are set to the same port the earlier one decides:
    // with CM_PORT set to 9605, that port means the central manager, not the schedd. A port of 0
    // or less matches no row.
    for (const auto& p : ports)
        if (port > 0 && c.getInt(p.key, p.def) == port)
            return p.kind;
    return 0;
}

std::vector<string> qv_net_machine_addresses(const string& name)
{
    std::vector<string> out;
    string stanza, address;
    if (!qv_net_config_machine(name, stanza, address))
        return out;
    if (!address.empty()) {
        out.push_back(address);
        return out;
    }
    // No address in the stanza: the addresses the machine's name resolves to.
    struct addrinfo hints;
    // Zeroed hints leave the family open, so both IPv4 and IPv6 addresses come back. Asking for
    // stream sockets avoids getting the same address once per socket type.
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(stanza.data(), nullptr, &hints, &res) != 0)
        return out;
    for (struct addrinfo* a = res; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        // For other families this merely forms an IPv6 pointer; the family test below comes before
        // inet_ntop reads through it.
        const void* src = a->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            inet_ntop(a->ai_family, src, text, sizeof text) != nullptr) {
            bool seen = false;
            for (const string& s : out)
                seen = seen || s == text;
            if (!seen)
                out.push_back(string(text));
        }
    }
    freeaddrinfo(res);
    return out;
}
