// RemoteJobCmd (137) at an inbound schedd: a job sent by an outbound schedd of another
// cluster is checked, numbered here, its files received, reparsed by a qvuserproxy child as
// its owner and submitted in this cluster (processRemoteJob, remote_job_submit.cpp).
//
// Acknowledgements: first 1 taken, 2 not valid, 3 not inserted, 4 not found, 5 not an inbound
// schedd for the sending cluster, 6 drained; second 1 taken, 0 failed; third (peers at level
// 180 or later) 0 submitted, 1 failed. Each refusal is also answered to the waiting command
// through the return path of the job's outbound schedd.
#include <strings.h>
#include <cstring>
#include <unistd.h>

#include <set>
#include <string>

#include "arrival_guard.h"
#include "inbound_transactions.h"
#include "job_arrival.h"
#include "net_process.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/cluster_access.h"
#include "qvapi/credential.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/peer_identity.h"
#include "qvapi/records.h"
#include "qvapi/thread.h"
#include "remote_cmd_transactions.h"
#include "remote_job.h"
#include "schedd_job.h"
#include "stream.h"
#include "user_proxy_process.h"

namespace {

// The helpers below and do_command() share this one text as log prefix and as the name under which
// they take and drop references.
const char* const kFn = "virtual void RemoteJobInboundTransaction::do_command()";
const qv_mask_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;

// Kept inside a function so the set is built on first use. It has no lock of its own: tryAddJob
// and removeJob touch it only between lock->p() and lock->v(), and new code must do the same.
std::set<std::string>& held_ids()
{
    static std::set<std::string> ids;
    return ids;
}

// The identity hangs on the running thread, not on the transaction, so this must be called on the
// thread that serves the connection. The result is null when there is no thread or no identity,
// and commandFilter and sender_is_outbound both take null as a refusal.
const PeerIdentity* caller()
{
    Thread* t = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    return t != nullptr ? t->identity : nullptr;
}

// Names are compared with qv_hostname_compare rather than byte by byte, 0 being a match. An empty
// list matches no machine.
bool listed(const Vector<string>& hosts, const string& machine)
{
    for (int i = 0; i < hosts.size(); i++)
        if (qv_hostname_compare(hosts[i].data(), machine.data()) == 0)
            return true;
    return false;
}

// The identifier is held for this reception until the guard goes.
class ReceptionGuard {
public:
    // May block for a long time, since addJob comes back only when the identifier is free.
    explicit ReceptionGuard(const string& id) : id_(id)
    {
        RemoteJobInboundTransaction::InboundRemoteJobList::addJob(id_);
    }
    // Runs on each return of do_command after the guard is built, so no exit path has to free the
    // identifier itself. One left in the set would make the next reception of that job wait
    // forever.
    ~ReceptionGuard() { RemoteJobInboundTransaction::InboundRemoteJobList::removeJob(id_); }

private:
    // A copy, so the identifier can still be removed after the job itself has been released.
    string id_;
};

// The sender is an outbound schedd of the cluster the job names as its sending cluster, and
// that cluster is the sender's own.
bool sender_is_outbound(const string& cluster)
{
    // The cluster named in the job is only a claim. It must equal, ignoring case, the cluster of
    // the connection's identity, so a schedd of cluster A cannot hand in a job that names B as its
    // sender. An empty name fails.
    const PeerIdentity* who = caller();
    if (who == nullptr || cluster.empty() || strcasecmp(who->cluster.data(), cluster.data()) != 0)
        return false;
    // Both records are held by reference and dropped by hand; c is dropped only after its
    // outbound_hosts has been read. With no local stanza, or no entry for the cluster, the answer
    // stays false.
    QvMCluster* local = qv_local_mcluster();
    QvMCluster* c = local != nullptr ? local->getRemoteCluster(cluster) : nullptr;
    if (local != nullptr)
        local->rel_ref(kFn);
    bool ok = false;
    if (c != nullptr) {
        ok = listed(c->outbound_hosts, who->machine);
        c->rel_ref(kFn);
    }
    return ok;
}

// Hands back a copy of the name, so the record can be dropped before the caller uses it. The name
// is empty when there is no local cluster stanza.
string local_cluster_name()
{
    QvMCluster* local = qv_local_mcluster();
    string name = local != nullptr ? local->id() : string();
    if (local != nullptr)
        local->rel_ref(kFn);
    return name;
}

// Without a local cluster stanza the answer is no. The result goes to qm_map_user_credential at
// step 17.
bool remote_root_allowed()
{
    QvMCluster* local = qv_local_mcluster();
    bool ok = local != nullptr && local->allow_remote_root != 0;
    if (local != nullptr)
        local->rel_ref(kFn);
    return ok;
}

}  // namespace

// ---- the list of identifiers being received ----

int RemoteJobInboundTransaction::InboundRemoteJobList::tryAddJob(const string& id)
{
    // Has to come first, because lock is used right below; removeJob does the same.
    init();
    dprintfx(D_LOCKING, "%s: Attempting to lock %s, value = %d\n", "InboundRemoteJobList::tryAddJob",
             "InboundRemoteJobList", lock->value());
    lock->p();
    // insert() reports in second whether the entry is new: the first call for nodeA.7 gives 1, and
    // further calls give 0 until removeJob takes nodeA.7 out.
    bool added = held_ids().insert(std::string(id.data())).second;
    lock->v();
    dprintfx(D_LOCKING, "%s: Releasing lock on %s, value = %d\n", "InboundRemoteJobList::tryAddJob",
             "InboundRemoteJobList", lock->value());
    return added ? 1 : 0;
}

// Comes back only with the identifier entered. It tries once a second, without a limit on the
// number of tries.
void RemoteJobInboundTransaction::InboundRemoteJobList::addJob(const string& id)
{
    while (!tryAddJob(id)) {
        dprintfx(D_TESSEL, "RemoteJobCmd: job %s is being received by another transaction; waiting.\n", id.data());
        // The other reception needs the control token to go on.
        int gave = Thread::loseControl();
        // The sleep comes after the control token is given up, and the token is taken back only
        // when loseControl() reported giving it, so a thread that came without it does not leave
        // with it.
        sleep(1);
        if (gave)
            Thread::gainControl();
    }
}

// Removing an identifier that is not in the set does nothing. Waiters are not woken; they find the
// free place at their next try in addJob.
void RemoteJobInboundTransaction::InboundRemoteJobList::removeJob(const string& id)
{
    init();
    lock->p();
    held_ids().erase(std::string(id.data()));
    lock->v();
}

// ---- reception ----

int RemoteJobInboundTransaction::commandFilter()
{
    // 0 lets the command in, 1 refuses it. Which cluster the peer may speak for cannot be settled
    // yet, as the job has not been read; sender_is_outbound does that at step 11.
    const PeerIdentity* who = caller();
    return who != nullptr && who->authenticated && who->transport == PEER_TRANSPORT_TLS &&
                   who->kind == PEER_KIND_SCHEDD
               ? 0
               : 1;
}

// Runs as a dialogue on one stream, and what a failure must undo grows along the way. Before
// insertJob, release() is enough. Once the job is in the trees, terminateJob must take it out, and
// once findJob has succeeded, finish() must also drop the ScheddJob, the lock and the proxy. After
// the first ack has gone out and files may have arrived, cleanup() clears the spool directory as
// well. A new exit must use the set that fits its place.
void RemoteJobInboundTransaction::do_command()
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    QvStream& s = *stream;
    QmArrivalServices& svc = qm_arrival_services();
    const PeerIdentity* who = caller();
    const string peerName = who != nullptr ? who->machine : string();
    const string me = d != nullptr ? d->host_name : string();
    const bool level180 = s.peer_version() >= 180;
    dprintfx(D_SCHEDD | D_TESSEL, "(TESSEL) %s: Receiving remote job from %s.\n", kFn, peerName.data());

    // 1-2. The distributing flag and the job.
    s.decode();
    // A peer below level 180 does not send the flag, and reading it anyway would eat the start of
    // the job. It stays 0 for such peers, so a distributing job implies level180.
    int distributing = 0;
    if (level180 && !xdr_int(s.xdr(), &distributing)) {
        dprintfx(D_ALWAYS, "SA: %s: Cannot receive distributing from outbound Schedd %s.\n", kFn, peerName.data());
        return;
    }
    Job* job = nullptr;
    int decoded = 0;
    {
        // The other cluster's machine names become machines of nobody here (and are dropped
        // below).
        QvMachine::ClientDecode foreign;
        QvMachine::ClosedRegistry closed;
        // The two objects above live only for this block, so they are gone before the rest of the
        // reception runs.
        decoded = Element::route_decode(s, job);
    }
    // A failed decode may still leave a job behind, and a decoded one may be of another type.
    // Either is discarded directly, as no reference has been taken yet, and no ack is sent.
    QmJob* qj = dynamic_cast<QmJob*>(job);
    if (!decoded || qj == nullptr) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot receive job from outbound Schedd %s.\n", kFn, peerName.data());
        if (job != nullptr)
            Element::discard(job);
        return;
    }
    // This is the reference that release() drops.
    qj->get_ref(kFn);
    // The job keeps its identifier; its steps' states, machines and instances are this
    // schedd's, whatever the other cluster sent.
    {
        // The host is all that stands before the last dot, so dots within it are kept:
        // nodeA.site.42 gives nodeA.site. The number comes from the job's own field, not from the
        // text after the dot. An identifier without a dot skips the reset.
        const char* dot = std::strrchr(qj->id.data(), '.');
        if (dot != nullptr) {
            int number = qj->number;
            string host(std::string(qj->id.data(), static_cast<size_t>(dot - qj->id.data())).c_str());
            int dropped = qm_reset_schedd_fields(qj, host, number);
            if (dropped > 0)
                dprintfx(D_TESSEL, "(TESSEL) %s: %d machine entries of job %s were dropped.\n", kFn, dropped,
                         qj->id.data());
        }
    }
    // A copy, since the identifier is still logged after the job has been deleted at the end.
    string id = qj->id;
    dprintfx(D_PERF, "@@@ RemoteJobCmd stepid %s\n", id.data());
    dprintfx(D_ALWAYS, "RemoteJobCmd: job %s is received.\n", id.data());
    // Stands before the first use of the trees, so a second transaction with the same job waits
    // here until this one has returned.
    ReceptionGuard guard(id);
    dprintfx(D_TESSEL, "RemoteJobCmd: remote job submitting operation will be synchronized.\n");

    ClusterInfo* ci = qj->cluster_info;
    // A moved value of 1 selects 143 and the qvmovejob prefix; any other value, or no cluster
    // information, selects 34 and qvsubmit.
    const int moved = ci != nullptr ? ci->moved : 0;
    const int returnCmd = moved == 1 ? 143 : 34;
    const char* label = moved == 1 ? "qvmovejob" : "qvsubmit";
    const string prefix = string(label) + string(": ");
    QvNetProcess* np = QvNetProcess::theQvNetProcess;
    string message;
    // Leaves the stream in encode mode, so any later read must call decode() first. The return
    // value tells whether the ack was written, not whether the job was accepted, and status keeps
    // the outcome of the latest ack.
    auto ack = [&](int v) {
        s.encode();
        int value = v;
        status = xdr_int(s.xdr(), &value) && s.endofrecord(TRUE) ? 1 : 0;
        return status != 0;
    };
    // Does nothing for a distributing job, so the refusal paths can call it without testing the
    // flag.
    auto answer = [&](int cmd, const string& text) {
        if (!distributing && np != nullptr)
            np->sendSubmitReturnData(qj, 0, 1, cmd, -1, text);
    };
    // Sets qj to null, which makes a second call harmless. The other lambdas see the same
    // variable, so none that needs the job may run afterwards.
    auto release = [&]() {
        if (qj != nullptr)
            qj->rel_ref(kFn);
        qj = nullptr;
    };

    // 4. Cluster information is what makes it a remote job.
    if (ci == nullptr) {
        ack(2);
        dprintfToBuf(message, kMsg, 56, 15, "%s2539-840 A remote job, %s, received by inbound Schedd %s is not valid.\n",
                     "", id.data(), me.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s %s", kFn, message.data());
        answer(-1, message);
        release();
        return;
    }
    // 5.
    Step* first = nullptr;
    {
        UiLink<Step>* cur = nullptr;
        first = qj->firstStep(cur);
    }
    // Only the first step is marked; a job without steps goes on unmarked.
    if (distributing && first != nullptr)
        first->stepVars().sv_flags |= 0x2000;
    // Taken from the connection's identity, replacing whatever the job carried.
    ci->outbound_schedd_host = peerName;
    // The submitting cluster stands in when no sending cluster is given. The mapper and the checks
    // of step 11 all work with this name.
    const string sending = !ci->sending_cluster.empty() ? ci->sending_cluster : ci->submitting_cluster;

    // 6. A scale-across job goes only to the main scale-across cluster.
    if (returnCmd == 34 && !distributing && first != nullptr && (first->stepVars().sv_flags & QV_SV_SCALE_ACROSS)) {
        // A moved job (143) and a distributing job skip this test. For a distributing job, step 12
        // asks the reverse: there the main cluster is the one that refuses.
        QvMCluster* local = qv_local_mcluster();
        bool main = local != nullptr && local->flagIsSet(QvMCluster::SCALE_ACROSS_MAIN);
        if (local != nullptr)
            local->rel_ref(kFn);
        if (!main) {
            ack(2);
            string requested = ci->requested_clusters.size() > 0 ? ci->requested_clusters[0] : local_cluster_name();
            dprintfToBuf(message, kMsg, 56, 70,
                         "%1$s2539-895 Cluster %2$s and cluster %3$s do not have the same main scale-across cluster "
                         "configured.\n",
                         "", sending.data(), requested.data());
            dprintfx(D_ALWAYS, "(TESSEL) %s %s", kFn, message.data());
            answer(-1, message);
            release();
            return;
        }
    }

    // 7. The user mapper, when one is configured.
    QvMCluster* localRec = qv_local_mcluster();
    string mapperPath = localRec != nullptr ? localRec->cluster_user_mapper : string();
    if (localRec != nullptr)
        localRec->rel_ref(kFn);
    // The name in the credential goes first; the submitting user is the fallback when there is no
    // credential or its name is empty.
    Credential* sent = qj->credential();
    string user = sent != nullptr ? sent->user_name : string();
    if (user.empty())
        user = ci->submitting_user;
    // Starts as the sent name, so without a mapper it goes on unchanged with mapResult 0. The
    // mapper's result is not acted on here but kept for step 17, after the first ack.
    string mapped = user, mapMessage;
    int mapResult = 0;
    if (!mapperPath.empty())
        mapResult = qm_user_mapper_process(mapperPath, user, sending, mapped, mapMessage);

    // 8-9. The trees.
    if (svc.insertJob(d, qj, 0) != 0) {
        ack(3);
        dprintfToBuf(message, kMsg, 56, 16, "%s2539-841 The Schedd cannot insert job %s into the Schedd BTrees.\n",
                     prefix.data(), id.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s %s", kFn, message.data());
        answer(returnCmd, message);
        release();
        return;
    }
    // The ScheddJob comes with a reference that finish() drops.
    ScheddJob* sj = svc.findJob(d, id);
    if (sj == nullptr) {
        ack(4);
        dprintfToBuf(message, kMsg, 56, 18,
                     "%s2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No further "
                     "processing of the job will occur.\n",
                     prefix.data(), id.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, message.data());
        answer(returnCmd, message);
        // insertJob has already succeeded, so the job must leave the trees before its reference is
        // dropped.
        svc.terminateJob(d, qj, 0);
        release();
        return;
    }
    // Lets lock() and unlock() be called in any state: cleanup() followed by finish() calls
    // unlock() twice, but UnLock runs at most once.
    bool locked = false;
    auto lock = [&]() {
        if (!locked)
            sj->Lock(kFn);
        locked = true;
    };
    auto unlock = [&]() {
        if (locked)
            sj->UnLock(kFn);
        locked = false;
    };
    UserProxyProcess* proxy = nullptr;
    // Ends the reception on this side: sj and qj must not be used after it. A proxy child that is
    // still kept is ended here before its process object is released.
    auto finish = [&]() {
        unlock();
        if (proxy != nullptr) {
            if (proxy->child_kept) {
                proxy->child_kept = 0;
                proxy->childTermination();
            }
            proxy->rel_ref(kFn);
            proxy = nullptr;
        }
        sj->relRefTraced(kFn);
        release();
    };
    // After the first file arrived: the spooled files go with the job.
    // The job lock is not held while the job leaves the trees.
    auto cleanup = [&]() {
        // Works on qj, so it must run before finish(), which clears it.
        unlock();
        svc.clearSpoolDirectory(d, qj, 1);
        svc.terminateJob(d, qj, 0);
    };

    // 10. Drained or draining schedds take no remote job.
    lock();
    dprintfx(D_TESSEL, "(TESSEL) %s: Checking if this Schedd is in the drained state.\n", kFn);
    // The job is in the trees by now, so the refusal takes it out again, after dropping the lock.
    if (d->runState == 1 || d->runState == 2) {
        ack(6);
        dprintfToBuf(message, kMsg, 56, 19, "%s2539-844 The selected inbound Schedd %s is in the drained state.\n",
                     prefix.data(), me.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, message.data());
        answer(returnCmd, message);
        unlock();
        svc.terminateJob(d, qj, 0);
        finish();
        return;
    }
    // 11. Only from an outbound schedd of the sending cluster, at an inbound schedd for it.
    dprintfx(D_TESSEL,
             "(TESSEL) %s: Checking if this Schedd is an inbound Schedd for the sending cluster, %s, of job %s.\n", kFn,
             sending.data(), id.data());
    QvMachine* meMachine = np != nullptr ? np->local_machine : nullptr;
    int firstAck = 1;
    // Both ends must agree: the sender is an outbound host of its cluster, and this machine is
    // inbound for that cluster. A missing local machine record counts as no. The code sets
    // firstAck instead of returning, so this case shares its exit with step 12.
    if (!sender_is_outbound(sending) || meMachine == nullptr || !meMachine->amIInboundMachine(sending)) {
        dprintfToBuf(message, kMsg, 56, 20,
                     "%s2539-845 The selected inbound Schedd %s is not configured to receive remote jobs from cluster "
                     "%s.\n",
                     prefix.data(), me.data(), sending.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, message.data());
        answer(returnCmd, message);
        firstAck = 5;
    }
    // 12.
    if (firstAck == 1 && distributing) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Checking if this Schedd allows scale-across jobs. Job %s.\n", kFn, id.data());
        QvMCluster* local = qv_local_mcluster();
        bool allows = local != nullptr && !local->flagIsSet(QvMCluster::SCALE_ACROSS_MAIN) &&
                      local->flagIsSet(QvMCluster::ALLOWS_SCALE_ACROSS);
        if (!allows) {
            dprintfx(D_ALWAYS, "%s This cluster %s is not configured to allow scale-across jobs.\n", kFn,
                     local != nullptr ? local->id().data() : "unknown");
            firstAck = 5;
        }
        // Dropped only here because the log line above still reads the cluster's name.
        if (local != nullptr)
            local->rel_ref(kFn);
    }
    // 13.
    if (firstAck == 5) {
        ack(5);
        unlock();
        svc.terminateJob(d, qj, 0);
        finish();
        return;
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Sending first ack.\n", kFn);
    // No files have been received yet, so taking the job out of the trees is enough and the spool
    // directory needs no clearing.
    if (!ack(1)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending ack to outbound Schedd for remote job %s.\n", kFn, id.data());
        unlock();
        svc.terminateJob(d, qj, 0);
        finish();
        return;
    }
    // 14. This schedd's number names the spooled files.
    qj->queue_key = d->createCluster();
    dprintfx(D_TESSEL, "(TESSEL) %s: Setting the jobqueue_key for job, %s, to %d.\n", kFn, id.data(), qj->queue_key);

    // The ack goes first, so the sender has its 0 before the removal work starts. cleanup() must
    // precede finish(), which lets go of the job.
    auto refuse_after_first = [&](const string& text) {
        ack(0);
        answer(returnCmd, text);
        cleanup();
        finish();
    };
    // 15-16. Executables and command file.
    if (!distributing) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Receiving executables.\n", kFn);
        // The ack left the stream in encode mode; decode() turns it round and skiprecord() moves
        // to the next record. The same pair is needed again before the command file.
        s.decode();
        s.skiprecord();
        if (!d->receiveSubmitExecutables(s, qj)) {
            dprintfToBuf(message, kMsg, 56, 13,
                         "%s2539-838 The remote Schedd %s cannot receive the executables from the outbound Schedd for "
                         "job %s.\n",
                         prefix.data(), me.data(), id.data());
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, message.data());
            refuse_after_first(message);
            return;
        }
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Receiving users JCF.\n", kFn);
    s.decode();
    s.skiprecord();
    if (!d->receiveSubmitUsersJCF(s, qj)) {
        dprintfToBuf(message, kMsg, 56, 14,
                     "%s2539-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job "
                     "%s.\n",
                     prefix.data(), me.data(), id.data());
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, message.data());
        refuse_after_first(message);
        return;
    }
    // 17. The run identity: the (mapped) user name in this machine's password database.
    dprintfx(D_TESSEL, "(TESSEL) %s: Calling mapUserCredential.\n", kFn);
    // An empty string is success here; any text is the refusal that goes back to the user.
    string mapError = qm_map_user_credential(qj, mapResult, mapped, mapMessage, remote_root_allowed());
    if (!mapError.empty()) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, mapError.data());
        refuse_after_first(mapError);
        return;
    }
    // 18.
    message = string();
    if (checkClusterUserExcludeInclude(qj, message) != 0) {
        refuse_after_first(message);
        return;
    }
    // 19-20.
    ci->inbound_schedds.insert(me);
    if (!distributing) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Calling resolvePathNames.\n", kFn);
        qj->resolveRemoteClusterFiles();
    }
    // 21. The owner's reparse, without the job lock.
    unlock();
    dprintfx(D_TESSEL, "(TESSEL) %s: Executing qvuserproxy to reparse user's JCF.\n", kFn);
    message = string();
    // On failure message holds the reason; on success it may hold text that step 22 passes on. The
    // proxy comes back through the argument and is released by finish().
    if (qj->startUserProxy(stream, message, proxy, "-w") != 0) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Sending ack %d to sender.\n", kFn, 0);
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, message.data());
        ack(0);
        if (distributing)
            dprintfx(D_ALWAYS, "%s: %s Job %s is not accepted on this cluster.\n", kFn, message.data(), id.data());
        else
            answer(returnCmd, message);
        cleanup();
        finish();
        return;
    }
    // 22.
    if (!message.empty() && !distributing && np != nullptr)
        np->sendSubmitReturnData(qj, 0, 0, returnCmd, 0, message);
    message = string();
    // The lock given up for the reparse is taken again before the job is changed, and stays held
    // through the second ack, the input files and processRemoteJob.
    lock();
    if (!distributing) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Setting job's scheddHost to %s.\n", kFn, me.data());
        qj->schedd_host = me;
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Sending second ack.\n", kFn);
    if (!ack(1)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error sending ack to outbound Schedd for remote job %s.\n", kFn, id.data());
        cleanup();
        finish();
        return;
    }
    // 23. The cluster input files through the same child.
    if (!distributing) {
        dprintfx(D_TESSEL, "(TESSEL) %s: Receiving cluster input files.\n", kFn);
        int rc = 0;
        if (proxy != nullptr && proxy->child_kept) {
            // Cleared before the child is put to use, so finish() does not end it a second time.
            // Without a kept child no input files are read and rc stays 0.
            proxy->child_kept = 0;
            rc = qj->receiveClusterInputFiles(proxy, s, message);
        }
        if (rc == -1) {
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, message.data());
            cleanup();
            finish();
            return;
        }
        // With -1 the failure is only logged and cleaned up. Any other nonzero code also answers
        // the waiting command and closes the connection.
        if (rc != 0) {
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, message.data());
            answer(returnCmd, message);
            cleanup();
            finish();
            s.close_descriptor();
            return;
        }
        if (!message.empty() && np != nullptr)
            np->sendSubmitReturnData(qj, 0, 0, returnCmd, 0, message);
    }
    // 24. Local submission.
    message = string();
    if (d->processRemoteJob(sj, message) != 0) {
        answer(returnCmd, message);
        unlock();
        cleanup();
        finish();
        if (level180) {
            dprintfx(D_FULLDEBUG, "SA %s: Sending third ack.\n", kFn);
            // The third ack runs the other way from the first two: 1 is failure and 0 success.
            ack(1);
        }
        return;
    }
    if (distributing) {
        // The copy went to the central manager: this schedd keeps neither the job nor the
        // command file it received for it.
        unlock();
        svc.clearSpoolDirectory(d, qj, 1);
        svc.deleteJob(d, qj);
        dprintfx(D_ALWAYS, "SA: delete the distributing SA job %s\n", id.data());
    }
    // The references and the lock go before the last ack, which needs only the stream. The
    // identifier stays held until do_command returns.
    finish();
    if (level180)
        ack(0);
}
