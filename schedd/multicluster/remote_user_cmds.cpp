// The user commands of another cluster's users carried out in this cluster: priority (38),
// cancel (39) and hold (40) to the central manager (UserCmdOutboundTransaction).
#include <cerrno>

#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/remote_cmd_parms.h"
#include "remote_cmd_transactions.h"
#include "stream.h"

namespace {

// Sends nothing when the process object or the remote parameters are missing, so callers need no
// check of their own before calling. Here rc is 1 for a command that was sent and -9 for one that
// was given up.
void answer(RemoteCmdParms* r, int rc, const string& text)
{
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    if (p != nullptr && r != nullptr)
        p->sendCmdReturnData(r, 0, 1, 135, rc, text);
}

}  // namespace

// Makes one attempt to pass the command on. A failure to send or to read the acknowledgement sets
// word to -1 and leaves status at 0, without an answer to the user; reInit answers once the tries
// are used up.
void UserCmdOutboundTransaction::do_command()
{
    word = 0;
    status = 0;
    if (stream == nullptr)
        return;
    QvStream& s = *stream;
    s.encode();
    Element* e = parms;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, "(TESSEL)UserCmdOutbound: Cannot send parameters to CM.\n");
        word = -1;
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "(TESSEL)UserCmdOutbound: Error sending endofrecord.\n");
        word = -1;
        return;
    }
    s.decode();
    int ack = 0;
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "(TESSEL)UserCmdOutbound: Cannot receive acknowledgement from central manager.  Willretry. "
                           "\n");
        word = -1;
        return;
    }
    // Set as soon as the acknowledgement has been read in full, whatever its value, because a
    // command that was delivered must not be sent a second time.
    status = 1;
    RemoteCmdParms* r = parms->remote_parms;
    dprintfx(D_TESSEL, "(TESSEL) UserCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
    dprintfx(D_TESSEL, "(TESSEL)UserCmdOutbound: SendReturnData to send return data to the local inboundSchedd. "
                       "OrigHostName = %s, SocketPort = %d, clusterName = %s, transaction_rc = %d\n",
             r->origcmdhost.data(), r->socketport, r->origcluster.data(), word);
    // Reported as sent whatever the central manager answered: its own checks are its
    // business, and it logs them.
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 54, 13,
                 "The remote command has been sent to the central manager in cluster %s.\n", r->remotecluster.data());
    dprintfx(D_TESSEL, "(TESSEL) %s: %s", "virtual void UserCmdOutboundTransaction::do_command()", text.data());
    // The rc is the constant 1 and neither word nor ack: an ack of 0 and an ack of 5 produce the
    // same answer, and only the log shows the difference.
    answer(r, 1, text);
}

_reinit_rc UserCmdOutboundTransaction::reInit(int)
{
    // Counts before comparing, so a try_limit of 3 allows three retries and the fourth call sends
    // the failure answer.
    if (++tries <= try_limit)
        return REINIT_RETRY;
    dprintfx(D_ALWAYS, "(TESSEL)UserCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n", tries);
    RemoteCmdParms* r = parms->remote_parms;
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 24,
                 "%s2539-849 The Schedd failed to send the remote command to the central manager in cluster %s.\n",
                 "RemoteCmd: ", r->remotecluster.data());
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "virtual _reinit_rc UserCmdOutboundTransaction::reInit(int)", text.data());
    answer(r, -9, text);
    return REINIT_GIVE_UP;
}
