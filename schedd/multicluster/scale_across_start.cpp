// The start of a scale-across step: the main central manager's start order (110) names the
// clusters taking part, each cluster's central manager sends the machines it assigned
// (local_resources.cpp), and once every cluster has sent some and all report the step's
// dispatch time the step starts on all of them. Until then a resource wait timer runs; when
// it runs out first the step is vacated.
#include <strings.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "event.h"
#include "hier_fanout.h"
#include "qm_cluster_attribute.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/records.h"
#include "qvapi/thread.h"
#include "qvapi/timer.h"
#include "schedd_step.h"

namespace {

// Marks a step whose start order has arrived but whose start has not been carried out.
// dispatchScaleAcross sets it, startScaleAcrossStep clears it after the start, and the timer
// thread vacates the step only while it is set.
const int kScaleAcrossDispatch = 0x40000;

// Cluster names are compared without regard to case, so "East" in the order matches "EAST" in the
// step. An empty list matches nothing, which makes dispatchScaleAcross remove every cluster.
bool named(Vector<string>& names, const string& cluster)
{
    for (int i = 0; i < names.size(); i++)
        if (strcasecmp(names[i].data(), cluster.data()) == 0)
            return true;
    return false;
}

}  // namespace

// ---- the step's side ----

bool QmStep::allClustersHaveMachines()
{
    // A step without a cluster list has nothing to wait for and counts as ready. A single cluster
    // with no attribute or no machines is enough for false.
    if (cluster_list == nullptr)
        return true;
    QmStepClusterCursor cur = nullptr;
    while (QmStepClusterList::AttributedAssociation* a = cluster_list->associations.next(cur))
        if (a->attribute == nullptr || a->attribute->machines.associations.count == 0)
            return false;
    return true;
}

bool QmStep::matchingDispatchTimes()
{
    static const char* const fn = "Boolean QmStep::matchingDispatchTimes()";
    if (cluster_list == nullptr)
        return true;
    // The loop goes on after a mismatch so that each deviating cluster gets its own log line. A
    // cluster without an attribute counts as dispatch time 0, which matches only a step whose own
    // time is 0.
    bool ok = true;
    QmStepClusterCursor cur = nullptr;
    while (QmStepClusterList::AttributedAssociation* a = cluster_list->associations.next(cur)) {
        int theirs = a->attribute != nullptr ? a->attribute->dispatch_time : 0;
        if (theirs == dispatch_time)
            continue;
        dprintfx(D_ALWAYS,
                 "%s: Dispatch time (%s) sent by cluster %s for step %s is inconsistent with the step dispatch time "
                 "(%s).\n",
                 fn, qm_dispatch_time_text(theirs).data(), a->object != nullptr ? a->object->id_.data() : "", step_id.data(),
                 qm_dispatch_time_text(dispatch_time).data());
        ok = false;
    }
    return ok;
}

void QmStep::moveMasterMachineToFront()
{
    // The master task runs on the step's first machine.
    AttributedList<QvMachine, Status>::cursor_t mc = nullptr;
    auto* first = machines.associations.next(mc);
    QvMachine* master = first != nullptr ? first->object : nullptr;
    if (master == nullptr || cluster_list == nullptr)
        return;
    QmStepClusterCursor cur = nullptr;
    while (QmStepClusterList::AttributedAssociation* a = cluster_list->associations.next(cur)) {
        // The call is both the search and the first half of the work: where it succeeds, the
        // master machine is already first within that cluster, and only the cluster itself is left
        // to move.
        if (a->attribute == nullptr || !a->attribute->moveMachineToFront(master))
            continue;
        // Takes out the association that next just returned and puts it back at the head through a
        // new cursor. The list has changed under cur, so the function returns at once instead of
        // continuing the loop.
        cluster_list->associations.delete_next(cur);
        QmStepClusterCursor front = nullptr;
        cluster_list->associations.insert_first(a, front);
        return;
    }
}

// ---- the daemon's side ----

int QmDaemon::dispatchScaleAcross(QvStream& s, ScheddStep* ss, QmStep* qs, Vector<string>& names)
{
    static const char* const fn = "int QmDaemon::dispatchScaleAcross(QvStream&, ScheddStep*, QmStep*, Vector<string>&)";
    // Stays 1 when the step still has to wait for machines; otherwise the result of
    // startScaleAcrossStep replaces it.
    int result = 1;
    // 1.
    qs->flags |= kScaleAcrossDispatch;
    // 2.
    std::vector<QvMCluster*> removed;
    QmStepClusterCursor cur = nullptr;
    for (QvMCluster* c = qs->firstStepCluster(cur); c != nullptr; c = qs->nextStepCluster(cur)) {
        if (named(names, c->id_)) {
            dprintfx(D_TESSEL, "%s: Dispatching step %s on cluster %s.\n", fn, ss->id(), c->id_.data());
        } else {
            dprintfx(D_TESSEL, "%s: Removing cluster %s from step %s.\n", fn, c->id_.data(), ss->id());
            // Removal is put off until the loop is done, so the list does not change under the
            // cursor. The reference keeps the cluster usable for tellCM after the step has let go
            // of it.
            c->get_ref(fn);
            removed.push_back(c);
        }
    }
    // 3. Each cluster is held until it has been told.
    qs->removeStepClusters(removed);
    for (QvMCluster* c : removed) {
        dprintfx(D_TESSEL, "%s: Sending REMOVED status to cluster %s for step %s.\n", fn, c->id_.data(), ss->id());
        tellCM(ss, 10, c);
        c->rel_ref(fn);
    }
    // 4.
    if (qs->allClustersHaveMachines()) {
        // Cancelled before the start, so that a thread waiting since an earlier order finds a
        // timer that did not run out and leaves the step alone.
        qs->cancelSATimer();
        // The stream's route flag is 0 only while the step is started. The saved value is put back
        // so that the caller finds its stream as it left it.
        unsigned int flag = s.route_flag;
        s.setRouteFlag(0);
        result = startScaleAcrossStep(ss, qs);
        s.setRouteFlag(flag);
    } else {
        // 5.
        qs->startSATimer(ss);
        storeStep(ss, fn);
    }
    return result;
}

int QmDaemon::startScaleAcrossStep(ScheddStep* ss, QmStep* qs)
{
    static const char* const fn = "int QmDaemon::startScaleAcrossStep(ScheddStep*, QmStep*)";
    // 1.-2.
    if (!qs->matchingDispatchTimes()) {
        vacateStep(ss);
        return -1;
    }
    // 3.
    dprintfx(D_TESSEL, "%s: All clusters are ready to start step %s.\n", fn, ss->id());
    qs->verify_content();
    // Comes before initiateStepStart so that the start already sees the master's cluster at the
    // head of the list.
    qs->moveMasterMachineToFront();
    int rc = initiateStepStart(ss, qs);
    // Cleared whatever the start returned: the order has been used, and a late timer must not act
    // on it. The clusters are told only after a result of 1.
    qs->flags &= ~kScaleAcrossDispatch;
    if (rc == 1)
        tellCM(ss, 1, static_cast<QvMCluster*>(nullptr));
    return rc;
}

// ---- the resource wait timer ----

void QmStep::startSATimer(ScheddStep* ss)
{
    static const char* const fn = "void QmStep::startSATimer(ScheddStep*)";
    static const char* const start =
        "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";
    if (sa_timer == nullptr)
        sa_timer = new Timer();
    // A thread still waiting for an earlier arming wakes and lets its event go.
    if (sa_timer->armed())
        sa_timer->cancel();
    Event* ev = new Event();
    // Computed in 64 bits and capped because enable takes an int. 300 seconds give 300000, while
    // 3000000 seconds would give 3000000000 and are cut to 2147483647.
    long long ms = static_cast<long long>(qv_multicluster_timeout()) * 1000;
    if (ms > 0x7fffffff)
        ms = 0x7fffffff;
    if (sa_timer->enable(static_cast<int>(ms), ev) != 1) {
        // No thread exists yet and no step reference has been taken, so the event is all there is
        // to clean up.
        delete ev;
        return;
    }
    sa_event = ev;
    // This reference belongs to the new thread, which releases it as its last act. If the thread
    // cannot be started, it is released below instead.
    ss->get_stepRef(fn);
    string name = string("Scale across timer for step ") + step_id;
    // Thread::start takes a char*, so the name is copied into a writable buffer, including its
    // terminating zero.
    std::vector<char> buf(name.data(), name.data() + std::strlen(name.data()) + 1);
    int rc = Thread::start(ThreadAttrs::defaults(), &QmStep::scaleAcrossTimerThread, ss, ev, 0, buf.data());
    if (rc < 0 && rc != -99) {
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", start,
                 Thread::active_thread_count(), strerror(-rc));
        // The timer was armed with this event, so it is disarmed before the event is deleted.
        sa_timer->cancel();
        sa_event = nullptr;
        delete ev;
        dprintfx(D_ALWAYS, "%s: Cannot start scale across timer thread for step %s.\n", fn, step_id.data());
        ss->rel_stepRef(fn);
        return;
    }
    if (dprintf_flag_is_set(D_THREAD))
        dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", start,
                 Thread::active_thread_count());
    dprintfx(D_TESSEL, "%s: Step %s waits up to %lld seconds for the resources of its clusters.\n", fn,
             step_id.data(), ms / 1000);
}

void QmStep::cancelSATimer()
{
    // Only disarms the timer. The event is left alone because the waiting thread deletes it after
    // waking.
    if (sa_timer != nullptr)
        sa_timer->cancel();
}

void QmStep::scaleAcrossTimerThread(void* step, void* event)
{
    static const char* const fn = "static void QmStep::scaleAcrossTimerThread(void*)";
    ScheddStep* ss = static_cast<ScheddStep*>(step);
    Event* ev = static_cast<Event*>(event);
    QmStep* qs = ss != nullptr ? dynamic_cast<QmStep*>(ss->step) : nullptr;
    // scaleAcrossTimer takes over the event and deletes it. Without a QmStep nobody waits on it,
    // so it is deleted here.
    if (qs != nullptr)
        qs->scaleAcrossTimer(ss, ev);
    else
        delete ev;
    // Must stay last, since scaleAcrossTimer locks and unlocks ss and the step has to exist until
    // then.
    if (ss != nullptr)
        ss->rel_stepRef(fn);
}

void QmStep::scaleAcrossTimer(ScheddStep* ss, Event* ev)
{
    static const char* const fn = "void QmStep::scaleAcrossTimer(ScheddStep*)";
    // 1. No lock is held while waiting.
    ev->wait();
    // 2. The event is this thread's: the next arming makes its own.
    ss->Lock(fn);
    // While this thread was waking, the timer may have been armed again and sa_event may point to
    // a newer event. Only its own pointer is cleared, so the newer one survives.
    if (sa_event == ev)
        sa_event = nullptr;
    delete ev;
    // 3. Only a timer that ran out, while the start order still waits.
    if (sa_timer == nullptr || sa_timer->expired() != 1) {
        // Both conditions are checked under the step's lock, since the last machines may have
        // arrived between the timer running out and the lock being granted. In that case neither
        // branch acts and the step is not vacated.
        dprintfx(D_TESSEL, "%s: Resource wait timer of step %s cancelled.\n", fn, step_id.data());
    } else if ((flags & kScaleAcrossDispatch) != 0 && !allClustersHaveMachines()) {
        dprintfx(D_ALWAYS, "%s: Step %s timed out waiting for resources.\n", fn, step_id.data());
        if (QmDaemon::theQmDaemon != nullptr)
            QmDaemon::theQmDaemon->vacateStep(ss);
    }
    // 4.
    ss->UnLock(fn);
}
