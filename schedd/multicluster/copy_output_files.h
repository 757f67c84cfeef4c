// CopyOutputFilesCmd (58): a job that ran on this cluster and came from another one hands
// its cluster output files back to a schedd of its submitting cluster. The sender routes the
// job, reads an acknowledgement, relays the files from a "-r" qvuserproxy child and reads a
// final acknowledgement; the receiver's "-w" child writes them as the submitting user. Every
// end of an attempt that is not a retry ends the job here (spool cleared, job terminated).
#ifndef QV_SCHEDD_COPY_OUTPUT_FILES_H
#define QV_SCHEDD_COPY_OUTPUT_FILES_H

#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "transaction.h"

class ClusterInfo;
class QmJob;
class ScheddJob;

class CopyOutputFilesOutboundTx : public OutboundTransAction {
public:
    // schedds: the machine names of the submitting cluster's schedds, tried in order. Takes a
    // job reference on sj ("jobRef"), released by the destructor.
    CopyOutputFilesOutboundTx(ScheddJob* sj, const Vector<string>& schedds);
    ~CopyOutputFilesOutboundTx() override;
    void do_command() override;
    _reinit_rc reInit(int failures) override;

    // Clears the job's spool and terminates it on this cluster.
    void cleanupJob();

    int attempt_count;         // failed attempts on the current schedd
    int attempt_limit;         // 5: six attempts per schedd
    int schedd_index;          // the schedd now tried
    Vector<string> schedd_list;
    ScheddJob* scheduled_job;  // counted
    QmJob* job;                // the QmJob of scheduled_job (not counted: it keeps it)
    string error_text;
    string job_id;
    string remote_schedd;

private:
    // The owner's mail through the submitting cluster.
    void mailOwner(const string& text);
};

// Queues 58 for a job whose steps have all ended and whose output files go back to another
// cluster; 0 queued, 1 when that cluster has no schedd to take it (nothing queued).
int qm_queue_copy_output_files(ScheddJob* sj, const string& cluster);
// The local cluster's name, "" without a multicluster configuration.
string qm_local_cluster_name();

class CopyOutputFilesInboundTx : public InboundTransAction {
public:
    CopyOutputFilesInboundTx(QvStream* s, Machine* m) : InboundTransAction(s, m), ack_value(1) {}
    ~CopyOutputFilesInboundTx() override {}
    void do_command() override;

    int ack_value;
    string local_host;
    string job_id;
    string error_text;
};

#endif
