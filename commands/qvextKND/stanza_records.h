// The machine and adapter records of qvextKND: what the cluster technology layer reported
// for each node and network interface, the stanza values derived from it, and the printing
// of the stanzas.
#ifndef QV_COMMANDS_QVEXTKND_STANZA_RECORDS_H
#define QV_COMMANDS_QVEXTKND_STANZA_RECORDS_H

#include <nl_types.h>

#include <cstdint>
#include <cstdio>

#include "qvapi/base/string.h"

// The program name of the messages and the catalog the command opened itself.
extern const char ext_name[];
extern nl_catd ext_catd;
// The catalog text of set 40 (or set), number num; dflt when the catalog lacks it.
const char* ext_msg(int set, int num, const char* dflt);

// One network interface; owns the rest of its machine's chain.
struct myAdapter {
    // Reported attributes (empty, 0 or -1 for LogicalID when not reported).
    string Name, IPAddress, SubnetMask, DeviceName, DevicePathName;
    uint32_t DeviceSubType = 0;
    int32_t LogicalID = -1;
    uint32_t NetworkID = 0;
    uint64_t NetworkID64 = 0;
    uint32_t PortID = 0;
    // Derived stanza values.
    string stanza_name, adapter_name, network_type, interface_address, interface_netmask, interface_name,
        logical_id, adapter_type, hsa_type, device_driver_name, network_id, port_number;
    myAdapter* next = nullptr;

    myAdapter() = default;
    myAdapter(const myAdapter&) = delete;
    myAdapter& operator=(const myAdapter&) = delete;
    ~myAdapter();
};

// One node; owns its adapter chain and the machines after it.
struct myMachine {
    string name;
    string stanza_name;
    string adapter_stanza_list;   // interface names, separated by " "
    string alias_list;            // interface names other than the stanza name, not "sn*", by " "
    string multilink_address;     // interface address of the "ml*" adapter
    string multilink_list;        // switch adapter names, separated by ","
    myMachine* next = nullptr;
    myAdapter* adapters = nullptr;
    int a_matched = 0;

    explicit myMachine(const char* nodeName) : name(nodeName), stanza_name(nodeName) {}
    myMachine(const myMachine&) = delete;
    myMachine& operator=(const myMachine&) = delete;
    ~myMachine();
};

// The host name of an IPv4 address text (getnameinfo with NI_NAMEREQD); false when there is
// none.
bool interface_host_name(const char* address, string& name);

// Derives the stanza values of every adapter of m and its lists. adapterName is the -a name
// or NULL. Messages 2512-685, 2512-687 and 2512-689 go to standard error.
void derive_machine(myMachine* m, const char* adapterName);

// The stanzas of every machine from first on; 2512-688 goes to err.
void print_stanzas(FILE* out, FILE* err, const myMachine* first, bool machinesOnly, const char* adapterName);

#endif
