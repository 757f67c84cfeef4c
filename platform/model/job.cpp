// Job: construction, codec, steps and credentials.
#include "job_step.h"
#include "qvapi/job_queue.h"
#include "qvapi/records.h"
#include "qvapi/xdr_stream.h"
#include "record_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

typedef QvField<Job> F;
const F kFields[] = {
    qf<Job>(204, &Job::id),
    qf<Job>(205, &Job::number),
    qf<Job>(224, &Job::queue_key),
    qf<Job>(206, &Job::schedd_host),
    qf<Job>(203, &Job::job_name),
    qf<Job>(209, &Job::job_type),
    qf<Job>(207, &Job::submit_time),
    qf<Job>(208, &Job::submit_host),
    qf<Job>(210, &Job::api_port),
    qf<Job>(219, &Job::owner),
    qf<Job>(220, &Job::group),
    qf<Job>(221, &Job::executables),
    qf<Job>(211, &Job::is_remote, 180),
    qf<Job>(212, &Job::scheduling_cluster, 180),
    qf<Job>(213, &Job::submitting_cluster, 180),
    qf<Job>(214, &Job::submitting_user, 180),
    qf<Job>(215, &Job::sending_cluster, 180),
    qf<Job>(216, &Job::requested_cluster, 180),
    qf<Job>(222, &Job::cluster_input_files, 180),
    qf<Job>(223, &Job::cluster_output_files, 180),
};

const char* const kWhere = "virtual int Job::encode(QvStream&)";

Context* new_job() { return Job::allocate(); }

struct RegisterJob {
    RegisterJob() { context_factory()->add_context_allocator(30, new_job); }
} registerJob;

// Drops a counted credential reference.
void drop_credential(Credential*& c, const char* label)
{
    if (c != nullptr)
        c->rel_ref(label);
    c = nullptr;
}

}  // namespace

Job* (*Job::_allocFcn)() = nullptr;

Job* Job::allocate()
{
    if (_allocFcn != nullptr) {
        Job* j = _allocFcn();
        if (j != nullptr)
            return j;
    }
    return new Job();
}

Job::Job()
    : credential_(nullptr), submitting_credential_(nullptr), number(0), queue_key(0), job_type(0), submit_time(0),
      api_port(0), is_remote(0), cluster_info(nullptr)
{
    steps.ownsElements = 1;
    steps.locateOnDecode = 0;
}

Job::~Job()
{
    // The steps' back pointers go first: a step another holder keeps must not see this job.
    UiLink<Step>* cur = nullptr;
    while (Step* s = steps.list.next(cur))
        if (s->job_ == this)
            s->job_ = nullptr;
    steps.clearList();
    drop_credential(credential_, "virtual Job::~Job()");
    drop_credential(submitting_credential_, "virtual Job::~Job()");
    if (cluster_info != nullptr)
        cluster_info->rel_ref("virtual Job::~Job()");
}

string& Job::to_string(string& s)
{
    s = id;
    return s;
}

int Job::encode(QvStream& s)
{
    // Clients and the history file see the owner and group as texts, never the credential.
    if (credential_ != nullptr) {
        owner = credential_->user_name;
        group = credential_->group_name;
    }
    if (!qv_encode_fields(this, "Job", kFields, s, kWhere))
        return 0;
    // A transaction may keep the credentials off its stream (enableRoute).
    if (credential_ != nullptr && qv_attr_routes("Job", QV_JOB_CREDENTIAL, s) &&
        qv_transaction_routes(credential_) && !qv_route_context(s, QV_JOB_CREDENTIAL, credential_, kWhere))
        return 0;
    if (submitting_credential_ != nullptr && qv_attr_routes("Job", QV_JOB_SUBMITTING_CREDENTIAL, s) &&
        qv_transaction_routes(submitting_credential_) &&
        !qv_route_context(s, QV_JOB_SUBMITTING_CREDENTIAL, submitting_credential_, kWhere))
        return 0;
    if (cluster_info != nullptr && qv_attr_routes("Job", QV_JOB_CLUSTER_INFO, s, 180) &&
        !qv_route_context(s, QV_JOB_CLUSTER_INFO, cluster_info, kWhere))
        return 0;
    // The steps last, so that a decoded step finds its job complete. The job record of the
    // job queue leaves them out: each step has a record of its own there.
    if (!JobQueueJobOnly::active(s) && qv_attr_routes("Job", QV_JOB_STEPS, s) &&
        !qv_route_context(s, QV_JOB_STEPS, &steps, kWhere))
        return 0;
    return 1;
}

int Job::decode(QV_Specification code, QvStream& s)
{
    switch (code) {
    case QV_JOB_STEPS: {
        int ok = qv_decode_into(s, &steps);
        UiLink<Step>* cur = nullptr;
        while (Step* st = steps.list.next(cur))
            st->job_ = this;
        return ok;
    }
    case QV_JOB_CREDENTIAL:
    case QV_JOB_SUBMITTING_CREDENTIAL: {
        Context* c = qv_decode_new(s);
        if (c == nullptr)
            return 0;
        Credential* cred = dynamic_cast<Credential*>(c);
        if (cred == nullptr) {
            Element::discard(c);
            return 0;
        }
        if (code == QV_JOB_CREDENTIAL)
            credential(*cred);
        else
            submittingCredential(*cred);
        return 1;
    }
    case QV_JOB_CLUSTER_INFO: {
        Context* c = qv_decode_new(s);
        ClusterInfo* ci = dynamic_cast<ClusterInfo*>(c);
        if (ci == nullptr) {
            if (c != nullptr)
                Element::discard(c);
            return 0;
        }
        ci->get_ref("virtual int Job::decode(QV_Specification, QvStream&)");
        if (cluster_info != nullptr)
            cluster_info->rel_ref("virtual int Job::decode(QV_Specification, QvStream&)");
        cluster_info = ci;
        return 1;
    }
    default:
        return Context::decode(code, s);
    }
}

Element* Job::fetch(QV_Specification code)
{
    switch (code) {
    case QV_JOB_CREDENTIAL: return credential_;
    case QV_JOB_SUBMITTING_CREDENTIAL: return submitting_credential_;
    case QV_JOB_STEPS: return &steps;
    case QV_JOB_CLUSTER_INFO: return cluster_info;
    default: return qv_fetch_fields(this, kFields, code);
    }
}

int Job::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    if (qv_insert_fields(this, kFields, code, e) < 0)
        Element::discard(e);
    return 1;
}

int Job::verify_content() { return id.empty() ? 0 : 1; }
int Job::decode_field(QV_Specification code, QvStream& s) { return qv_decode_fields(this, kFields, code, s); }


int Job::routeFastPath(QvStream& s) { return s.route(id) && s.route(number); }

Step* Job::getFirstCoscheduleStep(UiLink<JobStep>*& cur)
{
    cur = nullptr;
    return getNextCoscheduleStep(cur);
}

Step* Job::getNextCoscheduleStep(UiLink<JobStep>*& cur)
{
    // The cursor walks the step list; its links hold Steps, which are JobSteps.
    UiLink<Step>* c = reinterpret_cast<UiLink<Step>*>(cur);
    Step* s = steps.list.next(c);
    while (s != nullptr && (s->flags & QV_STEP_FLAG_COSCHEDULE) == 0)
        s = steps.list.next(c);
    cur = reinterpret_cast<UiLink<JobStep>*>(c);
    return s;
}

void Job::addStep(Step* s)
{
    if (s == nullptr)
        return;
    UiLink<Step>* cur = nullptr;
    steps.insert_last(s, cur);
    s->job_ = this;
}

// Job::resolveRemoteClusterFiles is in cluster_file_names.cpp.

int Job::writeJobToFile(const char* path)
{
    if (path == nullptr)
        return 0;
    QvMemoryStream out;
    out.route_flag = QV_ROUTE_FLAG_SPOOL;
    Element* self = this;
    if (!out.route(self) || !out.endofrecord(TRUE))
        return 0;
    // Written with the caller's effective identity into a directory that others may share:
    // a stale entry is removed only when it is a regular file of that identity, and the new
    // file is never reached through a link.
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || ::unlink(path) != 0) {
            errno = EEXIST;
            return 0;
        }
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    const char* p = out.data();
    unsigned left = out.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        p += n;
        left -= static_cast<unsigned>(n);
    }
    return ::close(fd) == 0 ? 1 : 0;
}
