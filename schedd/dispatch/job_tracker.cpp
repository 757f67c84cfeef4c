// The step's tracker program and the Globus log line.
//
// The tracker is the program a job names to follow its steps: it is run as the job owner,
// with an argument vector (never through a shell), at Running and at each end of a step, on
// a detached thread that waits for it and logs what it writes on its standard error.
//
// The Globus log is a file named by the step's environment ("GLOBUS_NOTIFY_USER=YES" first,
// then "X=<file>"); every state change appends one line to it. The file is opened by a child
// that has taken the job owner's identity, so the schedd never writes where the owner could
// not; only an absolute path to a regular file (or a new one) is taken, links are not followed.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/identity.h"
#include "qvapi/step_parts.h"
#include "qvapi/thread.h"
#include "schedd_process.h"
#include "schedd_step.h"
#include "user_notify.h"

namespace {

// What the tracker thread needs, copied under the caller's lock.
struct TrackerRun {
    ScheddStep* step;     // one step reference, released by the thread
    std::string owner;
    std::string program;
    std::string stepId;
    std::string argument;
    std::string stateName;
    std::string completion;
};

const char* const kInvokeLabel = "void QmDaemon::invokeTracker(ScheddStep*, Step::state_code)";

void trackerProcess(const TrackerRun& r)
{
    static const char* const fn = "trackerProcess";
    TrackerProcess p(r.owner.c_str());
    if (p.user_id < 0 || p.group_id < 0) {
        // Ids -1 would leave the child with the schedd's identity.
        dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", fn, r.program.c_str());
        dprintfx(D_ALWAYS, "%s: the owner %s of step %s is not a known user.\n", fn, r.owner.c_str(),
                 r.stepId.c_str());
        return;
    }
    std::vector<std::string> args = {r.program, r.stepId, r.argument, r.stateName, r.completion};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipes[3] = {-1, -1, -1};
    if (p.open(nullptr, pipes, r.program.c_str(), argv.data()) < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", fn, r.program.c_str());
        return;
    }
    dprintfx(D_SCHEDD, "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
             r.program.c_str(), r.stepId.c_str(), r.stateName.c_str(), r.completion.c_str());
    close(pipes[0]);
    close(pipes[1]);
    char buf[133];
    bool first = true;
    for (;;) {
        ssize_t n = read(pipes[2], buf, 132);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buf[n] = '\0';
        if (first)
            dprintfx(D_ALWAYS, "Output from monitor program:\n");
        first = false;
        dprintfx(D_ALWAYS | D_NOHEADER, "\t%s", buf);
    }
    close(pipes[2]);
    p.wait_for_child();
}

// Appends text to path as uid/gid: 0, or -1 when the file could not be opened or written.
int append_as(int uid, int gid, const std::string& path, const std::string& text)
{
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
    if (geteuid() != 0) {
        // Without root the schedd can only write for itself.
        if (static_cast<uid_t>(uid) != geteuid())
            return -1;
        int fd = open(path.c_str(), flags, 0644);
        if (fd < 0)
            return -1;
        struct stat st;
        int rc = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                         write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
                     ? 0
                     : -1;
        close(fd);
        return rc;
    }
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        gid_t g = static_cast<gid_t>(gid);
        if (setgroups(1, &g) != 0 || setgid(g) != 0 || setuid(static_cast<uid_t>(uid)) != 0)
            _exit(2);
        int fd = open(path.c_str(), flags, 0644);
        if (fd < 0)
            _exit(1);
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            _exit(1);
        _exit(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    int status = 0;
    Thread::ControlYield yield;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

}  // namespace

int qm_globus_state_class(int state)
{
    switch (state) {
    case 2: case 3: case 4: case 21: return 2;
    case 6: case 10: case 12: case 13: case 14: case 15: case 16: return 4;
    case 8: return 8;
    case 20: case 22: return 16;
    default: return state > 22 ? 4 : 1;
    }
}

void QmDaemon::invokeTracker(ScheddStep* ss, int state)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    Step* step = ss->step;
    StepVars& v = step->stepVars();
    TrackerRun* r = new TrackerRun;
    r->step = ss;
    r->owner = qm_step_owner(step->job()).data();
    r->program = v.tracker.data();
    r->stepId = ss->id();
    r->argument = v.tracker_arg.data();
    r->stateName = Step::stateName(state);
    r->completion = std::to_string(step->completion_code);
    ss->get_stepRef(kInvokeLabel);
    static char name[] = "QmDaemon::trackerThread";
    int rc = Thread::start(ThreadAttrs::defaults(), &QmDaemon::trackerThread, r, nullptr, 0, name);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n", ss->id(), rc);
        ss->rel_stepRef(kInvokeLabel);
        delete r;
    }
}

void QmDaemon::trackerThread(void* arg, void*)
{
    TrackerRun* r = static_cast<TrackerRun*>(arg);
    if (r == nullptr)
        return;
    trackerProcess(*r);
    r->step->rel_stepRef(kInvokeLabel);
    delete r;
}

void QmDaemon::writeGlobusLogFile(ScheddStep* ss, int state)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    Step* step = ss->step;
    std::vector<string> env = step->stepVars().environmentList();
    if (env.size() < 2 || !(env[0] == "GLOBUS_NOTIFY_USER=YES"))
        return;
    int eq = env[1].find('=');
    if (eq < 0)
        return;
    std::string path = env[1].substr(eq + 1).data();
    std::string text = string::format("001;%d;%s;%d;%d\n", static_cast<int>(time(nullptr)), ss->id(),
                                      qm_globus_state_class(state), (step->completion_code >> 8) & 0xff)
                           .data();
    int uid = -1, gid = -1;
    string owner = qm_step_owner(step->job());
    bool known = !owner.empty() && qv_getUserID(owner.data(), &uid, &gid) == 0 && uid >= 0 && gid >= 0;
    if (!known || path.empty() || path[0] != '/' || append_as(uid, gid, path, text) != 0)
        dprintfx(D_ALWAYS, "Cannot open globus Quorvane log file for %s.\n", ss->id());
}
