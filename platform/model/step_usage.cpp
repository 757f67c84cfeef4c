// What a step yields when it ends: its fair-share record, and the SMT setting its machines
// report (which nothing in this build acts on).
#include <atomic>
#include <ctime>

#include "fair_share_hashtable.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/fair_share.h"

FairShareHashtable* Step::getFairShareData(const char* label, int)
{
    Job* j = job();
    if (j == nullptr || j->owner.empty())
        return nullptr;
    // Used CPU in seconds: the step's usage totals as the last recalculation left them.
    double cpu = static_cast<double>(usage_total_utime_usec + usage_total_stime_usec) / 1e6;
    long long now = static_cast<long long>(time(nullptr));
    FairShareHashtable* t = new FairShareHashtable(step_id.data());
    const char* who = label != nullptr ? label : "Step::getFairShareData";
    t->lock_for_write(who);
    t->do_insert(j->owner, new FairShareData(j->owner.data(), 0, cpu, now), who);
    if (!j->group.empty()) {
        string key = string("group:") + j->group;
        t->do_insert(key, new FairShareData(key.data(), 0, cpu, now), who);
    }
    t->release_lock(who);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: step %s used %.2f CPU seconds for %s.\n", who, step_id.data(), cpu,
             j->owner.data());
    return t;
}

void Step::updateSmtStatus(const string&, int)
{
    static std::atomic<bool> said(false);
    if (!said.exchange(true))
        dprintfx(D_FULLDEBUG, "Step::updateSmtStatus: SMT settings are not switched by this build.\n");
}
