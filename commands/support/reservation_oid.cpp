/*
 * Turns a query window of begin and end times into the first and last occurrence numbers of a
 * reservation. CalculateOid supplies the current time to CalculateOidAt, which rejects bad
 * windows, answers 0 and 0 for a one-time reservation, and otherwise finds the first number by
 * which bounds are given and the last one separately. The helpers go from a time to a number
 * through the recurring schedule and pass -1 on as "none".
 */
#include "reservation_oid.h"

#include "qvapi/reservation.h"

namespace {

// The number of the occurrence that starts at t or next after it; -1 when there is none.
int index_at(const RecurringSchedule& rs, time_t t) { return t == -1 ? -1 : rs.indexAtTime(t); }

// The number of the last occurrence starting before t (strictly), -1 when none.
int last_before(const RecurringSchedule& rs, time_t t)
{
    // If the next occurrence has number 3 the answer is 2; number 0 has no predecessor, hence the
    // test against 1.
    int next = index_at(rs, rs.nextOccurrence(t));
    if (next < 1)
        return -1;
    return index_at(rs, rs.timeAtIndex(next - 1));
}

// The occurrence open at t (started, not yet ended), else the next one; -1 when none.
int open_or_next(const RecurringSchedule& rs, time_t t, time_t duration)
{
    int i = index_at(rs, rs.nextOccurrence(t));
    if (i <= 0)
        return i;
    time_t before = rs.timeAtIndex(i - 1);
    // The end instant still counts as open: with a start of 1000 and a duration of 600, t = 1600
    // gives the earlier occurrence and 1601 the next.
    return before != -1 && before + duration < t ? i : i - 1;
}

}  // namespace

int CalculateOid(void* reservation, long* begin, long* end, int* first, int* last)
{
    return CalculateOidAt(reservation, begin, end, first, last, time(nullptr));
}

// first and last must not be null. A rejected window leaves them untouched, whereas an invalid
// schedule sets both to -1.
int CalculateOidAt(void* reservation, long* begin, long* end, int* first, int* last, time_t now)
{
    Reservation* r = static_cast<Reservation*>(reservation);
    // 1.
    if (r == nullptr || (begin != nullptr && *begin < 1) || (end != nullptr && *end < 1) ||
        (begin != nullptr && end != nullptr && *end < *begin))
        return -1;
    // 2.
    if (!r->recurring) {
        *first = *last = 0;
        return 0;
    }
    const RecurringSchedule& rs = r->recurringSchedule();
    if (!rs.valid()) {
        *first = -1;
        *last = -1;
        return -1;
    }
    const time_t s0 = r->start_time;
    const time_t x = r->expiration;
    const time_t d = r->duration;
    int f = -1;
    if (begin == nullptr && end == nullptr) {
        // 3.
        f = open_or_next(rs, now, d);
    } else if (end == nullptr) {
        // 4.
        const time_t b = *begin;
        // A window that begins at or before the first start needs no search. One that begins after
        // the expiration keeps f at -1; an expiration of -1 means there is no limit.
        if (s0 >= b)
            f = 0;
        else if (x == -1 || b <= x)
            f = open_or_next(rs, b, d);
    } else if (begin == nullptr) {
        // 5.
        if (*end >= s0) {
            Reservation* occ = r->firstOccurrence();
            f = occ != nullptr && occ != r ? occ->occurrence : 0;
        }
    } else {
        // 6.
        const time_t b = *begin, e = *end;
        if (b < s0 && e < s0) {
            f = -1;
        } else if (s0 < b) {
            if (x != -1 && x < b) {
                f = -1;
            } else {
                int i = index_at(rs, rs.nextOccurrence(b));
                if (i <= 0) {
                    f = i;
                } else {
                    time_t before = rs.timeAtIndex(i - 1);
                    f = before != -1 && b <= before + d ? i - 1 : i;
                }
            }
        } else {
            f = e >= s0 ? 0 : (x != -1 ? -1 : 0);
        }
    }
    // 7.
    int l;
    // The last number does not depend on f and can be smaller. With starts at 1000 and 2000, a
    // duration of 100 and a window from 1200 to 1500, first is 1 and last is 0: nothing lies
    // inside.
    if (end != nullptr) {
        time_t t = x != -1 && x < *end ? x : *end;
        l = last_before(rs, t);
    } else if (x == -1) {
        // With neither an end nor an expiration the series is open, which -2 keeps apart from the
        // -1 for none.
        l = -2;
    } else {
        // The last occurrence starting at or before the expiration.
        time_t t = rs.nextOccurrence(x);
        int i = index_at(rs, t);
        l = i < 1 ? -1 : index_at(rs, rs.timeAtIndex(i - 1));
    }
    // 8.
    *first = f;
    *last = l;
    return f;
}
