// Start-up recovery: the reservation queue, the job queue, the steps that were under way.
#include "recovery.h"

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/helpers.h"
#include "qvapi/hier_communique.h"
#include "qvapi/job_queue.h"
#include "qvapi/peer_identity.h"
#include "qvapi/reservation.h"
#include "qvapi/thread.h"
#include "reservation_transactions.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "spool.h"

namespace {

typedef AttributedList<QvMachine, Status>::AttributedAssociation MachineAssoc;

// The machines of the step's machine list, in order, with their status records.
void step_machines(Step* s, std::vector<std::pair<QvMachine*, Status*> >& out)
{
    UiLink<MachineAssoc>* cur = nullptr;
    while (MachineAssoc* a = s->machines.associations.next(cur))
        if (a->object != nullptr)
            out.push_back(std::make_pair(a->object, a->attribute));
}

bool dispatched_and_not_ended(int state)
{
    return (state >= 1 && state <= 7) || state == 20 || state == 21 || state == 22;
}

// The job number of a job file name ("job<digits>" or "job<digits>.<anything>"), or 0.
int job_number_of_file(const char* name)
{
    if (strncmp(name, "job", 3) != 0)
        return 0;
    const char* p = name + 3;
    long long n = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++, digits++) {
        n = n * 10 + (*p - '0');
        if (n > INT_MAX)
            return 0;   // no job of this schedd has such a number
    }
    if (digits == 0 || (*p != '\0' && *p != '.'))
        return 0;
    return static_cast<int>(n);
}

void spool_error_exit(QmDaemon* d)
{
    dprintfx(D_ALWAYS, "SPOOL ERROR: failed to read job data from spool due to spool error. "
                       "This process will exit now.\n");
    while (Job* j = d->spoolJobList.delete_first())
        Element::discard(j);
    d->exit(28);
}

}  // namespace

QmSpoolJobFiles qm_spool_job_files(const string& spool)
{
    QmSpoolJobFiles out;
    DIR* dir = opendir(spool.data());
    if (dir == nullptr)
        return out;
    out.listed = true;
    while (dirent* e = readdir(dir)) {
        int n = job_number_of_file(e->d_name);
        if (n <= 0)
            continue;
        out.count++;
        if (n > out.highest) {
            out.highest = n;
            out.highestName = e->d_name;
        }
    }
    closedir(dir);
    return out;
}

// ---- the reservation queue ----

void qm_read_reservation_queue(QmDaemon* d)
{
    const char* label = "void QmDaemon::readReservationQueue()";
    Semaphore& lock = d->globalScheddReservationTreeLock;
    dprintfx(D_LOCKING, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n",
             label, lock.value());
    lock.p();
    dprintfx(D_LOCKING, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", label,
             lock.value());
    dprintfx(D_RESERVATION, "RES: Calling QmDaemon::readReservationQueue\n");
    // Every stored reservation goes into the tree (which holds one reference on it).
    int rc = d->reservationQueue != nullptr
                 ? d->reservationQueue->scan(
                       [](const char*, const std::string& body, void*) {
                           Reservation* r = Reservation::fromSpoolBody(body);
                           if (r == nullptr)
                               return 1;
                           // The tree takes its own reference; a duplicate is dropped here.
                           QmDaemon::reservationFromSpool(r);
                           Element::discard(r);
                           return 1;
                       },
                       d)
                 : 0;
    if (rc == -1) {
        dprintfx(D_ALWAYS, "SPOOL ERROR: failed to read reservation data from spool due to spool "
                           "eror. \nThis process will exit now.\n");
        lock.v();
        d->exit(28);
        return;
    }
    qm_res_raise_numbers_above_tree(d);
    dprintfx(D_RESERVATION, "RES: %s: Reservation Queue scanned -- Data size = %lld, File size = %lld\n",
             label, d->reservationQueue != nullptr ? d->reservationQueue->dataSize() : 0LL,
             d->reservationQueue != nullptr ? d->reservationQueue->fileSize() : 0LL);
    dprintfx(D_LOCKING, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", label,
             lock.value());
    lock.v();
}

// ---- the job queue ----

int qm_job_from_spool(Job* job)
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    if (d != nullptr && job != nullptr)
        d->spoolJobList.insert_last(job);
    else if (job != nullptr)
        Element::discard(job);
    return 1;
}

void qm_read_job_queue(QmDaemon* d)
{
    const char* label = "void QmDaemon::readJobQueue()";
    dprintfx(D_PERF, "Reading job queue\n");
    while (d->spoolJobList.delete_first() != nullptr) {
    }
    // The numbers of the spool's job files are in use whatever the queue holds: numbering
    // goes on above them.
    QmSpoolJobFiles files = qm_spool_job_files(d->spool_dir);
    if (!files.listed)
        dprintfx(D_ALWAYS, "%s: cannot read the spool directory %s: %s\n", label, d->spool_dir.data(),
                 strerror(errno));
    if (d->jobQueue != nullptr && files.highest > 0)
        d->jobQueue->raiseNumbersAbove(files.highest);
    int rc = d->jobQueue != nullptr ? d->jobQueue->scan(&qm_job_from_spool) : 0;
    if (rc == -1) {
        spool_error_exit(d);
        return;
    }
    std::vector<int> skipped = d->jobQueue != nullptr ? d->jobQueue->skippedKeys() : std::vector<int>();
    std::vector<std::string> damaged = d->jobQueue != nullptr ? d->jobQueue->damagedCopies() : std::vector<std::string>();
    dprintfx(D_ALWAYS, "%s: %d jobs read from the job queue, %d skipped; %d job files in the spool, the highest "
                       "job number among them %d.\n",
             label, d->spoolJobList.count, static_cast<int>(skipped.size()), files.count, files.highest);
    // After a rebuild that lost records, a queue from which no job could be read is not
    // started empty while job files show that there were jobs.
    if (!damaged.empty() && d->spoolJobList.count == 0 && skipped.empty() && files.count > 0) {
        dprintfx(D_ALWAYS, "%s: no job could be read from the job queue %s.pag, which lost records when it was "
                           "rebuilt (the damaged file is kept as %s), but the spool holds %d job files (%s the "
                           "highest).\n",
                 label, d->jobQueuePath.data(), damaged.back().c_str(), files.count, files.highestName.c_str());
        spool_error_exit(d);
        return;
    }
    // The spool files of a job whose records could not be read stay with it.
    qm_set_kept_job_keys(skipped);
    if (!damaged.empty()) {
        // The files of the jobs the rebuild lost are all that is left of them.
        dprintfx(D_ALWAYS, "%s: the damaged job queue file %s is kept in the spool; no job file is removed "
                           "while it is there.\n",
                 label, damaged.back().c_str());
    } else if (qm_remove_job_files_from_spool(d) != 0) {
        dprintfx(D_FULLDEBUG, "%s: Error during recovery processing of jcf and executable files.\n",
                 label);
    }
    {
        // Lines per job and step: written out in blocks, all of them before the lines that
        // tell the scan and the requeuing are done.
        DprintfLinesHeld held;
        while (Job* j = d->spoolJobList.delete_first())
            qm_do_scan_queue_job(d, j);
        if (dprintf_flag_is_set(D_SPOOL) && d->jobQueue != nullptr)
            dprintfx(D_SPOOL, "%s: Job Queue scanned -- Data size = %lld, File size = %lld\n", label,
                     d->jobQueue->dataSize(), d->jobQueue->fileSize());
    }
    dprintfx(D_PERF, "Done reading job queue\n");
    {
        DprintfLinesHeld held;
        qm_requeue_all_steps(d);
    }
    dprintfx(D_PERF, "Done requeuing all steps\n");
}

void qm_do_scan_queue_job(QmDaemon* d, Job* job)
{
    const char* label = "void QmDaemon::doScanQueueJob(Job*)";
    QmJob* qj = dynamic_cast<QmJob*>(job);
    // Keeps the job alive through the walk below, whether the trees took it or not.
    job->get_ref(label);
    if (qj == nullptr) {
        dprintfx(D_ALWAYS, "doScanQueueJob: Job %s is not a schedd job; not inserted.\n", job->id.data());
        job->rel_ref(label);
        return;
    }
    // A refused job (its id or a step id is held already) is not in the trees: its step ids
    // name another job's steps there, so nothing below may act on them. Its records stay in
    // the job queue.
    if (d->insertJob(qj, 1) != 0) {
        dprintfx(D_ALWAYS, "doScanQueueJob: Job %s was not inserted; its records stay in the job queue.\n",
                 job->id.data());
        job->rel_ref(label);
        return;
    }

    UiLink<Step>* cur = nullptr;
    for (Step* s = job->firstStep(cur); s != nullptr; s = job->nextStep(cur)) {
        if (s->dispatch_time != 0) {
            char buf[64];
            NLS_Time_r(buf, sizeof buf, static_cast<time_t>(s->dispatch_time));
            dprintfx(D_SCHEDD, "doScanQueue: Step %s was dispatched at %s.\n", s->id().data(), buf);
        }
        ScheddStep* ss = d->findStep(s->id(), label);
        if (ss == nullptr)
            continue;
        ss->Lock(label);
        Step* st = ss->step != nullptr ? static_cast<Step*>(ss->step) : s;

        std::vector<std::pair<QvMachine*, Status*> > machines;
        step_machines(st, machines);
        for (auto& m : machines) {
            Status* status = m.second;
            if (status == nullptr || status->pending_update == 0)
                continue;
            ss->get_stepRef("doScanQueueJob");
            static char name[] = "startJobStatusCommand";
            int rc = Thread::start(ThreadAttrs::defaults(), &qm_start_job_status_command, ss, m.first,
                                   0, name);
            if (rc < 0) {
                if (rc != -99)
                    dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                             "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)",
                             Thread::active_thread_count(), strerror(-rc));
                dprintfx(D_ALWAYS, "doScanQueueJob: Cannot start thread to update status for step %s.  rc = %d\n",
                         st->id().data(), rc);
                ss->rel_stepRef("doScanQueueJob");
            } else {
                if (dprintf_flag_is_set(D_THREAD))
                    dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n",
                             "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)",
                             Thread::active_thread_count());
                dprintfx(D_SCHEDD, "doScanQueueJob: Thread TI-%d successfully started to perform jobStatusCommand.\n",
                         rc);
            }
        }

        dprintfx(D_ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", st->id().data(), st->stateName());
        int state = st->state;
        if (dispatched_and_not_ended(state)) {
            qm_verify_job_status(d, ss);
        } else if ((state == 8 || state == 10) && st->machineCount() > 0) {
            Vector<Vector<string> > lists;
            ss->step->getStartdNodes(lists);
            string id = st->id();
            for (int i = 0; i < lists.size(); i++)
                if (lists[i].size() > 0)
                    d->sendHierJobCmd(id, 17, lists[i], nullptr, static_cast<time_t>(st->dispatch_time));
        }
        ss->UnLock(label);
        ss->rel_stepRef("doScanQueueStep");
    }
    job->rel_ref(label);
}

void qm_requeue_all_steps(QmDaemon* d)
{
    const char* label = "void QmDaemon::requeueAllSteps()";
    std::vector<ScheddStep*> steps;
    qv_read_lock(d->globalScheddTreeLock, label, "globalScheddTreeLock");
    for (int i = 0; i < d->ScheddStepTree.size(); i++) {
        ScheddStep* s = d->ScheddStepTree.at(i);
        if (s == nullptr)
            continue;
        s->get_stepRef(label);
        steps.push_back(s);
    }
    qv_release_lock(d->globalScheddTreeLock, label, "globalScheddTreeLock");
    for (ScheddStep* s : steps) {
        s->Lock(label);
        s->flags &= ~SS_FLAG_FROM_SPOOL;
        if (s->step != nullptr)
            d->requeueStep(s, s->step->state);
        s->UnLock(label);
        s->rel_stepRef(label);
    }
}

// ---- step services ----

void qm_verify_job_status(QmDaemon* d, ScheddStep* step)
{
    if (step == nullptr || step->step == nullptr)
        return;
    d->verifyJobStatus(step);
}

void qm_start_job_status_command(void* stepArg, void* machineArg)
{
    QmDaemon::startJobStatusCommand(stepArg, machineArg);
}
