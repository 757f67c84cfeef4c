// Complete job (89), preempt (95), resume (96) and wall clock limit extension (35) to one
// startd.
#include "startd_orders.h"

#include <cerrno>

#include "qm_daemon.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "schedd_step.h"
#include "stream.h"

namespace {

// The name of the step's machine at index, "" when there is none.
string machine_name(ScheddStep* ss, int index)
{
    if (ss == nullptr || ss->machines == nullptr || index < 0 || index >= ss->machineCount() ||
        ss->machines[index] == nullptr)
        return string("");
    return ss->machines[index]->getMyName();
}

// Takes over t in both cases: without a machine the order is deleted here, otherwise it goes to
// the machine's startd queue. Callers can therefore build an order before they know that the
// machine exists, and must not touch it afterwards.
bool queue_on(QvMachine* m, OutboundStepTransAction* t)
{
    if (m == nullptr) {
        delete t;
        return false;
    }
    m->queueStartd(t);
    return true;
}

QvMachine* machine_at(ScheddStep* ss, int index)
{
    if (ss == nullptr || ss->machines == nullptr || index < 0 || index >= ss->machineCount())
        return nullptr;
    return ss->machines[index];
}

// The step's machine named like the queue's machine, else the one at index.
QvMachine* queue_machine(ScheddStep* ss, const string& name, int index)
{
    // The name is tried first so that the machine the queue talked to is found even if its place
    // in the array is no longer the order's index. An empty name matches nothing and leaves the
    // choice to the index.
    for (int i = 0; ss != nullptr && ss->machines != nullptr && i < ss->machineCount(); i++)
        if (ss->machines[i] != nullptr && name.length() > 0 && ss->machines[i]->nameCompare(name) == 0)
            return ss->machines[i];
    return machine_at(ss, index);
}

// The forced removal of the step from machine m.
void force_remove_by_machine(QmDaemon* d, ScheddStep* ss, QvMachine* m)
{
    // An order built without a daemon falls back on the global one; if that is null too, no
    // removal takes place.
    if (d == nullptr)
        d = QmDaemon::theQmDaemon;
    if (d != nullptr)
        d->forceRemoveByMachine(ss, m);
}

}  // namespace

// ---- complete job (89) ----

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(QmDaemon* d, int i, ScheddStep* s)
    : OutboundStepTransAction(89, 1, s, 0), daemon(d), index(i), scheddStep(s)
{
    sender_kind = 2;
    receiver_kind = 4;
    attemptLimit = QM_COMPLETE_JOB_RETRIES;
}

// Sends the step id and waits for the startd's int. status tells only whether the exchange worked:
// an answer of 0 still leaves it nonzero, because the startd was reached, and the removal is
// started from here instead of through a resend.
void CompleteJobOutboundTransaction::do_command()
{
    status = 0;
    if (stream == nullptr || step == nullptr)
        return;
    QvStream& s = *stream;
    const char* id = step->id();
    string machine = getQueueMachineName();
    dprintfx(D_SCHEDD, "COMPLETE_JOB: Step %s transmitting step id to Startd at %s.\n", id, machine.data());
    s.encode();
    string sid = step->stepId;
    if (!s.route(sid)) {
        dprintfx(D_SCHEDD, "COMPLETE_JOB: Step %s cannot send step id to Startd %s.\n", id, machine.data());
        return;
    }
    if (!s.endofrecord(TRUE))
        return;
    s.decode();
    int answer = 0;
    status = s.route(answer);
    if (status)
        status = s.skiprecord();
    // Has to come before the test of answer. answer starts at 0, so a failed read would otherwise
    // look like a startd that does not know the step, and the step would be removed from a machine
    // that may still run it.
    if (!status) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s cannot receive ack from Startd at %s.\n", id, machine.data());
        return;
    }
    if (answer == 0) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Startd cannot find step %s on %s. Calling forceRemoveByMachine.\n", id,
                 machine.data());
        force_remove_by_machine(daemon, step, queue_machine(step, machine, index));
    }
}

_reinit_rc CompleteJobOutboundTransaction::reInit(int)
{
    attempts++;
    // With the limit of 5, attempts 1 to 5 ask for a resend; the sixth call falls through, logs 6
    // times and forces the removal.
    if (attempts <= attemptLimit)
        return REINIT_RETRY;
    string machine = getQueueMachineName();
    // A queue without a machine name would leave the log line blank, so the name comes from the
    // step's own array; machine_name accepts a null step or a bad index.
    if (machine.length() == 0)
        machine = machine_name(step, index);
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n",
             step != nullptr ? step->id() : "", machine.data(), attempts);
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Removing job step.\n");
    // Here the index alone picks the machine, while an answer of 0 in do_command looks for the
    // queue's machine name first.
    if (step != nullptr)
        force_remove_by_machine(daemon, step, machine_at(step, index));   // forceRemove(step, index)
    return REINIT_GIVE_UP;
}

// True means that the order was queued, not that the startd has received it. A bad index or an
// empty slot makes machine_at return null, and queue_on then deletes the new order and returns
// false.
bool qm_queue_complete_job(QmDaemon* d, ScheddStep* ss, int index)
{
    if (ss == nullptr)
        return false;
    return queue_on(machine_at(ss, index), new CompleteJobOutboundTransaction(d, index, ss));
}

// ---- preempt (95) and resume (96) ----

StartdOrderOutboundTransaction::StartdOrderOutboundTransaction(int code, ScheddStep* s, int i, const char* prefix)
    : OutboundStepTransAction(code, 1, s, 0), index(i), prefix_(prefix)
{
    // Unlike the complete-job order, this one sets no attemptLimit and has no reInit of its own,
    // so a failed send is handled by the base class's rules.
    sender_kind = 2;
    receiver_kind = 4;
}

// A one-way order: the stream is not turned round to decode. A nonzero status means that the id
// and the end of the record went out, and says nothing about whether the startd acted on them.
void StartdOrderOutboundTransaction::do_command()
{
    status = 0;
    if (stream == nullptr || step == nullptr)
        return;
    QvStream& s = *stream;
    const char* id = step->id();
    string machine = getQueueMachineName();
    dprintfx(D_SCHEDD, "%s: Step %s enqueued to Startd on %s.\n", prefix_, id, machine.data());
    s.encode();
    string sid = step->stepId;
    status = s.route(sid);
    if (!status) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot send id to %s.  errno = %d.\n", prefix_, id, machine.data(), errno);
        return;
    }
    status = s.endofrecord(TRUE);
    if (!status)
        dprintfx(D_ALWAYS, "%s: Cannot send endofrecord to %s. errno = %d.\n", prefix_, machine.data(), errno);
}

// The prefix is kept as a bare pointer, so it must outlive the order; a string literal does.
StartdPreemptOutboundTransaction::StartdPreemptOutboundTransaction(ScheddStep* s, int i)
    : StartdOrderOutboundTransaction(95, s, i, "PREEMPT_JOB")
{
}

StartdResumeOutboundTransaction::StartdResumeOutboundTransaction(ScheddStep* s, int i)
    : StartdOrderOutboundTransaction(96, s, i, "RESUME_JOB")
{
}

bool qm_queue_startd_preempt(ScheddStep* ss, int index)
{
    if (ss == nullptr)
        return false;
    return queue_on(machine_at(ss, index), new StartdPreemptOutboundTransaction(ss, index));
}

bool qm_queue_startd_resume(ScheddStep* ss, int index)
{
    if (ss == nullptr)
        return false;
    return queue_on(machine_at(ss, index), new StartdResumeOutboundTransaction(ss, index));
}

// ---- wall clock limit extension (35) ----

ExtendWallClockLimitsOutboundTransaction::ExtendWallClockLimitsOutboundTransaction(ScheddStep* s, long long incSec,
                                                                                   int incHard, int incSoft,
                                                                                   const string& machine)
    : OutboundStepTransAction(35, 1, s, 0), inc_sec(incSec), inc_hard(incHard), inc_soft(incSoft),
      machineName(machine)
{
    sender_kind = 2;
    receiver_kind = 4;
}

// The record has no field tags, so the order of the sends is the format: id, seconds, hard, soft.
// The first send that fails leaves status at 0 and skips the rest, including the end of the
// record.
void ExtendWallClockLimitsOutboundTransaction::do_command()
{
    static const char* const P = "EXTEND_WALLCLOCK_LIMIT";
    status = 0;
    if (stream == nullptr || step == nullptr)
        return;
    QvStream& s = *stream;
    const char* id = step->id();
    // Points into the order's own copy of the name, made at construction, so it stays valid
    // throughout the call. The other orders ask the queue for the name instead.
    const char* m = machineName.data();
    dprintfx(D_SCHEDD, "%s: Step %s enqueued to Startd on %s.\n", P, id, m);
    s.encode();
    string sid = step->stepId;
    if (!(status = s.route(sid))) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot send id to %s.  errno = %d.\n", P, id, m, errno);
        return;
    }
    dprintfx(D_SCHEDD, "%s: inc_sec %lld enqueued to Startd on %s.\n", P, inc_sec, m);
    // route also serves for decoding and so takes a variable it could write to; the local copy
    // keeps the member unchanged for a later resend.
    long long sec = inc_sec;
    if (!(status = s.route(sec))) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot send inc_sec to %s.  errno = %d.\n", P, id, m, errno);
        return;
    }
    dprintfx(D_SCHEDD, "%s: inc_hard %d enqueued to Startd on %s.\n", P, inc_hard, m);
    int hard = inc_hard;
    if (!(status = s.route(hard))) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot send inc_hard to %s.  errno = %d.\n", P, id, m, errno);
        return;
    }
    dprintfx(D_SCHEDD, "%s: inc_soft %d enqueued to Startd on %s.\n", P, inc_soft, m);
    int soft = inc_soft;
    if (!(status = s.route(soft))) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot send inc_soft to %s.  errno = %d.\n", P, id, m, errno);
        return;
    }
    if (!(status = s.endofrecord(TRUE)))
        dprintfx(D_ALWAYS, "%s: Cannot send endofrecord to %s. errno = %d.\n", P, m, errno);
}

// The machine comes from the caller and is not checked against the step's array. It must be tested
// before the order is built, because its name is read for the constructor; queue_on's own null
// test would come too late.
bool qm_queue_extend_wall_clock(ScheddStep* ss, QvMachine* m, long long incSec, int incHard, int incSoft)
{
    if (ss == nullptr || m == nullptr)
        return false;
    return queue_on(m, new ExtendWallClockLimitsOutboundTransaction(ss, incSec, incHard, incSoft, m->getMyName()));
}
