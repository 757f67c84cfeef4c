// Who is on the other end of a connection, as established when it was accepted.
// Kept on the stream and in the thread's origin record; request handlers compare the user
// ids and names they receive from clients with it.
#ifndef QVAPI_PEER_IDENTITY_H
#define QVAPI_PEER_IDENTITY_H

#include <sys/types.h>

#include "qvapi/base/string.h"

enum PeerTransport {
    PEER_TRANSPORT_NONE = 0,
    PEER_TRANSPORT_TCP = 1,    // MUNGE-authenticated
    PEER_TRANSPORT_UNIX = 2,   // SO_PEERCRED
    PEER_TRANSPORT_TLS = 3,    // certificate of a remote cluster
};

// Sender kinds of the connection header.
enum PeerKind {
    PEER_KIND_UNSET = 0,
    PEER_KIND_CLIENT = 1,
    PEER_KIND_SCHEDD = 2,
    PEER_KIND_CM = 3,
    PEER_KIND_STARTD = 4,
    PEER_KIND_STARTER = 5,
    PEER_KIND_SPOOL_FILE = 6,
    PEER_KIND_HISTORY_FILE = 7,
    PEER_KIND_WAITING_API = 8,
    PEER_KIND_MASTER = 9,
};

class PeerIdentity {
public:
    PeerIdentity();

    int kind;                  // sender kind as accepted
    string machine;            // peer machine name (an address for a transient machine)
    string claimedMachine;     // machine name the connection's header carried
    uid_t uid;                 // (uid_t)-1 when unknown (TLS peers)
    gid_t gid;
    PeerTransport transport;
    string address;            // connection's source address ("" for Unix sockets)
    string cluster;            // the peer's cluster for a TLS peer, else ""
    int level;                 // peer's protocol level
    bool transient;            // client from an address no configured machine has
    bool authenticated;        // set only by the acceptance rules

    // Does the caller's user identity equal uid? False for an unknown identity.
    bool userMatches(uid_t uid) const;
    // Does the named user (resolved through the password database) equal the caller?
    // False for an unknown name or an unknown identity.
    bool userMatches(const string& name) const;

    bool isDaemon() const { return isDaemonKind(kind); }
    static bool isDaemonKind(int kind);   // 2, 3, 4, 5, 9
    static bool isClientKind(int kind);   // 0, 1, 8

    static const char* transportName(PeerTransport t);   // "TCP", "Unix", "TLS", "none"
    // One-line description for logs: "kind 2 machine m1 uid 0 gid 0 TCP 127.1.0.1".
    string describe() const;
};

#endif
