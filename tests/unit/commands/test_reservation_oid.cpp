// The occurrence range of the long reservation listing (CalculateOid) against "0 8 * * *"
// from a fixed start, and the schedule in words (RecurringSchedule's period, field texts and
// occurrences in one period).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "qvapi/reservation.h"
#include "reservation_oid.h"

namespace {

// Checks how a time window on a daily 08:00 reservation becomes a first and last occurrence
// number, how crontab schedules are put in words, and how per-occurrence lists survive the spool
// body. The fixture sets the zone to UTC before each test, so that 08:00 in the schedule and the
// fixed start kS0 are the same moment. The range cases pass their own current time to
// CalculateOidAt, which keeps them independent of the clock. Reservations come from daily() with
// one reference, which each test gives back.
class ReservationOid : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        // tzset makes the C library take up the changed TZ for the local-time calls that follow.
        tzset();
    }
};

// Adding whole days of this length stays on 08:00 only because the zone is UTC, which has no
// summer time.
const time_t kDay = 86400;
const time_t kS0 = 1893484800;   // Tuesday 1 January 2030 08:00 UTC: occurrence k starts at kS0 + k days

// Builds the recurring reservation and returns it with one reference, to be released with
// rel_ref("test"). An expiration of -1 stands for none, and a negative current leaves out the
// first occurrence record.
Reservation* daily(long expiration, int current)
{
    Reservation* r = new Reservation();
    r->get_ref("test");
    r->recurring = 1;
    r->schedule = "0 8 * * *";
    r->start_time = static_cast<int>(kS0);
    // Half an hour: occurrence 2 runs from kS0 + 2 days to 1800 seconds later, so a time 600
    // seconds into it finds it open and one 3600 seconds in finds it ended.
    r->duration = 1800;
    r->expiration = static_cast<int>(expiration);
    if (current >= 0) {
        Reservation* o = new Reservation();
        o->get_ref("test");
        o->occurrence = current;
        r->setFirstOccurrence(o);
        // Gives back the reference taken above; from here on the occurrence is left to r.
        o->rel_ref("test");
    }
    return r;
}

TEST_F(ReservationOid, RangeOfAWindow)
{
    struct Case {
        const char* label;
        long expiration;
        bool hasBegin, hasEnd;
        // Read only when hasBegin or hasEnd is set; otherwise a null pointer is passed and the 0
        // in the table means nothing.
        long begin, end;
        // The three cases without a window depend on this time; those with a begin or an end pass
        // 0.
        time_t now;
        // A last of -2 marks a range with no end, neither from the window nor from an expiration;
        // a first of -1 means that no occurrence fits.
        int first, last;   // the result is first
    };
    const long none = -1;
    // Example: a begin at kS0 + 3 days + 12 hours lies after occurrence 3 ended, so first is 4.
    // With an expiration one hour after occurrence 6 starts, last is 6. Where the expiration lies
    // before the begin, last still names the final occurrence, 2, while first is -1.
    const std::vector<Case> cases = {
        {"no window, occurrence 2 open", none, false, false, 0, 0, kS0 + 2 * kDay + 600, 2, -2},
        {"no window, occurrence 2 ended", none, false, false, 0, 0, kS0 + 2 * kDay + 3600, 3, -2},
        {"no window, before the start", none, false, false, 0, 0, kS0 - 10 * kDay, 0, -2},
        {"begin only, between occurrences", none, true, false, kS0 + 3 * kDay + 12 * 3600, 0, 0, 4, -2},
        {"begin only, inside occurrence 3", none, true, false, kS0 + 3 * kDay + 600, 0, 0, 3, -2},
        {"begin only, before the start", none, true, false, kS0 - kDay, 0, 0, 0, -2},
        {"begin only, with an expiration", kS0 + 6 * kDay + 3600, true, false, kS0 + 3 * kDay + 12 * 3600, 0, 0, 4, 6},
        {"end only: the current occurrence", none, false, true, 0, kS0 + 5 * kDay + 3600, 0, 1, 5},
        {"begin and end", none, true, true, kS0 + kDay + 12 * 3600, kS0 + 4 * kDay + 12 * 3600, 0, 2, 4},
        {"begin and end around the start", none, true, true, kS0 - kDay, kS0 + 2 * kDay + 60, 0, 0, 2},
        {"the expiration ends the range", kS0 + 2 * kDay + 9 * 3600, true, true, kS0 - kDay, kS0 + 9 * kDay, 0, 0, 2},
        {"expiration before begin", kS0 + 2 * kDay + 9 * 3600, true, false, kS0 + 5 * kDay, 0, 0, -1, 2},
        {"end before the start", none, false, true, 0, kS0 - kDay, 0, -1, -1},
        {"begin after the last occurrence", kS0 + 2 * kDay + 9 * 3600, true, true, kS0 + 10 * kDay, kS0 + 11 * kDay,
         0, -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The current occurrence is 1 throughout, which is why the case with only an end starts at
        // 1 and not at 0.
        Reservation* r = daily(c.expiration, 1);
        long b = c.begin, e = c.end;
        // 99 is not a result any case expects, so an output that was not written shows up.
        int first = 99, last = 99;
        int rc = CalculateOidAt(r, c.hasBegin ? &b : nullptr, c.hasEnd ? &e : nullptr, &first, &last, c.now);
        EXPECT_EQ(rc, c.first);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
        r->rel_ref("test");
    }
}

TEST_F(ReservationOid, NoWindowOrNoSchedule)
{
    int first = 99, last = 99;
    // b lies a day after e, so passing both gives a window that ends before it begins.
    long zero = 0, b = kS0 + kDay, e = kS0;
    EXPECT_EQ(CalculateOid(nullptr, nullptr, nullptr, &first, &last), -1);
    Reservation* r = daily(-1, -1);
    // A time below 1 or an end before the begin is no window: the outputs stay.
    EXPECT_EQ(CalculateOid(r, &zero, nullptr, &first, &last), -1);
    EXPECT_EQ(CalculateOid(r, &b, &e, &first, &last), -1);
    EXPECT_EQ(first, 99);
    EXPECT_EQ(last, 99);
    // A schedule that cannot be read is refused, not walked.
    r->schedule = "0 8 * *";
    EXPECT_EQ(CalculateOid(r, nullptr, nullptr, &first, &last), -1);
    // A one-time reservation is occurrence 0.
    r->recurring = 0;
    // The schedule is still the unreadable one and b lies a day after the start, yet the answer is
    // 0: neither counts for a one-time reservation.
    EXPECT_EQ(CalculateOid(r, &b, nullptr, &first, &last), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 0);
    r->rel_ref("test");
}

TEST_F(ReservationOid, ScheduleInWords)
{
    struct Case {
        const char* schedule;
        // By the table: 0 for a daily schedule, 1 weekly, 2 monthly, 3 yearly, and -1 for one that
        // cannot be read.
        int period;
        const char* times;
        const char* week;
        const char* month;
        const char* months;
        int perPeriod;   // -1: not checked (depends on today's calendar)
    };
    const std::vector<Case> cases = {
        {"0 8 * * *", 0, "At 08:00", "", "", "", 1},
        {"30 6,18 * * *", 0, "At 06:30 and 18:30", "", "", "", 2},
        {"*/15 * * * *", 0, "At minutes 0, 15, 30 and 45 of every hour", "", "", "", 96},
        {"0 6-23 * * *", 0, "At minute 0 of hours 6-23", "", "", "", 18},
        {"0 8,20 * * 1-5", 1, "At 08:00 and 20:00", "on Monday, Tuesday, Wednesday, Thursday and Friday", "", "", 10},
        {"0 8 * * 0,7", 1, "At 08:00", "on Sunday", "", "", 1},
        {"0 7 1,15 * *", 2, "At 07:00", "", "1 and 15", "", 2},
        {"0 7 1-3,20 * 6", 2, "At 07:00", "on Saturday", "1-3 and 20", "", -1},
        {"0 0 1 1,7 *", 3, "At 00:00", "", "1", "January and July", 2},
        {"0 8 * *", -1, "", "", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schedule);
        RecurringSchedule rs{string(c.schedule)};
        string t, w, d, m;
        EXPECT_EQ(rs.period(), c.period);
        EXPECT_STREQ(rs.timesOfTheDay(t).data(), c.times);
        EXPECT_STREQ(rs.daysOfTheWeek(w).data(), c.week);
        EXPECT_STREQ(rs.daysOfTheMonth(d).data(), c.month);
        EXPECT_STREQ(rs.months(m).data(), c.months);
        if (c.perPeriod >= 0)
            EXPECT_EQ(rs.calcOccurrenceNumInOnePeriod(), c.perPeriod);
    }
}

}  // namespace

namespace {

// The per-occurrence machine lists and the bound steps' occurrences go through the record.
TEST_F(ReservationOid, OccurrenceListsSurviveTheRecord)
{
    Reservation* r = daily(-1, -1);
    r->machines.insert(string("m1"));
    // This start and the entry in occurrence_machines below belong together: the lookup by kS0 + 1
    // day must find "m2 m3" and split it at the blank.
    r->occurrence_starts.insert(static_cast<int>(kS0 + kDay));
    r->occurrence_machines.insert(string("m2 m3"));
    r->jobs.insert(string("node1.4.0"));
    r->jobs.insert(string("node1.5.0"));
    // 3 goes in before 1 so that the two orders read back further down differ.
    r->job_occurrences.insert(3);
    r->job_occurrences.insert(1);
    std::string body;
    ASSERT_TRUE(r->toSpoolBody(body));
    Reservation* c = Reservation::fromSpoolBody(body);
    ASSERT_NE(c, nullptr);
    Vector<string> own;
    // The first occurrence has no list of its own, so the answer is false; the general machine m1
    // is not offered instead.
    EXPECT_FALSE(c->machinesOfOccurrence(static_cast<int>(kS0), own));
    ASSERT_TRUE(c->machinesOfOccurrence(static_cast<int>(kS0 + kDay), own));
    ASSERT_EQ(own.size(), 2);
    EXPECT_STREQ(own[0].data(), "m2");
    EXPECT_STREQ(own[1].data(), "m3");
    // With true there is one entry per bound step in the order of insertion, 3 then 1; with false
    // the numbers come in ascending order, 1 then 3.
    Vector<int> each = c->boundOccurrences(true), distinct = c->boundOccurrences(false);
    ASSERT_EQ(each.size(), 2);
    EXPECT_EQ(each[0], 3);
    EXPECT_EQ(each[1], 1);
    ASSERT_EQ(distinct.size(), 2);
    EXPECT_EQ(distinct[0], 1);
    EXPECT_EQ(distinct[1], 3);
    // Without occurrences of their own the steps belong to the current occurrence.
    c->job_occurrences.clear();
    // Two steps are still bound, so the list keeps two entries, now both taken from this number.
    c->occurrence = 6;
    each = c->boundOccurrences(true);
    ASSERT_EQ(each.size(), 2);
    EXPECT_EQ(each[1], 6);
    // The test took no named reference on c, so it is discarded and not released with rel_ref as r
    // is.
    Element::discard(c);
    r->rel_ref("test");
}

}  // namespace
