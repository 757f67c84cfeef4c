// The schedd's side of reservations: MakeReservationCmd (123) from a client, forwarded to the
// central manager by MakeReservationOutboundTransaction; ChangeReservationCmd (124),
// RemoveReservationCmd (125) and JobBindCmd (126) from the central manager (only the current
// central manager may send those three). The reservation tree and its spool copy are the
// daemon's (globalScheddReservationTreeLock guards both).
#ifndef QV_SCHEDD_RESERVATION_TRANSACTIONS_H
#define QV_SCHEDD_RESERVATION_TRANSACTIONS_H

#include <vector>

#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "transaction.h"

class Event;
class QmDaemon;
class QvMakeReservationParms;
class Reservation;
class Semaphore;

class MakeReservationInboundTransaction : public InboundTransAction {
public:
    MakeReservationInboundTransaction(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~MakeReservationInboundTransaction() override {}
    void do_command() override;
};

class ChangeReservationInboundTransaction : public InboundCmTransAction {
public:
    ChangeReservationInboundTransaction(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    ~ChangeReservationInboundTransaction() override {}
    void do_command() override;
};

class RemoveReservationInboundTransaction : public InboundCmTransAction {
public:
    RemoveReservationInboundTransaction(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    ~RemoveReservationInboundTransaction() override {}
    void do_command() override;
};

class JobBindInboundTransaction : public InboundCmTransAction {
public:
    JobBindInboundTransaction(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    ~JobBindInboundTransaction() override {}
    void do_command() override;
};

// SendAllReservationsCmd (131): drains the central-manager queues before it runs.
class SendAllReservationsInboundTransaction : public InboundCmTransAction {
public:
    SendAllReservationsInboundTransaction(QvStream* s, Machine* m) : InboundCmTransAction(s, m) {}
    ~SendAllReservationsInboundTransaction() override {}
    void log_trans_start() override;
    void do_command() override;
};

// The request to the central manager. The waiting command's event is posted exactly once,
// by the destructor: with the central manager's code, or -8 when none was received (the
// queue gave up after limit + 1 failed attempts).
class MakeReservationOutboundTransaction : public OutboundTransAction {
public:
    MakeReservationOutboundTransaction(Event* e, QvMakeReservationParms* p);
    ~MakeReservationOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int) override;

    int failures;
    int limit;
    int result;
    Event* event;
    QvMakeReservationParms* parms;
};

// ---- helpers (reservation_tree.cpp) ----

// The "RES:" lock traces around the reservation tree lock and a reservation's own lock.
void qm_res_tree_lock(Semaphore& lock, const char* label);
void qm_res_tree_unlock(Semaphore& lock, const char* label);
void qm_res_write_lock(Reservation* r, const char* label);
void qm_res_read_lock(Reservation* r, const char* label);
void qm_res_unlock(Reservation* r, const char* label);
// The reservation's spool copy written as new (store) or replacing (update): the queue's rc,
// -1 without a queue or when the record cannot be encoded.
int qm_res_store(QmDaemon* d, Reservation* r, bool update);
// After the start-up read of the spool: no new number at or below a stored one.
void qm_res_raise_numbers_above_tree(QmDaemon* d);
// "host.N.r".
string qm_reservation_id(const string& host, int number);

// The occurrences a removal of type 1 records (the occurrence-index rule of
// RemoveReservationCmd). canceled: the reservation's canceled occurrences; vector: the
// received list; eliminate: set when the reservation is to go. The schedule gives the
// occurrence running or next at now.
std::vector<int> qm_occurrences_to_record(const Vector<int>& canceled, const Vector<int>& vector,
                                          const class RecurringSchedule& schedule, int duration, time_t now,
                                          bool& eliminate);

#endif
