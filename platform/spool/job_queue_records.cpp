// Job and Step members of the job queue.
//
// A record body is the XDR form of the record (Context::route: type, sub type, the
// (code, element) pairs, the end code) written with the route flag 0x26000000 into a memory
// stream and closed with one end of record. The job record is encoded with JobQueueJobOnly
// in force, so it carries the job without its steps; every step is a record of its own. The
// scan rebuilds a job the other way round: the job record into a new job of the job factory,
// then each step record into a new step of the step factory, attached in step-number order.
#include <cerrno>
#include <string>

#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/job_queue.h"
#include "qvapi/xdr_stream.h"

// ---------------------------------------------------------------- job record switch

namespace {
thread_local const QvStream* t_jobOnly = nullptr;
}

JobQueueJobOnly::JobQueueJobOnly(const QvStream& s) : saved_(t_jobOnly) { t_jobOnly = &s; }

JobQueueJobOnly::~JobQueueJobOnly() { t_jobOnly = saved_; }

bool JobQueueJobOnly::active(const QvStream& s) { return t_jobOnly == &s; }

// ---------------------------------------------------------------- codec

namespace {

const unsigned SPOOL_FLAG = 0x26000000u;

// Records a failure that is the caller's, not the spool's: nothing is written, the error
// callback does not run.
int refuse(const char* function, const std::string& what) {
    std::string text = std::string(function) + ": " + what;
    JobQueue::err.set(EINVAL, text.c_str());
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    return -1;
}

bool encodeRecord(Element* e, bool jobOnly, std::string& body) {
    QvMemoryStream out;
    out.route_flag = SPOOL_FLAG;
    int ok;
    if (jobOnly) {
        JobQueueJobOnly only(out);
        ok = out.route(e);
    } else {
        ok = out.route(e);
    }
    if (!ok || !out.endofrecord(TRUE)) return false;
    body.assign(out.data() != nullptr ? out.data() : "", out.size());
    return true;
}

// Decodes body into target: an existing object in place, or (target null) a new one of the
// type in the body, made through the factories.
template <class T>
bool decodeRecord(const std::string& body, T*& target) {
    if (body.empty()) return false;
    // The body outlives the decode: it is read in place.
    QvMemoryStream in(body.data(), static_cast<unsigned>(body.size()), QV_BORROWED);
    in.route_flag = SPOOL_FLAG;
    return Element::route_decode(in, target) != 0;
}

std::string jobKeyText(int key) { return "J" + std::to_string(key); }
std::string stepKeyText(int key, int step) { return "S" + std::to_string(key) + "." + std::to_string(step); }

// The key of a step's records, or -1 (function names the caller in the refusal).
int stepQueueKey(Step& step, const char* function) {
    Job* job = step.job();
    if (job == nullptr) {
        refuse(function, std::string("step ") + step.step_id.data() + " belongs to no job");
        return -1;
    }
    if (job->queue_key <= 0) {
        refuse(function, std::string("job ") + job->id.data() + " has no job queue key");
        return -1;
    }
    return job->queue_key;
}

int writeStep(JobQueue& q, Step& step, const char* function) {
    int key = stepQueueKey(step, function);
    if (key < 0) return -1;
    std::string body;
    if (!encodeRecord(&step, false, body))
        return refuse(function, "cannot encode step " + std::string(step.step_id.data()));
    return q.updateStep(key, step.number, body, function);
}

}  // namespace

// ---------------------------------------------------------------- members

int JobQueue::store(Job& job, int flag) {
    const char* function = "JobQueue::store";
    if (job.queue_key <= 0) return refuse(function, std::string("job ") + job.id.data() + " has no job queue key");
    std::string body;
    if (!encodeRecord(&job, true, body))
        return refuse(function, "cannot encode job " + std::string(job.id.data()));
    std::vector<SpoolStepBody> steps;
    if (flag != 0) {
        UiLink<Step>* cur = nullptr;
        for (Step* s = job.firstStep(cur); s != nullptr; s = job.nextStep(cur)) {
            SpoolStepBody sb;
            sb.number = s->number;
            if (!encodeRecord(s, false, sb.body))
                return refuse(function, "cannot encode step " + std::string(s->step_id.data()));
            for (const SpoolStepBody& other : steps)
                if (other.number == sb.number)
                    return refuse(function, "job " + std::string(job.id.data()) + " has two steps numbered " +
                                                std::to_string(sb.number));
            steps.push_back(std::move(sb));
        }
    }
    return storeJob(job.queue_key, body, steps, function);
}

int JobQueue::store(Job* job, int flag) {
    if (job == nullptr) return refuse("JobQueue::store", "no job");
    return store(*job, flag);
}

int JobQueue::store(Step& step) { return writeStep(*this, step, "JobQueue::store"); }

int JobQueue::store(Step* step) {
    if (step == nullptr) return refuse("JobQueue::store", "no step");
    return store(*step);
}

int JobQueue::update(Job& job) {
    const char* function = "JobQueue::update";
    if (job.queue_key <= 0) return refuse(function, std::string("job ") + job.id.data() + " has no job queue key");
    std::string body;
    if (!encodeRecord(&job, true, body))
        return refuse(function, "cannot encode job " + std::string(job.id.data()));
    return updateJob(job.queue_key, body, function);
}

int JobQueue::update(Job* job) {
    if (job == nullptr) return refuse("JobQueue::update", "no job");
    return update(*job);
}

int JobQueue::update(Step& step) { return writeStep(*this, step, "JobQueue::update"); }

int JobQueue::update(Step* step) {
    if (step == nullptr) return refuse("JobQueue::update", "no step");
    return update(*step);
}

int JobQueue::fetch(Step& step) {
    const char* function = "JobQueue::fetch";
    int key = stepQueueKey(step, function);
    if (key < 0) return -1;
    std::string body;
    int rc = fetchStep(key, step.number, body);
    if (rc == RECORD_MISSING) return 1;
    if (rc == RECORD_UNDECODABLE) {
        dprintfx(D_ALWAYS, "JobQueue: record %s cannot be decoded (%s).\n", stepKeyText(key, step.number).c_str(),
                 "torn or damaged value");
        return -1;
    }
    if (rc != RECORD_OK) return -1;
    // A trial decode into a scratch step first, so that a body that does not decode leaves
    // the caller's step as it was.
    Step* scratch = new Step();
    bool ok = decodeRecord(body, scratch);
    Element::discard(scratch);
    Step* target = &step;
    if (!ok || !decodeRecord(body, target)) {
        dprintfx(D_ALWAYS, "JobQueue: record %s cannot be decoded (%s).\n", stepKeyText(key, step.number).c_str(),
                 "the body is not a step");
        return -1;
    }
    return 0;
}

namespace {

struct ScanContext {
    int (*fn)(Job*);
};

int rebuildJob(SpoolJobRecord& r, void* arg) {
    ScanContext* ctx = static_cast<ScanContext*>(arg);
    Job* job = nullptr;
    if (!decodeRecord(r.body, job)) {
        r.badKey = jobKeyText(r.key);
        r.badReason = "the body is not a job";
        return JobQueue::RECORD_UNDECODABLE;
    }
    if (job->queue_key != r.key) {
        r.badKey = jobKeyText(r.key);
        r.badReason = "the record holds job queue key " + std::to_string(job->queue_key);
        Element::discard(job);
        return JobQueue::RECORD_UNDECODABLE;
    }
    // A job record written with its steps inside: the step records are the ones that count.
    job->steps.clearList();
    for (const SpoolStepBody& sb : r.steps) {
        Step* step = nullptr;
        std::string why;
        if (!decodeRecord(sb.body, step)) {
            why = "the body is not a step";
        } else if (step->number != sb.number) {
            why = "the record holds step number " + std::to_string(step->number);
            Element::discard(step);
        }
        if (!why.empty()) {
            r.badKey = stepKeyText(r.key, sb.number);
            r.badReason = why;
            Element::discard(job);
            return JobQueue::RECORD_UNDECODABLE;
        }
        job->addStep(step);
    }
    // The callback's own results are only "go on" and "stop"; none of them may read as the
    // core's "undecodable".
    return ctx->fn(job) != 0 ? 1 : 0;
}

}  // namespace

int JobQueue::scan(int (*fn)(Job*)) {
    if (fn == nullptr) return refuse("JobQueue::scan", "no callback");
    ScanContext ctx{fn};
    return scanJobs(&rebuildJob, &ctx);
}

int JobQueue::terminate(Job& job) {
    const char* function = "JobQueue::terminate";
    if (job.queue_key <= 0) return refuse(function, std::string("job ") + job.id.data() + " has no job queue key");
    return terminateJob(job.queue_key, function);
}

int JobQueue::terminate(Job* job) {
    if (job == nullptr) return refuse("JobQueue::terminate", "no job");
    return terminate(*job);
}
