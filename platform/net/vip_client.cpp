// The client of the virtual-address server (qvapi/vip_client.h) and QvCluster::findVipserver.
#include "qvapi/vip_client.h"

#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/config_reader.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/stand_in_codes.h"
#include "stream.h"

namespace {

const char* op_name(int op)
{
    switch (op) {
    case QV_VIP_STATUS: return "status";
    case QV_VIP_GET: return "get";
    case QV_VIP_NETMASK: return "netmask";
    case QV_VIP_USE: return "use";
    case QV_VIP_RELEASE: return "release";
    default: return "?";
    }
}

// Addresses on the wire: a count and that many strings.
bool route_list(QvStream& s, SimpleVector<string>& list)
{
    int n = list.size();
    // When sending, n is the list's own size; when decoding, route() overwrites it with the
    // received count. One check therefore covers both directions, and a count of 65537 or -1 is
    // refused before any string is routed.
    if (!s.route(n) || n < 0 || n > 65536)
        return false;
    if (s.isDecoding()) {
        for (int i = 0; i < n; i++) {
            string a;
            if (!s.route(a))
                return false;
            list.insert(a);
        }
        return true;
    }
    for (int i = 0; i < n; i++)
        if (!s.route(list[i]))
            return false;
    return true;
}

}  // namespace

TyrolixVipClient::TyrolixVipClient(const string& network, const string& host, const string& address, int port)
    : network_(network), host_(host), address_(address), port_(port), refs_(0)
{
}

int TyrolixVipClient::get_ref(const char* label)
{
    int n = ++refs_;
    dprintfx(D_REFCOUNT, "+REF(TyrolixVipClient): %s: count incremented to %d by %s\n", network_.data(), n,
             label != nullptr ? label : "");
    return n;
}

// Deletes the client once the count is 0 or lower, so it must come from new and must not be
// touched after the last release. The constructor starts the count at 0: a rel_ref() with no
// earlier get_ref() goes to -1 and deletes it too.
int TyrolixVipClient::rel_ref(const char* label)
{
    int n = --refs_;
    dprintfx(D_REFCOUNT, "-REF(TyrolixVipClient): %s: count decremented to %d by %s\n", network_.data(), n,
             label != nullptr ? label : "");
    if (n <= 0)
        delete this;
    return n;
}

// The public operations each make one call(): a new connection, one request, one answer, close.
// Arguments an operation does not use are passed as null or 0. A failed connection, a missing
// answer and a negative answer code are all thrown as QvError, and outputs are written after these
// checks, so a throw leaves them as they were. Addresses are appended to out.
void TyrolixVipClient::call(int op, const char* stepId, int count, const SimpleVector<string>* list,
                            string* netmask, int* freeCount, SimpleVector<string>* out)
{
    const char* what = op_name(op);
    QvConnection conn;
    QvSenderIdentity id = qv_sender_identity();
    string official, resolved;
    qv_names_resolve(host_.data(), official, resolved);
    QvReceiver receiver{official.empty() ? host_ : official, PEER_KIND_STARTD};
    if (!conn.connectTcp(address_.data(), port_, receiver, 5, id))
        throw QvError::fromText(D_ALWAYS, 1, nullptr,
                                string::format("TyrolixVipClient: %s on network %s: cannot reach the vipserver on "
                                               "%s port %d: %s\n",
                                               what, network_.data(), host_.data(), port_, conn.error().data())
                                    .data());
    QvStream& s = *conn.stream();
    s.timeout_interval(30);
    // route() takes its argument by reference and writes to it when decoding, so it gets local
    // copies of the member and of the caller's const list.
    string network = network_;
    string step = stepId != nullptr ? stepId : "";
    SimpleVector<string> sent;
    if (list != nullptr)
        sent = *list;
    // -100 stands for "no answer". It stays when sending fails, and is put back when decoding
    // stops part way, because rc may by then hold the code of an incomplete answer.
    int rc = -100;
    string text, mask;
    int free = 0;
    SimpleVector<string> got;
    // The sender's kind sits from bit 28 up, the 4 from bit 24, and the request code is combined
    // in below: kind 2 gives 0x24000000 | QV_CODE_VIP_SERVER.
    unsigned flag = (static_cast<unsigned>(id.kind) << 28) | (4u << 24) | QV_CODE_VIP_SERVER;
    // The order of these fields is the wire format, and so is the order of the answer's fields
    // below. Every operation sends the same layout, with an empty step or list where it has none.
    if (conn.writeHeader(QV_CODE_VIP_SERVER, flag) && s.route(op) && s.route(network) && s.route(step) &&
        s.route(count) && route_list(s, sent) && s.endofrecord(TRUE)) {
        s.decode();
        if (!(s.route(rc) && s.route(text) && s.route(mask) && s.route(free) && route_list(s, got)))
            rc = -100;
        s.skiprecord();
    }
    conn.close();
    if (rc == -100)
        throw QvError::fromText(D_ALWAYS, 1, nullptr,
                                string::format("TyrolixVipClient: %s on network %s: no answer from the vipserver on "
                                               "%s port %d.\n",
                                               what, network_.data(), host_.data(), port_)
                                    .data());
    if (rc < 0)
        throw QvError::fromText(D_ALWAYS, 1, nullptr,
                                string::format("TyrolixVipClient: %s on network %s refused by the vipserver on %s "
                                               "(%d): %s\n",
                                               what, network_.data(), host_.data(), rc, text.data())
                                    .data());
    if (netmask != nullptr)
        *netmask = mask;
    if (freeCount != nullptr)
        *freeCount = free;
    if (out != nullptr)
        for (int i = 0; i < got.size(); i++)
            out->insert(got[i]);
}

void TyrolixVipClient::status(int* freeCount, SimpleVector<string>* held)
{
    call(QV_VIP_STATUS, nullptr, 0, nullptr, nullptr, freeCount, held);
}

void TyrolixVipClient::get(int count, SimpleVector<string>& list, const char* stepId)
{
    call(QV_VIP_GET, stepId, count, nullptr, nullptr, nullptr, &list);
}

void TyrolixVipClient::getVipserverNetmask(string& netmask)
{
    call(QV_VIP_NETMASK, nullptr, 0, nullptr, &netmask, nullptr, nullptr);
}

void TyrolixVipClient::use(const SimpleVector<string>& list, const char* stepId)
{
    call(QV_VIP_USE, stepId, list.size(), &list, nullptr, nullptr, nullptr);
}

void TyrolixVipClient::release(const SimpleVector<string>& list)
{
    call(QV_VIP_RELEASE, nullptr, list.size(), &list, nullptr, nullptr, nullptr);
}

// Returns null, without throwing, when the network, its server host, a positive port, the machine
// stanza or an address cannot be found. No connection is made here; that waits for the first
// operation. The new client has a count of 0, so the caller takes the first reference.
TyrolixVipClient* QvCluster::findVipserver(const string& network)
{
    ConfigReader& c = ConfigReader::process();
    const ConfigStanza* net = network.empty() ? nullptr : c.findStanza("network", network.data());
    const char* host = net != nullptr ? net->get("vipserver_host") : nullptr;
    int port = c.getInt("FENWARP_VIPSERVER_PORT", 0);
    if (host == nullptr || *host == '\0' || port <= 0)
        return nullptr;
    const ConfigStanza* m = c.findStanza("machine", host);
    if (m == nullptr)
        return nullptr;
    string official, address;
    // A non-empty address in the machine's own stanza wins; name resolution is tried when there is
    // none.
    const char* configured = m->own("address");
    if (configured != nullptr && *configured != '\0')
        address = configured;
    else if (qv_names_resolve(host, official, address) != 0 || address.empty())
        return nullptr;
    return new TyrolixVipClient(network, host, address, port);
}
