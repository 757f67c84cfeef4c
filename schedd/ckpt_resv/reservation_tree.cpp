// The reservation tree: numbers for new reservations, the start-up read of the reservation
// spool, the spool writes and the lock traces of the reservation code.
#include <string>

#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/job_queue.h"
#include "qvapi/reservation.h"
#include "reservation_transactions.h"
#include "semaphore.h"

// Wraps the tree semaphore and the shared record semaphore with traces, encodes reservations for
// the spool queue, hands out reservation numbers and fills the tree from stored records. The
// removal and synchronisation commands use these helpers, with the tree lock covering the tree and
// its spool copy together. Each lock call needs its matching unlock with the same label, which
// lets the traces be paired; an attempt without a following "Got" line shows a waiting thread.
void qm_res_tree_lock(Semaphore& lock, const char* label)
{
    dprintfx(D_LOCKING, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n", label,
             lock.value());
    lock.p();
    dprintfx(D_LOCKING, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", label, lock.value());
}

void qm_res_tree_unlock(Semaphore& lock, const char* label)
{
    dprintfx(D_LOCKING, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", label, lock.value());
    lock.v();
}

namespace {

// One lock per reservation record would be a member of the library record; the schedd's
// changes to a reservation all run under the tree lock, so the record lock here is one
// semaphore shared by every reservation.
Semaphore& reservation_lock()
{
    // Created on first use and never deleted, so it remains valid while static objects are being
    // destroyed at exit.
    static Semaphore* s = new Semaphore(1, 0, 0);
    return *s;
}

}  // namespace

// r serves only the trace; the lock taken covers all reservations. A holder must release it before
// locking another one.
void qm_res_write_lock(Reservation* r, const char* label)
{
    Semaphore& l = reservation_lock();
    dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", label, r->id.data(),
             l.value());
    l.p();
    dprintfx(D_LOCKING, "RES: %s: Got Reservation write lock, value = %d\n", label, l.value());
}

// Takes the same semaphore in the same way as the write lock, so readers exclude each other too.
void qm_res_read_lock(Reservation* r, const char* label)
{
    Semaphore& l = reservation_lock();
    dprintfx(D_LOCKING, "RES: %s: Attempting to lock Reservation %s for read, value = %d\n", label, r->id.data(),
             l.value());
    l.p();
    dprintfx(D_LOCKING, "RES: %s: Got Reservation read lock, value = %d\n", label, l.value());
}

// Ends either kind of lock. It reads r->id, so the caller must still hold a reference and drop it
// only afterwards.
void qm_res_unlock(Reservation* r, const char* label)
{
    Semaphore& l = reservation_lock();
    dprintfx(D_LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", label, r->id.data(), l.value());
    l.v();
}

int qm_res_store(QmDaemon* d, Reservation* r, bool update)
{
    if (d == nullptr || d->reservationQueue == nullptr || r == nullptr)
        return -1;
    std::string body;
    // The record is encoded before the queue is called, so a failed encoding leaves the stored
    // copy untouched.
    if (!r->toSpoolBody(body))
        return -1;
    return update ? d->reservationQueue->update(r->id.data(), body) : d->reservationQueue->store(r->id.data(), body);
}

string qm_reservation_id(const string& host, int number)
{
    // Host "c1" and number 7 give "c1.7.r".
    return string((std::string(host.data()) + "." + std::to_string(number) + ".r").c_str());
}

// Takes the tree lock itself, so it must not be called with that lock held. Without a queue the
// number is -1, which callers have to test for.
int QmDaemon::createRid()
{
    static const char* const label = "int QmDaemon::createRid()";
    qm_res_tree_lock(globalScheddReservationTreeLock, label);
    int n = reservationQueue != nullptr ? reservationQueue->getCluster() : -1;
    qm_res_tree_unlock(globalScheddReservationTreeLock, label);
    return n;
}

int QmDaemon::reservationFromSpool(Reservation* r)
{
    static const char* const label = "static int QmDaemon::reservationFromSpool(Reservation*)";
    QmDaemon* d = theQmDaemon;
    if (d == nullptr || r == nullptr)
        return 0;
    // Checked before the reference is taken, so a duplicate id leaves the count of r unchanged.
    if (d->ScheddReservationTree.find(r->id.data()) != nullptr)
        return 0;   // the tree's copy stays
    // This reference belongs to the tree; whoever removes the entry releases it.
    r->get_ref(label);
    d->ScheddReservationTree.insert(r->id.data(), r);
    dprintfx(D_QUEUE | D_RESERVATION,
             "RES: QmDaemon::reservationFromSpool: Reservation %s has been added to "
             "globalScheddReservationTreePath(size=%d).\n",
             r->id.data(), d->ScheddReservationTree.size());
    string text;
    dprintfx(D_RESERVATION, "\n%s\n", r->text(text).data());
    return 0;
}

namespace {

string& reservation_text(Reservation* r, string& out) { return r->text(out); }

// The constructor runs during static initialisation and installs the plain function above as the
// daemon's text hook, since a member function cannot be stored in an ordinary function pointer.
struct SetText {
    SetText() { QmDaemon::reservationText = &reservation_text; }
} setText;

}  // namespace
