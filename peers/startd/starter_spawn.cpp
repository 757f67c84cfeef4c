// The starter of a step: its job (the order's step with this machine's task instances), the
// spawn of Quorv_starter as root with a clean environment, and its end.
//
//   Quorv_starter -p 195 -c $(COMM) -s <step id> -C $(EXECUTE) [-r]
//
// A starter killed by a signal before a final state is started once more with -r, given the
// step with the last state it reported; only when that one also ends without a final state
// is the step reported Rejected or Removed. One restart per step, so a starter that dies
// in recovery cannot loop.
//
// With STARTD_PUSH_STEP = true the starter is started without -s: it announces itself with
// AvailableStarter (129) and the startd pushes JobStepCmd (128) with the job. A spare starter
// (spare_starter.h) is started the same way before any order names its step.
//
// Log lines (STARTD_LOG):
//   "STARTD: step <id>: starting <argv...>"
//   "STARTD: started the starter of step <id>: pid <n>."
//   "STARTD: step <id>: machine <k> of <n>, task instances <id> <id>..."
//   "STARTD: step <id>: starter pid <n> exited: <status>."
//   "STARTD: step <id>: the starter ended without a final state; reported <state> (<code>)."
//   "STARTD: step <id>: the starter was killed by a signal; starting it again in recovery mode."
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "qvapi/thread.h"
#include "real_steps.h"
#include "spare_starter.h"

namespace {

std::string me()
{
    return qv_local_hostname();
}

std::string machine_name(QvMachine* m)
{
    return m != nullptr ? std::string(m->getMyName().data()) : std::string();
}

// The instances of task t this machine (index k of n machines) runs, as new objects.
std::vector<TaskInstance*> instances_here(Task* t, bool parallel, int k, int n, int& nextId)
{
    std::vector<TaskInstance*> out;
    int count = t->instance_count > 0 ? t->instance_count : 1;
    if (t->type == 1 && parallel) {
        // The master task: one instance, task id -1, on the step's first machine.
        if (k == 0) {
            TaskInstance* i = new TaskInstance();
            i->index = -1;
            out.push_back(i);
        }
        return out;
    }
    if (!parallel) {
        for (int j = 0; j < count; j++) {
            TaskInstance* i = new TaskInstance();
            i->index = j;
            out.push_back(i);
        }
        return out;
    }
    // Task ids run across the machines in blocks: the first count % n machines get one more.
    int base = count / n, extra = count % n;
    int first = nextId + k * base + (k < extra ? k : extra);
    int mine = base + (k < extra ? 1 : 0);
    for (int j = 0; j < mine; j++) {
        TaskInstance* i = new TaskInstance();
        i->index = first + j;
        out.push_back(i);
    }
    nextId += count;
    return out;
}

// Keeps in node the task instances placed on this machine; the count kept.
int place_tasks(Node* node, bool parallel, int k, int n, int& nextId)
{
    int kept = 0;
    std::vector<Task*> drop;
    UiLink<Task>* tc = nullptr;
    for (Task* t = node->tasks.list.next(tc); t != nullptr; t = node->tasks.list.next(tc)) {
        if (t->instances.list.count > 0) {
            // Placed already: only the instances named after this machine stay.
            std::vector<TaskInstance*> other;
            UiLink<TaskInstance>* ic = nullptr;
            for (TaskInstance* i = t->instances.list.next(ic); i != nullptr; i = t->instances.list.next(ic))
                if (qv_hostname_compare(i->machine_name.data(), me().c_str()) != 0)
                    other.push_back(i);
            for (TaskInstance* i : other) {
                UiLink<TaskInstance>* dc = nullptr;
                t->instances.delete_elem(i, dc);
            }
        } else {
            for (TaskInstance* i : instances_here(t, parallel, k, n, nextId)) {
                i->machine_name = string(me().c_str());
                UiLink<TaskInstance>* ic = nullptr;
                t->instances.insert_last(i, ic);
            }
        }
        if (t->instances.list.count == 0)
            drop.push_back(t);
        kept += t->instances.list.count;
    }
    for (Task* t : drop) {
        UiLink<Task>* dc = nullptr;
        node->tasks.delete_elem(t, dc);
    }
    return kept;
}

}  // namespace

std::string real_wait_text(int status)
{
    char buf[64];
    if (WIFEXITED(status))
        snprintf(buf, sizeof buf, "exit status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(buf, sizeof buf, "signal %d", WTERMSIG(status));
    else
        snprintf(buf, sizeof buf, "wait status %d", status);
    return buf;
}

namespace {

struct Reaped {
    std::string step;   // empty for a spare starter, whose step is known only once it has one
    pid_t pid;
};

void reaper_body(void* arg, void*)
{
    Reaped* r = static_cast<Reaped*>(arg);
    int status = 0;
    pid_t got;
    do
        got = waitpid(r->pid, &status, 0);
    while (got < 0 && errno == EINTR);
    if (r->step.empty() && spare_ended(r->pid, status)) {
        delete r;
        return;
    }
    // Another starter can take the step's place as the spare.
    struct Replenish {
        ~Replenish() { spare_start(); }
    } replenish;
    std::lock_guard<std::mutex> g(real_steps_lock());
    if (r->step.empty())
        for (auto& kv : real_steps())
            if (kv.second.starter == r->pid)
                r->step = kv.first;
    dprintfx(D_ALWAYS, "STARTD: step %s: starter pid %d exited: %s.\n", r->step.c_str(), static_cast<int>(r->pid),
             got == r->pid ? real_wait_text(status).c_str() : strerror(errno));
    RealStep* st = real_step(r->step);
    if (st != nullptr && st->starter == r->pid) {
        st->starter = 0;
        if (!st->final && got == r->pid && WIFSIGNALED(status) && !st->recovering && st->job != nullptr) {
            st->recovering = true;
            dprintfx(D_ALWAYS, "STARTD: step %s: the starter was killed by a signal; starting it again in recovery "
                               "mode.\n",
                     r->step.c_str());
            // The recovering starter ends the step from the state last reported.
            UiLink<Step>* sc = nullptr;
            Step* step = st->job->firstStep(sc);
            Status* ms = step != nullptr ? real_machine_status(step) : nullptr;
            if (ms != nullptr && st->last != nullptr)
                ms->state = st->last->state;
            st->delivered = false;
            pid_t pid = real_fork_starter(r->step, true);
            if (pid > 0) {
                st->starter = pid;
                delete r;
                return;
            }
        }
        if (!st->final) {
            // Removed once it was set up or a remove order came; Rejected before.
            int state = st->setUp || st->removeOrdered ? 13 : 12;
            Status s;
            s.state = state;
            dprintfx(D_ALWAYS, "STARTD: step %s: the starter ended without a final state; reported %s (%d).\n",
                     r->step.c_str(), s.stateName(), state);
            real_report_state(*st, state,
                              "The starter of step " + r->step + " ended (" + real_wait_text(status) +
                                  ") without a final state.");
        }
    }
    delete r;
}

// The environment the starter gets: the configuration, the machine name, a fixed PATH and,
// in sanitizer builds, the sanitizer settings of this daemon.
std::vector<std::string> starter_env()
{
    std::vector<std::string> env;
    const char* cfg = getenv("QUORV_CONFIG");
    if (cfg != nullptr)
        env.push_back(std::string("QUORV_CONFIG=") + cfg);
    env.push_back("QUORV_HOSTNAME=" + me());
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* v = getenv(k);
        if (v != nullptr)
            env.push_back(std::string(k) + "=" + v);
    }
    return env;
}

}  // namespace

bool real_prepare_job(RealStep& step, Job* job)
{
    if (job == nullptr)
        return false;
    Step* s = nullptr;
    std::vector<Step*> others;
    UiLink<Step>* cur = nullptr;
    for (Step* x = job->firstStep(cur); x != nullptr; x = job->nextStep(cur)) {
        if (s == nullptr && x->step_id == string(step.id.c_str()))
            s = x;
        else
            others.push_back(x);
    }
    if (s == nullptr)
        return false;
    int k = -1, n = 0;
    AttributedList<QvMachine, Status>::cursor_t mc = nullptr;
    while (auto* a = s->machines.associations.next(mc)) {
        if (k < 0 && qv_hostname_compare(machine_name(a->object).c_str(), me().c_str()) == 0)
            k = n;
        n++;
    }
    if (k < 0)
        return false;
    // The starter takes the job's first step as its own: the others go.
    for (Step* x : others) {
        UiLink<Step>* dc = nullptr;
        job->steps.delete_elem(x, dc);
    }
    bool parallel = s->job_type == 1;
    int kept = 0, nextId = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* node = s->nodes.list.next(nc); node != nullptr; node = s->nodes.list.next(nc))
        kept += place_tasks(node, parallel, k, n, nextId);
    if (kept == 0)
        return false;
    std::string ids;
    nc = nullptr;
    for (Node* node = s->nodes.list.next(nc); node != nullptr; node = s->nodes.list.next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* t = node->tasks.list.next(tc); t != nullptr; t = node->tasks.list.next(tc)) {
            UiLink<TaskInstance>* ic = nullptr;
            for (TaskInstance* i = t->instances.list.next(ic); i != nullptr; i = t->instances.list.next(ic))
                ids += " " + std::to_string(i->index);
        }
    }
    dprintfx(D_ALWAYS, "STARTD: step %s: machine %d of %d, task instances%s.\n", step.id.c_str(), k + 1, n,
             ids.c_str());
    step.dispatchTime = s->dispatch_time;
    step.stepClass = s->stepVars().step_class.data();
    job->get_ref("startd step");
    if (step.job != nullptr)
        step.job->rel_ref("startd step");
    step.job = job;
    return true;
}

namespace {

// The child of a fork: a clean signal state, stdio on /dev/null, no other descriptor, the exec.
pid_t fork_starter(char** argv, char** envp, int devnull)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to the exec.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; sig++)
            if (sig != SIGKILL && sig != SIGSTOP)
                signal(sig, SIG_DFL);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        // Every other descriptor goes in one call (a loop over the raised descriptor limit
        // costs tens of thousands of system calls); the loop only where the kernel lacks it.
        if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
            long max = sysconf(_SC_OPEN_MAX);
            for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); fd++)
                close(fd);
        }
        execve(argv[0], argv, envp);
        _exit(127);
    }
    return pid;
}

// The same child through posix_spawn, where the C library can close the inherited
// descriptors in it (glibc 2.34 and later): the child shares the startd's memory until its
// exec instead of copying the page tables of a multi-threaded daemon, and the calling thread
// waits only for the exec. -1 with errno when it cannot be used or the spawn fails; the caller
// then takes the fork road, whose child ends with 127 when the program cannot be run, so that
// such a starter is reported like any other that ends without a final state.
pid_t spawn_starter(char** argv, char** envp, int devnull)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return -1;
    }
    sigset_t none, every;
    sigemptyset(&none);
    sigemptyset(&every);
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaddset(&every, sig);
    int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &every);
    for (int fd = 0; rc == 0 && devnull >= 0 && fd < 3; fd++)
        rc = posix_spawn_file_actions_adddup2(&actions, devnull, fd);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    if (rc == 0)
        rc = posix_spawn(&pid, argv[0], &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
#else
    (void)argv;
    (void)envp;
    (void)devnull;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

// The starter of a step, or a spare starter when stepId is empty.
pid_t real_fork_starter(const std::string& stepId, bool recovery)
{
    ConfigReader& c = ConfigReader::process();
    std::string starter = c.get("STARTER", "").data();
    std::string comm = c.get("COMM", "").data();
    std::string execute = c.get("EXECUTE", "").data();
    bool spare = stepId.empty();
    bool push = spare || std::string(c.get("STARTD_PUSH_STEP", "false").data()) == "true";
    std::vector<std::string> args = {starter, "-p", "195", "-c", comm};
    if (!push)
        args.insert(args.end(), {"-s", stepId});
    args.insert(args.end(), {"-C", execute});
    if (recovery)
        args.push_back("-r");
    std::string line;
    for (const std::string& a : args)
        line += (line.empty() ? "" : " ") + a;
    std::string what = spare ? std::string("a spare starter") : "step " + stepId;
    dprintfx(D_ALWAYS, "STARTD: %s: starting %s\n", what.c_str(), line.c_str());
    if (starter.empty()) {
        dprintfx(D_ALWAYS, "STARTD: %s: no STARTER is configured.\n", what.c_str());
        return -1;
    }
    std::vector<std::string> env = starter_env();
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    int e = 0;
    pid_t pid = spawn_starter(argv.data(), envp.data(), devnull);
    if (pid < 0) {
        e = errno;
        pid = fork_starter(argv.data(), envp.data(), devnull);
        if (pid < 0)
            e = errno;
    }
    if (devnull >= 0)
        close(devnull);
    if (pid < 0) {
        dprintfx(D_ALWAYS, "STARTD: %s: cannot fork the starter: %s\n", what.c_str(), strerror(e));
        return -1;
    }
    if (!spare)
        dprintfx(D_ALWAYS, "STARTD: started the starter of step %s: pid %d.\n", stepId.c_str(),
                 static_cast<int>(pid));
    Reaped* r = new Reaped{stepId, pid};
    char name[] = "startd starter exit";
    if (Thread::start(ThreadAttrs::defaults(), reaper_body, r, nullptr, 0, name) < 0) {
        dprintfx(D_ALWAYS, "STARTD: %s: cannot watch starter pid %d.\n", what.c_str(), static_cast<int>(pid));
        delete r;
    }
    return pid;
}

pid_t real_fork_spare_starter()
{
    return real_fork_starter(std::string(), false);
}
