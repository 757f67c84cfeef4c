// GetJobid / JobArrived exchange with the schedd for tests and benchmarks.
#include "qvtest/direct_submit.h"

#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include "job_step.h"
#include "qvapi/credential.h"
#include "qvapi/net_file.h"
#include "qvapi/net_framework.h"
#include "qvapi/step_parts.h"
#include "stream.h"

namespace qvtest {

// Combined with the transaction number in each header: with 30 it gives 0x1200001e. The closing
// header uses it alone.
const unsigned int kDirectFlagToSchedd = (1u << 28) | (2u << 24);

// Supplies the same placeholder names as LocalCluster::writeConfig, for callers that choose their
// own directory, address and ports. The user and the administrator are both the current user.
Substitutions directClusterSubstitutions(const std::string& top, const std::string& addr,
                                         const std::string& mungeSocket, int scheddPort,
                                         int statusPort, int cmPort)
{
    struct passwd* pw = getpwuid(geteuid());
    std::string me = pw != nullptr ? pw->pw_name : "root";
    return {{"TOP", top}, {"ADDR1", addr}, {"BIN", QV_TEST_BIN_DIR},
            {"QUORV_USER", me}, {"QUORV_ADMIN", me}, {"MUNGE_SOCKET", mungeSocket},
            {"SCHEDD_STREAM_PORT", std::to_string(scheddPort)},
            {"SCHEDD_STATUS_PORT", std::to_string(statusPort)},
            {"CM_PORT", std::to_string(cmPort)}, {"STARTD_STREAM_PORT", "9611"},
            {"MASTER_STREAM_PORT", "9616"}};
}

// Starts from the present identity and changes three fields, so the others keep their values. The
// change applies to the whole process.
void useDirectSenderIdentity(const std::string& addr)
{
    QvSenderIdentity id = qv_sender_identity();
    id.kind = 1;
    id.machine = "node1";
    id.source_addr = addr.c_str();
    qv_set_sender_identity(id);
}

// Builds a job with one step, one node and one task in memory, using jcf as the executable. The
// schedd host, job number and ids are missing until submitDirect gets them from the schedd. The
// caller receives the job with a reference held under refTag and has to release it.
Job* buildDirectJob(const std::string& jcf, const std::string& dir, const char* jobName,
                    const char* refTag)
{
    Job* job = Job::allocate();
    job->get_ref(refTag);
    Credential* cred = new Credential;
    cred->fromUid(static_cast<int>(getuid()));
    cred->gid = static_cast<int>(getgid());
    cred->submitting_host = "node1";
    job->credential(*cred);
    job->job_name = jobName;
    job->job_type = 0;
    job->submit_time = static_cast<int>(time(nullptr));
    job->submit_host = "node1";
    job->executables.insert(string(jcf.c_str()));
    Step* s = Step::allocate();
    s->number = 0;
    s->step_name = "0";
    s->job_type = 0;
    StepVars& v = s->stepVars();
    v.initial_dir = dir.c_str();
    v.std_in = "/dev/null";
    v.std_out = "/dev/null";
    v.std_err = "/dev/null";
    v.notification = 3;
    Node* node = new Node;
    Task* t = new Task;
    t->type = 2;
    t->task_vars.executable = jcf.c_str();
    t->task_vars.executable_index = 0;
    UiLink<Task>* tc = nullptr;
    node->tasks.insert_last(t, tc);
    UiLink<Node>* nc = nullptr;
    s->nodes.insert_last(node, nc);
    job->addStep(s);
    return job;
}

// Two exchanges on one connection: 30 fetches a host and job number, then 34 sends the job and its
// file. BrokeOff means a failed read or write, or a negative number; Refused means the job itself
// was turned down. Answered only says that the final reply arrived, so the caller must still look
// at out->ack.
DirectOutcome submitDirect(QvConnection& conn, Job* job, const std::string& jcf, DirectReply* out,
                           const std::function<void(int)>& onNumber, std::string* errorText)
{
    const unsigned int flag = kDirectFlagToSchedd;
    QvStream& s = *conn.stream();
    if (!conn.writeHeader(30, flag | 30) || !s.endofrecord(1))
        return DirectOutcome::BrokeOff;
    string host;
    int number = -1;
    s.decode();
    if (!s.route(host) || !xdr_int(s.xdr(), &number))
        return DirectOutcome::BrokeOff;
    s.skiprecord();
    if (number < 0)
        return DirectOutcome::BrokeOff;
    // Handed out before the job is sent, so the caller knows the number even if the connection
    // breaks later.
    out->number = number;
    if (onNumber)
        onNumber(number);
    job->schedd_host = host;
    job->number = number;
    job->queue_key = number;
    job->id = host + string::format(".%d", number);
    // Step ids are made only now, after the job has its number and id.
    UiLink<Step>* cur = nullptr;
    for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur))
        st->createId();
    if (!conn.writeHeader(34, flag | 34))
        return DirectOutcome::BrokeOff;
    // The job is routed under the same flag that its header announced.
    s.setRouteFlag(flag | 34);
    Element* e = job;
    if (!s.route(e) || !s.endofrecord(1))
        return DirectOutcome::BrokeOff;
    int reply = -1;
    s.decode();
    if (!xdr_int(s.xdr(), &reply))
        return DirectOutcome::BrokeOff;
    s.skiprecord();
    // Anything but 1 ends the exchange before the file is sent.
    if (reply != 1) {
        out->ack = reply;
        return DirectOutcome::Refused;
    }
    // An interactive job sends no files.
    s.encode();
    if (job->job_type != 1 && NetFile::send_file(s, jcf.c_str()) < 0)
        return DirectOutcome::BrokeOff;
    // A peer at version 100 or higher gets a second round: the value 1 in a record of its own,
    // then the same file again.
    if (job->job_type != 1 && s.peer_version() >= 100) {
        int more = 1;
        s.encode();
        if (!xdr_int(s.xdr(), &more) || !s.endofrecord(1) || NetFile::send_file(s, jcf.c_str()) < 0)
            return DirectOutcome::BrokeOff;
    }
    s.decode();
    reply = -1;
    if (!xdr_int(s.xdr(), &reply))
        return DirectOutcome::BrokeOff;
    // Reply 2 is followed by a message in the same record, so it has to be read before skiprecord
    // drops the rest.
    if (reply == 2 && errorText != nullptr) {
        string text;
        s.route(text);
        *errorText = text.data();
    }
    s.skiprecord();
    out->ack = reply;
    return DirectOutcome::Answered;
}

// True means that the closing header was written; the result of ending the record isn't checked.
bool endDirectSession(QvConnection& conn)
{
    if (!conn.writeHeader(0, kDirectFlagToSchedd))
        return false;
    conn.stream()->endofrecord(1);
    return true;
}

}  // namespace qvtest
