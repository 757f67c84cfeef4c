// Children that fail before their program runs: the child's report to its starter over the
// socket its parent fixed, and the starter's handling of that report. Lookups of the
// step's task instances.
#include <unistd.h>

#include "job_mgr.h"
#include "job_step.h"
#include "machine_queue.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/step_parts.h"
#include "starter.h"
#include "starter_outbound.h"
#include "starter_process.h"
#include "status_mgr.h"

void JobMgr::startupFailure(const string& text, const string& path)
{
    static const char* const fn = "virtual void JobMgr::startupFailure(string&, const char*)";
    // Only the path the parent fixed is used; a child with none ends with its bare status.
    if (!path.empty()) {
        MachineQueue* q = new MachineStreamQueue(path.data(), QV_SOCKET_UNIX);
        if (Starter* s = Starter::theStarter)
            s->transmitStatus = 0;
        q->enQueue(new StartupFailureOutboundTransaction(text, this), nullptr);
        q->rel_ref(fn);
    }
    // The child leaves without the parent's exit handlers (the starter's files and queues
    // are the parent's); its status is 255.
    _exit(255);
}

void JobMgr::childStartupFailure(int pid, const string& text)
{
    StarterProcess* p = nullptr;
    UiLink<StarterProcess>* cur = nullptr;
    for (StarterProcess* c = children.next(cur); c != nullptr; c = children.next(cur))
        if (c->pid() == pid && pid > 0) {
            p = c;
            break;
        }
    if (p == nullptr) {
        dprintfx(D_ALWAYS, "%s Startup failure message for pid %d, which is no child of this starter: "
                           "ignored.\n",
                 Starter::step_id, pid);
        return;
    }
    p->startupFailed = 1;
    if (statusMgr_ == nullptr)
        return;
    string msg = text;
    int code = statusMgr_->processStartupFailed(p, msg);
    if (code == MACHINE_REJECTED || code == MACHINE_REMOVED)
        stepError(msg, code);
}

namespace {

template <class F>
TaskInstance* first_instance(Step* step, F match)
{
    if (step == nullptr)
        return nullptr;
    UiLink<Node>* nc = nullptr;
    while (Node* n = step->nodes.list.next(nc)) {
        UiLink<Task>* tc = nullptr;
        while (Task* t = n->tasks.list.next(tc)) {
            UiLink<TaskInstance>* ic = nullptr;
            while (TaskInstance* i = t->instances.list.next(ic))
                if (match(i))
                    return i;
        }
    }
    return nullptr;
}

}  // namespace

TaskInstance* JobMgr::findTaskInstanceInState(int state)
{
    return first_instance(step_, [state](TaskInstance* i) { return i->state == state; });
}

TaskInstance* JobMgr::findTaskInstanceById(int taskId)
{
    return first_instance(step_, [taskId](TaskInstance* i) { return i->index == taskId; });
}
