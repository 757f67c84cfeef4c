// The schedd's performance-data record and its codec.
#include "qvapi/schedd_perf_data.h"

#include "record_codec.h"

namespace {

// Keeps the performance counters in a table generated from perf_data.def, one row each, which
// serves both the codec and access by number. The static assertion ties the table's length to
// COUNTERS, and counter() relies on that when it indexes. The constructor sets the counters to
// zero through counter().
const QvField<ScheddPerfData> kPerf[] = {
#define QV_ATTR(cls, code, name, member, type, dirs) qf<ScheddPerfData>(code, &ScheddPerfData::member),
#include "qvapi/attr/perf_data.def"
#undef QV_ATTR
};
static_assert(sizeof kPerf / sizeof kPerf[0] == ScheddPerfData::COUNTERS, "one row per counter");

Context* make_perf() { return new ScheddPerfData(); }

struct RegisterPerf {
    RegisterPerf() { context_factory()->add_context_allocator(QV_SUBTYPE_SCHEDD_PERF_DATA, make_perf); }
} registerPerf;

}  // namespace

ScheddPerfData::ScheddPerfData()
{
    for (int n = 1; n <= COUNTERS; n++)
        counter(n) = 0;
}

int& ScheddPerfData::counter(int n)
{
    // Numbers start at 1, so counter(1) is row 0. A number out of range falls on the first
    // counter, so the reference returned is always a real member.
    if (n < 1 || n > COUNTERS)
        n = 1;
    return this->*kPerf[n - 1].i;
}

int ScheddPerfData::encode(QvStream& s)
{
    return qv_encode_fields(this, "ScheddPerfData", kPerf, s, "virtual int ScheddPerfData::encode(QvStream&)");
}
int ScheddPerfData::decode_field(QV_Specification code, QvStream& s) { return qv_decode_fields(this, kPerf, code, s); }
Element* ScheddPerfData::fetch(QV_Specification code) { return qv_fetch_fields(this, kPerf, code); }
int ScheddPerfData::insert(QV_Specification code, Element* e) { return qv_insert_known_fields(this, kPerf, code, e); }
