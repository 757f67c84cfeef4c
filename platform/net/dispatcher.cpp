// The receiving dispatcher: one loop per accepted connection.
//
// Per transaction: position the stream at the next record, read the header, authenticate the
// peer on the first header (any failure closes the connection before a command is read; a
// TCP listener's poll loop has done this already and hands the identity over),
// record the peer's level, put the code in the low 24 bits of the route flag, fill the
// thread's origin record and call the command table's run. Code 0, an unknown code, end of
// file or a lost descriptor end the loop.
#include <unistd.h>

#include <cstring>

#include "listen.h"
#include "machine.h"
#include "net_internal.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_auth.h"
#include "qvapi/socket.h"
#include "qvapi/thread.h"
#include "conn_guard.h"
#include "stream.h"

// Seconds a connection may stay silent between two transactions.
static const int kIdleSeconds = 300;

// Carries an accepted connection from its first header to its close. The entry points prepare a
// descriptor and hand it to serve, which settles the peer's identity once, on the first header,
// then loops: check the header, record the peer's level and origin, run the command. Later headers
// are checked against that identity instead of being authenticated anew. The context built here
// supplies authentication with the local uid, kind and port, and with lookups into the machine
// stanzas.
PeerAuthContext qv_net_auth_context(QvNetProcess* process, ListenInfo* listener)
{
    PeerAuthContext ctx;
    ctx.localMachine = qv_local_hostname();
    QvNetProcess* q = QvNetProcess::theQvNetProcess;
    // (uid_t)-1 marks a uid that is not set, and GyrfalUid then stands in. The uid comes from the
    // global process object, whereas the kind below prefers the process passed in.
    ctx.daemonUid = (q != nullptr && q->daemon_uid != (uid_t)-1) ? q->daemon_uid : GyrfalUid;
    ctx.localKind = qv_net_receiver_kind(process != nullptr ? process : q);
    InetListenInfo* inet = dynamic_cast<InetListenInfo*>(listener);
    // A null listener or one that is not an InetListenInfo gives a null cast, and so port -1.
    ctx.localPort = inet != nullptr ? inet->port : -1;
    // The lookups capture nothing, so they do not depend on this call's locals. When they return
    // false, out is left unchanged.
    ctx.machineByName = [](const string& name, PeerMachineInfo& out) {
        string stanza, address;
        if (!qv_net_config_machine(name, stanza, address))
            return false;
        out.name = stanza;
        out.address = address;
        // This can resolve the machine's name when its stanza has no address, so the lookup may
        // take as long as the resolver does.
        out.addresses = qv_net_machine_addresses(stanza);
        out.cluster = qv_machine_cluster(stanza);
        return true;
    };
    ctx.machineByAddress = [](const string& address, PeerMachineInfo& out) {
        string stanza;
        if (!qv_net_config_machine_by_address(address, stanza))
            return false;
        out.name = stanza;
        out.address = address;
        out.cluster = qv_machine_cluster(stanza);
        return true;
    };
    ctx.sameMachine = [](const string& a, const string& b) {
        return qv_hostname_compare(a.data(), b.data()) == 0;
    };
    return ctx;
}

// A Unix-domain peer is on this host, so it gets the local machine's record, or failing that the
// one found by host name. A transient peer gets a record by address, which serve must release at
// the end. The result can be null, and serve then refuses the connection.
static Machine* peer_machine(const PeerIdentity& id)
{
    if (id.transport == PEER_TRANSPORT_UNIX) {
        Machine* m = qv_net_as_machine(qv_net_local_machine());
        return m != nullptr ? m : qv_net_find_machine(string(qv_local_hostname()));
    }
    if (id.transient)
        return qv_net_transient_machine(id.address);
    return qv_net_find_machine(id.machine);
}

struct TlsPeer {
    string machine;            // the machine the verified certificate names
    std::vector<int> kinds;    // sender kinds the listener serves
};

static void serve(QvNetProcess* process, FileDesc* conn, ListenInfo* listener,
                  PeerTransport transport, const string& source, const PeerIdentity* checked,
                  const TlsPeer* tls = nullptr);

void qv_serve_tls(QvNetProcess* process, FileDesc* conn, ListenInfo* listener,
                  const string& source, const string& tlsMachine, const std::vector<int>& kinds)
{
    // A local is enough although serve gets only a pointer: serve returns once the connection is
    // over.
    TlsPeer t{tlsMachine, kinds};
    serve(process, conn, listener, PEER_TRANSPORT_TLS, source, nullptr, &t);
}

void qv_serve_connection(QvNetProcess* process, FileDesc* conn, ListenInfo* listener,
                         PeerTransport transport)
{
    if (conn == nullptr)
        return;
    string source;
    // The peer address must be read before conn is deleted below. For other transports source
    // stays empty.
    if (transport == PEER_TRANSPORT_TCP)
        Socket::peer_address(conn, source);
    // The duplicate keeps the socket open when the old descriptor object is deleted, so that a
    // ConnectionFileDesc with its transaction deadline can take over. The time-out is saved for
    // the same reason. If dup fails, conn is already gone and there is nothing left to serve.
    int fd = dup(conn->fd());
    int timeout = conn->timeout();
    delete conn;
    if (fd < 0)
        return;
    ConnectionFileDesc* c = new ConnectionFileDesc(
        fd, std::string(), ConnectionSettings::current().transaction_timeout, source);
    c->set_timeout(timeout);
    serve(process, c, listener, transport, source, nullptr);
}

void qv_serve_authenticated(QvNetProcess* process, QvAuthenticatedConnection* a,
                            ListenInfo* listener)
{
    ConnectionFileDesc* c = a->fd;
    a->fd = nullptr;   // the stream owns it from here
    serve(process, c, listener, PEER_TRANSPORT_TCP, a->source, &a->identity);
    // Released only now because serve works with references into a: its source text and its
    // identity.
    qv_net_release_authenticated(a);
}

// checked: the identity the listener's poll loop established from the first header (which
// the stream reads again from the bytes the loop kept); null: authenticate here.
static void serve(QvNetProcess* process, FileDesc* conn, ListenInfo* listener,
                  PeerTransport transport, const string& source, const PeerIdentity* checked,
                  const TlsPeer* tls)
{
    // Null when conn is some other kind of descriptor; the deadline steps below are then skipped.
    ConnectionFileDesc* guard = dynamic_cast<ConnectionFileDesc*>(conn);
    const char* from = transport == PEER_TRANSPORT_UNIX ? "Unix-domain socket" : source.data();
    const char* me = process != nullptr ? process->myName() : dprintf_command();

    QvStream* s = new QvStream(conn, transport == PEER_TRANSPORT_UNIX  ? QV_SOCKET_UNIX
                                     : transport == PEER_TRANSPORT_TLS ? QV_SOCKET_SSL
                                                                       : QV_SOCKET_STREAM);
    s->timeout_interval(kIdleSeconds);
    PeerIdentity identity;
    Machine* peer = nullptr;
    bool first = true;
    Thread* self = Thread::self();

    for (;;) {
        s->decode();
        s->skiprecord();
        TransHeader h;
        if (!qv_header_decode(*s, h)) {
            // A failed read after the first transaction is an ordinary close and is logged
            // quietly; before it, the peer never got as far as a header, which counts as a
            // refusal.
            if (!first)
                dprintfx(D_STREAM, "%s: connection from %s closed.\n", me, from);
            else
                dprintfx(D_ALWAYS, "connection from %s refused: %s\n", from,
                         "no transaction header");
            break;
        }
        if (h.magic != QV_HEADER_MAGIC) {
            dprintfx(D_ALWAYS, "%s: connection from %s: bad header magic 0x%08x; closing.\n", me,
                     from, h.magic);
            break;
        }
        PeerHeaderFields f = qv_header_auth_fields(h);
        if (first && checked != nullptr) {
            // The stream decodes the header again, so its fields must agree with those the
            // identity was established from. The machine is compared with the name the peer
            // claimed, which is kept apart from the identity's machine.
            if (f.authType != PEER_AUTH_MUNGE || f.kind != checked->kind ||
                f.level != checked->level || f.machine != checked->claimedMachine) {
                dprintfx(D_ALWAYS, "connection from %s refused: %s\n", from,
                         "the first header changed after it was authenticated");
                break;
            }
            identity = *checked;
        } else if (first) {
            PeerConnection c;
            c.transport = transport;
            c.sourceAddress = source;
            if (tls != nullptr) {
                c.tlsMachine = tls->machine;
                c.tlsKinds = tls->kinds;
            }
            if (transport == PEER_TRANSPORT_UNIX) {
                // Starting from -1 means that a credentials call that fills in nothing does not
                // leave 0, which is root.
                uid_t uid = (uid_t)-1;
                gid_t gid = (gid_t)-1;
                Socket::peer_credentials(conn, &uid, &gid, nullptr);
                c.unixUid = uid;
                c.unixGid = gid;
                c.owners.push_back(0);
                uid_t du = (process != nullptr && process->daemon_uid != (uid_t)-1)
                               ? process->daemon_uid
                               : GyrfalUid;
                // An unset uid is kept out of the list, since it would equal the -1 that stands
                // for an unknown peer.
                if (du != (uid_t)-1)
                    c.owners.push_back(du);
                c.owners.push_back(geteuid());
                UnixListenInfo* ul = dynamic_cast<UnixListenInfo*>(listener);
                if (ul != nullptr) {
                    if (ul->owner_uid != (uid_t)-1)
                        c.owners.push_back(ul->owner_uid);
                    for (uid_t u : ul->accepted)
                        c.owners.push_back(u);
                }
            }
            PeerAuthResult r = peerAuthenticate(f, c, qv_net_auth_context(process, listener));
            if (!r.accepted) {
                dprintfx(D_ALWAYS, "connection from %s refused: %s\n", from, r.reason.data());
                break;
            }
            identity = r.identity;
        }
        if (first) {
            peer = peer_machine(identity);
            if (peer == nullptr) {
                dprintfx(D_ALWAYS, "connection from %s refused: %s\n", from,
                         "no machine record for the peer");
                break;
            }
            // Cleared only once both an identity and a machine record are at hand; from here on
            // headers take the other branch.
            first = false;
            dprintfx(D_DAEMON, "%s: connection from %s: %s\n", me, from,
                     identity.describe().data());
        } else {
            string reason;
            if (!peerLaterHeaderOk(f, identity, &reason)) {
                dprintfx(D_ALWAYS, "%s: connection from %s: %s; closing.\n", me, from,
                         reason.data());
                break;
            }
        }
        // Done for every transaction, before the command runs, so the command sees the level of
        // the header that started it.
        qv_net_set_last_version(peer, h.level);
        peer->setSenderVersion(h.level);
        s->set_peer_version(h.level);
        // The mask clears the top eight bits: code 5 gives 0x00000005 and -1 gives 0x00FFFFFF. A
        // negative code gets no further than the table check below.
        s->setRouteFlag(static_cast<unsigned int>(h.code) & 0x00FFFFFFu);
        dprintfx(D_STREAM, "%s: command %d from %s, route flag 0x%08x.\n", me, h.code, from,
                 h.route_flag);
        // The thread's origin is given the address of the local identity, so it has to be cleared
        // before this function returns.
        self->set_origin(nullptr, peer, &identity);
        if (h.code == 0)
            break;
        CommandTableEntry* e = nullptr;
        // The range is tested before the table is indexed, and an entry without a run function
        // counts as unsupported too.
        if (process != nullptr && process->command_table != nullptr && h.code > 0 &&
            h.code < QV_COMMAND_TABLE_SIZE && process->command_table[h.code].run != nullptr)
            e = &process->command_table[h.code];
        if (e == nullptr) {
            dprintfx(D_ALWAYS, "%s: Command %d is not supported.\n", dprintf_command(), h.code);
            break;
        }
        e->run(*s, peer, listener);
        self->clear_origin();
        // A command may leave the stream without a descriptor. That is tested first, so guard,
        // which points to that descriptor, is not used once it is gone.
        if (s->descriptor() == nullptr || (guard != nullptr && guard->deadlinePassed()))
            break;
        if (guard != nullptr)
            guard->endTransaction();
    }
    // Needed for the exits that break out after set_origin without running a command, such as code
    // 0. It also comes before the transient record and the stream go away, so the origin does not
    // outlive the peer it names.
    self->clear_origin();
    if (peer != nullptr && identity.transient)
        qv_net_release_transient(peer);
    // The stream owns the descriptor, so this ends the connection on every path out of the loop.
    delete s;
}
