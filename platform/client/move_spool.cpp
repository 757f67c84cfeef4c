// qv_move_spool: the jobs of a schedd's spool go over to another schedd (qvapi/move_spool.h).
#include "qvapi/move_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "element.h"
#include "job_step.h"
#include "listen.h"
#include "net_process.h"
#include "qv_machine.h"
#include "qvapi/answer_listener.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/job_queue.h"
#include "qvapi/net_file.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/socket.h"
#include "qvapi/stand_in_codes.h"
#include "qvapi/thread.h"
#include "qvapi/wait_listener.h"
#include "stream.h"

namespace {

// Takes the jobs from a spool's queue, offers each to the target schedd on a connection of its
// own, and deletes from the spool those that a result with status 0 confirms. send_job carries the
// direct dialogue, while return_data_command stores the later result records in the Move that
// g_move points to. The loop in qv_move_spool waits on that Move, cleans up and calls the
// callback. g_move must be set before the listener starts and cleared after it stops. Where both
// locks are needed, g_move_lock is taken before Move::mu.
const int kMoveSpool = 156;
// The value is 0x12000000, which leaves the low bits free for the command number: combined with
// 156 it gives 0x1200009c.
const unsigned int kFlagToSchedd = (1u << 28) | (2u << 24);
// The job element travels as its spool record holds it.
const unsigned int kSpoolRouteFlag = 0x26000000u;

// The outcome of one job. done is set once, by a result record, a refusal at once or the timeout,
// and whichever comes first stands. reported keeps the callback from hearing of the job twice. A
// status of 0 means transferred.
struct JobResult {
    bool done = false;
    bool reported = false;
    int status = 0;
    std::string text;
};

// The move in progress (one at a time in a process).
struct Move {
    std::mutex mu;
    std::condition_variable cv;
    std::string target;                       // the target schedd's official name
    std::map<std::string, JobResult> jobs;    // by job id
};

// Points to a local variable of qv_move_spool and is null outside a move, so a user must hold
// g_move_lock for as long as it uses the object.
Move* g_move = nullptr;
std::mutex g_move_lock;

QvError* error_text(const std::string& text)
{
    return QvError::fromText(D_ALWAYS, 2, nullptr, text.c_str());
}

// Replaces *error, deleting what was there, and returns code unchanged. With a null error the text
// is dropped.
int fail(QvError** error, int code, const std::string& text)
{
    if (error != nullptr) {
        if (*error != nullptr)
            delete *error;
        *error = error_text(text);
    }
    return code;
}

// The spool file names of job key: "job%06d" and "job%06d.<anything>".
std::string job_file_prefix(int key)
{
    char buf[32];
    // Key 42 gives "job000042". The width is a minimum, so key 1234567 gives "job1234567" uncut.
    snprintf(buf, sizeof buf, "job%06d", key);
    return buf;
}

// Deletes the spool files of one job. When the directory cannot be opened nothing is removed, and
// the caller is not told.
void remove_job_files(const std::string& spool, int key)
{
    std::string prefix = job_file_prefix(key);
    DIR* d = opendir(spool.c_str());
    if (d == nullptr)
        return;
    // The names are gathered first and unlinked after closedir, so the directory does not change
    // while it is being read.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // The dot is part of the comparison: key 123456 takes "job123456.jcf" but leaves
        // "job1234567.jcf", which belongs to key 1234567.
        if (n == prefix || n.compare(0, prefix.size() + 1, prefix + ".") == 0)
            names.push_back(n);
    }
    closedir(d);
    for (const std::string& n : names)
        unlink((spool + "/" + n).c_str());
}

// ReturnData (201): taken only from an authenticated schedd on the target machine; answered 1.
int return_data_command(QvStream& s, Machine*, void*)
{
    // Held for the whole handler, so qv_move_spool cannot clear g_move and let its Move go out of
    // scope while a result is being stored.
    std::lock_guard<std::mutex> ml(g_move_lock);
    Move* m = g_move;
    Element* e = qv_read_schedd_record(
        s, m != nullptr ? m->target : std::string(),
        "qv_move_spool: a result record from %s refused: only the schedd on %s may send them.\n");
    if (e == nullptr)
        return 0;
    MoveSpoolReturnData* r = dynamic_cast<MoveSpoolReturnData*>(e);
    if (r != nullptr) {
        std::lock_guard<std::mutex> g(m->mu);
        auto it = m->jobs.find(r->job_id.data());
        // A result for an unknown job, or for one already settled, changes nothing; it is still
        // acknowledged below.
        if (it != m->jobs.end() && !it->second.done) {
            it->second.done = true;
            // A nonzero rc is passed on as it is. With rc 0, flags must be 1 to give status 0 and
            // anything else gives -1. This matters because status 0 makes the wait loop delete the
            // job from the spool.
            it->second.status = r->rc != 0 ? r->rc : r->flags == 1 ? 0 : -1;
            it->second.text = r->messages.data();
            m->cv.notify_all();
        }
    }
    Element::discard(e);
    s.encode();
    int one = 1;
    return s.route(one) && s.endofrecord(TRUE);
}

// One int answer of the schedd: false when none could be read.
bool read_answer(QvStream& s, int& answer)
{
    s.decode();
    // The preset value keeps a failed read from looking like an agreement. Callers need the return
    // value as well, since the schedd can also send -1 itself.
    answer = -1;
    if (!xdr_int(s.xdr(), &answer))
        return false;
    // Drops the rest of the record so that the next read starts at a new one.
    s.skiprecord();
    return true;
}

// AWAIT_RESULT also covers a transfer that breaks off after the job record was answered. The job
// then stays open until a result record or the deadline settles it.
enum SendOutcome { AWAIT_RESULT, REFUSED_AT_ONCE };

// Sends one job; text is set when it was refused at once.
SendOutcome send_job(Job* job, int last, int port, const std::string& spool, const std::string& targetName,
                     const string& targetAddress, int schedPort, std::string& text)
{
    QvSenderIdentity id = qv_sender_identity();
    id.kind = PEER_KIND_CLIENT;
    QvConnection conn;
    // The address is preferred, and the host name serves only when no address is known.
    std::string dest = targetAddress.length() > 0 ? std::string(targetAddress.data()) : targetName;
    if (!conn.connectTcp(dest.c_str(), schedPort, QvReceiver{string(targetName.c_str()), PEER_KIND_SCHEDD}, 5, id)) {
        text = std::string("qv_move_spool: cannot connect to the schedd on ") + targetName + ": " +
               conn.error().data() + "\n";
        return REFUSED_AT_ONCE;
    }
    QvStream& s = *conn.stream();
    s.timeout_interval(60);
    SendOutcome out = AWAIT_RESULT;
    int answer = -1;
    string orig = job->schedd_host;
    // The loop runs once. It gives each break the same way out, through the closing header and
    // conn.close().
    do {
        if (!conn.writeHeader(kMoveSpool, kFlagToSchedd | kMoveSpool)) {
            text = "qv_move_spool: cannot send the request to the schedd.\n";
            out = REFUSED_AT_ONCE;
            break;
        }
        s.setRouteFlag(kFlagToSchedd | kMoveSpool);
        int l = last, p = port;
        // The schedd gets the last-job mark, the port for the result record and the job's original
        // schedd host, and must answer 1 before the job itself is sent.
        if (!xdr_int(s.xdr(), &l) || !xdr_int(s.xdr(), &p) || !s.route(orig) || !s.endofrecord(TRUE) ||
            !read_answer(s, answer) || answer != 1) {
            text = string::format("qv_move_spool: the schedd on %s refused job %s.\n", targetName.c_str(),
                                  job->id.data()).data();
            out = REFUSED_AT_ONCE;
            break;
        }
        s.encode();
        // The spool flag applies to the job element alone, and the request's own flag is put back
        // before the dialogue goes on.
        s.setRouteFlag(kSpoolRouteFlag);
        Element* e = job;
        bool sent = s.route(e);
        s.setRouteFlag(kFlagToSchedd | kMoveSpool);
        if (!sent || !s.endofrecord(TRUE) || !read_answer(s, answer)) {
            text = string::format("qv_move_spool: job %s could not be sent to the schedd on %s.\n", job->id.data(),
                                  targetName.c_str()).data();
            out = REFUSED_AT_ONCE;
            break;
        }
        if (answer == -1) {
            text = string::format("qv_move_spool: the schedd on %s cannot receive job %s.\n", targetName.c_str(),
                                  job->id.data()).data();
            out = REFUSED_AT_ONCE;
            break;
        }
        if (answer != 1)
            break;   // 2, 3, 4: a result record follows
        // For job types other than 1 the files follow. With queue key 42 and two executables they
        // are job000042.ickpt.0 and job000042.ickpt.1, then job000042.jcf.
        if (job->job_type != 1) {
            std::string prefix = spool + "/" + job_file_prefix(job->queue_key);
            bool ok = true;
            for (int i = 0; ok && i < job->executables.size(); i++) {
                s.encode();
                ok = NetFile::send_file(s, (prefix + ".ickpt." + std::to_string(i)).c_str()) >= 0;
            }
            if (!ok || !read_answer(s, answer) || answer != 1)
                break;   // the schedd reports the failure
            std::string jcf = prefix + ".jcf";
            struct stat st;
            // The receiver is told first whether a .jcf file follows, so a missing one is not an
            // error.
            int flag = stat(jcf.c_str(), &st) == 0 ? 1 : 0;
            s.encode();
            if (!xdr_int(s.xdr(), &flag) || !s.endofrecord(TRUE))
                break;
            if (flag != 0 && NetFile::send_file(s, jcf.c_str()) < 0)
                break;
        }
        // Reads the closing answer to complete the dialogue. Its value is not examined, because
        // the result record decides.
        read_answer(s, answer);
    } while (false);
    if (conn.connected() && out == AWAIT_RESULT && conn.writeHeader(0, kFlagToSchedd))
        s.endofrecord(TRUE);
    conn.close();
    return out;
}

// The scan callback receives only the job, so the vector to fill is passed through this pointer,
// which is set just for the length of the scan.
std::vector<Job*>* g_scan = nullptr;
int collect(Job* job)
{
    // The reference keeps the job usable after the scan; qv_move_spool gives it back on each way
    // out.
    job->get_ref("qv_move_spool");
    g_scan->push_back(job);
    return 1;
}

// Hands one outcome to the callback, which gets its own copy of the job id because it takes a
// writable char pointer.
void report(QvMoveSpoolCallback cb, const std::string& jobId, int status, const std::string& text)
{
    if (cb == nullptr)
        return;
    QvError* e = error_text(text);
    void* slot = e;
    std::string id = jobId;
    cb(&id[0], status, &slot);
    // The slot is deleted, not e, because a callback may free the error itself and set the slot to
    // null, as qv_print_job_status does. Deleting e would then free it twice.
    delete static_cast<QvError*>(slot);
}

}  // namespace

// Returns 0 when the queue is empty or each job was transferred, and QV_MOVE_SPOOL_NOT_ALL when
// some were not. Single failures do not stop the run; they reach the caller through the callback.
// records must hold exactly one record followed by a null pointer.
int qv_move_spool(int version, void** records, QvMoveSpoolCallback callback, QvError** error)
{
    if (version != QV_MOVE_SPOOL_VERSION || records == nullptr || records[0] == nullptr || records[1] != nullptr)
        return fail(error, QV_MOVE_SPOOL_BAD_ARGUMENT, "qv_move_spool: a version of 340 and one record are needed.\n");
    QvMoveSpoolRecord* rec = static_cast<QvMoveSpoolRecord*>(records[0]);
    if (rec->hosts == nullptr || rec->hosts[0] == nullptr || rec->hosts[0][0] == '\0' || rec->spool_dir == nullptr)
        return fail(error, QV_MOVE_SPOOL_BAD_ARGUMENT, "qv_move_spool: a target host and a spool directory are needed.\n");
    ApiProcess* p = nullptr;
    try {
        // create may throw its error, which goes to the caller or, when no slot was given, is
        // deleted here.
        p = ApiProcess::create(1);
    } catch (QvError* x) {
        if (error != nullptr)
            *error = x;
        else
            delete x;
        return QV_MOVE_SPOOL_NO_CONFIG;
    }
    const std::string spool = rec->spool_dir;
    const std::string targetName = qv_official_host(rec->hosts[0]);
    string tname, taddress;
    int schedPort = 0;
    if (!p->scheddContact(targetName.c_str(), tname, taddress, schedPort))
        return fail(error, QV_MOVE_SPOOL_NO_CONFIG, "qv_move_spool: the target schedd is not known.\n");

    // The spool's job queue, as a schedd opens it: refused while a schedd holds it.
    JobQueue* queue = nullptr;
    try {
        queue = new JobQueue((spool + "/job_queue").c_str(), O_RDWR, 0660,
                             static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
    } catch (QvError* x) {
        string why;
        x->explain(why);
        delete x;
        return fail(error, QV_MOVE_SPOOL_NO_SPOOL,
                    std::string("qv_move_spool: the job queue in ") + spool + " cannot be opened: " + why.data() + "\n");
    }
    std::vector<Job*> jobs;
    g_scan = &jobs;
    int scanned = queue->scan(&collect);
    g_scan = nullptr;
    // A failed scan may already have collected some jobs, so their references are released before
    // the queue closes.
    if (scanned < 0) {
        for (Job* j : jobs)
            j->rel_ref("qv_move_spool");
        delete queue;
        return fail(error, QV_MOVE_SPOOL_NO_SPOOL, std::string("qv_move_spool: the job queue in ") + spool +
                                                       " cannot be read.\n");
    }
    if (jobs.empty()) {
        delete queue;
        return 0;
    }

    // The port for the result records, at this machine's address.
    QvWaitListener listener;
    if (!listener.listen()) {
        for (Job* j : jobs)
            j->rel_ref("qv_move_spool");
        delete queue;
        return fail(error, QV_MOVE_SPOOL_NO_LISTENER, "qv_move_spool: cannot listen for the result records.\n");
    }
    const int port = listener.port();
    if (p->command_table == nullptr)
        p->QvNetProcess::initialize(0, nullptr);
    p->registerCommand(QV_CODE_RETURN_DATA, "ReturnData", return_data_command);
    const int oldKind = p->process_kind;
    // Changed only for the length of the move; the old kind is put back at the end.
    p->process_kind = PEER_KIND_WAITING_API;

    Move move;
    move.target = targetName;
    // Each job gets its open entry before anything is sent, because the handler ignores ids it
    // does not find and a result can arrive while later jobs are still being sent.
    for (Job* j : jobs)
        move.jobs[j->id.data()];
    {
        std::lock_guard<std::mutex> g(g_move_lock);
        g_move = &move;
    }
    listener.start(p);

    // Each job on its own connection; a refusal at once is reported at once.
    std::vector<std::string> order;
    for (size_t i = 0; i < jobs.size(); i++) {
        std::string text;
        order.push_back(jobs[i]->id.data());
        // The mark is 1 for the final job only: three jobs are sent with 0, 0 and 1.
        SendOutcome o = send_job(jobs[i], i + 1 == jobs.size() ? 1 : 0, port, spool, targetName, taddress, schedPort,
                                 text);
        if (o == REFUSED_AT_ONCE) {
            std::lock_guard<std::mutex> g(move.mu);
            JobResult& r = move.jobs[jobs[i]->id.data()];
            // A result record may have come in while send_job was running, and it then takes
            // precedence over the refusal.
            if (!r.done) {
                r.done = true;
                r.status = -1;
                r.text = text;
            }
        }
    }

    // The results, as they come.
    int notTransferred = 0;
    // One deadline for all results together, counted from the end of the sending. The steady clock
    // keeps it unaffected by changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(QV_MOVE_SPOOL_WAIT);
    for (;;) {
        std::vector<std::pair<std::string, JobResult> > ready;
        bool allDone = true;
        bool timedOut = false;
        {
            std::unique_lock<std::mutex> g(move.mu);
            for (auto& kv : move.jobs) {
                // Results are copied and marked under the lock but handled after it is released,
                // so the handler is not held up by file removal or by the callback.
                if (kv.second.done && !kv.second.reported) {
                    kv.second.reported = true;
                    ready.push_back(kv);
                }
                allDone = allDone && kv.second.done;
            }
            // Waits only when there is nothing to report and some job is still open. An early
            // wakeup does no harm, as the next round looks at the map again.
            if (ready.empty() && !allDone) {
                if (move.cv.wait_until(g, deadline) == std::cv_status::timeout)
                    timedOut = true;
            }
        }
        for (auto& r : ready) {
            if (r.second.status == 0) {
                for (Job* j : jobs)
                    if (r.first == j->id.data()) {
                        // Only a confirmed job leaves the queue and loses its files. The reference
                        // from collect keeps j valid, so its queue_key can still be read after
                        // terminate.
                        queue->terminate(j);
                        remove_job_files(spool, j->queue_key);
                    }
            } else {
                notTransferred++;
            }
            report(callback, r.first, r.second.status, r.second.text);
        }
        if (allDone && ready.empty())
            break;
        if (timedOut) {
            std::vector<std::string> open;
            {
                std::lock_guard<std::mutex> g(move.mu);
                for (auto& kv : move.jobs)
                    if (!kv.second.done) {
                        // Marking the job done makes the handler ignore a result that comes later.
                        // The job itself stays in the spool.
                        kv.second.done = kv.second.reported = true;
                        open.push_back(kv.first);
                    }
            }
            for (const std::string& id : open) {
                notTransferred++;
                report(callback, id, -1, "qv_move_spool: no result came for job " + id + ".\n");
            }
            break;
        }
    }

    // The listener stops before g_move is cleared, and both happen before move goes out of scope.
    listener.stop();
    {
        std::lock_guard<std::mutex> g(g_move_lock);
        g_move = nullptr;
    }
    p->registerCommand(QV_CODE_RETURN_DATA, "", nullptr);
    p->process_kind = oldKind;
    for (Job* j : jobs)
        j->rel_ref("qv_move_spool");
    delete queue;
    if (notTransferred > 0)
        return fail(error, QV_MOVE_SPOOL_NOT_ALL,
                    std::to_string(notTransferred) + " of " + std::to_string(jobs.size()) +
                        " jobs were not transferred.\n");
    return 0;
}

// Can serve as the callback of qv_move_spool. It takes over *error, printing its text to stdout
// for status 0 and to stderr otherwise, then deletes it and clears the slot so that the caller
// does not free it again.
void qv_print_job_status(char* job, int status, void** error)
{
    QvError* e = error != nullptr ? static_cast<QvError*>(*error) : nullptr;
    string text;
    if (e != nullptr)
        e->explain(text);
    if (status != 0) {
        fprintf(stderr, "%s", text.data());
        fprintf(stderr, "The records for job %s were not transferred.\n", job != nullptr ? job : "");
    } else {
        fprintf(stdout, "%s", text.data());
    }
    fflush(stdout);
    fflush(stderr);
    delete e;
    if (error != nullptr)
        *error = nullptr;
}
