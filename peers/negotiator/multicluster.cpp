// Multicluster at the central-manager stand-in (see multicluster.h).
//
//   RemoteCMContact (213)   cluster name, schedd name; answered with the int 1
//   174-179                 a step's state in this cluster from its schedd elsewhere: the
//                           step id, then what the report carries; answered with the int 1
//   ResetCM (180)           header only; the central manager then asks that schedd for the
//                           jobs it holds for this cluster (RemoteSendAllJobs 181 with this
//                           cluster's name, read to the integer element, each job logged
//                           with its maps: step_clusters_log.h) and releases its
//                           queue (RemoteEnableNegotiatorQueue 182), on a thread of its own
// Each is logged "NEGOTIATOR: received <Name> (<code>) from <machine> (cluster <name>)[ for step <id>]."
// and refused (the connection closed) from anything but a TLS schedd of another cluster.
//
//   Quorv_negotiator --command 187 CLUSTER STEP...      ClusterFailure to this cluster's schedds
//   Quorv_negotiator --command 116 [--list] [CLUSTER...] RefetchJobsTx to this cluster's schedds
// Each prints "reply <n>" per schedd (the schedd's answer, -1 when none).
#include "multicluster.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cm_helpers.h"
#include "command_driver.h"
#include "element.h"
#include "job_step.h"
#include "listen.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/config_reader.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/ssl_security.h"
#include "qvapi/thread.h"
#include "schedds.h"
#include "step_clusters_log.h"
#include "stream.h"
#include "transaction.h"

namespace {

// Handles commands from schedds of other clusters over TLS, and sends cluster commands to this
// cluster's own schedds. Incoming commands share RemoteClusterCommand, which filters by the peer's
// identity and branches on the arrival code. ResetCM hands its work to a thread that connects back
// to the schedd, reads its jobs and then releases its queue, in that order.
// negotiator_start_multicluster must set up the SSL environment before the listener starts.
// Objects from the cluster configuration are reference counted, so values are copied out before
// each release.
const PeerIdentity* caller()
{
    Thread* t = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    return t != nullptr ? t->identity : nullptr;
}

string localClusterName()
{
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return string();
    // Copied before the reference is given back, since local must not be used after that.
    string n = local->id_;
    local->rel_ref("localClusterName");
    return n;
}

}  // namespace

// A TLS connection to the schedd of another cluster.
bool negotiator_connect_remote_schedd(const string& schedd, const string& cluster, QvConnection& conn)
{
    QvMCluster* local = qv_local_mcluster();
    QvMCluster* c = local != nullptr ? local->getRemoteCluster(cluster) : nullptr;
    // The local cluster is needed just for the lookup; c is released separately once its port has
    // been read.
    if (local != nullptr)
        local->rel_ref("connectRemoteSchedd");
    if (c == nullptr)
        return false;
    int port = c->secure_schedd_port;
    c->rel_ref("connectRemoteSchedd");
    string official, address;
    qv_names_resolve(schedd.data(), official, address);
    // A name that does not resolve is used as given, both as the expected receiver and, without an
    // address, as the destination.
    if (official.empty())
        official = schedd;
    QvSenderIdentity id = qv_sender_identity();
    // The connection is made in the role of central manager, while the receiver is required to be
    // a schedd.
    id.kind = PEER_KIND_CM;
    std::string dest = address.empty() ? std::string(official.data()) : std::string(address.data());
    if (!conn.connectTls(dest.c_str(), port, QvReceiver{official, PEER_KIND_SCHEDD}, 10, id)) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: cannot reach schedd %s of cluster %s: %s\n", schedd.data(),
                 cluster.data(), conn.error().data());
        return false;
    }
    conn.stream()->timeout_interval(300);
    return true;
}

namespace {

bool connectRemoteSchedd(const string& schedd, const string& cluster, QvConnection& conn)
{
    return negotiator_connect_remote_schedd(schedd, cluster, conn);
}

// Allocated by the command handler and deleted by remoteResetBody, because the handler can return
// before the thread has used the values.
struct ResetArgs {
    string schedd;
    string cluster;
};

// Runs on its own thread and owns a1, which it deletes whether or not the connection succeeds. The
// queue is released even when reading the jobs failed; the log then shows -1 jobs.
void remoteResetBody(void* a1, void*)
{
    ResetArgs* a = static_cast<ResetArgs*>(a1);
    QvConnection conn;
    if (connectRemoteSchedd(a->schedd, a->cluster, conn)) {
        QvStream& s = *conn.stream();
        string me = localClusterName();
        int jobs = -1;
        if (conn.writeHeader(181, negotiator_to_schedd(181)) && s.route(me) && s.endofrecord(TRUE))
            jobs = negotiator_read_remote_jobs(s, a->schedd.data());
        dprintfx(D_ALWAYS, "NEGOTIATOR: RemoteSendAllJobs from %s: %d jobs.\n", a->schedd.data(), jobs);
        int answer = -1;
        // Reading the jobs may have ended the connection, so a second one is opened for the queue
        // command when needed.
        if (!conn.connected())
            connectRemoteSchedd(a->schedd, a->cluster, conn);
        if (conn.connected() && conn.writeHeader(182, negotiator_to_schedd(182)) &&
            conn.stream()->endofrecord(TRUE)) {
            // Fetched again from conn, because a reconnect may have replaced the stream that s
            // refers to.
            QvStream& t = *conn.stream();
            t.decode();
            // The value may have arrived before the rest of the record failed, so it is put back
            // to -1.
            if (!t.route(answer) || !t.skiprecord())
                answer = -1;
        }
        dprintfx(D_ALWAYS, "NEGOTIATOR: RemoteEnableNegotiatorQueue to %s answered %d.\n",
                 a->schedd.data(), answer);
        negotiator_close_schedd(conn);
    }
    delete a;
}

class RemoteClusterCommand : public InboundTransAction {
public:
    RemoteClusterCommand(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~RemoteClusterCommand() override {}

    // Returns 0 to let the command through. The peer must have come over TLS as a schedd and carry
    // a cluster name; a missing identity is turned away as well, which matters because do_command
    // relies on that name.
    int commandFilter() override
    {
        const PeerIdentity* who = caller();
        return who != nullptr && who->transport == PEER_TRANSPORT_TLS && who->kind == PEER_KIND_SCHEDD &&
                       !who->cluster.empty()
                   ? 0
                   : 1;
    }

    void do_command() override
    {
        int code = arrivalCode();
        const PeerIdentity* who = caller();
        // The cluster comes from the connection's identity. The name inside a 213 message is read
        // to keep the fields in step, and the log uses this one.
        string cluster = who != nullptr ? who->cluster : string();
        QvStream& s = *stream;
        int ok = 1;
        std::string detail;
        if (code == 213) {
            string theirCluster, schedd;
            s.decode();
            ok = s.route(theirCluster) && s.route(schedd) && s.skiprecord();
            if (ok) {
                detail = std::string(" for schedd ") + schedd.data();
                ok = reply_int(s, 1);
            }
        } else if (code != 180) {
            // A step's state in this cluster, reported by the step's schedd elsewhere.
            string step;
            s.decode();
            // Just the step id is taken; skiprecord passes over whatever else the report carries,
            // so the six report codes can share this branch.
            ok = s.route(step) && s.skiprecord();
            if (ok) {
                detail = std::string(" for step ") + step.data();
                ok = reply_int(s, 1);
            }
        } else {
            // Code 180 gets no answer on this connection. The work runs on another thread so that
            // this handler is not held up by the connection back to the schedd.
            ResetArgs* a = new ResetArgs{peer != nullptr ? peer->getMyName() : string(), cluster};
            char name[] = "remote reset";
            // Once the thread has started it owns a; on a failed start nobody else would delete
            // it.
            if (Thread::start(ThreadAttrs::defaults(), remoteResetBody, a, nullptr, 0, name) < 0)
                delete a;
        }
        const char* what = code == 213 ? "RemoteCMContact" : code == 180 ? "ResetCM" : transaction_name(code);
        dprintfx(D_ALWAYS, "NEGOTIATOR: received %s (%d) from %s (cluster %s)%s%s.\n",
                 what != nullptr ? what : "StepReport", code, peer_name(peer).c_str(),
                 cluster.data(), detail.c_str(), ok ? "" : " (incomplete)");
        if (!ok) {
            status = 0;
            s.close_descriptor();
        }
    }
};

}  // namespace

void negotiator_register_multicluster(QvNetProcess* p)
{
    p->registerCommand(213, "RemoteCMContact", CommandDriver<RemoteClusterCommand>::run);
    p->registerCommand(180, "ResetCM", CommandDriver<RemoteClusterCommand>::run);
    // The same class serves every code here, and do_command tells them apart by arrivalCode.
    for (int code : {174, 175, 176, 177, 178, 179}) {
        const char* n = transaction_name(code);
        p->registerCommand(code, n != nullptr ? n : "StepReport", CommandDriver<RemoteClusterCommand>::run);
    }
}

void negotiator_start_multicluster(QvNetProcess* p, InetListenInfo* listener)
{
    if (!qv_multicluster_enabled())
        return;
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return;
    SslSecurity* ssl = new SslSecurity();
    // The file names and the port are read while the reference to local is held, and it is
    // released on the success and the failure path alike.
    int rc = ssl->initializeSsl(local->ssl_certificate_file.data(), local->ssl_key_file.data(),
                                local->ssl_ca_file.data(), local->ssl_cipher_list.data(),
                                p->daemon_uid);
    int port = local->secure_cm_port;
    local->rel_ref("negotiator_start_multicluster");
    // A failed SSL setup switches multicluster off and returns, leaving the rest of the central
    // manager running.
    if (rc != 0) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: Unable to initialize the SSL security environment (%s). "
                           "Multi-cluster processing will be disabled.\n",
                 ssl->error().data());
        delete ssl;
        qv_multicluster_disable();
        return;
    }
    // The environment and the listener's port and type must be in place before the thread starts,
    // as connections can arrive at once. ssl is not deleted on this path because the process keeps
    // using it.
    SslSecurity::setProcess(ssl);
    p->ssl_security = ssl;
    listener->port = port;
    listener->socket_type = QV_SOCKET_SSL;
    if (p->startStreamConnectionThread(listener) > 0)
        dprintfx(D_ALWAYS, "NEGOTIATOR: TLS listener on port %d.\n", port);
}

// ---- the administrators' client ----

int negotiator_cluster_command(int argc, char** argv, int first)
{
    // -1 tells main that the command is not one of these, and it then tries the next handler. atoi
    // gives 0 for a word that is not a number, so that ends in -1 too.
    if (first >= argc)
        return -1;
    int code = atoi(argv[first]);
    if (code != 187 && code != 116)
        return -1;
    dprintf_set_command("Quorv_negotiator");
    try {
        ApiProcess::create(1);
    } catch (QvError* e) {
        qv_error(&e, 1);
        return 2;
    }
    std::vector<string> args;
    for (int i = first + 1; i < argc; i++)
        args.push_back(string(argv[i]));
    int failures = 0;
    for (const string& schedd : negotiator_schedd_machines()) {
        QvConnection conn;
        int reply = -1;
        if (negotiator_connect_schedd(schedd, conn, 5, 60)) {
            QvStream& s = *conn.stream();
            bool sent = conn.writeHeader(code, negotiator_to_schedd(code));
            if (code == 187) {
                // The first argument is the cluster and the rest are steps. Without arguments an
                // empty cluster name and no steps are sent.
                string cluster = args.empty() ? string() : args[0];
                Vector<string> steps;
                for (size_t i = 1; i < args.size(); i++)
                    steps.insert(args[i]);
                sent = sent && s.route(cluster) && s.route(static_cast<GenericVector&>(steps));
            } else {
                bool list = !args.empty() && strcmp(args[0].data(), "--list") == 0;
                // The names follow only when flag is 1. "116" alone sends 0 and no list, "116 A B"
                // sends 1 with A and B, and "116 --list" sends 1 with an empty list.
                int flag = list || !args.empty() ? 1 : 0;
                Vector<string> names;
                for (size_t i = list ? 1 : 0; i < args.size(); i++)
                    names.insert(args[i]);
                sent = sent && s.route(flag) && (flag == 0 || s.route(static_cast<GenericVector&>(names)));
            }
            sent = sent && s.endofrecord(TRUE);
            if (sent) {
                s.decode();
                if (!s.route(reply) || !s.skiprecord())
                    reply = -1;
            }
            negotiator_close_schedd(conn);
        }
        // A schedd that could not be reached still has reply -1, so it counts as a failure and
        // gets its output line like the others.
        if (reply != 1)
            failures++;
        printf("%s reply %d\n", schedd.data(), reply);
        fflush(stdout);
    }
    // Any number of failures gives exit code 1. With no schedd configured the loop does not run
    // and the result is 0.
    return failures == 0 ? 0 : 1;
}
