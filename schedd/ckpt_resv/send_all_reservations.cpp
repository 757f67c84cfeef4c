// SendAllReservationsCmd (131, only from the current central manager): the schedd sends
// every reservation it holds, then takes over the central manager's list into its tree and
// reservation spool. Reservations the central manager does not send back stay as they are.
#include <vector>

#include "fair_share_data.h"
#include "machine.h"
#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/job_queue.h"
#include "qvapi/reservation.h"
#include "reservation_transactions.h"
#include "semaphore.h"
#include "stream.h"

// Runs a two-way exchange on one stream: the empty request is consumed, the local reservations go
// out followed by an integer marker, and then the central manager's list is read up to its own
// marker and merged. The hold on the queues begins here, before do_command runs the exchange.
// Sending works from a referenced snapshot, so the tree lock is not held during network traffic.
// Received reservations are collected first and then put into spool and tree one at a time under
// that lock.
void SendAllReservationsInboundTransaction::log_trans_start()
{
    // Drains the central-manager queues as a hold of that central manager: its 118 ends it,
    // and a hold that no 118 ends (an exchange that broke off) is lifted after
    // CENTRAL_MANAGER_TIMEOUT instead of keeping the queues drained for good.
    if (QmDaemon::theQmDaemon != nullptr)
        qm_cm_hold_begin(QmDaemon::theQmDaemon, peer != nullptr ? peer->getMyName().data() : "");
    InboundCmTransAction::log_trans_start();
}

void SendAllReservationsInboundTransaction::do_command()
{
    dprintfx(D_PERF, "@@@ SEND_ALL_RESERVATIONS from CM\n");
    dprintfx(D_SCHEDD | D_RESERVATION, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr) {
        status = 0;
        return;
    }
    QvStream& s = *stream;
    s.decode();
    // The request has no fields; its record must be finished before the stream can change
    // direction.
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS, "RES:  Error receiving first endofrecord.\n");
        status = 0;
        return;
    }
    // syncReservations begins by sending and relies on the direction set here.
    s.encode();
    status = d->syncReservations(s);
}

namespace {

// The next reservation number stays above every number received; it is never lowered.
void raise_numbers(QmDaemon* d, int number)
{
    // Zero and negative numbers are ignored.
    if (d->reservationQueue != nullptr && number > 0)
        d->reservationQueue->raiseNumbersAbove(number);
}

}  // namespace

void qm_res_raise_numbers_above_tree(QmDaemon* d)
{
    if (d == nullptr)
        return;
    // The order of the entries does not matter, because a smaller number after a larger one lowers
    // nothing.
    for (const auto& entry : d->ScheddReservationTree.records)
        raise_numbers(d, entry.second->number);
}

int QmDaemon::syncReservations(QvStream& s)
{
    static const char* const label = "int QmDaemon::syncReservations(QvStream&)";
    dprintfx(D_SCHEDD | D_RESERVATION, "RES_SYNC: Sending all reservations to CM.\n");
    // The snapshot, each entry holding a reference while it is sent.
    std::vector<Reservation*> snapshot;
    dprintfx(D_LOCKING, "RES: %s: Attempting to get share of globalScheddReservationTreeLock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
    // Held only while pointers are copied. A reservation removed from the tree during the sending
    // stays alive through its snapshot reference.
    globalScheddReservationTreeLock.p();
    dprintfx(D_LOCKING, "RES: %s: Got share of globalScheddReservationTreeLock lock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
    for (const auto& entry : ScheddReservationTree.records) {
        Reservation* r = entry.second;
        r->get_ref(label);
        snapshot.push_back(r);
    }
    qm_res_tree_unlock(globalScheddReservationTreeLock, label);

    int result = 1;
    int sent = 0;
    // Declared outside the loop so that the cleanup loop can go on from where sending stopped.
    size_t i = 0;
    for (; i < snapshot.size(); i++) {
        Reservation* r = snapshot[i];
        qm_res_read_lock(r, label);
        dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s.\n", r->id.data());
        Element* e = r;
        int ok = s.route(e);
        // Unlocked before the reference is dropped, because the unlock trace still reads the id.
        qm_res_unlock(r, label);
        r->rel_ref(label);
        if (!ok) {
            dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to CM.\n");
            result = 0;
            // The failed entry has already been released. With five entries and a failure at index
            // 2, the cleanup loop releases 3 and 4.
            i++;
            break;
        }
        sent++;
    }
    for (; i < snapshot.size(); i++)
        snapshot[i]->rel_ref(label);
    if (result == 0)
        return 0;

    dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
    // The receiver can tell the end from a reservation by the element's type. The marker is
    // discarded before the result is tested, so both outcomes free it.
    Element* marker = Element::allocate_int(-1);
    int ok = s.route(marker);
    Element::discard(marker);
    if (!ok) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to CM.\n");
        return 0;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to CM.\n");
        return 0;
    }

    s.decode();
    dprintfx(D_SCHEDD | D_RESERVATION, "RES_SYNC: Receiving reservations from CM.\n");
    std::vector<Reservation*> received;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
            // Ends the reading only: reservations received before the error are still merged
            // below, while the caller gets 0.
            result = 0;
            break;
        }
        // Anything but a reservation with an id ends the list; an integer is the regular end and
        // other types are traced as unexpected.
        Reservation* r = e->sub_type() == QV_SUBTYPE_RESERVATION ? dynamic_cast<Reservation*>(e) : nullptr;
        if (r == nullptr || r->id.empty()) {
            if (e->sub_type() == QV_INTEGER)
                dprintfx(D_RESERVATION, "RES_SYNC: End of reservations from CM.\n");
            else
                dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from CM.\n", e->sub_type(),
                         type_to_string(e->sub_type()));
            Element::discard(e);
            break;
        }
        // The reference taken here is the one the tree keeps.
        r->get_ref(label);
        received.push_back(r);
        dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n", r->id.data(),
                 r->update_count);
    }

    for (Reservation* r : received) {
        // Locked anew for each reservation, so other users of the tree can get in between two of
        // them.
        qm_res_tree_lock(globalScheddReservationTreeLock, label);
        Reservation* old = ScheddReservationTree.find(r->id.data());
        int rc;
        if (old != nullptr) {
            dprintfx(D_RESERVATION, "RES_SYNC: Replacing existing reservation with reservation from CM.\n");
            // The old entry leaves the tree before the new one is inserted under the same id. Its
            // reference is dropped only after the spool update. If the list holds an id twice, the
            // later copy wins and the earlier one is released here as old.
            ScheddReservationTree.remove(r->id.data());
            rc = qm_res_store(this, r, true);
            dprintfx(D_RESERVATION, "RES_SYNC: Update Reservation %s in ReservationQueue, rc=%d.\n", r->id.data(), rc);
            old->rel_ref(label);
        } else {
            // Raised before the reservation is stored, while the tree lock keeps createRid from
            // drawing a number.
            raise_numbers(this, r->number);
            rc = qm_res_store(this, r, false);
            dprintfx(D_RESERVATION, "RES_SYNC: Store Reservation %s in ReservationQueue, rc=%d.\n", r->id.data(), rc);
        }
        ScheddReservationTree.insert(r->id.data(), r);
        qm_res_tree_unlock(globalScheddReservationTreeLock, label);
    }
    dprintfx(D_SCHEDD | D_RESERVATION, "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n",
             sent, static_cast<int>(received.size()));
    return result;
}
