// qvpeer's reservation fixtures:
//   qvpeer mkelem makeres [--start T|+S] [--expiration T] [--duration S] [--method 4|6|9]
//                 [--nodes N] [--hosts a,b] [--step ID] [--mode N] [--users a,b] [--groups a,b]
//                 [--group G] [--schedule "crontab"] [--bind] [--number N] [--host H]
//                 [--user U] [--admin N]
//       a make-reservation request (+S: S seconds from now);
//   qvpeer mkelem reservation --id ID [--number N] [--selector K] [--owner U] [--start T|+S]
//                 [--duration S] [--machines a,b] [--schedule "crontab"]
//       a reservation record as the central manager sends it.
#include <cstdlib>
#include <ctime>
#include <string>

#include "qvapi/make_reservation_parms.h"
#include "qvapi/reservation.h"
#include "qvpeer_elements.h"

namespace {

// Converts a whole decimal value, or with a leading + that many seconds added to the current time.
// With the clock at 1000, "+60" gives 1060 while "60" stays 60. On false, out is left untouched.
bool to_int(const std::string& v, int& out)
{
    if (v.empty())
        return false;
    bool rel = v[0] == '+';
    char* end = nullptr;
    // Parsing starts after the + so that the sign only marks the value as relative; the end check
    // then refuses trailing text such as "10s".
    long long n = strtoll(v.c_str() + (rel ? 1 : 0), &end, 10);
    if (end == nullptr || *end != '\0')
        return false;
    out = static_cast<int>(rel ? time(nullptr) + n : n);
    return true;
}

// Splits at commas, keeping order and duplicates but dropping empty words: "a,,b," gives a and b,
// and an empty value gives an empty list.
Vector<string> list(const std::string& v)
{
    Vector<string> out;
    size_t pos = 0;
    // pos may equal the size after a trailing comma; substr accepts that position and yields an
    // empty word, and the loop then ends.
    while (pos <= v.size()) {
        size_t c = v.find(',', pos);
        std::string w = v.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
        if (!w.empty())
            out.insert(string(w.c_str()));
        if (c == std::string::npos)
            break;
        pos = c + 1;
    }
    return out;
}

// Builds the request from options in any order; a repeated option replaces the earlier value. None
// is required, so without options the element keeps its constructor's values. The caller owns the
// result.
Element* makeres(int argc, char** argv)
{
    QvMakeReservationParms* p = new QvMakeReservationParms();
    // Steps by one word because --bind stands alone; the other options take their value by
    // advancing i again below.
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--bind") {
            p->bind_job = 1;
            continue;
        }
        if (i + 1 >= argc) {
            delete p;
            return nullptr;
        }
        std::string v = argv[++i];
        bool ok = true;
        if (a == "--start") ok = to_int(v, p->start);
        else if (a == "--expiration") ok = to_int(v, p->expiration);
        else if (a == "--duration") ok = to_int(v, p->duration);
        else if (a == "--method") ok = to_int(v, p->node_method);
        else if (a == "--nodes") ok = to_int(v, p->node_count);
        else if (a == "--hosts") p->hosts = list(v);
        else if (a == "--step") p->step_id = v.c_str();
        else if (a == "--mode") ok = to_int(v, p->mode);
        else if (a == "--users") p->users = list(v);
        else if (a == "--groups") p->groups = list(v);
        else if (a == "--group") p->owning_group = v.c_str();
        else if (a == "--schedule") p->schedule = v.c_str();
        else if (a == "--number") ok = to_int(v, p->reservation_number);
        else if (a == "--host") p->schedd_host = v.c_str();
        else if (a == "--user") p->user_name = v.c_str();
        else if (a == "--admin") ok = to_int(v, p->administrator);
        else ok = false;
        // Covers both an unknown option and a malformed number; the partly filled element is freed
        // here since the caller gets only null.
        if (!ok) {
            delete p;
            return nullptr;
        }
    }
    return p;
}

// Here every option has a value, so the words are read in pairs. The caller owns the result.
Element* reservation(int argc, char** argv)
{
    Reservation* r = new Reservation();
    for (int i = 0; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        bool ok = true;
        if (a == "--id") r->id = v.c_str();
        else if (a == "--selector") ok = to_int(v, r->occurrence_selector);
        else if (a == "--owner") r->owner = v.c_str();
        else if (a == "--start") ok = to_int(v, r->start_time);
        else if (a == "--duration") ok = to_int(v, r->duration);
        else if (a == "--number") ok = to_int(v, r->number);
        else if (a == "--machines") r->machines = list(v);
        else if (a == "--schedule") {
            // A schedule also marks the record as recurring, so the two fields are set together.
            r->schedule = v.c_str();
            r->recurring = 1;
        } else ok = false;
        if (!ok) {
            delete r;
            return nullptr;
        }
    }
    // The loop stops short of an unpaired last word, so it is caught here: "--id X --owner" has
    // three words and is refused. An id is mandatory.
    if (argc % 2 != 0 || r->id.empty()) {
        delete r;
        return nullptr;
    }
    return r;
}

}  // namespace

// An unknown kind gives null just as a bad option does, so the caller can't tell them apart.
Element* qvpeer_mkelem_reservation(const std::string& kind, int argc, char** argv)
{
    if (kind == "makeres")
        return makeres(argc, argv);
    if (kind == "reservation")
        return reservation(argc, argv);
    return nullptr;
}
