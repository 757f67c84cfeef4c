// Library bodies of the transaction classes.
#include "transaction.h"

#include "machine_queue.h"
#include "net_internal.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/net_framework.h"
#include "qvapi/sem_internal.h"
#include "qvapi/thread.h"
#include "semaphore.h"

// Runs transactions and tracks where an outbound one stands. reExecute makes one pass of
// do_command between the two log hooks, which take and release the semaphore configuration lock,
// and executeCommand repeats passes on its stream until one asks for no more. An outbound
// transaction also remembers the queue that holds it, which lets purge withdraw it while it is
// still unsent.
TransAction::~TransAction() {}

void TransAction::log_trans_start()
{
    qv_read_lock(SemaphoreConfig::implementation(), "virtual void TransAction::log_trans_start()",
                 SemaphoreConfig::name());
}

void TransAction::log_trans_end()
{
    qv_release_lock(SemaphoreConfig::implementation(), "virtual void TransAction::log_trans_end()",
                    SemaphoreConfig::name());
}

int TransAction::reExecute()
{
    Thread* self = Thread::self();
    // Saved and put back after the pass, so a transaction run inside another on the same thread
    // leaves the outer one current.
    TransAction* previous = self->transaction;
    self->transaction = this;
    lib_word2 = 0;
    set_thread_control();
    log_trans_start();
    do_command();
    log_trans_end();
    self->transaction = previous;
    // A non-zero lib_word2 after the pass asks for another: it is cleared and 0 is returned, which
    // keeps the loop in executeCommand going. A return of 1 ends it.
    if (lib_word2 != 0) {
        lib_word2 = 0;
        return 0;
    }
    return 1;
}

int InboundTransAction::remoteVersion()
{
    return stream != nullptr ? stream->peer_version() : QV_THIS_PROTOCOL_LEVEL;
}

OutboundTransAction::OutboundTransAction(int code, SocketType type)
    : command_code(code), stream(nullptr), sender_kind(qv_sender_identity_kind()),
      receiver_kind(0), socket_type(type), queue(nullptr), target(nullptr)
{
}

OutboundTransAction::~OutboundTransAction() {}

int OutboundTransAction::remoteVersion()
{
    int v = qv_net_qvmachine_last_version(target);
    return v > 0 ? v : QV_THIS_PROTOCOL_LEVEL;
}

int OutboundTransAction::executeCommand(QvStream* s)
{
    stream = s;
    while (reExecute() == 0) {
    }
    Thread::loseControl();
    return status;
}

void OutboundTransAction::enqueued(MachineQueue* q)
{
    queue = q;
}

void OutboundTransAction::dequeued()
{
    queue = nullptr;
}

void OutboundTransAction::requeue()
{
    status = 1;
    // Only forgets the stream, without deleting it; the next executeCommand supplies another.
    stream = nullptr;
}

void OutboundTransAction::start()
{
    status = 1;
}

void OutboundTransAction::purge()
{
    // Still waiting on its queue: it leaves the queue unsent, hears of it (cancel) and the
    // queue's reference goes. One being sent, or let go already, is left to its queue.
    MachineQueue* q = queue;
    if (q != nullptr && q->dropUnsent(this)) {
        cancel();
        dequeued();
        stream = nullptr;
        // Logged while the reference is still held, hence the subtraction: a count of 2 is
        // reported as 1. Nothing here touches the object after rel_ref.
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", "virtual void OutboundTransAction::purge()",
                 display_ref() - 1);
        rel_ref("virtual void OutboundTransAction::purge()");
        return;
    }
    stream = nullptr;
}

string OutboundTransAction::getQueueMachineName()
{
    if (target != nullptr)
        return qv_net_qvmachine_name(target);
    if (queue != nullptr)
        return queue->host;
    return string();
}

const string& qv_active_central_manager()
{
    // Gives the returned reference something lasting to name when there is no process object.
    static const string none;
    QvNetProcess* q = QvNetProcess::theQvNetProcess;
    return q != nullptr ? q->active_cm_name : none;
}
