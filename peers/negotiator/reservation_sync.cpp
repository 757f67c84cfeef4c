// SendAllReservationsCmd (131) from the central-manager stand-in to a schedd.
#include "reservation_sync.h"

#include <vector>

#include "element.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/net_framework.h"
#include "qvapi/reservation.h"
#include "reservations.h"
#include "schedds.h"
#include "stream.h"

namespace {

// More reservations than any schedd holds: the answer is cut here.
const int kMaxReceived = 100000;

}  // namespace

// Receives first, then sends, on the one stream. ok carries the first failure through both halves:
// nothing is sent unless the schedd's list was read to its marker and the record closed.
bool negotiator_sync_reservations(QvConnection& conn, const std::string& schedd)
{
    QvStream& s = *conn.stream();
    int received = 0, adopted = 0, sent = 0;
    bool ok = conn.writeHeader(131, negotiator_to_schedd(131)) && s.endofrecord(TRUE);
    if (ok) {
        s.decode();
        for (;;) {
            // e starts null, so each element is a new object from the decoder, and this loop must
            // hand it on or discard it.
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || e == nullptr) {
                ok = false;
                break;
            }
            Reservation* r = dynamic_cast<Reservation*>(e);
            // Anything but a reservation ends the list, and only the integer -1 ends it well. At
            // the cap the 100001st reservation also lands here; r is not null then, so ok becomes
            // false and the exchange counts as broken off.
            if (r == nullptr || received >= kMaxReceived) {
                int v = 0;
                ok = e->to_int(v) && v == -1 && r == nullptr;
                Element::discard(e);
                break;
            }
            received++;
            // True means the object was taken over and must not be touched again; otherwise it is
            // still ours to discard.
            if (negotiator_adopt_reservation(r))
                adopted++;
            else
                Element::discard(r);
        }
        ok = ok && s.skiprecord();
    }
    if (ok) {
        s.encode();
        std::vector<Reservation*> mine = negotiator_reservations_of(schedd);
        // The loop runs on after a failed send, because every element of mine has to be discarded.
        for (Reservation* r : mine) {
            Element* e = r;
            if (ok && s.route(e))
                sent++;
            else
                ok = false;
            Element::discard(r);
        }
        Element* marker = Element::allocate_int(-1);
        ok = ok && s.route(marker) && s.endofrecord(TRUE);
        Element::discard(marker);
    }
    if (ok)
        dprintfx(D_ALWAYS, "NEGOTIATOR: SendAllReservations with %s: received %d, adopted %d, sent %d.\n",
                 schedd.c_str(), received, adopted, sent);
    else
        dprintfx(D_ALWAYS, "NEGOTIATOR: SendAllReservations with %s broke off: received %d, adopted %d, sent %d.\n",
                 schedd.c_str(), received, adopted, sent);
    return ok;
}

bool negotiator_sync_reservations_with(const std::string& schedd)
{
    string name(schedd.c_str());
    QvConnection conn;
    if (!negotiator_connect_schedd(name, conn, 10, 60)) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: SendAllReservations to %s not sent.\n", schedd.c_str());
        return false;
    }
    bool ok = negotiator_sync_reservations(conn, schedd);
    if (!ok) {
        // The schedd may hold its queues all the same: 118 goes on a connection of its own.
        conn.close();
        if (!negotiator_connect_schedd(name, conn, 10, 60))
            return false;
    }
    QvStream& s = *conn.stream();
    // -1 stands for no readable answer and is only logged.
    int answer = -1;
    if (conn.writeHeader(118, negotiator_to_schedd(118)) && s.endofrecord(TRUE)) {
        s.decode();
        if (!s.route(answer) || !s.skiprecord())
            answer = -1;
    }
    dprintfx(D_ALWAYS, "NEGOTIATOR: EnableNegotiatorQueue to %s answered %d.\n", schedd.c_str(), answer);
    negotiator_close_schedd(conn);
    // The result speaks for 131 alone: a failed 118 does not change it, and a completed 118 does
    // not mend a broken 131.
    return ok;
}
