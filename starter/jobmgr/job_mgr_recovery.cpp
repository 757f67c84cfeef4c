// Recovery of a step whose starter died: the replacement starter (started with -r) winds the
// step down from what the status file and the startd's copy of the step recorded. It never
// restarts a task; what ran under the dead starter is not waited for.
#include <unistd.h>

#include <cstdio>

#include "job_mgr.h"
#include "job_mgr_ids.h"
#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/credential.h"
#include "qvapi/status_file.h"
#include "starter.h"
#include "starter_outbound.h"
#include "starter_text.h"
#include "status_mgr.h"

namespace {

// The owner's credentials fetched again from the job's schedd (GetCredentials, 81), as the
// daemon account; 1 when they did not come.
int fetch_credentials(Job* job, Step* step, JobMgr* mgr)
{
    Starter* s = Starter::theStarter;
    Credential* cred = jobmgr_owner(job);
    if (job == nullptr || cred == nullptr || s == nullptr)
        return 1;
    // The element is needed only for the lookup and is discarded before the result is tested, so
    // the early return leaks nothing.
    Element* key = Element::allocate_string(job->schedd_host);
    QvMachine* schedd = QvMachine::allocate(*key);
    Element::discard(key);
    if (schedd == nullptr)
        return 1;
    // The caller's effective identity is remembered because the transaction runs as the daemon
    // account; it is put back before returning.
    uid_t saved = geteuid();
    jobmgr_daemon_ids();
    // The status is cleared first so that an earlier transaction's result is not mistaken for this
    // one's. It is read straight after the queue call, which relies on the transaction having
    // finished by then.
    s->transmitStatus = 0;
    schedd->queueStreamSchedd(new GetCredentialsOutboundTransaction(mgr, cred, step->id()));
    // seteuid is called only if the identity really changed. A failure is logged but does not
    // alter the result, which speaks only of the credentials.
    if (geteuid() != saved && seteuid(saved) != 0)
        dprintfx(D_ALWAYS, "%s Cannot set the effective uid back to %d: errno=%d\n", Starter::step_id,
                 static_cast<int>(saved), errno);
    return s->transmitStatus == 1 ? 1 : 0;
}

}  // namespace

// Settles the step's state first, then which epilogs still apply, then the owner's credentials,
// and finally joins the normal ending stages through cleanupJob.
void JobMgr::jobRecovery()
{
    dprintfx(D_ALWAYS, "%s Starter is running in recovery mode.\n", Starter::step_id);
    if (step_ == nullptr || statusMgr_ == nullptr) {
        dprintfx(D_ALWAYS, "%s There is no step to recover. Exiting\n", Starter::step_id);
        exit(0);
    }
    StatusMgr& sm = *statusMgr_;
    sm.stepInitialization();
    environment.initTaskEnv();
    // The state the startd last heard of is the step's recorded state.
    if (Status* rec = sm.statusRec())
        sm.state = rec->state;
    // A recorded state that is already terminated is kept with its own reason. Otherwise one is
    // made up here: state 1 gives a reject, anything else a vacate.
    if (!sm.isTerminated()) {
        string text;
        int code;
        if (sm.state == 1) {   // the set-up had not completed
            text = catalogText(19, 53, "%s: The Quorv_starter process terminated before the job step completed. "
                                       "The job step is rejected.\n",
                               programName_);
            code = MACHINE_REJECTED;
        } else {
            text = catalogText(19, 34, "%s: The Quorv_starter process terminated before the job step completed. "
                                       "The job step is vacated.\n",
                               programName_);
            code = MACHINE_VACATED;
        }
        sm.stepTerminated(text, code);
    }
    sm.restore();
    // An epilog without a configured program is reported complete before the flags are tested
    // below.
    if (jobmgr_config("JOB_EPILOG").empty())
        sm.epilogComplete(static_cast<StarterProcess*>(nullptr));
    if (jobmgr_config("JOB_USER_EPILOG").empty())
        sm.ueEpilogComplete(static_cast<StarterProcess*>(nullptr));
    // The saved environment matters only to the epilogs, so it is restored only if one is still to
    // run. A failed restore is logged and does not stop the recovery.
    if ((sm.runEpilogFlag || sm.runUeEpilogFlag) && environment.restore(statusFile_) != 0)
        dprintfx(D_ALWAYS, "Environement restore failed, attempting epilogs anyway\n.");
    if (sm.runUeEpilogFlag) {
        Credential* cred = jobmgr_owner(job_);
        if (fetch_credentials(job_, step_, this) == 1) {
            dprintfx(D_ALWAYS, "%s No credentials from the schedd: the user environment epilog is not run.\n",
                     Starter::step_id);
            // Only the user environment epilog depends on the fetched credentials; the
            // administrator epilog is left as it was.
            sm.ueEpilogComplete(static_cast<StarterProcess*>(nullptr));
        } else {
            string reason;
            // cred cannot be null here, because fetch_credentials returns 1 when the job has no
            // owner credential.
            if (cred->authorized(reason) != 0) {
                string text = catalogText(19, 52, "%1$s: 2512-938 User credentials are not authorized.\n", programName_);
                text += cred->error_text;
                if (!reason.empty())
                    text += reason;
                // Missing authorization is kept as a warning with its message, not as a new end
                // state, and the recovery goes on to cleanupJob. A failure to set the credentials
                // is treated the same way.
                sm.startupWarning = 1;
                sm.setMessage(text, 2);
            } else {
                int rc = cred->setCredentials();
                if (rc != 0) {
                    string text;
                    // Result 14 has a fixed text of its own; any other nonzero result takes the
                    // catalog message. The credential's error text is added to both.
                    if (rc == 14) {
                        char buf[256];
                        snprintf(buf, sizeof buf, "%s: DCE credentials were not set.\n", programName_);
                        text = buf;
                    } else {
                        text = catalogText(19, 19, "%s: Cannot set user credentials.\n", programName_);
                    }
                    text += cred->error_text;
                    sm.startupWarning = 1;
                    sm.setMessage(text, 2);
                }
            }
        }
    }
    // This is reached whatever became of the credentials, so the step still gets its final status
    // and the starter its exit.
    cleanupJob();
}
