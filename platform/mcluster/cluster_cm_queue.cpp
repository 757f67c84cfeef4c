// The central-manager queue of another cluster (TLS to its secure_cm_port) and the contact
// requests (RemoteCMContact 213) sent on it.
#include <strings.h>

#include <ctime>
#include <mutex>

#include "machine_queue.h"
#include "mcluster_internal.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/stand_in_codes.h"
#include "stream.h"

// Keeps one outgoing queue per cluster record to that cluster's central manager and sends contact
// requests through it. queueCM looks up the manager in the machine stanzas, makes the queue on
// first use and hands the transaction over. drainCM puts the queue on hold until unblockCM, or
// releaseHoldAfter once the time is up, lets it go. requestRemoteCMContacts sends a contact to
// each scale-across partner, and the outcome starts the thread that marks the cluster up or down.
struct QvMCluster::CMQueue {
    std::mutex mu;
    MachineStreamQueue* queue = nullptr;   // one reference
    bool drained = false;
    time_t since = 0;                      // when the hold began
};

namespace {

// Guards the cm_queue pointer of all cluster records and the hold state behind it. It is taken
// before the mutex inside CMQueue; keep that order.
std::mutex g_queueMu;

// The central manager of cluster c: the first machine stanza of that cluster with
// central_manager = true.
string centralManagerOf(QvMCluster* c)
{
    ConfigReader& r = ConfigReader::process();
    for (const string& n : r.stanzaNames("machine")) {
        // A machine stanza without a cluster does not match, so it cannot become the manager. An
        // empty result means that no machine of c has the flag.
        const char* cl = r.stanzaValue("machine", n.data(), "cluster", "");
        if (cl == nullptr || strcasecmp(cl, c->id_.data()) != 0)
            continue;
        string v(r.stanzaValue("machine", n.data(), "central_manager", "false"));
        v.toLower();
        if (v == "true")
            return n;
    }
    return string();
}

// RemoteCMContact (213): this cluster's name and this schedd's name; the answer is the int 1.
// An answer marks the cluster's central manager up; a give-up after four attempts marks it
// down.
class RemoteCMContactOutbound : public OutboundTransAction {
public:
    RemoteCMContactOutbound(QvMCluster* target, const string& localCluster)
        : OutboundTransAction(QV_CODE_REMOTE_CM_CONTACT, QV_SOCKET_SSL), cluster(target),
          local(localCluster)
    {
        // The request may outlive the caller's hold on the record, so it keeps its own reference
        // until the destructor.
        cluster->get_ref("RemoteCMContactOutbound");
    }
    ~RemoteCMContactOutbound() override { cluster->rel_ref("~RemoteCMContactOutbound"); }

    void do_command() override
    {
        // Cleared for each attempt, so that each early return below leaves it a failure.
        status = 0;
        if (stream == nullptr)
            return;
        string me(qv_local_hostname());
        stream->encode();
        if (!stream->route(local) || !stream->route(me) || !stream->endofrecord(TRUE))
            return;
        stream->decode();
        int answer = 0;
        if (!stream->route(answer))
            return;
        stream->skiprecord();
        // Set for whatever int could be read; only the value 1 also marks the cluster up.
        status = 1;
        if (answer == 1) {
            QvNetProcess* p = QvNetProcess::theQvNetProcess;
            if (p != nullptr)
                p->startClusterUpThread(cluster);
        }
    }
    _reinit_rc reInit(int failures) override
    {
        // Failures 1 to 3 retry; from 4 on the cluster is marked down.
        if (failures < 4)
            return REINIT_RETRY;
        dprintfx(D_ALWAYS, "Unable to contact the central manager of cluster %s.\n",
                 cluster->id_.data());
        QvNetProcess* p = QvNetProcess::theQvNetProcess;
        if (p != nullptr)
            p->startClusterDownThread(cluster);
        return REINIT_GIVE_UP;
    }

    QvMCluster* cluster;
    string local;
};

}  // namespace

void qv_mcluster_drop_cm_queue(QvMCluster* c)
{
    QvMCluster::CMQueue* q = nullptr;
    {
        // The pointer is detached under the lock, so a concurrent queueCM cannot pick up the old
        // holder. The release follows outside the lock, and a queueCM still at work keeps the
        // queue through its own reference.
        std::lock_guard<std::mutex> g(g_queueMu);
        q = c->cm_queue;
        c->cm_queue = nullptr;
    }
    if (q == nullptr)
        return;
    if (q->queue != nullptr)
        q->queue->rel_ref("qv_mcluster_drop_cm_queue");
    delete q;
}

// Returns 0 when nothing was queued: a null t, no central manager, or multicluster processing
// switched off. Otherwise the result is that of enQueue.
int QvMCluster::queueCM(OutboundTransAction* t)
{
    if (t == nullptr)
        return 0;
    string cm = centralManagerOf(this);
    if (cm.empty() || !qv_multicluster_enabled()) {
        dprintfx(D_ALWAYS, "%s: cluster %s has no central manager to send %d to.\n",
                 "int QvMCluster::queueCM(OutboundTransAction*)", id_.data(), t->getCommandCode());
        t->get_ref("int QvMCluster::queueCM(OutboundTransAction*)");
        t->rel_ref("int QvMCluster::queueCM(OutboundTransAction*)");
        return 0;
    }
    MachineStreamQueue* queue = nullptr;
    {
        std::lock_guard<std::mutex> g(g_queueMu);
        if (cm_queue == nullptr)
            cm_queue = new CMQueue;
        std::lock_guard<std::mutex> g2(cm_queue->mu);
        if (cm_queue->queue == nullptr) {
            cm_queue->queue = new MachineStreamQueue(cm.data(), secure_cm_port, QV_SOCKET_SSL);
            cm_queue->queue->setReceiverKind(PEER_KIND_CM);
            // A hold may have begun before there was a queue; without this the new queue would
            // start sending during the hold.
            if (cm_queue->drained)
                cm_queue->queue->drain();
        }
        queue = cm_queue->queue;
        // Taken while the locks are held, so that qv_mcluster_drop_cm_queue cannot release the
        // last reference before enQueue is done.
        queue->get_ref("int QvMCluster::queueCM(OutboundTransAction*)");
    }
    t->socket_type = QV_SOCKET_SSL;
    // A kind already chosen by the transaction is kept.
    if (t->receiver_kind == 0)
        t->receiver_kind = PEER_KIND_CM;
    QvMachine* m = QvMachine::locate(cm.data());
    int rc = queue->enQueue(t, m);
    if (m != nullptr)
        m->rel_ref("int QvMCluster::queueCM(OutboundTransAction*)");
    queue->rel_ref("int QvMCluster::queueCM(OutboundTransAction*)");
    return rc;
}

void QvMCluster::drainCM()
{
    std::lock_guard<std::mutex> g(g_queueMu);
    // The holder is made even without a queue, so that the hold is remembered for the queue made
    // later.
    if (cm_queue == nullptr)
        cm_queue = new CMQueue;
    // Only the first drain sets the start, so repeated calls do not prolong the hold. Drained at
    // 100 and again at 150, a limit of 60 seconds ends the hold at 161.
    if (!cm_queue->drained)
        cm_queue->since = time(nullptr);
    cm_queue->drained = true;
    if (cm_queue->queue != nullptr)
        cm_queue->queue->drain();
}

void QvMCluster::releaseHoldAfter(int seconds)
{
    // The decision is made under the lock and acted on after it, because unblockCM takes the same
    // mutex and would deadlock inside the block.
    bool release = false;
    {
        std::lock_guard<std::mutex> g(g_queueMu);
        // Strictly greater: with a limit of 60, exactly 60 elapsed seconds still hold the queue.
        release = cm_queue != nullptr && cm_queue->drained && time(nullptr) - cm_queue->since > seconds;
    }
    if (release) {
        dprintfx(D_ALWAYS, "The queue to the central manager of cluster %s is released: no "
                           "RemoteEnableNegotiatorQueue within %d seconds.\n",
                 id_.data(), seconds);
        unblockCM();
    }
}

void QvMCluster::unblockCM()
{
    std::lock_guard<std::mutex> g(g_queueMu);
    if (cm_queue == nullptr)
        return;
    // Cleared even when there is no queue yet, so that a later one starts open.
    cm_queue->drained = false;
    if (cm_queue->queue != nullptr)
        cm_queue->queue->unBlockQueue(nullptr);
}

void QvMCluster::requestRemoteCMContact(QvMCluster* c)
{
    // This record is the sender and gives its own name, so a request to itself is dropped like a
    // null one.
    if (c == nullptr || c == this)
        return;
    c->queueCM(new RemoteCMContactOutbound(c, id_));
}

void QvMCluster::requestRemoteCMContacts()
{
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return;
    for (int i = 0; i < local->clusters.size(); i++) {
        QvMCluster* c = local->clusters[i];
        // The local record is an entry of its own clusters list and has to be passed over.
        if (c == local || !c->flagIsSet(SCALE_ACROSS_PARTNER))
            continue;
        local->requestRemoteCMContact(c);
    }
    local->rel_ref("void QvMCluster::requestRemoteCMContacts()");
}
