// The schedd's payload classes of the hierarchical fan-out (start orders, job commands, MPICH
// master ports) and its per-cluster attribute record of scale-across steps. The daemon
// registers their factories with the object model.
#ifndef QV_SCHEDD_SCHEDD_PAYLOADS_H
#define QV_SCHEDD_SCHEDD_PAYLOADS_H

#include "hier_data.h"
#include "qm_cluster_attribute.h"

class QmStep;

// Start order (sub type 149). Bodies in schedd/dispatch/hier_payloads.cpp.
class ScheddJobStartOrder : public JobStartOrder {
public:
    explicit ScheddJobStartOrder(int first = 0) : JobStartOrder(first), step(nullptr) {}
    // Releases the step.
    ~ScheddJobStartOrder() override;
    // The base's encoding, under the step's read lock when the order has a step.
    int encode(QvStream& s) override;
    // The fan-out could not deliver the order to some startds.
    void reportFailure() override;
    // A startd's failure report: from one of the step's machines, about its machines.
    int admitFailureReport(const string& reporter, std::vector<std::pair<string, int> >& errors) override;
    // Releases the previous step and takes a reference on s.
    void setStep(QmStep* s);
    static ScheddJobStartOrder* allocScheddJobStartOrder(int first);
    // The object model's factory form (no argument): an order with 0.
    static JobStartOrder* allocDefault();

    QmStep* step;          // one reference, or null
    string clusterName;    // empty unless the order is for one cluster of a scale-across step
};

// Job command (sub type 150). Bodies in schedd/dispatch/hier_payloads.cpp.
class ScheddJobCmd : public HierJobCmd {
public:
    ScheddJobCmd() {}
    ~ScheddJobCmd() override {}
    void reportFailure() override;
    int admitFailureReport(const string& reporter, std::vector<std::pair<string, int> >& errors) override;
    static HierJobCmd* allocScheddJobCmd();
};

// MPICH master port (sub type 151).
class ScheddMasterPort : public HierMasterPort {
public:
    ScheddMasterPort() {}
    ~ScheddMasterPort() override {}
    void reportFailure() override;
    int admitFailureReport(const string& reporter, std::vector<std::pair<string, int> >& errors) override;
    static HierMasterPort* allocScheddMasterPort();
};

#endif
