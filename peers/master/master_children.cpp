// The master's daemons: start by execv, restart after a crash (at most 5 times within an
// hour each), SIGHUP passed on, stop on the master's end.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "master.h"
#include "process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/thread.h"

namespace {

// Keeps the daemons of this machine running as children of the master. master_start_children fills
// g_daemons and then starts a supervisor thread, which looks at the records about every 100 ms and
// decides from a child's wait status and the flags whether to start it again. The signal, recycle
// and stop functions work on the same records from other threads, so g_mu is held whenever these
// or g_stopping are touched. For a running daemon a recycle just sends SIGTERM and sets a flag,
// leaving the restart to the supervisor; a stop sets g_stopping, which ends the supervisor.
const int kRestartsPerHour = 5;
const int kStopGraceSeconds = 30;

struct Daemon {
    std::string keyword;            // NEGOTIATOR, SCHEDD, STARTD
    std::string path;
    std::vector<std::string> args;  // after the program path
    Process* proc = nullptr;        // the running (or last) child
    // True from the beginning, so a daemon that never got a child has no end to log; start clears
    // it and note_end sets it again.
    bool reported = true;           // the end of the last child was logged
    bool down = false;              // not started again (too many crashes)
    bool recycle = false;           // started again at its end, whatever its status
    time_t recycle_at = 0;          // when the recycle sent SIGTERM
    bool recycle_killed = false;    // SIGKILL sent after the grace
    std::deque<time_t> restarts;    // restarts within the last hour
};

std::mutex g_mu;
std::vector<Daemon*> g_daemons;
bool g_stopping = false;

std::string file_name(const std::string& path)
{
    size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

// Called with g_mu held.
bool start(Daemon* d)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(d->path.c_str()));
    for (std::string& a : d->args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The old Process can go here because each caller comes with reported true: its exit status
    // has been read and logged, or there was no child.
    delete d->proc;
    d->proc = new Process();
    d->proc->set_args(d->path.c_str(), argv.data(), nullptr);
    int pid = d->proc->spawnv();
    // reported stays true on this path, so the supervisor sees no end and does not try again; a
    // recycle can still start the daemon.
    if (pid < 0) {
        dprintfx(D_ALWAYS, "MASTER: cannot start %s: %s\n", d->path.c_str(), strerror(errno));
        return false;
    }
    d->reported = false;
    dprintfx(D_ALWAYS, "MASTER: started %s, pid %d.\n", file_name(d->path).c_str(), pid);
    return true;
}

// The status the exit line shows: the exit status, or 128 + the signal number.
int shown_status(int ws)
{
    if (WIFEXITED(ws))
        return WEXITSTATUS(ws);
    // Keeps deaths by signal apart from plain exits: exit status 3 shows 3, SIGKILL (9) shows 137
    // and SIGTERM (15) shows 143.
    if (WIFSIGNALED(ws))
        return 128 + WTERMSIG(ws);
    return ws;
}

// Logs the end of d's child once. Called with g_mu held; true when it had ended.
bool note_end(Daemon* d, int* ws)
{
    // Nothing to log without a child, after its end was logged, or while it runs. Since reported
    // is set below under g_mu, the supervisor and master_stop_children cannot both log the same
    // end.
    if (d->proc == nullptr || d->reported || d->proc->running())
        return false;
    *ws = d->proc->wait_status();
    d->reported = true;
    dprintfx(D_ALWAYS, "MASTER: %s (pid %d) exited with status %d.\n", file_name(d->path).c_str(),
             d->proc->pid(), shown_status(*ws));
    return true;
}

void supervise(void*, void*)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_mu);
            if (g_stopping)
                return;
            time_t now = time(nullptr);
            for (Daemon* d : g_daemons) {
                int ws = 0;
                // A recycled daemon gets the same grace as at a stop, then SIGKILL.
                if (d->recycle && !d->recycle_killed && d->proc != nullptr && d->proc->running() &&
                    now - d->recycle_at >= kStopGraceSeconds) {
                    dprintfx(D_ALWAYS, "MASTER: %s (pid %d) did not stop within %d seconds; SIGKILL.\n",
                             file_name(d->path).c_str(), d->proc->pid(), kStopGraceSeconds);
                    d->proc->kill(SIGKILL);
                    d->recycle_killed = true;
                }
                if (!note_end(d, &ws))
                    continue;
                // Comes before the crash test, so a recycled daemon starts again even after status
                // 0, and this start does not count towards the hourly limit.
                if (d->recycle) {
                    d->recycle = false;
                    start(d);
                    continue;
                }
                if (d->down)
                    continue;
                bool crashed = WIFSIGNALED(ws) || (WIFEXITED(ws) && WEXITSTATUS(ws) != 0);
                // A daemon that ends with status 0 is taken to have finished and stays down until
                // a recycle.
                if (!crashed)
                    continue;
                // The oldest restart is at the front, so expired ones drop off there. With
                // restarts at 0, 60, 120, 180 and 240 s, a crash at 300 s finds five and the
                // daemon stays down; a crash at 3600 s instead drops the one at 0, finds four and
                // restarts.
                while (!d->restarts.empty() && now - d->restarts.front() >= 3600)
                    d->restarts.pop_front();
                if (static_cast<int>(d->restarts.size()) >= kRestartsPerHour) {
                    d->down = true;
                    dprintfx(D_ALWAYS, "MASTER: %s has been restarted %d times within an hour; not "
                                       "restarted again.\n",
                             file_name(d->path).c_str(), kRestartsPerHour);
                    continue;
                }
                d->restarts.push_back(now);
                start(d);
            }
        }
        usleep(100000);
    }
}

const ConfigStanza* local_stanza()
{
    ConfigReader& c = ConfigReader::process();
    const char* me = qv_local_hostname();
    for (const string& n : c.stanzaNames("machine"))
        if (qv_hostname_compare(n.data(), me) == 0)
            return c.findStanza("machine", n.data());
    return nullptr;
}

// A missing key reads as "false" and letter case does not matter. "alt" counts only with altToo,
// which lets an alternate central manager run a negotiator too.
bool stanza_says(const ConfigStanza* st, const char* key, bool altToo)
{
    string v(st->get(key, "false"));
    v.toLower();
    return v == "true" || (altToo && v == "alt");
}

}  // namespace

void master_start_children()
{
    ConfigReader& c = ConfigReader::process();
    const ConfigStanza* st = local_stanza();
    // No supervisor is started either; g_daemons stays empty, so the other functions find nothing
    // to do.
    if (st == nullptr) {
        dprintfx(D_ALWAYS, "MASTER: machine %s is not in the administration file; no daemons started.\n",
                 qv_local_hostname());
        return;
    }
    struct Want {
        const char* keyword;
        const char* stanzaKey;
        bool altToo;
    } wants[] = {{"NEGOTIATOR", "central_manager", true},
                 {"SCHEDD", "schedd_host", false},
                 {"STARTD", "startd_runs_here", false}};
    std::lock_guard<std::mutex> lock(g_mu);
    for (const Want& w : wants) {
        if (!stanza_says(st, w.stanzaKey, w.altToo))
            continue;
        std::string path = c.get(w.keyword, "").data();
        struct stat sb;
        // Only a regular file passes. A daemon skipped here gets no record, so a later recycle
        // does not look for its program again.
        if (path.empty() || stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
            dprintfx(D_ALWAYS, "MASTER: %s program \"%s\" is missing; not started.\n", w.keyword, path.c_str());
            continue;
        }
        Daemon* d = new Daemon;
        d->keyword = w.keyword;
        d->path = path;
        if (std::string(w.keyword) == "NEGOTIATOR")
            for (const string& a : c.getList("NEGOTIATOR_ARGS"))
                d->args.push_back(a.data());
        g_daemons.push_back(d);
        start(d);
    }
    char name[] = "master supervisor";
    Thread::start(ThreadAttrs::defaults(), supervise, nullptr, nullptr, 0, name);
}

void master_signal_children(int sig)
{
    std::lock_guard<std::mutex> lock(g_mu);
    for (Daemon* d : g_daemons)
        if (d->proc != nullptr && d->proc->running())
            d->proc->kill(sig);
}

void master_stop_children()
{
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // Set under the same lock as the SIGTERM round: the supervisor tests it under g_mu before
        // starting anything, so no daemon can come up afterwards and miss the signal.
        g_stopping = true;
        for (Daemon* d : g_daemons)
            if (d->proc != nullptr && d->proc->running())
                d->proc->kill(SIGTERM);
    }
    // This runs on the signal thread, which also reaps: reap here while waiting.
    time_t end = time(nullptr) + kStopGraceSeconds;
    bool killed = false;
    for (;;) {
        Process::handle(SIGCHLD);
        bool left = false;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            for (Daemon* d : g_daemons) {
                int ws = 0;
                note_end(d, &ws);
                left = left || (d->proc != nullptr && d->proc->running());
            }
            // SIGKILL goes out in one round only; the loop then carries on until no child is
            // running.
            if (left && !killed && time(nullptr) >= end) {
                for (Daemon* d : g_daemons)
                    if (d->proc != nullptr && d->proc->running()) {
                        dprintfx(D_ALWAYS, "MASTER: %s (pid %d) did not stop within %d seconds; SIGKILL.\n",
                                 file_name(d->path).c_str(), d->proc->pid(), kStopGraceSeconds);
                        d->proc->kill(SIGKILL);
                    }
                killed = true;
            }
        }
        if (!left)
            return;
        usleep(50000);
    }
}

void master_recycle_children()
{
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_stopping)
        return;
    dprintfx(D_ALWAYS, "MASTER: recycling the daemons.\n");
    for (Daemon* d : g_daemons) {
        // Also gives a daemon that had crashed too often a fresh start, with all five restarts
        // available again.
        d->down = false;
        d->restarts.clear();
        if (d->proc != nullptr && d->proc->running()) {
            d->recycle = true;
            d->recycle_at = time(nullptr);
            d->recycle_killed = false;
            d->proc->kill(SIGTERM);
        } else if (d->reported) {
            start(d);
        }
    }
}
