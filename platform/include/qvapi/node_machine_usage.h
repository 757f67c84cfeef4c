// How one node of a step uses one of its machines: the number of the node's instances on it
// and the machine's virtual addresses for the step (the first one is the address of the
// launcher's daemon there). Held by Node::machines; not routed yet.
#ifndef QVAPI_NODE_MACHINE_USAGE_H
#define QVAPI_NODE_MACHINE_USAGE_H

#include "context.h"
#include "qv/vector.h"

enum { QV_SUBTYPE_NODE_MACHINE_USAGE = 136 };

class NodeMachineUsage : public Context {
public:
    int sub_type() const override { return QV_SUBTYPE_NODE_MACHINE_USAGE; }
    const char* type_name() const override { return "NodeMachineUsage"; }
    using Element::type_name;
    virtual int enableRoute() { return 0; }

    int count = 0;               // instances of the node on the machine
    Vector<string> addresses;    // the machine's virtual addresses, the launcher daemon's first
};

#endif
