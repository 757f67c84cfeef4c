// The job and step trees: their order, and the daemon's find, get, insert and delete
// operations with the per-state step counters.
#include "schedd_trees.h"

#include <cstring>

#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "schedd_job.h"
#include "schedd_step.h"

// Finds, makes and removes the records of jobs and steps in two trees guarded by one lock,
// globalScheddTreeLock. The plain operations take the lock and call a "do" counterpart, which
// expects it to be held already. A find gives the caller a reference to release, while a get
// leaves a new record's first reference with the tree and adds none for an existing one. insertJob
// makes the job record first, so that each step record can look it up, and undoes everything if
// one step is refused.
int qm_ss_compare(void* element, void* key)
{
    ScheddStep* s = static_cast<ScheddStep*>(element);
    // The order is that of bytes, not numbers: "x.10" sorts before "x.2" because '1' is less than
    // '2'. An id must not change while its record is in the tree, or searches would take the wrong
    // branch.
    const char* id = s->step != nullptr ? s->step->id().data() : s->stepId.data();
    return strcmp(id, static_cast<string*>(key)->data());
}

int qm_sj_compare(void* element, void* key)
{
    return strcmp(static_cast<ScheddJob*>(element)->jobId(), static_cast<string*>(key)->data());
}

const char* qm_record_id(ScheddStep* s)
{
    return s->stepId.data();
}

const char* qm_record_id(ScheddJob* j)
{
    return j->jobId();
}

// ---- QmDaemon: the trees ----

void qm_tree_lock_shared(Semaphore& lock, const char* label)
{
    dprintfx(D_LOCKING, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", label, lock.value());
    lock.pr();
    dprintfx(D_LOCKING, "%s: Got share of globalScheddTreeLock lock, value = %d\n", label, lock.value());
}

void qm_tree_lock_exclusive(Semaphore& lock, const char* label)
{
    dprintfx(D_LOCKING, "%s: Attempting to get globalScheddTreeLock, value = %d\n", label, lock.value());
    lock.p();
    dprintfx(D_LOCKING, "%s: Got globalScheddTreeLock lock, value = %d\n", label, lock.value());
}

// The same v() ends a shared or an exclusive hold, so every path out of a locked section needs
// exactly one call, early returns included.
void qm_tree_unlock(Semaphore& lock, const char* label)
{
    dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", label, lock.value());
    lock.v();
}

int QmDaemon::ss_compare(void* element, void* key)
{
    return qm_ss_compare(element, key);
}

int QmDaemon::sj_compare(void* element, void* key)
{
    return qm_sj_compare(element, key);
}

// The reference is taken before the lock is released, so the record stays valid even if another
// thread removes it from the tree right after. The caller gives it back with rel_stepRef.
ScheddStep* QmDaemon::findStep(const string& id, const char* label)
{
    qm_tree_lock_shared(globalScheddTreeLock, label);
    ScheddStep* s = doFindStep(id, label);
    qm_tree_unlock(globalScheddTreeLock, label);
    return s;
}

ScheddStep* QmDaemon::findStep(QmStep* step, const char* label)
{
    qm_tree_lock_shared(globalScheddTreeLock, label);
    ScheddStep* s = doFindStep(step, label);
    qm_tree_unlock(globalScheddTreeLock, label);
    return s;
}

ScheddStep* QmDaemon::doFindStep(const string& id, const char*)
{
    ScheddStep* s = ScheddStepTree.find(id.data());
    if (s != nullptr)
        s->get_stepRef("virtual ScheddStep* QmDaemon::doFindStep(const string&, const char*)");
    return s;
}

ScheddStep* QmDaemon::doFindStep(QmStep* step, const char*)
{
    if (step == nullptr)
        return nullptr;
    ScheddStep* s = ScheddStepTree.find(step->id().data());
    if (s != nullptr)
        s->get_stepRef("virtual ScheddStep* QmDaemon::doFindStep(QmStep*, const char*)");
    return s;
}

ScheddJob* QmDaemon::findJob(string& id)
{
    static const char* const label = "QmDaemon::findJob";
    qm_tree_lock_exclusive(globalScheddTreeLock, label);
    ScheddJob* j = doFindJob(id);
    qm_tree_unlock(globalScheddTreeLock, label);
    return j;
}

ScheddJob* QmDaemon::doFindJob(string& id)
{
    ScheddJob* j = ScheddJobTree.find(id.data());
    if (j != nullptr)
        j->getRefTraced("virtual ScheddJob* QmDaemon::doFindJob(string&)");
    return j;
}

// Needs the exclusive hold even when the record exists, because a miss inserts one. Unlike
// findStep, it gives the caller no reference of its own to release.
ScheddStep* QmDaemon::getStep(QmStep* step, const char* label)
{
    qm_tree_lock_exclusive(globalScheddTreeLock, label);
    ScheddStep* s = doGetStep(step, label);
    qm_tree_unlock(globalScheddTreeLock, label);
    return s;
}

// The caller must hold the tree lock exclusively, so that no other thread can insert the id
// between the search and the insertion.
ScheddStep* QmDaemon::doGetStep(QmStep* step, const char*)
{
    if (step == nullptr)
        return nullptr;
    ScheddStep* s = ScheddStepTree.find(step->id().data());
    if (s != nullptr)
        return s;
    s = new ScheddStep(step);
    ScheddStepTree.insert(s->stepId.data(), s);
    if (Job* j = step->job()) {
        string jobId = j->id;
        // Uses doFindJob because the lock is already held; findJob would try to take it a second
        // time. The reference it takes stays in s->job until the step record is destroyed. If the
        // job has no record yet, s->job is null.
        s->job = doFindJob(jobId);
    }
    // This is the tree's reference, dropped by doDeleteJob or dropInsertedRecords.
    s->get_stepRef("virtual ScheddStep* QmDaemon::doGetStep(QmStep*, const char*)");
    return s;
}

ScheddJob* QmDaemon::getJob(QmJob* job)
{
    static const char* const label = "QmDaemon::getJob";
    qm_tree_lock_exclusive(globalScheddTreeLock, label);
    ScheddJob* j = doGetJob(job);
    qm_tree_unlock(globalScheddTreeLock, label);
    return j;
}

// Follows the same rule as doGetStep: exclusive hold required, and one reference, the tree's, for
// a new record only.
ScheddJob* QmDaemon::doGetJob(QmJob* job)
{
    if (job == nullptr)
        return nullptr;
    ScheddJob* j = ScheddJobTree.find(job->id.data());
    if (j != nullptr)
        return j;
    j = new ScheddJob(job);
    ScheddJobTree.insert(job->id.data(), j);
    j->getRefTraced("virtual ScheddJob* QmDaemon::doGetJob(QmJob*)");
    return j;
}

// Returns null for a null step or an id already in the tree. The returned record carries the
// tree's reference and none for the caller.
ScheddStep* QmDaemon::insertStep(QmStep* step, int fromSpool)
{
    static const char* const label = "ScheddStep* QmDaemon::insertStep(QmStep*, int)";
    if (step == nullptr)
        return nullptr;
    // The duplicate test and the insertion are made under one exclusive hold, so two
    // threads inserting the same step id cannot both believe they made the record.
    qm_tree_lock_exclusive(globalScheddTreeLock, label);
    if (ScheddStepTree.find(step->id().data()) != nullptr) {
        qm_tree_unlock(globalScheddTreeLock, label);
        dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", step->id().data());
        return nullptr;
    }
    ScheddStep* s = doGetStep(step, label);
    qm_tree_unlock(globalScheddTreeLock, label);

    if (fromSpool != 0)
        s->flags |= SS_FLAG_FROM_SPOOL;
    // The step lock is taken after the tree lock has been released, so the two are not held
    // together here; dropInsertedRecords keeps them apart as well.
    s->Lock(label);
    enqueueStep(s);
    syncNewStep(s);
    s->UnLock(label);
    dprintfx(D_LOCKING, "insertStep: Step %s reference count incremented to %d.\n", s->stepId.data(),
             s->display_ref());
    return s;
}

// Undoes a partly inserted job. Suppose the third step is refused: n is 2, and the job record has
// the tree's reference plus one from each of the two step records. If nobody else holds the steps,
// releasing them takes that count from 3 to 1, and the final release drops the tree's own.
void QmDaemon::dropInsertedRecords(ScheddJob* j, ScheddStep** steps, int n)
{
    static const char* const label = "int QmDaemon::insertJob(QmJob*, int)";
    // Uncounted and unqueued first (outside the tree lock, as the insertion did it).
    for (int i = 0; i < n; i++) {
        steps[i]->Lock(label);
        dequeueStep(steps[i]);
        steps[i]->unqueueFromMachines();
        steps[i]->UnLock(label);
    }
    qm_tree_lock_exclusive(globalScheddTreeLock, label);
    // Only the records this insertion made leave the trees (found by id and address), never
    // those of the job that already held a step id.
    for (int i = 0; i < n; i++)
        ScheddStepTree.removeRecord(steps[i]->stepId.data(), steps[i]);
    // Remembers whether the job record was really taken out, since the tree's reference may be
    // dropped only in that case.
    int jobRemoved = j != nullptr ? ScheddJobTree.removeRecord(j->jobId(), j) : 0;
    qm_tree_unlock(globalScheddTreeLock, label);
    for (int i = 0; i < n; i++)
        steps[i]->rel_stepRef(label);
    if (jobRemoved)
        j->relRefTraced(label);
}

// Returns 0 when the job and its steps are in the trees, and 1 when nothing of it was kept.
int QmDaemon::insertJob(QmJob* job, int fromSpool)
{
    static const char* const label = "QmDaemon::insertJob";
    if (job == nullptr)
        return 1;
    qm_tree_lock_exclusive(globalScheddTreeLock, label);
    string id = job->id;
    if (ScheddJob* dup = doFindJob(id)) {
        dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", id.data());
        // doFindJob took a reference on the job already present, which has to be given back before
        // refusing.
        dup->relRefTraced("int QmDaemon::insertJob(QmJob*, int)");
        qm_tree_unlock(globalScheddTreeLock, label);
        return 1;
    }
    ScheddJob* j = doGetJob(job);
    qm_tree_unlock(globalScheddTreeLock, label);

    int n = job->stepCount();
    // Records the steps made so far for the undo. A job without steps still gets an array of one
    // entry, skips the loop and succeeds.
    ScheddStep** inserted = new ScheddStep*[n > 0 ? n : 1];
    int done = 0;
    UiLink<Step>* cur = nullptr;
    for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur)) {
        QmStep* qs = dynamic_cast<QmStep*>(st);
        // A step that is not a QmStep gives null as well and is refused like a duplicate.
        ScheddStep* s = qs != nullptr ? insertStep(qs, fromSpool) : nullptr;
        if (s == nullptr) {
            // A step id the tree already holds (or one the job carries twice): the trees
            // must keep agreeing with the jobs, so the job is refused as a whole.
            dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n", st->id().data());
            if (fromSpool != 0)
                dprintfx(D_ALWAYS, "insertJob: Job %s from the job queue is skipped: step id %s is already in use.\n",
                         id.data(), st->id().data());
            else
                dprintfx(D_ALWAYS, "insertJob: Job %s refused: step id %s is already in use.\n", id.data(),
                         st->id().data());
            dropInsertedRecords(j, inserted, done);
            delete[] inserted;
            return 1;
        }
        if (done < n)
            inserted[done++] = s;
    }
    delete[] inserted;
    return 0;
}

// Takes no lock itself, so the caller must hold the tree lock exclusively. If the job has no
// record, its steps are left alone too. Only the tree's references are dropped: a record that
// someone else still holds lives on outside the tree.
void QmDaemon::doDeleteJob(Job* job)
{
    static const char* const label = "virtual void QmDaemon::doDeleteJob(Job*)";
    if (job == nullptr)
        return;
    ScheddJob* j = ScheddJobTree.find(job->id.data());
    if (j == nullptr)
        return;
    UiLink<Step>* cur = nullptr;
    for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur)) {
        ScheddStep* s = ScheddStepTree.remove(st->id().data());
        if (s != nullptr)
            s->rel_stepRef(label);
    }
    ScheddJobTree.removeRecord(job->id.data(), j);
    j->relRefTraced(label);
}

// The reference from findJob covers just the reading of j->job. A miss prints the job tree, when
// traced, and returns null.
Job* QmDaemon::fetchJob(string& id)
{
    static const char* const label = "Job* QmDaemon::fetchJob(string&)";
    ScheddJob* j = findJob(id);
    if (j == nullptr) {
        displayScheddJobTree("fetchJob");
        return nullptr;
    }
    Job* job = j->job;
    j->relRefTraced(label);
    return job;
}

void QmDaemon::displayScheddJobTree(const char* label)
{
    // Nothing to print and no lock to trace: no walk over the whole tree.
    if (!dprintf_flag_is_set(D_JOB) && !dprintf_flag_is_set(D_LOCKING))
        return;
    // The hold must last for the whole walk, because the cursor points into the tree and no
    // reference is taken on the records. A cursor of its own lets several walks share the lock.
    qm_tree_lock_shared(globalScheddTreeLock, label);
    BT_Path p(&ScheddJobTree);
    ScheddJob* j = static_cast<ScheddJob*>(p.locate_first());
    if (j != nullptr) {
        dprintfx(D_JOB, "%s: Display ScheddJobTree: \n", label);
        for (; j != nullptr; j = static_cast<ScheddJob*>(p.locate_next()))
            dprintfx(D_JOB, "Job id: %s \n", j->jobId());
    }
    qm_tree_unlock(globalScheddTreeLock, label);
}

void QmDaemon::displayScheddStepTree(const char* label)
{
    // Nothing to print and no lock to trace: no walk over the whole tree.
    if (!dprintf_flag_is_set(D_JOB) && !dprintf_flag_is_set(D_LOCKING))
        return;
    qm_tree_lock_shared(globalScheddTreeLock, label);
    BT_Path p(&ScheddStepTree);
    // An empty tree gives null here, so not even the heading is printed.
    ScheddStep* s = static_cast<ScheddStep*>(p.locate_first());
    if (s != nullptr) {
        dprintfx(D_JOB, "%s: Display ScheddStepTree: \n", label);
        for (; s != nullptr; s = static_cast<ScheddStep*>(p.locate_next()))
            dprintfx(D_JOB, "Step id: %s, State: %s \n", s->stepId.data(),
                     s->step != nullptr ? s->step->stateName() : "");
    }
    qm_tree_unlock(globalScheddTreeLock, label);
}
