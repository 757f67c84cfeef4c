// QueryReservations (211) of the client API.
#include "reservation_query_client.h"

#include <string>

#include "fair_share_client.h"
#include "qvapi/api.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/net_framework.h"
#include "qvapi/reservation.h"
#include "stream.h"

namespace {

// Sends one reservation query to the central manager and collects the objects that come back until
// an ending integer closes the list. Each object kept gets a reference under one label, and the
// free function drops it under that same label. Any failure while reading the answer leaves the
// caller with an empty list and an error code.
const int kQueryReservations = 211;
const int kEndingInteger = 9;
const char* const kLabel = "qv_get_objs";

}  // namespace

int qv_reservation_fetch(ApiProcess* p, QueryParms* parms, const char* host, std::vector<Reservation*>& out,
                         std::string& failure)
{
    QvConnection conn;
    std::string why;
    if (!qv_client_connect_cm(conn, p, host, kQueryReservations, why)) {
        failure = why;
        return QV_API_CANNOT_CONNECT;
    }
    QvStream& s = *conn.stream();
    Element* request = parms;
    if (!s.route(request) || !s.endofrecord(TRUE)) {
        conn.close();
        return QV_API_CANNOT_CONNECT;
    }
    s.decode();
    int rc = 0;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) {
            rc = QV_API_PROTOCOL;
            failure = "the answer of the central manager broke off";
            break;
        }
        if (e->type() == QV_INTEGER) {
            // Starting from -1 means that an element whose value could not be read does not pass
            // for the ending integer.
            int v = -1;
            e->to_int(v);
            Element::discard(e);
            if (v != kEndingInteger) {
                rc = QV_API_PROTOCOL;
                failure = "unexpected integer in the answer of the central manager";
            }
            break;
        }
        Reservation* r = dynamic_cast<Reservation*>(e);
        if (r == nullptr) {
            Element::discard(e);
            rc = QV_API_PROTOCOL;
            failure = "unexpected element in the answer of the central manager";
            break;
        }
        r->get_ref(kLabel);
        out.push_back(r);
    }
    if (rc == 0)
        s.skiprecord();
    conn.close();
    // On a failed answer out is emptied completely, including entries it held before the call, so
    // no partial list is returned.
    if (rc != 0)
        qv_reservation_free(out);
    return rc;
}

void qv_reservation_free(std::vector<Reservation*>& list)
{
    for (Reservation* r : list)
        r->rel_ref(kLabel);
    list.clear();
}
