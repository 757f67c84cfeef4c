// A modify of another cluster's user carried out in this cluster: 35 to the central manager.
// A refusal comes as a non-zero int and a second record with the modification codes, the
// step ids and (from a central manager above level 149) the reasons; it goes back to the
// waiting command as a ModifyReturnData with rc -2 and no text.
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/remote_cmd_parms.h"
#include "remote_cmd_transactions.h"
#include "stream.h"

namespace {

// One list element of the refusal into out; false when it cannot be read.
bool read_list(QvStream& s, GenericVector& out)
{
    // The decoded element is discarded here whether or not to_vector worked, so the caller never
    // has to free anything. A false return can leave a partly filled out, which is why do_command
    // drops the whole ModifyReturnData in that case.
    Element* e = nullptr;
    if (!Element::route_decode(s, e))
        return false;
    bool ok = e->to_vector(out) != 0;
    Element::discard(e);
    return ok;
}

}  // namespace

// Leaves its outcome in word and status. word is 0 for an accepted request, -1 when sending or
// reading failed and -2 for a refusal. status turns 1 only after the whole answer has been read,
// so a -1 return keeps status 0 and sends nothing to the waiting command.
void ModifyCmdOutboundTransaction::do_command()
{
    dprintfx(D_TESSEL, "(TESSEL)ModifyCmdOutbound::do_command: Sending modify request to CM.\n");
    word = 0;
    status = 0;
    if (stream == nullptr)
        return;
    QvStream& s = *stream;
    s.encode();
    Element* e = parms;
    const char* failed = nullptr;
    int ack = 0;
    if (!s.route(e))
        failed = "(TESSEL)ModifyCmdOutbound: Cannot send parameters to CM.\n";
    else if (!s.endofrecord(TRUE))
        failed = "(TESSEL)ModifyCmdOutbound: Error sending endofrecord.\n";
    else {
        // The acknowledgement is a record of its own. Skipping to its end here is what places the
        // stream at the second record, where read_list finds the lists of a refusal.
        s.decode();
        if (!s.route(ack) || !s.skiprecord())
            failed = "(TESSEL)ModifyCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry.\n";
    }
    if (failed != nullptr) {
        dprintfx(D_ALWAYS, "%s", failed);
        word = -1;
        return;
    }
    dprintfx(D_TESSEL, "(TESSEL) ModifyCmdOutbound::do_command: Received ack = %d.\n", ack);
    ModifyReturnData* d = new ModifyReturnData();
    d->get_ref("ModifyCmdOutbound");
    if (ack != 0) {
        word = -2;
        // The && chain fixes the order on the wire: codes, step ids, reasons. A peer at level 149
        // sends two lists and one at 150 sends three, so reading the third from the older peer
        // would run past its record.
        bool ok = read_list(s, d->codes) && read_list(s, d->step_ids) &&
                  (s.peer_version() <= 149 || read_list(s, d->reasons)) && s.skiprecord();
        if (!ok) {
            dprintfx(D_ALWAYS, "(TESSEL)ModifyCmdOutbound: Cannot receive the error lists from central manager.\n");
            d->rel_ref("ModifyCmdOutbound");
            // A refusal that could not be read in full counts as a failed attempt, so the -2 set
            // above is replaced and status stays 0.
            word = -1;
            return;
        }
    }
    status = 1;
    RemoteCmdParms* r = parms->remote_parms;
    d->rc = word;
    d->type = 1;
    d->cmd = 135;
    d->flags = 1;
    d->desthostname = r->origcmdhost;
    d->socketport = r->socketport;
    d->origcluster = r->origcluster;
    if (word == 0) {
        dprintfx(D_TESSEL, "(TESSEL)ModifyCmdOutbound: Received an ack indicating the command has been sent to CM.\n");
        dprintfToBuf(d->messages, D_ALWAYS | D_NOHEADER | D_NLS, 54, 13,
                     "The remote command has been sent to the central manager in cluster %s.\n",
                     r->remotecluster.data());
    } else {
        dprintfx(D_TESSEL, "(TESSEL)ModifyCmdOutbound: Received an ack Received an ack indicating an error from CM. "
                           "transaction_rc = %d\n",
                 word);
    }
    QvNetProcess* np = QvNetProcess::theQvNetProcess;
    if (np != nullptr)
        np->sendReturnData(d, r->origcluster, r->localoutboundschedd);
    // Releases the reference taken right after construction; the failure path above has its own
    // release, so each way out has exactly one.
    d->rel_ref("ModifyCmdOutbound");
}

_reinit_rc ModifyCmdOutboundTransaction::reInit(int)
{
    // The counter is raised before the comparison. With a try_limit of 3, calls one to three ask
    // for a retry and the fourth gives up, logging 4 as the number of tries.
    if (++tries <= try_limit)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS, "(TESSEL)ModifyCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n", tries);
    RemoteCmdParms* r = parms->remote_parms;
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 24,
                 "%s2539-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
                 "RemoteCmd: ", r->remotecluster.data());
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "virtual _reinit_rc ModifyCmdOutboundTransaction::reInit(int)", text.data());
    QvNetProcess* np = QvNetProcess::theQvNetProcess;
    if (np != nullptr)
        np->sendCmdReturnData(r, 0, 1, 135, -1, text);
    return REINIT_GIVE_UP;
}
