// Acceptance rules for the first header of a connection (see peer_auth.h).
#include "qvapi/peer_auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>

namespace {

// The context's own comparison decides when it is set, which lets it treat different spellings as
// one machine; otherwise the names must be equal apart from case.
bool sameName(const PeerAuthContext& ctx, const string& a, const string& b)
{
    if (ctx.sameMachine)
        return ctx.sameMachine(a, b);
    return strcasecmp(a.data(), b.data()) == 0;
}

PeerAuthResult refuse(const string& why)
{
    PeerAuthResult r;
    r.accepted = false;
    r.reason = why;
    return r;
}

// Kinds that may never open a connection, or that are not kinds at all.
bool kindRefused(int kind, string& why)
{
    // These two are known numbers, so they get a message of their own instead of being called
    // unknown.
    if (kind == PEER_KIND_SPOOL_FILE || kind == PEER_KIND_HISTORY_FILE) {
        why = string::format("sender kind %d never connects", kind);
        return true;
    }
    if (!PeerIdentity::isDaemonKind(kind) && !PeerIdentity::isClientKind(kind)) {
        why = string::format("unknown sender kind %d", kind);
        return true;
    }
    return false;
}

// Address bytes in a common form: 4 bytes for IPv4 and IPv4-mapped IPv6, else 16.
bool addressBytes(const char* text, unsigned char out[16], int& len)
{
    struct in_addr v4;
    struct in6_addr v6;
    if (inet_pton(AF_INET, text, &v4) == 1) {
        memcpy(out, &v4, 4);
        len = 4;
        return true;
    }
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        // A mapped address keeps its IPv4 part in the last four of 16 bytes. One ending in 10, 0,
        // 0, 5 gives those four bytes and length 4, the same as the plain IPv4 form.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            memcpy(out, &v6.s6_addr[12], 4);
            len = 4;
        } else {
            memcpy(out, &v6, 16);
            len = 16;
        }
        return true;
    }
    return false;
}

// Copies what the header claims and where the connection came from. uid and gid stay -1 and
// authenticated stays false until the deciding function has finished its checks.
PeerIdentity baseIdentity(const PeerHeaderFields& h, const PeerConnection& c)
{
    PeerIdentity id;
    id.kind = h.kind;
    id.level = h.level;
    id.claimedMachine = h.machine;
    id.transport = c.transport;
    id.address = c.sourceAddress;
    return id;
}

// No credential travels over a Unix-domain socket, so the header must say PEER_AUTH_ESTABLISHED
// and the user is the one recorded in c. That uid has to be among the owners of the socket.
PeerAuthResult decideUnix(const PeerHeaderFields& h, const PeerConnection& c,
                          const PeerAuthContext& ctx)
{
    string why;
    if (h.authType != PEER_AUTH_ESTABLISHED)
        return refuse(string::format("auth type %d on a Unix-domain socket", h.authType));
    if (kindRefused(h.kind, why))
        return refuse(why);
    // Tested before the owners, so an owner entry that is itself -1 cannot match a peer whose uid
    // is unknown.
    if (c.unixUid == (uid_t)-1)
        return refuse("no peer credentials on the Unix-domain socket");
    bool owner = false;
    for (uid_t u : c.owners)
        if (u == c.unixUid)
            owner = true;
    if (!owner)
        return refuse(string::format("uid %d may not use this socket", (int)c.unixUid));
    PeerAuthResult r;
    r.accepted = true;
    r.identity = baseIdentity(h, c);
    // Both ends of such a socket are on this host, so the local name is used and the header's name
    // remains only as claimedMachine.
    r.identity.machine = ctx.localMachine;
    r.identity.uid = c.unixUid;
    r.identity.gid = c.unixGid;
    r.identity.address = "";
    r.identity.authenticated = true;
    return r;
}

// Starts from the name in the certificate and makes the header agree with it. The result carries
// no uid, so userMatches is false for a peer accepted here; its machine and cluster are what
// identify it.
PeerAuthResult decideTls(const PeerHeaderFields& h, const PeerConnection& c,
                         const PeerAuthContext& ctx)
{
    string why;
    if (h.authType != PEER_AUTH_TLS)
        return refuse(string::format("auth type %d on the first header of a TLS connection",
                                     h.authType));
    if (kindRefused(h.kind, why))
        return refuse(why);
    if (c.tlsMachine.empty())
        return refuse("no verified certificate");
    PeerMachineInfo m;
    if (!ctx.machineByName || !ctx.machineByName(c.tlsMachine, m))
        return refuse(string::format("the certificate names %s, which is not in the "
                                     "administration file", c.tlsMachine.data()));
    // An empty cluster marks a machine of this cluster. TLS serves other clusters only, the
    // reverse of the rule for daemons over TCP in peerAuthDecide.
    if (m.cluster.empty())
        return refuse(string::format("the certificate names %s, a machine of this cluster",
                                     c.tlsMachine.data()));
    if (!sameName(ctx, h.machine, c.tlsMachine))
        return refuse(string::format("header names machine %s, the certificate names %s",
                                     h.machine.data(), c.tlsMachine.data()));
    // An empty tlsKinds list refuses every kind.
    bool served = false;
    for (int k : c.tlsKinds)
        served = served || k == h.kind;
    if (!served)
        return refuse(string::format("sender kind %d is not served on this TLS port", h.kind));
    PeerAuthResult r;
    r.accepted = true;
    r.identity = baseIdentity(h, c);
    // The administration file's spelling of the name is preferred to the certificate's.
    r.identity.machine = m.name.empty() ? c.tlsMachine : m.name;
    r.identity.cluster = m.cluster;
    r.identity.authenticated = true;
    return r;
}

}  // namespace

// Compares bytes when both texts parse, so different spellings of one address are equal; lengths 4
// and 16 never match. If either text does not parse, the texts themselves are compared without
// regard to case.
bool peerSameAddress(const string& a, const string& b)
{
    unsigned char x[16], y[16];
    int xl = 0, yl = 0;
    if (addressBytes(a.data(), x, xl) && addressBytes(b.data(), y, yl))
        return xl == yl && memcmp(x, y, (size_t)xl) == 0;
    return strcasecmp(a.data(), b.data()) == 0;
}

// Makes the decision from its arguments and the context's lookups, without decoding anything
// itself. Over TCP the credential must decode, agree with the header and be made for this
// receiver; then a daemon has to prove its account, machine and address, while a client is
// accepted as the decoded user.
PeerAuthResult peerAuthDecide(const PeerHeaderFields& h, const PeerConnection& c,
                              const PeerAuthContext& ctx, const MungeIdentity* decoded,
                              const string& decodeError)
{
    if (c.transport == PEER_TRANSPORT_UNIX)
        return decideUnix(h, c, ctx);
    if (c.transport == PEER_TRANSPORT_TLS)
        return decideTls(h, c, ctx);
    if (c.transport != PEER_TRANSPORT_TCP)
        return refuse("unknown transport");

    string why;
    if (h.authType != PEER_AUTH_MUNGE)
        return refuse(string::format("auth type %d on the first header (a MUNGE credential is "
                                     "required)", h.authType));
    if (kindRefused(h.kind, why))
        return refuse(why);
    if (decoded == nullptr)
        return refuse(string("credential refused: ") +
                      (decodeError.empty() ? "cannot decode" : decodeError.data()));

    const MungePayload& p = decoded->payload;
    // Kind, machine and level must equal the header's, so the sender cannot claim in the header
    // something its credential does not say.
    if (p.kind != h.kind)
        return refuse(string::format("credential names sender kind %d, the header %d", p.kind,
                                     h.kind));
    if (p.machine != h.machine)
        return refuse(string::format("credential names machine %s, the header %s",
                                     p.machine.data(), h.machine.data()));
    if (p.level != h.level)
        return refuse(string::format("credential names protocol level %d, the header %d",
                                     p.level, h.level));
    // Machine, kind and port tie the credential to one receiver: one made for another daemon, even
    // on this host, is refused. An unknown local name refuses everything, since the receiver could
    // not be checked.
    if (ctx.localMachine.empty() || !sameName(ctx, p.receiver, ctx.localMachine))
        return refuse(string::format("credential was made for machine %s, this is %s",
                                     p.receiver.data(), ctx.localMachine.data()));
    if (p.receiverKind != ctx.localKind)
        return refuse(string::format("credential was made for daemon kind %d, this is kind %d",
                                     p.receiverKind, ctx.localKind));
    if (p.receiverPort != ctx.localPort)
        return refuse(string::format("credential was made for port %d, the connection came in "
                                     "on port %d", p.receiverPort, ctx.localPort));

    PeerAuthResult r;
    r.identity = baseIdentity(h, c);
    r.identity.uid = decoded->uid;
    r.identity.gid = decoded->gid;

    if (PeerIdentity::isDaemonKind(h.kind)) {
        // With daemonUid 500, uids 0 and 500 pass and 1000 is refused; with daemonUid unset (-1),
        // root alone passes.
        if (decoded->uid != 0 && (ctx.daemonUid == (uid_t)-1 || decoded->uid != ctx.daemonUid))
            return refuse(string::format("daemon kind %d claimed by uid %d, which is neither "
                                         "root nor the daemon account", h.kind,
                                         (int)decoded->uid));
        PeerMachineInfo m;
        if (!ctx.machineByName || !ctx.machineByName(h.machine, m))
            return refuse(string::format("machine %s is not in the administration file",
                                         h.machine.data()));
        if (!m.cluster.empty())
            return refuse(string::format("machine %s belongs to cluster %s, which is reached "
                                         "only over TLS", h.machine.data(), m.cluster.data()));
        // The single address is a fallback for an entry whose address list is empty.
        std::vector<string> addresses = m.addresses;
        if (addresses.empty() && !m.address.empty())
            addresses.push_back(m.address);
        if (addresses.empty())
            return refuse(string::format("machine %s has no address to check the connection "
                                         "from %s against", h.machine.data(),
                                         c.sourceAddress.data()));
        // One match is enough, so a machine with several interfaces may connect from whichever of
        // them is listed.
        bool from = false;
        for (const string& a : addresses)
            from = from || peerSameAddress(a, c.sourceAddress);
        if (!from)
            return refuse(string::format("machine %s connects from %s, its address is %s",
                                         h.machine.data(), c.sourceAddress.data(),
                                         addresses[0].data()));
        r.identity.machine = m.name.empty() ? h.machine : m.name;
    } else {
        // A client need not come from a known machine. If its address belongs to none of this
        // cluster, the address serves as the machine name and the identity is marked transient;
        // the header's name is not checked against the address.
        PeerMachineInfo m;
        if (!c.sourceAddress.empty() && ctx.machineByAddress &&
            ctx.machineByAddress(c.sourceAddress, m) && !m.name.empty() && m.cluster.empty()) {
            r.identity.machine = m.name;
        } else {
            r.identity.machine = c.sourceAddress;
            r.identity.transient = true;
        }
    }
    r.identity.authenticated = true;
    r.accepted = true;
    return r;
}

PeerAuthResult peerAuthenticate(const PeerHeaderFields& h, const PeerConnection& c,
                                const PeerAuthContext& ctx)
{
    if (c.transport != PEER_TRANSPORT_TCP)
        return peerAuthDecide(h, c, ctx, nullptr, string());
    // Refuse what needs no credential before decoding one: a decode consumes it.
    string why;
    // peerAuthDecide repeats both tests and words the refusal, so why is dropped here. It must
    // keep them ahead of its test for a null credential, or the reason would read as a failed
    // decode.
    if (h.authType != PEER_AUTH_MUNGE || kindRefused(h.kind, why))
        return peerAuthDecide(h, c, ctx, nullptr, string());
    MungeIdentity id;
    string error;
    if (!MungeAuth::decode(h.authData, id, &error))
        return peerAuthDecide(h, c, ctx, nullptr, error);
    return peerAuthDecide(h, c, ctx, &id, string());
}

// Later headers carry no credential, so they may only repeat what the first one established. The
// first difference found becomes the reason.
bool peerLaterHeaderOk(const PeerHeaderFields& h, const PeerIdentity& e, string* reason)
{
    string why;
    if (h.authType != PEER_AUTH_ESTABLISHED)
        why = string::format("auth type %d on a later header", h.authType);
    else if (h.kind != e.kind)
        why = string::format("later header changes sender kind %d to %d", e.kind, h.kind);
    else if (h.level != e.level)
        why = string::format("later header changes protocol level %d to %d", e.level, h.level);
    else if (h.machine != e.claimedMachine)
        why = string::format("later header changes machine %s to %s", e.claimedMachine.data(),
                             h.machine.data());
    if (why.empty())
        return true;
    if (reason)
        *reason = why;
    return false;
}

bool peerUnixCredentials(int fd, uid_t& uid, gid_t& gid, pid_t* pid)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    // The kernel supplies these values for a connected Unix-domain socket, so the peer cannot
    // choose them freely. The outputs are untouched when the call fails.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    uid = cred.uid;
    gid = cred.gid;
    if (pid)
        *pid = cred.pid;
    return true;
}
