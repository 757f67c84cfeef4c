// Fair share: the process-wide settings and the record of one user's or group's usage.
//
// A FairShareData record travels (on the wire and in the spool) as: name (string), shares
// (int), used CPU in seconds (double), time stamp (hyper, seconds since the epoch).
#ifndef QVAPI_FAIR_SHARE_H
#define QVAPI_FAIR_SHARE_H

#include <string>

#include "qvapi/base/string.h"

class NetStream;

class FairShareData {
public:
    FairShareData();
    FairShareData(const char* name, int shares, double used_cpu, long long time_stamp);
    FairShareData(const FairShareData& other) = default;
    FairShareData& operator=(const FairShareData& other) = default;
    ~FairShareData() {}

    // Encodes or decodes the record on s. 1 on success, 0 on failure.
    int route(NetStream& s);

    // The record as one spool value, and back. decode_body fails on a torn or foreign value.
    std::string encode_body();
    bool decode_body(const std::string& body);

    // Brings the used CPU to time t: it halves for every interval_hours elapsed since the
    // time stamp (nothing when interval_hours <= 0); the stamp becomes t. A time before the
    // stamp changes nothing.
    void decay_to(long long t, int interval_hours);

    // "name: shares = %d, used CPU = %.2f, time stamp = %lld"
    string& to_string(string& out) const;

    string name;
    int shares;
    double used_cpu;
    long long time_stamp;
};

class FairShare {
public:
    // Fair-share scheduling on in this process; read and written without a lock.
    static bool isOn;
    // Fair-share interval in hours (the central manager's FAIR_SHARE_INTERVAL); default 168.
    static int fair_share_interval;
    // Names of the central manager's fair-share orders, by number (0 reset, 1 restore).
    static const char* const fair_share_orders[2];

    // Logs the settings under D_FAIRSHARE, naming the caller by label.
    static void printData(const char* label);
};

#endif
