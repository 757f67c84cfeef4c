// A user command aimed at another cluster (qvapi/commands.h sendRemoteCommand): the record,
// with its remote part, goes as RemoteCmd (135) to the schedd of this machine, which forwards
// it to the target cluster; the answers come back to a listener of this process as ReturnData
// (201 from this cluster's schedds, 136 when the outbound schedd passes an answer on).
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "listen.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/answer_listener.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/commands.h"
#include "qvapi/file_desc.h"
#include "qvapi/identity.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/mcluster_services.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/socket.h"
#include "qvapi/thread.h"
#include "stream.h"

namespace {

const int kRemoteCmd = 135;
const int kRemoteReturn = 136;
const int kReturnData = 201;
const int kWaitSeconds = 900;

std::mutex g_mu;
std::vector<ReturnData*> g_answers;   // one reference each

// ReturnData from a schedd of this cluster (MUNGE): kept, answered 1. Anything else is
// refused unread.
int return_data(QvStream& s, Machine*, void*)
{
    int refusal = 0;
    ReturnData* d = qv_read_answer(s, true, &refusal);
    if (d == nullptr) {
        if (refusal == QV_ANSWER_NOT_FROM_SCHEDD)
            dprintfx(D_ALWAYS, "an answer from a peer that is not a Schedd of this cluster was refused.\n");
        return 0;
    }
    d->get_ref("sendRemoteCommand");
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_answers.push_back(d);
    }
    return qv_ack_answer(s);
}

std::string login_of(uid_t uid)
{
    struct passwd pw;
    char* buf = static_cast<char*>(malloc(1024));
    std::string name;
    if (buf != nullptr && getpwuid_qv(uid, &pw, &buf, 1024) == 0)
        name = pw.pw_name;
    free(buf);
    return name;
}

// The record to the schedd of this machine as 135; its one-int answer, or 1 when none came.
int send_to_schedd(ApiProcess* p, CmdParms* parms)
{
    string name, address;
    int port = 0;
    if (!p->scheddContact(nullptr, name, address, port))
        return 1;
    QvSenderIdentity id = qv_sender_identity();
    id.kind = PEER_KIND_CLIENT;
    QvConnection conn;
    std::string dest = address.empty() ? std::string(name.data()) : std::string(address.data());
    if (!conn.connectTcp(dest.c_str(), port, QvReceiver{name, PEER_KIND_SCHEDD}, 5, id)) {
        dprintfx(D_ALWAYS | D_NOHEADER, "RemoteCmd: cannot connect to the Schedd %s: %s.\n", name.data(),
                 conn.error().data());
        return 1;
    }
    const unsigned int flag = (1u << 28) | (2u << 24) | kRemoteCmd;
    QvStream& s = *conn.stream();
    s.timeout_interval(60);
    int ack = 1;
    Element* e = parms;
    if (conn.writeHeader(kRemoteCmd, flag)) {
        s.setRouteFlag(flag);
        if (s.route(e) && s.endofrecord(TRUE)) {
            s.decode();
            if (!s.route(ack))
                ack = 1;
            s.skiprecord();
        }
    }
    if (conn.connected() && conn.writeHeader(0, (1u << 28) | (2u << 24)))
        s.endofrecord(TRUE);
    conn.close();
    return ack;
}

}  // namespace

int isThisMyLocalCluster(string& cluster)
{
    return isThisMyLocalCluster(static_cast<const string&>(cluster));
}

namespace {

// The request to cluster; queries name their command code and target schedd, and print
// nothing of the answers (the caller shows the final answer's text).
int send_remote(CmdParms* parms, char* cluster, ReturnData** last, bool query, int queryCmd, const char* schedd)
{
    ApiProcess* p = ApiProcess::create(1);
    if (parms == nullptr || cluster == nullptr || p == nullptr || !p->configured())
        return 0;
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr) {
        dprintfx(D_ALWAYS | D_NOHEADER, "RemoteCmd: no multicluster is configured.\n");
        return 0;
    }
    string localName = local->id_;
    local->rel_ref("sendRemoteCommand");

    const char* me = qv_local_hostname();
    string official, address;
    qv_names_resolve(me, official, address);
    InetSocket sock;
    if (sock.listen(0, address.empty() ? "127.0.0.1" : address.data()) != 0) {
        dprintfx(D_ALWAYS | D_NOHEADER, "RemoteCmd: cannot listen for the answers.\n");
        return 0;
    }
    if (p->command_table == nullptr)
        p->command_table = new CommandTableEntry[QV_COMMAND_TABLE_SIZE];
    p->registerCommand(kReturnData, "ReturnData", return_data);
    p->registerCommand(kRemoteReturn, "RemoteReturnData", return_data);
    InetListenInfo info;
    info.port = sock.port();

    parms->uid = static_cast<int>(getuid());
    parms->user_name = login_of(getuid()).c_str();
    parms->host_name = me;
    RemoteCmdParms r;
    r.origcluster = localName;
    r.remotecluster = cluster;
    r.origcmdhost = me;
    r.socketport = sock.port();
    if (query) {
        r.querycmd = queryCmd;
        r.jobschedd = schedd != nullptr ? schedd : "";
    }
    parms->setRemoteParms(&r);

    int ack = send_to_schedd(p, parms);
    if (ack == -1)
        return -1;
    if (ack != 0)
        return 0;
    // The answers' connections are made for a waiting command.
    p->process_kind = PEER_KIND_WAITING_API;
    time_t until = time(nullptr) + kWaitSeconds;
    for (;;) {
        std::vector<ReturnData*> got;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            got.swap(g_answers);
        }
        int result = 2;   // 2: no final answer yet
        for (ReturnData* d : got) {
            if (!d->messages.empty() && !query)
                dprintfx(D_ALWAYS | D_NOHEADER, "%s", d->messages.data());
            if (d->type == 1 && result == 2) {
                result = d->rc >= 0 ? 1 : 0;
                if (last != nullptr) {
                    *last = d;
                    continue;   // the caller's reference
                }
            }
            d->rel_ref("sendRemoteCommand");
        }
        if (result != 2)
            return result;
        if (time(nullptr) >= until) {
            dprintfx(D_ALWAYS | D_NOHEADER, "RemoteCmd: no answer came from cluster %s.\n", cluster);
            return 0;
        }
        FileDesc* conn = sock.accept(1);
        if (conn != nullptr)
            qv_serve_connection(p, conn, &info, PEER_TRANSPORT_TCP);
    }
}

}  // namespace

int sendRemoteCommand(CmdParms* parms, char* cluster) { return sendRemoteCommand(parms, cluster, nullptr); }

int sendRemoteCommand(CmdParms* parms, char* cluster, ReturnData** last)
{
    return send_remote(parms, cluster, last, false, 0, nullptr);
}

int sendRemoteQuery(CmdParms* parms, char* cluster, int queryCmd, const char* schedd, ReturnData** last)
{
    return send_remote(parms, cluster, last, true, queryCmd, schedd);
}
