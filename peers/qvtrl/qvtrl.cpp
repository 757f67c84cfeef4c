// qvtrl: the parallel launcher's master program, the executable a parallel step names.
//
//   qvtrl <program> [args]
//
// Reads the machine file that QUORV_HOSTFILE names (one host name per line) and asks the
// qvtavo of the i-th host (TAVO_STREAM_PORT, MUNGE, SpawnTask 214) to start task i of the
// step in QUORV_STEP_ID: "env QUORV_TASK_ID=<i> QUORV_TASK_HOST=<host> <program> [args]". Each task's output is
// copied to standard output as it arrives. Exit status: 0 when every task was started and
// all their streams have ended; 1 when a request was refused or could not be made (the
// reason on standard error); 2 for a usage error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/munge_auth.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "launcher_common.h"
#include "stream.h"

namespace {

enum { SPAWN_TASK = 214 };

std::mutex g_out_mu;

struct Task {
    int id = 0;
    std::string host;
    std::unique_ptr<QvConnection> conn;
};

// Copies the task's output records to standard output until the empty one.
void relay(Task* t)
{
    QvStream& s = *t->conn->stream();
    s.timeout_interval(0);
    for (;;) {
        s.decode();
        string piece;
        if (!s.route(piece))
            break;
        s.skiprecord();
        if (piece.length() == 0)
            break;
        std::lock_guard<std::mutex> lock(g_out_mu);
        fwrite(piece.data(), 1, static_cast<size_t>(piece.length()), stdout);
        fflush(stdout);
    }
    t->conn->close();
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    dprintf_set_command("qvtrl");
    if (argc < 2) {
        fprintf(stderr, "Usage: qvtrl <program> [args]\n");
        return 2;
    }
    const char* hostfile = getenv("QUORV_HOSTFILE");
    const char* stepId = getenv("QUORV_STEP_ID");
    if (hostfile == nullptr || stepId == nullptr) {
        fprintf(stderr, "qvtrl: QUORV_HOSTFILE and QUORV_STEP_ID must be set (run qvtrl as a parallel step).\n");
        return 1;
    }
    std::vector<std::string> hosts = launcher_read_hosts("qvtrl", hostfile);
    if (hosts.empty())
        return 1;
    std::string command;
    for (int i = 1; i < argc; i++)
        command += " " + launcher_quoted(argv[i]);

    QvSenderIdentity id;
    int port = launcher_setup(&id);

    // Every task is started first; then their outputs are copied together.
    std::vector<std::unique_ptr<Task>> tasks;
    int rc = 0;
    for (size_t i = 0; i < hosts.size() && rc == 0; i++) {
        std::unique_ptr<Task> t(new Task);
        t->id = static_cast<int>(i);
        t->host = hosts[i];
        t->conn.reset(new QvConnection);
        string official, address;
        qv_names_resolve(t->host.c_str(), official, address);
        std::string dest = address.empty() ? t->host : std::string(address.data());
        string receiver = official.empty() ? string(t->host.c_str()) : official;
        if (!t->conn->connectTcp(dest.c_str(), port, QvReceiver{receiver, PEER_KIND_STARTD}, 5, id)) {
            fprintf(stderr, "qvtrl: cannot reach the tavo of %s: %s\n", t->host.c_str(), t->conn->error().data());
            rc = 1;
            break;
        }
        QvStream& s = *t->conn->stream();
        s.timeout_interval(60);
        string step(stepId);
        int taskId = t->id;
        string cmd(("env QUORV_TASK_ID=" + std::to_string(t->id) + " QUORV_TASK_HOST=" + launcher_quoted(t->host) + command).c_str());
        int reply = -100;
        if (t->conn->writeHeader(SPAWN_TASK, (1u << 28) | (4u << 24) | SPAWN_TASK) && s.route(step) &&
            s.route(taskId) && s.route(cmd) && s.endofrecord(TRUE)) {
            s.decode();
            if (!s.route(reply))
                reply = -100;
            s.skiprecord();
        }
        if (reply != 0) {
            fprintf(stderr, "qvtrl: task %d on %s was refused (reply %d).\n", t->id, t->host.c_str(), reply);
            rc = 1;
            break;
        }
        tasks.push_back(std::move(t));
    }
    std::vector<std::thread> relays;
    for (auto& t : tasks)
        relays.emplace_back(relay, t.get());
    for (auto& r : relays)
        r.join();
    return rc;
}
