// RecurringSchedule in words: the period a schedule repeats over, the texts of its fields
// as the long reservation listing prints them, and the number of occurrences in one period.
#include <ctime>
#include <string>
#include <vector>

#include "qvapi/reservation.h"

namespace {

// Turns the value sets of a parsed crontab schedule into English phrases, names the period it
// repeats over, and counts the occurrences in the current period. The texts share two steps:
// values lists the members of a set, then joined or numbers puts them into words. An invalid
// schedule gives empty texts, period -1 and a count of 0. This array is indexed by the crontab
// weekday, where 0 is Sunday.
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexed by month number minus one, as the crontab months start at 1.
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
// More times of the day than this are described by their minutes and hours.
const size_t kMostTimes = 12;

// "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (size_t i = 0; i < items.size(); i++) {
        if (i > 0)
            out += i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

std::vector<int> values(const std::vector<bool>& set, int lo, int hi)
{
    std::vector<int> out;
    // The size test makes a set that was never filled yield an empty list instead of reading past
    // its end.
    for (int v = lo; v <= hi && v < static_cast<int>(set.size()); v++)
        if (set[v])
            out.push_back(v);
    return out;
}

// Numbers with runs of three or more written "a-b": "0, 15, 30 and 45", "9-17".
std::string numbers(const std::vector<int>& v)
{
    std::vector<std::string> items;
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j + 1 < v.size() && v[j + 1] == v[j] + 1)
            j++;
        // A difference of 2 means three numbers: 9, 10, 11 becomes "9-11", while 9, 10 stays "9
        // and 10".
        if (j - i >= 2) {
            items.push_back(std::to_string(v[i]) + "-" + std::to_string(v[j]));
        } else {
            for (size_t k = i; k <= j; k++)
                items.push_back(std::to_string(v[k]));
        }
        i = j + 1;
    }
    return joined(items);
}

std::string two(int v)
{
    char b[4];
    snprintf(b, sizeof b, "%02d", v);
    return b;
}

}  // namespace

// The widest restricted unit decides: 3 for a year, 2 for a month, 1 for a week, 0 for a day. "0 0
// 1 * 1" restricts both kinds of day and gives 2. Months are judged by their set, so "1-12" counts
// as unrestricted, but the day flags need a plain "*", so "1-31" still gives 2.
int RecurringSchedule::period() const
{
    if (!valid_)
        return -1;
    for (int m = 1; m <= 12; m++)
        if (!months_[m])
            return 3;
    if (!mdayAny_)
        return 2;
    if (!wdayAny_)
        return 1;
    return 0;
}

string& RecurringSchedule::timesOfTheDay(string& out) const
{
    out = string();
    if (!valid_)
        return out;
    std::vector<int> h = values(hours_, 0, 23), m = values(minutes_, 0, 59);
    std::string t;
    // Six hours with two minutes make 12 times and are listed one by one. Hours 9-17 with minutes
    // 0 and 30 make 18 and become "At minutes 0 and 30 of hours 9-17".
    if (h.size() * m.size() <= kMostTimes) {
        std::vector<std::string> times;
        for (int hour : h)
            for (int minute : m)
                times.push_back(two(hour) + ":" + two(minute));
        t = "At " + joined(times);
    } else {
        t = std::string(m.size() == 1 ? "At minute " : "At minutes ") + numbers(m) + " of " +
            (h.size() == 24 ? std::string("every hour") : (h.size() == 1 ? "hour " : "hours ") + numbers(h));
    }
    out = string(t.c_str());
    return out;
}

string& RecurringSchedule::daysOfTheWeek(string& out) const
{
    out = string();
    if (!valid_ || wdayAny_)
        return out;
    std::vector<std::string> names;
    // Stops at 6 because set() has already folded weekday 7 into 0; Sunday is named once.
    for (int d : values(wdays_, 0, 6))
        names.push_back(kDays[d]);
    out = string(("on " + joined(names)).c_str());
    return out;
}

string& RecurringSchedule::daysOfTheMonth(string& out) const
{
    out = string();
    if (!valid_ || mdayAny_)
        return out;
    out = string(numbers(values(mdays_, 1, 31)).c_str());
    return out;
}

string& RecurringSchedule::months(string& out) const
{
    out = string();
    // Covers the invalid schedule too, whose period is -1.
    if (period() != 3)
        return out;
    std::vector<std::string> names;
    for (int m : values(months_, 1, 12))
        names.push_back(kMonths[m - 1]);
    out = string(joined(names).c_str());
    return out;
}

int RecurringSchedule::calcOccurrenceNumInOnePeriod() const
{
    int kind = period();
    if (kind < 0)
        return 0;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
    // Lets mktime work out daylight saving for each boundary, so a day on which the clock changes
    // gets its real length.
    tm.tm_isdst = -1;
    struct tm end = tm;
    switch (kind) {
    case 0:
        end.tm_mday += 1;
        break;
    case 1:
        // Goes back to Sunday. The day may drop below 1: Wednesday the 2nd gives 2 - 3 = -1, which
        // mktime turns into a date in the previous month.
        tm.tm_mday -= tm.tm_wday;
        end = tm;
        end.tm_mday += 7;
        break;
    case 2:
        tm.tm_mday = 1;
        end = tm;
        end.tm_mon += 1;
        break;
    default:
        tm.tm_mday = 1;
        tm.tm_mon = 0;
        end = tm;
        end.tm_year += 1;
        break;
    }
    time_t from = mktime(&tm), to = mktime(&end);
    int n = 0;
    // nextOccurrence returns a time after its argument, so starting one second early counts an
    // occurrence exactly at the start. The end belongs to the next period, and kMaxListed caps the
    // count.
    for (time_t t = nextOccurrence(from - 1); t != -1 && t < to && n < kMaxListed; t = nextOccurrence(t))
        n++;
    return n;
}
