// Checkpoint updates for a command of another cluster: RemoteCkptUpdate (146) from the job's
// schedd to the schedd named as the update-return host of the order's remote part, and that
// schedd's answer back to the command's cluster (a CkptReturnData through sendReturnData).
#include <cerrno>
#include <ctime>

#include "ckpt_transactions.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/peer_identity.h"
#include "qvapi/remote_cmd_parms.h"
#include "run_state.h"
#include "stream.h"

namespace {

// Carries checkpoint updates between schedds when the waiting command belongs to another cluster.
// The sending half copies an update, attaches the remote part of the order and queues it to the
// update-return host. The receiving half takes it only from a schedd on a configured schedd host,
// acknowledges it and turns it into a CkptReturnData. The remote part has to travel with the
// update, because the receiver takes the command's host, port and cluster from it.
const char* const kLabel = "ScheddRemoteCkptUpdate";

}  // namespace

// ---- sending ----

bool qm_ckpt_update_remote(CkptUpdateData* update, const RemoteCmdParms* remote)
{
    // A null remote part becomes an empty host name and ends in the same failure as an unknown
    // machine: false is returned and nothing is queued.
    const string host = remote != nullptr ? remote->updatereturnhost : string();
    Machine* m = host.empty() ? nullptr : Machine::get_machine(host.data());
    QvMachine* q = dynamic_cast<QvMachine*>(m);
    if (q == nullptr) {
        // A machine can be found that is not a QvMachine. Its reference is then released through
        // m, as q is null.
        if (m != nullptr)
            m->rel_ref("qm_ckpt_update_remote");
        dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
                 update->step_id.data(), host.data());
        return false;
    }
    // The transaction sends later, when the caller may already have released its update, as
    // sendStartError does right after this call. It therefore gets a copy of its own.
    CkptUpdateData* copy = new CkptUpdateData();
    copy->get_ref("qm_ckpt_update_remote");
    copy->copyEvent(*update);
    copy->setRemoteParms(remote);
    // The constructor takes its own reference on the copy, so the release that follows does not
    // free it.
    q->queueStreamSchedd(new RemoteCkptUpdateOutboundTransaction(copy));
    copy->rel_ref("qm_ckpt_update_remote");
    q->rel_ref("qm_ckpt_update_remote");
    return true;
}

RemoteCkptUpdateOutboundTransaction::RemoteCkptUpdateOutboundTransaction(CkptUpdateData* d)
    : OutboundTransAction(146, 1), data(d), retries(0), retryLimit(3), result(0)
{
    sender_kind = 2;
    receiver_kind = 2;
    if (data != nullptr)
        data->get_ref("RemoteCkptUpdateOutboundTransaction");
}

RemoteCkptUpdateOutboundTransaction::~RemoteCkptUpdateOutboundTransaction()
{
    if (data != nullptr)
        data->rel_ref("RemoteCkptUpdateOutboundTransaction");
}

void RemoteCkptUpdateOutboundTransaction::do_command()
{
    status = 0;
    if (stream == nullptr || data == nullptr)
        return;
    QvStream& s = *stream;
    s.encode();
    Element* e = data;
    if (!s.route(e) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Cannot send RemoteCkptUpdate (%s) to %s, errno=%d.\n", data->step_id.data(),
                 data->eventName(), getQueueMachineName().data(), errno);
        return;
    }
    s.decode();
    int reply = 0;
    if (!s.route(reply))
        return;
    s.skiprecord();
    // Any answer that can be read counts as delivered, whatever its value, unlike the order to the
    // startd, which needs a 1.
    result = reply;
    status = 1;
}

_reinit_rc RemoteCkptUpdateOutboundTransaction::reInit(int)
{
    // The first three failures ask for another try. The fourth makes retries 4, which is also the
    // number of attempts logged, and the update is dropped.
    if (++retries <= retryLimit)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS, "%s RemoteCkptUpdate (%s) to %s given up after %d attempts.\n",
             data != nullptr ? data->step_id.data() : "", data != nullptr ? data->eventName() : "",
             getQueueMachineName().data(), retries);
    return REINIT_GIVE_UP;
}

// ---- RemoteCkptUpdate (146) ----

void ScheddRemoteCkptUpdateInboundTransaction::do_command()
{
    dprintfx(D_TESSEL, "(TESSEL) ScheddRemoteCkptUpdateInbound::do_command:Receiving CkptUpdate data.\n");
    dprintfx(D_PERF, "@@@ RemoteCkptUpdate\n");
    const PeerIdentity* who = qm_caller_identity();
    // The sender is judged before any of the update is decoded, so a refused peer gets no
    // acknowledgement.
    if (!qm_from_schedd_host(who)) {
        dprintfx(D_ALWAYS, "RemoteCkptUpdate (146) from %s refused: not a schedd of a schedd host.\n",
                 who != nullptr ? who->machine.data() : "an unknown peer");
        status = 0;
        return;
    }
    QvStream& s = *stream;
    s.decode();
    Element* e = nullptr;
    CkptUpdateData* u = Element::route_decode(s, e) ? dynamic_cast<CkptUpdateData*>(e) : nullptr;
    if (u == nullptr) {
        // Decoding can leave an object behind although it failed, or deliver an element of another
        // type; both are discarded here.
        if (e != nullptr)
            Element::discard(e);
        dprintfx(D_ALWAYS,
                 "(TESSEL) ScheddRemoteCkptUpdateInbound::do_command: Could not receive checkpoint update data, "
                 "errno=%d.\n",
                 errno);
        status = 0;
        return;
    }
    u->get_ref(kLabel);
    dprintfx(D_TESSEL, "(TESSEL) ScheddRemoteCkptUpdateInbound::do_command: %s Received CkptUpdate, event = %s.\n",
             u->step_id.data(), u->eventName());
    s.encode();
    int one = 1;
    // The sender treats a missing answer as a failed attempt and may send the update again. It is
    // not passed on in that case, so the command does not get it twice.
    if (!s.route(one) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS,
                 "(TESSEL) ScheddRemoteCkptUpdateInbound::do_command: Could not send ack after receiving checkpoint "
                 "update data, errno=%d.\n",
                 errno);
        status = 0;
        u->rel_ref(kLabel);
        return;
    }
    dprintfx(D_TESSEL, "(TESSEL) ScheddRemoteCkptUpdateInbound::do_command: Call skiprecord.\n");
    s.decode();
    // The result only sets the status. The update is passed on either way, because the
    // acknowledgement has already gone out.
    status = s.skiprecord();
    sendCkptUpdateData(u);
    u->rel_ref(kLabel);
}

void ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData(CkptUpdateData* update)
{
    dprintfx(D_TESSEL, "(TESSEL) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Send CkptUpdate back to "
             "waiting command.\n");
    RemoteCmdParms* remote = update->remote_parms;
    if (remote == nullptr) {
        dprintfx(D_ALWAYS, "%s RemoteCkptUpdate (%s) without the remote part of its order; dropped.\n",
                 update->step_id.data(), update->eventName());
        return;
    }
    CkptReturnData* reply = new CkptReturnData();
    reply->get_ref(kLabel);
    reply->fromUpdate(*update);
    reply->flags = 1;
    reply->rc = 0;
    // The return address comes from the remote part, not from the connection: the peer here is the
    // job's schedd, while the command waits on origcmdhost.
    reply->desthostname = remote->origcmdhost;
    reply->socketport = remote->socketport;
    reply->origcluster = remote->origcluster;
    reply->timestamp = static_cast<int>(time(nullptr));
    dprintfx(D_TESSEL, "(TESSEL) %s CkptUpdate %s (result %d) for %s port %d: %s\n", reply->step_id.data(),
             update->eventName(), reply->return_code, reply->desthostname.data(), reply->socketport,
             reply->error_text.data());
    dprintfx(D_TESSEL, "(TESSEL) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Call sendReturnData to "
             "send return data to the local outbound Schedd. OrigClusterName = %s, LocalOutboundSchedd = %s\n",
             remote->origcluster.data(), remote->localoutboundschedd.data());
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 54, 12,
                 "The remote Schedd %s is returning a CkptUpdate to the local outbound Schedd.\n",
                 remote->localoutboundschedd.data());
    reply->messages += text;
    // The local outbound schedd is passed separately, since the address fields set above name only
    // the command's host, port and cluster.
    if (QvNetProcess::theQvNetProcess != nullptr)
        QvNetProcess::theQvNetProcess->sendReturnData(reply, remote->origcluster, remote->localoutboundschedd);
    reply->rel_ref(kLabel);
}
