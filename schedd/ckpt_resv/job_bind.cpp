// JobBindCmd (126): the central manager bound a step to a reservation (or unbound it: an
// empty reservation id); the step's binding goes into the job queue.
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/job_queue.h"
#include "reservation_transactions.h"
#include "schedd_step.h"
#include "stream.h"

// Receives a step id, a reservation id and a binding method from the central manager, acknowledges
// them, then rewrites the step's reservation fields and stores the step in the job queue. The
// acknowledgement goes out before the step is looked up, so it confirms receipt only; an unknown
// step or a failed queue update appears in the log and nowhere else. The fields are changed and
// stored between Lock and UnLock, and the reference from findStep is given back on each path that
// got one.
void JobBindInboundTransaction::do_command()
{
    static const char* const label = "RES: JobBindCmd: findStep";
    dprintfx(D_RESERVATION, "RES: Enter JobBindInboundTransaction::do_command\n");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr)
        return;
    QvStream& s = *stream;
    // 1.
    s.decode();
    string stepId, rid;
    int method = 0;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive stepid from CM.\n");
        status = 0;
        return;
    }
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received stepid=%s\n", stepId.data());
    dprintfx(D_PERF, "@@@ JobBindCmd: stepid %s\n", stepId.data());
    if (!s.route(rid)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive reservation_id from CM.\n");
        status = 0;
        return;
    }
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_id=%s\n", rid.data());
    if (!s.route(method) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive step reservation_binding_method from CM.\n");
        status = 0;
        return;
    }
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_binding_method=%d\n", method);
    // 2.
    s.encode();
    int zero = 0;
    int rc = s.route(zero);
    if (rc)
        rc = s.endofrecord(TRUE);
    dprintfx(D_RESERVATION, "RES: JobBindCmd: send_ack to CM, rc = %d\n", rc);
    // 3.
    ScheddStep* ss = d->findStep(stepId, label);
    if (ss == nullptr || ss->step == nullptr) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot find step %s.\n", stepId.data());
        if (ss != nullptr)
            ss->rel_stepRef(label);
        return;
    }
    // 4.
    ss->Lock(label);
    Step* st = ss->step;
    string before = st->reservation_id;
    st->reservation_id = rid;
    // The pending request ends here: not_queue_job looks for "MAKERES" in this field, so a first
    // step handled here no longer matches it.
    st->requested_reservation_id = string();
    // Only 4 and 8 are ever stored: a received 8 stays 8, while 0 or 5 becomes 4.
    st->reservation_binding_method = method == 8 ? 8 : 4;
    // Derived from rid rather than received, so the flag and the id cannot disagree.
    st->reservation_binding = rid.empty() ? 0 : 1;
    dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s: change reservation_id from (%s) to (%s).\n", stepId.data(),
             before.data(), rid.data());
    if (d->jobQueue == nullptr || d->jobQueue->update(*st) < 0)
        dprintfx(D_ALWAYS, "RES: JobBindCmd: JobQueue update failed for Step %s.\n", stepId.data());
    ss->UnLock(label);
    ss->rel_stepRef(label);
}
