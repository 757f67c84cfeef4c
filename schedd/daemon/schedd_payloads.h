// The schedd's payload classes of the hierarchical fan-out (start orders, job commands, MPICH
// master ports) and its per-cluster attribute record of scale-across steps. The daemon
// registers their factories with the object model.
#ifndef QV_SCHEDD_SCHEDD_PAYLOADS_H
#define QV_SCHEDD_SCHEDD_PAYLOADS_H

#include "cluster_attribute.h"
#include "hier_data.h"

// Start order (sub type 149).
class ScheddJobStartOrder : public JobStartOrder {
public:
    explicit ScheddJobStartOrder(int order = 0) : order(order) {}
    ~ScheddJobStartOrder() override {}
    // The fan-out could not deliver the order to some startds.
    void reportFailure() override;
    static ScheddJobStartOrder* allocScheddJobStartOrder(int order);
    // The object model's factory form (no argument): an order with 0.
    static JobStartOrder* allocDefault();
    int order;
};

// Job command (sub type 150).
class ScheddJobCmd : public HierJobCmd {
public:
    ScheddJobCmd() {}
    ~ScheddJobCmd() override {}
    void reportFailure() override;
    static HierJobCmd* allocScheddJobCmd();
};

// MPICH master port (sub type 151).
class ScheddMasterPort : public HierMasterPort {
public:
    ScheddMasterPort() {}
    ~ScheddMasterPort() override {}
    void reportFailure() override;
    static HierMasterPort* allocScheddMasterPort();
};

// Per-cluster attributes of a scale-across step (context type 76).
class QmClusterAttribute : public QvClusterAttribute {
public:
    QmClusterAttribute() {}
    ~QmClusterAttribute() override {}
    static Context* createNew();
};

#endif
