// The owner's reparse of a remote job's command file: QmJob::startUserProxy and the
// UserProxyProcess operations it drives.
//
// The reparsed job comes back in its full routed form and is merged into the job the schedd
// holds step by step (same order, same count): each step takes the reparsed step variables,
// name, class, requirements and nodes; under route code 140 the executables and arguments of
// the tasks stay those the submitting cluster sent.
#include <cstring>
#include <vector>

#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/piped_net_file.h"
#include "qvapi/records.h"
#include "qvapi/step_parts.h"
#include "class_checks.h"
#include "remote_job.h"
#include "spool_names.h"
#include "stream.h"
#include "user_proxy_process.h"

namespace {

const qv_mask_t kMsg = D_ALWAYS | D_NOHEADER | D_NLS;
// The route code is chosen once in startUserProxy and used in three places: as the last number of
// the child's mode text, in the low bits of the decode route flag, and as the switch for the save
// and restore of task variables, which runs under 140 alone.
const int kRouteDistributed = 100;
const int kRouteRemote = 140;

Step* first_step_of(Job* job)
{
    UiLink<Step>* cur = nullptr;
    return job != nullptr ? job->firstStep(cur) : nullptr;
}

// The first step decides for the whole job. A null job or one without steps counts as not
// distributed and so gets route code 140.
bool distributed(Job* job)
{
    Step* s = first_step_of(job);
    return s != nullptr && (s->stepVars().sv_flags & 0x2000) != 0;
}

// One entry per held step, in step order. An entry whose saved stays false marks a step that had
// no task, and the restore in routeJobObject then fails the merge.
struct SavedTaskVars {
    bool saved = false;
    string executable, arguments;
    int executable_index = 0;
};

// Moves the reparsed step's contents into the held step.
void take_step(Step* held, Step* parsed)
{
    static const char* const label = "int UserProxyProcess::routeJobObject()";
    // After the swap the parsed step carries the held step's old variables, which leave with the
    // parsed job when routeJobObject releases it.
    std::swap(held->step_vars, parsed->step_vars);
    held->step_name = parsed->step_name;
    held->step_class = parsed->step_class;
    held->requirements = parsed->requirements;
    held->job_type = parsed->job_type;
    held->nodes.clearList();
    UiLink<Node>* cur = nullptr;
    while (parsed->nodes.list.count > 0) {
        // The node is taken straight from the inner list, so the reference the parsed list held
        // has to be dropped by hand below. That happens after the insertion, so a node cannot lose
        // its last reference between the two lists.
        Node* n = parsed->nodes.list.delete_first();
        if (n == nullptr)
            continue;
        held->nodes.insert_last(n, cur);
        if (parsed->nodes.refcountElements)
            n->rel_ref(label);
    }
}

}  // namespace

// The step's master task: its first task of type 1, else its first task.
Task* qm_master_task(Step* s)
{
    // The search for type 1 runs over all nodes before the fallback applies: with types 0 and 0 in
    // the first node and 1 in the second, the third task is returned. A step without tasks gives
    // null, which callers must test.
    Task* first = nullptr;
    UiLink<Node>* nc = nullptr;
    for (Node* n = s->nodes.list.next(nc); n != nullptr; n = s->nodes.list.next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks.list.next(tc); t != nullptr; t = n->tasks.list.next(tc)) {
            if (t->type == 1)
                return t;
            if (first == nullptr)
                first = t;
        }
    }
    return first;
}


// Once the proxy has been created it is handed back with one reference even when a later step
// fails, so the caller has to release it on error returns too. The proxy holds the error text by
// reference, so that string must outlive it. A result of -4 means the class check failed after a
// good merge; other failures come from spawnChild or mergeJobObjects.
int QmJob::startUserProxy(QvStream* stream, string& error, UserProxyProcess*& proxy, const char* followOn)
{
    const char* fn = "int QmJob::startUserProxy(QvStream*, string&, UserProxyProcess*&, const char*)";
    proxy = nullptr;
    QmDaemon* d = QmDaemon::theQmDaemon;
    string path = qm_jcf_path(d != nullptr ? d->spool_dir : string(), queue_key);
    const int route = distributed(this) ? kRouteDistributed : kRouteRemote;
    // The job's own identifier gives the host of the reparsed ids, so they are the job's.
    string host = schedd_host;
    // The cut is at the last dot, so a dotted host survives: "a.b.17" gives "a.b". An id without a
    // dot leaves schedd_host in use.
    const char* dot = std::strrchr(id.data(), '.');
    if (dot != nullptr)
        host = string(std::string(id.data(), static_cast<size_t>(dot - id.data())).c_str());
    // The "-" placeholders keep the argument positions fixed when a value is empty. Job 17 with
    // two steps, no submit host and no executable, on host "a.b" under route 140, gives "-p - 17
    // a.b 2 - 140"; a follow-on mode is appended after that.
    string mode = string::format("-p %s %d %s %d %s %d", submit_host.empty() ? "-" : submit_host.data(), number,
                                 host.data(), stepCount(), executables.size() > 0 ? executables[0].data() : "-",
                                 route);
    int keep = 0;
    if (cluster_input_files.size() > 0 && followOn != nullptr && *followOn != '\0') {
        mode += string(" ") + string(followOn);
        keep = 1;
    }
    dprintfx(D_TESSEL, "(TESSEL) startUserProxy: Creating UserProxyProcess args_ptr = %s and calling spawnChild.\n",
             mode.data());
    proxy = new UserProxyProcess(error, this, mode, route, stream);
    // This reference must be taken before the child can be ended: the waiting thread drops its own
    // reference at a time of its choosing, and without this one that could delete the proxy while
    // it is still in use here.
    proxy->get_ref(fn);
    int rc = proxy->spawnChild();
    if (rc != 0)
        return rc;
    dprintfx(D_TESSEL, "(TESSEL) startUserProxy: Calling mergeJobObjects.\n");
    rc = proxy->mergeJobObjects(path, keep);
    if (rc != 0)
        return rc;
    // The steps of a scale-across job meet this cluster's class rules.
    Step* first = first_step_of(this);
    // This has to follow the merge, which under route 140 sets or clears the flag from the
    // reparsed cluster option. A child that was not kept has already been ended by
    // mergeJobObjects, so the failure path ends it only when child_kept is set, and clears that
    // first.
    if (first != nullptr && (first->stepVars().sv_flags & QV_SV_SCALE_ACROSS) != 0 &&
        !qm_check_scale_across_steps(this, route == kRouteDistributed, error)) {
        if (proxy->child_kept) {
            proxy->child_kept = 0;
            proxy->childTermination();
        }
        return -4;
    }
    return 0;
}

// The order is fixed by the child's protocol: credential, command file, job. A failure of the
// first two keeps its own code, while any failure of getJobObject becomes -3.
int UserProxyProcess::mergeJobObjects(const string& jcfPath, int keepChild)
{
    int rc = giveChildIdentity();
    if (rc != 0) {
        note(51, "%s2539-876 The Schedd on %s cannot start the qvuserproxy process.\n", "", machine_name_.data());
    } else {
        rc = sendUsersJCF(jcfPath);
        if (rc == 0 && getJobObject() != 0)
            rc = -3;
    }
    // Ending the child also gathers its standard error into the error text, which is how the
    // reason for a failed parse reaches the caller.
    if (keepChild && rc == 0)
        child_kept = 1;
    else
        childTermination();
    return rc;
}

int UserProxyProcess::sendUsersJCF(const string& jcfPath)
{
    int ready = 0;
    if (!readFlag(from_child_, ready) || ready == 0) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error occured reading the ready flag from qvuserproxy. Received ready = %d\n",
                 "int UserProxyProcess::sendUsersJCF(const string&)", ready);
        note(51, "%s2539-876 The Schedd on %s cannot start the qvuserproxy process.\n", "", machine_name_.data());
        // A child that declines the file gives its reason; the reparse stops here.
        if (ready == 0 && from_child_ != nullptr)
            readExplanation();
        return -1;
    }
    try {
        // The stream must be in encode direction before the file is sent through it.
        to_child_->encode();
        PipedNetFile::sendLocal(*to_child_, jcfPath.data());
    } catch (PipedFileError* e) {
        // The exception arrives as a pointer owned by this handler, so its text is copied before
        // the delete.
        note(52,
             "%s2539-877 The Schedd on %s encountered the following error while attempting to transmit the file %s:\n",
             "", machine_name_.data(), jcfPath.data());
        error_text_ += e->text();
        error_text_ += "\n";
        delete e;
        return -1;
    }
    return 0;
}

int UserProxyProcess::getJobObject()
{
    const char* fn = "int UserProxyProcess::getJobObject()";
    int flag = 0;
    if (!readFlag(from_child_, flag)) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error occurred reading ready flag from qvuserproxy process.\n", fn);
        note(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
             machine_name_.data());
        return -1;
    }
    // Flag 1 is the one value after which a job object is read from the stream; the other values
    // end the reparse with -1.
    if (flag == 1)
        return routeJobObject();
    if (flag == 2) {
        // The reason is on the child's standard error, collected when the child is ended.
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: qvuserproxy process returned ready flag %d indicating an error occurred during parse.\n",
                 fn, flag);
        return -1;
    }
    if (flag == 3)
        dprintfx(D_ALWAYS,
                 "(TESSEL) %s: qvuserproxy process returned ready flag %d indicating the step counts do not match "
                 "between reparsed job object and submitting cluster's job object.\n",
                 fn, flag);
    else
        dprintfx(D_ALWAYS, "(TESSEL) %s: qvuserproxy process returned the unknown job flag %d.\n", fn, flag);
    // No job goes on unreparsed.
    note(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
         machine_name_.data());
    return -1;
}

int UserProxyProcess::routeJobObject()
{
    const char* fn = "int UserProxyProcess::routeJobObject()";
    Job* job = job_;
    std::vector<SavedTaskVars> saved;
    // take_step replaces the nodes together with their tasks, so the submitted executables and
    // arguments must be copied out before the merge. The environment lists are emptied before
    // anything is read, so they stay empty if the decode fails.
    if (route_ == kRouteRemote) {
        dprintfx(D_TESSEL,
                 "(TESSEL) %s: Walking each step in the job: clearing the environment variable vector, saving the "
                 "master tasks TaskVars and resetting the blocking value.\n",
                 fn);
        UiLink<Step>* cur = nullptr;
        for (Step* s = job->firstStep(cur); s != nullptr; s = job->nextStep(cur)) {
            s->stepVars().env_list.clear();
            SavedTaskVars v;
            if (Task* m = qm_master_task(s)) {
                v.saved = true;
                v.executable = m->task_vars.executable;
                v.arguments = m->task_vars.arguments;
                v.executable_index = m->task_vars.executable_index;
            }
            saved.push_back(v);
        }
    }
    dprintfx(D_TESSEL, "(TESSEL) %s: Reading job object over stdout.\n", fn);
    unsigned int oldFlag = from_child_->route_flag;
    // Under route 140 the flag is 0x8200008C, under 100 it is 0x82000064. The old value is put
    // back right after the decode because a kept child's follow-on mode uses the same stream.
    from_child_->setRouteFlag((8u << 28) | (2u << 24) | static_cast<unsigned int>(route_));
    from_child_->decode();
    Job* parsed = nullptr;
    int ok = 0;
    if (from_child_->skiprecord()) {
        QvMachine::ClientDecode foreign;
        QvMachine::ClosedRegistry closed;
        ok = Element::route_decode(*from_child_, parsed);
    }
    from_child_->setRouteFlag(oldFlag);
    // A partly decoded job can exist even when the decode failed. Taking a reference here lets the
    // single release below dispose of it on both paths.
    if (parsed != nullptr)
        parsed->get_ref(fn);
    int rc = 0;
    // The counts are compared before any step is touched. The loop below stops at the shorter
    // list, so three held steps against two parsed ones would otherwise leave the third unmerged.
    if (!ok || parsed == nullptr || parsed->stepCount() != job->stepCount()) {
        dprintfx(D_ALWAYS, "(TESSEL) %s: Error occurred during transmission of Job object from the qvuserproxy process.\n",
                 fn);
        note(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
             machine_name_.data());
        rc = -1;
    } else {
        UiLink<Step>* hc = nullptr;
        UiLink<Step>* pc = nullptr;
        Step* p = parsed->firstStep(pc);
        for (Step* h = job->firstStep(hc); h != nullptr && p != nullptr; h = job->nextStep(hc), p = parsed->nextStep(pc))
            take_step(h, p);
    }
    if (parsed != nullptr)
        parsed->rel_ref(fn);
    dprintfx(D_TESSEL, "(TESSEL) %s: Done reading job object for job %s\n", fn, job->id.data());
    // Under route 100 the reparsed executables and arguments stand, and the merge is complete
    // here.
    if (rc != 0 || route_ != kRouteRemote)
        return rc;
    dprintfx(D_TESSEL, "(TESSEL) %s: Walking each step in the updated job and restoring the TaskVars.\n", fn);
    UiLink<Step>* cur = nullptr;
    size_t i = 0;
    // The index pairs steps with saved entries by position, which holds because take_step
    // exchanges the contents of steps and never moves the steps themselves.
    for (Step* s = job->firstStep(cur); s != nullptr; s = job->nextStep(cur), ++i) {
        if (i >= saved.size() || !saved[i].saved) {
            note(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
                 machine_name_.data());
            return -1;
        }
        UiLink<Node>* nc = nullptr;
        for (Node* n = s->nodes.list.next(nc); n != nullptr; n = s->nodes.list.next(nc)) {
            UiLink<Task>* tc = nullptr;
            for (Task* t = n->tasks.list.next(tc); t != nullptr; t = n->tasks.list.next(tc)) {
                // The master task's values go to all tasks of the step, not just to the master: if
                // the master ran "a.out", three reparsed tasks all end up with "a.out".
                t->task_vars.executable = saved[i].executable;
                t->task_vars.arguments = saved[i].arguments;
                t->task_vars.executable_index = saved[i].executable_index;
            }
        }
        // These variables came from the reparsed step, so the flag is derived again from the
        // option text, ignoring case: "SCALE_ACROSS" sets it, any other text clears it.
        // startUserProxy reads the result to decide on the class check.
        StepVars& v = s->stepVars();
        if (strcasecmp(v.cluster_option.data(), "scale_across") == 0)
            v.sv_flags |= QV_SV_SCALE_ACROSS;
        else
            v.sv_flags &= ~QV_SV_SCALE_ACROSS;
    }
    return 0;
}
