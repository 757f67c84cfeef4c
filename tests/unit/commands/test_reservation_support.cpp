// The reservation commands' shared conventions and the library's text forms: identifiers,
// time texts, crontab schedules, the -t routine, the option values, the state names and the
// schedule engine over local time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "qvapi/base/names.h"
#include "qvapi/reservation.h"
#include "qvapi/reservation_api.h"
#include "reservation.h"

namespace {

// TZ fixed for the duration of a test.
class FixedZone {
public:
    // Remembers the present TZ and switches to tz until the object goes out of scope. The old
    // value is copied into old_ before setenv, since the pointer from getenv need not stay valid
    // after the variable changes.
    explicit FixedZone(const char* tz)
    {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // Puts the saved value back, or removes TZ if there was none; the closing tzset is needed so
    // that later tests do not keep working in the fixed zone.
    ~FixedZone()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from an empty one, which the C library treats differently; old_ alone
    // could not.
    bool had_;
    std::string old_;
};

// Turns a calendar time into a time_t in the zone in force at the call, so a FixedZone has to
// exist first wherever the result must not depend on the machine.
time_t local(int y, int mo, int d, int h, int mi)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // -1 lets mktime find out whether summer time applies. With 0, 15 July 06:30 in Berlin would
    // be read as winter time and come out an hour late.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

TEST(ReservationIds, ClassifiedAndFormedInFull)
{
    // Texts without a host are completed with the local host name, so the expected identifiers
    // must be built from it at run time.
    const std::string here = qv_local_hostname();
    struct Case {
        const char* text;
        int type;
        const char* full;   // formFullRid's result; "" when it refuses; "@" stands for the local host
        // The occurrence number, or -1 where the text names none.
        int oid;
    };
    // The texts are best read from the right: an optional occurrence after the r, the r with or
    // without its dot, the number, and what is left as the host. This is why dots in the host do
    // no harm, while an empty host part, a number 0, a blank or a trailing dot make the text
    // invalid.
    const Case cases[] = {
        {"7", QV_RID_NUMBER, "@.7.r", -1},
        {"7.r", QV_RID_WHOLE, "@.7.r", -1},
        {"7r", QV_RID_WHOLE, "@.7.r", -1},
        {"node1.7.r", QV_RID_WHOLE, "node1.7.r", -1},
        {"node1.7r", QV_RID_WHOLE, "node1.7.r", -1},
        {"node1.example.com.12.r", QV_RID_WHOLE, "node1.example.com.12.r", -1},
        {"node1.7", QV_RID_NUMBER, "node1.7.r", -1},
        {"node1.7.r.3", QV_RID_OCCURRENCE, "node1.7.r", 3},
        {"node1.7r.0", QV_RID_OCCURRENCE, "node1.7.r", 0},
        {"7r.2", QV_RID_OCCURRENCE, "@.7.r", 2},
        {"", QV_RID_INVALID, "", -1},
        {"r", QV_RID_INVALID, "", -1},
        {"node1.", QV_RID_INVALID, "", -1},
        {"node1..7.r", QV_RID_INVALID, "", -1},
        {"node1.x.r", QV_RID_INVALID, "", -1},
        {"0.r", QV_RID_INVALID, "", -1},
        {"no de.7.r", QV_RID_INVALID, "", -1},
        {"node1.7.r.", QV_RID_INVALID, "", -1},
        {"node1.7.2", QV_RID_NUMBER, "node1.7.2.r", -1},   // host "node1.7", number 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseReservationIdType(c.text), c.type);
        std::string want = c.full;
        if (!want.empty() && want[0] == '@')
            want = here + want.substr(1);
        string id(c.text);
        // The form with one argument never sees oid, so the -1 set here is what the comparison at
        // the end finds in those cases.
        int oid = -1;
        // Each overload takes only its own kind of text, so the expected type decides which one is
        // called; invalid texts go to the one with a single argument.
        int rc = c.type == QV_RID_OCCURRENCE ? formFullRid(id, oid) : formFullRid(id);
        if (want.empty()) {
            EXPECT_EQ(rc, -1);
            // A refused text must be left as it was, not half completed.
            EXPECT_STREQ(id.data(), c.text);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(std::string(id.data()), want);
            EXPECT_EQ(oid, c.oid);
        }
    }
    // The two forms do not stand in for each other.
    string whole("node1.7.r"), occ("node1.7.r.3");
    int oid = -1;
    EXPECT_EQ(formFullRid(whole, oid), -1);
    EXPECT_EQ(formFullRid(occ), -1);
    EXPECT_EQ(std::string(cut_occurrence_id(string("node1.7.r.3"), oid).data()), "node1.7.r");
    EXPECT_EQ(oid, 3);
    // A text without an occurrence passes through unchanged.
    EXPECT_EQ(std::string(cut_occurrence_id(string("node1.7.r")).data()), "node1.7.r");
}

TEST(ReservationIds, TruncatedForAColumn)
{
    struct Case {
        const char* text;
        int width;
        const char* out;
    };
    // Width 0 sets no limit. The full text has 21 characters: it fits in 30, but for 12 the domain
    // is dropped, leaving the 9 characters of "node1.7.r". Those do not fit in 6 either, so the
    // first 5 are kept and a star fills the last place.
    const Case cases[] = {
        {"node1.example.com.7.r", 0, "node1.example.com.7.r"},
        {"node1.example.com.7.r", 30, "node1.example.com.7.r"},
        {"node1.example.com.7.r", 12, "node1.7.r"},
        {"node1.example.com.7.r", 6, "node1*"},
        {"averyveryverylonghost.7.r", 10, "averyvery*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.width));
        // The text is shortened in place, so each case works on a fresh writable copy; 64 bytes
        // hold the longest text in the table.
        char buf[64];
        strcpy(buf, c.text);
        trunc_reservation_id(buf, c.width);
        EXPECT_STREQ(buf, c.out);
    }
}

TEST(ReservationTimes, TimeTextsAndClassification)
{
    // Must come before the table, whose initializers already call local() and so depend on the
    // zone.
    FixedZone tz("UTC");
    struct Case {
        const char* text;
        int kind;        // isRecurringReservation
        time_t utc;      // cvt_dateTime_to_utc; 0: valid, not compared; -1 invalid
    };
    // Two-digit years fall in either century: 30 is 2030 and 99 is 1999. A schedule counts as
    // recurring but is no single time, so its conversion gives -1. "12/24" is the reverse: it
    // passes as the start of a one-time text, yet cannot be converted alone.
    const Case cases[] = {
        {"14:30", 0, 0},
        {"12/24/2030 14:30", 0, local(2030, 12, 24, 14, 30)},
        {"12/24/30 14:30", 0, local(2030, 12, 24, 14, 30)},
        {"01/02/99 00:00", 0, local(1999, 1, 2, 0, 0)},
        {"12/24", 0, -1},           // a date alone starts a two-word time
        {"24:00", -1, -1},
        {"14:60", -1, -1},
        {"1430", -1, -1},
        {"13/01 10:00", -1, -1},
        {"02/30/2030 10:00", -1, -1},
        {"12/24/2030x 10:00", -1, -1},
        {"0 8 * * 1-5", 1, -1},
        {"0 8 * * 1-5 12/01 08:00", 1, -1},
        {"", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Negative results are folded into -1, so the table does not depend on which negative
        // value is returned.
        EXPECT_EQ(isRecurringReservation(c.text) < 0 ? -1 : isRecurringReservation(c.text), c.kind);
        time_t t = cvt_dateTime_to_utc(c.text, "qvmkres");
        if (c.utc == -1)
            EXPECT_LT(t, 0);
        else if (c.utc == 0)
            EXPECT_GE(t, 0);
        else
            EXPECT_EQ(t, c.utc);
    }
    // A start time of the day that has passed names tomorrow; a later one today.
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char past[8], later[8];
    // One hour back and two hours ahead. At 10:20 these are 09:20, which means tomorrow, and
    // 12:20, which means today.
    time_t p = now - 3600, l = now + 7200;
    struct tm pt, lt;
    localtime_r(&p, &pt);
    localtime_r(&l, &lt);
    strftime(past, sizeof past, "%H:%M", &pt);
    strftime(later, sizeof later, "%H:%M", &lt);
    time_t ps = cvt_start_to_utc(past);
    time_t ls = cvt_start_to_utc(later);
    // The bounds also hold around midnight: at 23:30 the later text is 01:30, which has passed
    // today and means tomorrow, two hours ahead. In either case the result lies after now and at
    // most a day away.
    EXPECT_GT(ps, now);
    EXPECT_LE(ps, now + 86400);
    EXPECT_GT(ls, now);
    EXPECT_LE(ls, now + 86400);
}

TEST(ReservationTimes, CrontabParsedStrictly)
{
    struct Case {
        const char* text;
        // 0 for a usable schedule, -1 for a malformed one, and -2 for one that is well formed but
        // can never come due, such as 30 February.
        int rc;
        std::vector<int> minutes, hours, wdays;
    };
    std::vector<int> allHours;
    for (int h = 9; h <= 17; h++)
        allHours.push_back(h);
    // A step applies to a range or a star: 0-10/5 gives 0, 5 and 10, but 5/2 is refused. Weekday 7
    // is stored as 0, so "0,7" leaves a single Sunday.
    const Case cases[] = {
        {"0 8 * * *", 0, {0}, {8}, {0, 1, 2, 3, 4, 5, 6}},
        {"*/15 9-17 * * 1-5", 0, {0, 15, 30, 45}, allHours, {1, 2, 3, 4, 5}},
        {"30 6 * 1,7 7", 0, {30}, {6}, {0}},
        {"0-10/5 0 * * 0,7", 0, {0, 5, 10}, {0}, {0}},
        {"60 * * * *", -1, {}, {}, {}},
        {"* 24 * * *", -1, {}, {}, {}},
        {"* * 0 * *", -1, {}, {}, {}},
        {"* * * 13 *", -1, {}, {}, {}},
        {"* * * * 8", -1, {}, {}, {}},
        {"5/2 * * * *", -1, {}, {}, {}},
        {"*/0 * * * *", -1, {}, {}, {}},
        {"1,,2 * * * *", -1, {}, {}, {}},
        {"10-5 * * * *", -1, {}, {}, {}},
        {"a * * * *", -1, {}, {}, {}},
        {"* * * *", -1, {}, {}, {}},
        {"* * * * * *", -1, {}, {}, {}},
        {"0 0 30 2 *", -2, {}, {}, {}},   // never occurs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at a value no case expects, so a call that forgot to set rc would fail the
        // comparison.
        int rc = 99;
        QV_crontab_time* t = cvt_string_to_crontab(string(c.text), &rc);
        EXPECT_EQ(rc, c.rc);
        if (c.rc != 0) {
            // An error code goes with a null pointer, so there is nothing to free on this path.
            EXPECT_EQ(t, nullptr);
            continue;
        }
        ASSERT_NE(t, nullptr);
        // The field arrays carry no length; they end at -1, which is no valid minute, hour or
        // weekday.
        auto values = [](const int* a) {
            std::vector<int> v;
            for (; *a != -1; a++)
                v.push_back(*a);
            return v;
        };
        EXPECT_EQ(values(t->minutes), c.minutes);
        EXPECT_EQ(values(t->hours), c.hours);
        EXPECT_EQ(values(t->days_of_week), c.wdays);
        free_crontab(t);
    }
    // At most 64 list entries.
    std::string list = "0";
    // Together with the leading 0 this makes exactly 64 entries. The remainder keeps them within 0
    // to 59, so 60 to 63 come back as 0 to 3 and repeats must be accepted.
    for (int i = 1; i < 64; i++)
        list += "," + std::to_string(i % 60);
    int rc = 0;
    QV_crontab_time* ok = cvt_string_to_crontab(string((list + " * * * *").c_str()), &rc);
    EXPECT_EQ(rc, 0);
    free_crontab(ok);
    // The added value 1 is valid in itself; only the count of 65 can cause the refusal.
    EXPECT_EQ(cvt_string_to_crontab(string((list + ",1 * * * *").c_str()), &rc), nullptr);
    EXPECT_EQ(rc, -1);
}

TEST(ReservationTimes, SplitAndFirstOccurrence)
{
    FixedZone tz("UTC");
    string schedule, start;
    EXPECT_EQ(parseCmdTimeInput(schedule, start, "0 8 * * 1-5"), 0);
    EXPECT_STREQ(schedule.data(), "0 8 * * 1-5");
    EXPECT_STREQ(start.data(), "");
    // The doubled blank shrinks to one in the schedule, and the two words after the fifth field
    // become the start text.
    EXPECT_EQ(parseCmdTimeInput(schedule, start, "0  8 * * 1-5 12/01/2031 08:00"), 0);
    EXPECT_STREQ(schedule.data(), "0 8 * * 1-5");
    EXPECT_STREQ(start.data(), "12/01/2031 08:00");
    // Too few words for a schedule, and below eight words, more than five fields with a date and a
    // time.
    EXPECT_EQ(parseCmdTimeInput(schedule, start, "0 8 * *"), -1);
    EXPECT_EQ(parseCmdTimeInput(schedule, start, "0 8 * * 1 a b c"), -1);

    int rc = 0;
    QV_crontab_time* c = cvt_string_to_crontab(string("0 8 * * 1-5"), &rc);
    // The comparisons below need the parsed schedule, so the test stops here if there is none.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(compareFirstOccurrence("12/01/2031 08:00", c), 0);    // a Monday
    EXPECT_EQ(compareFirstOccurrence("12/06/2031 08:00", c), 1);    // a Saturday
    // A readable time that the schedule does not hit gives 1, here for the hour and above for the
    // weekday; a text that is no time gives -1.
    EXPECT_EQ(compareFirstOccurrence("12/01/2031 09:00", c), 1);
    EXPECT_EQ(compareFirstOccurrence("1200", c), -1);
    free_crontab(c);
}

TEST(ReservationOptions, StartWordsYesNoBinding)
{
    struct Case {
        std::vector<const char*> words;
        // How many words may be used: the same date and time pass with 2 and fail with 1.
        int maxWords;
        int rc;
        bool recurring;
        const char* first;
        const char* schedule;
        const char* start;
    };
    // A one-time start fills only first; a recurring one fills schedule and, if a date and time
    // follow, start. Date and time may come as two words or as one and give the same text, joined
    // by one blank. A recurring schedule with its start must be a single word: a second word after
    // it is refused.
    const Case cases[] = {
        {{"14:30"}, 2, 0, false, "14:30", "", ""},
        {{"12/24", "14:30"}, 2, 0, false, "12/24 14:30", "", ""},
        {{"12/24 14:30"}, 2, 0, false, "12/24 14:30", "", ""},
        {{"12/24", "14:30"}, 1, -1, false, "", "", ""},
        {{"12/24", "14:30", "x"}, 3, -1, false, "", "", ""},
        {{"14:30", "12/24"}, 2, -1, false, "", "", ""},
        {{"0 8 * * 1-5"}, 2, 0, true, "", "0 8 * * 1-5", ""},
        {{"0 8 * * 1-5 12/01 08:00"}, 2, 0, true, "", "0 8 * * 1-5", "12/01 08:00"},
        {{"0 8 * * 1-5 1200"}, 2, -1, false, "", "", ""},
        {{"0 8 * * 1-5", "10:00"}, 2, -1, false, "", "", ""},
        {{"0 25 * * 1-5"}, 2, -1, false, "", "", ""},
        {{"soon"}, 2, -1, false, "", "", ""},
        {{}, 2, -1, false, "", "", ""},
    };
    for (const Case& c : cases) {
        std::vector<char*> words;
        std::string trace;
        for (const char* w : c.words) {
            words.push_back(const_cast<char*>(w));
            trace += std::string("[") + w + "]";
        }
        // The function gets no count, so the array is closed with a null pointer as argv is.
        words.push_back(nullptr);
        SCOPED_TRACE(trace);
        ReservationStart s;
        // The case without words passes a null pointer rather than an array holding only the
        // terminator.
        EXPECT_EQ(reservation_start_words(c.words.empty() ? nullptr : words.data(), c.maxWords, s), c.rc);
        if (c.rc != 0)
            continue;
        EXPECT_EQ(s.recurring, c.recurring);
        EXPECT_STREQ(s.first.data(), c.first);
        EXPECT_STREQ(s.schedule.data(), c.schedule);
        EXPECT_STREQ(s.start.data(), c.start);
    }

    EXPECT_EQ(reservation_yes_no("YES"), 1);
    EXPECT_EQ(reservation_yes_no("no"), 0);
    // Case does not matter, but the word must be complete: "y" is no answer and gives -1, the same
    // as a null pointer.
    EXPECT_EQ(reservation_yes_no("y"), -1);
    EXPECT_EQ(reservation_yes_no(nullptr), -1);
    EXPECT_EQ(reservation_binding_method("Firm"), RESERVATION_FIRM_BINDING);
    EXPECT_EQ(reservation_binding_method("SOFT"), RESERVATION_SOFT_BINDING);
    // An unknown word gives 0 here, not -1 as with yes or no.
    EXPECT_EQ(reservation_binding_method("medium"), 0);
}

TEST(ReservationStates, NamesByListingModeAndBinding)
{
    struct Case {
        int state;
        const char* longName;
        const char* shortName;
    };
    // 7 and -1 stand for states outside the known ones; they get a name too, so a listing has
    // something to print.
    const Case cases[] = {{0, "WAITING", "W"},   {1, "SETUP", "S"},       {2, "ACTIVE", "A"},
                          {3, "ACTIVE_SHARED", "AS"}, {4, "CANCEL", "CA"}, {5, "COMPLETE", "C"},
                          {7, "UNDEFINED", "U"}, {-1, "UNDEFINED", "U"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // The mode is shared state that outlives the call, so it is set before every lookup; after
        // this loop it is left on the table form.
        set_reservation_listing_mode(RESERVATION_LISTING_LONG);
        EXPECT_STREQ(reservation_state_string(c.state), c.longName);
        set_reservation_listing_mode(RESERVATION_LISTING_RAW);
        EXPECT_STREQ(reservation_state_string(c.state), c.longName);
        set_reservation_listing_mode(RESERVATION_LISTING_TABLE);
        EXPECT_STREQ(reservation_state_string(c.state), c.shortName);
    }
    // The argument is a set of bits: 4 means firm, 8 means soft, and with neither the text says
    // that firm is the default. The other bits, 1 and 2, do not change the answer.
    EXPECT_STREQ(reservation_binding_string(4 | 8), "firm");
    EXPECT_STREQ(reservation_binding_string(8 | 1), "soft");
    EXPECT_STREQ(reservation_binding_string(1 | 2), "firm (by default)");
    // These pin the numbers themselves, so an entry inserted among the constants or a new order
    // makes the test fail.
    EXPECT_EQ(RSV_START, 0);
    EXPECT_EQ(RSV_HOST_FILE, 22);
    EXPECT_EQ(RSV_ONE_OCCURRENCE, 26);
}

// Occurrences bracket every time: the index of t names the first occurrence at or after t,
// the one before it started before t; nextOccurrence agrees with the numbering.
TEST(RecurringScheduleEngine, IndexAndTimeAgreeInLocalTime)
{
    // This zone changes to and from summer time, so days of 23 and 25 hours lie between the probes
    // or are tested at the end.
    FixedZone tz("Europe/Berlin");
    const char* schedules[] = {"0 8 * * *", "*/15 9-17 * * 1-5", "0 0 1 * *", "30 6 * 1,7 *"};
    const time_t first = local(2030, 1, 1, 0, 0);
    // Some probes hit an occurrence exactly, such as 1 February 00:00 for the monthly schedule,
    // and others fall between two. One is on the morning of the change to summer time, and none
    // lies before first.
    const time_t probes[] = {local(2030, 1, 1, 0, 0),  local(2030, 1, 1, 8, 0),  local(2030, 1, 3, 9, 7),
                             local(2030, 1, 5, 12, 0), local(2030, 2, 1, 0, 0),  local(2030, 3, 31, 7, 59),
                             local(2030, 7, 15, 6, 30), local(2030, 7, 31, 23, 59)};
    for (const char* text : schedules) {
        SCOPED_TRACE(text);
        // With parentheses in place of the braces this line would declare a function taking a
        // string called text.
        RecurringSchedule rs{string(text)};
        ASSERT_TRUE(rs.valid());
        // The index counts from this time, so it is set before any index is asked for.
        rs.setFirst(first);
        for (time_t t : probes) {
            SCOPED_TRACE(t);
            int i = rs.indexAtTime(t);
            ASSERT_GE(i, 0);
            // Example: for the daily 08:00 schedule and the probe 3 January 09:07, this is 4
            // January 08:00, and the index before it names 3 January 08:00, which is earlier than
            // the probe.
            time_t at = rs.timeAtIndex(i);
            EXPECT_GE(at, t);
            if (i > 0)
                EXPECT_LT(rs.timeAtIndex(i - 1), t);
            // nextOccurrence looks strictly after its argument. One second is taken off so that an
            // occurrence exactly at t is found too; passing at itself, as below, moves on to the
            // following index.
            EXPECT_EQ(rs.nextOccurrence(t - 1), at);
            EXPECT_EQ(rs.nextOccurrence(at), rs.timeAtIndex(i + 1));
            EXPECT_EQ(rs.indexAtTime(rs.nextOccurrence(at)), i + 1);
        }
    }
    RecurringSchedule quarter{string("*/15 9-17 * * 1-5")};
    quarter.setFirst(first);
    // A quarter of an hour, although the gap from 17:45 to 09:00 the next day is far longer.
    EXPECT_EQ(quarter.interval(), 15 * 60);
    RecurringSchedule monthly{string("0 0 1 * *")};
    monthly.setFirst(first);
    EXPECT_EQ(monthly.interval(), 31 * 86400);   // January to February
    // A schedule built from nothing has no interval, and this is reported as -1.
    EXPECT_EQ(RecurringSchedule().interval(), -1);
    // Across the change to summer time (2030-03-31) and back (2030-10-27) 08:00 stays 08:00.
    RecurringSchedule daily{string("0 8 * * *")};
    // Both times are 09:00 on the day before a change. The next 08:00 is 22 hours away in March
    // and 24 in October, so stepping by a fixed number of seconds would miss it in one of them.
    for (time_t from : {local(2030, 3, 30, 9, 0), local(2030, 10, 26, 9, 0)}) {
        time_t next = daily.nextOccurrence(from);
        struct tm tm;
        localtime_r(&next, &tm);
        EXPECT_EQ(tm.tm_hour, 8);
        EXPECT_EQ(tm.tm_min, 0);
    }
}

}  // namespace
