// QvMakeReservationParms: a request for a new reservation, as a client sends it to its schedd
// (MakeReservationCmd, 123) and the schedd, completed, to the central manager.
//
// The window is given in epoch seconds: a one-time reservation starts at `start`; a
// recurring one follows `schedule` (crontab form) from `start` (0: now) until `expiration`
// (-1: no end). What is reserved is chosen by `node_method`:
//     4  `node_count` machines
//     6  the machines of `hosts`; the single word "free" is every free machine
//     9  the machines the idle job step `step_id` ("[host.]jobid.stepid") needs
// The schedd fills in the last four fields: the number it drew, its host name, the
// authenticated user and whether that user is an administrator.
#ifndef QVAPI_MAKE_RESERVATION_PARMS_H
#define QVAPI_MAKE_RESERVATION_PARMS_H

#include "context.h"
#include "qv/vector.h"
#include "qvapi/base/string.h"

enum { QV_SUBTYPE_MAKE_RESERVATION_PARMS = 101 };

enum { QV_RES_BY_COUNT = 4, QV_RES_BY_HOSTS = 6, QV_RES_BY_STEP = 9 };

class QvMakeReservationParms : public Context {
public:
    QvMakeReservationParms();
    int sub_type() const override { return QV_SUBTYPE_MAKE_RESERVATION_PARMS; }
    const char* type_name() const override { return "QvMakeReservationParms"; }
    using Element::type_name;
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;
    int decode_field(QV_Specification code, QvStream& s) override;

    // D_RESERVATION trace of every field.
    void printData();

    int start;                  // epoch seconds
    int expiration;             // recurring: end of the recurrence, -1 none
    int duration;               // seconds
    int node_method;            // 4, 6 or 9
    int node_count;             // method 4
    Vector<string> hosts;       // method 6
    string step_id;             // method 9
    int mode;                   // 1 SHARED, 2 REMOVE_ON_IDLE, 4 firm, 8 soft
    Vector<string> users;
    Vector<string> groups;
    string owning_group;
    string schedule;            // crontab text; empty: one-time
    int bind_job;               // method 9: bind the job's steps to the new reservation
    // Filled in by the schedd.
    int reservation_number;
    string schedd_host;
    string user_name;
    int administrator;
};

#endif
