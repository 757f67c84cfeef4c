// The fair share query (212) and request (210) of the client API.
#include "fair_share_client.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/config_reader.h"
#include "qvapi/fair_share_wire.h"
#include "qvapi/net_framework.h"
#include "stream.h"

// Talks to the central manager for the client API. A fetch connects, sends the query, reads a
// result number and then a report, and hands the report back as a heap object whose address is
// kept in g_objects under g_mu. The data function reads that object by code, and the free function
// takes the address out before deleting it. The save and reset request uses the same connect step,
// but gets back only a result and a text.
struct FairShareObject {
    FairShareReport report;
};

namespace {

std::mutex g_mu;
std::set<const void*> g_objects;

// These high bits are combined with the transaction code, which keeps the low ones: code 212
// (0xD4) becomes 0x130000D4.
const unsigned int kToCm = (1u << 28) | (3u << 24);

// The central manager's address and port (host: that machine instead of the configured one).
bool cmAddress(ApiProcess* p, const char* host, string& name, std::string& dest, int& port)
{
    string address;
    // An empty host counts as no host, so both use the configured contact.
    if (host != nullptr && *host) {
        qv_names_resolve(host, name, address);
        // A host the resolver has no name for is still tried under the text the caller gave.
        if (name.empty())
            name = host;
        // A named host brings no port of its own, so it comes from CM_PORT, or is 9614 without a
        // configuration.
        port = p->configured() ? ConfigReader::process().getInt("CM_PORT", 9614) : 9614;
    } else if (!p->cmContact(name, address, port)) {
        return false;
    }
    // The address is preferred for connecting; the name stands in when there is none.
    dest = address.empty() ? std::string(name.data()) : std::string(address.data());
    return true;
}

}  // namespace

// On success the header is already written and the stream stays open in conn, so the caller goes
// straight on to route its body. Each failure path sets why first.
bool qv_client_connect_cm(QvConnection& conn, ApiProcess* p, const char* host, int code, std::string& why)
{
    string name;
    std::string dest;
    int port = 0;
    if (p == nullptr || !cmAddress(p, host, name, dest, port)) {
        why = "no central manager is configured";
        return false;
    }
    QvSenderIdentity id = qv_sender_identity();
    id.kind = 1;
    if (!conn.connectTcp(dest.c_str(), port, QvReceiver{name, 3}, 5, id)) {
        why = std::string("cannot connect to the central manager ") + name.data() + ": " + conn.error().data();
        return false;
    }
    conn.stream()->timeout_interval(120);
    if (!conn.writeHeader(code, kToCm | static_cast<unsigned int>(code))) {
        why = std::string("cannot send to the central manager ") + name.data();
        return false;
    }
    // The stream must carry the same flag value that the header announced, since the body is
    // routed after this.
    conn.stream()->setRouteFlag(kToCm | static_cast<unsigned int>(code));
    return true;
}

namespace {

char* copyText(const string& s)
{
    return strdup(s.data());
}

// Picks one int member out of each entry through the member pointer. The array has one element
// more than the report, so an empty report still allocates something. The caller releases it with
// free; null means the allocation failed.
int* intArray(const FairShareReport& r, int FairShareReportEntry::*field)
{
    int* a = static_cast<int*>(calloc(r.entries.size() + 1, sizeof(int)));
    if (a != nullptr)
        for (size_t i = 0; i < r.entries.size(); i++)
            a[i] = r.entries[i].*field;
    return a;
}

}  // namespace

// Returns 0 with *out still null when the report holds no objects, so callers must test both the
// return value and the pointer.
int qv_fair_share_fetch(ApiProcess* p, QueryParms* parms, const char* host, FairShareObject** out)
{
    *out = nullptr;
    QvConnection conn;
    std::string why;
    if (!qv_client_connect_cm(conn, p, host, QV_QUERY_FAIR_SHARE_CODE, why))
        return QV_API_CANNOT_CONNECT;
    QvStream& s = *conn.stream();
    parms->query_type = FAIRSHARE;
    Element* request = parms;
    if (!s.route(request) || !s.endofrecord(TRUE))
        return QV_API_CANNOT_CONNECT;
    // The same stream turns from sending to receiving here; the request record has to be finished
    // first.
    s.decode();
    int result = 0;
    if (!s.route(result))
        return QV_API_PROTOCOL;
    // No report is read after a nonzero result. A negative one is passed on as the return code,
    // while a positive one, say 3, becomes QV_API_PROTOCOL.
    if (result != 0) {
        s.skiprecord();
        return result < 0 ? result : QV_API_PROTOCOL;
    }
    FairShareObject* o = new FairShareObject;
    // The object is not registered yet, so a plain delete is enough on this path and on the empty
    // one below.
    if (!qv_route_fair_share_report(s, o->report)) {
        delete o;
        return QV_API_PROTOCOL;
    }
    s.skiprecord();
    conn.close();
    if (o->report.objects == 0) {
        delete o;
        return 0;
    }
    // Registration comes before the pointer is handed out, so qv_fair_share_is_object knows it
    // from the start.
    std::lock_guard<std::mutex> g(g_mu);
    g_objects.insert(o);
    *out = o;
    return 0;
}

// Only the address is compared and nothing is read through it, so a pointer to some other kind of
// object may be passed.
bool qv_fair_share_is_object(const void* object)
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_objects.count(object) != 0;
}

// The cast is unchecked: object must have passed qv_fair_share_is_object. The code decides what
// out points to, such as time_t, int, int* or char**. Arrays are fresh copies that outlive the
// object.
int qv_fair_share_get_data(const void* object, int code, void* out)
{
    const FairShareReport& r = static_cast<const FairShareObject*>(object)->report;
    switch (code) {
    case QV_FairShareCurrentTime:
        *static_cast<time_t*>(out) = static_cast<time_t>(r.now);
        return 0;
    case QV_FairShareTotalShares:
        *static_cast<int*>(out) = r.total_shares;
        return 0;
    case QV_FairShareInterval:
        *static_cast<int*>(out) = r.interval;
        return 0;
    case QV_FairShareNumEntries:
        *static_cast<int*>(out) = static_cast<int>(r.entries.size());
        return 0;
    case QV_FairShareEntryNames: {
        // The zeroed extra slot ends the list with a null pointer: 3 names take 4 slots.
        char** names = static_cast<char**>(calloc(r.entries.size() + 1, sizeof(char*)));
        if (names == nullptr)
            return QV_API_BAD_ARGUMENT;
        for (size_t i = 0; i < r.entries.size(); i++)
            names[i] = copyText(r.entries[i].name);
        *static_cast<char***>(out) = names;
        return 0;
    }
    case QV_FairShareEntryTypes:
        *static_cast<int**>(out) = intArray(r, &FairShareReportEntry::type);
        return 0;
    case QV_FairShareAllocShares:
        *static_cast<int**>(out) = intArray(r, &FairShareReportEntry::allocated);
        return 0;
    case QV_FairShareUsedShares:
        *static_cast<int**>(out) = intArray(r, &FairShareReportEntry::used);
        return 0;
    case QV_FairShareMvUsedShares:
        *static_cast<int**>(out) = intArray(r, &FairShareReportEntry::mv_used);
        return 0;
    default:
        return QV_API_BAD_ARGUMENT;
    }
}

void qv_fair_share_free(FairShareObject* object)
{
    if (object == nullptr)
        return;
    {
        // The address leaves the set before the memory is released, because a later allocation
        // could get the same address and be mistaken for a fair share object.
        std::lock_guard<std::mutex> g(g_mu);
        g_objects.erase(object);
    }
    delete object;
}

int qv_fair_share(int version, QvError** error, QvFairShareParms* parms, int operation)
{
    // Fills the caller's error slot only while it is empty, so an earlier error is kept, and
    // returns the code so that callers can write return fail(...).
    auto fail = [error](int code, const std::string& text) {
        if (error != nullptr && *error == nullptr)
            *error = QvError::fromText(D_ALWAYS | D_NOHEADER, 1, nullptr, (text + "\n").c_str());
        return code;
    };
    if (parms == nullptr || (operation != QV_FAIR_SHARE_SAVE && operation != QV_FAIR_SHARE_RESET))
        return fail(QV_API_BAD_ARGUMENT, "qv_fair_share: no request or an unknown operation");
    if (operation == QV_FAIR_SHARE_SAVE && (parms->savedir == nullptr || *parms->savedir == '\0'))
        return fail(QV_API_BAD_ARGUMENT, "qv_fair_share: a save needs a directory");
    ApiProcess* p = ApiProcess::obtain(error);
    if (p == nullptr)
        return QV_API_NO_CONFIG;
    QvConnection conn;
    std::string why;
    if (!qv_client_connect_cm(conn, p, nullptr, QV_FAIR_SHARE_CODE, why))
        return fail(QV_API_CANNOT_CONNECT, why);
    QvStream& s = *conn.stream();
    FairShareRequest r;
    r.version = version;
    r.operation = operation;
    // Each operation sends only its own field: the directory for a save, the file for a reset. A
    // reset without a file leaves savedfile as constructed.
    if (operation == QV_FAIR_SHARE_SAVE)
        r.savedir = parms->savedir;
    if (operation == QV_FAIR_SHARE_RESET && parms->savedfile != nullptr)
        r.savedfile = parms->savedfile;
    if (!qv_route_fair_share_request(s, r) || !s.endofrecord(TRUE))
        return fail(QV_API_CANNOT_CONNECT, "cannot send the request to the central manager");
    s.decode();
    int result = 0;
    string report;
    if (!s.route(result) || !s.route(report))
        return fail(QV_API_PROTOCOL, "the central manager's answer broke off");
    s.skiprecord();
    conn.close();
    // The manager's text is delivered on success too, so a caller may get an error object along
    // with a return of 0 and has to dispose of it.
    if (!report.empty() && error != nullptr && *error == nullptr)
        *error = QvError::fromText(D_ALWAYS | D_NOHEADER, result == 0 ? 0 : 1, nullptr,
                                   (std::string(report.data()) + "\n").c_str());
    return result;
}
