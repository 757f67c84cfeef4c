// Direct job submission for tests and benchmarks: the GetJobid (30) / JobArrived (34) exchange
// with the schedd over the platform's client connection, without a submit command per job.
//
//     qvtest::useDirectSenderIdentity(addr);          // once per process, machine "node1"
//     QvConnection conn;
//     conn.connectTcp(addr.c_str(), port, QvReceiver{"node1", PEER_KIND_SCHEDD}, 5, qv_sender_identity());
//     Job* job = qvtest::buildDirectJob(jcf, dir, "name", "ref tag");
//     qvtest::DirectReply r;
//     qvtest::DirectOutcome o = qvtest::submitDirect(conn, job, jcf, &r);
//     job->rel_ref("ref tag");
//     qvtest::endDirectSession(conn);                 // when done with the connection
#ifndef QVTEST_DIRECT_SUBMIT_H
#define QVTEST_DIRECT_SUBMIT_H

#include <functional>
#include <string>

#include "qvtest/config_writer.h"

class Job;
class QvConnection;

namespace qvtest {

// The one-machine cluster direct clients talk to (machine "node1" at addr): the substitutions
// for the templates config/Quorv_config.one and config/admin.one, with this process's user as
// the daemons' user and administrator and the other daemons' ports fixed.
Substitutions directClusterSubstitutions(const std::string& top, const std::string& addr,
                                         const std::string& mungeSocket, int scheddPort,
                                         int statusPort, int cmPort);

// Route flag of a client's transaction to the schedd (or'ed with the command number).
extern const unsigned int kDirectFlagToSchedd;

// Makes this process's sender identity that of a client on machine "node1" at addr.
void useDirectSenderIdentity(const std::string& addr);

// A one-step serial job whose executable is the job command file jcf itself (what qvsubmit
// builds for a file without an executable line), initial directory dir. The job holds one
// reference taken with refTag: release it with job->rel_ref(refTag).
Job* buildDirectJob(const std::string& jcf, const std::string& dir, const char* jobName,
                    const char* refTag);

// What one exchange saw: the job number GetJobid handed out (-1 none) and the last JobArrived
// reply read (-1 when the exchange broke off before one).
struct DirectReply {
    int number = -1;
    int ack = -1;
};

enum class DirectOutcome {
    BrokeOff,    // the exchange broke off (write or read failed, or no job number)
    Refused,     // the first JobArrived reply was not 1; ack holds it
    Answered,    // the second JobArrived reply was read; ack holds it
};

// One GetJobid + JobArrived exchange on an open connection: numbers job with the handed-out
// number, sends it and (not for an interactive job) the job command file, reads the replies
// into *out. onNumber, when
// given, is called as soon as GetJobid's number is known. errorText, when given, receives the
// schedd's text that follows a second reply of 2.
DirectOutcome submitDirect(QvConnection& conn, Job* job, const std::string& jcf, DirectReply* out,
                           const std::function<void(int)>& onNumber = {},
                           std::string* errorText = nullptr);

// Ends the transaction sequence on conn (header 0); false when it cannot be written.
bool endDirectSession(QvConnection& conn);

}  // namespace qvtest

#endif
