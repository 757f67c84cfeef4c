// How one node of a step uses one of its machines: the number of the node's instances on it
// and the machine's virtual addresses for the step (the first one is the address of the
// launcher's daemon there) and its adapter usages. Held by Node::machines and made by the
// schedd's task placement at dispatch; not routed (the instances carry what travels).
#ifndef QVAPI_NODE_MACHINE_USAGE_H
#define QVAPI_NODE_MACHINE_USAGE_H

#include "context.h"
#include "qvapi/adapter_usage.h"
#include "qv/vector.h"

enum { QV_SUBTYPE_NODE_MACHINE_USAGE = 136 };

class NodeMachineUsage : public Context {
public:
    NodeMachineUsage() { adapter_usages.ownsElements = 1; }
    ~NodeMachineUsage() override { adapter_usages.clearList(); }
    int sub_type() const override { return QV_SUBTYPE_NODE_MACHINE_USAGE; }
    const char* type_name() const override { return "NodeMachineUsage"; }
    using Element::type_name;
    virtual int enableRoute() { return 0; }

    int count = 0;               // instances of the node on the machine
    Vector<string> addresses;    // the machine's virtual addresses, the launcher daemon's first
    AdapterUsageList adapter_usages;   // one per adapter stanza of the machine
    // The launcher daemon's virtual address (the first address), empty when there is none.
    string tavoVirtualAddress() const { return addresses.size() > 0 ? addresses[0] : string(); }
    void setTavoVirtualAddress(const string& a)
    {
        if (addresses.size() > 0)
            addresses[0] = a;
        else
            addresses.insert(a);
    }
};

#endif
