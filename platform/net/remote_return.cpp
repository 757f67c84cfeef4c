// RemoteReturnCmd (136): an answer for a command of another cluster, to the outbound schedd
// that forwarded the command (qvapi/remote_return.h).
#include <cerrno>

#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/peer_identity.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/remote_return.h"
#include "stream.h"
#include "transaction.h"

namespace {

// The answer element, then one int back (1 accepted). Four attempts.
class RemoteReturnOutboundTransaction : public OutboundTransAction {
public:
    // The transaction outlives the call that makes it, so it holds its own reference to the
    // answer; the caller may release its own as soon as the transaction is queued.
    explicit RemoteReturnOutboundTransaction(ReturnData* d) : OutboundTransAction(136, 1), data_(d)
    {
        // The destructor gives this reference back under the same label, so the two strings must
        // stay alike.
        data_->get_ref("RemoteReturnOutboundTransaction");
    }
    ~RemoteReturnOutboundTransaction() override { data_->rel_ref("RemoteReturnOutboundTransaction"); }

    void do_command() override
    {
        // Each early return below leaves status at 0; it becomes 1 only after the reply int has
        // been read.
        status = 0;
        if (stream == nullptr)
            return;
        QvStream& s = *stream;
        s.encode();
        Element* e = data_;
        if (!s.route(e) || !s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "(TESSEL) RemoteReturnOutbound: cannot send ReturnData to %s, errno=%d.\n",
                     getQueueMachineName().data(), errno);
            return;
        }
        s.decode();
        int ack = 0;
        if (!s.route(ack))
            return;
        s.skiprecord();
        dprintfx(D_TESSEL, "(TESSEL) RemoteReturnOutbound: %s answered %d.\n", getQueueMachineName().data(), ack);
        status = 1;
    }

    _reinit_rc reInit(int) override
    {
        // Calls one to three raise tries_ to 1, 2 and 3 and ask for a retry; the fourth makes it
        // 4, logs that number and gives up.
        if (++tries_ <= 3)
            return REINIT_RETRY;
        dprintfx(D_ALWAYS, "(TESSEL) RemoteReturnOutbound: the answer for %s port %d was not taken by the outbound "
                           "Schedd %s after %d attempts.\n",
                 data_->desthostname.data(), data_->socketport, getQueueMachineName().data(), tries_);
        return REINIT_GIVE_UP;
    }

private:
    ReturnData* data_;   // one reference
    int tries_ = 0;
};

}  // namespace

// Returns 0 once the answer is queued, which does not mean delivered: a later failure shows only
// in the log lines of the transaction. Returns -1 when there is no schedd to send to or the queue
// does not take it.
int qv_send_remote_return(ReturnData* d, const string& cluster, const string& outboundSchedd)
{
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    const char* me = p != nullptr && p->local_machine != nullptr ? p->local_machine->name.data() : "";
    // When this machine is itself the outbound schedd, no relay is needed and the answer goes
    // straight to the command as 201.
    if (!outboundSchedd.empty() && qv_hostname_compare(outboundSchedd.data(), me) == 0)
        return qv_return_to_command(d, 201);
    // An empty name is not looked up; it ends like an unknown one, with the answer dropped and -1.
    QvMachine* m = outboundSchedd.empty() ? nullptr : QvMachine::locate(outboundSchedd.data());
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "%s: no outbound Schedd \"%s\" of cluster %s is known; answer for %s port %d dropped.\n",
                 dprintf_command(), outboundSchedd.data(), cluster.data(), d->desthostname.data(), d->socketport);
        return -1;
    }
    dprintfx(D_TESSEL, "(TESSEL) Sending RemoteReturnCmd for %s port %d to the outbound Schedd %s of cluster %s.\n",
             d->desthostname.data(), d->socketport, outboundSchedd.data(), cluster.data());
    OutboundTransAction* t = new RemoteReturnOutboundTransaction(d);
    t->receiver_kind = PEER_KIND_SCHEDD;
    int rc = m->queueStreamSchedd(t) ? 0 : -1;
    // Released only after queueStreamSchedd has run, since that call works on m.
    m->rel_ref("qv_send_remote_return");
    return rc;
}
