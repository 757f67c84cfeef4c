// Query (31): job queries about the schedd's own job queue, and the ending integer that
// closes the schedd's replies.
#include "local_query.h"

#include <pwd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "element.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/identity.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "schedd_job.h"
#include "schedd_trees.h"

namespace {

// Schedd -> querying client, code 31.
const unsigned int kQueryReplyFlag = (2u << 28) | (1u << 24) | 31u;
const int kEndingInteger = 9;
// A query naming more ids than this logs one summary line instead of a line per id.
const size_t kIdsLoggedEach = 8;

bool listHas(const Vector<string>& list, const string& value)
{
    for (int i = 0; i < list.size(); i++)
        if (list[i] == value)
            return true;
    return false;
}

// The owner's user name of a job: the credential's user, else the job's owner text.
string jobOwner(Job* job)
{
    if (job == nullptr)
        return string();
    if (Credential* c = job->credential())
        if (!c->user_name.empty())
            return c->user_name;
    return job->owner;
}

// Sends every job of the list (each under its own read lock, no tree lock held) and drops
// the reference taken when it was collected. A job that fails to route does not stop the
// list.
void sendJobList(QvStream& s, std::vector<ScheddJob*>& jobs, const char* label)
{
    s.encode();
    for (ScheddJob* sj : jobs) {
        sj->ShareLock(label);
        s.setRouteFlag(kQueryReplyFlag);
        Element* e = sj->job;
        if (e != nullptr)
            s.route(e);
        sj->UnLock(label);
        sj->relRefTraced(label);
    }
    jobs.clear();
}

// The identity of the connection the request arrived on, or null.
const PeerIdentity* callerIdentity()
{
    if (Thread::origin_thread == nullptr)
        return nullptr;
    Thread* t = Thread::origin_thread->current();
    return t != nullptr ? t->identity : nullptr;
}

}  // namespace

// ---- QmDaemon: the ending integer and the three kinds of query ----

int QmDaemon::sendEndingInteger(QvStream& s)
{
    Element* e = Element::allocate_int(kEndingInteger);
    int rc = 1;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, "sendEndingInteger: Error routing ending integer.\n");
        rc = 0;
    } else {
        rc = s.endofrecord(TRUE) ? 1 : 0;
        if (!rc)
            dprintfx(D_ALWAYS, "sendEndingInteger: Error routing end of record.\n");
    }
    Element::discard(e);
    return rc;
}

void QmDaemon::queryAllCmd(QvStream& s, QueryInboundTransaction*)
{
    static const char* const label = "QmDaemon::queryAllCmd";
    std::vector<ScheddJob*> jobs;
    qm_tree_lock_exclusive(globalScheddTreeLock, label);
    jobs.reserve(static_cast<size_t>(ScheddJobTree.size()));
    for (int i = 0; i < ScheddJobTree.size(); i++) {
        ScheddJob* sj = ScheddJobTree.at(i);
        if (sj == nullptr)
            continue;
        sj->getRefTraced(label);
        jobs.push_back(sj);
    }
    qm_tree_unlock(globalScheddTreeLock, label);
    sendJobList(s, jobs, label);
    sendEndingInteger(s);
}

void QmDaemon::queryCmd(QvStream& s, QueryInboundTransaction* t)
{
    static const char* const label = "QmDaemon::queryCmd";
    QueryParms& q = *t->request;
    const int flags = q.flags;
    const Vector<string>& users = q.lists[QM_QUERY_LIST_USERS];
    const Vector<string>& classes = q.lists[QM_QUERY_LIST_CLASSES];
    const Vector<string>& reservations = q.lists[QM_QUERY_LIST_RESERVATIONS];
    const bool byClass = (flags & QM_QUERY_CLASS) != 0;
    const bool byReservation = (flags & QM_QUERY_RESERVATION) != 0;

    std::vector<ScheddJob*> jobs;
    qm_tree_lock_exclusive(globalScheddTreeLock, label);
    for (int i = 0; i < ScheddJobTree.size(); i++) {
        ScheddJob* sj = ScheddJobTree.at(i);
        if (sj == nullptr || sj->job == nullptr)
            continue;
        Job* job = sj->job;
        if ((flags & QM_QUERY_USER) && !listHas(users, jobOwner(job)))
            continue;
        bool selected = true;
        if (byClass || byReservation) {
            selected = false;
            UiLink<Step>* cur = nullptr;
            for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur)) {
                bool match = true;
                if (byClass && !listHas(classes, st->step_class))
                    match = false;
                if (byReservation && !listHas(reservations, st->reservation_id))
                    match = false;
                if (match) {
                    t->stepFilter.push_back(st->id());
                    selected = true;
                }
            }
        }
        if (!selected)
            continue;
        sj->getRefTraced(label);
        jobs.push_back(sj);
    }
    qm_tree_unlock(globalScheddTreeLock, label);
    sendJobList(s, jobs, label);
    sendEndingInteger(s);
}

void QmDaemon::queryIdCmd(QvStream& s, QueryInboundTransaction* t)
{
    static const char* const label = "QmDaemon::queryIdCmd";
    QueryParms& q = *t->request;
    std::vector<string> jobIds;
    for (int i = 0; i < q.lists[QM_QUERY_LIST_JOBS].size(); i++)
        jobIds.push_back(q.lists[QM_QUERY_LIST_JOBS][i]);

    std::vector<ScheddJob*> jobs;
    if (q.flags & QM_QUERY_JOBID) {
        dprintfx(D_SCHEDD, "QUERY: Starting QUERY_JOBID.\n");
        const bool each = jobIds.size() <= kIdsLoggedEach;
        qm_tree_lock_exclusive(globalScheddTreeLock, label);
        for (string& id : jobIds) {
            if (each)
                dprintfx(D_SCHEDD, "QUERY: Looking for jobid %s.\n", id.data());
            if (ScheddJob* sj = doFindJob(id)) {
                if (each)
                    dprintfx(D_SCHEDD, "QUERY: Found job %s.\n", id.data());
                jobs.push_back(sj);
            }
        }
        qm_tree_unlock(globalScheddTreeLock, label);
        if (!each)
            dprintfx(D_SCHEDD, "QUERY: Looked for %d jobids, found %d jobs.\n", static_cast<int>(jobIds.size()),
                     static_cast<int>(jobs.size()));
        // These go whole: the filter is still empty and bit 0x2 is set.
        sendJobList(s, jobs, label);
    }

    const Vector<string>& steps = q.lists[QM_QUERY_LIST_STEPS];
    for (int i = 0; i < steps.size(); i++)
        t->stepFilter.push_back(steps[i]);

    if (q.flags & QM_QUERY_STEPID) {
        // From now on the step filter applies.
        q.flags &= ~QM_QUERY_JOBID;
        dprintfx(D_SCHEDD, "QUERY: Starting QUERY_STEPID.\n");
        std::vector<string> stepJobs;
        std::set<std::string> whole, seen;
        for (string& id : jobIds)
            whole.insert(id.data());
        for (int i = 0; i < steps.size(); i++) {
            string jobId = steps[i];
            jobId.strtrunc('.');
            if (whole.count(jobId.data()) != 0)
                continue;   // that job went whole
            if (seen.insert(jobId.data()).second)
                stepJobs.push_back(jobId);
        }
        const bool each = stepJobs.size() <= kIdsLoggedEach;
        qm_tree_lock_exclusive(globalScheddTreeLock, label);
        for (string& id : stepJobs) {
            if (each)
                dprintfx(D_SCHEDD, "QUERY: Looking for stepid %s.\n", id.data());
            if (ScheddJob* sj = doFindJob(id)) {
                if (each)
                    dprintfx(D_SCHEDD, "QUERY: Found job %s.\n", id.data());
                jobs.push_back(sj);
            }
        }
        qm_tree_unlock(globalScheddTreeLock, label);
        if (!each)
            dprintfx(D_SCHEDD, "QUERY: Looked for the jobs of %d stepids, found %d jobs.\n",
                     static_cast<int>(stepJobs.size()), static_cast<int>(jobs.size()));
        sendJobList(s, jobs, label);
    }
    sendEndingInteger(s);
}

// ---- QueryInboundTransaction ----

QueryInboundTransaction::~QueryInboundTransaction()
{
    delete request;
    request = nullptr;
}

int QueryInboundTransaction::stepSelected(const string& id) const
{
    for (const string& s : stepFilter)
        if (s == id)
            return 1;
    return 0;
}

// Request flags, first match wins:
//   0x1 | 0x2 | (0x8 without 0x20 and 0x800)    every element
//   0x4 | 0x20 | 0x800                          a step only when its id is in the filter
//   none of the served bits                     every element, after a log line
int QueryInboundTransaction::enableRoute(Element* e)
{
    int flags = request != nullptr ? request->flags : 0;
    if (flags & (QM_QUERY_ALL | QM_QUERY_JOBID))
        return 1;
    if ((flags & QM_QUERY_USER) && !(flags & (QM_QUERY_CLASS | QM_QUERY_RESERVATION)))
        return 1;
    if (flags & (QM_QUERY_STEPID | QM_QUERY_CLASS | QM_QUERY_RESERVATION)) {
        if (e != nullptr && e->type() == QV_CONTEXT && e->sub_type() == 50) {
            Step* st = static_cast<Step*>(e);
            return stepSelected(st->id());
        }
        return 1;
    }
    dprintfx(D_ALWAYS, "QUERY_ENABLE_ROUTE: Unknown query command type.\n");
    return 1;
}

void QueryInboundTransaction::endWithEndingInteger()
{
    stream->encode();
    QmDaemon::sendEndingInteger(*stream);
}

void QueryInboundTransaction::do_command()
{
    QvStream& s = *stream;
    request = new QueryParms;
    dprintfx(D_PERF, "@@@ Query\n");

    Element* target = request;
    status = Element::route_decode(s, target);
    if (!status) {
        dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
        endWithEndingInteger();
        dprintfx(D_SCHEDD, "QUERY: Completed request from user %s.\n", request->user_name.data());
        return;
    }

    const int uid = request->uid;
    struct passwd pw;
    char* buf = static_cast<char*>(malloc(128));
    if (buf == nullptr || uid < 0 || getpwuid_qv(static_cast<uid_t>(uid), &pw, buf, 128) != 0) {
        dprintfx(D_ALWAYS, "QUERY: Invalid userid %d specified for qvq.\n", uid);
        endWithEndingInteger();
        free(buf);
        return;
    }
    // The request's user must be the password file's name for its user id, and (for a
    // request that a client sends itself) the user the connection authenticated. A daemon
    // relaying a query (the central manager) compared the user at its point of entry.
    string entryName(pw.pw_name);
    bool matches = entryName == request->user_name;
    const PeerIdentity* who = callerIdentity();
    if (matches && (who == nullptr || !who->isDaemon()))
        matches = who != nullptr && who->userMatches(static_cast<uid_t>(uid));
    if (!matches) {
        dprintfx(D_ALWAYS, "QUERY: Sender %s doesn't match userid %s for id %d.\n", request->user_name.data(),
                 entryName.data(), uid);
        endWithEndingInteger();
        free(buf);
        return;
    }
    free(buf);

    QmDaemon* d = QmDaemon::theQmDaemon;
    const int flags = request->flags;
    if (d != nullptr && (flags & QM_QUERY_ALL)) {
        dprintfx(D_SCHEDD, "QUERY: Starting QUERY_ALL from user %d (%s).\n", uid, request->user_name.data());
        d->queryAllCmd(s, this);
    } else if (d != nullptr && (flags & (QM_QUERY_JOBID | QM_QUERY_STEPID))) {
        dprintfx(D_SCHEDD, "QUERY: Starting QUERY_ID from user %d (%s).\n", uid, request->user_name.data());
        d->queryIdCmd(s, this);
    } else if (d != nullptr && (flags & (QM_QUERY_USER | QM_QUERY_CLASS | QM_QUERY_RESERVATION))) {
        dprintfx(D_SCHEDD, "QUERY: Starting QUERY from user %d (%s).\n", uid, request->user_name.data());
        d->queryCmd(s, this);
    } else {
        dprintfx(D_ALWAYS, "QUERY: Unknown query command type.\n");
        endWithEndingInteger();
    }
    dprintfx(D_SCHEDD, "QUERY: Completed request from user %s.\n", request->user_name.data());
}

int QueryInboundTransaction::validateFailure()
{
    dprintfx(D_FULLDEBUG, "QUERY: Validation check failed, returning ack. \n");
    stream->encode();
    int one = 1;
    if (xdr_int(stream->xdr(), &one)) {
        status = stream->endofrecord(TRUE) ? 1 : 0;
    } else {
        dprintfx(D_ALWAYS, "QUERY: Unable to send ack. \n");
        status = 0;
    }
    return status;
}
