// User commands across clusters: RemoteCmd (135) and the forwarding ScheddRemoteCmd (142) at
// the outbound schedd, ScheddRemoteCmd (142) at the inbound schedd, and RemoteReturnCmd (136)
// back at the outbound schedd (remote_cmd_transactions.h).
#include <pwd.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "inbound_transactions.h"
#include "job_move_transactions.h"
#include "net_process.h"
#include "qm_daemon.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/cancel_parms.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/commands.h"
#include "qvapi/hold_parms.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/mcluster_services.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/modify_parms.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/remote_return.h"
#include "qvapi/step_request_parms.h"
#include "qvapi/submit_return.h"
#include "qvapi/thread.h"
#include "remote_cmd_transactions.h"
#include "remote_query_transactions.h"
#include "stream.h"

namespace {

// Null when there is no origin thread, no current thread or no identity on it. The users of this
// result test for null and treat it as a refusal.
const PeerIdentity* caller()
{
    Thread* t = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    return t != nullptr ? t->identity : nullptr;
}

// The pointer belongs to the machine object's own name, so callers copy it or use it at once.
// Without a process or a local machine the result is "", so it can go straight into a %s.
const char* my_machine()
{
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    return p != nullptr && p->local_machine != nullptr ? p->local_machine->name.data() : "";
}

// Failures found after the ack has gone out reach the user this way, as return data for the
// waiting command and not over the stream. Without a process object or a remote part nothing is
// sent, and the caller is not told.
void answer(RemoteCmdParms* r, int returnKind, int cmd, int rc, const string& text)
{
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    if (p != nullptr && r != nullptr)
        p->sendCmdReturnData(r, returnKind, 1, cmd, rc, text);
}

int send_int(QvStream& s, int v)
{
    // Sets the direction itself, because callers have just been decoding. The result is 1 only
    // when both the value and the end of its record went out; several callers store it directly as
    // the transaction's status.
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

// One parameter record with its remote part; null when none could be read.
CmdParms* read_parms(QvStream& s)
{
    s.decode();
    Element* e = nullptr;
    CmdParms* p = nullptr;
    {
        // The guard lives for this block only, so it covers the decoding and is gone before the
        // record is used.
        QvMachine::ClosedRegistry closed;
        if (Element::route_decode(s, e))
            p = dynamic_cast<CmdParms*>(e);
    }
    // Three cases end here: an object of another class, a command record without its remote part,
    // and a record whose end cannot be skipped. The discard takes e and not p, because after a
    // failed cast p is null while e still points to the decoded object.
    if (p == nullptr || p->remote_parms == nullptr || !s.skiprecord()) {
        Element::discard(e);
        return nullptr;
    }
    // This reference is the caller's. Both do_command methods that call this give it back on each
    // path after a successful read, including those where a transaction has taken the record over
    // with a reference of its own.
    p->get_ref("read_parms");
    return p;
}

// The login name of uid here ("" when none).
std::string login_of(uid_t uid)
{
    // The lookup gets the address of buf, so the free below uses the variable as the call left it.
    // pw_name points into that buffer and is copied before the free. A failed allocation or lookup
    // gives "", which cannot equal the non-empty user name the caller compares it with.
    struct passwd pw;
    char* buf = static_cast<char*>(malloc(1024));
    std::string name;
    if (buf != nullptr && getpwuid_qv(uid, &pw, &buf, 1024) == 0)
        name = pw.pw_name;
    free(buf);
    return name;
}

bool listed(const Vector<string>& hosts, const string& machine)
{
    // Uses the host name comparison and not plain string equality. An empty list gives false, so a
    // cluster with no outbound hosts configured has no accepted sender.
    for (int i = 0; i < hosts.size(); i++)
        if (qv_hostname_compare(hosts[i].data(), machine.data()) == 0)
            return true;
    return false;
}

}  // namespace

string makeQueryDebugHeader(RemoteCmdParms* r)
{
    string out;
    if (r == nullptr)
        return out;
    // The last hop is printed only when the job's schedd is known. Command host n1, cluster A with
    // schedd s1 and cluster B with schedd s2 give "[n1]->[A:s1]->[B:s2]"; a job schedd s3 adds
    // "->[s3]".
    if (r->jobschedd.empty())
        dprintfToBuf(out, D_ALWAYS | D_NOHEADER, "[%s]->[%s:%s]->[%s:%s]", r->origcmdhost.data(),
                     r->origcluster.data(), r->localoutboundschedd.data(), r->remotecluster.data(),
                     r->remoteinboundschedd.data());
    else
        dprintfToBuf(out, D_ALWAYS | D_NOHEADER, "[%s]->[%s:%s]->[%s:%s]->[%s]", r->origcmdhost.data(),
                     r->origcluster.data(), r->localoutboundschedd.data(), r->remotecluster.data(),
                     r->remoteinboundschedd.data(), r->jobschedd.data());
    return out;
}

// ---- RemoteCmd (135) at the outbound schedd ----

void RemoteCmdInboundTransaction::do_command()
{
    qm_record_served(this, "RemoteCmdInboundTransaction");
    dprintfx(D_PERF, "@@@ RemoteCmd\n");
    QvStream& s = *stream;
    CmdParms* p = read_parms(s);
    if (p == nullptr) {
        dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdInbound: Cannot receive command parameters.\n");
        // status takes the result of sending the ack, not of the command: a record that could not
        // be read still ends with status 1 when the -1 went out.
        status = send_int(s, -1);
        if (!status)
            dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdInbound: Error sending ack to command process.\n");
        return;
    }
    const char* label = "RemoteCmdInboundTransaction";
    // Only a command of this cluster, for the user who runs it.
    const PeerIdentity* who = caller();
    // The uid and the name in the record must both belong to the caller. A record with uid 501 and
    // name ann passes only if the connected peer is uid 501 and the password database here calls
    // 501 ann; the same uid with name bob is refused. An empty name is refused before the lookup,
    // so the "" of an unknown uid cannot match it.
    bool mine = who != nullptr && who->authenticated && who->transport == PEER_TRANSPORT_TCP &&
                PeerIdentity::isClientKind(who->kind) && who->userMatches(static_cast<uid_t>(p->uid)) &&
                !p->user_name.empty() && login_of(static_cast<uid_t>(p->uid)) == p->user_name.data();
    if (!mine) {
        dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdInbound: command of user %s (uid %d) refused: not the caller's "
                           "identity.\n",
                 p->user_name.data(), p->uid);
        status = send_int(s, -1);
        p->rel_ref(label);
        return;
    }
    dprintfx(D_TESSEL, "(TESSEL)RemoteCmdInbound: sub_type = %d.\n", p->sub_type());
    // The ack confirms only that the record was accepted. It goes out before the target cluster is
    // looked up, so the failures below are sent through answer() and not as another ack.
    status = send_int(s, 0);
    if (!status)
        dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdInbound: Error sending ack to command process.\n");
    RemoteCmdParms* r = p->remote_parms;
    string target = r->remotecluster;
    // Set before the record is forwarded, so that the inbound schedd receives the name of the
    // schedd that sent it; makeQueryDebugHeader prints it as part of the route.
    r->localoutboundschedd = my_machine();
    SimpleVector<QvMachine*> list;
    string why;
    if (getRemoteInboundScheddList(target, list, why) != 0) {
        string text = string::format("RemoteCmd: %s.\n", why.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "virtual void RemoteCmdInboundTransaction::do_command()", text.data());
        answer(r, 1, -9, -2, text);
        p->rel_ref(label);
        return;
    }
    // A lookup that succeeds can still find no machine. That case has to be settled here, because
    // list[0] is read below without a further test.
    if (list.size() == 0) {
        string text;
        dprintfToBuf(text, D_NOHEADER | D_NLS, 1, 139,
                     "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n", "RemoteCmd",
                     target.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "virtual void RemoteCmdInboundTransaction::do_command()", text.data());
        answer(r, 1, -9, -2, text);
        p->rel_ref(label);
        return;
    }
    dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdInbound: got remote inboundScheddList = %s.\n", list[0]->name.data());
    // The constructor takes its own reference to the record and to each machine. Only after that
    // may the references from read_parms and from the lookup be given back.
    RemoteCmdOutboundTransaction* t = new RemoteCmdOutboundTransaction(p, list);
    // Taken out of the list before the references are released; the pointer stays valid because
    // the transaction now holds this machine too.
    QvMachine* first = list[0];
    for (int i = 0; i < list.size(); i++)
        list[i]->rel_ref("getRemoteInboundScheddList");
    p->rel_ref(label);   // the transaction holds its own
    first->queueStreamSchedd(t);
}

// ---- the outbound transactions that carry a record ----

RemoteParmsOutboundTransaction::RemoteParmsOutboundTransaction(int code, CmdParms* p, int limit)
    : OutboundTransAction(code, 1), parms(p), try_limit(limit)
{
    // The default for records that go to another schedd. Transactions for the central manager
    // overwrite it with PEER_KIND_CM after construction and before they are queued.
    receiver_kind = PEER_KIND_SCHEDD;
    if (parms != nullptr)
        parms->get_ref("RemoteParmsOutboundTransaction");
}

// Pairs with the reference taken in the constructor. Because of it the creator can drop its own
// reference before queuing, and a successor made in reInit can share the same record.
RemoteParmsOutboundTransaction::~RemoteParmsOutboundTransaction()
{
    if (parms != nullptr)
        parms->rel_ref("RemoteParmsOutboundTransaction");
}

RemoteCmdOutboundTransaction::RemoteCmdOutboundTransaction(CmdParms* p, const SimpleVector<QvMachine*>& list)
    : RemoteParmsOutboundTransaction(142, p, 3)
{
    // The list is copied with one reference for each machine, so the caller's list may be released
    // afterwards. reInit depends on this too: it builds the successor from this object's list, and
    // both then hold the machines independently.
    for (int i = 0; i < list.size(); i++) {
        list[i]->get_ref("RemoteCmdOutboundTransaction");
        machines.insert(list[i]);
    }
}

RemoteCmdOutboundTransaction::~RemoteCmdOutboundTransaction()
{
    for (int i = 0; i < machines.size(); i++)
        machines[i]->rel_ref("RemoteCmdOutboundTransaction");
    machines.clear();
}

void RemoteCmdOutboundTransaction::do_command()
{
    // Stays 0 on each path that ends before an ack has been read, which marks the attempt as not
    // completed. Each run starts again with the whole record.
    status = 0;
    if (stream == nullptr)
        return;
    QvStream& s = *stream;
    s.encode();
    Element* e = parms;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdOutbound::do_command: Cannot send CmdParms for RemoteCmd.\n");
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdOutbound: Error sending endofrecord.\n");
        return;
    }
    s.decode();
    int ack = 0;
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdOutbound: Cannot receive acknowledgement. Will retry.\n");
        return;
    }
    // A readable ack completes the exchange even when it reports an error. The peer has received
    // the record and refused it, so the user gets an answer below.
    status = 1;
    if (ack == 0)
        return;
    dprintfx(D_ALWAYS, "(TESSEL) RemoteCmdOutbound: Received ack %d indicating an error from the remote inbound "
                       "Schedd.\n",
             ack);
    string text;
    // 2 is what ScheddRemoteCmdInboundTransaction sends when the sender is not an outbound host of
    // the named cluster or the receiver is not an inbound machine for it. Other nonzero values,
    // such as the -1 for an unreadable record, get the general text.
    if (ack == 2) {
        dprintfToBuf(text, D_NOHEADER | D_NLS, 1, 138,
                     "%1$s: 2512-258 Remote Schedd %2$s is not configured as an inbound_hosts for this cluster.\n",
                     "RemoteCmd", my_machine());
    } else {
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 26,
                     "%s2539-851 An error occurred processing the remote command in this cluster.\n", "RemoteCmd: ");
    }
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "virtual void RemoteCmdOutboundTransaction::do_command()", text.data());
    answer(parms->remote_parms, 1, -9, -2, text);
}

_reinit_rc RemoteCmdOutboundTransaction::reInit(int)
{
    // Counts before comparing. With the limit of 3, the calls that make tries 1, 2 and 3 ask for a
    // retry and the one that makes it 4 goes on below: the first attempt and three retries, the
    // four that the trace line prints.
    if (++tries <= try_limit)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS, "(TESSEL)RemoteCmdOutbound: Tried to send remote command to the remote inbound Schedd %d "
                       "times. Giving up.\n",
             tries);
    // With two machines, word 0 gives next 1, which is still in the list, so a successor is
    // queued. That successor gets next 2, which is past the end, and goes on to answer the user.
    int next = word + 1;
    if (next < machines.size()) {
        // The next inbound schedd takes the record over, with four attempts of its own.
        RemoteCmdOutboundTransaction* t = new RemoteCmdOutboundTransaction(parms, machines);
        // Must be set before queuing. A new transaction starts with word 0, and without this line
        // it would go through the list from the beginning again, without end.
        t->word = next;
        machines[next]->queueStreamSchedd(t);
        return REINIT_GIVE_UP;
    }
    // Reached only by the transaction for the last machine in the list, so the user hears once
    // that no inbound schedd could be reached, not once for each machine.
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 27,
                 "%s2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster %s.\n",
                 "RemoteCmd: ", parms->remote_parms->remotecluster.data());
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "virtual _reinit_rc RemoteCmdOutboundTransaction::reInit(int)", text.data());
    answer(parms->remote_parms, 1, -9, -2, text);
    return REINIT_GIVE_UP;
}

// ---- ScheddRemoteCmd (142) at the inbound schedd ----

int ScheddRemoteCmdInboundTransaction::commandFilter()
{
    // Judges only what the connection itself shows. Which cluster the sender speaks for is claimed
    // in the record, so do_command tests that after reading it. A missing identity gives 1, like a
    // wrong transport or kind.
    const PeerIdentity* who = caller();
    return who != nullptr && who->authenticated && who->transport == PEER_TRANSPORT_TLS &&
                   who->kind == PEER_KIND_SCHEDD
               ? 0
               : 1;
}

void ScheddRemoteCmdInboundTransaction::do_command()
{
    qm_record_served(this, "ScheddRemoteCmdInboundTransaction");
    dprintfx(D_PERF, "@@@ ScheddRemoteCmd\n");
    const char* label = "ScheddRemoteCmdInboundTransaction";
    QvStream& s = *stream;
    CmdParms* p = read_parms(s);
    if (p == nullptr) {
        dprintfx(D_ALWAYS, "(TESSEL)ScheddRemoteCmdInbound: Cannot receive command parameters.\n");
        if (!send_int(s, -1))
            dprintfx(D_ALWAYS, "(TESSEL)ScheddRemoteCmdInbound: Error sending ack to command process.\n");
        return;
    }
    RemoteCmdParms* r = p->remote_parms;
    int kind = p->sub_type();
    dprintfx(D_TESSEL, "(TESSEL)ScheddRemoteCmdInbound: sub_type = %d.\n", kind);
    string origin = r->origcluster;
    dprintfx(D_TESSEL, "(TESSEL) ScheddRemoteCmdInbound: Checking if I am an inbound Schedd for the issuing "
                       "command's cluster %s.\n",
             origin.data());
    // The sender must be an outbound schedd of the cluster the record names, and that
    // cluster the sender's own.
    const PeerIdentity* who = caller();
    bool sender = false;
    QvMCluster* local = qv_local_mcluster();
    // An empty cluster name is not looked up. c then stays null, sender stays false and the
    // command is refused with ack 2. c carries a reference of its own, which is why local can be
    // released before c is used.
    QvMCluster* c = local != nullptr && !origin.empty() ? local->getRemoteCluster(origin) : nullptr;
    if (local != nullptr)
        local->rel_ref(label);
    if (c != nullptr) {
        // The cluster in the peer's identity must be the one the record names, ignoring case, and
        // its machine must be in that cluster's outbound_hosts. A schedd of cluster B that sends a
        // record naming cluster A fails here even if A is configured.
        sender = who != nullptr && strcasecmp(who->cluster.data(), origin.data()) == 0 &&
                 listed(c->outbound_hosts, who->machine);
        c->rel_ref(label);
    }
    QvNetProcess* np = QvNetProcess::theQvNetProcess;
    QvMachine* me = np != nullptr ? np->local_machine : nullptr;
    // Both directions are checked: the sender against the outbound hosts, this machine against the
    // inbound ones. Passing this test also proves that np is not null, since me came from it, and
    // the queueNegotiator calls below rely on that.
    if (!sender || me == nullptr || !me->amIInboundMachine(origin)) {
        dprintfx(D_ALWAYS, "(TESSEL) ScheddRemoteCmdInbound: This machine %s is not configured to receive remote "
                           "command from cluster %s\n",
                 my_machine(), origin.data());
        if (!sender)
            dprintfx(D_ALWAYS, "(TESSEL) ScheddRemoteCmdInbound: %s is no outbound Schedd of cluster %s.\n",
                     who != nullptr ? who->machine.data() : "?", origin.data());
        status = send_int(s, 2);
        p->rel_ref(label);
        return;
    }
    dprintfx(D_TESSEL, "(TESSEL)ScheddRemoteCmdInbound: Send ack = %d\n", 0);
    status = send_int(s, 0);
    if (!status)
        dprintfx(D_ALWAYS, "(TESSEL) ScheddRemoteCmdInbound: Error sending ack to outbound Schedd.\n");
    // Runs after the ack and before the switch, so each kind of command goes on with the user
    // resolved for this cluster. On a nonzero result the mapper has already answered the command,
    // so only the record is released.
    if (RemoteCmdUserMapper(p) != 0) {
        p->rel_ref(label);
        return;
    }
    // The cancel, hold and priority cases only fill in these two and leave the switch for the
    // shared sending code at the end. The other cases queue or start their own work and return.
    int code = 0;
    const char* what = nullptr;
    switch (kind) {
    case QV_SUBTYPE_CANCEL_PARMS:
    case QV_SUBTYPE_HOLD_PARMS: {
        bool cancel = kind == QV_SUBTYPE_CANCEL_PARMS;
        // A reference into the record, not a copy: the names adjusted in the loop are the ones
        // that travel on with p. The casts depend on sub_type() agreeing with the class of the
        // object.
        Vector<string>& hosts = cancel ? static_cast<QvCancelParms*>(p)->hosts : static_cast<QvHoldParms*>(p)->hosts;
        for (int i = 0; i < hosts.size(); i++)
            adjustHostName(hosts[i]);
        if (RemoteCmdUserListMapper(p) != 0) {
            p->rel_ref(label);
            return;
        }
        code = cancel ? 39 : 40;
        what = cancel ? "cancel" : "hold";
        break;
    }
    case QV_SUBTYPE_PRIO_PARMS:
        // (The cast also keeps the record's codec in this program.)
        if (dynamic_cast<QvPrioParms*>(p) == nullptr) {
            p->rel_ref(label);
            return;
        }
        code = 38;
        what = "prio";
        break;
    case QV_SUBTYPE_MODIFY_PARMS: {
        dprintfx(D_ALWAYS, "(TESSEL) ScheddRemoteCmdInbound::do_command: Sending ModifyCmdOutboundTransaction to CM "
                           "for modify request.\n");
        ModifyCmdOutboundTransaction* t = new ModifyCmdOutboundTransaction(p);
        t->receiver_kind = PEER_KIND_CM;
        // The transaction already holds the record, so this reference can go before the queuing.
        // From here on p is used only through t.
        p->rel_ref(label);
        if (np->queueNegotiator(t) == 0)
            dprintfx(D_ALWAYS, "(TESSEL) ScheddRemoteCmdInbound: the central manager's queue refused the modify "
                               "request.\n");
        return;
    }
    case 83: {
        // The job's schedd (named by the other cluster) carries the order out; its updates
        // come back through this schedd.
        r->remoteinboundschedd = my_machine();
        r->updatereturnhost = my_machine();
        dprintfx(D_ALWAYS, "(TESSEL) ScheddRemoteCmdInbound::do_command: Sending CkptCmdOutboundTransaction to Schedd "
                           "for checkpoint request.\n");
        // The name comes from the other cluster, so finding a machine is not enough: one that
        // belongs to a named cluster is not local and is rejected as well. For that reason m can
        // be set in the failure branch and has to be released there.
        QvMachine* m = r->jobschedd.empty() ? nullptr : QvMachine::locate(r->jobschedd.data());
        if (m == nullptr || !qv_machine_cluster(m->name).empty()) {
            dprintfx(D_ALWAYS, "(TESSEL)ScheddRemoteCmdInbound: Cannot get job Schedd name.\n");
            dprintfx(D_ALWAYS, "(TESSEL)ScheddRemoteCmdInbound::do_command:  Cannot get job Schedd name, send return "
                               "data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = "
                               "%s\n",
                     r->origcmdhost.data(), r->socketport, r->origcluster.data());
            string text;
            dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 21,
                         "%s2539-846 A host name is missing from the remote checkpoint request in cluster %s.\n",
                         "RemoteCmd: ", r->remotecluster.data());
            answer(r, 0, 135, -9, text);
            if (m != nullptr)
                m->rel_ref(label);
            p->rel_ref(label);
            return;
        }
        dprintfx(D_ALWAYS, "(TESSEL) ScheddRemoteCmdInbound::do_command: queuing transaction to schedd\n");
        CkptCmdOutboundTransaction* t = new CkptCmdOutboundTransaction(p);
        // Queued while this method still holds its reference to m; that one and the record's are
        // given back only afterwards.
        m->queueStreamSchedd(t);
        m->rel_ref(label);
        p->rel_ref(label);
        return;
    }
    case QV_SUBTYPE_QUERY_PARMS: {
        // A query: the record's query command code says which (remote_queries.cpp).
        QueryParms* q = static_cast<QueryParms*>(p);
        for (int i = 0; i < q->lists[2].size(); i++)
            adjustHostName(q->lists[2][i]);
        r->remoteinboundschedd = my_machine();
        // Only query command 31 has its user list mapped. For other codes the left side is false
        // and the mapper is not called.
        if (r->querycmd == 31 && RemoteCmdUserListMapper(p) != 0) {
            p->rel_ref(label);
            return;
        }
        // Gets both the query and its remote part, which belongs to the same record, so p is kept
        // until the call returns.
        qm_remote_query(q, r);
        p->rel_ref(label);
        return;
    }
    default:
        dprintfx(D_ALWAYS, "(TESSEL)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n", kind);
        p->rel_ref(label);
        return;
    }
    dprintfx(D_ALWAYS, "(TESSEL) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for %s "
                       "request.\n",
             what);
    // Code is 38, 39 or 40 at this point. The constructor takes its own reference to the record,
    // which is why p can be released before the transaction is queued.
    UserCmdOutboundTransaction* t = new UserCmdOutboundTransaction(code, p);
    t->receiver_kind = PEER_KIND_CM;
    p->rel_ref(label);
    if (np->queueNegotiator(t) == 0)
        dprintfx(D_ALWAYS, "(TESSEL) ScheddRemoteCmdInbound: the central manager's queue refused the %s request.\n",
                 what);
}

// ---- RemoteReturnCmd (136) at the outbound schedd ----

int RemoteReturnInboundTransaction::commandFilter()
{
    // Also requires a named cluster that is not the local one, which the filter for 142 leaves to
    // its do_command. Here do_command does not look at the sender's identity again, so the whole
    // test of the sender is this one.
    const PeerIdentity* who = caller();
    return who != nullptr && who->authenticated && who->transport == PEER_TRANSPORT_TLS &&
                   who->kind == PEER_KIND_SCHEDD && !who->cluster.empty() && !isThisMyLocalCluster(who->cluster)
               ? 0
               : 1;
}

void RemoteReturnInboundTransaction::do_command()
{
    qm_record_served(this, "RemoteReturnInboundTransaction");
    const char* name = "RemoteReturnInboundTransaction::do_command";
    dprintfx(D_SCHEDD | D_TESSEL, "(TESSEL) %s: Received RemoteReturnCmd.\n", name);
    QvStream& s = *stream;
    s.decode();
    Element* e = nullptr;
    ReturnData* d = nullptr;
    {
        QvMachine::ClosedRegistry closed;
        if (Element::route_decode(s, e))
            d = dynamic_cast<ReturnData*>(e);
    }
    // The acks of this exchange run opposite to those of the commands above: 0 says the answer
    // could not be read and 1 says it was received, while 0 means acceptance for 135 and 142.
    if (d == nullptr || !s.skiprecord()) {
        Element::discard(e);
        dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot returnData object.\n", name);
        if (!send_int(s, 0))
            dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending ack = %d.\n", name, 0);
        return;
    }
    // Held to the end of the method, because the record is still read after it has been passed on
    // to the command.
    d->get_ref(name);
    dprintfx(D_TESSEL, "(TESSEL) ReturnData data members: rc = %d, desthostname = %s socketport = %d type = %d, cmd = "
                       "%d flags = %d timestamp = %d\nmessages = %s\n",
             d->rc, d->desthostname.data(), d->socketport, d->type, d->cmd, d->flags, d->timestamp,
             d->messages.data());
    // Sent before the answer is delivered, so it tells the other schedd that the answer arrived
    // here, not that the command received it.
    status = send_int(s, 1);
    if (!status)
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending ack %d.\n", name, 1);
    dprintfx(D_TESSEL, "(TESSEL) %s: Sending return data to host %s.\n", name, d->desthostname.data());
    // Only to a command of this cluster, at a port a command can have.
    QvMachine* m = d->desthostname.empty() ? nullptr : QvMachine::locate(d->desthostname.data());
    // A machine of another cluster can also be located by name; only one without a cluster part
    // counts as local. In both cases a located machine is released below.
    bool here = m != nullptr && qv_machine_cluster(m->name).empty();
    if (!here) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Could not obtain machine object for host %s.\n", name,
                 d->desthostname.data());
    } else if (d->socketport < 1024 || d->socketport > 65535) {
        // Ports below 1024 are reserved for privileged programs and those above 65535 do not
        // exist. Port 1023 or 70000 is dropped here, while 1024 and 65535 are still accepted.
        dprintfx(D_ALWAYS, "(TESSEL) %s: port %d of host %s is not a command's port; answer dropped.\n", name,
                 d->socketport, d->desthostname.data());
    } else {
        qv_return_to_command(d, 136);
    }
    if (m != nullptr)
        m->rel_ref(name);
    // The final answer of a move: the schedd that held the job removes or releases it.
    SubmitReturnData* moved = dynamic_cast<SubmitReturnData*>(d);
    // Stands outside the branches above, so the move is completed even when the answer could not
    // be delivered, for example because its host is unknown. The cast result is tested because cmd
    // and flags alone do not prove that the record carries a job id.
    if (d->cmd == 143 && d->flags == 1 && moved != nullptr) {
        string id = moved->job_id;
        // The last dot separates the job number from the host, which may contain dots itself:
        // "n1.site.57" gives the home "n1.site". An id without a dot gives an empty home.
        const char* dot = strrchr(id.data(), '.');
        string home = dot != nullptr ? id.substr(0, static_cast<int>(dot - id.data())) : string();
        qm_report_moved_job(id, d->rc, home);
    }
    d->rel_ref(name);
}
