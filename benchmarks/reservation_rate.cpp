// reservation_rate: reservations made through the schedd and the central-manager stand-in,
// and the schedd's restart with many stored reservations.
//
//   reservation_rate [--requests 1000] [--clients 1,8] [--stored 10000]
//   reservation_rate --slurm [--requests 1000] [--clients 1,8]
//
// Quorvane: one one-machine cluster; each client is a worker process sending
// MakeReservationCmd (123) requests for the machine, one connection each, in windows that
// never overlap (30 minutes each, an hour apart); printed per client count: made requests per
// second and the 50th/99th percentile of one request (kind=make). Then the schedd is stopped,
// --stored reservations are written into its reservation spool and the schedd is started
// again: spawn to the first answered make request (kind=restart).
// --slurm: the same counts as "scontrol create reservation StartTime=now+<N>hours
// Duration=30 Nodes=ALL Users=root" (SLURM_CONF from the environment), one command a request.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "qvapi/job_queue.h"
#include "qvapi/make_reservation_parms.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/reservation.h"
#include "qvtest/direct_submit.h"
#include "stream.h"

namespace {

const int kWindow = 3600;     // one window an hour apart
// Must stay below kWindow: all requests name the same single machine, so a longer duration would
// make neighbouring windows overlap. With 1800 of 3600 seconds, half of each window stays free.
const int kDuration = 1800;

// One request: the acknowledgement (0 made), or -100 when the exchange broke off.
int makeOnce(const std::string& addr, int port, int start)
{
    QvConnection conn;
    if (!conn.connectTcp(addr.c_str(), port, QvReceiver{"node1", PEER_KIND_SCHEDD}, 5, qv_sender_identity()))
        return -100;
    QvStream& s = *conn.stream();
    s.timeout_interval(60);
    // Created only after the connection succeeded, so the early return above has nothing to
    // release. The reference taken here is dropped by the rel_ref below on every later path.
    QvMakeReservationParms* p = new QvMakeReservationParms();
    p->get_ref("reservation_rate");
    p->start = start;
    p->duration = kDuration;
    p->node_method = QV_RES_BY_COUNT;
    p->node_count = 1;
    // The low bits repeat the command number given to writeHeader; the whole word is 0x1200007B.
    unsigned int flag = (1u << 28) | (2u << 24) | 123u;
    Element* e = p;
    int ack = -100;
    // The chain stops at the first step that fails and leaves ack at -100. decode() then turns the
    // stream from sending to receiving, so it has to follow endofrecord.
    if (conn.writeHeader(123, flag) && s.route(e) && s.endofrecord(TRUE)) {
        s.decode();
        int a = 0, number = 0;
        string host;
        // The reply is two records: the acknowledgement, then the number and host, which are read
        // only to complete the exchange. ack is set last, so a reply that breaks off in the second
        // record still counts as -100 even if the first one said 0.
        if (s.route(a) && s.skiprecord() && s.route(number) && s.route(host) && s.skiprecord())
            ack = a;
    }
    p->rel_ref("reservation_rate");
    // The session is closed in an orderly way only when the whole reply was read; after a broken
    // exchange the stream position is unknown.
    if (ack != -100)
        qvtest::endDirectSession(conn);
    return ack;
}

// Worker: addr port first-start count outfile.
int workerMain(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    // A write to a connection the schedd has closed then returns an error, which is recorded as a
    // failed request, instead of killing the worker and losing its results.
    signal(SIGPIPE, SIG_IGN);
    std::string addr = argv[0];
    int port = atoi(argv[1]);
    int first = atoi(argv[2]);
    int count = atoi(argv[3]);
    FILE* out = fopen(argv[4], "w");
    if (out == nullptr)
        return 2;
    // Done before the first makeOnce, which passes qv_sender_identity() to every connection.
    qvtest::useDirectSenderIdentity(addr);
    double t0 = qvbench::now();
    // Results stay in memory until the loop ends, so that writing the file adds nothing to the
    // measured span.
    std::vector<std::pair<int, double>> got;
    for (int i = 0; i < count; i++) {
        double a = qvbench::now();
        int ack = makeOnce(addr, port, first + i * kWindow);
        got.push_back({ack, (qvbench::now() - a) * 1000.0});
    }
    // One T line gives the span of the whole loop, then one S line follows per request. pool()
    // compares the T values of different processes, so now() must read a clock they share.
    fprintf(out, "T %.9f %.9f\n", t0, qvbench::now());
    for (auto& g : got)
        fprintf(out, "S %d %.6f\n", g.first, g.second);
    fclose(out);
    return 0;
}

// total requests over clients workers, windows from firstStart on.
qvbench::PoolResult pool(const std::string& self, const qvbench::Cluster& c, int total, int clients, int firstStart)
{
    qvbench::PoolResult r;
    std::vector<std::thread> workers;
    std::vector<std::string> outs;
    int next = firstStart;
    for (int i = 0; i < clients; i++) {
        // The first total % clients workers take one request more: 10 requests over 4 clients give
        // 3, 3, 2, 2.
        int share = total / clients + (i < total % clients ? 1 : 0);
        outs.push_back(c.top() + "/resworker." + std::to_string(i) + ".out");
        workers.emplace_back([&, i, share, next] {
            qvbench::runTimed({self, "--worker", c.address(), std::to_string(c.port()), std::to_string(next),
                               std::to_string(share), outs[static_cast<size_t>(i)]},
                              c.clientEnv(), nullptr);
        });
        // The next worker begins after this one's last window. With 1000 requests and 8 clients
        // each share is 125, so the starts lie 450000 seconds apart. The thread captured next by
        // value and keeps its own start.
        next += share * kWindow;
    }
    for (std::thread& t : workers)
        t.join();
    // Seeds for the minimum and maximum. If no T line is read, last stays below first and the wall
    // time becomes 0.
    double first = 1e300, last = 0;
    for (const std::string& path : outs) {
        std::ifstream in(path);
        std::string tag;
        while (in >> tag) {
            if (tag == "T") {
                double a, b;
                in >> a >> b;
                first = std::min(first, a);
                last = std::max(last, b);
            } else if (tag == "S") {
                int ack;
                double ms;
                in >> ack >> ms;
                // Only made requests contribute a latency; refused and broken ones are just
                // counted, so the percentiles do not include them.
                if (ack == 0)
                    r.latencyMs.push_back(ms);
                else
                    r.failed++;
            }
        }
        unlink(path.c_str());
    }
    r.accepted = static_cast<int>(r.latencyMs.size());
    // From the earliest worker start to the latest worker end, which leaves out the launch of the
    // processes before their loops.
    r.wall = last > first ? last - first : 0;
    return r;
}

// Slurm: total scontrol commands over clients threads, hours from firstHour on.
qvbench::PoolResult slurmPool(int total, int clients, int firstHour)
{
    qvbench::PoolResult r;
    std::vector<std::thread> workers;
    // Sized before the threads start, with one slot per client, so each thread appends to its own
    // vector without a lock.
    std::vector<std::vector<std::pair<int, double>>> got(static_cast<size_t>(clients));
    double t0 = qvbench::now();
    int next = firstHour;
    for (int i = 0; i < clients; i++) {
        int share = total / clients + (i < total % clients ? 1 : 0);
        workers.emplace_back([&, i, share, next] {
            for (int k = 0; k < share; k++) {
                double s = 0;
                // Duration is in minutes and the start moves on by an hour per request, the same
                // spacing as kDuration and kWindow give.
                int rc = qvbench::runTimed({"scontrol", "create", "reservation",
                                            "StartTime=now+" + std::to_string(next + k) + "hours", "Duration=30",
                                            "Nodes=ALL", "Users=root"},
                                           {}, &s);
                got[static_cast<size_t>(i)].push_back({rc, s * 1000.0});
            }
        });
        next += share;
    }
    for (std::thread& t : workers)
        t.join();
    // Unlike in pool(), this span includes starting the threads and every scontrol process.
    r.wall = qvbench::now() - t0;
    for (auto& g : got)
        for (auto& x : g) {
            if (x.first == 0)
                r.latencyMs.push_back(x.second);
            else
                r.failed++;
        }
    r.accepted = static_cast<int>(r.latencyMs.size());
    return r;
}

// Writes n reservations into the stopped schedd's reservation spool.
bool storeReservations(const qvbench::Cluster& c, int n, std::string* error)
{
    // The schedd must be stopped while this queue is open; main stops it first and starts it again
    // only after this function has returned.
    ReservationQueue q((c.spool() + "/reservation_queue").c_str(), O_RDWR | O_CREAT, 0660,
                       static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
    // 400 days ahead, beyond the windows of the make runs: by default these take 2 x 1000 hours,
    // about 83 days. Starts are seconds in an int, which limits how large n can be.
    int start = static_cast<int>(time(nullptr)) + 86400 * 400;
    for (int i = 0; i < n; i++) {
        Reservation* r = new Reservation();
        r->get_ref("reservation_rate");
        r->number = 100000 + i;
        // The id is also the key in the spool, so it must differ per record: i = 5 gives
        // node1.100005.r.
        r->id = ("node1." + std::to_string(r->number) + ".r").c_str();
        r->owner = "root";
        r->start_time = start + i * kWindow;
        r->duration = kDuration;
        r->machines.insert(string("node1"));
        std::string body;
        bool ok = r->toSpoolBody(body) && q.store(r->id.data(), body) == 0;
        // Released only after store() has used r->id, and before the error return, so both
        // outcomes drop the reference.
        r->rel_ref("reservation_rate");
        if (!ok) {
            *error = "cannot store reservation " + std::to_string(i);
            return false;
        }
    }
    return true;
}

void print(const char* via, int clients, const qvbench::PoolResult& r)
{
    printf("RESULT kind=make via=%s clients=%d made=%d failed=%d seconds=%.3f rate=%.1f p50_ms=%.3f p99_ms=%.3f\n",
           via, clients, r.accepted, r.failed, r.wall, r.rate(), qvbench::percentile(r.latencyMs, 50),
           qvbench::percentile(r.latencyMs, 99));
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    // Checked before the options, because pool() starts this same program with --worker, which the
    // loop below would reject as unknown.
    if (argc > 1 && strcmp(argv[1], "--worker") == 0)
        return workerMain(argc - 2, argv + 2);
    int requests = static_cast<int>(qvbench::envLong("QV_BENCH_RESERVATIONS", 1000));
    int stored = static_cast<int>(qvbench::envLong("QV_BENCH_STORED_RESERVATIONS", 10000));
    std::vector<int> clients = {1, 8};
    bool slurm = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--requests" && i + 1 < argc) {
            requests = atoi(argv[++i]);
        } else if (a == "--clients" && i + 1 < argc) {
            clients = qvbench::parseList(argv[++i]);
        } else if (a == "--stored" && i + 1 < argc) {
            stored = atoi(argv[++i]);
        } else if (a == "--slurm") {
            slurm = true;
        } else {
            fprintf(stderr, "usage: reservation_rate [--slurm] [--requests N] [--clients 1,8] [--stored N]\n");
            return 2;
        }
    }
    if (slurm) {
        int hour = 1;
        for (int k : clients) {
            qvbench::PoolResult r = slurmPool(requests, k, hour);
            // The next client count starts past the hours already reserved: 1, then 1001 with the
            // default requests.
            hour += requests;
            print("scontrol", k, r);
        }
        return 0;
    }
    std::string self = qvbench::selfPath(argv[0]);
    qvbench::Cluster c;
    std::string err;
    if (!c.start(&err)) {
        fprintf(stderr, "reservation_rate: %s\n", err.c_str());
        return 1;
    }
    int start = static_cast<int>(time(nullptr)) + kWindow;
    for (int k : clients) {
        qvbench::PoolResult r = pool(self, c, requests, k, start);
        // Moves past every window of this run. After the loop, start is the first unused window,
        // which the restart measurement asks for.
        start += requests * kWindow;
        print("schedd", k, r);
    }
    if (stored > 0) {
        if (!c.stopSchedd() || !storeReservations(c, stored, &err)) {
            // err is still empty when stopSchedd was the step that failed, hence the fixed text.
            fprintf(stderr, "reservation_rate: %s\n", err.empty() ? "the schedd did not stop" : err.c_str());
            return 1;
        }
        double t0 = 0;
        if (!c.spawnSchedd(&err, &t0)) {
            fprintf(stderr, "reservation_rate: %s\n", err.c_str());
            return 1;
        }
        // Until now only the worker processes sent requests; this process needs the identity for
        // its own makeOnce calls.
        qvtest::useDirectSenderIdentity(c.address());
        double answered = -1;
        while (qvbench::now() - t0 < 600 && c.scheddRunning()) {
            // Only an acknowledgement of 0 ends the wait. A refused connection or any other answer
            // is retried with the same window, until 600 seconds have passed or the schedd has
            // exited.
            if (makeOnce(c.address(), c.port(), start) == 0) {
                answered = qvbench::now() - t0;
                break;
            }
            // The pause between attempts limits the precision of the figure to about 2 ms.
            usleep(2000);
        }
        if (answered < 0) {
            fprintf(stderr, "reservation_rate: no request was answered after the restart: %s\n",
                    c.scheddDescribe().c_str());
            return 1;
        }
        printf("RESULT kind=restart reservations=%d first_answer_ms=%.3f\n", stored, answered * 1000.0);
        fflush(stdout);
    }
    c.stopSchedd();
    return 0;
}
