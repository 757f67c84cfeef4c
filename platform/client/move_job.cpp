// qv_move_job: an idle job goes to another cluster (qvapi/move_job.h). The request goes to
// the central manager, which relays it to the job's schedd; the answers come back to a
// listener of this process.
#include "qvapi/move_job.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "fair_share_client.h"
#include "listen.h"
#include "net_process.h"
#include "qvapi/answer_listener.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/file_desc.h"
#include "qvapi/identity.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/net_framework.h"
#include "qvapi/records.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/socket.h"
#include "qvapi/submit_return.h"
#include "stream.h"

namespace {

// Sends one move request and then serves its own listening socket until a final answer or the
// deadline. qv_move_job registers take_answer for both answer codes and stores the job id in g_job
// before the request leaves, because answers are matched against it. Once the central manager has
// acknowledged with 1, the wait loop alternates between emptying g_answers and serving one
// accepted connection. take_answer puts matching answers into g_answers with a reference for the
// list, and the loop adds up their texts until one of type 1 ends the call.
const int kReturnData = 201;
const int kRemoteReturn = 136;

std::mutex g_mu;
std::string g_job;                    // the job being moved
std::vector<ReturnData*> g_answers;   // one reference each

// An answer from a schedd of this cluster: kept when it is about the job being moved (an
// answer that names no job: when it answers a move, cmd 143).
int take_answer(QvStream& s, Machine*, void*)
{
    int refusal = 0;
    ReturnData* d = qv_read_answer(s, false, &refusal);
    // Without a readable answer there is nothing to keep, and the peer gets no acknowledgement.
    if (d == nullptr)
        return 0;
    SubmitReturnData* sd = dynamic_cast<SubmitReturnData*>(d);
    bool mine = false;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        mine = sd != nullptr ? g_job == sd->job_id.data() : d->cmd == QV_MOVE_JOB_CODE;
        if (mine) {
            // The reference is taken before the answer is in the list and while the lock is held,
            // because the wait loop gives up one reference for each entry it finds there.
            d->get_ref("qv_move_job");
            g_answers.push_back(d);
        }
    }
    if (!mine) {
        dprintfx(D_ALWAYS, "qv_move_job: an answer that is not for the move of job %s was refused.\n", g_job.c_str());
        // A refused answer is dropped without an acknowledgement, and its connection is closed.
        Element::discard(d);
        s.close_descriptor();
        return 0;
    }
    // The acknowledgement follows the storing, so an acknowledged answer is already where the wait
    // loop looks for it.
    return qv_ack_answer(s);
}

// Hands code back so that a caller can fail in one return statement. The previous *error is
// deleted, so on entry it must be null or an error that may be freed here; with a null error the
// text is dropped.
int fail(QvError** error, int code, const std::string& text)
{
    if (error != nullptr) {
        delete *error;
        *error = QvError::fromText(D_ALWAYS, 2, nullptr, text.c_str());
    }
    return code;
}

std::string login_of(uid_t uid)
{
    // getpwuid returns storage that a later call may overwrite, so the name is copied at once. An
    // unknown uid gives an empty name.
    struct passwd* pw = getpwuid(uid);
    return pw != nullptr ? std::string(pw->pw_name) : std::string();
}

// Releases answers that were stored after the wait loop last emptied the list; they would
// otherwise keep their references and turn up in the next move.
void drop_answers()
{
    std::lock_guard<std::mutex> lock(g_mu);
    for (ReturnData* d : g_answers)
        d->rel_ref("qv_move_job");
    g_answers.clear();
}

}  // namespace

// Returns the rc of the final answer, or a QV_MOVE_JOB_ code when the move gets no such answer. A
// non-null *error is not by itself a failure: with rc 0 it carries the texts that the schedds
// sent. The call blocks until the final answer or the deadline.
int qv_move_job(int version, QvError** error, void** records)
{
    QvMoveJobRecord* r = records != nullptr ? static_cast<QvMoveJobRecord*>(records[0]) : nullptr;
    if (version != QV_MOVE_JOB_VERSION || r == nullptr || r->job_id == nullptr || *r->job_id == '\0' ||
        r->cluster_name == nullptr || *r->cluster_name == '\0')
        return fail(error, QV_MOVE_JOB_BAD_ARGUMENT, "qv_move_job: a job id and a cluster name are required.\n");
    ApiProcess* p = ApiProcess::create(1);
    if (p == nullptr || !p->configured())
        return fail(error, QV_MOVE_JOB_NO_CONFIG, "qv_move_job: the configuration cannot be read.\n");
    QvMCluster* local = qv_local_mcluster();
    if (local == nullptr)
        return fail(error, QV_MOVE_JOB_NO_CONFIG, "qv_move_job: no multicluster is configured.\n");
    // The id is taken before the reference on local is given back, as local must not be used
    // afterwards.
    string here = local->id();
    local->rel_ref("qv_move_job");

    const char* me = qv_local_hostname();
    string official, address;
    qv_names_resolve(me, official, address);
    InetSocket sock;
    // Port 0 lets the system choose a free port, which is read back with sock.port() and sent
    // along in the request. Loopback is used when the host name gave no address.
    if (sock.listen(0, address.empty() ? "127.0.0.1" : address.data()) != 0)
        return fail(error, QV_MOVE_JOB_NO_LISTENER, "qv_move_job: cannot listen for the answers.\n");
    // An existing table is kept, so commands that were registered earlier in this process stay in
    // place.
    if (p->command_table == nullptr)
        p->command_table = new CommandTableEntry[QV_COMMAND_TABLE_SIZE];
    p->registerCommand(kReturnData, "ReturnData", take_answer);
    p->registerCommand(kRemoteReturn, "RemoteReturnData", take_answer);
    InetListenInfo info;
    info.port = sock.port();
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_job = r->job_id;
    }

    QvMoveJobParms* parms = new QvMoveJobParms();
    // This reference covers the sending and is given back after the connection closes, on success
    // and on failure alike.
    parms->get_ref("qv_move_job");
    parms->job_id = r->job_id;
    parms->target_cluster = r->cluster_name;
    parms->uid = static_cast<int>(getuid());
    parms->user_name = login_of(getuid()).c_str();
    parms->host_name = me;
    RemoteCmdParms remote;
    remote.origcluster = here;
    remote.remotecluster = r->cluster_name;
    remote.origcmdhost = me;
    remote.socketport = sock.port();
    parms->setRemoteParms(&remote);

    int ack = 0;
    {
        QvConnection conn;
        std::string why;
        bool sent = qv_client_connect_cm(conn, p, nullptr, QV_MOVE_JOB_CODE, why);
        if (sent) {
            QvStream& s = *conn.stream();
            Element* e = parms;
            // The record has to be ended and flushed before the stream turns to decoding;
            // otherwise both sides would wait for each other.
            sent = s.route(e) && s.endofrecord(TRUE);
            if (sent) {
                s.decode();
                sent = s.route(ack) && s.skiprecord();
            }
            // The closing header goes out after a failed exchange too, as long as the connection
            // still stands.
            if (conn.connected() && conn.writeHeader(0, (1u << 28) | (3u << 24)))
                s.endofrecord(TRUE);
            if (!sent)
                why = "no answer from the central manager";
        }
        conn.close();
        parms->rel_ref("qv_move_job");
        // The text in why comes from the connection attempt when that failed, and otherwise from
        // the line above.
        if (!sent)
            return fail(error, QV_MOVE_JOB_NOT_SENT, "qv_move_job: the request was not sent: " + why + ".\n");
    }
    // Only an answer of exactly 1 counts as accepted, and nothing is waited for after any other
    // value.
    if (ack != 1)
        return fail(error, QV_MOVE_JOB_REFUSED,
                    std::string("qv_move_job: the central manager refused to move job ") + r->job_id + ".\n");

    // The answers' connections are made for a waiting command.
    p->process_kind = PEER_KIND_WAITING_API;
    const char* w = getenv("QV_MOVE_JOB_WAIT");
    // The environment variable counts only when it reads as a positive number: "30" waits 30
    // seconds, while "0", "-5" or "abc" leave the default.
    int seconds = w != nullptr && atoi(w) > 0 ? atoi(w) : QV_MOVE_JOB_WAIT;
    time_t until = time(nullptr) + seconds;
    std::string texts;
    for (;;) {
        std::vector<ReturnData*> got;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            // Swapping empties the shared list in one step, so the texts are handled without
            // holding the lock.
            got.swap(g_answers);
        }
        bool final = false;
        int rc = 0;
        for (ReturnData* d : got) {
            // The first answer of type 1 decides, and what follows it in the same batch is only
            // released. With texts "a", "b" (type 1, rc 0) and "c", the result is "ab" and 0.
            if (!final) {
                texts += d->messages.data();
                if (d->type == 1) {
                    final = true;
                    rc = d->rc;
                }
            }
            d->rel_ref("qv_move_job");
        }
        if (final) {
            drop_answers();
            if (error != nullptr) {
                delete *error;
                *error = texts.empty() ? nullptr
                                       : QvError::fromText(D_ALWAYS, rc == 0 ? 0 : 2, nullptr, texts.c_str());
            }
            return rc;
        }
        // The clock is looked at after the answers, so one that arrived during the last accept
        // still counts. Texts received so far are kept in front of the timeout message.
        if (time(nullptr) >= until) {
            texts += "qv_move_job: no final answer for the move of job " + std::string(r->job_id) + ".\n";
            return fail(error, QV_MOVE_JOB_NO_ANSWER, texts);
        }
        FileDesc* c = sock.accept(1);
        // When no connection came, the loop simply goes round and looks at the clock again.
        if (c != nullptr)
            qv_serve_connection(p, c, &info, PEER_TRANSPORT_TCP);
    }
}
