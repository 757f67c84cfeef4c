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

    // Occurrences are numbered from 0, the first time the schedule names at or after the
    // reservation's start (setFirst; unset: the epoch). timeAtIndex(i) is the start of
    // occurrence i; indexAtTime(t) the number of the occurrence that starts at t, or of the
    // first one after t (0 before the first). Both give -1 for an invalid schedule and past
    // kMaxIndex occurrences.
    enum { kMaxIndex = 100000 };
    void setFirst(time_t start) { first_ = start; }
    time_t first() const { return first_; }
    time_t timeAtIndex(int index) const;
    int indexAtTime(time_t t) const;
    // Seconds from the first occurrence to the second (-1: invalid, or fewer than two).
    time_t interval() const;

    // The schedule in words (recurring_schedule_words.cpp). period(): the calendar span that
    // repeats, 0 a day, 1 a week (days of the week named), 2 a month (days of the month
    // named), 3 a year (months named); -1 for an invalid schedule. The word texts are empty
    // for a field that names every value; out is returned.
    int period() const;
    string& timesOfTheDay(string& out) const;    // "At 08:00" / "At 08:00 and 20:30"
    string& daysOfTheWeek(string& out) const;    // "on Monday and Friday"
    string& daysOfTheMonth(string& out) const;   // "1, 15 and 28"
    string& months(string& out) const;           // "January and July"
    // The occurrences in the period that holds now (local time): today, this week from
    // Sunday, this month or this year; at most kMaxListed; 0 for an invalid schedule.
    enum { kMaxListed = 10000 };
    int calcOccurrenceNumInOnePeriod() const;

private:
    string text_;
    bool valid_;
    time_t first_ = 0;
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

    int decode(QV_Specification code, QvStream& s) override;

    // The schedule parsed from `schedule` (made again when the text changed), its
    // occurrences counted from start_time.
    const RecurringSchedule& recurringSchedule();
    // A new start (the start of occurrence `occurrence` of a recurring reservation when the
    // history records one occurrence); the schedule's numbering is kept when keepFirst.
    void setReservationStartTime(int start, int keepFirst);
    // The record as labelled lines, one field a line ("     owner: qvtest"), for traces and
    // dumps; returns out.
    string& text(string& out);
    // The occurrence object of a recurring reservation (held: one reference); null clears.
    void setFirstOccurrence(Reservation* r);
    Reservation* firstOccurrence() const { return first_occurrence; }
    // The history line of the occurrence (see above) into line; returns line.
    string& getHistory(string& line, int occurrence);

    // The spool body of the record (route flag 0x26000000) and back; null when it does not
    // decode as a reservation.
    bool toSpoolBody(std::string& body);
    static Reservation* fromSpoolBody(const std::string& body);

    // The fields the clients read, by their listing codes (3800-3825) ...
    string id;                  // 3800
    int start_time;             // 3801 first occurrence
    int duration;               // 3802 seconds (clients read minutes)
    Vector<string> machines;    // 3803
    Vector<string> jobs;        // 3804 bound job steps
    int shared;                 // 3805
    int remove_on_idle;         // 3806
    int state;                  // 3807
    string owner;               // 3808
    string group;               // 3809 owning group
    int create_time;            // 3810
    string modified_by;         // 3811
    int modify_time;            // 3812
    Vector<string> users;       // 3813
    Vector<string> groups;      // 3814
    int expiration;             // 3820 end of the recurrence; -1: none
    Vector<int> canceled_occurrences;   // 3821 (3822: their count)
    string schedule;            // 3823 crontab text of a recurring reservation
    int mode;                   // 3825 1 SHARED, 2 REMOVE_ON_IDLE, 4 firm, 8 soft binding
    // ... and the schedd's own (3840-3849).
    int number;                 // 3840
    int occurrence_selector;    // 3841 in a change: -1 the whole reservation, else one occurrence
    // 3842: first occurrence (firstOccurrence)
    Vector<int> occurrences_to_record;   // 3843 -1: the whole reservation ended
    int actual_end_time;        // 3844 when removed (0: not yet)
    int update_count;           // 3845
    int recurring;              // 3846 1: recurring
    int occurrence;             // 3847 number of the current occurrence (0: none yet)
    // Occurrences whose machines differ from `machines`: their starts (3848) and, in the same
    // order, each one's machine names separated by blanks (3849).
    Vector<int> occurrence_starts;
    Vector<string> occurrence_machines;
    // Per bound step (jobs, same order), the occurrence it belongs to (3830; empty: the
    // current one).
    Vector<int> job_occurrences;
    // The machines reserved for the occurrence starting at start (false: none of its own).
    bool machinesOfOccurrence(int start, Vector<string>& out) const;
    // 3830 (perStep): each bound step's occurrence; 3829: the occurrences that have bound
    // steps, ascending. A step without an entry of its own belongs to the current occurrence
    // (0 for a one-time reservation).
    Vector<int> boundOccurrences(bool perStep) const;

private:
    RecurringSchedule parsed_;
    Reservation* first_occurrence;
};

// The text of a reservation return code (0 made; -1 .. -9 as the schedd and the central
// manager answer a reservation request;
// -10 the client library could not reach its schedd; -18 changes that cannot be applied together).
const char* reservation_rc(int code);

// The id without its occurrence number ("h.7.r.2" gives "h.7.r", occurrence 2); an id without
// one is returned whole with occurrence -1.
string cut_occurrence_id(const string& id, int& occurrence);
inline string cut_occurrence_id(const string& id)
{
    int o;
    return cut_occurrence_id(id, o);
}

#endif
