// The step reports to the central manager (JobStatus, CMCompletion, CMReject), the tellCM
// overloads and doTellCM.
#include "cm_reports.h"

#include <ctime>

#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/records.h"
#include "schedd_step.h"

namespace {

// The dispatch time as the reports print it.
string time_text(int t)
{
    // A dispatch time of 0 stands for "not known" and would otherwise print as the start of the
    // epoch.
    if (t == 0)
        return string("UNKNOWN");
    char buf[64];
    NLS_Time_r(buf, sizeof buf, static_cast<time_t>(t));
    string s(buf);
    // The formatted time ends with a newline.
    while (s.length() > 0 && (s.data()[s.length() - 1] == '\n'))
        s = s.substr(0, s.length() - 1);
    return s;
}

}  // namespace

// Command code for a report to this cluster's own central manager, or -1 for a state that has
// none. State 3 gives 9 here; the resumed variant, 99, is chosen by the tellCM overload that takes
// leaving.
int qm_report_code(int state)
{
    switch (state) {
    case 1: return 114;
    case 3: return 9;
    case 8: return 10;
    case 9: return 11;
    case 10: return 8;
    case 11: return 12;
    case 20: return 98;
    default: return -1;
    }
}

// The same states for another cluster's central manager, under a separate set of codes. State 20
// has a code above (98) but none here, so it is reported at home only.
int qm_cluster_report_code(int state)
{
    switch (state) {
    case 1: return 179;
    case 3: return 175;
    case 8: return 178;
    case 9: return 174;
    case 10: return 176;
    case 11: return 177;
    default: return -1;
    }
}

// Number of fields before the end of the record, counting step id and dispatch time as two. It has
// to agree with the sendThirdField methods, which decide what is really written.
int qm_report_field_count(int code, int level)
{
    switch (code) {
    case 10:
    case 178:
    case 11:
    case 174:
        return 3;
    case 12:
        // A report with code 12 has 3 fields for a peer at level 192 and 2 at level 191. Its
        // cluster counterpart, 177, falls to the default and has 2 at any level.
        return level >= 192 ? 3 : 2;
    default:
        return 2;
    }
}

// ---- the transactions ----

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int code, ScheddStep* s)
    : OutboundStepTransAction(code, 1, nullptr, 0), stepId(), dispatchTime(0), vacateHold(0)
{
    // The base gets a null step, and the values to be sent are copied here. The report thus
    // describes the step as it was when the report was made, even if the step changes or goes
    // while the report waits or is retried.
    if (s != nullptr) {
        stepId = s->stepId;
        dispatchTime = s->step != nullptr ? s->step->dispatch_time : 0;
        vacateHold = s->vacateHold;
    }
    sender_kind = 2;
    receiver_kind = 3;
    dprintfx(D_SCHEDD,
             "JobStatusOutboundTransAction instantiated with ScheddStep object, step id = %s, dispatched at %s.\n",
             stepId.data(), time_text(dispatchTime).data());
}

// For callers that have only an id: the dispatch time stays 0, which is sent as 0 and logged as
// UNKNOWN.
JobStatusOutboundTransaction::JobStatusOutboundTransaction(int code, const string& id)
    : OutboundStepTransAction(code, 1, nullptr, 0), stepId(id), dispatchTime(0), vacateHold(0)
{
    sender_kind = 2;
    receiver_kind = 3;
    dprintfx(D_SCHEDD, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n", stepId.data());
}

int JobStatusOutboundTransaction::sendThirdField(QvStream& s)
{
    // Returning 1 without writing means "nothing to add" and lets do_command go on. The level test
    // keeps a field an older central manager does not expect out of the record.
    if (command_code != 12 || remoteVersion() < 192)
        return 1;
    int ok = s.route(vacateHold);
    if (!ok)
        dprintfx(D_ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", prefix(),
                 stepId.data());
    return ok;
}

int CMCompletionOutboundTransaction::sendThirdField(QvStream& s)
{
    // The completion code is sent at any peer level, unlike the third field of the base class.
    int ok = s.route(completionCode);
    if (!ok)
        dprintfx(D_ALWAYS, "%s: Cannot send completion, %d, for step id %s to central manager. Will retry.\n",
                 prefix(), completionCode, stepId.data());
    return ok;
}

int CMRejectOutboundTransaction::sendThirdField(QvStream& s)
{
    // The third field here is the machine that rejected the step, also sent whatever the peer's
    // level.
    int ok = s.route(rejectMachine);
    if (!ok)
        dprintfx(D_ALWAYS, "%s: Cannot send reject machine, %s, for step id %s to central manager. Will retry.\n",
                 prefix(), rejectMachine.data(), stepId.data());
    return ok;
}

void JobStatusOutboundTransaction::do_command()
{
    string when = time_text(dispatchTime);
    const char* p = prefix();
    dprintfx(D_SCHEDD, "%s: Sending status update for step %s, dispatched at %s, to central manager.\n", p,
             stepId.data(), when.data());
    // Stays 0 through every early return and becomes 1 only after the acknowledgement, so a report
    // lost at any point counts as failed.
    status = 0;
    if (stream == nullptr)
        return;
    QvStream& s = *stream;
    s.encode();
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", p, stepId.data());
        return;
    }
    if (!s.route(dispatchTime)) {
        dprintfx(D_ALWAYS, "%s: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n",
                 p, when.data(), stepId.data());
        return;
    }
    // The one step that differs between the three report classes. It has to come after the
    // dispatch time and before the end of the record, the order in which the fields are sent.
    if (!sendThirdField(s))
        return;
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send endofrecord for step %s to central manager. Will retry.\n", p,
                 stepId.data());
        return;
    }
    int ack = -1;
    s.decode();
    // Both the integer and the rest of its record must be readable. The value itself is not
    // examined, so any acknowledgement counts as success.
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
                 p, stepId.data());
        return;
    }
    status = 1;
}

// ---- tellCM ----

namespace {

// A report to another cluster's central manager goes only while that cluster is up and a
// partner of the same main cluster; otherwise it is dropped.
void queue_cluster_report(OutboundTransAction* t, QvMCluster* cluster)
{
    if (cluster->flagIsSet(QvMCluster::CM_UP) && cluster->flagIsSet(QvMCluster::SCALE_ACROSS_PARTNER)) {
        cluster->queueCM(t);
        return;
    }
    // The report was never queued, so nobody holds it yet. Taking one reference and releasing it
    // lets the reference count dispose of it.
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
}

QmStep* scale_across_step(ScheddStep* step)
{
    // Null for a missing step, for one that is not a QmStep and for one that does not run across
    // clusters. The three loops below then end without a pass, so their callers need no test of
    // their own.
    QmStep* qs = step != nullptr ? dynamic_cast<QmStep*>(step->step) : nullptr;
    return qs != nullptr && qs->isScaleAcross() ? qs : nullptr;
}

}  // namespace

// Each call passes a non-null cluster, which sends tellCM down its per-cluster branch. That branch
// returns without coming back here, so the two functions do not recurse endlessly.
void QmDaemon::tellClusterCMs(ScheddStep* step, int state)
{
    QmStep* qs = scale_across_step(step);
    QmStepClusterCursor cur = nullptr;
    for (QvMCluster* c = qs != nullptr ? qs->firstStepCluster(cur) : nullptr; c != nullptr; c = qs->nextStepCluster(cur))
        tellCM(step, state, c);
}

void QmDaemon::tellClusterCMs(ScheddStep* step, int state, int completion)
{
    QmStep* qs = scale_across_step(step);
    QmStepClusterCursor cur = nullptr;
    for (QvMCluster* c = qs != nullptr ? qs->firstStepCluster(cur) : nullptr; c != nullptr; c = qs->nextStepCluster(cur))
        tellCM(step, state, completion, c);
}

void QmDaemon::tellClusterCMs(ScheddStep* step, int state, string& machine)
{
    QmStep* qs = scale_across_step(step);
    QmStepClusterCursor cur = nullptr;
    for (QvMCluster* c = qs != nullptr ? qs->firstStepCluster(cur) : nullptr; c != nullptr; c = qs->nextStepCluster(cur))
        tellCM(step, state, machine, c);
}

void QmDaemon::tellCM(ScheddStep* step, int state, QvMCluster* cluster)
{
    if (step == nullptr)
        return;
    // With a cluster given, only that cluster is told: doTellCM is bypassed, so the counters do
    // not count the same state change again for each partner.
    if (cluster != nullptr) {
        // A state without a per-cluster code (Preempted among them) is not sent.
        int code = qm_cluster_report_code(state);
        if (code > 0)
            queue_cluster_report(new JobStatusOutboundTransaction(code, step), cluster);
        return;
    }
    tellClusterCMs(step, state);
    doTellCM(new JobStatusOutboundTransaction(qm_report_code(state), step), step, state);
}

void QmDaemon::tellCM(ScheddStep* step, int state, int completion, QvMCluster* cluster)
{
    if (step == nullptr)
        return;
    // Guards both branches, so a wrong state reaches neither the other clusters nor the own
    // central manager. Codes 10 and 178 below are the ones the two tables give for state 8.
    if (state != 8) {
        dprintfx(D_ALWAYS, "tellCM: ERROR JobCompleteCmd not sent. State parameter for step %s was not STATE_COMPLETED.\n",
                 step->id());
        return;
    }
    if (cluster != nullptr) {
        queue_cluster_report(new CMCompletionOutboundTransaction(178, step, completion), cluster);
        return;
    }
    tellClusterCMs(step, state, completion);
    doTellCM(new CMCompletionOutboundTransaction(10, step, completion), step, state);
}

void QmDaemon::tellCM(ScheddStep* step, int state, string& machine, QvMCluster* cluster)
{
    if (step == nullptr)
        return;
    if (state != 9) {
        dprintfx(D_ALWAYS, "tellCM: ERROR JobRejectedCmd not sent. State parameter for step %s was not STATE_REJECTED.\n",
                 step->id());
        return;
    }
    if (cluster != nullptr) {
        queue_cluster_report(new CMRejectOutboundTransaction(174, step, machine), cluster);
        return;
    }
    // The partner clusters are told before the own central manager, as in the other overloads.
    tellClusterCMs(step, state, machine);
    doTellCM(new CMRejectOutboundTransaction(11, step, machine), step, state);
}

void QmDaemon::tellCM(ScheddStep* step, int state, int leaving)
{
    if (step == nullptr)
        return;
    if (state != 3) {
        dprintfx(D_ALWAYS,
                 "tellCM: ERROR JobResumedCmd/JobStartedCmd not sent. State parameter for step %s was not "
                 "STATE_RUNNING.\n",
                 step->id());
        return;
    }
    // A step coming from state 22 is reported as resumed (99), any other as started (9). The
    // partner clusters get 175 in both cases, since their table goes by the state alone.
    int code = leaving == 22 ? 99 : 9;
    tellClusterCMs(step, state);
    doTellCM(new JobStatusOutboundTransaction(code, step), step, state);
}

int QmDaemon::doTellCM(OutboundTransAction* report, ScheddStep* step, int state)
{
    // A report without a step is queued as it is, with no counting and no step log lines.
    if (step == nullptr)
        return queueJobUpdateToNegotiator(report);
    static const char* const label = "QmDaemon::doTellCM";
    dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", label, count_lock.value());
    // Guards the four counters below, which several threads may raise. It is released before the
    // report is queued, so the queuing does not hold up other reports.
    count_lock.p();
    dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", label, count_lock.value());
    switch (state) {
    case 8: steps_completed_reported++; break;
    case 9: steps_rejected_reported++; break;
    case 10: steps_removed_reported++; break;
    case 11: steps_vacated_reported++; break;
    default: break;
    }
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", label, count_lock.value());
    count_lock.v();
    // State 3 covers both starting and resuming, so the command code has to tell them apart for
    // the log.
    const char* name = (state == 3 && report != nullptr && report->getCommandCode() == 99) ? "JOB_RESUMED"
                                                                                           : Step::stateName(state);
    int when = step->step != nullptr ? step->step->dispatch_time : 0;
    dprintfx(D_PERF, "doTellCM: (%s)%s to CM\n", step->id(), name);
    dprintfx(D_SCHEDD, "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = %d\n",
             step->id(), time_text(when).data(), name, step->machineCount());
    return queueJobUpdateToNegotiator(report);
}
