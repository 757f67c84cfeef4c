// QmJobStructure, QmJob and QmStep: the spool-only job members and the two factories.
#include "qm_job.h"

#include "event.h"
#include "qvapi/timer.h"

#include "qvapi/records.h"

#include "qv/context_list.h"
#include "qvapi/base/dprintf.h"
#include "task_placement.h"

QmJobStructure::QmJobStructure()
    : Job(), cluster_file_flags(0), movespool_step_count(0), movespool_api_port(0),
      movespool_api_host()
{
}

QmJobStructure::~QmJobStructure() {}

// The base encoding goes first, and its failure or any route other than the spool ends the work
// there, so the two extra members never reach another receiver.
int QmJobStructure::encode(QvStream& s)
{
    static const char* const fn = "virtual int QmJobStructure::encode(QvStream&)";
    int rc = Job::encode(s);
    if (rc == 0 || s.route_flag != QV_ROUTE_FLAG_SPOOL)
        return rc;
    static const QV_Specification spoolOnly[] = {QM_SPEC_CLUSTER_FILE_FLAGS, QM_SPEC_MOVESPOOL_STEP_COUNT};
    for (QV_Specification code : spoolOnly) {
        int ok = route_variable(s, code);
        qv_list_trace_variable(ok, code, fn);
        // Both results are combined with a bitwise AND, so rc keeps a set bit only while each
        // route succeeds; the first failure leaves 0 and the remaining code is not sent.
        rc &= ok;
        if (rc == 0)
            break;
    }
    return rc;
}

Element* QmJobStructure::fetch(QV_Specification code)
{
    Element* e;
    switch (code) {
    case QM_SPEC_CLUSTER_FILE_FLAGS:
        // The flags travel as a signed 64-bit value; insert casts them back, so even a set top bit
        // survives the round trip.
        e = Element::allocate_int64(static_cast<long long>(cluster_file_flags));
        break;
    case QM_SPEC_MOVESPOOL_STEP_COUNT:
        e = Element::allocate_int(movespool_step_count);
        break;
    default:
        e = Job::fetch(code);
        break;
    }
    if (e == nullptr)
        dprintfx(D_FULLDEBUG | D_NOHEADER | D_NLS, 31, 4,
                 "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), "virtual Element* QmJobStructure::fetch(QV_Specification)",
                 specification_name(code), static_cast<long>(code));
    return e;
}

// A null element or one that fails to convert leaves the member at its old value, yet the result
// is still 1.
int QmJobStructure::insert(QV_Specification code, Element* e)
{
    switch (code) {
    case QM_SPEC_CLUSTER_FILE_FLAGS: {
        long long v = 0;
        if (e != nullptr && e->to_int64(v))
            cluster_file_flags = static_cast<unsigned long long>(v);
        break;
    }
    case QM_SPEC_MOVESPOOL_STEP_COUNT: {
        int v = 0;
        if (e != nullptr && e->to_int(v))
            movespool_step_count = v;
        break;
    }
    default:
        // This returns before the discard below, because here the element is handed on to
        // Job::insert; discarding it as well would touch it after the handover.
        return Job::insert(code, e);
    }
    Element::discard(e);
    return 1;
}

QmJob::QmJob() : QmJobStructure() {}

QmJob::~QmJob() {}

// Stops at the first step that decides the answer: settings 3, 1, 0 give 1 at the third step,
// while 3, 1 run to the end and give 0.
int QmJob::jobNotification()
{
    UiLink<Step>* cur = nullptr;
    for (Step* s = firstStep(cur); s != nullptr; s = nextStep(cur)) {
        // A step without step variables has the default setting (0, always).
        int n = s->step_vars != nullptr ? s->step_vars->notification : 0;
        if (n != 1 && n != 3)
            return 1;
    }
    return 0;
}

Job* QmJob::createQmJob()
{
    return new QmJob();
}

QmStep::QmStep()
    : Step(), movespool_machine_count(0), vip_address_count(0), sa_cluster_count(0),
      sa_wait_timer_id(0), vacate_after_ckpt(0), remove_after_ckpt(0), sa_dispatched(0),
      sa_timer(nullptr), sa_event(nullptr), executable_lock(1, 0, 0), cluster_list(nullptr)
{
}

QmStep::~QmStep()
{
    // A waiting timer thread holds a step reference: none waits any more.
    if (sa_timer != nullptr)
        sa_timer->cancel();
    delete sa_timer;
    delete sa_event;
    delete cluster_list;
}

void QmStep::removeDispatchData()
{
    // What each cluster sent goes with the step's own machines.
    if (cluster_list != nullptr) {
        // The null cursor starts before the first association. Only the attributes' resources are
        // cleared; the clusters stay in the list.
        QmStepClusterCursor cur = nullptr;
        while (QmStepClusterList::AttributedAssociation* a = cluster_list->associations.next(cur))
            if (a->attribute != nullptr)
                a->attribute->clearResources();
    }
    // The explicit Step:: qualifier is needed, since an unqualified call would recurse into this
    // override.
    Step::removeDispatchData();
    // The task placement goes with the machines it names.
    qm_clear_task_instances(this);
}

Step* QmStep::createQmStep()
{
    return new QmStep();
}
