// Status: a step's state on one machine (the attribute of the step's machine list), with the
// resource usage the starter reports.
#ifndef QVAPI_STATUS_H
#define QVAPI_STATUS_H

#include "context.h"

class DispatchUsage;

enum { QV_SUBTYPE_STATUS = 61 };

class Status : public Context {
public:
    Status()
        : state(0), prev_state(0), message_level(0), start_time(0), exit_status(0), pending_update(0),
          new_message(0), user_time_usec(0), system_time_usec(0), max_rss(0), energy(0.0), smt_state(0),
          dispatch_usage(nullptr)
    {
    }
    ~Status() override;   // drops the dispatch usage

    int sub_type() const override { return QV_SUBTYPE_STATUS; }
    const char* type_name() const override { return "Status"; }
    using Element::type_name;

    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    int decode(QV_Specification code, QvStream& s) override;
    int decode_field(QV_Specification code, QvStream& s) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;
    // The fast form carries the state only.
    int routeFastPath(QvStream& s) override { return s.route(state); }

    // Has the machine reached a result for the step: machine Completed (11), Rejected (12),
    // Removed (13), Vacated (15) or Ended (16)? The schedd's own marks (8, 10, 14), the
    // running states and machine Terminated (17) are not final.
    int isTerminated() const;
    // Takes what a startd reported in other: state (the state it replaces becomes the previous
    // one), messages and their level, start time, exit status, new-message flag, usage (into
    // this status's own usage record), energy and SMT state.
    void update(Status& other);
    // Replaces the messages with text at message level level.
    void setMessage(const string& text, int level);
    // Adds other's usage to this one.
    void accumRusage(const Status& other);
    // Counts a vacate of the step on this machine that no startd reported (a failed machine
    // given up by the schedd). Kept in the process only.
    void addVacateEvent() { vacate_events++; }
    const char* stateName() const;
    // Attaches u (null: none) as the usage of the current dispatch; the status takes one
    // reference on u and drops the one on the record it replaces. A received status decodes
    // its usage into the attached record.
    void dispatchUsage(DispatchUsage* u);
    DispatchUsage* dispatchUsage() const { return dispatch_usage; }

    int state;
    int prev_state;
    string message;
    int message_level;
    int start_time;
    int exit_status;
    int pending_update;
    int new_message;
    long long user_time_usec;
    long long system_time_usec;
    long long max_rss;
    double energy;                   // energy used on the machine (kWh)
    int smt_state;                   // the machine's SMT setting for the step
    DispatchUsage* dispatch_usage;   // counted; see dispatchUsage()
    int vacate_events = 0;           // see addVacateEvent()
};

#endif
