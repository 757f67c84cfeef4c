// Job and Step members of the job queue.
//
// These members encode a record with the route flag 0x26000000 into a memory stream and
// hand the bytes to the opaque core (storeJob, updateJob, updateStep, fetchStep, scanJobs,
// terminateJob). The record classes and their codecs come with the object model; until they
// are part of the build, each member answers its failure result and says so once, so that a
// caller takes its own failure path instead of assuming the record was written.
#include <atomic>

#include "qvapi/base/dprintf.h"
#include "qvapi/job_queue.h"

namespace {

void notYet(std::atomic<bool>& said, const char* op) {
    if (!said.exchange(true)) dprintfx(D_ALWAYS, "%s: not supported yet\n", op);
}

std::atomic<bool> s_storeJob{false}, s_storeStep{false}, s_updateJob{false}, s_updateStep{false},
    s_fetch{false}, s_scan{false}, s_terminate{false};

}  // namespace

int JobQueue::store(Job&, int) {
    notYet(s_storeJob, "JobQueue::store(Job&, int)");
    return -1;
}

int JobQueue::store(Job* job, int flag) {
    if (job == nullptr) return -1;
    return store(*job, flag);
}

int JobQueue::store(Step&) {
    notYet(s_storeStep, "JobQueue::store(Step&)");
    return -1;
}

int JobQueue::store(Step* step) {
    if (step == nullptr) return -1;
    return store(*step);
}

int JobQueue::update(Job&) {
    notYet(s_updateJob, "JobQueue::update(Job&)");
    return -1;
}

int JobQueue::update(Job* job) {
    if (job == nullptr) return -1;
    return update(*job);
}

int JobQueue::update(Step&) {
    notYet(s_updateStep, "JobQueue::update(Step&)");
    return -1;
}

int JobQueue::update(Step* step) {
    if (step == nullptr) return -1;
    return update(*step);
}

int JobQueue::fetch(Step&) {
    notYet(s_fetch, "JobQueue::fetch(Step&)");
    return -1;
}

int JobQueue::scan(int (*)(Job*)) {
    notYet(s_scan, "JobQueue::scan(int (*)(Job*))");
    return -1;
}

int JobQueue::terminate(Job&) {
    notYet(s_terminate, "JobQueue::terminate(Job&)");
    return -1;
}

int JobQueue::terminate(Job* job) {
    if (job == nullptr) return -1;
    return terminate(*job);
}
