// move_spool: the time from qv_move_spool's first request to the last success record, for
// idle jobs and for running two-machine steps whose startds take the new schedd at once.
//
//   move_spool [--idle N] [--running N]      (defaults 1000 and 100; 0 leaves a run out)
//
// A cluster on loopback: node1 (passive central manager; its schedd never runs, so its spool
// is a lost schedd's), node2 (the schedd that takes the jobs over), m1 and m2 played by
// qvpeer answering every MoveSpoolJobsCmd (156) with 1. node1's spool is filled with
// `qvpeer spool-job`, node1 fenced, and `qvpeer movespool` timed (its run covers the spool
// read, every request and the wait for the last result record). Printed:
//     RESULT kind=idle jobs=N seconds=S rate=R
//     RESULT kind=running steps=N seconds=S rate=R
// Slurm has no counterpart (its backup controller reads a shared state directory).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

struct Bench {
    qvtest::LocalCluster cluster{"bench-movespool"};
    qvtest::ChildProcess schedd2, m1, m2;

    std::string addr(int i) { return cluster.net().address(i); }

    bool prepare(std::string* why)
    {
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
        o.localConfig = "SCHEDD_DEBUG = D_ALWAYS\nQUEUE_RETRY_BACKOFF = 100 400\n";
        o.extraDirs = {"node2/spool", "node2/log", "node2/execute", "node2/comm", "work"};
        if (!cluster.prepare(o, why))
            return false;
        cluster.tree().writeFile(
            "etc/admin",
            "default:   type = machine\n           schedd_host = false\n"
            "node1:     type = machine\n           central_manager = true\n           schedd_host = true\n"
            "           address = " + addr(1) + "\n"
            "node2:     type = machine\n           schedd_host = true\n           address = " + addr(2) + "\n"
            "m1:        type = machine\n           startd_runs_here = true\n           address = " + addr(3) + "\n"
            "m2:        type = machine\n           startd_runs_here = true\n           address = " + addr(4) + "\n"
            "default:   type = class\nsmall:     type = class\n"
            "default:   type = user\n           default_class = small\n");
        cluster.tree().writeFile("etc/node2.local", o.localConfig);
        return true;
    }

    bool run(const std::vector<std::string>& args, const std::string& out, int seconds = 120)
    {
        qvtest::LaunchOptions o = cluster.launch(args[0], out);
        o.argv.insert(o.argv.end(), args.begin() + 1, args.end());
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(seconds), &err);
        if (rc != 0)
            fprintf(stderr, "move_spool: %s exited %d: %s%s\n", args[0].c_str(), rc, err.c_str(),
                    qvtest::readFile(cluster.sub(out)).c_str());
        return rc == 0;
    }

    bool start(std::string* why)
    {
        if (!cluster.startNegotiator(why))
            return false;
        qvtest::LaunchOptions o = cluster.launch("Quorv_schedd", "schedd2.out");
        o.env["QUORV_HOSTNAME"] = "node2";
        if (!schedd2.start(o) ||
            !qvtest::waitForLog(cluster.sub("node2/log/ScheddLog"), "init_wakeup_timers", 1, std::chrono::seconds(60))) {
            *why = "node2's schedd did not start";
            return false;
        }
        // The startds: every 156 answered 1.
        std::string script = cluster.tree().writeFile("work/startd.txt", "loop-code 156\nskip\nint 1\neor\n", 0644);
        int i = 3;
        for (qvtest::ChildProcess* p : {&m1, &m2}) {
            std::string name = i == 3 ? "m1" : "m2";
            qvtest::LaunchOptions l = cluster.launch("qvpeer", "work/" + name + ".out");
            l.env["QUORV_HOSTNAME"] = name;
            l.argv.insert(l.argv.end(), {"--kind", "4", "--name", name, "--listen",
                                         addr(i) + ":" + std::to_string(cluster.options().startdPort), script});
            if (!p->start(l)) {
                *why = "qvpeer as " + name + " did not start";
                return false;
            }
            i++;
        }
        return run({"Quorv_negotiator", "--fence", "node1"}, "work/fence.out");
    }

    // Fills node1's spool with n jobs from key first on (running: one step in state 3 on m1
    // and m2).
    bool fill(int first, int n, bool running)
    {
        for (int k = first; k < first + n; k++) {
            std::vector<std::string> a = {"qvpeer", "spool-job", "--spool", cluster.spool(), "--key", std::to_string(k),
                                          "--host", "node1", "--owner", qvtest::LocalCluster::currentUser(),
                                          "--states", running ? "3" : "0", "--list-executables"};
            if (running)
                a.insert(a.end(), {"--machines", "m1,m2"});
            if (!run(a, "work/spool-job.out", 30))
                return false;
        }
        return true;
    }

    // qvpeer movespool timed; the number of success lines through *moved.
    bool move(double* seconds, int* moved)
    {
        std::vector<std::string> argv = {qvtest::binPath("qvpeer"), "movespool", "--spool", cluster.spool(), "--to",
                                         "node2"};
        qvbench::Env env;
        for (auto& kv : cluster.env())
            env[kv.first] = kv.second;
        std::string out = cluster.sub("work/move.out");
        int rc = qvbench::runTimed(argv, env, seconds, out);
        std::string text = qvtest::readFile(out);
        *moved = 0;
        for (size_t a = text.find(" were successfully transferred."); a != std::string::npos;
             a = text.find(" were successfully transferred.", a + 1))
            (*moved)++;
        if (rc != 0)
            fprintf(stderr, "move_spool: qvpeer movespool exited %d\n%s", rc, text.c_str());
        return rc == 0;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    int idle = static_cast<int>(qvbench::envLong("QV_BENCH_MOVE_IDLE", 1000));
    int running = static_cast<int>(qvbench::envLong("QV_BENCH_MOVE_RUNNING", 100));
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
            idle = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--running") == 0 && i + 1 < argc) {
            running = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: move_spool [--idle N] [--running N]\n");
            return 2;
        }
    }
    Bench b;
    std::string why;
    if (!b.prepare(&why) || !b.start(&why)) {
        fprintf(stderr, "move_spool: %s\n", why.c_str());
        return 1;
    }
    int key = 1;
    struct Run {
        const char* kind;
        const char* unit;
        int count;
        bool running;
    };
    for (const Run& r : {Run{"idle", "jobs", idle, false}, Run{"running", "steps", running, true}}) {
        if (r.count <= 0)
            continue;
        if (!b.fill(key, r.count, r.running))
            return 1;
        key += r.count;
        double seconds = 0;
        int moved = 0;
        if (!b.move(&seconds, &moved) || moved != r.count) {
            fprintf(stderr, "move_spool: %d of %d %s moved\n", moved, r.count, r.unit);
            return 1;
        }
        printf("RESULT kind=%s %s=%d seconds=%.3f rate=%.1f\n", r.kind, r.unit, r.count, seconds,
               seconds > 0 ? r.count / seconds : 0.0);
        printf("%s: %d %s moved in %.3f s (%.1f per second)\n", r.kind, r.count, r.unit, seconds,
               seconds > 0 ? r.count / seconds : 0.0);
        fflush(stdout);
    }
    return 0;
}
