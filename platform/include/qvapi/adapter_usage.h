// How one task instance (or one node machine usage) of a parallel step uses one adapter of
// its machine: the adapter stanza it comes from, the adapter's name text, its interface
// address and netmask, and the virtual interface address the step got for it.
//
// A usage has an interface when both its adapter name text and its interface netmask are
// set. Its physical network is the adapter stanza's `physnet`, else its `network_type`.
#ifndef QVAPI_ADAPTER_USAGE_H
#define QVAPI_ADAPTER_USAGE_H

#include "context.h"
#include "qv/context_list.h"
#include "qvapi/base/string.h"

enum { QV_SUBTYPE_ADAPTER_USAGE = 135 };

class QvAdapterUsage : public Context {
public:
    int sub_type() const override { return QV_SUBTYPE_ADAPTER_USAGE; }
    const char* type_name() const override { return "QvAdapterUsage"; }
    using Element::type_name;
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    int decode_field(QV_Specification code, QvStream& s) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;
    virtual Element* key() { return Element::allocate_string(adapter_stanza); }
    virtual int matches(Element* k)
    {
        string t;
        return k != nullptr && k->type() == QV_STRING && k->to_string(t) == adapter_stanza;
    }
    virtual int enableRoute() { return 1; }

    bool hasInterface() const { return !adapter_name.empty() && !interface_netmask.empty(); }
    // The usage's physical network from the process configuration into physnet (empty when
    // the stanza names none); physnet is also returned.
    string& evaluateAdapterPhysnet(string& physnet) const;   // platform
    const string& virtualInterfaceAddress() const { return virtual_address; }
    void setVirtualInterfaceAddress(const string& a) { virtual_address = a; }

    // A usage of the adapter stanza name as the administration file describes it.
    static QvAdapterUsage* fromStanza(const string& name);   // platform

    string adapter_stanza;
    string adapter_name;
    string interface_address;
    string interface_netmask;
    string virtual_address;
};

typedef ContextList<QvAdapterUsage> AdapterUsageList;

#endif
