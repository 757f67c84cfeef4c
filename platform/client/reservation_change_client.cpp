// qv_change_reservation, qv_init_remove_reservation_param and qv_remove_reservation_xtnd: the
// change and remove requests of the client API, sent to the central manager as
// ChangeReservation (232) and RemoveReservation (233).
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fair_share_client.h"
#include "host_file_read.h"
#include "job_file_submit.h"
#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/config_reader.h"
#include "qvapi/net_framework.h"
#include "qvapi/reservation_api.h"
#include "qvapi/reservation_change_api.h"
#include "qvapi/reservation_change_wire.h"
#include "stream.h"

namespace {

// The combination of items cannot be applied.
const int kUnusable = -18;

// Builds the error object and hands code back, so a caller can report and return in one statement.
// An error already in *error is kept, so the first message wins, and *error must be null on entry
// for a message to be stored. With call "qv_change_reservation" and text "no reservation id" the
// stored line is "qv_change_reservation: no reservation id".
int fail(QvError** error, const char* call, int code, const std::string& text)
{
    if (error != nullptr && *error == nullptr)
        *error = QvError::fromText(D_ALWAYS | D_NOHEADER, 1, nullptr, (std::string(call) + ": " + text + "\n").c_str());
    return code;
}

// Gives the existing process object or creates one on first need. A thrown QvError is turned into
// a null result here, which both public requests answer with -8.
ApiProcess* process(QvError** error)
{
    ApiProcess* p = ApiProcess::theApiProcess;
    if (p != nullptr)
        return p;
    try {
        return ApiProcess::create(1);
    } catch (QvError* x) {
        // The caught object passes to the caller if there is an empty slot for it; otherwise it is
        // deleted here, as nobody else would hold it.
        if (error != nullptr && *error == nullptr)
            *error = x;
        else
            delete x;
        return nullptr;
    }
}

// Appends to out without clearing it. The list must end with a null pointer; a null list adds
// nothing.
void names_of(char** list, Vector<string>& out)
{
    for (char** w = list; w != nullptr && *w != nullptr; w++)
        out.insert(string(*w));
}

// "[host.]rid[.r][.oid]" in its full form; false when it is no reservation's identifier.
bool full_id(const char* text, string& out)
{
    string id(text);
    if (formFullRid(id) >= 0) {
        out = id;
        return true;
    }
    // The first overload refuses a text with an occurrence number, so that form is tried second.
    // The number comes back separately and is appended again: "5.r.3" on host h becomes "h.5.r.3".
    id = string(text);
    int oid = -1;
    if (formFullRid(id, oid) >= 0) {
        out = string((std::string(id.data()) + "." + std::to_string(oid)).c_str());
        return true;
    }
    return false;
}

// The wire item of one command item; kUnusable (or -1) with the error filled when it is not.
int to_wire(QvError** error, const QV_reservation_change_item& in, bool recurring, QvResvChangeItem& out)
{
    const char* call = "qv_change_reservation";
    out.code = in.type;
    // The kind and the null check come before the switch because every branch below that reads
    // in.data casts and dereferences it without a further test.
    out.kind = qv_resv_item_kind(in.type);
    if (out.kind < 0)
        return fail(error, call, kUnusable, "unknown change item " + std::to_string(in.type));
    if (in.data == nullptr)
        return fail(error, call, kUnusable, "change item " + std::to_string(in.type) + " has no value");
    switch (in.type) {
    case RSV_START:
    case RSV_EXPIRATION: {
        // Trailing blanks are cut from a copy, so the caller's buffer stays as it was. text points
        // into trimmed and is valid only while trimmed is unchanged.
        std::string trimmed = static_cast<char*>(in.data);
        while (!trimmed.empty() && trimmed.back() == ' ')
            trimmed.pop_back();
        const char* text = trimmed.c_str();
        // A one-time start that has passed today names tomorrow; a first occurrence and an
        // expiration are read as written.
        time_t t = in.type == RSV_START && !recurring ? cvt_start_to_utc(text) : cvt_dateTime_to_utc(text, nullptr);
        if (t < 0 || strchr(text, ':') == nullptr)
            return fail(error, call, kUnusable,
                        std::string(in.type == RSV_START ? "the start time \"" : "the expiration \"") + text +
                            "\" is not valid");
        out.number = static_cast<int>(t);
        return 0;
    }
    case RSV_MV_CNODES:
        return fail(error, call, kUnusable, "Meshvale compute nodes are not supported by this build");
    case RSV_HOST_FILE: {
        std::string why;
        if (!read_host_file(static_cast<char*>(in.data), out.names, why))
            return fail(error, call, kUnusable, why);
        return 0;
    }
    case RSV_JOBSTEP: {
        std::string id = static_cast<char*>(in.data);
        // The number of dots tells whether a host was given: "12.0" has one and gets the local
        // host name in front, "h.12.0" has two and stays as it is, and "12" has none and is
        // refused.
        int dots = 0;
        for (char c : id)
            dots += c == '.';
        if (dots < 1)
            return fail(error, call, kUnusable, "the job step \"" + id + "\" is not of the form [host.]jobid.stepid");
        if (dots == 1) {
            const char* h = qv_local_hostname();
            id = std::string(h != nullptr ? h : "") + "." + id;
        }
        out.text = string(id.c_str());
        return 0;
    }
    case RSV_JOB_FILE:
        // Submitted just before the request goes out (qv_change_reservation).
        out.text = string(static_cast<char*>(in.data));
        return out.text.empty() ? fail(error, call, kUnusable, "no job command file") : 0;
    default:
        break;
    }
    // The remaining types are read by kind alone, so in.data must point to what the kind implies:
    // an int, a character string, or a null-terminated array of strings.
    switch (out.kind) {
    case QV_RESV_ITEM_NUMBER:
        out.number = *static_cast<int*>(in.data);
        break;
    case QV_RESV_ITEM_TEXT:
        out.text = string(static_cast<char*>(in.data));
        break;
    default:
        names_of(static_cast<char**>(in.data), out.names);
        // A list whose first entry is null is refused here rather than sent as a change without
        // names.
        if (out.names.size() == 0)
            return fail(error, call, kUnusable, "change item " + std::to_string(in.type) + " names nobody");
    }
    return 0;
}

// Marks the items that choose machines in one way or another. qv_change_reservation allows one of
// them per request, so a new item type that picks machines has to be listed here to be counted.
bool node_selection(int code)
{
    switch (code) {
    case RSV_NODE_COUNT:
    case RSV_NODE_COUNT_SHIFT:
    case RSV_HOSTS:
    case RSV_HOSTS_ADD:
    case RSV_HOSTS_REMOVE:
    case RSV_JOBSTEP:
    case RSV_JOB_FILE:
    case RSV_MV_CNODES:
    case RSV_HOST_FILE:
        return true;
    default:
        return false;
    }
}

// One exchange with the central manager: the reply's code (why: its text), -5 when it did not
// answer in time, or -8 when it cannot be reached.
int exchange(ApiProcess* p, int code, const std::function<bool(QvStream&)>& write, std::string& why)
{
    QvConnection conn;
    if (!qv_client_connect_cm(conn, p, nullptr, code, why))
        return -8;
    QvStream& s = *conn.stream();
    // Without a configuration the wait is 300 seconds, and a configured value of zero or below is
    // replaced by 300 as well, so the stream always gets a positive timeout.
    int wait = p->configured() ? ConfigReader::process().getInt("CENTRAL_MANAGER_TIMEOUT", 300) : 300;
    s.timeout_interval(wait > 0 ? wait : 300);
    if (!write(s) || !s.endofrecord(TRUE)) {
        why = "cannot send the request to the central manager";
        conn.close();
        return -8;
    }
    // The stream turns from writing to reading only after endofrecord has closed the request.
    s.decode();
    int rc = 0;
    string text;
    if (!qv_route_resv_reply(s, rc, text) || !s.skiprecord()) {
        // The central manager may still act on the request.
        conn.close();
        return -5;
    }
    conn.close();
    // The reply's text is copied even when rc is 0; the callers use it only for a nonzero code.
    why = text.data();
    return rc;
}

}  // namespace

// Checks and translates all items first, then obtains the process object, then submits a job file
// if there is one, and only then talks to the central manager. An invalid item therefore ends the
// call before anything has been submitted or sent.
int qv_change_reservation(int, QvError** error, char** id, QV_reservation_change_item** items)
{
    const char* call = "qv_change_reservation";
    if (id == nullptr || *id == nullptr || **id == '\0')
        return fail(error, call, -1, "no reservation id");
    string rid;
    if (!full_id(*id, rid))
        return fail(error, call, -1, std::string("\"") + *id + "\" is not a reservation id");
    if (items == nullptr || items[0] == nullptr)
        return fail(error, call, kUnusable, "no change was asked for");
    bool recurring = false;
    int selections = 0;
    // A separate first pass is needed because to_wire reads a start time differently for a
    // recurring reservation, and RSV_RECURRENCE may stand after RSV_START in the list.
    for (QV_reservation_change_item** it = items; *it != nullptr; it++) {
        recurring = recurring || (*it)->type == RSV_RECURRENCE;
        selections += node_selection((*it)->type) ? 1 : 0;
    }
    if (selections > 1)
        return fail(error, call, kUnusable, "more than one choice of machines");
    std::vector<QvResvChangeItem> wire;
    const char* jobFile = nullptr;
    std::string submitted;
    for (QV_reservation_change_item** it = items; *it != nullptr; it++) {
        // Tested before the item is added, so exactly QV_RESV_MAX_ITEMS changes are still
        // accepted.
        if (wire.size() >= QV_RESV_MAX_ITEMS)
            return fail(error, call, kUnusable, "more than " + std::to_string(QV_RESV_MAX_ITEMS) + " changes");
        wire.emplace_back();
        int rc = to_wire(error, **it, recurring, wire.back());
        if (rc != 0)
            return rc;
        if ((*it)->type == RSV_JOB_FILE)
            jobFile = static_cast<char*>((*it)->data);
    }
    ApiProcess* p = process(error);
    if (p == nullptr)
        return -8;
    // Submission waits until every item has passed and a process object exists, because nothing
    // below takes a submitted job back.
    if (jobFile != nullptr) {
        std::string job, why;
        if (!qv_submit_job_file_for_reservation(jobFile, job, why))
            return fail(error, call, -1, why);
        // Until now the wire item held the path of the job file. The request names the job step
        // instead: job "h.12" is sent as "h.12.0".
        for (QvResvChangeItem& w : wire)
            if (w.code == RSV_JOB_FILE)
                w.text = string((job + ".0").c_str());
        submitted = "The job \"" + job + "\" has been submitted.\n";
    }
    std::string why;
    int rc = exchange(p, QV_RESV_CHANGE_CODE,
                      [&](QvStream& s) { return qv_route_change_request(s, rid, wire); }, why);
    // The note about the submitted job is reported on success too, so a filled *error does not by
    // itself mean failure; callers have to go by the returned code.
    std::string text = submitted + (rc != 0 && !why.empty() ? std::string(call) + ": " + why + "\n" : "");
    if (!text.empty() && error != nullptr && *error == nullptr)
        *error = QvError::fromText(D_ALWAYS | D_NOHEADER, 1, nullptr, text.c_str());
    return rc;
}

// Clears a structure that the caller owns. Zeroed pointers mean "not given" to
// qv_remove_reservation_xtnd, so fields the caller leaves alone select nothing.
int qv_init_remove_reservation_param(int, QV_remove_reservation_param** parms)
{
    if (parms == nullptr || *parms == nullptr)
        return -1;
    memset(*parms, 0, sizeof(QV_remove_reservation_param));
    return 0;
}

// Turns the caller's lists and time window into one request and returns the code of the exchange.
// One bad identifier or time refuses the whole request before a connection is made.
int qv_remove_reservation_xtnd(int, QvError** error, QV_remove_reservation_param** parms)
{
    const char* call = "qv_remove_reservation";
    if (parms == nullptr || *parms == nullptr)
        return fail(error, call, -1, "no request");
    const QV_remove_reservation_param& in = **parms;
    QvResvRemoveRequest req;
    for (char** w = in.ID; w != nullptr && *w != nullptr; w++) {
        // The word "all" goes through as it stands, since full_id would refuse it as an
        // identifier.
        if (strcmp(*w, "all") == 0) {
            req.ids.insert(string("all"));
            continue;
        }
        string rid;
        if (!full_id(*w, rid))
            return fail(error, call, -1, std::string("\"") + *w + "\" is not a reservation id");
        req.ids.insert(rid);
    }
    names_of(in.user_list, req.users);
    names_of(in.group_list, req.groups);
    names_of(in.host_list, req.hosts);
    names_of(in.bg_bp_list, req.partitions);
    if (req.partitions.size() > 0)
        return fail(error, call, -1, "Meshvale base partitions are not supported by this build");
    // The two arrays run in parallel, so begin and end share one check. A null time leaves the
    // request's field untouched, and the tests below take -1 as not set.
    const char* times[2] = {in.begin, in.end};
    int* into[2] = {&req.begin, &req.end};
    for (int i = 0; i < 2; i++) {
        if (times[i] == nullptr)
            continue;
        time_t t = cvt_dateTime_to_utc(times[i], nullptr);
        if (t < 0 || strchr(times[i], ':') == nullptr)
            return fail(error, call, -1, std::string("the time \"") + times[i] + "\" is not valid");
        *into[i] = static_cast<int>(t);
    }
    // Applies only when both ends are set; equal times are refused too, so a window from 1000 to
    // 1000 fails.
    if (req.begin != -1 && req.end != -1 && req.end <= req.begin)
        return fail(error, call, -1, "the end of the window is not after its begin");
    // An end time alone counts as a selection, while a begin time alone does not.
    if (req.ids.size() + req.users.size() + req.groups.size() + req.hosts.size() == 0 && req.end == -1)
        return fail(error, call, -1, "nothing was selected");
    ApiProcess* p = process(error);
    if (p == nullptr)
        return -8;
    std::string why;
    int rc = exchange(p, QV_RESV_REMOVE_CODE, [&](QvStream& s) { return req.route(s); }, why);
    if (rc != 0 && !why.empty())
        fail(error, call, rc, why);
    return rc;
}
