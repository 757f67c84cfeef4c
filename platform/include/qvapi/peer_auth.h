// The acceptance rules for the first header of a connection.
//
// TCP (auth type 1): the MUNGE credential is decoded exactly once; its payload must repeat
// the header's kind, machine and level and name this daemon as receiver: its machine, its
// daemon kind and the port of the listener that accepted the connection.
//   - daemon kinds 2, 3, 4, 5, 9: MUNGE uid 0 or the daemon account, a machine of the
//     administration file, and the connection's source address one of that machine's
//     addresses (its configured address, else the addresses its name resolves to; none
//     refuses); the peer machine is that machine.
//   - client kinds 0, 1, 8: the user identity is the MUNGE uid and gid; the peer machine is
//     the machine configured with the source address, else a transient machine named after
//     the address (never trusted as a daemon, whatever its name).
//   - kinds 6 and 7 never connect; other kinds are unknown. Both are refused.
// Unix-domain sockets (auth type 0): the kernel's peer uid and gid, which must be one of the
// listener's owners; the peer machine is the local machine.
// TLS (auth type 2): the verified certificate must name a machine of another cluster, the
// header's machine must be that machine and its kind one the listener serves.
// A machine of another cluster never authenticates with MUNGE, and its address never names
// a client's machine.
#ifndef QVAPI_PEER_AUTH_H
#define QVAPI_PEER_AUTH_H

#include <sys/types.h>

#include <functional>
#include <vector>

#include "qvapi/base/string.h"
#include "qvapi/munge_auth.h"
#include "qvapi/peer_identity.h"

enum PeerAuthType {
    PEER_AUTH_ESTABLISHED = 0,   // identity already established (later headers, Unix sockets)
    PEER_AUTH_MUNGE = 1,
    PEER_AUTH_TLS = 2,
};

// Header fields 4-8 as decoded.
struct PeerHeaderFields {
    int level = 0;
    int kind = 0;
    string machine;
    int authType = 0;
    string authData;
};

// A machine of the administration file as the lookups report it.
struct PeerMachineInfo {
    string name;      // the stanza's name
    string address;   // its configured address, "" when the stanza has none
    // Every address the machine is reached at: the configured one, else what its name
    // resolves to. Empty: only address counts.
    std::vector<string> addresses;
    string cluster;   // "" for a machine of this cluster, else its cluster
};

// What the receiving daemon knows about itself and its administration file.
struct PeerAuthContext {
    string localMachine;           // this daemon's official name (QUORV_HOSTNAME included)
    uid_t daemonUid = (uid_t)-1;   // uid of the daemon account (QUORV_USER)
    int localKind = -1;            // this daemon's kind (PeerKind) as a receiver
    int localPort = -1;            // port of the listener the connection came in on
    // Machine of the administration file with this name (the caller compares with
    // Machine::nameCompare after adjustHostName); false when there is none.
    std::function<bool(const string& name, PeerMachineInfo& out)> machineByName;
    // Machine whose configured address is this address; false when there is none.
    std::function<bool(const string& address, PeerMachineInfo& out)> machineByAddress;
    // Same machine name? Default: equal ignoring case.
    std::function<bool(const string& a, const string& b)> sameMachine;
};

// The connection the header arrived on.
struct PeerConnection {
    PeerTransport transport = PEER_TRANSPORT_TCP;
    string sourceAddress;               // numeric source address (TCP, TLS)
    uid_t unixUid = (uid_t)-1;          // SO_PEERCRED (Unix)
    gid_t unixGid = (gid_t)-1;
    std::vector<uid_t> owners;          // uids a Unix listener accepts (none: nobody)
    string tlsMachine;                  // machine named by the verified certificate (TLS)
    std::vector<int> tlsKinds;          // sender kinds the TLS listener serves
};

struct PeerAuthResult {
    bool accepted = false;
    PeerIdentity identity;   // valid when accepted
    string reason;           // why not, for "connection from %s refused: %s"
};

// The decision for a first header whose credential has already been decoded (TCP):
// decoded is null when the decode failed, with decodeError naming why. No I/O.
PeerAuthResult peerAuthDecide(const PeerHeaderFields& header, const PeerConnection& conn,
                              const PeerAuthContext& ctx, const MungeIdentity* decoded,
                              const string& decodeError);

// Full check of a first header: for TCP decodes the credential (once) with MungeAuth::decode,
// then decides as above; Unix and TLS need no decode.
PeerAuthResult peerAuthenticate(const PeerHeaderFields& header, const PeerConnection& conn,
                                const PeerAuthContext& ctx);

// Check of every later header on an established connection: auth type 0 and level, kind
// and machine as on the first header. Returns false with reason otherwise.
bool peerLaterHeaderOk(const PeerHeaderFields& header, const PeerIdentity& established,
                       string* reason = nullptr);

// Kernel-reported credentials of a connected Unix-domain socket (SO_PEERCRED).
bool peerUnixCredentials(int fd, uid_t& uid, gid_t& gid, pid_t* pid = nullptr);

// Equal addresses, with IPv4-mapped IPv6 addresses equal to their IPv4 form.
bool peerSameAddress(const string& a, const string& b);

#endif
