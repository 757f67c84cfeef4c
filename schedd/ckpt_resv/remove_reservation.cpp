// RemoveReservationCmd (125): the central manager removed a reservation (type 0) or some of
// its occurrences (type 1); the history is written and the tree and spool follow.
#include <ctime>

#include "history_file.h"
#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/job_queue.h"
#include "qvapi/reservation.h"
#include "reservation_transactions.h"
#include "stream.h"

namespace {

// Carries out a removal ordered by the central manager: the request is read completely, the
// reservation is looked up under the tree lock, the occurrences to record are worked out, history
// is written, and then the reservation is either deleted or updated. The flag eliminate decides
// between those last two, and the list occurrences_to_record on the reservation carries the result
// from the calculation to the history file and the canceled list. The tree lock is held from the
// lookup until the spool and tree agree again, and the answer goes out after its release.
bool contains(const Vector<int>& v, int x)
{
    for (int i = 0; i < v.size(); i++)
        if (v[i] == x)
            return true;
    return false;
}

// Turns the stream round to sending, so it may be called only when nothing more is to be read. The
// record is closed only if the value went out, and the caller is not told of a failure.
void answer(QvStream& s, int v)
{
    s.encode();
    if (s.route(v))
        s.endofrecord(TRUE);
}

}  // namespace

std::vector<int> qm_occurrences_to_record(const Vector<int>& canceled, const Vector<int>& vector,
                                          const RecurringSchedule& schedule, int duration, time_t now,
                                          bool& eliminate)
{
    std::vector<int> out;
    // An empty list or a leading -1 means the whole reservation and falls through to the second
    // half.
    if (vector.size() > 0 && vector[0] != -1) {
        // Those occurrences cancelled; the reservation stays.
        eliminate = false;
        Vector<int> seen;
        for (int i = 0; i < vector.size(); i++) {
            int o = vector[i];
            // Skips markers, occurrences canceled earlier and repeats. With canceled {2} and a
            // received list {3, 2, 3, -1, 5} the result is {3, 5}. The result may be empty, and
            // eliminate is false even then.
            if (o == -1 || contains(canceled, o) || contains(seen, o))
                continue;
            seen.insert(o);
            out.push_back(o);
        }
        return out;
    }
    // The occurrence running now (or the next one) ends the reservation.
    eliminate = true;
    int index = schedule.indexAtTime(schedule.nextOccurrence(now));
    // Index 0 has no predecessor that could still be running, and a negative index is brought to 0
    // as well.
    if (index <= 0) {
        index = 0;
    } else {
        time_t prev = schedule.timeAtIndex(index - 1);
        // The previous occurrence counts while its end lies after now. With index 3, prev 1000 and
        // duration 600, a now of 1300 gives index 2, but a now of 1600 leaves 3 because the
        // comparison is strict.
        if (prev != -1 && prev + duration > now)
            index = index - 1;
    }
    if (!contains(canceled, index))
        out.push_back(index);
    return out;
}

void RemoveReservationInboundTransaction::do_command()
{
    static const char* const label = "virtual void RemoveReservationInboundTransaction::do_command()";
    dprintfx(D_PERF, "@@@ RemoveReservationCmd\n");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr)
        return;
    QvStream& s = *stream;
    // 1.
    s.decode();
    string rid;
    int endTime = 0, type = -1;
    Vector<int> vec;
    // The fields arrive in a fixed order: id, end time, type, occurrence list, end of record. A
    // failure at any of them answers -1 before the tree is locked or changed.
    if (!s.route(rid)) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive reservation_id from CM.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received reservation_id=%s\n", rid.data());
    if (!s.route(endTime)) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive actual reservation end time from CM.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received actual reservaiton end time %d\n", endTime);
    if (!s.route(type) || (type != 0 && type != 1)) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive _res_type from CM.\n");
        answer(s, -1);
        return;
    }
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received the type of reservation to be removed %d\n", type);
    if (!vec.route(s) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive _canceled_occurrences from CM.\n");
        answer(s, -1);
        return;
    }
    // 2. The tree knows the reservation by its id without an occurrence number.
    int occ = -1;
    string base = cut_occurrence_id(rid, occ);
    // Each path below must release this lock; it also keeps r in the tree while it is used.
    qm_res_tree_lock(d->globalScheddReservationTreeLock, label);
    Reservation* r = d->ScheddReservationTree.find(base.data());
    if (r == nullptr) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot locate reservation with id: %s.\n", rid.data());
        qm_res_tree_unlock(d->globalScheddReservationTreeLock, label);
        answer(s, -1);
        return;
    }
    // 3.
    bool eliminate = true;
    // Leftover entries would otherwise be recorded again and, for a partial removal, be added to
    // the canceled list.
    r->occurrences_to_record.clear();
    if (type == 0) {
        r->occurrences_to_record.insert(-1);
    } else {
        RecurringSchedule schedule = r->recurringSchedule();
        for (int o : qm_occurrences_to_record(r->canceled_occurrences, vec, schedule, r->duration, time(nullptr),
                                              eliminate))
            r->occurrences_to_record.insert(o);
    }
    // 4.
    if ((d->accounting_flags & 8) != 0) {
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Appending reservation %s to history file.\n", rid.data());
        if (type == 1) {
            Reservation* first = r->firstOccurrence() != nullptr ? r->firstOccurrence() : r;
            // The two records are locked one after the other, not nested: every reservation shares
            // one record semaphore, so a nested lock would wait for itself.
            qm_res_write_lock(r, label);
            if (occ >= 0) {
                time_t start = r->recurringSchedule().timeAtIndex(occ);
                if (start != -1)
                    r->setReservationStartTime(static_cast<int>(start), 1);
            }
            qm_res_unlock(r, label);
            qm_res_write_lock(first, label);
            first->actual_end_time = endTime;
            qm_res_unlock(first, label);
        } else {
            qm_res_write_lock(r, label);
            r->actual_end_time = endTime;
            qm_res_unlock(r, label);
        }
        // The list is empty when a type 1 request names only occurrences already canceled; no
        // second history record is written for them.
        if (d->reservationHistoryFile != nullptr && r->occurrences_to_record.size() > 0)
            d->reservationHistoryFile->append(r);
    }
    // 5.
    if (eliminate) {
        int rc = d->reservationQueue != nullptr ? d->reservationQueue->eliminate(r->id.data()) : -1;
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Removed Reservation %s from ReservationQueue, rc=%d.\n",
                 r->id.data(), rc);
        dprintfx(D_RESERVATION,
                 "RES: RemoveReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
                 r->id.data());
        d->ScheddReservationTree.remove(r->id.data());
        // Gives up the tree's reference. It comes last because r may not outlive it, and the
        // traces and calls above still read r->id.
        r->rel_ref(label);
    } else {
        // Merged before the store so that the spool copy carries them and a repeated request finds
        // them canceled.
        for (int i = 0; i < r->occurrences_to_record.size(); i++)
            r->canceled_occurrences.insert(r->occurrences_to_record[i]);
        r->occurrences_to_record.clear();
        int rc = qm_res_store(d, r, true);
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n",
                 r->id.data(), rc);
    }
    // 6.
    qm_res_tree_unlock(d->globalScheddReservationTreeLock, label);
    answer(s, 0);
}
