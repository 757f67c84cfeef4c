// QvAdapterUsage: its codec and the configuration lookups behind it (its factory is with
// the other step parts', status.cpp).
#include "qvapi/adapter_usage.h"

#include "qvapi/config_reader.h"
#include "record_codec.h"

namespace {

// Carries an adapter usage record over the stream and fills one from the "adapter" stanzas of the
// configuration. The table ties each wire code to a member, and the four codec methods hand it to
// the shared field helpers, so a member added here is covered by all of them. The lookups go
// through the process-wide ConfigReader and use the stanza name as key.
const QvField<QvAdapterUsage> kUsage[] = {
    qf<QvAdapterUsage>(13501, &QvAdapterUsage::adapter_stanza),
    qf<QvAdapterUsage>(13502, &QvAdapterUsage::adapter_name),
    qf<QvAdapterUsage>(13503, &QvAdapterUsage::interface_address),
    qf<QvAdapterUsage>(13504, &QvAdapterUsage::interface_netmask),
    qf<QvAdapterUsage>(13505, &QvAdapterUsage::virtual_address),
};

}  // namespace

int QvAdapterUsage::encode(QvStream& s)
{
    return qv_encode_fields(this, "QvAdapterUsage", kUsage, s, "virtual int QvAdapterUsage::encode(QvStream&)");
}
int QvAdapterUsage::insert(QV_Specification code, Element* e) { return qv_insert_known_fields(this, kUsage, code, e); }
int QvAdapterUsage::decode_field(QV_Specification code, QvStream& s) { return qv_decode_fields(this, kUsage, code, s); }
Element* QvAdapterUsage::fetch(QV_Specification code) { return qv_fetch_fields(this, kUsage, code); }

string& QvAdapterUsage::evaluateAdapterPhysnet(string& physnet) const
{
    ConfigReader& c = ConfigReader::process();
    const char* p = c.stanzaValue("adapter", adapter_stanza.data(), "physnet", "");
    // network_type is consulted only when physnet is missing or empty; with neither set, the
    // result is an empty string.
    if (p == nullptr || *p == '\0')
        p = c.stanzaValue("adapter", adapter_stanza.data(), "network_type", "");
    physnet = p != nullptr ? p : "";
    return physnet;
}

// The caller owns the new object. virtual_address is not read from the stanza.
QvAdapterUsage* QvAdapterUsage::fromStanza(const string& name)
{
    ConfigReader& c = ConfigReader::process();
    QvAdapterUsage* u = new QvAdapterUsage();
    u->adapter_stanza = name;
    // The stanza name is the default: a stanza "en0" without adapter_name yields the adapter name
    // "en0".
    u->adapter_name = c.stanzaValue("adapter", name.data(), "adapter_name", name.data());
    u->interface_address = c.stanzaValue("adapter", name.data(), "interface_address", "");
    u->interface_netmask = c.stanzaValue("adapter", name.data(), "interface_netmask", "");
    return u;
}
