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
#include "semaphore.h"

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
// (locate only). One record per cluster stanza (platform/mcluster); the local cluster's own
// record also holds the list of every cluster, its own first.
class QvMCluster : public QvNamedRecord {
public:
    enum {
        SCALE_ACROSS_MAIN = 0x1,      // the main scale-across cluster
        ALLOWS_SCALE_ACROSS = 0x2,    // allows scale-across jobs
        CM_UP = 0x4,                  // its central manager is up
        SCALE_ACROSS_PARTNER = 0x8,   // a partner of the same main cluster
        LOCAL_ENTRY = 0x10            // the local cluster's own entry
    };
    QvMCluster();
    ~QvMCluster() override;                                         // platform
    int sub_type() const override { return QV_SUBTYPE_MCLUSTER; }
    // Reads the flag word under "cluster_cm_lock".
    int flagIsSet(int bit);                                         // platform
    int routeFastPath(QvStream& s) override;                        // platform
    Element* fetch(QV_Specification code) override;                 // platform
    using Context::fetch;

    // The cluster that key names, with one reference for the caller to give back, or none.
    static QvMCluster* locate(Element& key);                        // platform
    // Enters a cluster of that name (the table holds a reference) and returns it.
    static QvMCluster* add(const string& name);                     // platform
    static void clear_registry();                                   // platform

    // Bit 4 under "cluster_cm_lock"; answers whether it changed.
    int set_cluster_up(int up);                                     // platform
    // The cluster of that name in this record's list (the caller releases it), or none.
    QvMCluster* getRemoteCluster(const string& name);               // platform
    // The cluster whose stanzas hold machine (the caller releases it), or none.
    QvMCluster* getRemoteClusterOfMachine(const string& machine);   // platform
    // Asks the central manager of every partner cluster for its contact (code 213); an
    // answer calls the process's startClusterUpThread, a give-up startClusterDownThread.
    void requestRemoteCMContacts();                                 // platform
    void requestRemoteCMContact(QvMCluster* cluster);               // platform
    // Puts t on the central-manager queue of this cluster (TLS, its secure_cm_port).
    int queueCM(class OutboundTransAction* t);                      // platform
    // Holds and releases that queue; a hold older than seconds is released.
    void drainCM();                                                 // platform
    void unblockCM();                                               // platform
    void releaseHoldAfter(int seconds);                             // platform

    int flags;                  // the bits above; "cluster_cm_lock" guards them
    Semaphore cluster_cm_lock;
    int local;
    int inbound_schedd_port;
    int secure_schedd_port;
    int secure_cm_port;
    int secure_startd_port;
    int main_scale_across;
    int allow_scale_across_jobs;
    int allow_remote_root;
    string cluster_user_mapper;  // the user mapper exit ("" none)
    string security;            // multicluster_security
    string ssl_cipher_list;
    string ssl_certificate_file;
    string ssl_key_file;
    string ssl_ca_file;
    Vector<string> inbound_hosts;
    Vector<string> outbound_hosts;
    Vector<string> include_users, exclude_users, include_groups, exclude_groups;
    Vector<string> include_classes, exclude_classes;
    // Local record only: every cluster, one reference each, its own record first.
    Vector<QvMCluster*> clusters;
    struct CMQueue;
    CMQueue* cm_queue;          // the central-manager queue, made on first use
};

class TyrolixVipClient;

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
    // This cluster takes part in scale-across: it is the main cluster or allows its jobs.
    int isScaleAcrossLocal();                                       // platform
    // The cluster of that name in the multicluster view, or the main scale-across cluster,
    // with one reference for the caller; none when there is none.
    QvMCluster* getRemoteCluster(const string& cluster);            // platform
    QvMCluster* getMainCluster();                                   // platform
    // The virtual-address server of the named network (its stanza's `vipserver_host`, at
    // FENWARP_VIPSERVER_PORT), without references; null when the network has none, the
    // host is no configured machine or the port is not above 0 (qvapi/vip_client.h).
    static TyrolixVipClient* findVipserver(const string& network);   // platform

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
    int moved = 0;                    // 1: the job is being moved by the job-move command
    int metric_request = 0;           // nonzero: the user asked for a cluster_metric decision
    string outbound_schedd_host;      // the schedd that sent the job last
    Vector<string> target_clusters;   // first entry: the cluster the job goes to
    Vector<string> outbound_schedds;  // the outbound schedds the job has passed
    Vector<string> inbound_schedds;   // the inbound schedds that took the job
    // A job being moved by the job-move command: where the command waits, the cluster the
    // job goes to and the one it leaves.
    string command_host;
    string destination_cluster;
    string source_cluster;
};

#endif
