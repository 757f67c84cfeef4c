// ChangeReservationCmd (124): the central manager's changed reservation (or one occurrence of
// it) into the tree and, for a whole reservation, the spool.
#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/reservation.h"
#include "reservation_transactions.h"
#include "stream.h"

// Receives a changed reservation, acknowledges it, and applies it to the daemon's reservation tree
// under the tree lock. A whole reservation replaces the tree entry and is written to the queue; a
// single occurrence only updates the entry already in the tree. The acknowledgement goes out
// before the update, so it confirms receipt and says nothing about the outcome.
void ChangeReservationInboundTransaction::do_command()
{
    static const char* const label = "virtual void ChangeReservationInboundTransaction::do_command()";
    dprintfx(D_PERF, "@@@ ChangeReservationCmd\n");
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (stream == nullptr || d == nullptr)
        return;
    QvStream& s = *stream;
    // 1.
    s.decode();
    Element* e = nullptr;
    status = Element::route_decode(s, e);
    Reservation* r = status ? dynamic_cast<Reservation*>(e) : nullptr;
    // A decoded object of another type, an empty id or an unfinished record all end here, before
    // any reply is sent or the tree is touched.
    if (r == nullptr || r->id.empty() || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: failed to receive a Reservation object from the CM.\n");
        Element::discard(e);
        status = 0;
        return;
    }
    // This reference keeps the object alive until the matching release at the end, whichever
    // branch runs.
    r->get_ref(label);
    // 2.
    s.encode();
    int zero = 0;
    if (s.route(zero))
        s.endofrecord(TRUE);
    // 3.
    string text;
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Received Reservation %s from the CM.\n", r->id.data());
    dprintfx(D_RESERVATION, "%s\n", r->text(text).data());
    // 4.
    qm_res_tree_lock(d->globalScheddReservationTreeLock, label);
    Reservation* old = d->ScheddReservationTree.find(r->id.data());
    // -1 selects the whole reservation; any other value means one occurrence.
    if (r->occurrence_selector == -1) {
        // 5.
        int rc;
        if (old != nullptr) {
            dprintfx(D_RESERVATION,
                     "RES: ChangeReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
                     r->id.data());
            d->ScheddReservationTree.remove(r->id.data());
            // Gives up the tree's reference, now that the entry is out of the tree.
            old->rel_ref(label);
            // The last argument is true when replacing a known reservation and false for a new
            // one. rc is only logged, so the tree is updated even if storing reports an error.
            rc = qm_res_store(d, r, true);
            dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n",
                     r->id.data(), rc);
        } else {
            rc = qm_res_store(d, r, false);
            dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Store Reservation %s in ReservationQueue, rc=%d.\n",
                     r->id.data(), rc);
        }
        // A second reference, owned by the tree, outlives the release at the end of the method.
        r->get_ref(label);
        d->ScheddReservationTree.insert(r->id.data(), r);
        dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Added Reservation %s: globalScheddReservationTreePath.size()=%d\n",
                 r->id.data(), d->ScheddReservationTree.size());
    } else if (old != nullptr) {
        // 6.
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationCmd: Update only an occurrence of existing reservation %s in "
                 "globalScheddReservationTreePath.\n",
                 r->id.data());
        // The existing object stays in the tree; nothing is inserted or stored on this path.
        old->setFirstOccurrence(r);
    } else {
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: failed to find reservation  %s in globalScheddReservationTreePath.\n",
                 r->id.data());
    }
    // 7.
    qm_res_tree_unlock(d->globalScheddReservationTreeLock, label);
    r->rel_ref(label);
}
