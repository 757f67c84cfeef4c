// SendAllJobs (25) from the central-manager stand-in to the schedds, then EnableNegotiatorQueue
// (118).
//
// One exchange on one connection: the header of 25 and the end of the record; the answer is
// the schedd's jobs, each routed as an element, up to an integer element whose value is the
// number of jobs sent (it must equal the jobs read); then the header of 118 and the end of the
// record, answered with the int 1. Logged:
//   "NEGOTIATOR: SendAllJobs from <schedd>: <n> jobs."
//   "NEGOTIATOR: EnableNegotiatorQueue to <schedd> answered <v>."
// A schedd holds its queues to this central manager from 25 until 118, so 118 is sent even when
// the answer to 25 broke off (on a new connection) or its count is wrong. Between the two the
// schedd's reservations are exchanged (SendAllReservationsCmd, reservation_sync.h).
#include "send_all_jobs.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "element.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/net_framework.h"
#include "qvapi/thread.h"
#include "reservation_sync.h"
#include "schedds.h"
#include "step_clusters_log.h"
#include "stream.h"

namespace {

// What the central manager knows of each schedd's jobs.
enum AskState { NOT_ASKED, QUEUED, ASKING, ANSWERED };

struct Asker {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<std::string> todo;   // schedds to ask, oldest first, each at most once
    std::map<std::string, AskState> state;
    bool running = false;
    void (*fetch)(const std::string&) = nullptr;   // the scheduling mode's own fetch
};

Asker& asker()
{
    static Asker* a = new Asker;   // lives as long as the process: its thread never ends
    return *a;
}

// Queues schedd unless it is queued already (reset: also when it was answered or is being
// asked; otherwise only when it was never answered nor asked).
void request(const std::string& schedd, bool reset, const char* why)
{
    if (schedd.empty())
        return;
    Asker& a = asker();
    std::lock_guard<std::mutex> lock(a.mu);
    AskState& st = a.state[schedd];
    if (st == QUEUED || (!reset && st != NOT_ASKED))
        return;
    dprintfx(D_ALWAYS, "NEGOTIATOR: asking schedd %s for all its jobs (%s).\n", schedd.c_str(), why);
    if (a.fetch != nullptr) {
        st = ANSWERED;
        a.fetch(schedd);   // queues the fetch on the scheduler's thread
        return;
    }
    st = QUEUED;
    a.todo.push_back(schedd);
    a.wake.notify_one();
}

// The jobs of the answer to 25, up to the integer element; -1 when it broke off.
int read_jobs(QvStream& s, const std::string& schedd, int* count)
{
    s.decode();
    int jobs = 0;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) {
            dprintfx(D_ALWAYS, "NEGOTIATOR: SendAllJobs from %s broke off after %d jobs.\n", schedd.c_str(), jobs);
            return -1;
        }
        if (Job* job = dynamic_cast<Job*>(e)) {
            negotiator_log_step_clusters(schedd, job);
            Element::discard(e);
            jobs++;
            continue;
        }
        int v = -1;
        int isInt = e->to_int(v);
        Element::discard(e);
        if (!isInt) {
            dprintfx(D_ALWAYS, "NEGOTIATOR: SendAllJobs from %s: an element that is neither a job nor the count "
                               "after %d jobs.\n",
                     schedd.c_str(), jobs);
            return -1;
        }
        *count = v;
        break;
    }
    if (!s.skiprecord())
        return -1;
    return jobs;
}

// EnableNegotiatorQueue on conn; the schedd's answer, or -1.
int enable_queue(QvConnection& conn)
{
    QvStream& s = *conn.stream();
    if (!conn.writeHeader(118, negotiator_to_schedd(118)) || !s.endofrecord(TRUE))
        return -1;
    s.decode();
    int answer = -1;
    if (!s.route(answer) || !s.skiprecord())
        return -1;
    return answer;
}

// Asks schedd; true when its jobs were read.
bool ask(const std::string& schedd)
{
    string name(schedd.c_str());
    QvConnection conn;
    if (!negotiator_connect_schedd(name, conn, 10, 300)) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: SendAllJobs to %s not sent.\n", schedd.c_str());
        return false;
    }
    QvStream& s = *conn.stream();
    int jobs = -1, count = -1;
    bool synced = false;
    if (conn.writeHeader(25, negotiator_to_schedd(25)) && s.endofrecord(TRUE))
        jobs = read_jobs(s, schedd, &count);
    else
        dprintfx(D_ALWAYS, "NEGOTIATOR: cannot send SendAllJobs to %s.\n", schedd.c_str());
    if (jobs >= 0) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: SendAllJobs from %s: %d jobs.\n", schedd.c_str(), jobs);
        synced = negotiator_sync_reservations(conn, schedd);
        if (count != jobs)
            dprintfx(D_ALWAYS, "NEGOTIATOR: SendAllJobs from %s: the count %d does not match the %d jobs read.\n",
                     schedd.c_str(), count, jobs);
    }
    if (!synced) {
        // The schedd may hold its queues all the same: 118 goes on a connection of its own.
        conn.close();
        if (!negotiator_connect_schedd(name, conn, 10, 60))
            return false;
    }
    int answer = enable_queue(conn);
    dprintfx(D_ALWAYS, "NEGOTIATOR: EnableNegotiatorQueue to %s answered %d.\n", schedd.c_str(), answer);
    negotiator_close_schedd(conn);
    return jobs >= 0;
}

void asking_body(void*, void*)
{
    Asker& a = asker();
    for (;;) {
        std::string schedd;
        {
            std::unique_lock<std::mutex> lock(a.mu);
            a.wake.wait(lock, [&] { return !a.todo.empty(); });
            schedd = a.todo.front();
            a.todo.pop_front();
            a.state[schedd] = ASKING;
        }
        bool answered = ask(schedd);
        // Not answered: the next report asks again. Queued again meanwhile: asked again.
        std::lock_guard<std::mutex> lock(a.mu);
        AskState& st = a.state[schedd];
        if (st == ASKING)
            st = answered ? ANSWERED : NOT_ASKED;
    }
}

}  // namespace

void negotiator_send_all_jobs_at_start()
{
    Asker& a = asker();
    {
        std::lock_guard<std::mutex> lock(a.mu);
        if (!a.running && a.fetch == nullptr) {
            char name[] = "SendAllJobs";
            if (Thread::start(ThreadAttrs::defaults(), asking_body, nullptr, nullptr, 0, name) < 0) {
                dprintfx(D_ALWAYS, "NEGOTIATOR: cannot start the thread that asks the schedds for their jobs.\n");
                return;
            }
            a.running = true;
        }
    }
    for (const string& m : negotiator_schedd_machines())
        request(m.data(), false, "start");
}

void negotiator_send_all_jobs_through(void (*fetch)(const std::string& schedd))
{
    Asker& a = asker();
    std::lock_guard<std::mutex> lock(a.mu);
    a.fetch = fetch;
}

void negotiator_send_all_jobs_after_reset(const string& schedd)
{
    request(schedd.data(), true, "ResetCM");
}

void negotiator_send_all_jobs_on_report(const string& schedd)
{
    request(schedd.data(), false, "first report");
}
