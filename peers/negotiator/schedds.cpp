// The schedds of the configuration and the central manager's connections to them.
#include "schedds.h"

#include <string>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "stream.h"

// Finds this cluster's schedds in the configuration and opens and ends conversations with one of
// them. A caller connects by machine name, runs its transactions on the connection's stream, then
// closes, which sends an ending header first. No state is kept between calls, and the QvConnection
// belongs to the caller.
std::vector<string> negotiator_schedd_machines()
{
    std::vector<string> out;
    ConfigReader& c = ConfigReader::process();
    for (const string& n : c.stanzaNames("machine")) {
        string v(c.stanzaValue("machine", n.data(), "schedd_host", "false"));
        v.toLower();
        // Machines of other clusters are never this central manager's schedds.
        if (v == "true" && !qv_is_remote_machine(n))
            out.push_back(n);
    }
    return out;
}

bool negotiator_connect_schedd(const string& name, QvConnection& conn, int timeout, int io_timeout)
{
    string official, address;
    qv_names_resolve(name.data(), official, address);
    if (official.empty())
        official = name;
    int port = ConfigReader::process().getInt("SCHEDD_STREAM_PORT", 9605);
    QvSenderIdentity id = qv_sender_identity();
    id.kind = 3;
    // The resolved address is dialled when there is one, else the official name. The receiver is
    // identified by the official name in both cases.
    std::string dest = address.empty() ? std::string(official.data()) : std::string(address.data());
    if (!conn.connectTcp(dest.c_str(), port, QvReceiver{official, PEER_KIND_SCHEDD}, timeout, id)) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: cannot reach schedd %s: %s\n", name.data(), conn.error().data());
        return false;
    }
    conn.stream()->timeout_interval(io_timeout);
    return true;
}

void negotiator_close_schedd(QvConnection& conn)
{
    // Only a live connection gets the ending header; close runs either way.
    if (conn.connected() && conn.writeHeader(0, negotiator_to_schedd(0) & 0xFF000000u))
        conn.stream()->endofrecord(TRUE);
    conn.close();
}
