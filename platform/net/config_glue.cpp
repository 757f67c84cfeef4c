// The framework's view of the administration file: machine stanzas, their addresses and the
// central manager.
#include "net_internal.h"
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
