// The framework's view of the administration file: machine stanzas, their addresses and the
// central manager.
#include <fstream>
#include <string>

#include "net_internal.h"
#include "qvapi/net_framework.h"
#include "qv_config.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/peer_auth.h"

std::vector<string> qv_net_config_machine_names()
{
    return ConfigReader::process().stanzaNames("machine");
}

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
        if (a != nullptr && *a && peerSameAddress(string(a), address)) {
            stanza = n;
            return true;
        }
    }
    return false;
}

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
        if (st == nullptr)
            continue;
        const char* v = st->get("central_manager", "false");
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
        if (st == nullptr)
            continue;
        string val(st->get("central_manager", "false"));
        val.toLower();
        if (val == "true")
            primary.push_back(n);
        else if (val == "alt")
            alternates.push_back(n);
    }
    std::vector<string> all;
    if (!primary.empty())
        all.push_back(primary.front());
    all.insert(all.end(), alternates.begin(), alternates.end());
    return all;
}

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
    if (b == std::string::npos)
        return string();
    string name(line.substr(b, e - b + 1).c_str());
    for (const string& cm : qv_net_configured_central_managers())
        if (cm == name)
            return cm;
    return string();
}
