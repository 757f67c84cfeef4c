// The fair share query and request records between a client and the central manager.
#include "qvapi/fair_share_wire.h"

#include "stream.h"

// Both routines serve encoding and decoding with a single field order, so the two ends must agree
// on it. A report begins with an objects flag: 0 ends it there, while 1 is followed by the totals,
// a bounded count and that many entries.
int qv_route_fair_share_report(NetStream& s, FairShareReport& r)
{
    if (!s.route(r.objects) || r.objects < 0 || r.objects > 1)
        return 0;
    if (r.objects == 0)
        return 1;
    int count = static_cast<int>(r.entries.size());
    if (!s.route(r.now) || !s.route(r.total_shares) || !s.route(r.interval) || !s.route(count))
        return 0;
    if (count < 0 || count > QV_WIRE_MAX_COUNT)
        return 0;
    // The decoder sizes the list first, so that the loop has entries to fill.
    if (s.isDecoding())
        r.entries.assign(static_cast<size_t>(count), FairShareReportEntry());
    for (FairShareReportEntry& e : r.entries)
        if (!s.route(e.name) || !s.route(e.type) || !s.route(e.allocated) || !s.route(e.used) ||
            !s.route(e.mv_used))
            return 0;
    return 1;
}

int qv_route_fair_share_request(NetStream& s, FairShareRequest& r)
{
    return s.route(r.version) && s.route(r.operation) && s.route(r.savedir) && s.route(r.savedfile);
}
