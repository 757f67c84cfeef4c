// The long (-l) and raw (-r) listings of qvqres: every field of each reservation as labelled
// lines, or one '!'-separated line per reservation. For a recurring reservation the long
// listing shows one occurrence (the current one, the one an -R identifier names, or the
// first in the -b/-e window), then the occurrences that follow within the window or within
// one period of the schedule, the canceled occurrences and the schedule in words.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cmd_frame.h"
#include "qvapi/base/helpers.h"
#include "qvapi/reservation.h"
#include "qvapi/reservation_api.h"
#include "qvqres.h"
#include "reservation.h"
#include "reservation_oid.h"

namespace {

// Meshvale support is never on in this build: its lines never show.
const bool kMeshvale = false;

// Used for the bare line ends, which have no catalog message.
const qv_mask_t kLine = D_ALWAYS | D_NOHEADER;

// A null list counts as 0, so a field that came back empty needs no test by the caller.
int count_of(char** list)
{
    int n = 0;
    while (list != nullptr && list[n] != nullptr)
        n++;
    return n;
}

// The text is copied into the returned string before buf goes out of scope.
std::string time_text(time_t t)
{
    char buf[64];
    return NLS_Time_r(buf, static_cast<int>(sizeof buf), t);
}

const char* yes_no(int v) { return v ? "yes" : "no"; }

// The numbers end at count or at the first -1, whichever comes first: with {2, 5, -1} and a count
// of 3, k = 5 is found and k = -1 is not. A null array means that nothing is canceled.
bool is_canceled(const int* numbers, int count, int k)
{
    for (int i = 0; numbers != nullptr && i < count && numbers[i] != -1; i++)
        if (numbers[i] == k)
            return true;
    return false;
}

// What one query object holds: the reservation's fields and those of the occurrence object
// (its current occurrence, or the reservation itself when it has none). Freed on leaving.
struct Fields {
    // The occurrence object.
    char* occId = nullptr;
    char* occGroup = nullptr;
    int occStart = 0, occDuration = 0, occShared = 0, occRoi = 0, occState = 0;
    char* modifiedBy = nullptr;
    int modifyTime = 0;
    char** occUsers = nullptr;
    char** occGroups = nullptr;
    char** occMachines = nullptr;
    // The reservation.
    int createTime = 0;
    // Every pointer starts as null, so the destructor can run after a read that stopped halfway.
    char* owner = nullptr;
    char* group = nullptr;
    int start = 0, duration = 0, shared = 0, roi = 0, state = 0;
    char** users = nullptr;
    char** groups = nullptr;
    char** machines = nullptr;
    char** steps = nullptr;
    // Runs parallel to steps: entry i is the occurrence number of steps[i]. A -1 closes it.
    int* stepOccurrences = nullptr;   // 3830
    // -1 means that the reservation does not expire.
    int expiration = -1;
    // Occurrence numbers; read them through canceledCount and the closing -1 together, as
    // is_canceled does.
    int* canceled = nullptr;
    int canceledCount = 0;
    char* schedule = nullptr;
    int readable = 0;
    int mode = 0;
    // Passed on to print_jobstep_longFormat, which only tests it for null.
    int* boundOccurrences = nullptr;  // 3829

    // Frees all that read fetched. A Record borrows pointers from here, so the Fields must outlive
    // it, and a copied Fields would free the same memory twice.
    ~Fields()
    {
        free(occId);
        free(occGroup);
        free(modifiedBy);
        qv_free_list(occUsers);
        qv_free_list(occGroups);
        qv_free_list(occMachines);
        free(owner);
        free(group);
        qv_free_list(users);
        qv_free_list(groups);
        qv_free_list(machines);
        qv_free_list(steps);
        free(stepOccurrences);
        free(canceled);
        free(schedule);
        free(boundOccurrences);
    }

    // The chain stops at the first field that cannot be fetched and returns false; show then skips
    // the whole reservation instead of printing part of it.
    bool read(QV_element* obj)
    {
        // Without a current occurrence the reservation stands in for it, so the occ fields and the
        // plain ones then come from the same object.
        QV_element* occ = nullptr;
        if (qv_get_data(obj, 3842, &occ) != 0 || occ == nullptr)
            occ = obj;
        return qv_get_data(occ, 3800, &occId) == 0 && qv_get_data(occ, 3809, &occGroup) == 0 &&
               qv_get_data(occ, 3801, &occStart) == 0 && qv_get_data(occ, 3802, &occDuration) == 0 &&
               qv_get_data(occ, 3805, &occShared) == 0 && qv_get_data(occ, 3806, &occRoi) == 0 &&
               qv_get_data(occ, 3807, &occState) == 0 && qv_get_data(occ, 3811, &modifiedBy) == 0 &&
               qv_get_data(occ, 3812, &modifyTime) == 0 && qv_get_data(occ, 3813, &occUsers) == 0 &&
               qv_get_data(occ, 3814, &occGroups) == 0 && qv_get_data(occ, 3803, &occMachines) == 0 &&
               qv_get_data(obj, 3810, &createTime) == 0 && qv_get_data(obj, 3808, &owner) == 0 &&
               qv_get_data(obj, 3809, &group) == 0 && qv_get_data(obj, 3801, &start) == 0 &&
               qv_get_data(obj, 3802, &duration) == 0 && qv_get_data(obj, 3805, &shared) == 0 &&
               qv_get_data(obj, 3806, &roi) == 0 && qv_get_data(obj, 3807, &state) == 0 &&
               qv_get_data(obj, 3813, &users) == 0 && qv_get_data(obj, 3814, &groups) == 0 &&
               qv_get_data(obj, 3803, &machines) == 0 && qv_get_data(obj, 3804, &steps) == 0 &&
               qv_get_data(obj, 3830, &stepOccurrences) == 0 && qv_get_data(obj, 3820, &expiration) == 0 &&
               qv_get_data(obj, 3821, &canceled) == 0 && qv_get_data(obj, 3822, &canceledCount) == 0 &&
               qv_get_data(obj, 3823, &schedule) == 0 && qv_get_data(obj, 3824, &readable) == 0 &&
               qv_get_data(obj, 3825, &mode) == 0 && qv_get_data(obj, 3829, &boundOccurrences) == 0;
    }
};

// The record as printed.
struct Record {
    // Owned text, because show rebuilds the id for another occurrence or for the short form. The
    // group, the modifier and the user and group lists are borrowed from Fields.
    std::string id;
    const char* group = "";
    time_t start = 0;
    long duration = 0;
    int shared = 0, roi = 0, state = 0;
    const char* modifiedBy = "";
    time_t modifyTime = 0;
    char** users = nullptr;
    char** groups = nullptr;
    // Copies, since show may replace the machines with those of one occurrence and leaves out some
    // of the steps.
    std::vector<std::string> machines;
    std::vector<std::string> steps;
    // The occurrence section (recurring reservations shown through their range).
    bool range = false;
    // Filled only when range is set. A last of -2 means that the range has no end, and count then
    // covers one period of the schedule.
    int first = 0, last = 0, count = 0;
    std::vector<std::string> description;
};

// With -s, names of kind 4 (machines) and 8 (job steps) are shortened; users and groups pass 1 and
// 2 and are printed whole.
void print_list_longFormat(const std::vector<std::string>& list, int kind)
{
    for (const std::string& entry : list) {
        // chop_domain writes into its argument, so it gets a private copy closed by a null
        // character.
        std::vector<char> name(entry.begin(), entry.end());
        name.push_back('\0');
        if (s_option && (kind == 4 || kind == 8))
            chop_domain(name.data(), kind);
        dprintfx(CMD_MSG, 52, 28, "                   %1$s\n", name.data());
    }
}

std::vector<std::string> to_vector(char** list)
{
    std::vector<std::string> v;
    for (int i = 0; list != nullptr && list[i] != nullptr; i++)
        v.push_back(list[i]);
    return v;
}

// Writes the entries on the current line with a comma before each but the first, and no line end;
// print_raw closes the line.
void print_list_rawFormat(const std::vector<std::string>& list, int kind)
{
    for (size_t i = 0; i < list.size(); i++) {
        if (i > 0)
            dprintfx(CMD_MSG, 1, 120, ",");
        std::vector<char> name(list[i].begin(), list[i].end());
        name.push_back('\0');
        if (s_option && (kind == 4 || kind == 8))
            chop_domain(name.data(), kind);
        dprintfx(CMD_MSG, 14, 419, "%1$s", name.data());
    }
}

// The schedule description lines of a schedule text.
std::vector<std::string> description_lines(const char* text)
{
    std::vector<std::string> lines;
    // A null schedule text is read as an empty one.
    RecurringSchedule rs{string(text != nullptr ? text : "")};
    int period = rs.period();
    // A negative period means that no schedule can be described, and the caller gets no lines.
    if (period < 0)
        return lines;
    string t, w, d, m;
    rs.timesOfTheDay(t);
    rs.daysOfTheWeek(w);
    rs.daysOfTheMonth(d);
    rs.months(m);
    // Adds the suffix only to a text that is there, so a missing part leaves an empty line instead
    // of a stray " of".
    auto with = [](const string& s, const char* suffix) {
        return s.empty() ? std::string() : std::string(s.data()) + suffix;
    };
    // With 15 as the day of the month this gives "day 15 of", or "And day 15 of" when days of the
    // week come before it.
    std::string dayLine = d.empty() ? std::string() : std::string(w.empty() ? "day " : "And day ") + d.data() + " of";
    // The parts may be empty strings; print_long skips those, so the cases need no tests of their
    // own.
    switch (period) {
    case 0:
        lines = {with(t, " of"), "every day"};
        break;
    case 1:
        lines = {t.data(), with(w, " of each week"), "Every month"};
        break;
    case 2:
        lines = {t.data(), with(w, " of each week"), dayLine, "every month"};
        break;
    default:
        lines = {t.data(), with(w, " of each week"), dayLine, m.data()};
        break;
    }
    return lines;
}

// Prints the occurrence from r first. When r.range is set, a second section follows with the
// values of the reservation as a whole from f, so labels such as Duration and Users appear twice.
void print_long(const Record& r, const Fields& f, Reservation* res)
{
    const char* id = r.id.c_str();
    dprintfx(CMD_MSG, 52, 11, "=============== Reservation %1$s ===============\n", id);
    dprintfx(CMD_MSG, 52, 12, "               ID: %1$s\n", id);
    dprintfx(CMD_MSG, 52, 13, "    Creation Time: %1$s\n", time_text(f.createTime).c_str());
    dprintfx(CMD_MSG, 52, 14, "            Owner: %1$s\n", f.owner);
    dprintfx(CMD_MSG, 52, 15, "            Group: %1$s\n", f.group);
    dprintfx(CMD_MSG, 52, 16, "       Start Time: %1$s\n", time_text(r.start).c_str());
    dprintfx(CMD_MSG, 52, 17, "         Duration: %1$ld minutes\n", r.duration);
    // Durations are in minutes and times in seconds: a start of 1000 with 30 minutes ends at 2800.
    dprintfx(CMD_MSG, 52, 18, "Expected End Time: %1$s\n", time_text(r.start + r.duration * 60).c_str());
    dprintfx(CMD_MSG, 52, 19, "           SHARED: %1$s\n", yes_no(r.shared));
    dprintfx(CMD_MSG, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", yes_no(r.roi));
    dprintfx(CMD_MSG, 52, 54, "   Binding Method: %1$s\n", reservation_binding_string(f.mode));
    dprintfx(CMD_MSG, 52, 21, "           Status: %1$s\n", reservation_state_string(r.state));
    dprintfx(CMD_MSG, 52, 22, "      Modified By: %1$s\n", r.modifiedBy);
    dprintfx(CMD_MSG, 52, 23, "Modification Time: %1$s\n", time_text(r.modifyTime).c_str());
    dprintfx(CMD_MSG, 52, 24, "            Users: %1$ld\n", static_cast<long>(count_of(r.users)));
    print_list_longFormat(to_vector(r.users), 1);
    dprintfx(CMD_MSG, 52, 25, "           Groups: %1$ld\n", static_cast<long>(count_of(r.groups)));
    print_list_longFormat(to_vector(r.groups), 2);
    dprintfx(CMD_MSG, 52, 26, "            Nodes: %1$ld\n", static_cast<long>(r.machines.size()));
    print_list_longFormat(r.machines, 4);
    dprintfx(CMD_MSG, 52, 27, "        Job Steps: %1$ld\n", static_cast<long>(r.steps.size()));
    print_list_longFormat(r.steps, 8);
    if (kMeshvale) {
        int shape[3] = {0, 0, 0};
        dprintfx(CMD_MSG, 52, 32, "       MV C-nodes: %1$ld\n", 0L);
        dprintfx(CMD_MSG, 52, 33, "    MV Connection: %1$s\n", enum_to_connection(2));
        dprintfx(CMD_MSG, 52, 34, "         MV Shape: %1$s\n", numbers_to_shape(shape));
        dprintfx(CMD_MSG, 52, 35, "           MV BPs: %1$1d\n", 0);
        dprintfx(CMD_MSG, 52, 44, "     MV Partition: %1$s\n", "");
    }
    // One-time reservations and occurrences named by number end here.
    if (!r.range)
        return;
    dprintfx(CMD_MSG, 52, 45, "--------------------------- Future Occurrences ---------------------------\n");
    if (f.expiration == -1)
        dprintfx(CMD_MSG, 52, 46, "       Expiration: %1$s\n", "none");
    else
        dprintfx(CMD_MSG, 52, 46, "       Expiration: %1$s\n", time_text(f.expiration).c_str());
    dprintfx(CMD_MSG, 52, 47, "       Recurrence: %1$s\n", f.schedule);
    for (const std::string& line : r.description)
        if (!line.empty())
            dprintfx(CMD_MSG, 52, 48, "                   %1$s\n", line.c_str());
    if (r.count < 1) {
        dprintfx(CMD_MSG, 52, 49, "       Start Time: (none)\n");
    } else {
        // Ends without a line break: the first occurrence printed completes this line.
        dprintfx(CMD_MSG, 52, 50, "       Start Time:");
        const RecurringSchedule& rs = res->recurringSchedule();
        bool firstLine = true;
        // Walks count numbers from first: first 3 and count 4 give 3, 4, 5 and 6. Canceled ones
        // use up a number but are not printed.
        for (int j = r.first; j < r.first + r.count; j++) {
            if (is_canceled(f.canceled, f.canceledCount, j))
                continue;
            // The first occurrence of the range is the one shown above.
            time_t at = j == r.first ? r.start : rs.timeAtIndex(j);
            // A flag is needed rather than j == r.first, because the first number may be canceled
            // and the label line must still be completed by a later one.
            if (firstLine)
                dprintfx(CMD_MSG, 52, 51, " (%1$ld) (%2$s)\n", static_cast<long>(j), time_text(at).c_str());
            else
                dprintfx(CMD_MSG, 52, 52, "                   (%1$ld) (%2$s)\n", static_cast<long>(j),
                         time_text(at).c_str());
            firstLine = false;
        }
        // All numbers of the range were canceled, so the label line is still open and is closed
        // here.
        if (firstLine)
            dprintfx(kLine, "%s", "\n");
    }
    // The canceled numbers, each followed by a blank.
    std::string canceledText;
    // The numbers 2 and 5 give "2 5 ". An empty text is shown as "(none)".
    for (int i = 0; f.canceled != nullptr && i < f.canceledCount && f.canceled[i] != -1; i++)
        canceledText += std::to_string(f.canceled[i]) + " ";
    dprintfx(CMD_MSG, 52, 53, "    Canceled OIDs: %1$s\n", canceledText.empty() ? "(none)" : canceledText.c_str());
    dprintfx(CMD_MSG, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(f.duration));
    // From here on the values come from f and describe the reservation, not the occurrence shown
    // above.
    dprintfx(CMD_MSG, 52, 19, "           SHARED: %1$s\n", yes_no(f.shared));
    dprintfx(CMD_MSG, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", yes_no(f.roi));
    dprintfx(CMD_MSG, 52, 24, "            Users: %1$ld\n", static_cast<long>(count_of(f.users)));
    print_list_longFormat(to_vector(f.users), 1);
    dprintfx(CMD_MSG, 52, 25, "           Groups: %1$ld\n", static_cast<long>(count_of(f.groups)));
    print_list_longFormat(to_vector(f.groups), 2);
    int stepCount = count_of(f.steps);
    dprintfx(CMD_MSG, 52, 27, "        Job Steps: %1$ld\n", static_cast<long>(stepCount));
    if (stepCount != 0) {
        // A local copy, so that the call gets the address of a plain int, or null when the range
        // has no end.
        int last = r.last;
        print_jobstep_longFormat(f.steps, f.boundOccurrences, r.last == -2 ? nullptr : &last);
    }
}

// Writes the fields in a fixed order with '!' between them. An empty list still gets its count of
// 0 and its separators, so the position of a field does not depend on the data.
void print_raw(const Record& r, const Fields& f)
{
    auto text = [](const std::string& s) { dprintfx(CMD_MSG, 14, 419, "%1$s", s.c_str()); };
    auto number = [](long v) { dprintfx(CMD_MSG, 14, 644, "%1$ld", v); };
    auto bang = []() { dprintfx(CMD_MSG, 14, 645, "!"); };
    text(r.id);
    bang();
    text(time_text(f.createTime));
    bang();
    text(f.owner);
    bang();
    text(f.group);
    bang();
    text(time_text(r.start));
    bang();
    number(f.duration);
    bang();
    text(time_text(r.start + r.duration * 60));
    bang();
    text(yes_no(r.roi));
    bang();
    text(yes_no(f.shared));
    bang();
    text(reservation_state_string(r.state));
    bang();
    text(r.modifiedBy);
    bang();
    text(time_text(r.modifyTime));
    bang();
    number(count_of(r.users));
    bang();
    print_list_rawFormat(to_vector(r.users), 1);
    bang();
    number(count_of(r.groups));
    bang();
    print_list_rawFormat(to_vector(r.groups), 2);
    bang();
    number(static_cast<long>(r.machines.size()));
    bang();
    print_list_rawFormat(r.machines, 4);
    bang();
    // Takes the steps from f, so the raw line lists those of the whole reservation and not the
    // selection made for r.steps.
    std::vector<std::string> steps = to_vector(f.steps);
    number(static_cast<long>(steps.size()));
    bang();
    print_list_rawFormat(steps, 8);
    if (kMeshvale) {
        bang();
        number(0);
        bang();
        text(enum_to_connection(2));
        bang();
        bang();
        number(0);
        bang();
        bang();
    }
    dprintfx(kLine, "%s", "\n");
}

// One record of obj, shown under selecting (the -R identifier that took it, "" without -R).
void show(QV_element* obj, const std::string& selecting)
{
    // An object of another type gives null and is passed over.
    Reservation* res = dynamic_cast<Reservation*>(static_cast<Element*>(obj));
    if (res == nullptr)
        return;
    // Lives on the stack, so each early return below also frees the fetched data.
    Fields f;
    if (!f.read(obj))
        return;
    Record r;
    // c is the occurrence number at the end of the id, or -1 without one. An id made of W and ".3"
    // gives c = 3 and whole = W, from which ids of other occurrences are built.
    int c = -1;
    cut_occurrence_id(string(f.occId), c);
    std::string whole = cut_occurrence_id(string(f.occId)).data();
    r.id = f.occId;
    r.group = f.group;
    r.start = f.occStart;
    r.duration = f.occDuration;
    r.shared = f.occShared;
    r.roi = f.occRoi;
    r.state = f.occState;
    r.modifiedBy = f.modifiedBy;
    r.modifyTime = f.modifyTime;
    r.users = f.occUsers;
    r.groups = f.occGroups;
    r.machines = to_vector(f.occMachines);

    // A one-time reservation is kept when it overlaps the window. Start 1000 with 10 minutes ends
    // at 1600: -b at 1599 keeps it, -b at 1600 drops it. A start equal to the -e time is dropped
    // too.
    if (!res->recurring) {
        // 2, a one-time reservation.
        if (b_option && !(static_cast<long long>(r.start) + r.duration * 60LL > begin_time_int))
            return;
        if (e_option && !(r.start < end_time_int))
            return;
    } else {
        // Cleared only when an -R identifier names an occurrence by number; every other listing of
        // a recurring reservation shows the range.
        bool rangeNeeded = true;
        if (R_option && !b_option && !e_option) {
            // 2, the occurrence an -R identifier names.
            int k = -1;
            if (!selecting.empty())
                cut_occurrence_id(string(selecting.c_str()), k);
            // Must be taken before k falls back to the current occurrence, since afterwards a
            // number from the user can no longer be told apart.
            bool named = k != -1;
            if (k == -1 && c != -1)
                k = c;
            // The fetched occurrence is not the wanted one, so its start is worked out from the
            // schedule and the other values come from the reservation. A number without a time in
            // the schedule, or one that starts after the expiration, shows nothing.
            if (k != c) {
                r.id = whole + "." + std::to_string(k);
                r.start = res->recurringSchedule().timeAtIndex(k);
                r.duration = f.duration;
                r.shared = f.shared;
                r.roi = f.roi;
                r.state = f.state;
                r.users = f.users;
                r.groups = f.groups;
                r.machines = to_vector(f.machines);
                if (r.start == -1 || (f.expiration != -1 && f.expiration < r.start))
                    return;
            }
            rangeNeeded = !named;
        }
        if (rangeNeeded) {
            // 2, the range of the window (or from now).
            long b = begin_time_int, e = end_time_int;
            int first = -1, last = -1;
            // No occurrence falls in the window, so the reservation is not shown at all.
            if (CalculateOid(res, b_option ? &b : nullptr, e_option ? &e : nullptr, &first, &last) < 0 || first < 0)
                return;
            // A cancellation outranks the comparison with the current number. With c = 3, a first
            // of 5 is waiting and a first of 2 is complete; a first of 3 keeps the state that was
            // fetched.
            if (is_canceled(f.canceled, f.canceledCount, first))
                r.state = RESERVATION_CANCEL;
            else if (first > c)
                r.state = RESERVATION_WAITING;
            else if (first < c)
                r.state = RESERVATION_COMPLETE;
            // With -b the record moves to the first occurrence of the window; otherwise it keeps
            // the id and start it already has.
            if (b_option) {
                r.id = whole + "." + std::to_string(first);
                r.start = res->recurringSchedule().timeAtIndex(first);
            }
            // 3.
            r.range = true;
            r.first = first;
            r.last = last;
            r.description = description_lines(f.schedule);
            // An open range is limited to one period of the schedule. A closed one counts both
            // ends: 3 to 6 makes 4.
            r.count = last == -2 ? RecurringSchedule(string(f.schedule)).calcOccurrenceNumInOnePeriod()
                                 : last - first + 1;
            // A negative count becomes 0, which print_long shows as "(none)".
            if (r.count < 0)
                r.count = 0;
        }
    }
    // 5. The short form keeps the occurrence number.
    if (s_option) {
        // The number is split off before the id is shortened and put back afterwards, because the
        // step selection below reads it from r.id again.
        int o = -1;
        std::string base = cut_occurrence_id(string(r.id.c_str()), o).data();
        // trunc_reservation_id works in place, so it needs a writable copy.
        std::vector<char> buf(base.begin(), base.end());
        buf.push_back('\0');
        trunc_reservation_id(buf.data(), static_cast<int>(base.size()));
        r.id = buf.data();
        if (o != -1)
            r.id += "." + std::to_string(o);
    }
    // 7. The machines of the occurrence shown, when it has its own.
    if (res->recurring) {
        // The lookup is by start time and not by number, so it must come after r.start has its
        // final value.
        Vector<string> own;
        if (res->machinesOfOccurrence(static_cast<int>(r.start), own)) {
            r.machines.clear();
            for (int i = 0; i < own.size(); i++)
                r.machines.push_back(own[i].data());
        }
    }
    // 8. The steps up to the occurrence shown.
    int shownOcc = -1;
    // Read from the finished id, so it matches the occurrence shown whichever branch above chose
    // it.
    cut_occurrence_id(string(r.id.c_str()), shownOcc);
    // Counts the entries before the closing -1, which keeps the loop below from reading past the
    // array when there are more steps than numbers.
    int numbered = 0;
    while (f.stepOccurrences != nullptr && f.stepOccurrences[numbered] != -1)
        numbered++;
    // With step numbers {1, 4} and occurrence 3 shown, the first step is listed and the second is
    // not. A step without a number is always listed, as are all steps of a one-time reservation.
    for (int i = 0; f.steps != nullptr && f.steps[i] != nullptr; i++) {
        if (res->recurring && i < numbered && f.stepOccurrences[i] > shownOcc)
            continue;
        r.steps.push_back(f.steps[i]);
    }
    // 9.
    display_record_number++;
    // Mode 4 is the raw listing. The early returns above come before the counter, so it counts
    // only records that are printed.
    if (query_mode == 4)
        print_raw(r, f);
    else
        print_long(r, f, res);
}

// The pointer leads into the object itself and is good only as long as that object;
// DisplayLongList copies it at once.
const char* id_of(QV_element* obj)
{
    Reservation* r = dynamic_cast<Reservation*>(static_cast<Element*>(obj));
    return r != nullptr ? r->id.data() : nullptr;
}

}  // namespace

const char* enum_to_connection(int connection)
{
    switch (connection) {
    case 0: return "MESH";
    case 1: return "TORUS";
    case 2: return "";
    default: return "<unknown>";
    }
}

// Returns a static buffer that the next call overwrites, so use or copy the text first. The
// numbers {2, 1, 4} give "2x1x4".
const char* numbers_to_shape(int* shape)
{
    static char buf[64];
    if (shape == nullptr)
        return "";
    snprintf(buf, sizeof buf, "%dx%dx%d", shape[0], shape[1], shape[2]);
    return buf;
}

// Shortens name in place and never makes it longer, so the caller's buffer is large enough as it
// is. Kind 4 cuts at the first point, "n1.a.b" to "n1"; kinds other than 4 and 8 change nothing.
void chop_domain(char* name, int kind)
{
    if (name == nullptr)
        return;
    if (kind == 4) {
        if (char* dot = strchr(name, '.'))
            *dot = '\0';
        return;
    }
    if (kind != 8)
        return;
    // host.domain...job.step: the host's first label, the job and the step. A name with
    // fewer than two points is left as it is.
    char* firstDot = strchr(name, '.');
    char* lastDot = strrchr(name, '.');
    if (firstDot == nullptr || firstDot == lastDot)
        return;
    // Goes back from the last point to the one before it, where the job number starts. In
    // "n1.a.b.12.0" that is the point before 12, and the result is "n1.12.0".
    char* jobDot = lastDot - 1;
    while (jobDot > name && *jobDot != '.')
        jobDot--;
    // The host has no domain, as in "n1.12.0", so there is nothing to cut out.
    if (jobDot == firstDot)
        return;
    // Source and target overlap, which rules out strcpy; the extra byte moves the closing null
    // character along.
    memmove(firstDot, jobDot, strlen(jobDot) + 1);
}

// Prints one line per step, shortened whether or not -s was given. A null numbers array prints
// nothing; its values and the third argument are not used.
void print_jobstep_longFormat(char** steps, int* numbers, int*)
{
    if (steps == nullptr || numbers == nullptr)
        return;
    for (int i = 0; steps[i] != nullptr; i++) {
        // The range includes the closing null character, so the copy is a complete C string.
        std::vector<char> name(steps[i], steps[i] + strlen(steps[i]) + 1);
        chop_domain(name.data(), 8);
        dprintfx(CMD_MSG, 52, 28, "                   %1$s\n", name.data());
    }
}

// Starts with the object it is given and takes the following ones from queryObj, so that query
// must still be open.
void DisplayLongList(void* object)
{
    for (QV_element* obj = static_cast<QV_element*>(object); obj != nullptr; obj = qv_next_obj(queryObj)) {
        if (!R_option) {
            show(obj, "");
            continue;
        }
        // Each -R identifier has found its reservation, so the remaining objects need not be
        // fetched.
        if (reservationlist_with_oid.empty())
            break;
        const char* id = id_of(obj);
        if (id == nullptr)
            continue;
        std::string own = id;
        std::string selecting;
        // One reservation may be named by several identifiers, such as two of its occurrences;
        // each is taken in turn and shown as a record of its own.
        while (!reservationlist_with_oid.empty() && take_selecting_id(own.c_str(), selecting))
            show(obj, selecting);
    }
}
