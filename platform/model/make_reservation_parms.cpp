// QvMakeReservationParms: its codec and trace.
#include "qvapi/make_reservation_parms.h"

#include <string>

#include "qvapi/base/dprintf.h"
#include "record_codec.h"

namespace {

// Moves a reservation request between its object form and a stream through one table, kFields,
// which pairs each numeric code with a member. Encoding, inserting, fetching and decoding all hand
// that table to shared helpers, so a new row serves all four. The factory entry is made during
// static initialization, by the constructor of registerParms. printData does not use the table: it
// names its fields itself and needs its own edit when one is added.
Context* make_parms() { return new QvMakeReservationParms(); }

struct RegisterParms {
    RegisterParms() { context_factory()->add_context_allocator(QV_SUBTYPE_MAKE_RESERVATION_PARMS, make_parms); }
} registerParms;

typedef QvMakeReservationParms P;
const QvField<P> kFields[] = {
    qf<P>(9501, &P::start),          qf<P>(9502, &P::expiration),   qf<P>(9503, &P::duration),
    qf<P>(9504, &P::node_method),    qf<P>(9505, &P::node_count),   qf<P>(9506, &P::hosts),
    qf<P>(9507, &P::step_id),        qf<P>(9508, &P::mode),         qf<P>(9509, &P::users),
    qf<P>(9510, &P::groups),         qf<P>(9511, &P::owning_group), qf<P>(9512, &P::schedule),
    qf<P>(9513, &P::bind_job),       qf<P>(9514, &P::reservation_number),
    qf<P>(9515, &P::schedd_host),    qf<P>(9516, &P::user_name),    qf<P>(9517, &P::administrator),
};

std::string list(const Vector<string>& v)
{
    std::string o;
    // The first entry gets no comma in front, so entries a and b give "a,b" and an empty vector
    // gives an empty string.
    for (int i = 0; i < v.size(); i++)
        o += (i ? "," : "") + std::string(v[i].data());
    return o;
}

}  // namespace

// Only expiration and mode start nonzero, at -1 and 4.
QvMakeReservationParms::QvMakeReservationParms()
    : start(0), expiration(-1), duration(0), node_method(0), node_count(0), mode(4), bind_job(0),
      reservation_number(0), administrator(0)
{
}

int QvMakeReservationParms::encode(QvStream& s)
{
    return qv_encode_fields(this, "QvMakeReservationParms", kFields, s,
                            "virtual int QvMakeReservationParms::encode(QvStream&)");
}

int QvMakeReservationParms::insert(QV_Specification code, Element* e)
{
    return qv_insert_known_fields(this, kFields, code, e);
}

Element* QvMakeReservationParms::fetch(QV_Specification code) { return qv_fetch_fields(this, kFields, code); }

int QvMakeReservationParms::decode_field(QV_Specification code, QvStream& s)
{
    return qv_decode_fields(this, kFields, code, s);
}

void QvMakeReservationParms::printData()
{
    // The strings returned by list() are temporaries that live until this whole statement ends, so
    // their c_str() pointers stay valid while the line is formatted.
    dprintfx(D_RESERVATION,
             "RES: QvMakeReservationParms: start=%d expiration=%d duration=%d node_method=%d nodes=%d hosts=(%s) "
             "step=(%s) mode=%d users=(%s) groups=(%s) group=(%s) schedule=(%s) bind=%d number=%d schedd=%s "
             "user=%s administrator=%d\n",
             start, expiration, duration, node_method, node_count, list(hosts).c_str(), step_id.data(), mode,
             list(users).c_str(), list(groups).c_str(), owning_group.data(), schedule.data(), bind_job,
             reservation_number, schedd_host.data(), user_name.data(), administrator);
}
