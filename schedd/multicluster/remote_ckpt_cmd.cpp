// A checkpoint order of another cluster's user carried out in this cluster: the inbound
// schedd hands it to the schedd that holds the job (CkptCmdOutboundTransaction, 94).
#include <cerrno>

#include "ckpt_parms.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/remote_cmd_parms.h"
#include "remote_cmd_transactions.h"
#include "stream.h"

namespace {

// Delivers a checkpoint order to another schedd and reports the outcome to the remote command that
// asked for it. do_command makes one attempt: it sends the parms, waits for an acknowledgement and
// sets status to 1 only when that arrives. reInit counts the failures and either asks for a retry
// or gives up. Both report through answer, which does nothing when the net process or the remote
// parms are missing.
void answer(RemoteCmdParms* r, int rc, const string& text)
{
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    if (p != nullptr && r != nullptr)
        p->sendCmdReturnData(r, 0, 1, 135, rc, text);
}

// Gives "" for parms of another type, so the log lines can still be written. The pointer belongs
// to the parms and is good only while they live.
const char* step_of(CmdParms* p)
{
    CkptParms* c = dynamic_cast<CkptParms*>(p);
    return c != nullptr ? c->step_id.data() : "";
}

}  // namespace

void CkptCmdOutboundTransaction::do_command()
{
    status = 0;
    if (stream == nullptr)
        return;
    CkptParms* c = dynamic_cast<CkptParms*>(parms);
    const char* id = step_of(parms);
    dprintfx(D_TESSEL, "(TESSEL)CkptCmdOutboundTransaction::do_command: %s Sending checkpoint order (%s).\n", id,
             c != nullptr ? c->typeName() : "UNKNOWN");
    // Cleared for each attempt, so a retry does not keep the -1 of the one before.
    word = 0;
    QvStream& s = *stream;
    s.encode();
    Element* e = parms;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, "(TESSEL)CkptCmdOutbound: %s Could not send ckpt parms for checkpoint order, errno=%d.\n",
                 id, errno);
        word = -1;
        return;
    }
    int ack = 0;
    // The stream is turned round to decode only when the record went out; otherwise there is no
    // answer to wait for.
    bool got = s.endofrecord(TRUE);
    if (got) {
        s.decode();
        got = s.route(ack) && s.skiprecord();
    }
    if (!got) {
        dprintfx(D_ALWAYS, "(TESSEL)CkptCmdOutbound: %s Could not receive ack after sending checkpoint order, "
                           "errno=%d.\n",
                 id, errno);
        word = -1;
        return;
    }
    // The arrival of the acknowledgement decides success; its value is only logged.
    status = 1;
    RemoteCmdParms* r = parms->remote_parms;
    dprintfx(D_TESSEL, "(TESSEL) CkptCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
    // With the flag set the order's own progress answers the command later.
    if (c == nullptr || c->reply_word != 0)
        return;
    dprintfx(D_TESSEL, "(TESSEL)CkptCmdOutboundTransaction: SendReturnData to send  return data to the local "
                       "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s, "
                       "transaction_return_code = %d\n",
             r->origcmdhost.data(), r->socketport, r->origcluster.data(), word);
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 54, 14,
                 "The remote command has been sent to the Schedd in cluster %s.\n", r->remotecluster.data());
    dprintfx(D_TESSEL, "(TESSEL) %s: %s", "virtual void CkptCmdOutboundTransaction::do_command()", text.data());
    // Result 0 says that the order was delivered, not that the checkpoint has been taken.
    answer(r, 0, text);
}

_reinit_rc CkptCmdOutboundTransaction::reInit(int)
{
    const char* id = step_of(parms);
    ++tries;
    dprintfx(D_ALWAYS, "(TESSEL)CkptCmdOutboundTransaction::reInit: %s Unable to send checkpoint request.\n", id);
    // Equality still retries: with a limit of 5, counting from 0, the sixth call gives up.
    if (tries <= try_limit)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS, "(TESSEL)CkptCmdOutboundTransaction::reInit: %s Tried to send remote request to Schedd %d "
                       "times. Giving up.\n",
             id, tries);
    word = -1;
    RemoteCmdParms* r = parms->remote_parms;
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 6, 14,
                 "%1$s: 2512-839 Request to checkpoint job step %2$s failed because the checkpoint order cannot be "
                 "sent to the %3$s on node %4$s.\n",
                 "CkptCmd", id, "Schedd", r->remoteinboundschedd.data());
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "virtual _reinit_rc CkptCmdOutboundTransaction::reInit(int)", text.data());
    // The command hears of a failure only here, with -9. The failed paths of do_command just log
    // and set word, so an order that is retried does not send several answers.
    answer(r, -9, text);
    return REINIT_GIVE_UP;
}
