// Start orders from the central manager: jobStartCommand, initiateStepStart,
// markStepPending, the schedd's own refusal (scheddRejectStep) and tryToEnqueue.
//
// The step element of a start order is decoded into a scratch step with the machine table
// closed, and only its dispatch data is taken over: the assigned machines (each must be a
// machine of the administration file), the dispatch time and the machines' lowest protocol
// level. Owner, executable, class and every other field of the schedd's step stay as they
// were spooled, whatever the order carries. The schedd places a parallel step's task
// instances on those machines itself (task_placement.cpp).
#include "job_start.h"

#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ckpt_paths.h"
#include "cm_reports.h"
#include "inbound_transactions.h"
#include "job_arrival.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/config_reader.h"
#include "qvapi/job_queue.h"
#include "qvapi/machine_queue_backoff.h"
#include <strings.h>
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "schedd_job.h"
#include "schedd_machine.h"
#include "schedd_step.h"
#include "step_transactions.h"
#include "task_placement.h"
#include "user_notify.h"

namespace {

const unsigned int kStepDecodeFlag = 0x32000003u;
const int kNoAllocate = 0x20000;

string dispatch_text(int t)
{
    if (t == 0)
        return string("UNKNOWN");
    char buf[64];
    NLS_Time_r(buf, sizeof buf, static_cast<time_t>(t));
    return string(buf);
}

bool interactive_job(ScheddStep* ss)
{
    Step* st = ss != nullptr ? ss->step : nullptr;
    Job* j = st != nullptr ? st->job() : nullptr;
    return j != nullptr && j->job_type == 1;
}

// The step element of the order, or null (logged by the caller).
Step* decode_order(QvStream& s)
{
    // Saved because the decode runs under a different flag. It is put back before the result is
    // looked at, so success and failure leave the stream's flag the same.
    unsigned int flag = s.route_flag;
    s.setRouteFlag(kStepDecodeFlag);
    Element* e = nullptr;
    int ok = 0;
    {
        // Machine names the order writes never become machines of this schedd.
        QvMachine::ClosedRegistry closed;
        ok = Element::route_decode(s, e);
    }
    s.setRouteFlag(flag);
    // A failed decode can still have produced an element, and an element of another type gives
    // null from the cast; both are discarded below. A good one gets a reference, which
    // jobStartCommand releases once the data has been taken.
    Step* st = ok ? dynamic_cast<Step*>(e) : nullptr;
    if (st == nullptr) {
        if (e != nullptr)
            Element::discard(e);
        return nullptr;
    }
    st->get_ref("void QmDaemon::jobStartCommand(QvStream&)");
    return st;
}

// Takes the order's dispatch data onto the step: false (logged) when the order names a
// machine the schedd does not know or names one twice, or is for another step. A
// scale-across order adds its machines to those the clusters already sent.
bool take_dispatch_data(ScheddStep* ss, QmStep* qs, Step* order, bool scaleAcross)
{
    // The machines are first collected and checked in found, and only then is the step changed. An
    // order with machines A, B, A fails at the third and leaves the step's former dispatch data
    // untouched, because nothing is applied before the whole list has passed.
    if (order->step_id != qs->step_id) {
        dprintfx(D_ALWAYS, "JOB_START: Start order for step %s carries step %s. Order refused.\n", qs->step_id.data(),
                 order->step_id.data());
        return false;
    }
    std::vector<QvMachine*> found;
    std::set<std::string> names;
    bool ok = true;
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = order->machines.associations.next(cur)) {
        string name = a->object != nullptr ? a->object->name : string();
        QvMachine* m = name.empty() ? nullptr : QvMachine::locate(name.data());
        if (m == nullptr || !names.insert(name.data()).second) {
            dprintfx(D_ALWAYS, "JOB_START: Step %s: machine %s is not a machine of this schedd. Order refused.\n",
                     ss->id(), name.data());
            // A repeated machine was located a second time but is not in found, so its extra
            // reference is released here; those in found are released at the end on both outcomes.
            if (m != nullptr)
                m->rel_ref("take_dispatch_data");
            ok = false;
            break;
        }
        found.push_back(m);
    }
    if (ok) {
        if (!scaleAcross)
            qs->removeDispatchData();
        for (QvMachine* m : found)
            qs->addMachine(m, 0);
        qs->dispatch_time = order->dispatch_time;
        qs->machine_level = order->machine_level;
    }
    for (QvMachine* m : found)
        m->rel_ref("take_dispatch_data");
    return ok;
}

// The library's master-machine check: every assigned machine once, and at least one for a
// step that gets machines.
bool verify_master_machine(QmStep* qs)
{
    // A step that gets no machines passes with an empty list. Only the count is tested here;
    // repeated names were already refused in take_dispatch_data.
    if ((qs->flags & kNoAllocate) != 0)
        return true;
    return qs->machineCount() > 0;
}

void display_machines(QmStep* qs)
{
    dprintfx(D_ALWAYS, "Step %s machine list (%d):\n", qs->step_id.data(), qs->machineCount());
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = qs->machines.associations.next(cur))
        dprintfx(D_ALWAYS, "    %s %s\n", a->object != nullptr ? a->object->name.data() : "",
                 a->attribute != nullptr ? a->attribute->stateName() : "");
}

std::mutex& not_yet_lock()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

}  // namespace

// Logs each distinct text once per process: the first insert succeeds and prints, later ones find
// the text present and stay silent. The lock guards the set against concurrent callers.
void qm_not_yet(const char* what)
{
    static std::set<std::string>* said = new std::set<std::string>;
    std::lock_guard<std::mutex> g(not_yet_lock());
    if (said->insert(what).second)
        dprintfx(D_ALWAYS, "%s: not supported yet.\n", what);
}

void qm_read_dispatch_params(QmDaemon* d)
{
    ConfigReader& c = ConfigReader::process();
    // The default of -1 switches the limit off, because scheddRejectStep compares only when the
    // limit is 0 or more. With 0 the first rejection already reaches it.
    d->maxRejectCount = c.getInt("MAX_JOB_REJECT", -1);
    string action = c.get("ACTION_ON_MAX_REJECT", "HOLD");
    // Only CANCEL, in any letter case, selects 0; every other text, a misspelt one included,
    // selects 1, the hold. The hold type below works alike: only SYSTEM gives 1.
    d->maxRejectAction = strcasecmp(action.data(), "CANCEL") == 0 ? 0 : 1;
    string kind = c.get("MAX_REJECT_HOLD_TYPE", "USER");
    d->maxRejectHoldKind = strcasecmp(kind.data(), "SYSTEM") == 0 ? 1 : 0;
    // A schedd whose steps' ends the central manager is not to hear of.
    d->stepFlagSwitchA = c.getBool("SCHEDD_NO_CM_REPORT", false) ? 1 : 0;
    int first = 0, max = 0;
    qv_queue_retry_backoff(&first, &max);
    if (d->cmQueue != nullptr)
        d->cmQueue->setBackoff(first, max);
    if (d->negotiator_queue != nullptr)
        d->negotiator_queue->setBackoff(first, max);
}

// ---- the transaction ----

void JobStartInboundTransaction::do_command()
{
    unsigned int code = routeFlag() & 0x00FFFFFFu;
    if (stream == nullptr)
        return;
    // The top byte becomes 0x32 and the low 24 bits keep the command code, which jobStartCommand
    // reads back from the stream: for code 110, which is 0x6E, the flag becomes 0x3200006E.
    stream->setRouteFlag(0x32000000u | code);
    qm_record_served(this, "JobStartInboundTransaction");
    status = QmDaemon::theQmDaemon != nullptr ? QmDaemon::theQmDaemon->jobStartCommand(*stream) : 0;
}

// ScaleAcrossDispatch (110): multicluster/scale_across_start.cpp.

int QmDaemon::jobStartCommand(QvStream& s)
{
    static const char* const label = "void QmDaemon::jobStartCommand(QvStream&)";
    const int code = static_cast<int>(s.route_flag & 0x00FFFFFF);
    string id;
    s.decode();
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive step id from CM.\n");
        return 0;
    }
    Vector<string> clusters;
    // Only code 110 carries a cluster list. It sits between the step id and the step element, so
    // it must be read here for the stream to stand at the step afterwards.
    if (code == 110 && !s.route(clusters)) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive cluster list for step %s from CM.\n", id.data());
        return 0;
    }
    dprintfx(D_ALWAYS | D_PERF, "@@@ JOB_START: Step id %s received from CM.\n", id.data());
    ScheddStep* ss = findStep(id, "jobStartCommand->findStep");
    // The lock is held until after the answer is written, so the state test, the taking of the
    // dispatch data and the start form one unit for other threads that take this lock.
    if (ss != nullptr)
        ss->Lock(label);
    QmStep* qs = ss != nullptr ? dynamic_cast<QmStep*>(ss->step) : nullptr;
    // The answer to the central manager, kept apart from the return value, which only tells
    // whether the answer went out. It stays -1 unless initiateStepStart or dispatchScaleAcross
    // supplies another value.
    int reply = -1;
    // Only a step in state 0 takes a start order. In another state the two sides disagree about
    // the step, so the central manager is sent a reset, the step is left alone and the answer is
    // -1.
    if (ss != nullptr && ss->step != nullptr && ss->step->state != 0) {
        dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s whose state is %s.\n", id.data(),
                 ss->step->stateName());
        dprintfx(D_ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
        resetCM();
        s.skiprecord();   // the step element is not read
    } else if (qs == nullptr) {
        dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", id.data());
        queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(8, id));
        s.skiprecord();
    } else {
        Step* order = decode_order(s);
        s.skiprecord();
        if (order == nullptr) {
            // The central manager would keep the machines busy for a step that never
            // started: the order is refused, not acknowledged.
            dprintfx(D_ALWAYS, "JOB_START: Cannot receive step %s from CM.\n", id.data());
            qs->removeDispatchData();
        } else if (qs->isScaleAcross()) {
            if (take_dispatch_data(ss, qs, order, true))
                reply = dispatchScaleAcross(s, ss, qs, clusters);
        } else if (take_dispatch_data(ss, qs, order, false)) {
            reply = initiateStepStart(ss, qs);
        }
        if (order != nullptr)
            order->rel_ref(label);
    }
    s.encode();
    int sent = s.route(reply) && s.endofrecord(TRUE);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    if (ss != nullptr) {
        ss->UnLock(label);
        ss->rel_stepRef(label);
    }
    return sent;
}

// Returns the queue's own result, or -1 when there is no step or no queue. Callers that look at it
// take a negative value as a failed store. signature goes only into the size trace.
int QmDaemon::storeStep(ScheddStep* ss, const char* signature)
{
    if (ss == nullptr || ss->step == nullptr || jobQueue == nullptr)
        return -1;
    qm_size_trace_before(ss->id());
    long long data0 = jobQueue->dataSize(), file0 = jobQueue->fileSize();
    int rc = jobQueue->update(ss->step);
    qm_size_trace_after(this, signature, ss->id(), data0, file0);
    return rc;
}

// The virtual addresses of a parallel Fenwarp step before its start: obtained (and recorded
// in its checkpoint subdirectory) or, on a restart from the checkpoint, taken back. 0, or -1
// with the explanation in the step's messages and what it held given back.
int QmDaemon::fenwarp_addresses(ScheddStep* ss, QmStep* qs)
{
    static const char* const fn = "int QmDaemon::initiateStepStart(ScheddStep*, QmStep*)";
    StepVars& v = qs->stepVars();
    bool restart = (v.checkpoint_flags & 0x2) != 0;
    int rc = -1;
    if (v.ckpt_mode == 2) {
        rc = -1;
    } else if (restart) {
        rc = qs->addFenwarpVirtualRestartInfo();
    } else {
        string file;
        rc = qs->addFenwarpVirtualInfo(file);
        // When file comes back empty nothing is written. If the write fails, the addresses just
        // obtained must not be kept: rc becomes -1, and the release at the end gives them back.
        if (rc == 0 && !file.empty())
            rc = QmStep::writeVipFile(file, qm_ckpt_subdir(qs), qm_step_owner(qs->job())) == 0 ? 0 : -1;
    }
    if (rc == 0)
        return 0;
    if (v.ckpt_mode != 2) {
        string text = string::format(restart ? "%s: %s: Errors encountered while adding Fenwarp virtual IP addresses "
                                               "to job step on restart from a checkpoint.\n"
                                             : "%s: %s: Errors encountered while adding Fenwarp virtual IP addresses "
                                               "to job step.\n",
                                     fn, ss->id());
        dprintfx(D_ALWAYS, "%s", text.data());
        qs->messages(text);
    }
    qs->releaseVirtualAddresses();
    return -1;
}

// The checks come first, and each refusal among them has the same outcome: dispatch data removed,
// step rejected, and -1 returned, which jobStartCommand sends as the answer. Only a step that
// passed them is marked pending, and only after that are the start orders sent.
int QmDaemon::initiateStepStart(ScheddStep* ss, QmStep* qs)
{
    const char* id = ss->id();
    // removeDispatchData comes before scheddRejectStep because the latter can store the step, and
    // the stored copy should not carry the machines of a refused dispatch.
    auto refuse = [&]() {
        dprintfx(D_FULLDEBUG, "JOB_START: Removing dispatch data for Step %s.\n", id);
        qs->removeDispatchData();
        scheddRejectStep(ss);
        return -1;
    };
    // 1.
    if (!interactive_job(ss) && !verify_master_machine(qs)) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s failed the master machine check.\n", id);
        display_machines(qs);
        return refuse();
    }
    // 2.
    dprintfx(D_ALWAYS, "JOB_START: Step %s on (%d) servers:\n", id, qs->machineCount());
    dprintfx(D_ALWAYS, "JOB_START: Step %s was dispatched at %s.\n", id, dispatch_text(qs->dispatch_time).data());
    // 3.
    if (runState != 0) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", id);
        return refuse();
    }
    // 4.
    if (qs->machine_level < 140 && (qs->stepVars().checkpoint_flags & QV_STEPVARS_MPICH) != 0) {
        // machine_level is the lowest level among the assigned machines, so a single machine at
        // 139 is enough to refuse an MPICH step, while 140 on all of them passes.
        dprintfx(D_ALWAYS,
                 "JOB_START: Step %s rejected. All nodes assigned are not running Quorv 3.4 or higher to run MPICH "
                 "jobs.\n",
                 id);
        dprintfx(D_FULLDEBUG, "JOB_START: Removing dispatch data for Step %s.\n", id);
        qs->removeDispatchData();
        qs->messages(string("This MPICH Job is not run, Because all the nodes allocated to Job are not running "
                            "Quorvane version 3.4 or higher.\n"));
        scheddRejectStep(ss);
        return -1;
    }
    // 5. No switch tables in this build.
    ss->createMachineList();
    qm_place_task_instances(qs);
    // 6.
    if (!tokenRenewalProgram.empty())
        dprintfx(D_ALWAYS, "JOB_START: Step %s: token renewal is not supported by this build.\n", id);
    // 7.
    if (stepFlagSwitchA != 0 || stepFlagSwitchB != 0) {
        qs->flags |= 0x1;
        ss->flags |= SS_FLAG_NO_CM_REPORT;
    }
    // 8. Virtual addresses of a parallel Fenwarp step.
    if (qs->job_type == 1 && (qs->stepVars().checkpoint_flags & 0x100) != 0 && fenwarp_addresses(ss, qs) != 0)
        return refuse();
    // 9.
    int rc = markStepPending(ss);
    // A negative rc means that the step was not in a state to start. It is returned without going
    // through refuse, so the reject count does not grow.
    if (rc >= 0)
        sendStartOrders(ss, qs);
    return rc;
}

int QmDaemon::markStepPending(ScheddStep* ss)
{
    Step* st = ss->step;
    int state = st->state;
    // States 0, 15 and 16 may become pending. In any other state no machine is enqueued, and
    // verifyJobStatus is called instead.
    if (state != 0 && state != 15 && state != 16) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s not marked idle.\n", ss->id());
        verifyJobStatus(ss);
        return -1;
    }
    // Every step of this build is restartable: one dispatched before is started again.
    if ((st->flags & kNoAllocate) == 0) {
        // Each machine is enqueued by its index, then the step is requeued with 1, and the store
        // comes last so that it covers both. A step flagged kNoAllocate skips all three and still
        // returns 1.
        for (int i = 0; i < ss->machineCount(); i++)
            ss->enqueueStep(i, 1);
        requeueStep(ss, 1);
        storeStep(ss, "int QmDaemon::markStepPending(ScheddStep*)");
    }
    return 1;
}

// An interactive step is put in state 13 and reported, with no requeue for another attempt. Other
// steps are counted, and then cancelled, held or simply requeued with 0.
void QmDaemon::scheddRejectStep(ScheddStep* ss)
{
    Step* st = ss->step;
    tellCkptAPI(ss);
    if (interactive_job(ss)) {
        if (st->state != 13) {
            dprintfx(D_ALWAYS, "QV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", ss->id(),
                     Step::stateName(st->prev_state), Step::stateName(st->state), Step::stateName(13));
            st->prev_state = st->state;
            st->state = 13;
            st->state_change_time = static_cast<int>(time(nullptr));
        }
        tellAPI(ss);
        tellCM(ss, 10, static_cast<QvMCluster*>(nullptr));
        return;
    }
    ss->reject_count++;
    // The count is raised before the test, so with a limit of 3 the third rejection triggers the
    // action. Cancelling leaves the method at once, while holding goes on to the requeue and the
    // store below.
    if (maxRejectCount >= 0 && ss->reject_count >= maxRejectCount) {
        if (maxRejectAction == 0) {
            dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n", ss->id(),
                     ss->reject_count);
            completeNonRestartableJob(ss, 3);
            return;
        }
        holdStep(ss, maxRejectHoldKind == 0 ? 0 : 1);
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n", ss->id(),
                 ss->reject_count);
        notifyUser(ss, 3, 9);
        // Starting again at 0 gives the step its full number of tries after the hold; otherwise
        // the next rejection would reach the limit at once.
        ss->reject_count = 0;
    }
    requeueStep(ss, 0);
    string none;
    tellCM(ss, 9, none, static_cast<QvMCluster*>(nullptr));
    storeStep(ss, "void QmDaemon::scheddRejectStep(ScheddStep*)");
    notifyUser(ss, 2, 13);
}

// ---- InitiateExecutable (64) ----

class InitiateExecOutboundTransaction : public OutboundStepTransAction {
public:
    // index is the position of the target machine in the step's list. It is kept for
    // cancel_requeue, which hands it to purgeReject; tryToEnqueue passes 0, the first machine.
    InitiateExecOutboundTransaction(ScheddStep* s, int index)
        : OutboundStepTransAction(64, 1, s, 0), machineIndex(index)
    {
        sender_kind = 2;
        receiver_kind = 4;
    }
    // Sends the step id and waits for one int. status stays 0 until that int has been read and
    // becomes 1 even for a negative reply, because the exchange itself is complete; the refusal is
    // then dealt with by vacating the step.
    void do_command() override
    {
        const char* id = step != nullptr ? step->id() : "";
        dprintfx(D_SCHEDD | D_PERF, "EXEC_START: Step %s transmitting to Startd.\n", id);
        status = 0;
        if (stream == nullptr || step == nullptr)
            return;
        QvStream& s = *stream;
        s.encode();
        string sid = step->stepId;
        int reply = 0;
        if (!s.route(sid) || !s.endofrecord(TRUE))
            return;
        s.decode();
        if (!s.route(reply) || !s.skiprecord())
            return;
        status = 1;
        if (reply < 0) {
            static const char* const label = "virtual void InitiateExecOutboundTransaction::do_command()";
            dprintfx(D_ALWAYS, "EXEC_START: Step %s Startd unable to process exec start on %s. Vacating job step.\n",
                     id, getQueueMachineName().data());
            // Taken only now, so that this method does not hold the step's lock during the network
            // exchange. The step and the daemon are tested under it before the vacate.
            step->Lock(label);
            if (step->step != nullptr && QmDaemon::theQmDaemon != nullptr)
                QmDaemon::theQmDaemon->vacateStep(step);
            step->UnLock(label);
        }
    }
    // Dropped unsent (the step's purge, the machine's purge): the machine is taken as having
    // rejected the step.
    void cancel_requeue() override
    {
        if (step == nullptr)
            return;
        dprintfx(D_ALWAYS, "EXEC_START: Rejecting job step %s.\n", step->id());
        if (QmDaemon::theQmDaemon != nullptr)
            QmDaemon::theQmDaemon->purgeReject(step, machineIndex);
    }
    int machineIndex;
};

// Acts as a gate: nothing changes until the status of each assigned machine is 2. With statuses 2,
// 2, 1 it returns; a call that finds 2, 2, 2 goes on. Only the first machine then gets a
// transaction, and only for job types 1 and 2.
void QmDaemon::tryToEnqueue(ScheddStep* ss)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    for (int i = 0; i < ss->machineCount(); i++) {
        Status* st = ss->statusOf(ss->machines[i]);
        if (st == nullptr || st->state != 2)
            return;
    }
    // A step in state 21 is not requeued, but it still goes through the queueing and the store
    // below.
    if (ss->step->state != 21)
        requeueStep(ss, 2);
    int type = ss->step->job_type;
    if (type == 1 || type == 2) {
        // An empty machine list passes the loop above without a single test, so the first machine
        // has to be checked for here.
        QvMachine* m = ss->machineCount() > 0 ? ss->machines[0] : nullptr;
        if (m == nullptr) {
            dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n", ss->id(), "");
        } else {
            m->queueStartd(new InitiateExecOutboundTransaction(ss, 0));
            dprintfx(D_ALWAYS, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n", ss->id(),
                     m->name.data());
        }
    }
    storeStep(ss, "void QmDaemon::tryToEnqueue(ScheddStep*)");
}
