// The answers to a query aimed at another cluster. The inbound schedd of the target cluster
// asks its central manager or a schedd, collects what it read into one of these records and
// sends it back through the outbound schedd of the command's cluster to the waiting command
// (136, then 201). The objects travel as the client reads them from a local peer: machines
// and clusters in the central manager's answer form, multicluster records in their fast path,
// jobs in the form a schedd gives a querying client (no credential).
#ifndef QVAPI_QUERY_RETURN_DATA_H
#define QVAPI_QUERY_RETURN_DATA_H

#include <vector>

#include "qvapi/machine_status_wire.h"
#include "qvapi/remote_cmd_parms.h"

class Job;
class QvMCluster;

enum { QV_SUBTYPE_QMACHINE_RETURN_DATA = 140, QV_SUBTYPE_QCLUSTER_RETURN_DATA = 141,
       QV_SUBTYPE_QMCLUSTER_RETURN_DATA = 142, QV_SUBTYPE_QJOB_RETURN_DATA = 144,
       QV_SUBTYPE_QCLASS_RETURN_DATA = 145 };

// The machines of a machine query (32); with data filter 0 each carries its long data.
class QmachineReturnData : public ReturnData {
public:
    int sub_type() const override { return QV_SUBTYPE_QMACHINE_RETURN_DATA; }
    int encode(QvStream& s) override;                               // platform
    int decode(QV_Specification code, QvStream& s) override;        // platform

    int filter = 1;
    std::vector<MachineStatusWire> machines;
};

// The cluster records of a cluster query (18).
class QclusterReturnData : public ReturnData {
public:
    int sub_type() const override { return QV_SUBTYPE_QCLUSTER_RETURN_DATA; }
    int encode(QvStream& s) override;                               // platform
    int decode(QV_Specification code, QvStream& s) override;        // platform

    std::vector<ClusterStatusWire> clusters;
};

// The multicluster records of a multicluster query (141) and the answering schedd's
// version line ("" when it sent none).
class QMclusterReturnData : public ReturnData {
public:
    ~QMclusterReturnData() override;                                // platform
    int sub_type() const override { return QV_SUBTYPE_QMCLUSTER_RETURN_DATA; }
    int encode(QvStream& s) override;                               // platform
    int decode(QV_Specification code, QvStream& s) override;        // platform

    std::vector<QvMCluster*> clusters;   // one reference each
    string version;
};

// The jobs of a job query (31).
class QJobReturnData : public ReturnData {
public:
    ~QJobReturnData() override;                                     // platform
    int sub_type() const override { return QV_SUBTYPE_QJOB_RETURN_DATA; }
    int encode(QvStream& s) override;                               // platform
    int decode(QV_Specification code, QvStream& s) override;        // platform

    std::vector<Job*> jobs;   // one reference each
};

// The classes of a class query (119): the central manager's class names with their slots
// (maximum, free) and job limits, then the answering schedd's own class names.
class QclassReturnData : public ReturnData {
public:
    int sub_type() const override { return QV_SUBTYPE_QCLASS_RETURN_DATA; }
    int encode(QvStream& s) override;                               // platform
    int decode(QV_Specification code, QvStream& s) override;        // platform

    std::vector<string> classNames;
    std::vector<int> maximumSlots;
    std::vector<int> freeSlots;
    std::vector<int> classConstraints;
    std::vector<string> localClasses;
};

// The class answer's lists on s as the central manager writes them: the names, then the
// three integer lists, each a count and its values. 0 when one fails or is too long.
int qv_route_class_lists(NetStream& s, std::vector<string>& names, std::vector<int>& maximum,
                         std::vector<int>& free, std::vector<int>& constraints);   // platform

// Enters the allocators of these records (the remote records' registration calls it).
void qv_register_query_return_data();

#endif
