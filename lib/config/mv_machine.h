// MvMachine: the model of a massively parallel machine of the Meshvale family (base
// partitions, switches, wires, partitions). This build has no Meshvale system: the lists
// stay empty and the records only hold what the configuration gives them.
#ifndef QV_CONFIG_MV_MACHINE_H
#define QV_CONFIG_MV_MACHINE_H

#include "context.h"
#include "qv/context_list.h"

// Three signed sizes (X, Y, Z).
class Size3D : public Context {
public:
    Size3D(int x = 0, int y = 0, int z = 0) : X(x), Y(y), Z(z) {}
    ~Size3D() override {}
    int product() const { return X * Y * Z; }
    int X, Y, Z;
};

// The members of a Meshvale machine, data holders only.
class MvBP : public Context {
public:
    virtual Element* key() { return Element::allocate_string(id); }
    virtual int matches(Element* k)
    {
        string t;
        return k != nullptr && k->type() == QV_STRING && k->to_string(t) == id;
    }
    virtual int enableRoute() { return 1; }
    string id;
};
class MvSwitch : public MvBP {};
class MvWire : public MvBP {};
class MvPartition : public MvBP {};

class MvMachine : public Context {
public:
    MvMachine() : size3(1, 1, 1), number1(0), number2(0), flag(0), count1(0), count2(0)
    {
        base_partitions.ownsElements = 0;
        base_partitions.locateOnDecode = 0;
        base_partitions.refcountElements = true;
        switches.ownsElements = 0;
        switches.locateOnDecode = 0;
        switches.refcountElements = true;
        wires.ownsElements = 0;
        wires.locateOnDecode = 0;
        wires.refcountElements = true;
        partitions.ownsElements = 0;
        partitions.locateOnDecode = 0;
        partitions.refcountElements = true;
    }
    ~MvMachine() override
    {
        base_partitions.clearList();
        switches.clearList();
        wires.clearList();
        partitions.clearList();
    }

    // Base partitions of the machine, and compute nodes (base partitions times the size of
    // one base partition).
    int base_partition_count() const { return machine_size_in_bps.product(); }
    int compute_node_count() const { return machine_size_in_bps.product() * bp_size.product(); }
    const string& machine_name() const { return texts[9]; }

    ContextList<MvBP> base_partitions;
    ContextList<MvSwitch> switches;
    ContextList<MvWire> wires;
    ContextList<MvPartition> partitions;
    Size3D bp_size;              // size of a base partition in compute nodes
    Size3D size2;
    Size3D size3;                // 1, 1, 1
    Size3D machine_size_in_bps;  // size of the machine in base partitions
    Size3D size5;
    string texts[10];            // the tenth is the machine name the status command lists
    int number1;                 // printed by the status command after the sizes
    int number2;
    unsigned char flag;
    int count1;
    int count2;
};

#endif
