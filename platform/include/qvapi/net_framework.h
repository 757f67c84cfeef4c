// Wire framing of the transaction protocol and the pieces of the daemon framework that the
// peers and tests use directly: the transaction header, the connection-level identity, the
// outbound connection helper and the receiving dispatcher.
//
// Transaction header (the start of each transaction's first record):
//   1 magic           u_int   0x51560001
//   2 command code    int     0 = end of transmission
//   3 route flag      u_int   the sender's routeFlag() (informative)
//   4 protocol level  int     194
//   5 sender kind     int     1-5, 8, 9 (0 = not set: a client)
//   6 sender machine  string  the sender's official host name
//   7 auth type       int     1 MUNGE credential, 2 TLS identity, 0 already established
//   8 auth data       opaque  at most 2048 bytes: the MUNGE credential with auth type 1
#ifndef QVAPI_NET_FRAMEWORK_H
#define QVAPI_NET_FRAMEWORK_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "qvapi/base/string.h"
#include "qvapi/peer_identity.h"

class QvStream;
class FileDesc;
class ListenInfo;
class Machine;
class QvNetProcess;

enum { QV_HEADER_MAGIC = 0x51560001u };
enum { QV_HEADER_MAX_AUTH = 2048 };

struct TransHeader {
    unsigned int magic = QV_HEADER_MAGIC;
    int code = 0;
    unsigned int route_flag = 0;
    int level = 194;
    int sender_kind = 0;
    string sender_machine;
    int auth_type = 0;
    std::string auth_data;   // opaque bytes
};

// Writes the eight fields on an encoding stream (the record is not ended). 1 or 0.
int qv_header_encode(QvStream& s, const TransHeader& h);
// Reads the eight fields from a positioned decoding stream. 1 or 0 (end of file, a short
// read, an auth data field above 2048 bytes).
int qv_header_decode(QvStream& s, TransHeader& h);

// The identity a process claims in the headers it writes.
struct QvSenderIdentity {
    int kind = 0;
    string machine;      // official host name (QUORV_HOSTNAME included)
    string source_addr;  // source address for outgoing TCP connections ("" = any)
    int level = 194;     // the protocol level written in the headers and the credential
};
// The process's identity: kind from the daemon object (or 1 for a client), machine from
// QUORV_HOSTNAME or the host name, source address from the machine's configured address.
QvSenderIdentity qv_sender_identity();
// Overrides (peers and tests): kind, machine and source address used by qv_sender_identity.
void qv_set_sender_identity(const QvSenderIdentity& id);

// The daemon an outgoing TCP connection is for: its machine's official name and its kind
// (PeerKind: 2 schedd, 3 central manager, 4 startd, 9 master, ...). Both go into the
// connection's credential together with the port, so the credential is good for that daemon
// only.
struct QvReceiver {
    string machine;
    int kind = 0;
};

// An outgoing connection with its authentication state: the first header written on it
// carries a MUNGE credential (TCP) and every later one auth type 0.
class QvConnection {
public:
    QvConnection();
    ~QvConnection();   // closes

    // TCP: connect within timeout seconds, binding id.source_addr first; obtains the
    // connection's MUNGE credential for the receiving daemon on port. 1, or 0 with error()
    // set ("MUNGE: cannot encode credential: ..." when munged cannot be reached).
    int connectTcp(const char* host, int port, const QvReceiver& receiver, int timeout,
                   const QvSenderIdentity& id);
    // Unix-domain: no credential; the peer learns the uid from the kernel.
    int connectUnix(const char* path, int timeout, const QvSenderIdentity& id);
    // TLS (socket type 4) to a daemon of another cluster, with the process's SslSecurity:
    // the server's certificate must name receiver.machine; the first header carries auth
    // type 2 and no credential. 1, or 0 with error() set.
    int connectTls(const char* host, int port, const QvReceiver& receiver, int timeout,
                   const QvSenderIdentity& id);

    // Writes the header of a transaction (code, route flag) on the stream, in encoding mode.
    int writeHeader(int code, unsigned int route_flag);
    QvStream* stream() { return stream_; }
    bool connected() const;
    void close();
    const string& error() const { return error_; }
    // Closes and records why no connection was made.
    void fail(const string& why)
    {
        close();
        error_ = why;
    }

private:
    QvConnection(const QvConnection&) = delete;
    QvConnection& operator=(const QvConnection&) = delete;
    QvStream* stream_;
    QvSenderIdentity id_;
    std::string credential_;
    bool first_;
    string error_;
};

// Serves one accepted connection: the dispatcher loop of the framework (header, peer
// authentication on the first header, the command table's run, until code 0, end of file
// or a closed descriptor). transport is PEER_TRANSPORT_TCP or PEER_TRANSPORT_UNIX. Takes
// ownership of conn. owners: uids a Unix listener accepts (ignored for TCP).
void qv_serve_connection(QvNetProcess* process, FileDesc* conn, ListenInfo* listener,
                         PeerTransport transport);

// Peer machine lookups used by the dispatcher (the machine registry).
// The configured machine of that name, or null; the result carries no extra reference.
Machine* qv_net_find_machine(const string& name);
// A transient machine for a client at address (never passes the central-manager filter).
Machine* qv_net_transient_machine(const string& address);
// The transient machine of a connection holds one reference for it, given back here when the
// connection ends. Machines no connection holds are forgotten once the table reaches its
// limit (1024 addresses; qv_net_set_transient_limit changes it, for tests).
void qv_net_release_transient(Machine* m);
int qv_net_transient_count();
void qv_net_set_transient_limit(int limit);
// The configured machine whose address is address, or null.
Machine* qv_net_machine_by_address(const string& address);

// The configured central managers: the machine with central_manager = true, then those with
// central_manager = alt, in file order.
std::vector<string> qv_net_configured_central_managers();
// The central manager named in $(CM_RECORD_DIR)/Quorv_CM (the name on its first line,
// blanks trimmed) when it is one of the configured central managers; "" otherwise.
string qv_net_recorded_central_manager();
// The path of that record file ("" when CM_RECORD_DIR is not set).
string qv_net_cm_record_path();

// Transaction counter value of type (0 sent, 1 send failed, 2 received, 3 failed) on m.
int qv_transaction_count(Machine* m, int type);

#endif
