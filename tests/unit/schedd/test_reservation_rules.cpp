// The schedd's reservation rules in the process: which occurrences a removal of type 1
// records (and whether the reservation goes), and the make request's event, posted exactly
// once whatever became of the request to the central manager.
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "event.h"
#include "qvapi/make_reservation_parms.h"
#include "qvapi/reservation.h"
#include "reservation_transactions.h"

namespace {

// An hour boundary in local time, a day from now.
time_t hour_base()
{
    time_t t = time(nullptr) + 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

TEST(ReservationRemoval, OccurrencesToRecordTable)
{
    const time_t base = hour_base();
    RecurringSchedule hourly(string("0 * * * *"));
    hourly.setFirst(base);
    const int duration = 600;
    struct Case {
        const char* what;
        std::vector<int> canceled, vector;
        time_t now;
        std::vector<int> recorded;
        bool eliminate;
    } cases[] = {
        {"a new occurrence is cancelled, the reservation stays", {}, {5}, base, {5}, false},
        {"already cancelled ones and -1 record nothing", {3}, {3, -1, 3}, base, {}, false},
        {"each new one once, in vector order", {1}, {4, 1, 2, 4}, base, {4, 2}, false},
        {"empty vector during occurrence 2: that one", {}, {}, base + 2 * 3600 + 300, {2}, true},
        {"first entry -1 is the current occurrence too", {}, {-1, 7}, base + 2 * 3600 + 300, {2}, true},
        {"between occurrences: the next one", {}, {}, base + 2 * 3600 + 1800, {3}, true},
        {"before the first: occurrence 0", {}, {}, base - 7200, {0}, true},
        {"the current one already cancelled: nothing", {2}, {}, base + 2 * 3600 + 300, {}, true},
    };
    for (const Case& c : cases) {
        Vector<int> canceled, vec;
        for (int x : c.canceled)
            canceled.insert(x);
        for (int x : c.vector)
            vec.insert(x);
        bool eliminate = !c.eliminate;
        std::vector<int> got = qm_occurrences_to_record(canceled, vec, hourly, duration, c.now, eliminate);
        EXPECT_EQ(got, c.recorded) << c.what;
        EXPECT_EQ(eliminate, c.eliminate) << c.what;
    }
}

// The command's event after the outbound transaction is gone: posted once, with the
// central manager's code or -8.
TEST(ReservationMake, EventPostedOnceInEveryOutcome)
{
    struct Case {
        const char* what;
        int answer;        // what the central manager answered; 1: nothing received
        bool postedBefore; // the event was posted already (by nobody else in practice)
        int expected;
    } cases[] = {
        {"never answered", 1, false, -8},
        {"made", 0, false, 0},
        {"refused", -3, false, -3},
        {"posted already: not again", 0, true, 5},
    };
    for (const Case& c : cases) {
        Event event;
        QvMakeReservationParms* parms = new QvMakeReservationParms();
        parms->schedd_host = "node1";
        parms->reservation_number = 7;
        MakeReservationOutboundTransaction* t = new MakeReservationOutboundTransaction(&event, parms);
        EXPECT_EQ(t->limit, 2);
        EXPECT_EQ(t->result, -8);
        if (c.answer != 1)
            t->result = c.answer;
        if (c.postedBefore) {
            event.lock.p();
            event.do_post(5);
            event.lock.v();
        }
        // The queue asks reInit after each failure: two more attempts, then given up.
        if (c.answer == 1) {
            EXPECT_EQ(t->reInit(0), REINIT_RETRY);
            EXPECT_EQ(t->reInit(0), REINIT_RETRY);
            EXPECT_EQ(t->reInit(0), REINIT_GIVE_UP);
        }
        t->get_ref("test");
        t->rel_ref("test");
        int code = 99;
        ASSERT_EQ(event.wait(0, &code), 1) << c.what;
        EXPECT_EQ(code, c.expected) << c.what;
        EXPECT_EQ(event.deliveries(), 1) << c.what;
        delete parms;
    }
}

}  // namespace
