// RecurringJobArrived (171) at the central-manager stand-in (recurring_arrival.h).
#include "recurring_arrival.h"

#include <ctime>
#include <mutex>

#include "element.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/reservation.h"
#include "reservation_clock.h"
#include "reservation_store.h"
#include "sched_model.h"
#include "stream.h"

namespace {

// The binding occurrence for a job bound to rid (-1: not a recurring reservation held here).
int binding_occurrence(const std::string& rid)
{
    // The lock is held until return because the reservation found in the map is still used to work
    // out its next occurrence.
    std::lock_guard<std::mutex> g(negotiator_res_lock());
    auto it = negotiator_res_map().find(rid);
    if (it == negotiator_res_map().end() || !it->second->recurring)
        return -1;
    time_t start = 0;
    return negotiator_res_next_occurrence(it->second, -1, time(nullptr), &start);
}

}  // namespace

bool negotiator_recurring_job_arrived(QvStream& s, const std::string& schedd, bool refuse, std::string& detail)
{
    s.decode();
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) {
        detail = " job not decoded";
        s.skiprecord();
        return false;
    }
    Job* job = dynamic_cast<Job*>(e);
    if (job == nullptr) {
        Element::discard(e);
        detail = " job ?";
        s.skiprecord();
        return false;
    }
    // This reference keeps the job alive through the answer and the model update; the matching
    // rel_ref below is reached on every path from here on.
    job->get_ref("negotiator_recurring_job_arrived");
    detail = std::string(" job ") + job->id.data();
    bool ok = s.skiprecord();
    std::string rid;
    UiLink<Step>* cur = nullptr;
    // Only the first step decides the reservation for the whole job. An id such as "h.5.r.2" is
    // cut to "h.5.r", the form the reservation map is searched with; a job without steps leaves
    // rid empty.
    if (Step* first = job->firstStep(cur))
        rid = cut_occurrence_id(first->reservation_id).data();
    // The reservation lock is already released when this returns, so it is never held here
    // together with sched_lock below.
    int occurrence = rid.empty() ? -1 : binding_occurrence(rid);
    bool known = occurrence >= 0;
    // The peer gets a usable number even without a reservation here, while known stays false so
    // that the model's steps are not bound to the substitute 1.
    if (!known)
        occurrence = 1;
    if (refuse) {
        detail += " refused";
        ok = false;
    } else if (ok) {
        int ack = 1;
        s.encode();
        ok = s.route(occurrence) && s.route(ack) && s.endofrecord(TRUE);
        if (ok)
            dprintfx(D_ALWAYS, "NEGOTIATOR: job %s bound to occurrence %d of %s.\n", job->id.data(), occurrence,
                     rid.empty() ? "(no reservation)" : rid.c_str());
    }
    // The model changes only after the answer went out; a refused or failed exchange leaves it
    // untouched.
    if (ok && negotiator_res_scheduling()) {
        // The steps are Idle again: bound to that occurrence when the reservation is held here.
        std::string bound = rid + "." + std::to_string(occurrence);
        std::lock_guard<std::mutex> g(sched_lock());
        sched_take_job(job, schedd);
        cur = nullptr;
        // With known false the loop ends at once: the job is still taken into the model, but no
        // step is bound here.
        for (Step* st = job->firstStep(cur); st != nullptr && known; st = job->nextStep(cur)) {
            auto it = sched_steps().find(st->step_id.data());
            if (it == sched_steps().end())
                continue;
            sched_release(it->first, false);
            it->second.reservation = bound;
        }
    }
    job->rel_ref("negotiator_recurring_job_arrived");
    // sched_lock was released at the end of the block above, before the scheduler is triggered.
    if (ok)
        sched_trigger();
    return ok;
}
