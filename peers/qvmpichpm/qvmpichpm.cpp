// qvmpichpm: the MPICH process manager stand-in, the executable an MPICH step names (so it
// runs as the step's master task, as the step's owner).
//
//   qvmpichpm <program> [args]
//
// For each host of the machine file that QUORV_HOSTFILE names (task i for line i) it asks
// that host's starter to start "env QUORV_TASK_ID=<i> QUORV_TASK_HOST=<host> <program>
// [args]" with the MPICH task start (command 167), without socket I/O (the task writes to
// the step's files): on its own machine directly on the starter's descriptor-passing socket
// $(QUORV_COMM_DIR)/.<QUORV_PID>_pos_sun, elsewhere through that host's qvtavo
// (TAVO_STREAM_PORT, MUNGE, SpawnMpichTask 218), which passes the socket and relays the
// exchange. Where the starter's master flag is 1 the manager sends its pid before the
// request. The first request's connection stays open; the others are closed.
//
// Each start is reported on standard output: "qvmpichpm: task <i> on <host>: master flag
// <f>, reply <r>." Then the manager waits until the starter ends it (SIGCONT and SIGTERM,
// once every task has ended). Exit status 1 when a start was refused or could not be made
// (the reason on standard error), 2 for a usage error.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/file_desc.h"
#include "qvapi/munge_auth.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/stand_in_codes.h"
#include "launcher_common.h"
#include "stream.h"

namespace {

const int kMpichTaskStart = 167;

// The exchange after the master flag: [pid] command, I/O flag; then the reply. The reply,
// or -100 when the exchange broke off.
int request_task(QvStream& s, int flag, const std::string& command)
{
    s.encode();
    int pid = static_cast<int>(getpid());
    string cmd(command.c_str());
    int io = 0;
    if ((flag == 1 && !s.route(pid)) || !s.route(cmd) || !s.route(io) || !s.endofrecord(TRUE))
        return -100;
    s.decode();
    int reply = -100;
    if (!s.route(reply))
        return -100;
    s.skiprecord();
    return reply;
}

bool read_flag(QvStream& s, int& flag)
{
    s.decode();
    if (!s.route(flag))
        return false;
    s.skiprecord();
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    dprintf_set_command("qvmpichpm");
    if (argc < 2) {
        fprintf(stderr, "Usage: qvmpichpm <program> [args]\n");
        return 2;
    }
    const char* hostfile = getenv("QUORV_HOSTFILE");
    const char* stepId = getenv("QUORV_STEP_ID");
    const char* starterPid = getenv("QUORV_PID");
    const char* commDir = getenv("QUORV_COMM_DIR");
    if (hostfile == nullptr || stepId == nullptr || starterPid == nullptr || commDir == nullptr) {
        fprintf(stderr, "qvmpichpm: QUORV_HOSTFILE, QUORV_STEP_ID, QUORV_PID and QUORV_COMM_DIR must be set (run "
                        "qvmpichpm as an MPICH step).\n");
        return 1;
    }
    std::vector<std::string> hosts = launcher_read_hosts("qvmpichpm", hostfile);
    if (hosts.empty())
        return 1;
    std::string program;
    for (int i = 1; i < argc; i++)
        program += " " + launcher_quoted(argv[i]);

    QvSenderIdentity id;
    int port = launcher_setup(&id);
    std::string me = qv_local_hostname();
    std::string local = std::string(commDir) + "/." + starterPid + "_pos_sun";

    // The connections stay open until the manager ends: the starter holds the first one as
    // the manager's socket.
    std::vector<std::unique_ptr<QvStream>> kept;
    std::vector<std::unique_ptr<QvConnection>> remote;
    for (size_t i = 0; i < hosts.size(); i++) {
        const std::string& host = hosts[i];
        std::string command = "exec env QUORV_TASK_ID=" + std::to_string(i) + " QUORV_TASK_HOST=" + launcher_quoted(host) +
                              program;
        int flag = -1, reply = -100;
        if (host == me) {
            int fd = launcher_pass_socket(local, kMpichTaskStart);
            if (fd < 0) {
                fprintf(stderr, "qvmpichpm: cannot pass a socket to the starter at %s: %s\n", local.c_str(),
                        strerror(errno));
                return 1;
            }
            std::unique_ptr<QvStream> s(new QvStream(new FileDesc(fd), QV_SOCKET_UNIX));
            s->timeout_interval(60);
            if (read_flag(*s, flag))
                reply = request_task(*s, flag, command);
            if (kept.empty())
                kept.push_back(std::move(s));
        } else {
            std::unique_ptr<QvConnection> conn(new QvConnection);
            string official, address;
            qv_names_resolve(host.c_str(), official, address);
            std::string dest = address.empty() ? host : std::string(address.data());
            string receiver = official.empty() ? string(host.c_str()) : official;
            if (!conn->connectTcp(dest.c_str(), port, QvReceiver{receiver, PEER_KIND_STARTD}, 5, id)) {
                fprintf(stderr, "qvmpichpm: cannot reach the tavo of %s: %s\n", host.c_str(), conn->error().data());
                return 1;
            }
            QvStream& s = *conn->stream();
            s.timeout_interval(60);
            string step(stepId);
            if (conn->writeHeader(QV_CODE_SPAWN_MPICH_TASK, (1u << 28) | (4u << 24) | QV_CODE_SPAWN_MPICH_TASK) &&
                s.route(step) && s.endofrecord(TRUE) && read_flag(s, flag) && flag >= 0)
                reply = request_task(s, flag, command);
            else if (flag < 0)
                reply = flag;
            remote.push_back(std::move(conn));
        }
        printf("qvmpichpm: task %d on %s: master flag %d, reply %d.\n", static_cast<int>(i), host.c_str(), flag,
               reply);
        fflush(stdout);
        if (reply != 0) {
            fprintf(stderr, "qvmpichpm: task %d on %s was refused (reply %d).\n", static_cast<int>(i), host.c_str(),
                    reply);
            return 1;
        }
    }
    // The starter ends the manager (SIGCONT, then SIGTERM) once every task has ended.
    for (;;)
        pause();
}
