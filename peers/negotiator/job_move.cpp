// MoveJob (143) and RemoveDuplicateRemoteJob (148) at the central-manager stand-in, and
// their command-line triggers (job_move.h).
#include "job_move.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client_select.h"
#include "cm_helpers.h"
#include "command_driver.h"
#include "net_process.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/move_job.h"
#include "qvapi/net_framework.h"
#include "sched_model.h"
#include "schedds.h"
#include "stream.h"
#include "transaction.h"

namespace {

const int kRemoveDuplicate = 148;

// The schedd of job id "host.number": the host.
std::string schedd_of_job(const std::string& job)
{
    // Cuts at the last dot, so a host that itself contains dots stays whole: "n1.site.42" gives
    // "n1.site". An id without a dot gives an empty string, and both request handlers then relay
    // nothing.
    size_t dot = job.rfind('.');
    return dot == std::string::npos ? std::string() : job.substr(0, dot);
}

// The steps the model holds of job: their owner and schedd (empty when none).
void job_in_model(const std::string& job, std::string& owner, std::string& schedd)
{
    // Takes the scheduling lock itself, so the caller must not hold it; owner and schedd are
    // copied out before it is released.
    std::lock_guard<std::mutex> g(sched_lock());
    for (auto& kv : sched_steps()) {
        // A key belongs to the job when it starts with the job id and a dot and has no further
        // dot. For job "a.5", "a.5.0" matches, while "a.50.0" fails the prefix and "a.5.0.1" the
        // second test.
        if (kv.first.compare(0, job.size() + 1, job + ".") != 0 ||
            kv.first.find('.', job.size() + 1) != std::string::npos)
            continue;
        // The first matching step answers for the whole job. Without a match both strings stay
        // untouched, so callers pass them in empty.
        owner = kv.second.owner;
        schedd = kv.second.schedd;
        return;
    }
}

// Uses the same key test as job_in_model, but goes through the whole map because every step of the
// job must change. A job without steps here is a silent no-op.
void set_move_hold(const std::string& job, bool on)
{
    std::lock_guard<std::mutex> g(sched_lock());
    for (auto& kv : sched_steps())
        if (kv.first.compare(0, job.size() + 1, job + ".") == 0 &&
            kv.first.find('.', job.size() + 1) == std::string::npos)
            kv.second.moveHeld = on;
}

// Sends code with what writes its body to the schedd; the schedd's one-int answer, or
// -100 when it was not reached.
template <typename Body>
int relay(const std::string& schedd, int code, Body body)
{
    QvConnection conn;
    // Stays -100 until an answer has been read completely, so a failure after connecting (header,
    // body or reply) looks the same to the caller as no connection.
    int reply = -100;
    if (!negotiator_connect_schedd(string(schedd.c_str()), conn, 5, 60))
        return reply;
    QvStream& s = *conn.stream();
    if (conn.writeHeader(code, negotiator_to_schedd(code))) {
        s.setRouteFlag(negotiator_to_schedd(code));
        if (body(s) && s.endofrecord(TRUE)) {
            s.decode();
            // Read into a separate variable so that an int whose record cannot be finished never
            // becomes the reply.
            int r = 0;
            if (s.route(r) && s.skiprecord())
                reply = r;
        }
    }
    negotiator_close_schedd(conn);
    return reply;
}

// Holds the job's steps, relays the request and answers 1 when the schedd gave any answer, -1 when
// the caller was refused or no answer came back.
class MoveJobRequest : public InboundTransAction {
public:
    MoveJobRequest(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        QvStream& s = *stream;
        s.decode();
        Element* e = nullptr;
        // The cast also turns a well-formed element of another type into null, so that case takes
        // the same path as a failed decode; e still refers to the element for the discard.
        QvMoveJobParms* p = Element::route_decode(s, e) ? dynamic_cast<QvMoveJobParms*>(e) : nullptr;
        if (p == nullptr || !s.skiprecord()) {
            Element::discard(e);
            dprintfx(D_ALWAYS, "NEGOTIATOR: received MoveJob (143) from %s: the request did not decode.\n",
                     peer_name(peer).c_str());
            status = 0;
            s.close_descriptor();
            return;
        }
        // The relay and the log lines below read p, so this reference is kept until the last of
        // them has run.
        p->get_ref("MoveJobRequest");
        Caller who = caller_of(this);
        std::string job = p->job_id.data();
        std::string owner, schedd;
        job_in_model(job, owner, schedd);
        // A job with no steps in the model falls back to the host part of its id. The owner stays
        // empty then, which leaves only an administrator able to move it.
        if (schedd.empty())
            schedd = schedd_of_job(job);
        // The owner may move the job; an administrator any job, also one this central
        // manager does not hold (its schedd answers for it).
        bool allowed = !who.name.empty() && (who.admin || (!owner.empty() && owner == who.name)) && !schedd.empty();
        int reply = -1;
        if (allowed) {
            // The hold comes before the relay, so the steps cannot be scheduled while the schedd
            // is being asked. The scheduling lock is not kept during that network exchange.
            set_move_hold(job, true);
            int r = relay(schedd, QV_MOVE_JOB_CODE, [&](QvStream& out) {
                Element* el = p;
                return out.route(el) != 0;
            });
            // Only -100 counts as failure. A schedd answer of 0 or -1 still gives the client 1 and
            // keeps the hold; the answer itself appears only in the log.
            reply = r == -100 ? -1 : 1;
            // Without an answer the move is not under way, so the hold is taken back here instead
            // of waiting for negotiator_end_move_hold.
            if (reply != 1)
                set_move_hold(job, false);
            dprintfx(D_ALWAYS, "NEGOTIATOR: MoveJob (143) of job %s to cluster %s relayed to %s: reply %d.\n",
                     job.c_str(), p->target_cluster.data(), schedd.c_str(), r);
        }
        dprintfx(D_ALWAYS, "NEGOTIATOR: received MoveJob (143) from %s for job %s: %s.\n",
                 who.name.empty() ? "(unknown)" : who.name.c_str(), job.c_str(),
                 allowed ? (reply == 1 ? "relayed" : "schedd not reached") : "refused");
        p->rel_ref("MoveJobRequest");
        if (!reply_int(s, reply))
            status = 0;
    }
};

// Unlike a move, this sets no hold, is open to administrators only, and passes the schedd's int on
// unchanged: -1 can mean refused here, -100 not reached.
class RemoveDuplicateRequest : public InboundTransAction {
public:
    RemoveDuplicateRequest(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        QvStream& s = *stream;
        s.decode();
        string id;
        if (!s.route(id) || !s.skiprecord()) {
            status = 0;
            s.close_descriptor();
            return;
        }
        Caller who = caller_of(this);
        std::string job = id.data();
        std::string owner, schedd;
        job_in_model(job, owner, schedd);
        if (schedd.empty())
            schedd = schedd_of_job(job);
        int reply = -1;
        if (who.admin && !schedd.empty())
            reply = relay(schedd, kRemoveDuplicate, [&](QvStream& out) { return out.route(id) != 0; });
        dprintfx(D_ALWAYS, "NEGOTIATOR: received RemoveDuplicateRemoteJob (148) from %s for job %s: reply %d.\n",
                 who.name.empty() ? "(unknown)" : who.name.c_str(), job.c_str(), reply);
        if (!reply_int(s, reply))
            status = 0;
    }
};

}  // namespace

void negotiator_end_move_hold(const std::string& job)
{
    set_move_hold(job, false);
}

void negotiator_register_job_move(QvNetProcess* p)
{
    p->registerCommand(QV_MOVE_JOB_CODE, "MoveJob", CommandDriver<MoveJobRequest>::run);
    p->registerCommand(kRemoveDuplicate, "RemoveDuplicateRemoteJob", CommandDriver<RemoveDuplicateRequest>::run);
}

int negotiator_job_move_command(int argc, char** argv, int first)
{
    if (first >= argc)
        return -1;
    int code = atoi(argv[first]);
    if (code != QV_MOVE_JOB_CODE && code != kRemoveDuplicate)
        return -1;
    // The count includes the code itself: "143 JOB" is 2 words where 3 are needed and prints the
    // usage, while "148 JOB" is enough.
    if (argc - first < (code == QV_MOVE_JOB_CODE ? 3 : 2)) {
        fprintf(stderr, "Usage: Quorv_negotiator --command 143 JOB CLUSTER | --command 148 JOB\n");
        return 1;
    }
    string name;
    QvConnection conn;
    if (int rc = negotiator_client_connect(conn, &name))
        return rc;
    QvStream& s = *conn.stream();
    // The code sits in the low bits under a fixed top byte: 143 gives 0x1300008F, 148 gives
    // 0x13000094.
    unsigned int flag = (1u << 28) | (3u << 24) | static_cast<unsigned int>(code);
    // From here sent gathers the result of each step; the && chain skips all later writes and the
    // read once one has failed.
    bool sent = conn.writeHeader(code, flag);
    s.setRouteFlag(flag);
    QvMoveJobParms* p = nullptr;
    if (code == QV_MOVE_JOB_CODE) {
        p = new QvMoveJobParms();
        p->get_ref("negotiator_job_move_command");
        p->job_id = argv[first + 1];
        p->target_cluster = argv[first + 2];
        Element* e = p;
        sent = sent && s.route(e);
    } else {
        string id(argv[first + 1]);
        sent = sent && s.route(id);
    }
    sent = sent && s.endofrecord(TRUE);
    int reply = 0;
    if (sent) {
        s.decode();
        sent = s.route(reply) && s.skiprecord();
    }
    // Released before the result is examined, so the failure return below does not leak the
    // parameters.
    if (p != nullptr)
        p->rel_ref("negotiator_job_move_command");
    if (!sent) {
        fprintf(stderr, "Quorv_negotiator: no answer from %s.\n", name.data());
        return 2;
    }
    // Sent only after the reply has been read, with the code bits masked off (0x1300008F becomes
    // 0x13000000). Its outcome does not change the exit code.
    if (conn.writeHeader(0, flag & 0xFF000000u))
        s.endofrecord(TRUE);
    printf("reply %d\n", reply);
    fflush(stdout);
    // Exit code 0 needs a reply of exactly 1; another reply gives 1, the same as a usage error,
    // and a lost answer gives 2.
    return reply == 1 ? 0 : 1;
}
