// The parallel job manager's tasks: the task start exchange on a socket the launcher's
// per-node daemon passed (runSlaveTask) and the process ids it reports for the tasks.
//
// The exchange is an XDR record stream on the passed socket:
//     step terminated:   daemon -> any record (dropped); starter -> int -8
//     step preempted:    starter -> int -13 (nothing is read)
//     command 130:       starter -> int 0; daemon -> command string; starter -> int reply
//     commands 76, 167:  daemon -> int task id, command string; starter -> int reply
// Reply 0: the task is started after the reply, with the socket as its standard input,
// output and error; -1 no such task; -2 the task already runs, or no task is ready.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "job_mgr_ids.h"
#include "job_step.h"
#include "parallel_mgr.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/credential.h"
#include "qvapi/file_desc.h"
#include "qvapi/step_parts.h"
#include "starter.h"
#include "starter_process.h"
#include "starter_text.h"
#include "status_mgr.h"
#include "stream.h"

namespace {

// Seconds each read and write of the exchange may take.
const int kTaskStreamTimeout = 30;

template <class F>
void each_task_instance(Step* step, Task* skip, F f)
{
    if (step == nullptr)
        return;
    UiLink<Node>* nc = nullptr;
    while (Node* n = step->nodes.list.next(nc)) {
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks.list.next(tc)) {
            if (t == skip)
                continue;
            UiLink<TaskInstance>* ic = nullptr;
            while (TaskInstance* i = t->instances.list.next(ic))
                f(i);
        }
    }
}

bool send_reply(QvStream& s, int v)
{
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

}  // namespace

TaskInstance* ParallelMgr::findTaskInstance(int id)
{
    TaskInstance* found = nullptr;
    each_task_instance(step_, masterTask_, [&](TaskInstance* i) {
        if (found == nullptr && i->index == id)
            found = i;
    });
    return found;
}

TaskInstance* ParallelMgr::firstReadyInstance()
{
    TaskInstance* found = nullptr;
    each_task_instance(step_, masterTask_, [&](TaskInstance* i) {
        if (found == nullptr && i->state == TASK_READY)
            found = i;
    });
    return found;
}

void ParallelMgr::runSlaveTask(int fd, int command)
{
    if (fd < 0)
        return;
    // The stream owns the descriptor: it is closed when the exchange ends, whatever its
    // outcome (a started task has its own copies).
    QvStream s(new FileDesc(fd), QV_SOCKET_UNIX);
    s.timeout_interval(kTaskStreamTimeout);
    s.decode();
    s.skiprecord();
    if (statusMgr_ == nullptr || statusMgr_->isTerminated()) {
        // The daemon's request is read (its first word brings the record in) and dropped.
        int first = 0;
        s.route(first);
        s.skiprecord();
        send_reply(s, -8);
        s.close_descriptor();
        return;
    }
    if (statusMgr_->state == MACHINE_PREEMPTED) {
        dprintfx(D_FULLDEBUG, "ParallelMgr::runSlaveTask() state is PREEMPTED, returning ready_ack (-13).\n");
        send_reply(s, -13);
        s.close_descriptor();
        return;
    }
    int taskId = -1;
    if (command == 130) {
        dprintfx(D_STARTER, "%s The SpawnParallelTaskManagerCmd is received, No Need to receive task Id.\n",
                 Starter::step_id);
        if (!send_reply(s, 0)) {
            s.close_descriptor();
            return;
        }
        s.decode();
    } else if (!s.route(taskId)) {
        dprintfx(D_ALWAYS, "%s Cannot receive task id to start parallel task.\n", Starter::step_id);
        s.close_descriptor();
        return;
    }
    string cmd;
    if (!s.route(cmd)) {
        dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", Starter::step_id);
        s.close_descriptor();
        return;
    }
    s.skiprecord();

    int reply = 0;
    TaskInstance* ti = nullptr;
    if (taskId == -1) {
        ti = firstReadyInstance();
        if (ti == nullptr) {
            dprintfx(D_ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n",
                     Starter::step_id);
            reply = -2;
        }
    } else {
        ti = findTaskInstance(taskId);
        if (ti == nullptr) {
            dprintfx(D_ALWAYS, "%s Request to start task %d failed, task id not found.\n", Starter::step_id, taskId);
            reply = -1;
        } else if (ti->process != nullptr) {
            dprintfx(D_ALWAYS, "%s Request to start task %d failed, process is already running for this task.\n",
                     Starter::step_id, taskId);
            reply = -2;
        }
    }
    if (!send_reply(s, reply) || reply != 0) {
        s.close_descriptor();
        return;
    }

    TaskProcess* p = new TaskProcess(this, StarterProcess::TASK_PROCESS, ti);
    p->executable = cmd;
    FileDesc* conn = s.descriptor();
    FileDesc* fds[3] = {conn, conn, conn};
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(cmd.data()), nullptr};
    environment.setPwdVar(step_->stepVars().initial_dir);
    char** env = environment.getTaskEnv();
    Credential* cred = jobmgr_owner(job_);
    int rc = p->setpenv(nullptr, 3, fds, const_cast<char*>(cred->user_name.data()), 41, env, argv, 0);
    delete[] env;
    s.close_descriptor();
    if (rc < 0) {
        int e = -rc;
        delete p;
        string text = catalogText(19, 18, "%s: Cannot fork process for %s. errno=%d [%s]\n", programName_,
                                  "parallel task", e, strerror(e));
        stepError(text, MACHINE_REJECTED);
        return;
    }
    children.insert_first(p);
    if (taskId == -1) {
        dprintfx(D_ALWAYS, "%s All parallel task started, command = %s (pid=%d process count=%d).\n",
                 Starter::step_id, cmd.data(), p->pid(), children.count);
        statusMgr_->allTasksStarted();
    } else {
        dprintfx(D_ALWAYS, "%s Parallel task started, task id = %d, command = %s (pid=%d process count=%d).\n",
                 Starter::step_id, taskId, cmd.data(), p->pid(), children.count);
        statusMgr_->taskStarted(ti);
    }
}

void ParallelMgr::updateTaskPids(int* pids, int count)
{
    if (pids == nullptr || count < 0)
        return;
    // The ids of the instances in walk order, and the same ids ascending without repeats:
    // the daemon lists the pids in ascending task id order.
    std::vector<TaskInstance*> order;
    std::vector<int> ids;
    each_task_instance(step_, nullptr, [&](TaskInstance* i) {
        if (i->index >= 0) {
            order.push_back(i);
            ids.push_back(i->index);
        }
    });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    int usable = std::min(count, static_cast<int>(ids.size()));
    if (count > usable)
        dprintfx(D_ALWAYS, "%s %d process ids were reported for %d tasks; the %d extra ones are dropped.\n",
                 Starter::step_id, count, static_cast<int>(ids.size()), count - usable);
    for (TaskInstance* i : order) {
        size_t pos = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), i->index) - ids.begin());
        if (static_cast<int>(pos) < usable) {
            i->pid = pids[pos];
            dprintfx(D_FULLDEBUG, "%s Task %d has process id %d.\n", Starter::step_id, i->index, i->pid);
        }
    }
    // No resource sets in this build: nothing to attach the instances to.
}
