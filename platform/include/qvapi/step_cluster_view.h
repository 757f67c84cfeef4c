// What a central manager or a querying client reads of a scale-across step. The schedd
// keeps the step's clusters with their attributes itself; towards its central manager it
// sends the clusters that gave it their job map (40120), the number of machines the step
// has (40123) and its initiators (40124), and, answering a query, those clusters (40120) and
// in the same order each one's machines (40126). The library keeps what a step read beside
// the step, so that the step record stays as the schedd and every client share it.
#ifndef QVAPI_STEP_CLUSTER_VIEW_H
#define QVAPI_STEP_CLUSTER_VIEW_H

#include <vector>

#include "qv/attributed_list.h"
#include "qv/context_list.h"
#include "qvapi/records.h"
#include "qvapi/spec_codes.h"

class Step;

// A cluster attribute as a reader outside the schedd holds it: the cluster's machines of
// the step; everything else it carries is read and dropped. The library makes these for
// sub type 76 unless the process registers its own kind.
class QvClusterAttributeView : public QvClusterAttribute {
public:
    QvClusterAttributeView() {}
    ~QvClusterAttributeView() override {}

    int decode(QV_Specification code, QvStream& s) override;   // platform
    int insert(QV_Specification code, Element* e) override;   // platform

    AttributedList<QvMachine, Status> machines;
};

struct QvStepClusterView {
    // The cluster names in the order they came.
    std::vector<string> names();                                // platform
    // The machines of the cluster at position i of the list (none: -1).
    int machinesOf(int i);                                      // platform

    ContextList<QvMCluster> clusters;
    ContextList<QvClusterAttribute> attributes;
    int machine_count = 0;
    int initiators = 0;
};

// Reads one of the four codes into the step's view (made on first use): 1 read, 0 failed,
// -1 another code.
int qv_step_decode_cluster_view(Step* st, QV_Specification code, QvStream& s);   // platform
// The view the step read, or none. It lives as long as the step (the step's destructor lets
// it go through qv_step_forget_cluster_view); readers hold the step as long as they use it.
QvStepClusterView* qv_step_cluster_view(const Step* st);                         // platform
void qv_step_forget_cluster_view(const Step* st);                                // platform

#endif
