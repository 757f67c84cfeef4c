// The owner's end-of-step mail: which ends are mailed by the step's notification setting, and
// the four bodies (completion, not run, too many rejects, non-restartable completion). Every
// body line comes from the message catalog (set 20, the energy lines set 14) with the texts
// below as the defaults. The callers hold the step's write lock.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "job_step.h"
#include "mailer.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/credential.h"
#include "qvapi/dispatch_usage.h"
#include "qvapi/mailers.h"
#include "qvapi/records.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "user_notify.h"

namespace {

// With D_NLS in the mask, dprintfToBuf takes a catalog set and a message number ahead of the
// default text, which is the order line() passes them in.
const qv_mask_t kLine = D_ALWAYS | D_NOHEADER | D_NLS;

// The step's energy report kind: no machine of this build measures energy, so the mail
// always says N/A (a report of kind 3 would print the measured and estimated use).
const int kEnergyReport = 0;

// The state the mail being written reports (the step itself may still show another one
// while its end is stored); -1 outside sendMail.
thread_local int t_mailState = -1;

// One catalog line of set 20 (or set) appended to the mail.
template <typename... A>
void line(Mailer& m, int set, int number, const char* dflt, A... args)
{
    // The text is formatted first and then appended through "%s", so a percent sign in a step's
    // arguments or in a machine message is not taken for a second format.
    string text;
    dprintfToBuf(text, kLine, set, number, dflt, args...);
    m.append_line("%s", text.data());
}

// The result ends with the newline that ctime_r writes, and a failed conversion still gives "\n".
// Formats such as "Submitted at: %s" depend on this and have no newline of their own.
string ctime_text(time_t t)
{
    char buf[64];
    buf[0] = '\0';
    if (ctime_r(&t, buf) == nullptr)
        return string("\n");
    return string(buf);
}

// The lines of a status's message text (one message per line).
std::vector<std::string> messages_of(Status* st)
{
    std::vector<std::string> out;
    if (st == nullptr || st->message.empty())
        return out;
    std::string all = st->message.data();
    size_t start = 0;
    // Empty lines are dropped: "a\n\nb\n" gives "a" and "b". The find that returns npos marks the
    // last piece, and a trailing newline leaves start at the end of the text, which stops the
    // loop.
    while (start < all.size()) {
        size_t nl = all.find('\n', start);
        std::string one = all.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!one.empty())
            out.push_back(one);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return out;
}

// The pointer goes into the task's own string, so it holds only while the task stays unchanged. A
// null task gives an empty text.
const char* step_executable(Task* t) { return t != nullptr ? t->task_vars.executable.data() : ""; }
const char* step_arguments(Task* t) { return t != nullptr ? t->task_vars.arguments.data() : ""; }

// Header of the completion and too-many-rejects mails.
void mail_header(ScheddStep* ss, Mailer& m)
{
    // A step without a master task has no executable to name, so it is reported as interactive and
    // the two executable lines are left out.
    Task* master = ss->step->masterTask();
    if (master != nullptr) {
        line(m, 20, 1, "\nQuorvane Job Step: %s\n", ss->id());
        line(m, 20, 10, "\tExecutable: %s\n", step_executable(master));
        line(m, 20, 11, "\tExecutable arguments: %s\n", step_arguments(master));
    } else {
        line(m, 20, 44, "\nInteractive Quorvane Job Step: %s\n", ss->id());
    }
}

// Starter usage of the step: the sum over its machines' dispatch usage (microseconds).
void starter_usage(ScheddStep* ss, long long& user, long long& sys)
{
    // Both sums start from zero here, so the caller's old values do not matter. Machines without a
    // status or without dispatch usage add nothing.
    user = sys = 0;
    for (int i = 0; i < ss->machineCount(); i++) {
        Status* st = qm_status_at(ss, i);
        DispatchUsage* u = st != nullptr ? st->dispatchUsage() : nullptr;
        if (u != nullptr) {
            user += u->starter_utime_usec;
            sys += u->starter_stime_usec;
        }
    }
}

// Fractions are cut off, not rounded: 1999999 microseconds give 1 second.
int seconds(long long usec) { return static_cast<int>(usec / 1000000); }

}  // namespace

// The array entry at i wins, and the lookup by machine is the fallback when the array or the entry
// is null. The bound is machineArraySize while the callers count up to machineCount, and the
// result can be null for a valid index too, so callers must test it.
Status* qm_status_at(ScheddStep* ss, int i)
{
    if (ss == nullptr || i < 0 || i >= ss->machineArraySize)
        return nullptr;
    if (ss->machineStatus != nullptr && ss->machineStatus[i] != nullptr)
        return ss->machineStatus[i];
    return ss->machines != nullptr ? ss->statusOf(ss->machines[i]) : nullptr;
}

// The submitting credential is consulted only when the job has no credential of its own. A
// credential with an empty user name leads straight to the owner field, and a null job gives an
// empty string.
string qm_step_owner(Job* job)
{
    if (job == nullptr)
        return string();
    Credential* c = job->credential() != nullptr ? job->credential() : job->submittingCredential();
    if (c != nullptr && !c->user_name.empty())
        return c->user_name;
    return job->owner;
}

// Steps of a job of type 1 get neither tracker nor mail. State 3 can run the tracker but sends no
// mail; states 8 to 11 and 13 can do both; other states do nothing. The tracker call comes before
// the mail test, so SS_FLAG_NO_END_MAIL and step job type 3 suppress the mail alone.
void QmDaemon::notifyUser(ScheddStep* ss, int mail, int state)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    Step* step = ss->step;
    Job* job = step->job();
    if (job != nullptr && job->job_type == 1)
        return;
    bool tracker = !step->stepVars().tracker.empty();
    if (state == 3) {
        if (tracker)
            invokeTracker(ss, state);
        return;
    }
    if ((state >= 8 && state <= 11) || state == 13) {
        if (tracker)
            invokeTracker(ss, state);
        if ((ss->flags & SS_FLAG_NO_END_MAIL) == 0 && step->job_type != 3)
            sendMail(ss, mail, state);
    }
}

// Works in three stages: decide from the notification setting whether this end is mailed, choose
// the recipient, then let the body method picked by the mail number fill the mailer before it is
// sent.
void QmDaemon::sendMail(ScheddStep* ss, int mail, int state)
{
    if (ss == nullptr || ss->step == nullptr)
        return;
    Step* step = ss->step;
    Job* job = step->job();
    if (job == nullptr)
        return;
    dprintfx(D_SCHEDD, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n", ss->id(), mail,
             state, static_cast<unsigned>(step->completion_code));
    // The low seven bits are the terminating signal, as in a wait status: 0x100 (exit code 1)
    // gives 0, and 0x8b gives 11.
    int signal = step->completion_code & 0x7f;
    bool machineError = false;
    for (int i = 0; i < ss->machineCount(); i++) {
        Status* st = qm_status_at(ss, i);
        // One machine whose message level is 2 or higher is enough to count the end as an error.
        // This is tested before a body is written, because mailCompleteNonrestartable raises a
        // level to 2 itself.
        if (st != nullptr && st->message_level > 1)
            machineError = true;
    }
    bool send = false;
    // Setting 0 mails every end that gets here, 1 mails errors, and 4 mails errors and
    // completions; other values mail nothing. For example, mail 1 with state 8, signal 0 and no
    // machine error is sent under 4 but not under 1.
    switch (step->stepVars().notification) {
    case 0: send = true; break;
    case 1: send = mail == 0 || mail == 3 || state == 13 || (state == 8 && signal != 0) || machineError; break;
    case 4: send = mail == 0 || mail == 3 || state == 8 || state == 13 || machineError; break;
    default: break;
    }
    if (!send)
        return;

    string user = qm_step_owner(job);
    // A remote step leaves here before a mailer exists, so its owner gets no mail, just the log
    // lines. The sending cluster is the one named there, with the submitting cluster used when it
    // is empty.
    if (job->cluster_info != nullptr && job->is_remote != 0) {
        string cluster = !job->cluster_info->sending_cluster.empty() ? job->cluster_info->sending_cluster
                                                                     : job->cluster_info->submitting_cluster;
        dprintfx(D_TESSEL,
                 "(TESSEL) sendMail: Processing remote step, setting user, %s, and creating RemoteMailer object for "
                 "cluster %s.\n",
                 job->cluster_info->submitting_user.data(), cluster.data());
        dprintfx(D_ALWAYS, "sendMail: mail for step %s through cluster %s is not supported by this build.\n",
                 ss->id(), cluster.data());
        return;
    }
    LocalMailer mailer;
    // An address set on the step replaces the owner as recipient, and is passed with an empty
    // host. Without one, the owner's name goes with the host the job was submitted from.
    const string& notifyUserAddress = step->stepVars().notify_user;
    if (notifyUserAddress.empty())
        mailer.initialize(user, job->submit_host, job->job_name);
    else
        mailer.initialize(notifyUserAddress, string(), job->job_name);
    // Set just around the body methods. It must go back to -1 afterwards, or a later
    // mailJobCompletion on this thread outside sendMail would report this step's state instead of
    // its own step's.
    t_mailState = state;
    switch (mail) {
    case 0: mailCompleteNonrestartable(ss, mailer); break;
    case 1: mailJobCompletion(ss, mailer, nullptr); break;
    case 2: mailJobNotRunnable(ss, mailer); break;
    case 3: mailJobMaxRejects(ss, mailer, state); break;
    default: break;
    }
    t_mailState = -1;
    mailer.send();
}

// extra is a message for a step without machines; when there is at least one machine it is not
// printed, since messages are then taken from the machine statuses.
void QmDaemon::mailJobCompletion(ScheddStep* ss, Mailer& m, string* extra)
{
    Step* step = ss->step;
    Job* job = step->job();
    mail_header(ss, m);
    for (int i = 0; i < ss->machineCount(); i++) {
        Status* st = qm_status_at(ss, i);
        std::vector<std::string> msgs = messages_of(st);
        if (msgs.empty())
            continue;
        QvMachine* mach = ss->machines != nullptr ? ss->machines[i] : nullptr;
        line(m, 20, 29, "\tState for machine: %s\n", mach != nullptr ? mach->name.data() : "");
        for (const std::string& text : msgs)
            m.append_line("\t%s\n", text.c_str());
    }
    if (ss->machineCount() == 0 && extra != nullptr)
        m.append_line("\t%s\n", extra->data());
    line(m, 20, 30, "This job step was dispatched to run %d time(s).\n", step->dispatch_count);
    line(m, 20, 31, "This job step was rejected by Starter %d time(s).\n", ss->reject_count);
    line(m, 20, 13, "Submitted at: %s", ctime_text(job != nullptr ? job->submit_time : 0).data());
    if (step->start_time != 0)
        line(m, 20, 14, "Started at: %s", ctime_text(step->start_time).data());
    // For a canceled step the step's messages are what fills in "canceled by". They are cleared
    // once used, so anything else that needs them must read them before this mail is written.
    if (step->state == 6) {
        string who;
        step->getMessages(who);
        char when[64];
        time_t t = step->completion_time;
        when[0] = '\0';
        // The newline of ctime_r is cut because the format below supplies its own.
        if (ctime_r(&t, when) != nullptr && strchr(when, '\n') != nullptr)
            *strchr(when, '\n') = '\0';
        line(m, 20, 47, "The job step was canceled by %s at: %s\n", who.data(), when);
        step->clearMessages();
    }
    if (step->completion_time != 0) {
        // The state being mailed takes precedence over the stored one, which may lag behind. State
        // 8 is worded as completed, other states as exited.
        int reported = t_mailState >= 0 ? t_mailState : step->state;
        if (reported == 8)
            line(m, 20, 15, "Completed at: %s", ctime_text(step->completion_time).data());
        else
            line(m, 20, 16, "Exited at: %s", ctime_text(step->completion_time).data());
        int submitted = job != nullptr ? job->submit_time : 0;
        string label;
        dprintfToBuf(label, kLine, 20, 17, "Real Time:");
        // Real time runs from submission, so it includes the wait in the queue: submitted at 9:00,
        // started at 9:50 and ended at 10:00 gives one hour.
        mailFormatTime(m, const_cast<char*>(label.data()), step->completion_time - submitted);
    }
    // A null text stands for a blank line. The starter rows are filled in below by index (4, 5 and
    // 6), so adding or moving a row means changing those indexes too.
    struct {
        int number;
        const char* text;
        long long usec;
    } rows[] = {{18, "Job Step User Time:", step->usage_total_utime_usec},
                {19, "Job Step System Time:", step->usage_total_stime_usec},
                {20, "Total Job Step Time:", step->usage_total_utime_usec + step->usage_total_stime_usec},
                {0, nullptr, 0},
                {21, "Starter User Time:", 0},
                {22, "Starter System Time:", 0},
                {23, "Total Starter Time:", 0},
                {0, nullptr, 0}};
    long long su = 0, ssys = 0;
    starter_usage(ss, su, ssys);
    rows[4].usec = su;
    rows[5].usec = ssys;
    // Totals are added in microseconds before the cut to seconds, so they can exceed the sum of
    // the printed parts: 1.6 s and 1.7 s print as 1 and 1, with a total of 3.
    rows[6].usec = su + ssys;
    for (auto& r : rows) {
        if (r.text == nullptr) {
            m.append_line("\n");
            continue;
        }
        string label;
        dprintfToBuf(label, kLine, 20, r.number, r.text);
        mailFormatTime(m, const_cast<char*>(label.data()), seconds(r.usec));
    }
    if (kEnergyReport == 3 && step->energy_used > 1e-7)
        line(m, 14, 839, " Energy Consumption: %1$f kWh (Est. consumption in Power Saving Mode: %2$f kWh)\n",
             step->energy_used, step->energy_saved);
    else
        line(m, 14, 840, " Energy Consumption: N/A\n");
    m.append_line("\n");
}

// Splits seconds into days and a clock time behind a label right-aligned to 25 columns: 93784
// prints as 1 day and 02:03:04. A null label prints as blanks.
void QmDaemon::mailFormatTime(Mailer& m, char* label, int secs)
{
    int days = secs / 86400;
    int rest = secs % 86400;
    m.append_line("%25s %3d %02d:%02d:%02d\n", label != nullptr ? label : "", days, rest / 3600, (rest % 3600) / 60,
                  rest % 60);
}

// The text is stored in the first machine's status itself, not in a copy, so it stays there after
// the mail. mailJobCompletion then prints it among that machine's messages.
void QmDaemon::mailCompleteNonrestartable(ScheddStep* ss, Mailer& m)
{
    static const char* const text = "Non restartable completion state.";
    if (ss->machineCount() > 0) {
        Status* st = qm_status_at(ss, 0);
        if (st != nullptr) {
            if (st->message.empty())
                st->setMessage(string(text), 2);
            else {
                // The newline makes messages_of return the added text as a line of its own. The
                // level is raised to at least 2 and a higher one is kept.
                st->message = st->message + "\n" + text;
                if (st->message_level < 2)
                    st->message_level = 2;
            }
        }
        mailJobCompletion(ss, m, nullptr);
        return;
    }
    // With no machine there is no status to carry the text, so it goes along as extra.
    string extra(text);
    mailJobCompletion(ss, m, &extra);
}

// Without a master task the header is left out altogether, unlike in mail_header. The reason comes
// from the step's own messages, which are read here but not cleared.
void QmDaemon::mailJobNotRunnable(ScheddStep* ss, Mailer& m)
{
    Task* master = ss->step->masterTask();
    if (master != nullptr) {
        line(m, 20, 1, "\nQuorvane Job step: %s\n", ss->id());
        line(m, 20, 10, "\tExecutable: %s\n", step_executable(master));
        line(m, 20, 11, "\tExecutable arguments: %s\n", step_arguments(master));
    }
    m.append_line("\n");
    string text;
    ss->step->getMessages(text);
    if (!text.empty())
        m.append_line("%s", text.data());
}

void QmDaemon::mailJobMaxRejects(ScheddStep* ss, Mailer& m, int state)
{
    Step* step = ss->step;
    const char* program = dprintf_command() != nullptr ? dprintf_command() : "";
    mail_header(ss, m);
    // Cancellation is tested first, so maxRejectHoldKind matters only for a step that was not
    // canceled; nonzero then means system hold, zero user hold.
    bool canceled = state == 10;
    bool systemHold = maxRejectHoldKind != 0;
    if (canceled)
        line(m, 20, 52, "%s: Step %s has been canceled because it has been rejected %d time(s).\n", program,
             ss->id(), ss->reject_count);
    else if (systemHold)
        line(m, 20, 58, "%s: Step %s has been put on system hold because it has been rejected %d time(s).\n",
             program, ss->id(), ss->reject_count);
    else
        line(m, 20, 53, "%s: Step %s has been put on user hold because it has been rejected %d time(s).\n",
             program, ss->id(), ss->reject_count);
    // A rejectingMachine outside the machine array gives a null status and so no messages, and the
    // reason is then left out.
    std::vector<std::string> msgs = messages_of(qm_status_at(ss, ss->rejectingMachine));
    if (!msgs.empty()) {
        line(m, 20, 12, "\nThe reason for the rejection is:\n\t%s", msgs[0].c_str());
        for (size_t i = 1; i < msgs.size(); i++)
            m.append_line("\t%s", msgs[i].c_str());
        m.append_line("\n");
    }
    if (canceled) {
        line(m, 20, 24, "The job step was canceled at: %s\n", ctime_text(step->completion_time).data());
        line(m, 20, 26, "Please resubmit the job.\n");
        line(m, 20, 28, "Or contact your System Administrator.\n");
    } else {
        // A canceled step has a stored completion time to print; for a held step the time of
        // writing the mail is used.
        string now = ctime_text(time(nullptr));
        if (systemHold)
            line(m, 20, 43, "\nThe job step was put on system hold at: %s\n", now.data());
        else
            line(m, 20, 25, "\nThe job step was put on user hold at: %s\n", now.data());
        line(m, 20, 27, "Use qvhold to release the job.\n");
        line(m, 20, 28, "Or contact your System Administrator.\n");
    }
}
