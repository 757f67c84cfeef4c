// Advance reservations as the schedd keeps them: the Reservation record (context sub type
// 100) with its recurring schedule, and the reservation queue's reader.
//
// A recurring reservation carries a schedule in crontab form ("minute hour day-of-month
// month day-of-week"; each field "*", a number, a range "a-b", a step "*/n" or "a-b/n", or a
// list of these separated by commas) and the end of its recurrence (-1: no end). Its id names
// the reservation ("node1.7.r"); the id of one occurrence adds the occurrence number
// ("node1.7.r.3"), which cut_occurrence_id splits off again.
//
// The reservation history line (getHistory) is one line of '!'-separated fields, in this
// order:
//     id!occurrence!owner!group!start time!duration!end of recurrence!state!creation time!
//     machines (blank-separated)!users (blank-separated)!schedule
// times are seconds since the epoch, occurrence -1 for the reservation as a whole; the line
// ends with a newline. Readers split at '!' (the fields never hold one: it is replaced by
// '_').
#ifndef QVAPI_RESERVATION_H
#define QVAPI_RESERVATION_H

#include <time.h>

#include <string>
#include <vector>

#include "context.h"
#include "qv/vector.h"
#include "qvapi/base/string.h"

enum { QV_SUBTYPE_RESERVATION = 100 };

class RecurringSchedule {
public:
    RecurringSchedule() : valid_(false) {}
    explicit RecurringSchedule(const string& crontab) { set(crontab); }

    // Parses the crontab text; false (and an invalid schedule) when it is not one.
    bool set(const string& crontab);
    bool valid() const { return valid_; }
    const string& text() const { return text_; }

    // The first time after t (whole minutes, local time) that the schedule names; -1 when
    // the schedule is invalid or names none within the next eight years.
    time_t nextOccurrence(time_t t) const;

private:
    string text_;
    bool valid_;
    std::vector<bool> minutes_, hours_, mdays_, months_, wdays_;
    bool mdayAny_ = true, wdayAny_ = true;
};

class Reservation : public Context {
public:
    Reservation();
    ~Reservation() override;

    int sub_type() const override { return QV_SUBTYPE_RESERVATION; }
    const char* type_name() const override { return "Reservation"; }
    using Element::type_name;

    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;

    // The schedule parsed from `schedule` (made again when the text changed).
    const RecurringSchedule& recurringSchedule();
    // The occurrence object of a recurring reservation (held: one reference); null clears.
    void setFirstOccurrence(Reservation* r);
    Reservation* firstOccurrence() const { return first_occurrence; }
    // The history line of the occurrence (see above) into line; returns line.
    string& getHistory(string& line, int occurrence);

    // The spool body of the record (route flag 0x26000000) and back; null when it does not
    // decode as a reservation.
    bool toSpoolBody(std::string& body);
    static Reservation* fromSpoolBody(const std::string& body);

    string id;
    int number;
    int recurring;              // 1: recurring
    string schedule;            // crontab text of a recurring reservation
    int expiration;             // end of the recurrence; -1: none
    int start_time;             // first occurrence
    int duration;               // seconds
    int state;
    int occurrence;             // number of the current occurrence (0: none yet)
    string owner;
    string group;
    int create_time;
    Vector<string> machines;
    Vector<string> users;
    Vector<int> occurrences_to_record;   // -1: the whole reservation ended

private:
    RecurringSchedule parsed_;
    Reservation* first_occurrence;
};

// The id without its occurrence number ("h.7.r.2" gives "h.7.r", occurrence 2); an id without
// one is returned whole with occurrence -1.
string cut_occurrence_id(const string& id, int& occurrence);
inline string cut_occurrence_id(const string& id)
{
    int o;
    return cut_occurrence_id(id, o);
}

#endif
