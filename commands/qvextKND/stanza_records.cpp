// Deriving the stanza values from what the cluster technology layer reported, and printing
// the machine and adapter stanzas.
#include "stanza_records.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstring>

// Turns the reported attributes of machines and their adapters into stanza values, then prints
// them as text. derive_machine has to run before print_stanzas, and once per machine, because it
// appends to the lists; print_stanzas just reads what it left behind. The machine's multilink
// values, name lists and a_matched are gathered while the adapters are walked, so they are
// complete only after the whole chain has been derived. An empty string stands for an absent
// value, and its line is left out of the output.
myAdapter::~myAdapter()
{
    delete next;
}

// Deleting the first machine frees everything: its adapters, then the next machine, whose
// destructor does the same. The recursion ends at the last record, as deleting nullptr does
// nothing. A record taken out of a chain needs its next cleared first, or the rest goes with it.
myMachine::~myMachine()
{
    delete adapters;
    delete next;
}

namespace {

// A name shorter than the prefix does not match, since strncmp stops at its terminating NUL: "e"
// against "en" gives false.
bool begins(const string& s, const char* prefix)
{
    return strncmp(s.data(), prefix, strlen(prefix)) == 0;
}

void append(string& list, const string& word, const char* separator)
{
    if (!list.empty())
        list += separator;
    list += word;
}

// The format must hold exactly one %s for the value.
void line(FILE* out, const char* format, const string& value)
{
    if (!value.empty())
        fprintf(out, format, value.data());
}

// Adapter types of the subtypes that have their own, and the switch subtypes.
void classify(myMachine* m, myAdapter* a)
{
    // A listed subtype settles the type and returns, so the name prefixes below decide just for
    // the remaining subtypes: an "en0" of subtype 32 is InfiniBand, not ethernet.
    switch (a->DeviceSubType) {
    case 1:
        a->network_type = "ethernet";
        return;
    case 32:
        a->network_type = a->adapter_type = "InfiniBand";
        return;
    case 774:
        a->network_type = "fddi";
        return;
    case 800:
        a->network_type = "token_ring";
        return;
    case 9314:
        a->network_type = a->adapter_type = "KMUX";
        return;
    case 9315:
        a->network_type = a->adapter_type = "HPCEthernet";
        return;
    case 9696:
    case 9697:
    case 9698:
    case 9699:
        a->network_type = a->adapter_type = "Switch_Network_Interface_For_ZNT";
        append(m->multilink_list, a->Name, ",");
        return;
    default:
        break;
    }
    if (begins(a->Name, "hsa") || begins(a->Name, "sn")) {
        a->network_type = "switch";
        append(m->multilink_list, a->Name, ",");
    } else if (begins(a->Name, "ml")) {
        a->network_type = "multilink";
        // One address is kept per machine, so a later "ml" adapter replaces an earlier one. It
        // reads interface_address, which derive_adapter must therefore set before it calls
        // classify.
        m->multilink_address = a->interface_address;
    } else if (begins(a->Name, "en")) {
        a->network_type = "ethernet";
    } else {
        a->network_type = "unknown";
    }
}

bool short_id_subtype(uint32_t subtype)
{
    return subtype == 9314 || subtype == 9315 || subtype == 32;
}

void derive_adapter(myMachine* m, myAdapter* a, const char* adapterName)
{
    a->interface_address = a->IPAddress;
    a->interface_netmask = a->SubnetMask;
    a->adapter_name = a->Name;
    if (!interface_host_name(a->IPAddress.data(), a->interface_name)) {
        fprintf(stderr,
                ext_msg(40, 11,
                        "%1$s: 2512-685 Unable to convert interface address \"%2$s\" to name in OSI \"%3$s\". Using "
                        "unconverted interface address as the name.\n"),
                ext_name, a->IPAddress.data(), m->name.data());
        // The address text takes the place of the name, so the stanza still has a heading when the
        // lookup fails.
        a->interface_name = a->IPAddress;
    }
    a->stanza_name = a->interface_name;

    // A match replaces the node name that the constructor put into stanza_name. The whole name has
    // to be equal, so "en" does not select en0, and a_matched tells print_stanzas that the -a name
    // was found.
    if (adapterName != nullptr && a->Name == adapterName) {
        m->stanza_name = a->interface_name;
        m->a_matched = 1;
    }

    classify(m, a);

    // The three short-id subtypes keep just the low 16 bits: 65541 (0x10005) gives "5" for subtype
    // 32 but "65541" for subtype 1. With -1 the field stays empty and is not printed.
    if (a->LogicalID != -1) {
        if (short_id_subtype(a->DeviceSubType))
            a->logical_id = string::format("%u", static_cast<unsigned>(static_cast<uint32_t>(a->LogicalID) & 0xffffu));
        else
            a->logical_id = string::format("%d", static_cast<int>(a->LogicalID));
    }

    if (begins(a->Name, "hsa")) {
        a->hsa_type = "unknown_hsa_type";
        fprintf(stderr,
                ext_msg(40, 13,
                        "%1$s: 2512-687 Unable to process adapters of type \"%2$s\". The adapter stanza for adapter "
                        "\"%3$s\" in OSI \"%4$s\" will be generated with hsa_type=%5$s.\n"),
                ext_name, "HSA", a->Name.data(), m->stanza_name.data(), a->hsa_type.data());
    }

    a->device_driver_name =
        (a->DeviceSubType == 9314 || a->DeviceSubType == 9315) ? a->DevicePathName : a->DeviceName;
    if (a->device_driver_name.empty() && begins(a->Name, "sn"))
        fprintf(stderr,
                ext_msg(40, 15,
                        "%1$s: 2512-689 The DeviceName is missing from the returned QDX data from the "
                        "Brennix.NetworkInterface for adapter \"%2$s\" with address \"%3$s\" for the OSI (machine) "
                        "\"%4$s\". This may cause errors when attempting to use the adapter or load the switch "
                        "table.\n"),
                ext_name, a->stanza_name.data(), a->interface_address.data(), m->name.data());

    // The 64-bit id wins when both are set, and two zeros leave the line out.
    if (a->NetworkID64 != 0)
        a->network_id = string::format("%" PRIu64, a->NetworkID64);
    else if (a->NetworkID != 0)
        a->network_id = string::format("%u", static_cast<unsigned>(a->NetworkID));

    // Port 0 is printed for these subtypes, because "0" is not an empty string.
    if (short_id_subtype(a->DeviceSubType))
        a->port_number = string::format("%u", static_cast<unsigned>(a->PortID));
}

void print_adapter(FILE* out, const myMachine* m, const myAdapter* a)
{
    fprintf(out, "\n%s: type = adapter\n", a->stanza_name.data());
    line(out, "\tadapter_name = %s\n", a->adapter_name);
    line(out, "\tnetwork_type = %s\n", a->network_type);
    line(out, "\tinterface_address = %s\n", a->interface_address);
    line(out, "\tinterface_netmask = %s\n", a->interface_netmask);
    line(out, "\tinterface_name = %s\n", a->interface_name);
    // Without an "ml" address on the machine neither multilink line appears, even if switch
    // adapters filled multilink_list.
    if (!m->multilink_address.empty()) {
        if (begins(a->Name, "sn"))
            line(out, "\tmultilink_address = %s\n", m->multilink_address);
        if (a->network_type == "multilink")
            line(out, "\tmultilink_list = %s\n", m->multilink_list);
    }
    line(out, "\tlogical_id = %s\n", a->logical_id);
    line(out, "\tadapter_type = %s\n", a->adapter_type);
    line(out, "\thsa_type = %s\n", a->hsa_type);
    line(out, "\tdevice_driver_name = %s\n", a->device_driver_name);
    line(out, "\tnetwork_id = %s\n", a->network_id);
    line(out, "\tport_number = %s\n", a->port_number);
}

}  // namespace

bool interface_host_name(const char* address, string& name)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    // Text that is not a dotted IPv4 address, an empty one included, fails here. On each failure
    // name keeps its old value, so the caller can choose a substitute.
    if (address == nullptr || inet_pton(AF_INET, address, &sa.sin_addr) != 1)
        return false;
    char host[257];
    if (getnameinfo(reinterpret_cast<struct sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return false;
    host[sizeof host - 1] = '\0';
    name = host;
    return true;
}

void derive_machine(myMachine* m, const char* adapterName)
{
    for (myAdapter* a = m->adapters; a != nullptr; a = a->next)
        derive_adapter(m, a, adapterName);
    // This needs a second pass: the -a adapter may come last in the chain, and the alias test must
    // compare with the final stanza_name.
    for (myAdapter* a = m->adapters; a != nullptr; a = a->next) {
        append(m->adapter_stanza_list, a->interface_name, " ");
        if (a->interface_name != m->stanza_name && !begins(a->Name, "sn"))
            append(m->alias_list, a->interface_name, " ");
    }
}

void print_stanzas(FILE* out, FILE* err, const myMachine* first, bool machinesOnly, const char* adapterName)
{
    for (const myMachine* m = first; m != nullptr; m = m->next) {
        if (!m->stanza_name.empty())
            fprintf(out, "\n%s: type = machine\n", m->stanza_name.data());
        if (adapterName != nullptr && !m->a_matched)
            fprintf(err,
                    ext_msg(40, 14,
                            "%1$s: 2512-688 The \"-a\" parameter was specified but no adapters of type \"%2$s\" could "
                            "be found for the OSI (machine) \"%3$s\". The Brennix.PeerNode name is used for this "
                            "machine stanza name.\n"),
                    ext_name, adapterName, m->name.data());
        if (!machinesOnly)
            line(out, "\tadapter_stanzas = %s\n", m->adapter_stanza_list);
        // Aliases belong to the machine stanza and are printed even with machinesOnly.
        line(out, "\talias = %s\n", m->alias_list);
        if (!machinesOnly)
            for (const myAdapter* a = m->adapters; a != nullptr; a = a->next)
                print_adapter(out, m, a);
    }
}
