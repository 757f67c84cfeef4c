// What job arrival does when a job's delegated credentials cannot be taken over: the
// identities of the DCE and NMSEC security contexts, the user hold of a batch job with its
// mail, and the not-run marking of an interactive job with the report to its waiting
// process.
#include <strings.h>

#include <ctime>

#include "job_arrival.h"
#include "job_step.h"
#include "machine.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/credential.h"
#include "qvapi/job_queue.h"
#include "qvapi/mailers.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "stream.h"

namespace {

// The process-wide count of failures to obtain delegated credentials (no lock: arrivals run
// one at a time under the control token).
int g_delegated_failures = 0;

bool mechanism_is(const char* name)
{
    return strcasecmp(ConfigReader::process().get("SECURITY_MECHANISM", "").data(), name) == 0;
}

}  // namespace

void qm_take_over_identities(QvStream& s, Credential* cred)
{
    if (cred == nullptr)
        return;
    if (mechanism_is("DCE")) {
        if (void* token = s.get_context_token())
            cred->getDceIdentity(token);
    }
    if (mechanism_is("NMSEC")) {
        if (void* token = s.get_sec_context_token())
            cred->getNmSecIdentity(token);
    }
}

void QmDaemon::putJobOnUserHold(Job* job)
{
    const char* op = "void QmDaemon::putJobOnUserHold(Job*)";
    dprintfx(D_ALWAYS,
             "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User "
             "Hold.\n",
             op, job->id.data(), job->name().data());
    qm_size_trace_before(job->id.data());
    long long data0 = jobQueue != nullptr ? jobQueue->dataSize() : 0;
    long long file0 = jobQueue != nullptr ? jobQueue->fileSize() : 0;
    int now = static_cast<int>(time(nullptr));
    UiLink<Step>* cur = nullptr;
    for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur)) {
        st->hold_type = 1;
        st->flags |= 0x10;
        st->user_hold_time = now;
        if (jobQueue != nullptr)
            jobQueue->update(st);
    }
    if (jobQueue == nullptr || jobQueue->update(job) < 0)
        dprintfx(D_ALWAYS,
                 "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated DCE credentials.\n",
                 op, job->id.data(), job->name().data());
    qm_size_trace_after(this, op, job->id.data(), data0, file0);

    // The administrators hear of the first failure since the daemon started; the owner of
    // every one.
    g_delegated_failures++;
    string to;
    if (g_delegated_failures == 1)
        for (const string& a : ConfigReader::process().getList("QUORV_ADMIN"))
            to += a + " ";
    if (job->credential() != nullptr)
        to += job->credential()->user_name;
    LocalMailer mail;
    mail.initialize(to, string(), string());
    mail.append_line("%s", string::format("%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job "
                                          "will be placed on User Hold.\n",
                                          dprintf_command(), job->id.data(), job->name().data())
                               .data());
    mail.send();
}

void QmDaemon::dontRun(Job* job, string& text)
{
    const char* op = "void QmDaemon::dontRun(Job*, string&)";
    dprintfx(D_ALWAYS, "%s: %s\n", op, text.data());
    int now = static_cast<int>(time(nullptr));
    UiLink<Step>* cur = nullptr;
    for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur)) {
        st->messages(text);
        st->start_time = 0;
        dprintfx(D_SCHEDD, "NOT_RUN: Forwarding NOTRUN to API.\n");
        if (st->state != 13) {
            dprintfx(D_ALWAYS, "QV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", st->id().data(),
                     Step::stateName(st->prev_state), Step::stateName(st->state), Step::stateName(13));
            st->prev_state = st->state;
            st->state = 13;
            st->state_change_time = now;
            st->recorded_state = 13;
        }
        st->completion_code = 1002;
        st->setExitCodeForDstgSteps();
        ScheddStep* ss = qm_arrival_services().findStep(this, st->id(), op);
        if (ss != nullptr) {
            ss->flags |= SS_FLAG_NO_CM_REPORT;
            tellAPI(ss);
            ss->rel_stepRef(op);
        }
    }
}
