// The library's records: jobs and steps with their parts, statuses, credentials, command
// parameters, and the cluster records of the multicluster configuration.
#ifndef QVAPI_RECORDS_H
#define QVAPI_RECORDS_H

#include "ckpt_parms.h"
#include "cluster_attribute.h"
#include "context.h"
#include "hier_data.h"
#include "job_step.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/credential.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"

enum {
    QV_SUBTYPE_JOB = 30,
    QV_SUBTYPE_STEP = 50,
    QV_SUBTYPE_CLUSTER_INFO = 67,
    QV_SUBTYPE_CLUSTER = 120,
    QV_SUBTYPE_MCLUSTER = 122
};

// Wire codes of the records' names.
enum {
    QV_JOB_ID_CODE = 204,        // Job: id
    QV_STEPREC_ID_CODE = 419,    // Step: id (the step id code)
    QV_STATUS_STATE_CODE = 6101, // Status: state
    QV_MCLUSTER_NAME_CODE = 12201
};

// A record named by one text: key() is a string Element holding it, matches() compares it.
class QvNamedRecord : public Context {
public:
    virtual Element* key();                                         // platform
    virtual int matches(Element* key);                              // platform
    virtual int enableRoute() { return route_enabled; }
    int encode(QvStream& s) override;                               // platform
    int insert(QV_Specification code, Element* e) override;         // platform
    Element* fetch(QV_Specification code) override;                 // platform
    using Context::fetch;
    int routeFastPath(QvStream& s) override;                        // platform

    const string& id() const { return id_; }
    void set_id(const string& s) { id_ = s; }

    string id_;
    int route_enabled = 1;      // what enableRoute() answers

protected:
    explicit QvNamedRecord(QV_Specification idCode) : id_code_(idCode) {}
    QV_Specification id_code_;
};

// A cluster of the multicluster configuration; the registry type of the cluster lists
// (locate only).
class QvMCluster : public QvNamedRecord {
public:
    enum { SCALE_ACROSS_MAIN = 0x1 };
    QvMCluster() : QvNamedRecord(QV_MCLUSTER_NAME_CODE), flags(0) {}
    int sub_type() const override { return QV_SUBTYPE_MCLUSTER; }
    int flagIsSet(int bit) const { return (flags & bit) != 0; }

    // The cluster that key names, with one reference for the caller to give back, or none.
    static QvMCluster* locate(Element& key);                        // platform
    // Enters a cluster of that name (the table holds a reference) and returns it.
    static QvMCluster* add(const string& name);                     // platform
    static void clear_registry();                                   // platform

    int flags;                  // bit 0: this is the scale-across main cluster
};

// A cluster stanza of the configuration.
class QvCluster : public QvConfig {
public:
    QvCluster() : local(0), scale_across(0), inbound_schedd_port(0) {}
    int sub_type() const override { return QV_SUBTYPE_CLUSTER; }
    int encode(QvStream& s) override;                               // platform
    int insert(QV_Specification code, Element* e) override;         // platform
    Element* fetch(QV_Specification code) override;                 // platform
    using Context::fetch;

    // The multicluster object of this cluster with one reference for the caller, or none.
    QvMCluster* getMCluster();                                      // platform
    // This cluster is the scale-across main cluster: its scale-across flag is set and its
    // multicluster object has the scale-across main bit.
    int isScaleAcrossMain()
    {
        if (!scale_across)
            return 0;
        QvMCluster* mc = getMCluster();
        if (mc == nullptr)
            return 0;
        int main = mc->flagIsSet(QvMCluster::SCALE_ACROSS_MAIN);
        mc->rel_ref("Boolean QvCluster::isScaleAcrossMain()");
        return main;
    }

    int local;
    int scale_across;
    int inbound_schedd_port;
    Vector<string> inbound_hosts;
    Vector<string> outbound_hosts;
};

// Where a multicluster job comes from and goes to.
class ClusterInfo : public Context {
public:
    int sub_type() const override { return QV_SUBTYPE_CLUSTER_INFO; }
    int encode(QvStream& s) override;                               // platform
    int insert(QV_Specification code, Element* e) override;         // platform
    int decode_field(QV_Specification code, QvStream& s) override;
    Element* fetch(QV_Specification code) override;                 // platform
    using Context::fetch;

    string scheduling_cluster;
    string submitting_cluster;
    string sending_cluster;
    Vector<string> requested_clusters;
    string submitting_user;
};

#endif
