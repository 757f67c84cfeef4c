// Private helpers of the framework, the dispatcher and the queues.
#ifndef QV_PLATFORM_NET_INTERNAL_H
#define QV_PLATFORM_NET_INTERNAL_H

#include <string>
#include <vector>

#include "qvapi/base/string.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_auth.h"

class NetProcess;
class ListenInfo;
class Machine;
class QvMachine;
class QvConfig;
class InetListenInfo;
class ConnectionFileDesc;

// ---- configuration (config_glue.cpp) ----
// The configured address of the machine stanza matching name ("" when none).
string qv_net_configured_address(const string& machine);
// Registers every machine stanza's name, address and aliases with the name service.
void qv_net_register_config_names();
// The first machine with central_manager = true, in file order ("" when none).
string qv_net_configured_central_manager();
// The machine stanza matching name: its name and address. False when none.
bool qv_net_config_machine(const string& name, string& stanza, string& address);
// The machine stanza whose address is address. False when none.
bool qv_net_config_machine_by_address(const string& address, string& stanza);
// The daemon kind a machine queue sends to when it was not set: from the service name
// ("Quorv_negotiator" ...), the central-manager queue, else the daemon whose configured port
// (CM_PORT, STARTD_STREAM_PORT, SCHEDD_STREAM_PORT, SCHEDD_STATUS_PORT, MASTER_STREAM_PORT)
// port is; 0 when none (the receiver then refuses the credential).
int qv_net_queue_receiver_kind(const string& service, bool cm_queue, int port);
// Every address the machine stanza matching name is reached at: its configured address, or
// else the addresses its name resolves to. Empty when none.
std::vector<string> qv_net_machine_addresses(const string& name);
// Names of all machine stanzas (without "default").
std::vector<string> qv_net_config_machine_names();

// ---- machine registry (machine_glue.cpp) ----
QvMachine* qv_net_local_machine();
QvMachine* qv_net_qvmachine(const string& name);
string qv_net_machine_name(Machine* m);
string qv_net_qvmachine_name(QvMachine* m);
void qv_net_set_last_version(Machine* m, int level);
int qv_net_qvmachine_last_version(QvMachine* m);   // 0 when never heard
void qv_net_count(QvMachine* m, int type);
Machine* qv_net_as_machine(QvMachine* m);

// ---- connections (trans_header.cpp) ----
class FileDesc;
// The same connection as a descriptor that gives the control token up while it waits
// (fd is consumed).
FileDesc* qv_net_yielding(FileDesc* fd);

// ---- transports (cluster_transport.cpp, tls_listener.cpp) ----
class QvConnection;
struct QvReceiver;
struct QvSenderIdentity;
// Connects to the receiver as its machine asks: TCP with MUNGE within this cluster, TLS on
// the secure port of its cluster for a machine of another cluster (socketType 4: TLS to
// port as given). 1, or 0 with conn.error() set.
int qv_net_connect_peer(QvConnection& conn, const char* dest, int port, const QvReceiver& r,
                        int timeout, const QvSenderIdentity& id, int socketType);
// Accepts TLS connections on info's socket (socket type 4); each gets its handshake and its
// first header on a thread of its own. Returns when the listener is stopped.
void qv_net_tls_listen_loop(NetProcess* p, InetListenInfo* info);
// Serves a TLS connection whose handshake is done: the first header is authenticated with
// the certificate's machine (tlsMachine) and the kinds the listener serves.
void qv_serve_tls(QvNetProcess* process, FileDesc* conn, ListenInfo* listener,
                  const string& source, const string& tlsMachine, const std::vector<int>& kinds);

// ---- the listener's poll loop (preauth_loop.cpp) ----
enum QvHeaderScan { QV_HEADER_INCOMPLETE, QV_HEADER_COMPLETE, QV_HEADER_BAD };
// Scans the bytes a connection sent so far (record marks included) for its first
// transaction header; BAD with why for a header that can never be right.
QvHeaderScan qv_scan_first_header(const std::string& raw, TransHeader& h, string& why);
// The fields of a transaction header the peer authentication checks.
PeerHeaderFields qv_header_auth_fields(const TransHeader& h);
// A connection whose first header was read and whose peer was authenticated.
struct QvAuthenticatedConnection {
    ConnectionFileDesc* fd = nullptr;   // hands out the bytes already read first
    PeerIdentity identity;
    string source;
    bool counted_user = false;          // counted against MAX_CONNECTIONS_PER_USER
};
// Accepts on info's socket and holds new connections until their first header is in and
// authenticated (see preauth_loop.cpp); returns when the listener is stopped.
void qv_net_tcp_listen_loop(NetProcess* p, InetListenInfo* info);
// Releases the connection's counts and closes it.
void qv_net_release_authenticated(QvAuthenticatedConnection* a);

// ---- dispatcher (dispatcher.cpp) ----
// What the receiving daemon knows about itself for a connection on listener.
PeerAuthContext qv_net_auth_context(QvNetProcess* process, ListenInfo* listener);
// Serves an authenticated connection to its end; releases it.
void qv_serve_authenticated(QvNetProcess* process, QvAuthenticatedConnection* a,
                            ListenInfo* listener);

// ---- framework (net_process.cpp) ----
// Runs an authenticated connection on a connection thread (closes it when none starts).
void qv_net_dispatch_authenticated(NetProcess* p, ListenInfo* info, QvAuthenticatedConnection* a);
int qv_sender_identity_kind();
// The daemon kind a program name stands for ("Quorv_schedd" 2, "Quorv_negotiator" 3, ...;
// 1 for anything else).
int qv_net_kind_from_name(const char* name);
// The kind of the daemon this process is, as a receiver (process_kind, else from its name).
int qv_net_receiver_kind(NetProcess* p);
void qv_net_stop_listener(ListenInfo* info);
void qv_net_connection_done(NetProcess* p);
void qv_net_connection_begin(NetProcess* p);

#endif
