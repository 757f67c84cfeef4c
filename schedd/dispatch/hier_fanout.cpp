// The fan-out of start orders and job commands: sendStartOrders, hierarchicalJobStart,
// sendCommands with the per-machine sort (getDestinationNodes), both sendHierJobCmd and
// QmStep::getStartdNodes.
//
// The callers hold the step's write lock while machines are sorted and payloads built; the
// communique then belongs to its own thread ("HierarchicalCommunique::rootSend"), which
// reports the machines it could not serve to the payload's reportFailure (hier_payloads.cpp).
// A scale-across step gets one start order, one job command and one machine list per cluster
// of its cluster list; any other step one of each.
#include <cstring>
#include <ctime>

#include "hier_fanout.h"
#include "job_start.h"
#include "qm_daemon.h"
#include "qm_cluster_attribute.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/hier_communique.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/status.h"
#include "qvapi/thread.h"
#include "schedd_machine.h"
#include "schedd_payloads.h"
#include "schedd_step.h"

namespace {

// A step with this flag gets no start orders, and a remove therefore has no order to send to its
// machines either.
const int kNoAllocate = 0x20000;
const char* const kThreadStart = "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";

// A missing step or job counts as not interactive, so callers need no null checks of their own.
bool interactive_job(ScheddStep* ss)
{
    Step* st = ss != nullptr ? ss->step : nullptr;
    Job* j = st != nullptr ? st->job() : nullptr;
    return j != nullptr && j->job_type == 1;
}

// Starts the communique's thread; on failure the communique is deleted here.
void start_send(HierarchicalCommunique* hc)
{
    // On success the communique belongs to its thread and may already be gone, so neither this
    // function nor its callers may touch it after this call.
    int rc = 0;
    if (!hc->rootSend(&rc)) {
        // rc holds a negated errno, hence strerror(-rc). The value -99 is the one failure that is
        // not logged here; the communique is deleted all the same.
        if (rc != -99)
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     kThreadStart, Thread::active_thread_count(), strerror(-rc));
        delete hc;
        return;
    }
    if (dprintf_flag_is_set(D_THREAD))
        dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", kThreadStart,
                 Thread::active_thread_count());
}

string originator_name()
{
    return string(qv_local_hostname());
}

// Index of m in the step's machine array, or -1.
int machine_index(ScheddStep* ss, QvMachine* m)
{
    // Compares addresses, not names: another object for the same host is not found.
    for (int i = 0; i < ss->machineCount(); i++)
        if (ss->machines[i] == m)
            return i;
    return -1;
}

// The states in which a remove or vacate is actually sent to the startd; getDestinationNodes
// handles the settled states before it asks this.
bool active_state(int s)
{
    return (s >= 1 && s <= 4) || (s >= 18 && s <= 20);
}

}  // namespace

// Takes over hc, whether or not the thread starts. The originator has to be set first because the
// thread may use the communique at once.
void qm_hier_send_from_schedd(HierarchicalCommunique* hc)
{
    hc->originator(originator_name());
    start_send(hc);
}

// ---- start orders ----

void QmDaemon::sendStartOrders(ScheddStep* ss, QmStep* qs)
{
    if (ss == nullptr || qs == nullptr)
        return;
    // No order leaves for such a step; if its job is interactive, tellISS is called so that the
    // launcher's side still hears of it.
    if ((qs->flags & kNoAllocate) != 0) {
        dprintfx(D_SCHEDD, "JOB_START: Step %s starting remove for NO_ALLOCATE job.\n", ss->id());
        if (interactive_job(ss))
            tellISS(ss);
        return;
    }
    if (qs->isScaleAcross()) {
        // Marks the order of the first cluster served. It is cleared after an order has been
        // handed on, not when a cluster is skipped: with clusters A (no attribute), B and C, B
        // gets 1 and C gets 0.
        int first = 1;
        QmStepClusterCursor cur = nullptr;
        for (QvMCluster* c = qs->firstStepCluster(cur); c != nullptr; c = qs->nextStepCluster(cur)) {
            QmClusterAttribute* attr = qs->clusterAttribute(cur);
            if (attr == nullptr)
                continue;
            Vector<string> names;
            AttributedList<QvMachine, Status>::cursor_t mc = nullptr;
            while (auto* a = attr->machines.associations.next(mc))
                if (a->object != nullptr)
                    names.insert(a->object->getMyName());
            hierarchicalJobStart(ss, qs, names, first, c);
            first = 0;
        }
        return;
    }
    // Here the names come from the step's machine array, not from an association list as above.
    // Null entries are left out, so a position in names need not equal the machine's index.
    Vector<string> names;
    for (int i = 0; i < ss->machineCount(); i++)
        if (ss->machines[i] != nullptr)
            names.insert(ss->machines[i]->getMyName());
    hierarchicalJobStart(ss, qs, names, 1, nullptr);
}

// Builds one communique for the given machines with one start order as its payload, then hands it
// to its own thread. A null cluster leaves the order's clusterName as allocated. Nothing is
// returned: a failure here shows up in the log.
void QmDaemon::hierarchicalJobStart(ScheddStep* ss, QmStep* qs, Vector<string>& destinations, int first,
                                    QvMCluster* cluster)
{
    static const char* const fn =
        "void QmDaemon::hierarchicalJobStart(ScheddStep*, QmStep*, Vector<String>&, Boolean, QvMCluster*)";
    const char* id = ss->id();
    HierarchicalCommunique* hc = new HierarchicalCommunique(PEER_KIND_SCHEDD, PEER_KIND_STARTD, 1);
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Instantiated Hierachical Communique for step %s.\n", fn, id);
    hc->destination(destinations);
    if (dprintf_flag_is_set(D_HIERARCHICAL))
        for (int i = 0; i < destinations.size(); i++)
            dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Added destination machine %s for step %s.\n", fn,
                     destinations[i].data(), id);
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Instantiating Job Start Order for step %s.\n", fn, id);
    ScheddJobStartOrder* order = ScheddJobStartOrder::allocScheddJobStartOrder(first);
    if (order == nullptr) {
        dprintfx(D_ALWAYS, "H_JOB_START: Step %s unable to create JobStartOrder object.\n", id);
        // The communique has not been handed to a thread yet, so it must be deleted here.
        delete hc;
        return;
    }
    // This reference keeps the order alive until the end of the function, even if start_send
    // deletes the communique or its thread finishes early. It is paired with the rel_ref after the
    // send.
    order->get_ref(fn);
    order->setStep(qs);
    order->setJob(qs->job());
    order->step_id = ss->stepId;
    if (cluster != nullptr)
        order->clusterName = cluster->id();
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: Set JobStartOrder as data for HierarchicalCommunique for step %s.\n",
             fn, id);
    hc->data(order);
    hc->originator(originator_name());
    // The originator is read back before start_send, since hc must not be used afterwards.
    dprintfx(D_HIERARCHICAL, "H_JOB_START: %s: HC originator is %s for step %s.\n", fn, hc->originator().data(), id);
    start_send(hc);
    order->rel_ref(fn);
}

// ---- job commands ----

int QmDaemon::sendCommands(ScheddStep* ss, QmStep* qs, int code)
{
    if (ss == nullptr || qs == nullptr)
        return 1;
    string id = ss->stepId;
    time_t dispatch = static_cast<time_t>(qs->dispatch_time);
    Vector<string> destinations, passive;
    int result = 1;
    if (qs->isScaleAcross()) {
        QmStepClusterCursor cc = nullptr;
        for (QvMCluster* c = qs->firstStepCluster(cc); c != nullptr; c = qs->nextStepCluster(cc)) {
            QmClusterAttribute* attr = qs->clusterAttribute(cc);
            if (attr == nullptr)
                continue;
            AttributedList<QvMachine, Status>::cursor_t mc = nullptr;
            while (auto* a = attr->machines.associations.next(mc)) {
                ScheddMachine* m = a->object != nullptr ? dynamic_cast<ScheddMachine*>(a->object) : nullptr;
                // Called on its own line and not inside the && below, which would stop sorting
                // machines after the first 0. An object that is not a ScheddMachine is passed over
                // and counts as 1.
                int r = m != nullptr ? getDestinationNodes(code, ss, m, a->attribute, destinations, passive) : 1;
                result = result && r;
            }
            // Passive names travel with a command and never cause one: if no machine needs the
            // order, nothing is sent.
            if (destinations.size() > 0)
                sendHierJobCmd(id, code, destinations, &passive, dispatch);
            // Emptied for the next cluster, whose command must name its own machines alone.
            destinations.clear();
            passive.clear();
        }
        return result;
    }
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = qs->machines.associations.next(cur)) {
        if (a->object == nullptr)
            continue;
        ScheddMachine* m = dynamic_cast<ScheddMachine*>(a->object);
        int r = m != nullptr ? getDestinationNodes(code, ss, m, a->attribute, destinations, passive) : 1;
        result = result && r;
    }
    if (destinations.size() > 0)
        sendHierJobCmd(id, code, destinations, &passive, dispatch);
    return result;
}

// Decides for one machine whether it gets the order (destinations), is merely named in it
// (passive) or neither, and requeues its status where the command changes it. Returns 0 while the
// step still has to wait for this machine and 1 otherwise. The caller needs the step's write lock,
// because machine states change here.
int QmDaemon::getDestinationNodes(int code, ScheddStep* ss, ScheddMachine* m, Status* st,
                                  Vector<string>& destinations, Vector<string>& passive)
{
    static const char* const fn = "int QmDaemon::getDestinationNodes(int, ScheddStep*, ScheddMachine*, Status*, "
                                  "Vector<String>&, Vector<String>&)";
    if (ss == nullptr || m == nullptr || st == nullptr)
        return 1;
    string name = m->getMyName();
    // Read once before any requeue, so the tests below all judge the state the machine had on
    // entry.
    const int state = st->state;
    const bool noAllocate = ss->step != nullptr && (ss->step->flags & kNoAllocate) != 0;
    switch (code) {
    case 53:   // remove
        // In states 0 and 14 no order is needed: the machine is requeued straight to 13 and listed
        // as passive. State 14 also records its vacate event, before the requeue.
        if (state == 0) {
            ss->requeueStep(m, st, 13);
            passive.insert(name);
            return 1;
        }
        if (state == 11 || state == 13) {
            passive.insert(name);
            return 1;
        }
        if (state == 14) {
            st->addVacateEvent();
            ss->requeueStep(m, st, 13);
            passive.insert(name);
            return 1;
        }
        // Tested after the settled states, so those are still requeued and listed; for the rest
        // there is no order to send and nothing to wait for.
        if (noAllocate)
            return 1;
        // A machine that is not active, for example one in state 8, gets no further order but
        // still returns 0, so the caller keeps waiting for it.
        if (active_state(state)) {
            dprintfx(D_SCHEDD, "%s: Step %s queueing remove order to %s.\n", fn, ss->id(), name.data());
            ss->requeueStep(m, st, 8);
            destinations.insert(name);
        }
        return 0;
    case 55: {   // verify
        // A machine not found in the array gets flags 0 and is treated as having nothing queued.
        // The flags are only read here, not set.
        int i = machine_index(ss, m);
        int flags = (i >= 0 && ss->machineFlags != nullptr) ? ss->machineFlags[i] : 0;
        if ((flags & (SS_MACHINE_VERIFY_QUEUED | SS_MACHINE_RESTART_QUEUED)) != 0) {
            dprintfx(D_SCHEDD, "%s: Step %s previous verify request still queued to %s. Not queuing new one.\n", fn,
                     ss->id(), name.data());
            return 1;
        }
        if (state == 0 || state == 11 || state == 13)
            passive.insert(name);
        else
            destinations.insert(name);
        // Returns 1 even for a destination: a verify asks for a state and leaves nothing for the
        // caller to wait for.
        return 1;
    }
    case 56:   // vacate
        if (state == 0) {
            passive.insert(name);
            return 1;
        }
        // States 11 and 14 go back to 0 without an order; an active machine is requeued to 10 and
        // gets one.
        if (state == 11) {
            ss->requeueStep(m, st, 0);
            passive.insert(name);
            return 1;
        }
        if (state == 14) {
            st->addVacateEvent();
            ss->requeueStep(m, st, 0);
            passive.insert(name);
            return 1;
        }
        if (active_state(state)) {
            dprintfx(D_SCHEDD, "%s: Step %s queueing vacate order to %s.\n", fn, ss->id(), name.data());
            ss->requeueStep(m, st, 10);
            destinations.insert(name);
            return 0;
        }
        // These machines are listed as passive but still return 0, unlike the passive cases above.
        if (state == 12 || state == 15)
            passive.insert(name);
        return 0;
    case 89:   // complete job
        // Requeued to 11 without an order. This command names no passive machines, and its
        // destinations keep their state here.
        if (state == 0 || state == 13) {
            ss->requeueStep(m, st, 11);
            return 1;
        }
        if (state == 11)
            return 1;
        destinations.insert(name);
        return 0;
    // An unknown code queues nothing and reports nothing outstanding, so sendCommands returns 1
    // for it.
    default:
        return 1;
    }
}

// Creates the communique for the destinations and passes it to the overload below, which takes it
// over. The readable list is built only when its debug flag is on.
void QmDaemon::sendHierJobCmd(string& stepId, int code, Vector<string>& destinations, Vector<string>* passive,
                              time_t dispatchTime)
{
    static const char* const fn = "void QmDaemon::sendHierJobCmd(String&, int, Vector<String>&, Vector<String>*, time_t)";
    HierarchicalCommunique* hc = new HierarchicalCommunique(PEER_KIND_SCHEDD, PEER_KIND_STARTD, 0);
    if (dprintf_flag_is_set(D_HIERARCHICAL)) {
        string list;
        for (int i = 0; i < destinations.size(); i++)
            list += string::format("[%d] ", i) + destinations[i] + string(" ");
        dprintfx(D_HIERARCHICAL,
                 "%s: Instantiated Hierachical Communique with transaction %s for step %s. destination list = \" %s\"\n",
                 fn, transaction_name(code), stepId.data(), list.data());
    }
    hc->destination(destinations);
    sendHierJobCmd(hc, stepId, code, passive, dispatchTime);
}

// Owns hc from the call on: it is deleted here if no payload can be made, and otherwise goes to
// start_send. Callers must not use it again.
void QmDaemon::sendHierJobCmd(HierarchicalCommunique* hc, string& stepId, int code, Vector<string>* passive,
                              time_t dispatchTime)
{
    static const char* const fn =
        "void QmDaemon::sendHierJobCmd(HierarchicalCommunique*, String&, int, Vector<String>*, time_t)";
    if (hc == nullptr) {
        dprintfx(D_ALWAYS, "%s: Step %s unable to create HierarchicalCommunique Object with transaction %s.\n", fn,
                 stepId.data(), transaction_name(code));
        return;
    }
    ScheddJobCmd* cmd = static_cast<ScheddJobCmd*>(ScheddJobCmd::allocScheddJobCmd());
    if (cmd == nullptr) {
        dprintfx(D_ALWAYS, "H_JOBCMD: Step %s unable to create ScheddJobCmd object with transaction %s.\n",
                 stepId.data(), transaction_name(code));
        delete hc;
        return;
    }
    // Held until after the send for the same reason as in hierarchicalJobStart: the communique and
    // its hold on the payload may be gone once start_send returns.
    cmd->get_ref(fn);
    cmd->step_id = stepId;
    cmd->command = code;
    cmd->dispatch_time = static_cast<int>(dispatchTime);
    // With a null or empty list the field stays as allocated.
    if (passive != nullptr && passive->size() > 0)
        cmd->passive = *passive;
    dprintfx(D_HIERARCHICAL, "H_JOBCMD: %s: Set ScheddJobCmd as data for HierarchicalCommunique for step %s.\n", fn,
             stepId.data());
    hc->data(cmd);
    hc->originator(originator_name());
    dprintfx(D_HIERARCHICAL, "H_JOBCMD: %s: HC originator is %s for step %s.\n", fn, hc->originator().data(),
             stepId.data());
    start_send(hc);
    cmd->rel_ref(fn);
}

// ---- the step's machines ----

void QmStep::getStartdNodes(Vector<Vector<string> >& lists)
{
    static const char* const fn = "void QmStep::getStartdNodes(Vector<Vector<String> >&)";
    if (isScaleAcross()) {
        // k numbers the vectors appended here and is used for the log. With cluster A lacking an
        // attribute, B holding two machines and C none, B is vector 0 with two names and C is
        // vector 1, empty.
        int k = 0;
        QmStepClusterCursor cc = nullptr;
        for (QvMCluster* c = firstStepCluster(cc); c != nullptr; c = nextStepCluster(cc)) {
            QmClusterAttribute* attr = clusterAttribute(cc);
            if (attr == nullptr)
                continue;
            dprintfx(D_HIERARCHICAL, "%s: Step %s, cluster %s, machine count is %d.\n", fn, step_id.data(),
                     c->id().data(), attr->machines.associations.count);
            Vector<string> names;
            int e = 0;
            AttributedList<QvMachine, Status>::cursor_t mc = nullptr;
            while (auto* a = attr->machines.associations.next(mc)) {
                if (a->object == nullptr)
                    continue;
                // e is advanced inside this log call and serves nothing else; names grows by the
                // insert below.
                dprintfx(D_HIERARCHICAL, "%s: Step %s, cluster %s, adding machine %s as element %d to vector %d.\n",
                         fn, step_id.data(), c->id().data(), a->object->getMyName().data(), e++, k);
                names.insert(a->object->getMyName());
            }
            lists.insert(names);
            k++;
        }
        return;
    }
    Vector<string> names;
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = machines.associations.next(cur))
        if (a->object != nullptr)
            names.insert(a->object->getMyName());
    lists.insert(names);
}
