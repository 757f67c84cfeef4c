// The central manager's word on a step's hold and priority: JobFlags (4: step id, flags word,
// then from level 160 the user hold time and the last hold time, from level 161 the last
// system hold time; one int back) and JobPrio (5: step id, priority; one int back).
//
// The hold bits of the flags word (0x2, 0x8, 0x10, 0x8000) decide whether a step is held; the
// schedd takes them from the central manager's word and keeps its own other bits.
// requeueStepFlags uncounts the step, applies them, derives the record's hold type from them
// and counts the step again, so the held count follows every hold and release. A failed
// store puts the old values back on the step.
#include <cerrno>
#include <cstring>

#include "inbound_transactions.h"
#include "cm_reports.h"
#include "job_start.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/job_queue.h"
#include "schedd_step.h"
#include "step_commands.h"
#include "stream.h"

int qm_hold_type_of(int flags)
{
    int type = 0;
    if ((flags & QM_HOLD_USER) != 0)
        type |= 1;
    if ((flags & (QM_HOLD_BITS & ~QM_HOLD_USER)) != 0)
        type |= 2;
    return type;
}

bool qm_step_ended_for_commands(Step* st)
{
    return st->state == 6 || st->state == 8 || st->state == 10;
}

void qm_report_step_gone(QmDaemon* d, const string& id)
{
    dprintfx(D_SCHEDD, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n", id.data());
    d->queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(8, id));
}

int qm_ack(QvStream& s, int value)
{
    s.encode();
    return s.route(value) && s.endofrecord(TRUE);
}

void QmDaemon::requeueStepFlags(ScheddStep* ss, int flags, long userHoldTime, long lastHoldTime,
                                long lastSystemHoldTime)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    dequeueStep(ss);
    Step* st = ss->step;
    st->flags = flags;
    st->hold_type = qm_hold_type_of(flags);
    st->user_hold_time = static_cast<int>(userHoldTime);
    st->last_hold_time = static_cast<int>(lastHoldTime);
    st->last_system_hold_time = static_cast<int>(lastSystemHoldTime);
    enqueueStep(ss);
}

void JobFlagsInboundTransaction::do_command()
{
    if (stream == nullptr || QmDaemon::theQmDaemon == nullptr)
        return;
    qm_record_served(this, "JobFlagsInboundTransaction");
    if (QmDaemon::theQmDaemon->jobFlagsCommand(*stream) == 0) {
        status = 0;
        stream->close_descriptor();   // the request was not read whole
    }
}

int QmDaemon::jobFlagsCommand(QvStream& s)
{
    static const char* const label = "void QmDaemon::jobFlagsCommand(QvStream&)";
    string id;
    int flags = 0;
    s.decode();
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot receive stepid from CM.\n");
        return 0;
    }
    dprintfx(D_PERF, "@@@ JobFlags stepid %s\n", id.data());
    if (!s.route(flags)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive flags from CM.\n", id.data());
        return 0;
    }
    dprintfx(D_SCHEDD, "JOB_FLAGS: Step %s new flags %d.\n", id.data(), flags);
    ScheddStep* ss = findStep(id, "jobFlagsCommand->findStep");
    if (ss == nullptr || ss->step == nullptr) {
        if (ss != nullptr)
            ss->rel_stepRef(label);
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot find step %s. Sending REMOVED to CM.\n", id.data());
        s.skiprecord();
        qm_report_step_gone(this, id);
        if (!qm_ack(s, 1))
            dprintfx(D_ALWAYS, "JOB_FLAGS: Error sending ack to CM for step %s.\n", id.data());
        return 1;
    }
    ss->Lock(label);
    Step* st = ss->step;
    const int oldFlags = st->flags;
    const int oldUser = st->user_hold_time, oldLast = st->last_hold_time, oldSysHold = st->last_system_hold_time;
    if (qm_step_ended_for_commands(st)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s is REMOVED or COMPLETED.\n", ss->id());
        s.skiprecord();
        tellCM(ss, 10, static_cast<QvMCluster*>(nullptr));
    } else {
        int user = oldUser, last = oldLast, sysHold = oldSysHold;
        const char* missing = nullptr;
        int level = s.peer_version();
        if (level >= 160 && !s.route(user))
            missing = "JOB_FLAGS: Step %s cannot receive user_hold_time from CM.\n";
        else if (level >= 160 && !s.route(last))
            missing = "JOB_FLAGS: Step %s cannot receive last_hold_time from CM.\n";
        else if (level >= 161 && !s.route(sysHold))
            missing = "JOB_FLAGS: Step %s cannot receive last_system_hold_time from CM.\n";
        if (missing != nullptr) {
            dprintfx(D_ALWAYS, missing, ss->id());
            ss->UnLock(label);
            ss->rel_stepRef(label);
            return 0;
        }
        s.skiprecord();
        // The central manager decides the holds; the other bits of the word are the
        // schedd's own and stay as they are.
        int merged = (oldFlags & ~QM_HOLD_BITS) | (flags & QM_HOLD_BITS);
        requeueStepFlags(ss, merged, user, last, sysHold);
        // A multicluster scale-across step would leave its clusters here; this build keeps
        // one cluster, so a step never has other clusters to leave.
        if (storeStep(ss, label) < 0) {
            int code = JobQueue::err.code();
            dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot store new flags. errno = %d (%s)\n", ss->id(), code,
                     strerror(code));
            // In place: the step was counted with the new bits, so it is recounted with the old.
            requeueStepFlags(ss, oldFlags, oldUser, oldLast, oldSysHold);
        }
    }
    ss->UnLock(label);
    ss->rel_stepRef(label);
    if (!qm_ack(s, 1))
        dprintfx(D_ALWAYS, "JOB_FLAGS: Error sending ack to CM for step %s.\n", id.data());
    return 1;
}

void JobPrioInboundTransaction::do_command()
{
    if (stream == nullptr || QmDaemon::theQmDaemon == nullptr)
        return;
    qm_record_served(this, "JobPrioInboundTransaction");
    if (QmDaemon::theQmDaemon->jobPrioCommand(*stream) == 0) {
        status = 0;
        stream->close_descriptor();   // the request was not read whole
    }
}

int QmDaemon::jobPrioCommand(QvStream& s)
{
    static const char* const label = "void QmDaemon::jobPrioCommand(QvStream&)";
    string id;
    int prio = 0;
    s.decode();
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "PRIO: Cannot receive stepid from CM.\n");
        return 0;
    }
    dprintfx(D_PERF, "@@@ JobPrio %s\n", id.data());
    if (!s.route(prio)) {
        dprintfx(D_ALWAYS, "PRIO: Step %s cannot receive priority from CM.\n", id.data());
        return 0;
    }
    s.skiprecord();
    dprintfx(D_SCHEDD, "PRIO: Step %s new priority %d.\n", id.data(), prio);
    ScheddStep* ss = findStep(id, "jobPrioCommand->findStep");
    if (ss == nullptr || ss->step == nullptr) {
        if (ss != nullptr)
            ss->rel_stepRef(label);
        dprintfx(D_ALWAYS, "PRIO: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.data());
        qm_report_step_gone(this, id);
    } else {
        ss->Lock(label);
        Step* st = ss->step;
        if (qm_step_ended_for_commands(st)) {
            dprintfx(D_ALWAYS, "PRIO: Step %s is REMOVED or COMPLETED.\n", ss->id());
            tellCM(ss, 10, static_cast<QvMCluster*>(nullptr));
        } else {
            int old = st->user_priority;
            st->user_priority = prio;
            if (storeStep(ss, label) < 0) {
                int code = JobQueue::err.code();
                dprintfx(D_ALWAYS, "PRIO: %s can not store new priority of %d. errno = %d (%s)\n", ss->id(), prio,
                         code, strerror(code));
                st->user_priority = old;
            }
        }
        ss->UnLock(label);
        ss->rel_stepRef(label);
    }
    if (!qm_ack(s, 1))
        dprintfx(D_ALWAYS, "PRIO: Error sending ack to CM for step %s.\n", id.data());
    return 1;
}
