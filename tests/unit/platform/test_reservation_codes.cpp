// The reservation codes as the clients read them: the numbering of the reservation listing
// (owning group 3809 to partition name 3819, canceled occurrences 3821 and their count 3822),
// the schedd's own fields in 3840-3849, and the duration, kept in seconds in the
// reservation record, given in minutes by qv_get_data. The record's spool form keeps every
// field and the nested first occurrence; the recurring schedule numbers its occurrences.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "context.h"
#include "element.h"
#include "qvapi/api.h"
#include "qvapi/make_reservation_parms.h"
#include "qvapi/reservation.h"
#include "qvapi/spec_codes.h"
#include "qvapi/xdr_stream.h"

namespace {

// A reservation record as the schedd keeps it: 90 minutes, owned by group "staff".
struct ReservationRecord : Context {
    // In C++ an override hides any base overloads of the same name, so the using declarations here
    // and after fetch() bring them back into view.
    const char* type_name() const override { return "Reservation"; }
    using Element::type_name;
    // Answers just two codes, each with a newly allocated element, and gives null for the rest.
    // The duration is in seconds: 5400 is the 90 minutes the client should see.
    Element* fetch(QV_Specification code) override
    {
        switch (code) {
        case QV_RES_DURATION: return Element::allocate_int(5400);
        case QV_RES_GROUP: return Element::allocate_string(string("staff"));
        default: return nullptr;
        }
    }
    using Context::fetch;
};

TEST(ReservationCodes, ListingNumberingAndDurationInMinutes)
{
    struct Row {
        int code;
        const char* name;
    } rows[] = {
        {3809, "QV_RES_GROUP"},       {3810, "QV_RES_CREATE_TIME"},  {3811, "QV_RES_MODIFIED_BY"},
        {3812, "QV_RES_MODIFY_TIME"}, {3813, "QV_RES_USERS"},        {3814, "QV_RES_GROUPS"},
        {3815, "QV_RES_COMPUTE_NODES"}, {3816, "QV_RES_CONNECTION"}, {3817, "QV_RES_SHAPE"},
        {3818, "QV_RES_BASE_PARTITIONS"}, {3819, "QV_RES_PARTITION_NAME"},
        {3821, "QV_RES_CANCELED_OCCURRENCES"}, {3822, "QV_RES_CANCELED_COUNT"}, {3824, "QV_RES_READ"},
        {3829, "QV_RES_BOUND_OCCURRENCES"}, {3830, "QV_RES_STEP_OCCURRENCES"},
        {3840, "QV_RES_NUMBER"}, {3841, "QV_RES_OCCURRENCE_SELECTOR"}, {3842, "QV_RES_FIRST_OCCURRENCE"},
        {3843, "QV_RES_OCCURRENCES_TO_RECORD"}, {3844, "QV_RES_ACTUAL_END_TIME"}, {3845, "QV_RES_UPDATE_COUNT"},
    };
    // Ties each number to its name, so renumbering a code or changing its text fails here; the
    // number in the message tells which row it was.
    for (const Row& r : rows)
        EXPECT_STREQ(specification_name(static_cast<QV_Specification>(r.code)), r.name) << r.code;

    ReservationRecord* res = new ReservationRecord;
    // Starts at -1 so that an output left unwritten cannot pass for a result. The call must divide
    // by 60: 5400 seconds give 90.
    int minutes = -1;
    ASSERT_EQ(qv_get_data(res, QV_RES_DURATION, &minutes), 0);
    EXPECT_EQ(minutes, 90);
    char* group = nullptr;
    ASSERT_EQ(qv_get_data(res, 3809, &group), 0);
    EXPECT_STREQ(group, "staff");
    // The client owns the returned string and frees it with free(), as it is a C allocation and
    // not an element.
    free(group);
    delete res;
}

// Integer lists reach the client as malloc'ed arrays ended by -1: the canceled occurrences,
// the occurrences of the bound steps (each step of a recurring reservation in its current
// occurrence, of a one-time one in 0), and the Meshvale shape, which is empty here.
TEST(ReservationCodes, IntegerListsEndWithMinusOne)
{
    struct Case {
        int recurring;
        int code;
        std::vector<int> want;
    };
    // With occurrence 3 and two bound steps, code 3829 lists the occurrence once, {3, -1}, while
    // 3830 has an entry for each step, {3, 3, -1}. A one-time reservation gives 0 in the same
    // places. The empty shape is still three zeros before the closing -1.
    const Case cases[] = {
        {1, 3821, {2, 5, -1}}, {1, 3829, {3, -1}},  {1, 3830, {3, 3, -1}},
        {0, 3829, {0, -1}},    {0, 3830, {0, 0, -1}}, {0, 3817, {0, 0, 0, -1}},
    };
    for (const Case& c : cases) {
        Reservation* r = new Reservation();
        r->get_ref("test");
        r->recurring = c.recurring;
        // Set for the one-time cases too, so their expected 0 shows that the field is not used
        // unless the reservation recurs.
        r->occurrence = 3;
        r->jobs.insert(string("node1.4.0"));
        r->jobs.insert(string("node1.4.1"));
        r->canceled_occurrences.insert(2);
        r->canceled_occurrences.insert(5);
        int* got = nullptr;
        ASSERT_EQ(qv_get_data(r, c.code, &got), 0) << c.code;
        ASSERT_NE(got, nullptr);
        std::vector<int> seen;
        // Reads as many entries as expected, the closing -1 included, so the end mark is compared
        // like any other value.
        for (size_t i = 0; i < c.want.size(); i++)
            seen.push_back(got[i]);
        EXPECT_EQ(seen, c.want) << c.code << " recurring " << c.recurring;
        free(got);
        r->rel_ref("test");
    }
}

TEST(ReservationCodes, SpoolFormKeepsEveryFieldAndTheFirstOccurrence)
{
    Reservation* r = new Reservation();
    r->get_ref("test");
    r->id = "node1.7.r";
    r->number = 7;
    r->owner = "qvtest";
    r->recurring = 1;
    r->schedule = "0 * * * *";
    r->duration = 600;
    r->machines.insert(string("node1"));
    r->groups.insert(string("g1"));
    r->canceled_occurrences.insert(3);
    r->canceled_occurrences.insert(5);
    r->occurrence_selector = 2;
    r->actual_end_time = 1234;
    r->update_count = 4;
    r->mode = 8;
    Reservation* first = new Reservation();
    first->id = "node1.7.r";
    first->start_time = 3600;
    // From here r holds the nested record; the test takes no reference on it and does not delete
    // it.
    r->setFirstOccurrence(first);

    std::string body;
    ASSERT_TRUE(r->toSpoolBody(body));
    // Builds a new record from the text alone, so what is checked below has passed through the
    // spool form.
    Reservation* back = Reservation::fromSpoolBody(body);
    ASSERT_NE(back, nullptr);
    back->get_ref("test");
    EXPECT_STREQ(back->id.data(), "node1.7.r");
    EXPECT_EQ(back->number, 7);
    EXPECT_EQ(back->recurring, 1);
    EXPECT_EQ(back->occurrence_selector, 2);
    EXPECT_EQ(back->actual_end_time, 1234);
    EXPECT_EQ(back->update_count, 4);
    EXPECT_EQ(back->mode, 8);
    ASSERT_EQ(back->canceled_occurrences.size(), 2);
    // The list keeps its order: 3 went in first, so 5 is at index 1.
    EXPECT_EQ(back->canceled_occurrences[1], 5);
    ASSERT_EQ(back->groups.size(), 1);
    ASSERT_NE(back->firstOccurrence(), nullptr);
    EXPECT_EQ(back->firstOccurrence()->start_time, 3600);
    int count = -1;
    // The test never sets a count. It follows from the decoded list, whose two entries 3 and 5
    // give 2.
    ASSERT_EQ(qv_get_data(back, 3822, &count), 0);
    EXPECT_EQ(count, 2);
    string text;
    EXPECT_NE(std::string(back->text(text).data()).find("             owner: qvtest\n"), std::string::npos);
    back->rel_ref("test");
    r->rel_ref("test");
}

TEST(ReservationCodes, RecurringScheduleNumbersItsOccurrences)
{
    // Every day at 10:30 local time, counted from a start of 2027-03-01 00:00.
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0, so 127 and 2 mean March 2027. The -1 in
    // tm_isdst lets mktime() work out whether daylight saving time applies.
    tm.tm_year = 127;
    tm.tm_mon = 2;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    time_t start = mktime(&tm);
    RecurringSchedule s(string("30 10 * * *"));
    ASSERT_TRUE(s.valid());
    // Indexes are counted from this time, so it has to be set before timeAtIndex() or
    // indexAtTime() is asked.
    s.setFirst(start);
    time_t t0 = s.timeAtIndex(0);
    struct tm got;
    localtime_r(&t0, &got);
    // Index 0 is the first match from the start on, not the start itself: midnight on the 1st
    // leads to 10:30 the same day. Index 3 is then three days later, on the 4th.
    EXPECT_EQ(got.tm_mday, 1);
    EXPECT_EQ(got.tm_hour, 10);
    EXPECT_EQ(got.tm_min, 30);
    time_t t3 = s.timeAtIndex(3);
    localtime_r(&t3, &got);
    EXPECT_EQ(got.tm_mday, 4);
    struct Row {
        time_t at;
        // The index is that of the first occurrence at or after the given time. Exactly t0 gives
        // 0, one second later gives 1, and a minute before t3 still gives 3. A time before the
        // start gives 0, not a negative index.
        int index;
    } rows[] = {{start - 86400, 0}, {t0, 0}, {t0 + 1, 1}, {t3, 3}, {t3 - 60, 3}, {s.nextOccurrence(t3), 4}};
    for (const Row& r : rows)
        EXPECT_EQ(s.indexAtTime(r.at), r.index) << r.at;
    // -1 stands for no answer, both for a negative index and, in the next check, for a schedule
    // whose minute 61 is out of range.
    EXPECT_EQ(s.timeAtIndex(-1), -1);
    EXPECT_EQ(RecurringSchedule(string("61 * * * *")).indexAtTime(start), -1);
    EXPECT_STREQ(reservation_rc(-8), "RESERVATION_CM_UNREACHABLE: the central manager did not answer");
}

TEST(ReservationCodes, MakeRequestRoundTrip)
{
    QvMakeReservationParms* p = new QvMakeReservationParms();
    p->start = 1700000000;
    p->duration = 3600;
    p->node_method = QV_RES_BY_HOSTS;
    p->hosts.insert(string("node2"));
    p->schedule = "0 * * * *";
    p->bind_job = 1;
    p->reservation_number = 3;
    p->user_name = "qvtest";
    QvMemoryStream out;
    out.encode();
    Element* e = p;
    ASSERT_TRUE(out.route(e) && out.endofrecord(TRUE));
    QvMemoryStream in(out.data(), out.size());
    Element* d = nullptr;
    ASSERT_TRUE(Element::route_decode(in, d));
    // q points to the same object as d, so discarding d below frees both views of it.
    QvMakeReservationParms* q = dynamic_cast<QvMakeReservationParms*>(d);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->start, 1700000000);
    // Compared with the plain number instead of QV_RES_BY_HOSTS, which pins the value that travels
    // on the wire.
    EXPECT_EQ(q->node_method, 6);
    ASSERT_EQ(q->hosts.size(), 1);
    EXPECT_STREQ(q->schedule.data(), "0 * * * *");
    EXPECT_EQ(q->bind_job, 1);
    EXPECT_EQ(q->reservation_number, 3);
    EXPECT_STREQ(q->user_name.data(), "qvtest");
    Element::discard(d);
    // No reference was ever taken on p, so it is deleted directly.
    delete p;
}

}  // namespace
