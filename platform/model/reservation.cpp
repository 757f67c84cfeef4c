// Reservation records: codec, recurring schedules, occurrence ids, history lines and the
// reservation queue's whole-queue read.
#include "qvapi/reservation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvapi/job_queue.h"
#include "qvapi/xdr_stream.h"
#include "record_codec.h"

namespace {

// Holds the reservation record with its codec, the crontab arithmetic behind recurring
// reservations, and the conversions to spool body, history line and readable text. A schedule
// string is parsed into sets of allowed minutes, hours, days and months, and nextOccurrence steps
// through local time until all of them match; the index functions repeat that step from an anchor
// time. The record caches the parsed schedule and refreshes it when its text changes.
// ReservationQueue::scan_all rebuilds records from the spool through the same stream codec that
// wrote them.
typedef QvField<Reservation> F;
// Encode writes the attributes in this order. Code 3830 is bound to job_occurrences for encode and
// insert, but fetch answers it from boundOccurrences before it looks here.
const F kFields[] = {
    qf<Reservation>(3800, &Reservation::id),
    qf<Reservation>(3846, &Reservation::recurring),
    qf<Reservation>(3823, &Reservation::schedule),
    qf<Reservation>(3820, &Reservation::expiration),
    qf<Reservation>(3801, &Reservation::start_time),
    qf<Reservation>(3802, &Reservation::duration),
    qf<Reservation>(3803, &Reservation::machines),
    qf<Reservation>(3804, &Reservation::jobs),
    qf<Reservation>(3805, &Reservation::shared),
    qf<Reservation>(3806, &Reservation::remove_on_idle),
    qf<Reservation>(3807, &Reservation::state),
    qf<Reservation>(3808, &Reservation::owner),
    qf<Reservation>(3809, &Reservation::group),
    qf<Reservation>(3810, &Reservation::create_time),
    qf<Reservation>(3811, &Reservation::modified_by),
    qf<Reservation>(3812, &Reservation::modify_time),
    qf<Reservation>(3813, &Reservation::users),
    qf<Reservation>(3814, &Reservation::groups),
    qf<Reservation>(3821, &Reservation::canceled_occurrences),
    qf<Reservation>(3825, &Reservation::mode),
    qf<Reservation>(3840, &Reservation::number),
    qf<Reservation>(3841, &Reservation::occurrence_selector),
    qf<Reservation>(3843, &Reservation::occurrences_to_record),
    qf<Reservation>(3844, &Reservation::actual_end_time),
    qf<Reservation>(3845, &Reservation::update_count),
    qf<Reservation>(3847, &Reservation::occurrence),
    qf<Reservation>(3848, &Reservation::occurrence_starts),
    qf<Reservation>(3849, &Reservation::occurrence_machines),
    qf<Reservation>(3830, &Reservation::job_occurrences),
};

// Codes answered from other fields, and the nested first occurrence.
const int kCanceledCount = 3822;
const int kRead = 3824;
const int kFirstOccurrence = 3842;
const int kMvCnodes = 3815;
const int kMvConnection = 3816;
const int kMvShape = 3817;
const int kMvBasePartitions = 3818;
const int kMvPartition = 3819;
const int kBoundOccurrences = 3829;   // the occurrences the bound steps belong to
const int kStepOccurrences = 3830;    // per bound step (3804), its occurrence
const char* const kWhere = "virtual int Reservation::encode(QvStream&)";

// Bits 24 to 27 hold 6, which qv_route_direction maps to the spool file, so encoding with this
// flag picks the attributes with a spool direction.
const unsigned kSpoolFlag = 0x26000000u;

Context* new_reservation() { return new Reservation(); }

struct RegisterReservation {
    RegisterReservation() { context_factory()->add_context_allocator(QV_SUBTYPE_RESERVATION, new_reservation); }
} registerReservation;

// One crontab field into the set of its values lo..hi; false when it is not one.
bool parse_field(const std::string& text, int lo, int hi, std::vector<bool>& out, bool& any)
{
    // Indexed by the value itself, so fields that start at 1 leave slot 0 false.
    out.assign(hi + 1, false);
    any = text == "*";
    size_t pos = 0;
    // The loop also runs with pos at the end of the text, so an empty field or a trailing comma,
    // as in "1,", produces an empty part and is refused.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (part.empty())
            return false;
        int step = 1;
        size_t slash = part.find('/');
        if (slash != std::string::npos) {
            std::string s = part.substr(slash + 1);
            if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
                return false;
            step = atoi(s.c_str());
            // A step of 0 would keep the fill loop below from ending.
            if (step <= 0)
                return false;
            part = part.substr(0, slash);
        }
        int a, b;
        if (part == "*") {
            a = lo;
            b = hi;
        } else {
            size_t dash = part.find('-');
            std::string x = part.substr(0, dash);
            std::string y = dash == std::string::npos ? x : part.substr(dash + 1);
            // Digits only, so signs and blanks are refused, and at most four of them, which keeps
            // atoi within range.
            if (x.empty() || y.empty() || x.find_first_not_of("0123456789") != std::string::npos ||
                y.find_first_not_of("0123456789") != std::string::npos || x.size() > 4 || y.size() > 4)
                return false;
            a = atoi(x.c_str());
            b = atoi(y.c_str());
            // A start with a step but no end runs to the top of the range: "5/15" for minutes
            // gives 5, 20, 35 and 50.
            if (slash != std::string::npos && dash == std::string::npos)
                b = hi;
        }
        // Checked before the set is written, as a and b index it. A reversed range such as "30-10"
        // is refused, not wrapped around.
        if (a < lo || b > hi || a > b)
            return false;
        // "10-30/10" sets 10, 20 and 30; the end is included only when the step lands on it.
        for (int v = a; v <= b; v += step)
            out[v] = true;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return true;
}

// '!' would split a field of the history line: it is written as '_'.
std::string field(const string& s)
{
    std::string out = s.data();
    // A newline is replaced as well, since it ends the history record.
    for (char& c : out)
        if (c == '!' || c == '\n')
            c = '_';
    return out;
}

std::string joined(const Vector<string>& v)
{
    std::string out;
    for (int i = 0; i < v.size(); i++) {
        if (i > 0)
            out += ' ';
        // Names are separated by blanks inside one history field, each cleaned on its own.
        out += field(v[i]);
    }
    return out;
}

}  // namespace

bool RecurringSchedule::set(const string& crontab)
{
    // The text is kept even when parsing fails, because recurringSchedule compares it to see
    // whether the schedule changed.
    text_ = crontab;
    valid_ = false;
    std::vector<std::string> words;
    std::string w;
    for (const char* p = crontab.data();; p++) {
        // The terminating zero is treated as a separator first, so the last word is stored before
        // the loop ends. Runs of blanks produce no empty words.
        if (*p == '\0' || *p == ' ' || *p == '\t') {
            if (!w.empty())
                words.push_back(w);
            w.clear();
            if (*p == '\0')
                break;
        } else {
            w += *p;
        }
    }
    if (words.size() != 5)
        return false;
    bool any;
    // The order is minute, hour, day of the month, month, weekday. A refused field leaves the sets
    // partly replaced, but valid_ is still false and the other methods test it first. Only the two
    // day fields keep their "*" flag, which decides how they combine.
    if (!parse_field(words[0], 0, 59, minutes_, any) || !parse_field(words[1], 0, 23, hours_, any) ||
        !parse_field(words[2], 1, 31, mdays_, mdayAny_) || !parse_field(words[3], 1, 12, months_, any) ||
        !parse_field(words[4], 0, 7, wdays_, wdayAny_))
        return false;
    if (wdays_[7])
        wdays_[0] = true;   // 7 is Sunday too
    valid_ = true;
    return true;
}

time_t RecurringSchedule::nextOccurrence(time_t t) const
{
    if (!valid_)
        return -1;
    struct tm tm;
    // Moves to the start of the next full minute, so the result is later than t: 119 and 120 give
    // 120 and 180. Callers pass one second less to include a time itself.
    time_t start = t - t % 60 + 60;
    localtime_r(&start, &tm);
    tm.tm_sec = 0;
    // Minute by minute would be slow over years: skip whole days and hours that cannot match.
    for (int guard = 0; guard < 8 * 366 * 24 * 60; guard++) {
        bool dayOk;
        bool md = tm.tm_mday >= 1 && tm.tm_mday <= 31 && mdays_[tm.tm_mday];
        bool wd = wdays_[tm.tm_wday];
        // With both day fields restricted either one is enough: "0 0 13 * 5" matches every 13th
        // and every Friday. Otherwise the unrestricted field has a full set, and the test comes
        // down to the other one.
        if (!mdayAny_ && !wdayAny_)
            dayOk = md || wd;
        else
            dayOk = md && wd;
        // tm_mon counts from 0 and the set from 1. Hour and minute are reset along with the skip,
        // or the search would miss the early hours of the next day.
        if (!months_[tm.tm_mon + 1] || !dayOk) {
            tm.tm_mday += 1;
            tm.tm_hour = 0;
            tm.tm_min = 0;
        } else if (!hours_[tm.tm_hour]) {
            // Hour 24 is allowed to arise here; mktime below carries it into the next day, where
            // the day test runs again.
            tm.tm_hour += 1;
            tm.tm_min = 0;
        } else if (!minutes_[tm.tm_min]) {
            tm.tm_min += 1;
        } else {
            tm.tm_isdst = -1;
            return mktime(&tm);
        }
        // The daylight saving state may differ after the move, so mktime has to determine it anew.
        tm.tm_isdst = -1;
        // Brings fields that ran past their range back into it, 32 January becoming 1 February,
        // and refreshes tm_wday, which the day test reads.
        time_t n = mktime(&tm);
        localtime_r(&n, &tm);
    }
    return -1;
}

// Index 0 is the first occurrence at or after first_. The search starts anew at first_ on each
// call, so the cost grows with the index, and -1 is returned outside 0 to kMaxIndex.
time_t RecurringSchedule::timeAtIndex(int index) const
{
    if (!valid_ || index < 0 || index > kMaxIndex)
        return -1;
    time_t t = nextOccurrence(first_ - 1);
    for (int i = 0; i < index && t != -1; i++)
        t = nextOccurrence(t);
    return t;
}

// Measures only the gap between the first two occurrences. For daily times 08:00 and 12:00 with an
// anchor just before 08:00 it gives 14400, although the following gap is longer.
time_t RecurringSchedule::interval() const
{
    time_t a = timeAtIndex(0);
    time_t b = a == -1 ? -1 : nextOccurrence(a);
    return b == -1 ? -1 : b - a;
}

int RecurringSchedule::indexAtTime(time_t when) const
{
    if (!valid_ || when < 0)
        return -1;
    time_t t = nextOccurrence(first_ - 1);
    for (int i = 0; i <= kMaxIndex; i++) {
        if (t == -1)
            return -1;
        // Returns the first occurrence that is not before the given time: a moment between
        // occurrences 2 and 3 gives 3, and the exact time of occurrence 2 gives 2.
        if (t >= when)
            return i;
        t = nextOccurrence(t);
    }
    return -1;
}

Reservation::Reservation()
    : start_time(0), duration(0), shared(0), remove_on_idle(0), state(0), create_time(0), modify_time(0),
      expiration(-1), mode(0), number(0), occurrence_selector(-1), actual_end_time(0), update_count(0),
      recurring(0), occurrence(0), first_occurrence(nullptr)
{
}

// Setting null releases the reference held on the first occurrence.
Reservation::~Reservation() { setFirstOccurrence(nullptr); }

int Reservation::encode(QvStream& s)
{
    // The record's own attributes are written before the nested one. Nesting stops after one
    // level, as a first occurrence that has one itself is left out, which also rules out a record
    // that points to itself.
    if (!qv_encode_fields(this, "Reservation", kFields, s, kWhere))
        return 0;
    // The occurrence record goes nested, without its own first occurrence.
    if (first_occurrence != nullptr && first_occurrence != this && first_occurrence->first_occurrence == nullptr &&
        !qv_route_context(s, kFirstOccurrence, first_occurrence, kWhere))
        return 0;
    return 1;
}

int Reservation::decode(QV_Specification code, QvStream& s)
{
    if (code != kFirstOccurrence)
        return Context::decode(code, s);
    Context* c = qv_decode_new(s);
    // The stream may hold a context of another type; that one is discarded and the attribute
    // fails.
    Reservation* r = dynamic_cast<Reservation*>(c);
    if (r == nullptr) {
        if (c != nullptr)
            Element::discard(c);
        return 0;
    }
    // Keeps the new record alive during the hand-over. After the rel_ref below, the reference
    // taken by setFirstOccurrence is the one that remains.
    r->get_ref("virtual int Reservation::decode(QV_Specification, QvStream&)");
    setFirstOccurrence(r);
    r->rel_ref("virtual int Reservation::decode(QV_Specification, QvStream&)");
    return 1;
}

int Reservation::insert(QV_Specification code, Element* e) { return qv_insert_known_fields(this, kFields, code, e); }

Element* Reservation::fetch(QV_Specification code)
{
    switch (code) {
    case kCanceledCount: return Element::allocate_int(canceled_occurrences.size());
    case kRead: return Element::allocate_int(1);
    // Hands out the held record itself without a new reference, whereas the other computed cases
    // allocate an element.
    case kFirstOccurrence: return first_occurrence;
    case kBoundOccurrences:
    // One helper answers both codes; the flag selects the list with an entry per bound step.
    case kStepOccurrences: return Element::allocate_int_vector(boundOccurrences(code == kStepOccurrences));
    // Meshvale is not built: no compute nodes, no connection text, no shape or partitions.
    case kMvCnodes: return Element::allocate_int(0);
    case kMvConnection: return Element::allocate_int(2);
    case kMvShape: {
        Vector<int> v;
        for (int i = 0; i < 3; i++)
            v.insert(0);
        return Element::allocate_int_vector(v);
    }
    case kMvBasePartitions: return Element::allocate_string_vector(Vector<string>());
    case kMvPartition: return Element::allocate_string("");
    default: return qv_fetch_fields(this, kFields, code);
    }
}

void Reservation::setReservationStartTime(int start, int keepFirst)
{
    // The parsed schedule counts its indexes from this anchor. With keepFirst set, only the
    // record's start moves and the occurrences keep their numbers.
    if (!keepFirst)
        parsed_.setFirst(start);
    start_time = start;
}

string& Reservation::text(string& out)
{
    std::string t;
    auto line = [&t](const char* label, const std::string& v) {
        char head[32];
        // Right-aligns the label to 18 characters so that the values line up; with the colon,
        // blank and terminator that takes 21 of the 32 bytes.
        snprintf(head, sizeof head, "%18s: ", label);
        t += head;
        t += v;
        t += '\n';
    };
    auto ints = [](const Vector<int>& v) {
        std::string o;
        for (int i = 0; i < v.size(); i++)
            o += (i ? " " : "") + std::to_string(v[i]);
        return o;
    };
    line("id", id.data());
    line("number", std::to_string(number));
    line("owner", owner.data());
    line("group", group.data());
    line("start", std::to_string(start_time));
    line("duration", std::to_string(duration));
    line("state", std::to_string(state));
    line("mode", std::to_string(mode));
    line("machines", joined(machines));
    line("users", joined(users));
    line("groups", joined(groups));
    line("jobs", joined(jobs));
    line("created", std::to_string(create_time));
    line("modified by", modified_by.data());
    line("modified", std::to_string(modify_time));
    line("update count", std::to_string(update_count));
    if (recurring) {
        line("schedule", schedule.data());
        line("expiration", std::to_string(expiration));
        line("occurrence", std::to_string(occurrence));
        line("canceled", ints(canceled_occurrences));
        // A record that is its own first occurrence gets no such line.
        if (first_occurrence != nullptr && first_occurrence != this)
            line("first occurrence", std::string(first_occurrence->id.data()) + " start " +
                                         std::to_string(first_occurrence->start_time));
    }
    line("selector", std::to_string(occurrence_selector));
    line("to record", ints(occurrences_to_record));
    line("actual end", std::to_string(actual_end_time));
    out = t.c_str();
    return out;
}

const char* reservation_rc(int code)
{
    // The texts are string literals the caller must not free. A code without a case, such as -11,
    // gives the unknown error text.
    switch (code) {
    case 0: return "RESERVATION_OK";
    case -1: return "RESERVATION_INVALID_REQUEST: the request is not valid";
    case -2: return "RESERVATION_NOT_PERMITTED: the requester may not make this request";
    case -3: return "RESERVATION_NO_RESOURCES: not enough free machines in the window";
    case -4: return "RESERVATION_MACHINE_NOT_RESERVABLE: a machine cannot be reserved";
    case -5: return "RESERVATION_TIMEOUT: no answer in time";
    case -6: return "RESERVATION_NOT_FOUND: no such reservation";
    case -7: return "RESERVATION_NO_SUCH_STEP: no such idle job step";
    case -8: return "RESERVATION_CM_UNREACHABLE: the central manager did not answer";
    case -9: return "RESERVATION_NO_NUMBER: no reservation number could be drawn";
    case -10: return "RESERVATION_API_CANT_CONNECT: the schedd cannot be reached";
    case -18: return "RESERVATION_WRONG_CHANGES: the changes cannot be applied together";
    default: return "RESERVATION_UNKNOWN_ERROR";
    }
}

const RecurringSchedule& Reservation::recurringSchedule()
{
    // Parses again only when the text differs or a non-empty schedule is not valid. Parsing also
    // moves the anchor to the current start_time, so an anchor kept through keepFirst lasts until
    // the schedule text changes.
    if (!(parsed_.text() == schedule) || (!parsed_.valid() && !schedule.empty())) {
        parsed_.set(schedule);
        parsed_.setFirst(start_time);
    }
    return parsed_;
}

void Reservation::setFirstOccurrence(Reservation* r)
{
    static const char* const label = "void Reservation::setFirstOccurrence(Reservation*)";
    // The new reference is taken before the old one is dropped, so passing the record already held
    // cannot destroy it in between.
    if (r != nullptr)
        r->get_ref(label);
    if (first_occurrence != nullptr)
        first_occurrence->rel_ref(label);
    first_occurrence = r;
}

string& Reservation::getHistory(string& line, int occ)
{
    // Twelve fields separated by '!' and ended by a newline. The text fields pass through field(),
    // so their contents cannot change the number of fields. The occurrence comes from the
    // argument, not from the member of that name.
    std::string out = field(id) + "!" + std::to_string(occ) + "!" + field(owner) + "!" + field(group) + "!" +
                      std::to_string(start_time) + "!" + std::to_string(duration) + "!" +
                      std::to_string(expiration) + "!" + std::to_string(state) + "!" +
                      std::to_string(create_time) + "!" + joined(machines) + "!" + joined(users) + "!" +
                      field(schedule) + "\n";
    line = out.c_str();
    return line;
}

bool Reservation::toSpoolBody(std::string& body)
{
    QvMemoryStream out;
    // Must be set before routing, because the flag decides which attributes encode writes.
    out.route_flag = kSpoolFlag;
    // The stream's route takes an element pointer by reference, and this itself cannot be bound to
    // one.
    Element* self = this;
    // The record is closed before its bytes are read, so the body holds a complete record.
    if (!out.route(self) || !out.endofrecord(TRUE))
        return false;
    body.assign(out.data() != nullptr ? out.data() : "", out.size());
    return true;
}

// Returns null for an empty body, one that does not decode, or one that holds another type. The
// result comes back without a reference being taken here.
Reservation* Reservation::fromSpoolBody(const std::string& body)
{
    if (body.empty())
        return nullptr;
    QvMemoryStream in(body.data(), static_cast<unsigned>(body.size()));
    in.route_flag = kSpoolFlag;
    Element* e = nullptr;
    if (!Element::route_decode(in, e) || e == nullptr)
        return nullptr;
    Reservation* r = dynamic_cast<Reservation*>(e);
    // The decoded element belongs to this function until it is returned, so one of the wrong type
    // has to be discarded.
    if (r == nullptr)
        Element::discard(e);
    return r;
}

// Splits "host.12.r.3" into "host.12.r" and 3. An id that does not fit this form, such as
// "host.12.r", comes back unchanged with occurrence -1.
string cut_occurrence_id(const string& id, int& occurrence)
{
    std::string s = id.data();
    occurrence = -1;
    size_t dot = s.rfind('.');
    // No dot at all, or a dot at the very end, leaves no number to cut off.
    if (dot == std::string::npos || dot + 1 >= s.size())
        return id;
    std::string tail = s.substr(dot + 1);
    // Nine digits at most, so the largest value, 999999999, still fits an int.
    if (tail.find_first_not_of("0123456789") != std::string::npos || tail.size() > 9)
        return id;
    std::string head = s.substr(0, dot);
    // Only an id whose occurrence follows the reservation's "r" carries a number.
    if (head.size() < 2 || head.compare(head.size() - 2, 2, ".r") != 0)
        return id;
    occurrence = atoi(tail.c_str());
    return string(head.c_str());
}

int ReservationQueue::scan_all(std::vector<Reservation*>& out)
{
    std::vector<SpoolRecord> records;
    if (JobQueue::scan_all(records) < 0)
        return -1;
    for (const SpoolRecord& r : records) {
        // The job queue's scan returns records of several kinds; those of reservations have keys
        // that begin with 'R'.
        if (r.key.empty() || r.key[0] != 'R')
            continue;
        Reservation* res = Reservation::fromSpoolBody(r.body);
        if (res == nullptr) {
            dprintfx(D_ALWAYS, "ReservationQueue: record %s cannot be decoded; skipped.\n", r.key.c_str());
            // One unreadable record is logged and passed over, so the rest of the queue still
            // loads and the result is not an error.
            continue;
        }
        out.push_back(res);
    }
    // The vector is appended to, not cleared, so the count includes entries the caller had in it
    // before. A failed queue read returns -1 and leaves it unchanged.
    return static_cast<int>(out.size());
}
