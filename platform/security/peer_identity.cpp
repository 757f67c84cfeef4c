// Peer identity and user comparisons for request handlers.
#include "qvapi/peer_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

// Describes the other end of a connection and answers questions about its user and kind. A new
// object stands for nobody: uid and gid are -1 and authenticated is false, so both userMatches
// overloads refuse it until an acceptance decision fills it in. They also refuse a peer without a
// uid, such as one accepted over TLS.
PeerIdentity::PeerIdentity()
    : kind(PEER_KIND_UNSET), uid((uid_t)-1), gid((gid_t)-1), transport(PEER_TRANSPORT_NONE),
      level(0), transient(false), authenticated(false)
{
}

bool PeerIdentity::userMatches(uid_t u) const
{
    if (!authenticated || uid == (uid_t)-1 || u == (uid_t)-1)
        return false;
    return u == uid;
}

bool PeerIdentity::userMatches(const string& name) const
{
    if (!authenticated || uid == (uid_t)-1 || name.empty())
        return false;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? (size_t)hint : 1024);
    struct passwd pw;
    struct passwd* found = nullptr;
    for (;;) {
        int rc = getpwnam_r(name.data(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit: 1024 bytes can double ten times to 1048576, after
        // which ERANGE counts as no match.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr)
            return false;
        return found->pw_uid == uid;
    }
}

bool PeerIdentity::isDaemonKind(int k)
{
    return k == PEER_KIND_SCHEDD || k == PEER_KIND_CM || k == PEER_KIND_STARTD ||
           k == PEER_KIND_STARTER || k == PEER_KIND_MASTER;
}

bool PeerIdentity::isClientKind(int k)
{
    // PEER_KIND_UNSET counts as a client, so callers must look at authenticated as well.
    return k == PEER_KIND_UNSET || k == PEER_KIND_CLIENT || k == PEER_KIND_WAITING_API;
}

const char* PeerIdentity::transportName(PeerTransport t)
{
    switch (t) {
    case PEER_TRANSPORT_TCP: return "TCP";
    case PEER_TRANSPORT_UNIX: return "Unix";
    case PEER_TRANSPORT_TLS: return "TLS";
    default: return "none";
    }
}

string PeerIdentity::describe() const
{
    return string::format("kind %d machine %s uid %d gid %d %s%s%s%s", kind, machine.data(),
                          (int)uid, (int)gid, transportName(transport),
                          address.empty() ? "" : " ", address.data(),
                          transient ? " (transient)" : "");
}
