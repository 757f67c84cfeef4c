// QvMachine: a machine's configured attributes and live state; the registry type of the
// machine lists (locate hands out a reference, allocate does not).
#ifndef QV_CONFIG_QV_MACHINE_H
#define QV_CONFIG_QV_MACHINE_H

#include "machine.h"

enum { QV_SUBTYPE_MACHINE = 6 };

class QvMachine : public Machine {
public:
    QvMachine() : cpus(0) {}
    ~QvMachine() override {}

    int sub_type() const override { return QV_SUBTYPE_MACHINE; }
    const char* type_name() const override { return "QvMachine"; }
    using Context::type_name;

    // Wire attributes: the name (811).
    int encode(QvStream& s) override;                               // platform
    int insert(QV_Specification code, Element* e) override;         // platform
    Element* fetch(QV_Specification code) override;                 // platform
    using Context::fetch;

    void set_cpus(int n) { cpus = n; }

    // The machine that key (a string Element with its name) names, with one reference for
    // the caller to give back, or none.
    static QvMachine* locate(Element& key);                         // platform
    // The machine for key, existing or new (then entered in the table); no reference is
    // handed out. None when key names no machine.
    static QvMachine* allocate(Element& key);                       // platform
    static QvMachine* locate(const char* name);                     // platform
    // Empties the table, dropping the table's reference on every machine.
    static void clear_registry();                                   // platform
    static int registry_size();                                     // platform

    int cpus;
};

#endif
