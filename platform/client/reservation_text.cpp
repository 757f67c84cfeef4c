// The text forms of reservations that users type: identifiers, times and crontab schedules.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "qvapi/base/names.h"
#include "qvapi/reservation.h"
#include "qvapi/reservation_api.h"

namespace {

// Turns text typed by users into full identifiers, epoch seconds and crontab structures, and
// refuses what does not fit. The local helpers split the text and check ranges; the public
// functions combine them, with identifiers resting on split_rid, times on parse_time_text and
// schedules on field_values. Times are read in the local time zone, and a missing date or year is
// taken from the current day. Calls share no changing state of this code, but results can depend
// on the clock and the local host name.
const size_t kMaxListEntries = 64;

// The default limit of nine digits keeps a later atoi within int, as 999999999 is below
// 2147483647. An empty string is refused.
bool all_digits(const std::string& s, size_t maxLen = 9)
{
    return !s.empty() && s.size() <= maxLen && s.find_first_not_of("0123456789") == std::string::npos;
}

bool host_name(const std::string& h)
{
    if (h.empty() || h.size() > 255 || h.front() == '.' || h.back() == '.')
        return false;
    for (char c : h)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return false;
    return true;
}

// The parts of an identifier text; false when it is none.
struct RidParts {
    std::string host;   // "" when the text names none
    // Digits only, without the "r"; leading zeros are still there.
    std::string rid;
    // Set when an "r" marked the number, as in "5r" or "5.r".
    bool r = false;
    // -1 when the text has no occurrence number; a parsed one is never negative, so the two cannot
    // be confused.
    int oid = -1;
};

// Splits at the dots and reads the parts from the end, since a host name may itself contain dots.
// "a.b.5r.2" gives occurrence 2, then number 5 with r set, and the rest is host "a.b". p must be
// freshly constructed, because the host is appended to and oid is tested.
bool split_rid(const std::string& text, RidParts& p)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t dot = text.find('.', pos);
        parts.push_back(text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
        if (dot == std::string::npos)
            break;
        pos = dot + 1;
    }
    // An empty text yields one empty part and ends here as well. At least one part is therefore
    // left for the index i - 1 further down.
    for (const std::string& s : parts)
        if (s.empty())
            return false;
    size_t n = parts.size();
    // From the end: [.oid] after an "r", then "r" or "<rid>r", then the number.
    size_t i = n;
    // A last number counts as an occurrence only behind an "r": in "h.5" the 5 is the reservation
    // itself, in "h.5.r.2" the 2 is the occurrence.
    if (n >= 2 && all_digits(parts[n - 1]) && (parts[n - 2] == "r" || (parts[n - 2].size() >= 2 &&
                                                                         parts[n - 2].back() == 'r' &&
                                                                         all_digits(parts[n - 2].substr(0, parts[n - 2].size() - 1))))) {
        p.oid = atoi(parts[n - 1].c_str());
        i = n - 1;
    }
    if (i >= 2 && parts[i - 1] == "r" && all_digits(parts[i - 2])) {
        p.r = true;
        p.rid = parts[i - 2];
        i -= 2;
    } else if (parts[i - 1].size() >= 2 && parts[i - 1].back() == 'r' &&
               all_digits(parts[i - 1].substr(0, parts[i - 1].size() - 1))) {
        p.r = true;
        p.rid = parts[i - 1].substr(0, parts[i - 1].size() - 1);
        i -= 1;
    } else if (p.oid == -1 && all_digits(parts[i - 1])) {
        p.rid = parts[i - 1];
        i -= 1;
    } else {
        return false;
    }
    // Reservation numbers start at 1, so "0" and "0r" are refused.
    if (atoi(p.rid.c_str()) <= 0)
        return false;
    for (size_t k = 0; k < i; k++)
        p.host += (k ? "." : "") + parts[k];
    return p.host.empty() || host_name(p.host);
}

// Gives the form host.number.r and leaves the occurrence to the caller. Going through atoi drops
// leading zeros: "007" on host h becomes "h.7.r".
std::string full_of(const RidParts& p)
{
    std::string host = p.host;
    if (host.empty()) {
        const char* h = qv_local_hostname();
        host = h != nullptr ? h : "";
    }
    return host + "." + std::to_string(atoi(p.rid.c_str())) + ".r";
}

std::vector<std::string> words_of(const char* text)
{
    std::vector<std::string> w;
    std::string cur;
    for (const char* p = text;; p++) {
        // The terminating null is handled like a blank, so the last word is stored before the loop
        // ends. Runs of blanks produce no empty words.
        if (*p == '\0' || isspace(static_cast<unsigned char>(*p))) {
            if (!cur.empty())
                w.push_back(cur);
            cur.clear();
            if (*p == '\0')
                break;
        } else {
            cur += *p;
        }
    }
    return w;
}

// "HH:MM" into hour and minute.
bool parse_clock(const std::string& s, int& hour, int& minute)
{
    size_t colon = s.find(':');
    // The hour may have one or two digits, the minutes need exactly two: "8:05" is accepted, "8:5"
    // and "8:05:00" are not.
    if (colon == std::string::npos || !all_digits(s.substr(0, colon), 2) || s.size() - colon - 1 != 2 ||
        !all_digits(s.substr(colon + 1), 2))
        return false;
    hour = atoi(s.substr(0, colon).c_str());
    minute = atoi(s.substr(colon + 1).c_str());
    return hour <= 23 && minute <= 59;
}

// "mm/dd[/[cc]yy]" into month, day and year (-1 when none).
bool parse_date(const std::string& s, int& month, int& day, int& year)
{
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
        size_t sl = s.find('/', pos);
        f.push_back(s.substr(pos, sl == std::string::npos ? std::string::npos : sl - pos));
        if (sl == std::string::npos)
            break;
        pos = sl + 1;
    }
    if (f.size() < 2 || f.size() > 3 || !all_digits(f[0], 2) || !all_digits(f[1], 2))
        return false;
    month = atoi(f[0].c_str());
    day = atoi(f[1].c_str());
    year = -1;
    if (f.size() == 3) {
        if (!all_digits(f[2], 4) || (f[2].size() != 2 && f[2].size() != 4))
            return false;
        year = atoi(f[2].c_str());
        // Two-digit years turn at 69: "69" is 1969 and "68" is 2068.
        if (f[2].size() == 2)
            year += year >= 69 ? 1900 : 2000;
    }
    // The day is checked only against 31 here; parse_time_text finds days that the month lacks.
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// The epoch seconds of the time text; hasDate tells whether it named a day.
time_t parse_time_text(const char* text, bool& hasDate)
{
    if (text == nullptr)
        return -1;
    std::vector<std::string> w = words_of(text);
    int hour, minute, month = 0, day = 0, year = -1;
    // Decided by the number of words alone, before they are checked, so it means something only
    // when the result is not -1. The date is the first word and the clock time the last.
    hasDate = w.size() == 2;
    if (w.empty() || w.size() > 2 || !parse_clock(w.back(), hour, minute))
        return -1;
    if (hasDate && !parse_date(w[0], month, day, year))
        return -1;
    time_t now = time(nullptr);
    struct tm tm;
    // Today's local date fills the fields that the text leaves out: the whole date for "08:00",
    // the year for "12/24 08:00".
    localtime_r(&now, &tm);
    if (hasDate) {
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        if (year != -1)
            tm.tm_year = year - 1900;
    }
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    // -1 lets mktime work out whether daylight saving time applies on that day, instead of keeping
    // today's setting.
    tm.tm_isdst = -1;
    // mktime rewrites tm in place, so the requested day and month are kept for the comparison.
    struct tm want = tm;
    time_t t = mktime(&tm);
    // A day the month does not have (02/30) comes back normalised into the next month.
    if (t == -1 || tm.tm_mday != want.tm_mday || tm.tm_mon != want.tm_mon)
        return -1;
    return t;
}

// One crontab field into its ascending values; false when it is not one.
bool field_values(const std::string& text, int lo, int hi, std::vector<int>& out)
{
    // Indexed by the value itself, hence hi + 1 places. Marking values removes duplicates and
    // sorts them: "5,1-3,2" gives 1, 2, 3, 5.
    std::vector<bool> on(hi + 1, false);
    size_t entries = 0, pos = 0;
    for (;;) {
        size_t comma = text.find(',', pos);
        std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (part.empty() || ++entries > kMaxListEntries)
            return false;
        int step = 1;
        size_t slash = part.find('/');
        if (slash != std::string::npos) {
            if (!all_digits(part.substr(slash + 1), 2))
                return false;
            step = atoi(part.substr(slash + 1).c_str());
            part = part.substr(0, slash);
            if (step <= 0)
                return false;
        }
        int a, b;
        if (part == "*") {
            a = lo;
            b = hi;
        } else {
            size_t dash = part.find('-');
            std::string x = part.substr(0, dash);
            std::string y = dash == std::string::npos ? x : part.substr(dash + 1);
            if (!all_digits(x, 2) || !all_digits(y, 2))
                return false;
            a = atoi(x.c_str());
            b = atoi(y.c_str());
            if (slash != std::string::npos && dash == std::string::npos)
                return false;   // "5/2" names no range
        }
        // This must come before the marking loop, which uses the values as indexes. A range that
        // wraps around, such as "22-2", is refused.
        if (a < lo || b > hi || a > b)
            return false;
        for (int v = a; v <= b; v += step)
            on[v] = true;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    // out is replaced only once the whole field has been accepted.
    out.clear();
    for (int v = lo; v <= hi; v++)
        if (on[v])
            out.push_back(v);
    return true;
}

// Copies the values into malloc memory, which free_crontab gives back with free. The added -1 ends
// the array and cannot be mistaken for a value, since crontab fields are never negative.
int* int_array(const std::vector<int>& v)
{
    int* a = static_cast<int*>(malloc((v.size() + 1) * sizeof(int)));
    if (a == nullptr)
        return nullptr;
    for (size_t i = 0; i < v.size(); i++)
        a[i] = v[i];
    a[v.size()] = -1;
    return a;
}

}  // namespace

int parseReservationIdType(const char* text)
{
    RidParts p;
    if (text == nullptr || !split_rid(text, p))
        return QV_RID_INVALID;
    // Tested before r, because a text with an occurrence number has r set too.
    if (p.oid != -1)
        return QV_RID_OCCURRENCE;
    return p.r ? QV_RID_WHOLE : QV_RID_NUMBER;
}

// Takes identifiers without an occurrence number: "5", "5r" and "5.r" all become "h.5.r" on host
// h. id is left as it was when -1 is returned.
int formFullRid(string& id)
{
    RidParts p;
    if (!split_rid(id.data(), p) || p.oid != -1)
        return -1;
    id = string(full_of(p).c_str());
    return 0;
}

// The counterpart for texts that do name an occurrence: "h.5r.3" gives id "h.5.r" and oid 3. On
// failure neither argument changes.
int formFullRid(string& id, int& oid)
{
    RidParts p;
    if (!split_rid(id.data(), p) || p.oid == -1)
        return -1;
    id = string(full_of(p).c_str());
    oid = p.oid;
    return 0;
}

// Shortens id in its own buffer, first by cutting the host name at its first dot. With width 10,
// "node1.site.org.5.r" becomes "node1.5.r"; with width 6 that is still too long and ends up as
// "node1*".
void trunc_reservation_id(char* id, int width)
{
    if (id == nullptr || width <= 0 || strlen(id) <= static_cast<size_t>(width))
        return;
    RidParts p;
    if (split_rid(id, p) && !p.host.empty()) {
        size_t dot = p.host.find('.');
        if (dot != std::string::npos) {
            std::string rest = std::string(id).substr(p.host.size());
            std::string shorter = p.host.substr(0, dot) + rest;
            // The shortened text is never longer than the old one, so it fits the caller's buffer
            // together with its null.
            memcpy(id, shorter.c_str(), shorter.size() + 1);
            if (shorter.size() <= static_cast<size_t>(width))
                return;
        }
    }
    id[width - 1] = '*';
    id[width] = '\0';
}

// Also accepts a structure that was only partly filled, as free ignores null pointers;
// cvt_string_to_crontab relies on this when memory runs out.
void free_crontab(QV_crontab_time* c)
{
    if (c == nullptr)
        return;
    free(c->text);
    free(c->minutes);
    free(c->hours);
    free(c->days_of_month);
    free(c->months);
    free(c->days_of_week);
    free(c);
}

// Returns 1 for a schedule, 0 for a one-time text and -1 for neither. Five or more words count as
// a schedule without a look at their contents.
int isRecurringReservation(const char* text)
{
    if (text == nullptr)
        return -1;
    std::vector<std::string> w = words_of(text);
    if (w.size() >= 5)
        return 1;
    bool hasDate = false;
    if (w.size() == 1) {
        int a, b, c;
        // A single word may be a date without a clock time here, which parse_time_text would
        // refuse.
        return parse_clock(w[0], a, b) || parse_date(w[0], a, b, c) ? 0 : -1;
    }
    return parse_time_text(text, hasDate) >= 0 ? 0 : -1;
}

// Only divides the words: "0 8 * * 1 12/24 08:00" gives schedule "0 8 * * 1" and start "12/24
// 08:00". With just five words start becomes empty. Whether the fields make sense is left to the
// functions that convert them.
int parseCmdTimeInput(string& schedule, string& start, const char* text)
{
    if (text == nullptr)
        return -1;
    std::vector<std::string> w = words_of(text);
    if (w.size() < 5 || w.size() > 7)
        return -1;
    std::string s, t;
    for (size_t i = 0; i < w.size(); i++)
        (i < 5 ? s : t) += ((i == 0 || i == 5) ? "" : " ") + w[i];
    schedule = string(s.c_str());
    start = string(t.c_str());
    return 0;
}

// Returns a structure to be released with free_crontab, or null. rc tells the failures apart: -1
// for a malformed schedule or lack of memory, -2 for a well-formed one without a coming
// occurrence.
QV_crontab_time* cvt_string_to_crontab(const string& schedule, int* rc)
{
    int dummy;
    if (rc == nullptr)
        rc = &dummy;
    *rc = -1;
    std::vector<std::string> w = words_of(schedule.data());
    if (w.size() != 5)
        return nullptr;
    std::vector<int> f[5];
    static const int lo[5] = {0, 0, 1, 1, 0}, hi[5] = {59, 23, 31, 12, 7};
    for (int i = 0; i < 5; i++)
        if (!field_values(w[i], lo[i], hi[i], f[i]))
            return nullptr;
    // 7 is Sunday as well as 0.
    if (!f[4].empty() && f[4].back() == 7) {
        // The values are ascending, so a 7 can only be the last one. "5-7" turns from 5, 6, 7 into
        // 0, 5, 6, and "0,7" into a single 0.
        f[4].pop_back();
        if (f[4].empty() || f[4].front() != 0)
            f[4].insert(f[4].begin(), 0);
    }
    // Joining the words again leaves one blank between fields, whatever spacing was typed.
    std::string text = w[0] + " " + w[1] + " " + w[2] + " " + w[3] + " " + w[4];
    RecurringSchedule rs(string(text.c_str()));
    if (!rs.valid())
        return nullptr;
    // Days of the month that no chosen month has (with every day of the week) never occur;
    // told here rather than by searching eight years for them.
    static const int monthDays[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Comparing the smallest chosen day with each month is enough: day 31 in months 2 and 4 fails
    // against 29 and 30, while day 30 in months 2 and 3 passes through March. February counts 29
    // days so that leap years are not ruled out.
    bool someDay = w[2] == "*" || w[4] != "*";
    for (int m : f[3])
        someDay = someDay || f[2].front() <= monthDays[m];
    if (!someDay || rs.nextOccurrence(time(nullptr)) == -1) {
        *rc = -2;
        return nullptr;
    }
    // calloc leaves every pointer null, so the cleanup below works after any of the allocations
    // has failed.
    QV_crontab_time* c = static_cast<QV_crontab_time*>(calloc(1, sizeof(QV_crontab_time)));
    if (c == nullptr)
        return nullptr;
    c->text = strdup(text.c_str());
    c->minutes = int_array(f[0]);
    c->hours = int_array(f[1]);
    c->days_of_month = int_array(f[2]);
    c->months = int_array(f[3]);
    c->days_of_week = int_array(f[4]);
    if (c->text == nullptr || c->minutes == nullptr || c->hours == nullptr || c->days_of_month == nullptr ||
        c->months == nullptr || c->days_of_week == nullptr) {
        free_crontab(c);
        return nullptr;
    }
    *rc = 0;
    return c;
}

// Returns 0 when start is an occurrence of the schedule, 1 when it is not, and -1 when either
// argument cannot be used.
int compareFirstOccurrence(const char* start, const QV_crontab_time* schedule)
{
    bool hasDate = false;
    time_t t = parse_time_text(start, hasDate);
    if (t < 0 || schedule == nullptr || schedule->text == nullptr)
        return -1;
    RecurringSchedule rs{string(schedule->text)};
    // Parsed times have zero seconds, so the search begins exactly one minute earlier: for a start
    // of 08:00 it asks from 07:59 and expects 08:00 itself back.
    return rs.valid() && rs.nextOccurrence(t - 60) == t ? 0 : 1;
}

// A clock time without a date means today even if it has passed; cvt_start_to_utc is the variant
// that moves on to tomorrow.
time_t cvt_dateTime_to_utc(const char* text, const char*)
{
    bool hasDate = false;
    return parse_time_text(text, hasDate);
}

time_t cvt_start_to_utc(const char* text)
{
    bool hasDate = false;
    time_t t = parse_time_text(text, hasDate);
    // The current minute still counts as today: at 10:00:30 the text "10:00" keeps today's date,
    // from 10:01:00 on it means tomorrow. A text with a date is never moved.
    if (t >= 0 && !hasDate && t + 60 <= time(nullptr)) {
        struct tm tm;
        localtime_r(&t, &tm);
        // Raising the day of the month instead of adding 86400 seconds keeps the clock time across
        // a daylight saving change; mktime carries the 32nd of a month into the next.
        tm.tm_mday += 1;
        tm.tm_isdst = -1;
        t = mktime(&tm);
    }
    return t;
}
