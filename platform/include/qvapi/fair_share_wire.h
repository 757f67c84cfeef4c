// The fair share query (QueryFairShare, 212) and request (FairShare, 210) between a client
// and the central manager.
//
// 212, client to central manager: the QueryParms element (flags 1 all, 8 the users of
// list 0, 16 the groups of list 1), end of record. Answer, one record: int result (0, or
// QV_FAIR_SHARE_OFF / QV_FAIR_SHARE_NOT_BACKFILL / QV_FAIR_SHARE_NOT_ADMIN / another negative
// code), and with 0 the report: int object count (0 or 1), then for one object hyper current
// time, int total shares, int interval in hours, int entry count and per entry string name,
// int type (0 user, 1 group), int allocated shares, int used shares, int Meshvale used shares.
//
// 210, client to central manager: int interface version (340), int operation (1 save,
// 0 reset), string save directory, string saved file ("" for none), end of record. Answer,
// one record: int result (0 or a negative code), string report.
#ifndef QVAPI_FAIR_SHARE_WIRE_H
#define QVAPI_FAIR_SHARE_WIRE_H

#include <vector>

#include "qvapi/base/string.h"

class NetStream;

enum { QV_QUERY_FAIR_SHARE_CODE = 212, QV_FAIR_SHARE_CODE = 210, QV_FAIR_SHARE_ORDER_CODE = 155 };

struct FairShareReportEntry {
    string name;
    int type = 0;          // 0 user, 1 group
    int allocated = 0;
    int used = 0;
    int mv_used = 0;
};

struct FairShareReport {
    int objects = 0;       // 0 or 1
    long long now = 0;
    int total_shares = 0;
    int interval = 0;
    std::vector<FairShareReportEntry> entries;
};

// Routes the report (from the object count on) in the stream's direction. 1 or 0; a
// decoded count outside 0..1 or an entry count above the wire limit fails.
int qv_route_fair_share_report(NetStream& s, FairShareReport& r);

struct FairShareRequest {
    int version = 340;
    int operation = 0;
    string savedir;
    string savedfile;
};

int qv_route_fair_share_request(NetStream& s, FairShareRequest& r);

#endif
