// ScheddPerfData: the schedd's answer to a performance-data request (DaemonInfo, 82): sixteen
// signed counters in a fixed order, each travelling under its own code (9401-9416).
#ifndef QVAPI_SCHEDD_PERF_DATA_H
#define QVAPI_SCHEDD_PERF_DATA_H

#include "perf_data.h"

enum { QV_SUBTYPE_SCHEDD_PERF_DATA = 90 };

class ScheddPerfData : public PerfData {
public:
    enum { COUNTERS = 16, FIRST_CODE = 9401 };
    ScheddPerfData();
    ~ScheddPerfData() override {}

    int sub_type() const override { return QV_SUBTYPE_SCHEDD_PERF_DATA; }
    const char* type_name() const override { return "ScheddPerfData"; }
    using Element::type_name;

    int encode(QvStream& s) override;
    int decode_field(QV_Specification code, QvStream& s) override;
    Element* fetch(QV_Specification code) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(QV_Specification code, Element* e) override;

    // Counter n (1-16) by its place in the record.
    int& counter(int n);

    int idle_steps;           // 1  Idle and state 15
    int pending_steps;        // 2
    int starting_steps;       // 3
    int running_steps;        // 4
    int tree_steps;           // 5  every step of the step tree
    int arrived_steps;        // 6  since the daemon started
    int completed_steps;      // 7  reported to the central manager as completed
    int removed_steps;        // 8
    int vacated_steps;        // 9
    int rejected_steps;       // 10
    int trans_sent;           // 11 count type 0
    int trans_send_failed;    // 12 count type 1
    int trans_given_up;       // 13 count type 4
    int trans_retried;        // 14 count type 5
    int trans_received;       // 15 count type 2
    int trans_failed;         // 16 count type 3
};

#endif
