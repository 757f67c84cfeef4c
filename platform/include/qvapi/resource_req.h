// Consumable resource requirements of a step's tasks and nodes ("ConsumableCpus(4)
// ConsumableMemory(512)"): one requirement is a resource name and an amount; a task or a node
// holds a list of them. The parsers of the request texts live here too.
#ifndef QVAPI_RESOURCE_REQ_H
#define QVAPI_RESOURCE_REQ_H

#include <vector>

#include "context.h"
#include "qv/context_list.h"
#include "qv/vector.h"
#include "qvapi/base/string.h"

enum { QV_SUBTYPE_RESOURCE_REQ = 87 };

class QvResourceReq : public Context {
public:
    QvResourceReq() : amount(0), mpl_id(0) {}
    QvResourceReq(const string& n, long long a) : name(n), amount(a), mpl_id(0) {}
    int sub_type() const override { return QV_SUBTYPE_RESOURCE_REQ; }
    const char* type_name() const override { return "QvResourceReq"; }
    using Element::type_name;
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    int decode_field(QV_Specification code, QvStream& s) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;
    virtual Element* key() { return Element::allocate_string(name); }
    virtual int matches(Element* k);
    virtual int enableRoute() { return 1; }

    // The requirement's place in the multi-level resource set it was counted in (0: none).
    void set_mpl_id(int id) { mpl_id = id; }

    string name;
    long long amount;
    int mpl_id;
};

class ResourceReqList : public ContextList<QvResourceReq> {
public:
    ResourceReqList()
    {
        ownsElements = 1;
        locateOnDecode = 0;
    }
    // The requirement of that resource name (compared without regard to case), or none.
    QvResourceReq* find(const string& name);
    // Appends a requirement of name and amount; the list holds it.
    QvResourceReq* add(const string& name, long long amount);
    int count() const { return list.count; }
};

// Parses a consumable resource request, blank-separated "name(count)" entries. kind 1: the
// resources of tasks (or nodes) a job asks for. On success (1) names and counts hold every
// entry in order; duplicate[i] is 1 for an entry that a later one of the same name replaces,
// and nothing[i] is 1 for an entry that asks for a count of 0. An empty text parses to no
// entries. 0 (the vectors empty) for a text that does not parse: a missing or unbalanced
// parenthesis, an empty name, or a count that is not a non-negative decimal number.
int ParseConsumableResourceNameCount(const string& text, int kind, std::vector<string>& names,
                                     std::vector<long long>& counts, std::vector<int>& duplicate,
                                     std::vector<int>& nothing);

// Parses a Meshvale shape "XxYxZ" (three positive decimal numbers, 'x' or 'X' between them)
// into dims; 1 on success, 0 (dims unchanged) otherwise.
int parseDimension(const char* text, int dims[3]);

// A 64-bit value narrowed to 32 bits: values beyond the int range become INT_MAX or INT_MIN.
int i64toi32(long long v);

#endif
