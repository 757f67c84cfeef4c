// The queries of another cluster's users at the inbound schedd (remote_query_transactions.h).
//
// One outbound transaction template over the query kinds. Each kind says where it goes, how
// it asks, how it reads the answer and what it is called in the texts; the template runs an
// attempt, collects the failure texts of earlier attempts, and after the last allowed
// attempt sends the give-up answer. Every answer goes back through the return path to the
// outbound schedd of the command's cluster (136) and on to the waiting command.
#include <cerrno>

#include "job_step.h"
#include "net_process.h"
#include "qm_daemon.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/config_reader.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/meshvale_return_data.h"
#include "qvapi/peer_identity.h"
#include "qvapi/query_return_data.h"
#include "qvapi/records.h"
#include "qvapi/remote_cmd_parms.h"
#include "remote_cmd_transactions.h"
#include "remote_query_transactions.h"
#include "stream.h"

namespace {

const qv_mask_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;
// A job query with this bit in query_flags never becomes a transaction: qm_remote_query runs the
// summary here and returns its output as text.
const int kSummaryFlag = 0x1000;
const int kHostList = 2;     // the record's host names
const int kStepList = 4;     // its step ids
const int kJobList = 5;      // its job ids
const int kMeshvaleList = 8; // the Meshvale base partition or partition names

string header_of(RemoteCmdParms* r)
{
    return makeQueryDebugHeader(r) + ": ";
}

void send_answer(ReturnData* d, RemoteCmdParms* r)
{
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    // The return address is taken from the command's own parameters: the host and port where it
    // waits, and its cluster, reached through localoutboundschedd. The caller keeps its reference
    // to d and must release it after this call.
    d->desthostname = r->origcmdhost;
    d->socketport = r->socketport;
    d->origcluster = r->origcluster;
    d->flags = 1;
    // The waiting command takes an answer of type 1 as the final one.
    d->type = 1;
    if (p != nullptr)
        p->sendReturnData(d, r->origcluster, r->localoutboundschedd);
}

// Declared ahead of its definition because the transaction template below calls it for class
// queries.
void answer_text(RemoteCmdParms* r, int rc, const string& text);

// ---- the kinds ----

// Elements up to the integer element that ends the list; each other element must be a T.
template <class T, class Add>
int read_elements(QvStream& s, Add add)
{
    QvMachine::ClosedRegistry closed;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e))
            return 0;
        // An integer element marks the end of the list and its value is not looked at. An empty
        // list is therefore a lone integer and counts as a successful read.
        if (e->type() == QV_INTEGER) {
            Element::discard(e);
            return 1;
        }
        // An element of another type fails the whole read. Those already handed to add stay in the
        // reply, which do_command then releases.
        T* t = dynamic_cast<T*>(e);
        if (t == nullptr) {
            Element::discard(e);
            return 0;
        }
        // From here the element belongs to add; the loop discards only the terminator and elements
        // of the wrong type.
        add(t);
    }
}

int route_query(QvStream& s, QueryParms* q)
{
    Element* e = q;
    return s.route(e);
}

// A kind is a set of compile-time constants and static functions that the transaction template
// reads through K. code picks the branches special to one query, limit bounds the retries, jobForm
// switches to the job query's way of reporting failures, peer and route are filled into the
// failure texts, and start is a log line or null. Reply is the type of return data created for
// each answer.
struct ClustersKind {
    typedef QclusterReturnData Reply;
    static constexpr int code = 18;
    static constexpr int limit = 5;
    static constexpr bool toCM = true;
    static constexpr bool jobForm = false;
    static constexpr const char* name = "QueryClustersCmdOutboundTransaction";
    static constexpr const char* peer = "central manager";
    static constexpr const char* route = "Cluster";
    static constexpr const char* start = nullptr;
    // The central manager's form of the request: the request flags.
    static int ask(QvStream& s, QueryParms*)
    {
        int flags = 1;
        return s.route(flags);
    }
    static int read(QvStream& s, Reply* d)
    {
        int rc = 0, n = 0;
        // A non-zero result from the central manager is handled like a broken stream: the read
        // fails and the attempt ends without an answer.
        if (!s.route(rc) || rc != 0)
            return 0;
        // The count comes from the peer, so it is bounded before it drives the loop. Zero is valid
        // and gives an answer without clusters.
        if (!s.route(n) || n < 0 || n > QV_STATUS_MAX_ITEMS)
            return 0;
        QvNetProcess* p = QvNetProcess::theQvNetProcess;
        for (int i = 0; i < n; i++) {
            ClusterStatusWire c;
            if (!qv_route_cluster_status(s, c))
                return 0;
            // The central manager this schedd uses, whatever the answer says.
            if (p != nullptr && !p->active_cm_name.empty())
                c.active_cm = p->active_cm_name;
            d->clusters.push_back(c);
        }
        return 1;
    }
};

struct MachinesKind {
    typedef QmachineReturnData Reply;
    static constexpr int code = 32;
    static constexpr int limit = 5;
    static constexpr bool toCM = true;
    static constexpr bool jobForm = false;
    static constexpr const char* name = "QueryMachinesCmdOutboundTransaction";
    static constexpr const char* peer = "central manager";
    static constexpr const char* route = "Machine";
    static constexpr const char* start = "Sending query machines request to CM.";
    // The central manager's form: request flags (1 all, 64 by host), data filter, hosts.
    static int ask(QvStream& s, QueryParms* q)
    {
        // The host bit wins over everything else in query_flags: 65 is sent as 64, while 0 or 2 is
        // sent as 1.
        int flags = (q->query_flags & 64) ? 64 : 1;
        int filter = q->data_filter;
        std::vector<string> hosts;
        for (int i = 0; i < q->lists[kHostList].size(); i++)
            hosts.push_back(q->lists[kHostList][i]);
        // The host list goes out even when the flag is 1, since the receiver expects the three
        // items in this order.
        return s.route(flags) && s.route(filter) && qv_route_names(s, hosts, QV_WIRE_MAX_COUNT);
    }
    // The answer: result, whether the caller (this schedd) administers the cluster (not
    // passed on: the user is another cluster's), the machines.
    static int read(QvStream& s, Reply* d)
    {
        int rc = 0, admin = 0, n = 0;
        if (!s.route(rc) || rc != 0)
            return 0;
        if (!s.route(admin) || !s.route(n) || n < 0 || n > QV_WIRE_MAX_COUNT)
            return 0;
        for (int i = 0; i < n; i++) {
            MachineStatusWire m;
            // do_command sets d->filter before calling this. With filter 0 each machine is
            // followed by its long part, which has to be read here, or the next machine would
            // start in the middle of it. With filter 1 only the short part is read.
            if (!qv_route_machine_status(s, m) || (d->filter == 0 && !qv_route_machine_long(s, m.more)))
                return 0;
            d->machines.push_back(m);
        }
        return 1;
    }
};

struct JobsKind {
    typedef QJobReturnData Reply;
    static constexpr int code = 31;
    static constexpr int limit = 3;
    static constexpr bool toCM = true;   // or the schedd of the named host
    static constexpr bool jobForm = true;
    static constexpr const char* name = "QueryRemoteJobOutboundTransaction";
    static constexpr const char* peer = "Schedd or CM";
    static constexpr const char* route = "Job";
    static constexpr const char* start = nullptr;
    static int ask(QvStream& s, QueryParms* q) { return route_query(s, q); }
    static int read(QvStream& s, Reply* d)
    {
        return read_elements<Job>(s, [&](Job* j) {
            // The reply keeps plain pointers in jobs, so each job gets its reference before it is
            // stored.
            j->get_ref("QueryRemoteJobOutboundTransaction");
            dprintfx(D_TESSEL, "(TESSEL) %s: Received Job %s.\n",
                     "virtual void QueryRemoteJobOutboundTransaction::do_command()", j->id.data());
            d->jobs.push_back(j);
        });
    }
};

// Has no read function: the answer is read by the readMCluster member instead, because it needs
// the transaction's peer version and its error reporting.
struct MClusterKind {
    typedef QMclusterReturnData Reply;
    static constexpr int code = 141;
    static constexpr int limit = 5;
    static constexpr bool toCM = false;
    static constexpr bool jobForm = false;
    static constexpr const char* name = "QueryMClusterCmdOutboundTransaction";
    static constexpr const char* peer = "Schedd";
    static constexpr const char* route = "QvMCluster";
    static constexpr const char* start = "Sending query mcluster request to Schedd.";
    static int ask(QvStream& s, QueryParms* q) { return route_query(s, q); }
};

struct ClassesKind {
    typedef QclassReturnData Reply;
    static constexpr int code = 119;
    static constexpr int limit = 5;
    static constexpr bool toCM = true;
    static constexpr bool jobForm = false;
    static constexpr const char* name = "QueryClassesCmdOutboundTransaction";
    static constexpr const char* peer = "central manager";
    static constexpr const char* route = "classNames";
    static constexpr const char* start = "Sending query classes request to CM.";
    static int ask(QvStream& s, QueryParms* q) { return route_query(s, q); }
    static int read(QvStream& s, Reply* d)
    {
        if (!qv_route_class_lists(s, d->classNames, d->maximumSlots, d->freeSlots, d->classConstraints))
            return 0;
        // The four lists are parallel: index i in each describes the same class. A reply whose
        // lists differ in length is rejected here, which keeps the indexing below within bounds.
        size_t n = d->classNames.size();
        if (d->maximumSlots.size() != n || d->freeSlots.size() != n || d->classConstraints.size() != n)
            return 0;
        for (size_t i = 0; i < n; i++)
            dprintfx(D_TESSEL, "(TESSEL)%s: class %s maximum %d free %d constraints %d.\n", name,
                     d->classNames[i].data(), d->maximumSlots[i], d->freeSlots[i], d->classConstraints[i]);
        return 1;
    }
    // This schedd's own classes: the class stanzas but the default one; false when there are none.
    static bool local(std::vector<string>& names)
    {
        ConfigReader& c = ConfigReader::process();
        for (const string& n : c.stanzaNames("class"))
            if (!(n == "default"))
                names.push_back(n);
        return !names.empty();
    }
};

// Like the multicluster kind it has no read function; readMeshvale takes that place because a
// refusal has to set the transaction's result.
struct MeshvaleKind {
    typedef QmvReturnData Reply;
    static constexpr int code = 150;
    static constexpr int limit = 5;
    static constexpr bool toCM = true;
    static constexpr bool jobForm = false;
    static constexpr const char* name = "QueryMvCmdOutboundTransaction";
    static constexpr const char* peer = "central manager";
    static constexpr const char* route = "MVA";
    static constexpr const char* start = nullptr;
    // The central manager's form: the request flags (1, 0x4000 base partitions, 0x8000
    // partitions) and the names they are limited to.
    static int ask(QvStream& s, QueryParms* q)
    {
        // Only the two partition bits pass through, and both may be set. 0x4001 becomes 0x4000,
        // 0xC000 stays as it is, and a request with neither bit falls back to the machine query.
        int flags = q->query_flags & (MV_QUERY_BPS | MV_QUERY_PARTITIONS);
        if (flags == 0)
            flags = MV_QUERY_MACHINE;
        std::vector<string> names;
        for (int i = 0; i < q->lists[kMeshvaleList].size(); i++)
            names.push_back(q->lists[kMeshvaleList][i]);
        return s.route(flags) && qv_route_names(s, names, MV_MAX_ITEMS);
    }
};

// ---- the transaction ----

template <class K>
class RemoteQueryOutboundTransaction : public OutboundTransAction {
public:
    explicit RemoteQueryOutboundTransaction(QueryParms* q) : OutboundTransAction(K::code, 1), parms(q)
    {
        // The transaction outlives the call that queued it and may run several times, so it holds
        // the query record until the destructor. The remote parameters are reached through that
        // record on each attempt.
        parms->get_ref(K::name);
    }
    ~RemoteQueryOutboundTransaction() override { parms->rel_ref(K::name); }

    void do_command() override;
    _reinit_rc reInit(int) override;

    QueryParms* parms;
    // Counts the calls of reInit, not of do_command.
    int retries = 0;
    // The rc for the answer. do_command clears it at the start of each attempt, so reInit sees
    // only what the last attempt left: -5 where a failure set it, or 0, which it turns into -9.
    int result = 0;
    string errors;   // failure texts of earlier attempts (none for the job query)

private:
    RemoteCmdParms* remote() const { return parms->remote_parms; }
    string fn() const { return string::format("virtual void %s::do_command()", K::name); }
    // A failure text: logged, and kept for the answer.
    void report(const string& text, bool keep = true)
    {
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", fn().data(), text.data());
        // The job query's failures are only logged, so its errors string stays empty until reInit
        // adds the give-up text.
        if (keep && !K::jobForm)
            errors += text;
    }
    void sendFailed(const string& h)
    {
        // The job form sets -5 and keeps no text. The other kinds leave result at 0 and collect
        // the text, so giving up after such a failure yields -9.
        if (K::jobForm) {
            result = -5;
            dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot send cmdparm to CM or Schedd.\n", fn().data());
            return;
        }
        string t;
        dprintfToBuf(t, kMsg, 56, 28, "%s2539-853 The remote Schedd cannot send parameters to the %s. Will Retry.\n",
                     h.data(), K::peer);
        report(t);
    }
    // Follows the same split as sendFailed. The route name is a parameter because the Meshvale
    // answer has two places to fail, the machine count and the machine itself.
    void readFailed(const string& h, const char* route)
    {
        if (K::jobForm) {
            dprintfx(D_ALWAYS, "(TESSEL) %s: Cannot receive data from CM or Schedd.\n", fn().data());
            result = -5;
            return;
        }
        string t;
        dprintfToBuf(t, kMsg, 56, 34, "%s2539-859 The %s route from the %s failed. Will retry.\n", h.data(), route,
                     K::peer);
        report(t);
    }
    // The multicluster query's answer: 1 read (status of the skip in *st), 0 failed.
    int readMCluster(QvStream& s, const string& h, QMclusterReturnData* d);
    // The Meshvale answer: 1 read, 0 failed.
    int readMeshvale(QvStream& s, const string& h, QmvReturnData* d);
};

template <>
int RemoteQueryOutboundTransaction<MClusterKind>::readMCluster(QvStream& s, const string& h,
                                                                QMclusterReturnData* d)
{
    // The first record holds only this number: the count of clusters that follow, or a negative
    // value for a refusal. The clusters start in the next record, hence the skip together with the
    // read.
    int ack = 0;
    if (!s.route(ack) || !s.skiprecord()) {
        string t;
        dprintfToBuf(t, kMsg, 56, 30,
                     "%s2539-855 The remote Schedd cannot receive acknowledgement from the Schedd. Will Retry.\n",
                     h.data());
        report(t);
        return 0;
    }
    // A negative ack is a complete answer, so this returns 1: do_command sends it at once with rc
    // -5 and the text just reported, and no retry follows.
    if (ack < 0) {
        result = -5;
        string t;
        dprintfToBuf(t, kMsg, 56, 31,
                     "%s2539-856 A bad ack (<0) was received while reading the MCluster objects from the Schedd.\n",
                     h.data());
        report(t);
        return 1;
    }
    if (ack > 4096)
        ack = -1;
    for (int i = 0; ack > 0 && i < ack; i++) {
        QvMCluster* c = new QvMCluster();
        // The reference is taken before the read so that a failed read can drop the cluster with
        // rel_ref. Clusters read earlier are already in d, which the caller releases.
        c->get_ref(MClusterKind::name);
        if (!c->routeFastPath(s)) {
            c->rel_ref(MClusterKind::name);
            string t;
            dprintfToBuf(t, kMsg, 56, 34, "%s2539-859 The %s route from the %s failed. Will retry.\n", h.data(),
                         MClusterKind::route, MClusterKind::peer);
            report(t);
            return 0;
        }
        d->clusters.push_back(c);
    }
    // A peer above level 131 follows the clusters with its version line.
    if (ack > 0 && remoteVersion() > 131) {
        // A missing version line is logged but does not fail the read, so the clusters still reach
        // the user. A peer at level 131 sends none and is not asked for it; one at 132 is.
        s.route(d->version);
        if (d->version.empty())
            dprintfx(D_ALWAYS, "(TESSEL)%s:  Error receiving version\n", fn().data());
    }
    return 1;
}

template <>
int RemoteQueryOutboundTransaction<MeshvaleKind>::readMeshvale(QvStream& s, const string& h, QmvReturnData* d)
{
    // The central manager's result (0, or a refusal), then the machine count, 0 or 1.
    int rc = 0, count = 0;
    // The count is read only after a result of 0, because a refusal carries none. Result is set to
    // -5 before the report, so giving up after this failure sends -5 rather than -9.
    if (!s.route(rc) || (rc == 0 && (!s.route(count) || count < 0 || count > 1))) {
        result = -5;
        readFailed(h, "MVA machine count");
        return 0;
    }
    // A refusal was read correctly, so it counts as success: the central manager's own code
    // becomes the rc of the answer and the query is not repeated.
    if (rc != 0) {
        result = rc;
        return 1;
    }
    if (count == 1) {
        // The machine is appended first and filled in place. If reading it or checking its
        // geometry fails, the incomplete entry goes away with d, since do_command sends nothing
        // after a 0.
        d->machines.emplace_back();
        if (!qv_route_mv_machine(s, d->machines.back()) || !mv_geometry_ok(d->machines.back())) {
            result = -5;
            readFailed(h, MeshvaleKind::route);
            return 0;
        }
        dprintfx(D_TESSEL, "(TESSEL)%s: Received Meshvale machine %s.\n", fn().data(),
                 d->machines.back().name.data());
    }
    return 1;
}

// One attempt: ask, end the record, read the reply and send it back. Each return before the reply
// has been read leaves status at 0, with the failure recorded by report or in result for reInit.
// Once status is 1 exactly one answer is given, either the reply itself or, for a class query
// without local classes, a text.
template <class K>
void RemoteQueryOutboundTransaction<K>::do_command()
{
    status = 0;
    result = 0;
    if (stream == nullptr)
        return;
    RemoteCmdParms* r = remote();
    string h = header_of(r);
    if (K::jobForm)
        dprintfx(D_TESSEL, "(TESSEL) %s: Sending remote query job request to CM or Schedd.\n", fn().data());
    else if (K::code == 150)
        dprintfx(D_TESSEL, "(TESSEL)%s: Sending query Meshvale request to CM.\n", fn().data());
    else if (K::start != nullptr)
        dprintfx(D_TESSEL, "(TESSEL)%s::do_command: %s\n", K::name, K::start);
    QvStream& s = *stream;
    s.encode();
    // K::ask writes the request in the form this kind's receiver expects; the record is ended
    // separately below, so the two failures get different texts.
    if (!K::ask(s, parms)) {
        sendFailed(h);
        return;
    }
    if (!s.endofrecord(TRUE)) {
        if (K::jobForm) {
            sendFailed(h);
            return;
        }
        string t;
        dprintfToBuf(t, kMsg, 56, 29, "%s2539-854 An error occurred sending endofrecord. Will Retry.\n", h.data());
        // The cluster query logs this one only.
        report(t, K::code != 18);
        return;
    }
    s.decode();
    typename K::Reply* d = new typename K::Reply();
    // This reference covers the reply from reading to sending. Each path below ends with one
    // matching release.
    d->get_ref(K::name);
    int ok;
    // The branches must be chosen at compile time. Kinds 141 and 150 have no K::read, and
    // readMCluster and readMeshvale are defined for one kind each, so an ordinary if would not
    // build.
    if constexpr (K::code == 141) {
        ok = readMCluster(s, h, d);
    } else if constexpr (K::code == 150) {
        ok = readMeshvale(s, h, d);
    } else {
        if constexpr (K::code == 32)
            d->filter = parms->data_filter == 0 ? 0 : 1;
        ok = K::read(s, d);
        if (!ok)
            readFailed(h, K::route);
    }
    // The kind's reader has already reported the failure, so only the partly filled reply is left
    // to drop.
    if (!ok) {
        d->rel_ref(K::name);
        return;
    }
    if (!s.skiprecord())
        dprintfx(D_ALWAYS, "(TESSEL) %s: the rest of the answer could not be skipped.\n", fn().data());
    // The answer goes once, whatever the skip gave.
    status = 1;
    if constexpr (K::code == 119) {
        // A class answer combines two sources: the lists read from the central manager and the
        // class names configured at this schedd, added here.
        if (!K::local(d->localClasses)) {
            // No class of its own to add: the command gets the failure alone, once.
            string t;
            dprintfToBuf(t, kMsg, 56, 32, "%s2539-857 The remote Schedd failed to find the configuration in cluster %s.\n",
                         h.data(), r->remotecluster.data());
            report(t);
            d->rel_ref(K::name);
            // errors already includes the text just reported, after those of any earlier attempts.
            answer_text(r, -9, errors);
            return;
        }
    }
    d->rc = result;
    // A successful answer still carries the failure texts of the attempts before it, so the user
    // can see that there were retries. The job answer instead carries its query command code and
    // no such texts.
    if (K::jobForm)
        d->cmd = r->querycmd;
    else
        d->messages += errors;
    dprintfx(D_TESSEL, "(TESSEL) %s: %sSending the answer to %s port %d, rc = %d.\n", fn().data(), h.data(),
             r->origcmdhost.data(), r->socketport, result);
    send_answer(d, r);
    d->rel_ref(K::name);
}

// Decides between another attempt and the give-up answer. With a limit of 5, the first five calls
// return REINIT_RETRY and the sixth gives up, with 6 as the number in the text; the job query,
// with a limit of 3, gives up on the fourth call.
template <class K>
_reinit_rc RemoteQueryOutboundTransaction<K>::reInit(int)
{
    if (++retries <= K::limit)
        return REINIT_RETRY;
    // A failure that set no code of its own is reported as -9. A -5 left by the last attempt is
    // kept.
    if (result == 0)
        result = -9;
    RemoteCmdParms* r = remote();
    string t;
    dprintfToBuf(t, kMsg, 56, 33,
                 "%s2539-858 The remote Schedd tried to send the remote request to the %s %d times. Giving up.\n",
                 header_of(r).data(), K::peer, retries);
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", string::format("virtual _reinit_rc %s::reInit(int)", K::name).data(),
             t.data());
    errors += t;
    // Class queries fail as plain text, the same way as in do_command, instead of as an empty
    // class reply.
    if constexpr (K::code == 119) {
        answer_text(r, result, errors);
        return REINIT_GIVE_UP;
    }
    // A fresh reply without data: the waiting command learns of the failure from rc and messages
    // alone.
    typename K::Reply* d = new typename K::Reply();
    d->get_ref(K::name);
    d->messages = K::jobForm ? t : errors;
    d->rc = result;
    if (K::jobForm)
        d->cmd = r->querycmd;
    send_answer(d, r);
    d->rel_ref(K::name);
    return REINIT_GIVE_UP;
}

// ---- the dispatch ----

// The machine of this cluster that host names, with one reference; none for an unknown
// host or one of another cluster.
QvMachine* local_machine(const string& host)
{
    QvMachine* m = host.empty() ? nullptr : QvMachine::locate(host.data());
    // A non-empty cluster part in the machine's name marks it as belonging to another cluster. The
    // reference from locate is then dropped here; otherwise it passes to the caller, which gives
    // it up through to_schedd.
    if (m != nullptr && !qv_machine_cluster(m->name).empty()) {
        m->rel_ref("qm_remote_query");
        m = nullptr;
    }
    return m;
}

// The immediate answer for a host this schedd does not know.
template <class Reply>
void unknown_host(RemoteCmdParms* r, const char* what, int cmd)
{
    // Answers without queueing a transaction, so there is no retry: rc is -3 and the text names
    // the host and cluster. The Reply type has to match the query, and cmd is whatever the caller
    // wants shown, -1 for the multicluster query and 31 for jobs.
    string h = makeQueryDebugHeader(r);
    string t;
    dprintfToBuf(t, D_ALWAYS | D_NOHEADER, "%s:ScheddRemoteCmdInbound::do_command: %s: Host %s could not be found in "
                                           "cluster %s.\n",
                 h.data(), what, r->jobschedd.data(), r->remotecluster.data());
    dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "void ScheddRemoteCmdInboundTransaction::do_command()", t.data());
    Reply* d = new Reply();
    d->get_ref("qm_remote_query");
    d->rc = -3;
    d->cmd = cmd;
    d->messages = t;
    send_answer(d, r);
    d->rel_ref("qm_remote_query");
}

void to_cm(OutboundTransAction* t, const char* what)
{
    // The receiver kind is set before queueing, because the transaction may be picked up as soon
    // as the queue has it.
    t->receiver_kind = PEER_KIND_CM;
    QvNetProcess* np = QvNetProcess::theQvNetProcess;
    if (np == nullptr || np->queueNegotiator(t) == 0)
        dprintfx(D_ALWAYS, "(TESSEL) ScheddRemoteCmdInbound: the central manager's queue refused the %s query.\n",
                 what);
}

void to_schedd(QvMachine* m, OutboundTransAction* t)
{
    t->receiver_kind = PEER_KIND_SCHEDD;
    m->queueStreamSchedd(t);
    // Gives up the reference obtained by local_machine. The caller must not use m after this call,
    // so anything it wants to log about the machine has to come first.
    m->rel_ref("qm_remote_query");
}

void answer_text(RemoteCmdParms* r, int rc, const string& text)
{
    // The counterpart of send_answer for results that are only a code and a text: the summary job
    // query and failed class queries.
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    if (p != nullptr)
        p->sendCmdReturnData(r, 0, 1, 135, rc, text);
}

}  // namespace

// Picks the transaction by the original command's code. The transactions receive only q and find
// the return address through q->remote_parms, while the immediate answers use r, so the two
// arguments must belong to the same command.
void qm_remote_query(QueryParms* q, RemoteCmdParms* r)
{
    string h = makeQueryDebugHeader(r);
    switch (r->querycmd) {
    case 18:
        to_cm(new RemoteQueryOutboundTransaction<ClustersKind>(q), "cluster");
        return;
    case 32:
        to_cm(new RemoteQueryOutboundTransaction<MachinesKind>(q), "machine");
        return;
    case 141: {
        // Without a named host the query goes to the schedd in remoteinboundschedd; a named host
        // takes precedence. Either must be a machine of this cluster, or the user gets the unknown
        // host answer.
        QvMachine* m = r->jobschedd.empty() ? local_machine(string(r->remoteinboundschedd)) : local_machine(r->jobschedd);
        if (m == nullptr) {
            unknown_host<QMclusterReturnData>(r, "QueryMClusterCmd", -1);
            return;
        }
        to_schedd(m, new RemoteQueryOutboundTransaction<MClusterKind>(q));
        return;
    }
    case 31: {
        if (q->query_flags & kSummaryFlag) {
            string steps;
            // Job ids come first, then step ids, each followed by a blank: job a.1 and step a.2.0
            // give "a.1 a.2.0 ". With both lists empty the string is empty.
            for (int k : {kJobList, kStepList})
                for (int i = 0; i < q->lists[k].size(); i++)
                    steps += q->lists[k][i] + " ";
            dprintfx(D_TESSEL, "(TESSEL) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: qvq -s %s\n", h.data(),
                     steps.data());
            string output;
            // Runs to its end before the answer is sent, and its return code and output are passed
            // on unchanged, including the error texts it produces itself.
            int rc = qm_qvqs_process(steps, r->remotecluster, output);
            answer_text(r, rc, output);
            return;
        }
        // The same transaction kind serves both receivers: without a named host the central
        // manager is asked, otherwise the schedd on that host. That is why its failure texts speak
        // of "Schedd or CM".
        if (r->jobschedd.empty()) {
            dprintfx(D_TESSEL, "(TESSEL) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                               "QueryRemoteJobOutboundTransaction to CM.\n",
                     h.data());
            to_cm(new RemoteQueryOutboundTransaction<JobsKind>(q), "job");
            return;
        }
        QvMachine* m = local_machine(r->jobschedd);
        if (m == nullptr) {
            unknown_host<QJobReturnData>(r, "QueryJobsCmd", 31);
            return;
        }
        // Logged before to_schedd, which releases the machine whose name is printed here.
        dprintfx(D_TESSEL, "(TESSEL) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending "
                           "QueryRemoteJobOutboundTransaction to Schedd on %s.\n",
                 h.data(), m->name.data());
        to_schedd(m, new RemoteQueryOutboundTransaction<JobsKind>(q));
        return;
    }
    case 119:
        to_cm(new RemoteQueryOutboundTransaction<ClassesKind>(q), "class");
        return;
    case 150:
        to_cm(new RemoteQueryOutboundTransaction<MeshvaleKind>(q), "Meshvale");
        return;
    default:
        dprintfx(D_TESSEL, "%s:ScheddRemoteCmdInbound::do_command: Error receiving the query orig cmd.\n", h.data());
        return;
    }
}
