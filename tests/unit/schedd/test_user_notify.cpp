// In the process: the owner's end-of-step mail (which ends are mailed by the notification
// setting, the bodies, the usage lines), the Globus log line and its state classes, and the
// step's environment list.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "job_step.h"
#include "mailer.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/printer.h"
#include "qvapi/credential.h"
#include "qvapi/step_parts.h"
#include "qvapi/status.h"
#include "qvapi/thread.h"
#include "qvtest/capture_printer.h"
#include "qvtest/schedd_daemon_test.h"
#include "qvtest/support.h"
#include "qvtest/text_counts.h"
#include "schedd_step.h"
#include "user_notify.h"

namespace {

using qvtest::countText;

// A mailer that keeps what it was given.
class KeptMailer : public Mailer {
public:
    void initialize(string, string, string) override {}
    // Formats like vsnprintf into 4096 bytes, so a longer line is cut. The newline test looks at
    // the whole text kept so far: an empty line after a finished one adds nothing.
    void append_line(const char* fmt, ...) override
    {
        char buf[4096];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        text += buf;
        if (text.empty() || text.back() != '\n')
            text += '\n';
    }
    int send() override { return 0; }
    std::string text;
};

// Runs the daemon's notification code on steps built in memory. Mail goes through MAIL_DIRECTORY
// into a directory the tests read back, and log output is captured for out(). Each step and job
// made is kept with one reference, which TearDown gives back.
class Notify : public qvtest::ScheddDaemonTest {
protected:
    void SetUp() override
    {
        capture(D_ALWAYS | D_SCHEDD);
        mailDir_ = tree_.mkdir("mail");
        setenv("MAIL_DIRECTORY", mailDir_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("MAIL_DIRECTORY");
        for (ScheddStep* ss : steps_)
            ss->rel_stepRef("test");
        steps_.clear();
        for (Job* j : jobs_)
            j->rel_ref("test");
        jobs_.clear();
        Printer::setDefPrinter(nullptr);
    }
    // Reads the directory afresh on each call and returns whatever has piled up there, so a test
    // that counts mails per case has to call clearMails() between cases.
    std::vector<std::string> mails() { return qvtest::mailTexts(mailDir_); }
    void clearMails()
    {
        DIR* dir = opendir(mailDir_.c_str());
        // The conditional turns a failed opendir into an empty loop. Names that do not begin with
        // "mail." are left in place.
        while (dirent* e = dir != nullptr ? readdir(dir) : nullptr)
            if (std::string(e->d_name).rfind("mail.", 0) == 0)
                unlink((mailDir_ + "/" + e->d_name).c_str());
        if (dir != nullptr)
            closedir(dir);
    }

    // A job "node1.<key>" of owner alice with one step with a master task, notification n,
    // and one machine m1 in machine state 11 (a status of its own).
    ScheddStep* makeStep(int key, int notification, bool withMachine = true, const std::string& env = "")
    {
        Job* j = Job::allocate();
        j->get_ref("test");
        // The key has to be unique within a test, as the ids and the name come from it: key 7
        // gives job node1.7, step node1.7.0 and job name name7.
        j->id = ("node1." + std::to_string(key)).c_str();
        j->job_name = ("name" + std::to_string(key)).c_str();
        j->submit_host = "subhost";
        // The Real Time line is counted from this value, so CompletionBody builds its completion
        // time on the same 1000.
        j->submit_time = 1000;
        Credential* c = new Credential;
        c->user_name = "alice";
        j->credential(*c);
        Step* s = Step::allocate();
        s->step_id = (std::string(j->id.data()) + ".0").c_str();
        s->stepVars().notification = notification;
        s->stepVars().environment = env.c_str();
        Node* node = new Node;
        Task* t = new Task;
        // Type 1 marks the master task; its executable and arguments are what the completion mail
        // prints.
        t->type = 1;
        t->task_vars.executable = "/bin/prog";
        t->task_vars.arguments = "a b";
        UiLink<Task>* tc = nullptr;
        node->tasks.insert_last(t, tc);
        UiLink<Node>* nc = nullptr;
        s->nodes.insert_last(node, nc);
        j->addStep(s);
        if (withMachine) {
            // The key element is needed just to allocate the machine and is discarded before the
            // machine is used.
            Element* k = Element::allocate_string(string("m1"));
            QvMachine* m = QvMachine::allocate(*k);
            Element::discard(k);
            s->addMachine(m, 11);
        }
        // The cast is unchecked: it relies on Step::allocate() making a QmStep in this process.
        ScheddStep* ss = new ScheddStep(static_cast<QmStep*>(s));
        ss->get_stepRef("test");
        // From here TearDown releases both objects, so a test must not release the returned step
        // itself.
        jobs_.push_back(j);
        steps_.push_back(ss);
        return ss;
    }

    qvtest::TempTree tree_{"notify"};
    std::string mailDir_;
    std::vector<Job*> jobs_;
    std::vector<ScheddStep*> steps_;
};


// How each end is reported to notifyUser, and the step made to fit it.
enum End { kExit0, kSignal, kNotRun, kRejectLimit, kMachineError };

// Sets the step's fields for the end and hands back the mail kind and state to pass to notifyUser.
// The defaults, kind 1 and state 8, stand for the three ends that get the completion body.
void shape(ScheddStep* ss, End e, int& mail, int& state)
{
    Step* s = ss->step;
    mail = 1;
    state = 8;
    switch (e) {
    case kExit0: s->completion_code = 0; break;
    // The code has the layout of a wait status: 9 is death by signal 9, while an exit with code 2
    // would be 2 << 8.
    case kSignal: s->completion_code = 9; break;
    case kNotRun:
        mail = 2;
        state = 13;
        s->messages(string("The step cannot run here.\n"));
        break;
    // The count of 3 is the number the test looks for in "rejected 3 time(s)".
    case kRejectLimit:
        mail = 3;
        state = 9;
        ss->reject_count = 3;
        break;
    // The exit code is 0, so under notification 1 it is the machine's message alone that makes
    // this end an error; kExit0 with the same code is not mailed.
    case kMachineError:
        s->completion_code = 0;
        qm_status_at(ss, 0)->setMessage(string("disk full on m1"), 2);
        break;
    }
    // The step carries the same state as the argument, because the completion body takes its
    // wording from the step.
    s->state = state;
}

TEST_F(Notify, MailByNotificationAndEnd)
{
    // notification: 0 always, 1 error, 2 start, 3 never, 4 complete.
    struct Row {
        int notification;
        End end;
        bool mailed;
    } rows[] = {
        {0, kExit0, true},  {0, kSignal, true},  {0, kNotRun, true},  {0, kRejectLimit, true},  {0, kMachineError, true},
        {1, kExit0, false}, {1, kSignal, true},  {1, kNotRun, true},  {1, kRejectLimit, true},  {1, kMachineError, true},
        {2, kExit0, false}, {2, kSignal, false}, {2, kNotRun, false}, {2, kRejectLimit, false}, {2, kMachineError, false},
        {3, kExit0, false}, {3, kSignal, false}, {3, kNotRun, false}, {3, kRejectLimit, false}, {3, kMachineError, false},
        {4, kExit0, true},  {4, kSignal, true},  {4, kNotRun, true},  {4, kRejectLimit, true},  {4, kMachineError, true},
    };
    // Each row gets a step of its own. The key is raised as the step is made, which is why the
    // subject check below uses key - 1.
    int key = 100;
    for (const Row& r : rows) {
        SCOPED_TRACE("notification " + std::to_string(r.notification) + " end " + std::to_string(r.end));
        clearMails();
        ScheddStep* ss = makeStep(key++, r.notification);
        int mail = 0, state = 0;
        shape(ss, r.end, mail, state);
        d().notifyUser(ss, mail, state);
        std::vector<std::string> m = mails();
        // A fatal check, since m[0] is read below; a wrong count ends the whole test, not just
        // this row.
        ASSERT_EQ(m.size(), r.mailed ? 1u : 0u);
        if (!r.mailed)
            continue;
        // The address is put together from the credential's user name and the job's submit host.
        EXPECT_NE(m[0].find("To: alice@subhost\n"), std::string::npos) << m[0];
        EXPECT_NE(m[0].find("Subject: name" + std::to_string(key - 1) + "\n"), std::string::npos) << m[0];
        // The search is case-sensitive: this body says "Job step", the completion body "Job Step".
        if (r.end == kNotRun) {
            EXPECT_NE(m[0].find("\nQuorvane Job step: " + std::string(ss->id()) + "\n"), std::string::npos) << m[0];
            EXPECT_NE(m[0].find("The step cannot run here.\n"), std::string::npos) << m[0];
        } else if (r.end == kRejectLimit) {
            EXPECT_NE(m[0].find(": Step " + std::string(ss->id()) +
                                " has been put on user hold because it has been rejected 3 time(s).\n"),
                      std::string::npos)
                << m[0];
            EXPECT_NE(m[0].find("Use qvhold to release the job.\n"), std::string::npos) << m[0];
        } else {
            EXPECT_NE(m[0].find("\nQuorvane Job Step: " + std::string(ss->id()) + "\n"), std::string::npos) << m[0];
            EXPECT_NE(m[0].find("\tExecutable: /bin/prog\n"), std::string::npos) << m[0];
            EXPECT_NE(m[0].find(" Energy Consumption: N/A\n"), std::string::npos) << m[0];
        }
        if (r.end == kMachineError)
            EXPECT_NE(m[0].find("\tState for machine: m1\n\tdisk full on m1\n"), std::string::npos) << m[0];
    }
}

// The notify-user address replaces the owner and the host; the no-end-mail flag and job
// type 3 leave the mail out; an interactive job's steps get nothing at all.
TEST_F(Notify, RecipientsAndStepsWithoutMail)
{
    ScheddStep* a = makeStep(1, 0);
    // The list is separated by a blank here and by a comma in the header. The second name gets no
    // host added, and the submit host is not used.
    a->step->stepVars().notify_user = "bob@elsewhere carol";
    d().notifyUser(a, 1, 8);
    std::vector<std::string> m = mails();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].rfind("To: bob@elsewhere, carol\n", 0), 0u) << m[0];

    // The remaining steps also have notification 0, which mails every end in the table above, so
    // the missing mail must come from the flag, the types or the states.
    clearMails();
    ScheddStep* b = makeStep(2, 0);
    b->flags |= SS_FLAG_NO_END_MAIL;
    d().notifyUser(b, 1, 10);
    ScheddStep* c = makeStep(3, 0);
    c->step->job_type = 3;
    d().notifyUser(c, 1, 8);
    ScheddStep* i = makeStep(4, 0);
    // The interactive type is set on the job; the type 3 of the case before is set on the step.
    i->step->job()->job_type = 1;
    d().notifyUser(i, 1, 8);
    // Running and the other states are never mailed.
    ScheddStep* r = makeStep(5, 0);
    d().notifyUser(r, 4, 3);
    d().notifyUser(r, 1, 6);
    // One count covers all five calls since clearMails(), so a failure here does not tell which of
    // them sent a mail.
    EXPECT_EQ(mails().size(), 0u);
}

// Calls the body writer directly with a KeptMailer, leaving out the choice of recipients and the
// notification setting.
TEST_F(Notify, CompletionBody)
{
    ScheddStep* ss = makeStep(1, 0);
    Step* s = ss->step;
    s->state = 8;
    s->dispatch_count = 1;
    s->start_time = 1010;
    // 90061 is 86400 + 3600 + 60 + 1 seconds, printed as 1 01:01:01. It counts from the submit
    // time 1000; from the start time 1010 it would come to 1 01:00:51.
    s->completion_time = 1000 + 90061;
    // 61 s of user time and 2 s of system time give 0 00:01:01 and 0 00:00:02, and 63 s together
    // give the total 0 00:01:03.
    s->usage_total_utime_usec = 61LL * 1000000;
    s->usage_total_stime_usec = 2LL * 1000000;
    KeptMailer m;
    d().mailJobCompletion(ss, m, nullptr);
    const std::string& t = m.text;
    // A usage line: the label right-aligned in 25 columns, the days in 3.
    auto usage = [](const std::string& label, const std::string& value) {
        // "Real Time:" has 10 characters and so gets 15 blanks in front. A label over 25 would
        // wrap the unsigned subtraction. The three blanks are one separator and the padding of a
        // one-digit day count.
        return std::string(25 - label.size(), ' ') + label + "   " + value + "\n";
    };
    const std::string expected[] = {
        "\nQuorvane Job Step: node1.1.0\n",
        "\tExecutable: /bin/prog\n",
        "\tExecutable arguments: a b\n",
        "This job step was dispatched to run 1 time(s).\n",
        "This job step was rejected by Starter 0 time(s).\n",
        "Submitted at: ",
        "Started at: ",
        "Completed at: ",
        usage("Real Time:", "1 01:01:01"),
        usage("Job Step User Time:", "0 00:01:01"),
        usage("Job Step System Time:", "0 00:00:02"),
        usage("Total Job Step Time:", "0 00:01:03"),
        usage("Starter User Time:", "0 00:00:00"),
        " Energy Consumption: N/A\n",
    };
    // Each search starts where the previous match began, so the lines have to come in this order,
    // though other text may stand between them.
    size_t at = 0;
    for (const std::string& e : expected) {
        size_t f = t.find(e, at);
        ASSERT_NE(f, std::string::npos) << "missing in order: " << e << "\n" << t;
        at = f;
    }
    // Another end than Completed is an exit.
    s->state = 10;
    KeptMailer x;
    d().mailJobCompletion(ss, x, nullptr);
    EXPECT_NE(x.text.find("Exited at: "), std::string::npos) << x.text;
    EXPECT_EQ(x.text.find("Completed at: "), std::string::npos) << x.text;

    // A step removed while it was running: who cancelled it, and the text is used up.
    s->state = 6;
    // In state 6 the step's message text is taken as the name of whoever cancelled it.
    s->messages(string("root"));
    KeptMailer c;
    d().mailJobCompletion(ss, c, nullptr);
    EXPECT_NE(c.text.find("The job step was canceled by root at: "), std::string::npos) << c.text;
    string left;
    EXPECT_TRUE(s->getMessages(left).empty());
}

// The 10-character label is padded with 15 blanks to fill 25 columns; 90061 seconds is one day,
// one hour, one minute and one second.
TEST_F(Notify, FormatTimeRightAlignsTheLabel)
{
    KeptMailer m;
    char label[] = "Real Time:";
    QmDaemon::mailFormatTime(m, label, 90061);
    EXPECT_EQ(m.text, std::string(15, ' ') + "Real Time:   1 01:01:01\n");
}

TEST_F(Notify, NonRestartableAndRejectBodies)
{
    // Without a machine the sentence stands by itself; with one, as in the next case, it comes
    // under that machine's heading.
    ScheddStep* bare = makeStep(1, 0, false);
    KeptMailer a;
    d().mailCompleteNonrestartable(bare, a);
    EXPECT_NE(a.text.find("\tNon restartable completion state.\n"), std::string::npos) << a.text;

    ScheddStep* one = makeStep(2, 0);
    KeptMailer b;
    d().mailCompleteNonrestartable(one, b);
    EXPECT_NE(b.text.find("\tState for machine: m1\n\tNon restartable completion state.\n"), std::string::npos)
        << b.text;

    ScheddStep* rej = makeStep(3, 0);
    rej->reject_count = 3;
    // An index into the step's machines: 0 is m1, the same one whose status gets the message
    // below, and that message is printed as the reason.
    rej->rejectingMachine = 0;
    qm_status_at(rej, 0)->setMessage(string("no such user"), 2);
    KeptMailer c;
    d().mailJobMaxRejects(rej, c, 9);
    EXPECT_NE(c.text.find("\nThe reason for the rejection is:\n\tno such user\n"), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("\nThe job step was put on user hold at: "), std::string::npos) << c.text;
    KeptMailer r;
    // The same step with state 10 in place of 9 is reported as canceled, with advice to resubmit,
    // not as put on hold.
    d().mailJobMaxRejects(rej, r, 10);
    EXPECT_NE(r.text.find("has been canceled because it has been rejected 3 time(s).\n"), std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("Please resubmit the job.\n"), std::string::npos) << r.text;
}

// The classes are single bits from 1 to 16. The rows cover states 0 to 23 without a gap, and 40
// shows that a number beyond them falls into class 4.
TEST(GlobusLog, StateClasses)
{
    struct {
        int state;
        int cls;
    } rows[] = {{0, 1},  {1, 1},  {2, 2},  {3, 2},  {4, 2},  {5, 1},  {6, 4},  {7, 1},  {8, 8},
                {9, 1},  {10, 4}, {11, 1}, {12, 4}, {13, 4}, {14, 4}, {15, 4}, {16, 4}, {17, 1},
                {18, 1}, {19, 1}, {20, 16}, {21, 2}, {22, 16}, {23, 4}, {40, 4}};
    for (auto& r : rows)
        EXPECT_EQ(qm_globus_state_class(r.state), r.cls) << "state " << r.state;
}

// Blanks around an entry are trimmed and those inside it kept. The empty entry between the two
// semicolons is dropped, but "Y=" stays as a name with an empty value, which makes three entries.
TEST(StepEnvironment, SplitAtSemicolons)
{
    StepVars v;
    v.environment = " GLOBUS_NOTIFY_USER=YES;  X=/tmp/a b ;;Y= ";
    std::vector<string> e = v.environmentList();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_STREQ(e[0].data(), "GLOBUS_NOTIFY_USER=YES");
    EXPECT_STREQ(e[1].data(), "X=/tmp/a b");
    EXPECT_STREQ(e[2].data(), "Y=");
    v.environment = "";
    EXPECT_TRUE(v.environmentList().empty());
}

}  // namespace

namespace {

// The Globus line is written as the job owner: a file the owner may not write, a link and a
// relative name are refused with the log's one line; the owner's own file gets the line.
TEST_F(Notify, GlobusLogIsWrittenAsTheOwner)
{
    // Root is needed to write as another user and to have a file which that user cannot open.
    if (!qvtest::runningAsRoot())
        GTEST_SKIP() << "needs root";
    QV_SKIP_UNLESS_TEST_USER();
    qvtest::TestUser u;
    ASSERT_TRUE(qvtest::testUser(u));
    std::string dir = tree_.mkdir("globus");
    // The test user must be able to pass through the tree's top directory and create mine.log in
    // the one below.
    chmod(tree_.sub("").c_str(), 0755);
    chmod(dir.c_str(), 0777);
    std::string mine = dir + "/mine.log";
    std::string roots = dir + "/root.log";
    qvtest::writeFile(roots, "", 0600);
    std::string link = dir + "/link.log";
    // The link leads to the owner's own file, so the refusal is due to the link and not to access
    // rights.
    ASSERT_EQ(symlink(mine.c_str(), link.c_str()), 0);
    struct {
        std::string target;
        bool written;
    } rows[] = {{mine, true}, {roots, false}, {link, false}, {"relative.log", false}};
    // The first row's step becomes node1.700.0, the id looked for in the log line at the end.
    int key = 700;
    for (auto& r : rows) {
        SCOPED_TRACE(r.target);
        // The first entry switches the log on and the value of the entry after it is the file's
        // path.
        ScheddStep* ss = makeStep(key++, 3, true, "GLOBUS_NOTIFY_USER=YES; X=" + r.target);
        ss->step->job()->credential()->user_name = u.name.c_str();
        // The wait status of an exit with code 2, which appears as the last field of the log line.
        ss->step->completion_code = 2 << 8;
        // Drops what earlier rows logged, so that a refusal found in out() belongs to this row.
        sink_->clear();
        d().writeGlobusLogFile(ss, 8);
        bool refused = out().find("Cannot open globus Quorvane log file for " + std::string(ss->id()) + ".\n") !=
                       std::string::npos;
        EXPECT_EQ(refused, !r.written) << out();
    }
    std::string text = qvtest::readFile(mine);
    EXPECT_NE(text.find(";node1.700.0;8;2\n"), std::string::npos) << text;
    EXPECT_EQ(text.compare(0, 4, "001;"), 0) << text;
    struct stat st;
    ASSERT_EQ(stat(mine.c_str(), &st), 0);
    // The file did not exist before the first row, so its owner shows which identity created it.
    EXPECT_EQ(st.st_uid, u.uid);
    EXPECT_EQ(qvtest::readFile(roots), "");

    // Another first entry writes nothing.
    ScheddStep* other = makeStep(key++, 3, true, "OTHER=1; X=" + mine);
    // The step is skipped silently: the file stays as it was and, unlike a refusal, no message
    // about globus is logged.
    sink_->clear();
    d().writeGlobusLogFile(other, 8);
    EXPECT_EQ(qvtest::readFile(mine), text);
    EXPECT_EQ(out().find("globus"), std::string::npos) << out();
}

}  // namespace

namespace {

// An owner that does not resolve gets no tracker: ids -1 would leave the schedd's identity.
TEST_F(Notify, TrackerOfAnUnknownOwnerIsNotStarted)
{
    // The tracker script would create this file, so its absence at the end shows that the script
    // did not run.
    std::string marker = tree_.sub("ran");
    std::string prog = tree_.writeFile("tracker.sh", "#!/bin/sh\ntouch " + marker + "\n", 0755);
    ScheddStep* ss = makeStep(800, 3);
    ss->step->job()->credential()->user_name = "qv-no-such-user";
    ss->step->stepVars().tracker = prog.c_str();
    // Counted before notifyUser, which starts the tracker thread; the last check waits for the
    // count to come back to this.
    int threads = Thread::active_thread_count();
    d().notifyUser(ss, 4, 3);
    // The message is printed by the tracker's thread, possibly after notifyUser has returned, so
    // the test polls for it.
    ASSERT_TRUE(qvtest::waitFor([&] {
        return out().find("trackerProcess: the owner qv-no-such-user of step node1.800.0 is not a known user.\n") !=
               std::string::npos;
    })) << out();
    EXPECT_NE(out().find("trackerProcess: Unable to spawn tracker process(" + prog + ").\n"), std::string::npos)
        << out();
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0);
    // The tracker thread has let its step go.
    EXPECT_TRUE(qvtest::waitFor([&] { return Thread::active_thread_count() <= threads; }));
}

}  // namespace
