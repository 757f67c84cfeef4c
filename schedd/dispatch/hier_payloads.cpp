// The schedd's start order (ScheddJobStartOrder) and job command (ScheddJobCmd): factories,
// the start order's step and encoding, and what the schedd does with the machines a fan-out
// could not serve (reportFailure), whether the communique found them or a startd reported
// them (admitFailureReport decides which reports are taken).
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "hier_fanout.h"
#include "job_start.h"
#include "qm_daemon.h"
#include "qm_cluster_attribute.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/base/names.h"
#include "qvapi/spec_codes.h"
#include "qvapi/status.h"
#include "schedd_machine.h"
#include "schedd_payloads.h"
#include "schedd_step.h"

namespace {

// The step's machine and status of that name, or false.
bool step_machine(ScheddStep* ss, const string& name, QvMachine*& m, Status*& st)
{
    // Both results are cleared first, so a false return leaves no machine or status from an
    // earlier call in the caller's variables.
    m = nullptr;
    st = nullptr;
    if (ss == nullptr || ss->step == nullptr)
        return false;
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    // The list is walked until the first entry whose machine name matches by host name comparison;
    // entries without a machine are skipped. The status is handed over as found, so a true return
    // can still come with a null status and callers that use it test it separately.
    while (auto* a = ss->step->machines.associations.next(cur)) {
        if (a->object != nullptr && qv_hostname_compare(a->object->getMyName().data(), name.data()) == 0) {
            m = a->object;
            st = a->attribute;
            return true;
        }
    }
    return false;
}

// The report's check shared by both payloads: from one of the step's machines; listed
// machines that are not the step's are dropped with one line each.
int admit_report(const char* kind, const string& stepId, const string& reporter,
                 std::vector<std::pair<string, int> >& errors)
{
    static const char* const label = "admitFailureReport";
    QmDaemon* d = QmDaemon::theQmDaemon;
    // A step that is found comes with a reference, which is given back by rel_stepRef at the end.
    // The early return below has no step and so nothing to release.
    ScheddStep* ss = d != nullptr ? d->findStep(stepId, label) : nullptr;
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "H_FAILURE: The schedd Step is not found for the step (%s).\n", stepId.data());
        return 0;
    }
    int ok = 0;
    // The shared lock is enough, as the step's machine list is only read here.
    ss->ShareLock(label);
    QvMachine* m = nullptr;
    Status* st = nullptr;
    // The reporter is checked before its list: a report from a machine outside the step is refused
    // whole and its errors are left as they came.
    if (ss->step != nullptr && step_machine(ss, reporter, m, st)) {
        ok = 1;
        std::vector<std::pair<string, int> > kept;
        for (auto& e : errors) {
            // Only the yes or no counts here; m and st are overwritten for each entry and not read
            // afterwards.
            if (step_machine(ss, e.first, m, st))
                kept.push_back(e);
            else
                dprintfx(D_ALWAYS, "H_FAILURE: %s report from %s lists machine %s, which is not a machine of step %s; "
                                   "ignored.\n",
                         kind, reporter.data(), e.first.data(), stepId.data());
        }
        // The caller's list now holds just the step's own machines, in their old order. It may be
        // empty, and the report is still admitted with 1.
        errors.swap(kept);
    } else {
        dprintfx(D_ALWAYS, "H_FAILURE: %s report for step %s from %s, which is not a machine of the step.\n", kind,
                 stepId.data(), reporter.data());
    }
    ss->UnLock(label);
    ss->rel_stepRef(label);
    return ok;
}

}  // namespace

string qm_dispatch_time_text(int t)
{
    if (t == 0)
        return string("UNKNOWN");
    char buf[64];
    NLS_Time_r(buf, sizeof buf, static_cast<time_t>(t));
    return string(buf);
}

void qm_no_verification(ScheddStep* ss, int index)
{
    if (QmDaemon::theQmDaemon != nullptr)
        QmDaemon::theQmDaemon->noVerification(ss, index);
}
// When the name is not one of the step's machines, nothing is sent and nothing is logged. No lock
// is taken here; set_status in ScheddJobCmd::reportFailure calls this with the step already
// locked.
void qm_job_status_command(const string& name, ScheddStep* ss)
{
    QvMachine* qm = nullptr;
    Status* st = nullptr;
    if (QmDaemon::theQmDaemon != nullptr && step_machine(ss, name, qm, st) && qm != nullptr)
        QmDaemon::theQmDaemon->jobStatusCommand(qm, ss);
}

// ---- ScheddJobStartOrder ----

ScheddJobStartOrder* ScheddJobStartOrder::allocScheddJobStartOrder(int first)
{
    return new ScheddJobStartOrder(first);
}

JobStartOrder* ScheddJobStartOrder::allocDefault()
{
    return allocScheddJobStartOrder(0);
}

// Gives back the reference that setStep took on the step.
ScheddJobStartOrder::~ScheddJobStartOrder()
{
    if (step != nullptr)
        step->rel_ref("virtual ScheddJobStartOrder::~ScheddJobStartOrder()");
    step = nullptr;
}

// The order holds one reference on its step. The new step is referenced before the old one is
// released, and setting the same step again changes no count; null detaches the order from its
// step.
void ScheddJobStartOrder::setStep(QmStep* s)
{
    if (s == step)
        return;
    if (s != nullptr)
        s->get_ref("void ScheddJobStartOrder::setStep(QmStep*)");
    QmStep* old = step;
    step = s;
    if (old != nullptr)
        old->rel_ref("void ScheddJobStartOrder::setStep(QmStep*)");
}

// The job is written on the communique's thread while the schedd may be changing the step:
// the step's read lock is held for the whole encoding. An order for one cluster of a
// scale-across step then carries that cluster's job map (111004) and credential map (111005).
int ScheddJobStartOrder::encode(QvStream& s)
{
    // Without a step there is nothing to lock and no cluster maps to add, so the base encoding is
    // the whole order.
    if (step == nullptr)
        return JobStartOrder::encode(s);
    static const char* const fn = "virtual int ScheddJobStartOrder::encode(QvStream&)";
    dprintfx(D_LOCKING, "%s: Attempting to lock Step %s for read, value = %d\n", fn, step->step_id.data(),
             step->step_lock.value());
    // No path between here and the matching v() returns early; a new exit in between would leave
    // the step locked for reading.
    step->step_lock.pr();
    int rc = JobStartOrder::encode(s);
    // The maps follow a base encoding that succeeded; after a failure nothing more is written and
    // rc stays 0.
    if (rc && step->isScaleAcross() && !clusterName.empty()) {
        dprintfx(D_TESSEL, "%s: Routing buffers for scale across step %s.\n", fn, step->step_id.data());
        QmStepClusterCursor cur = nullptr;
        // stepCluster must run first, because it sets the cursor that clusterAttribute then reads.
        // An unknown cluster gives null and adds no maps.
        QmClusterAttribute* attr = step->stepCluster(clusterName, cur) != nullptr ? step->clusterAttribute(cur) : nullptr;
        if (attr != nullptr) {
            struct Map {
                int code;
                datum* bytes;
            } maps[] = {{QV_STEP_JOB_MAP, attr->job_map}, {QV_STEP_CREDENTIAL_MAP, attr->credential_map}};
            for (Map& m : maps) {
                // A map that is absent is left out together with its code, so no code goes out
                // without its bytes.
                if (m.bytes == nullptr)
                    continue;
                dprintfx(D_TESSEL, "%s: Routing %s for scale across step %s.\n", fn, specification_name(m.code),
                         step->step_id.data());
                int code = m.code;
                // The routing stands before rc in the expression, so the second map is still tried
                // after the first has failed. If the job map fails and the credential map
                // succeeds, the result is 1 && 0, and rc stays 0.
                rc = (s.route(code) && s.route(m.bytes)) && rc;
            }
        }
    }
    dprintfx(D_LOCKING, "%s: Releasing lock on Step %s , value = %d\n", fn, step->step_id.data(),
             step->step_lock.value());
    step->step_lock.v();
    return rc;
}

int ScheddJobStartOrder::admitFailureReport(const string& reporter, std::vector<std::pair<string, int> >& errors)
{
    return admit_report("JobStartOrder", step_id, reporter, errors);
}

// Works in two passes over the errors. The first, under the step's lock, requeues each machine
// whose error has bit 0x20. The second, with the lock released, rejects the step for the first
// known machine that failed in another way.
void ScheddJobStartOrder::reportFailure()
{
    static const char* const label = "virtual void ScheddJobStartOrder::reportFailure()";
    QmDaemon* d = QmDaemon::theQmDaemon;
    ScheddStep* ss = d != nullptr ? d->findStep(step_id, label) : nullptr;
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "The schedd Step is not found for the step (%s).\n", step_id.data());
        return;
    }
    if (ss->step == nullptr) {
        dprintfx(D_ALWAYS, "The Step object is not found for the step (%s).\n", step_id.data());
        ss->rel_stepRef(label);
        return;
    }
    int n = errorCount();
    // Remembers by index which machines the first pass could find, so the second can skip the
    // others without looking them up or logging them again.
    std::vector<bool> known(static_cast<size_t>(n), false);
    ss->Lock(label);
    for (int i = 0; i < n; i++) {
        string name;
        int error = 0;
        getErrorMachine(i, name, error);
        Machine* m = Machine::find_machine(name.data());
        if (m == nullptr) {
            dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", name.data());
            continue;
        }
        known[static_cast<size_t>(i)] = true;
        // Bit 0x20 decides which pass handles the machine, whatever other bits are set: 0x28 is
        // requeued here, while 0x08 is left for the second pass.
        if ((error & 0x20) == 0)
            continue;
        QvMachine* qm = nullptr;
        Status* st = nullptr;
        if (step_machine(ss, name, qm, st) && st != nullptr) {
            ss->requeueStep(dynamic_cast<ScheddMachine*>(qm), st, 0);
            dprintfx(D_SCHEDD, "H_JOB_START: Step %s: machine %s not reached; its status is %s.\n", ss->id(),
                     name.data(), st->stateName());
        }
    }
    ss->UnLock(label);
    for (int i = 0; i < n; i++) {
        string name;
        int error = 0;
        getErrorMachine(i, name, error);
        if (!known[static_cast<size_t>(i)] || (error & 0x20) != 0)
            continue;
        string text;
        hicErrorString(error, text);
        dprintfx(D_SCHEDD, "The Step (%s) is being rejected due to error(%s) on node (%s).\n", ss->id(), text.data(),
                 name.data());
        string reason = string::format("Hierarchical Job Start error (%s) for Job (%s) on (%s).\n", text.data(),
                                       ss->id(), name.data());
        qm_force_reject(ss, name, reason);
        // One rejection is for the whole step, so later machines with errors are not reported as
        // further reasons.
        break;
    }
    ss->rel_stepRef(label);
}

// ---- ScheddMasterPort (its sending and reportFailure: mpich_port.cpp) ----

int ScheddMasterPort::admitFailureReport(const string& reporter, std::vector<std::pair<string, int> >& errors)
{
    return admit_report("HierMasterPort", step_id, reporter, errors);
}

// ---- ScheddJobCmd ----

HierJobCmd* ScheddJobCmd::allocScheddJobCmd()
{
    return new ScheddJobCmd();
}

int ScheddJobCmd::admitFailureReport(const string& reporter, std::vector<std::pair<string, int> >& errors)
{
    return admit_report("HierJobCmd", step_id, reporter, errors);
}

// Each failed machine is handled by itself, with the step locked for that machine alone. The
// command code picks the reaction, and the closing log line of each case is written even when the
// error bits or the dispatch time ruled the reaction out.
void ScheddJobCmd::reportFailure()
{
    static const char* const label = "virtual void ScheddJobCmd::reportFailure()";
    QmDaemon* d = QmDaemon::theQmDaemon;
    ScheddStep* ss = d != nullptr ? d->findStep(step_id, label) : nullptr;
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "H_FAILURE: The schedd Step is not found for the step (%s).\n", step_id.data());
        return;
    }
    const char* id = step_id.data();
    string sent = qm_dispatch_time_text(dispatch_time);
    for (int i = 0; i < errorCount(); i++) {
        string name;
        int error = 0;
        getErrorMachine(i, name, error);
        const char* mname = name.data();
        if (Machine::find_machine(mname) == nullptr) {
            dprintfx(D_ALWAYS, "H_FAILURE:The Machine object for machine(%s) is NOT found.\n", mname);
            continue;
        }
        string text;
        hicErrorString(error, text);
        dprintfx(D_ALWAYS, "H_FAILURE:The Hierarchical communication failed on node %s for step %s with error %s.Error "
                           "code(%d)\n",
                 mname, id, text.data(), error);
        ss->Lock(label);
        // Read again under the lock for each machine, since the step is unlocked between them and
        // its dispatch time can change.
        int stepTime = ss->step != nullptr ? ss->step->dispatch_time : 0;
        // Keeps a late failure of an earlier dispatch from acting on a step that has since been
        // dispatched again: 1000 against a step time of 2000 does not match. A command with time 0
        // names no dispatch and matches any step time.
        bool timeMatches = dispatch_time == 0 || dispatch_time == stepTime;
        string stepText = qm_dispatch_time_text(stepTime);
        // Vacate and complete job: the machine's status moves as a report would move it.
        auto set_status = [&](int state) {
            QvMachine* qm = nullptr;
            Status* st = nullptr;
            if (!step_machine(ss, name, qm, st) || st == nullptr) {
                dprintfx(D_ALWAYS, "H_FAILURE: Status requested for machine %s not allocated to step %s.\n", mname, id);
                return;
            }
            // A terminated status is final here: it is not overwritten, the step is not dequeued
            // and no status command is sent.
            if (st->isTerminated())
                return;
            if (ScheddMachine* sm = dynamic_cast<ScheddMachine*>(qm))
                sm->dequeueStep(ss);
            st->state = state;
            // Comes last, so the new state is already in place when the status command is issued.
            qm_job_status_command(name, ss);
        };
        // The error masks below choose whether a failure changes anything. With 0xC, bit 0x4 or
        // 0x8 is enough: 0x8 acts, while 0x20 & 0xC is 0 and is just logged.
        switch (command) {
        case 56:
            if (!timeMatches)
                dprintfx(D_HIERARCHICAL,
                         "H_FAILURE: Vacate (dispatched at %s) does not match the step dispatch time(%s) for step (%s).\n",
                         sent.data(), stepText.data(), id);
            else if ((error & 0xC) != 0)
                set_status(15);
            dprintfx(D_HIERARCHICAL, "H_FAILURE: Vacate (dispatched at %s) failed for step %s at machine (%s).\n",
                     sent.data(), id, mname);
            break;
        // Unlike vacate and verify, remove does not compare dispatch times, so it acts whichever
        // dispatch the command was sent for.
        case 53:
            if ((error & 0xC) != 0)
                qm_force_remove_by_machine(ss, name);
            dprintfx(D_HIERARCHICAL, "H_FAILURE: Remove failed for step %s at machine (%s).\n", id, mname);
            break;
        case 55:
            if (!timeMatches) {
                dprintfx(D_HIERARCHICAL,
                         "H_FAILURE: Verify (dispatched at %s) does not match the step dispatch time(%s) for step (%s).\n",
                         sent.data(), stepText.data(), id);
            } else if ((error & 0x8) != 0) {
                // The position is looked up in the step's own machine array, not in the
                // association list that step_machine walks. The loop has no break, so the last
                // match wins; without a match, -1 is passed on.
                int index = -1;
                for (int k = 0; k < ss->machineCount(); k++)
                    if (ss->machines[k] != nullptr &&
                        qv_hostname_compare(ss->machines[k]->getMyName().data(), mname) == 0)
                        index = k;
                qm_no_verification(ss, index);
            }
            dprintfx(D_HIERARCHICAL, "H_FAILURE: Verify (dispatched at %s) failed for step %s at machine (%s).\n",
                     sent.data(), id, mname);
            break;
        // Complete shares set_status with vacate but moves the machine to state 11 instead of 15,
        // and does so without comparing dispatch times.
        case 89:
            if ((error & 0xC) != 0)
                set_status(11);
            dprintfx(D_HIERARCHICAL, "H_FAILURE: Complete failed for step %s at machine (%s).\n", id, mname);
            break;
        // This command and the three after it leave the step and its machines unchanged; their
        // failures are just logged.
        case 17:
            dprintfx(D_HIERARCHICAL, "H_FAILURE: RmStartdFiles for for step %s at machine (%s).\n", id, mname);
            break;
        case 95:
            dprintfx(D_HIERARCHICAL, "H_FAILURE: JobPreemptCmd for for step %s at machine (%s).\n", id, mname);
            break;
        case 96:
            dprintfx(D_HIERARCHICAL, "H_FAILURE: JobResumeCmd for for step %s at machine (%s).\n", id, mname);
            break;
        case 161:
            dprintfx(D_HIERARCHICAL, "H_FAILURE: HierarchicalRemoveStepCmd for for step %s at machine (%s).\n", id,
                     mname);
            break;
        default:
            dprintfx(D_HIERARCHICAL, "H_FAILURE: received unknown command code for step %s from machine (%s).\n", id,
                     mname);
            break;
        }
        // Pairs with the Lock taken for this machine; the skip for an unknown machine happens
        // before that Lock. The reference from findStep is kept until the loop is done, so ss
        // stays usable between machines.
        ss->UnLock(label);
    }
    ss->rel_stepRef(label);
}
