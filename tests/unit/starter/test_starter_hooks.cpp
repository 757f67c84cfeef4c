// The starter's hooks that need no startd, run in this process (or, where they end the
// process, in a forked child whose exit status and log the test reads): the signal table,
// the limit table, the orphan timer's period and check, the core-dump handler, the identity
// switch to the daemon account and the guarded log file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "job_mgr.h"
#include "qvapi/base/printer.h"
#include "qvapi/config_reader.h"
#include "qvapi/dispatcher.h"
#include "qvapi/timer.h"
#include "qvtest/capture_printer.h"
#include "qvtest/child_process.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "starter.h"
#include "starter_step.h"
#include "transaction.h"

namespace {

// Records every order and limit call as one log line.
class RecordingMgr : public JobMgr {
public:
    void removeOrder() override { note("removeOrder"); }
    void killOrder() override { note("killOrder"); }
    void vacateOrder() override { note("vacateOrder"); }
    void suspendOrder() override { note("suspendOrder"); }
    void resumeOrder() override { note("resumeOrder"); }
    void flushOrder() override { note("flushOrder"); }
    void rejectOrder(const string& why) override { note("rejectOrder " + std::string(why.data())); }
    void softLimitExceeded(int t) override { note("soft " + std::to_string(t)); }
    void hardLimitExceeded(int t) override { note("hard " + std::to_string(t)); }
    std::vector<std::string> calls;

private:
    void note(const std::string& s)
    {
        calls.push_back(s);
        dprintfx(D_ALWAYS | D_NOHEADER, "ORDER %s\n", s.c_str());
    }
};

struct ChildResult {
    bool exited = false;
    int status = -1;   // exit code, or the signal when !exited
};

// Runs body in a forked child whose default printer writes log; the child ends with
// _exit(body()) unless body ends the process itself.
ChildResult inChild(const std::string& log, const std::function<int()>& body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The starter's process model: no timer or signal thread.
        SingleThread::enable();
        QvLogFile* file = new QvLogFile(log.c_str(), 0, 0);
        file->open(nullptr);
        Printer::setDefPrinter(new QvPrinter(file, D_ALWAYS));
        _exit(body());
    }
    ChildResult r;
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return r;
    r.exited = WIFEXITED(st);
    r.status = r.exited ? WEXITSTATUS(st) : WTERMSIG(st);
    return r;
}

// In the child: the starter's signal registration, the signals sent to itself, and the
// dispatcher until a short timer stops it (the signals are handled before timers run).
int dispatchSignals(Starter& s, const std::vector<int>& sigs)
{
    s.set_sigs();
    for (int sig : sigs)
        kill(getpid(), sig);
    Timer stop;
    stop.enable(1, [](void*) { SingleThread::stop(); }, nullptr);
    SingleThread::dispatcher();
    return 42;
}

class StarterHooks : public ::testing::Test {
protected:
    std::string log() const { return tree_.sub("StarterLog"); }
    std::string logText() const { return qvtest::readFile(log()); }
    qvtest::TempTree tree_{"starter-hooks"};
};

TEST_F(StarterHooks, SignalsWithoutJobManager)
{
    struct Case {
        int sig;
        const char* line;   // null: no line, the log file is removed
    };
    const Case cases[] = {
        {SIGINT, "STARTER received SIGINT before Job Manager is created.Exiting\n"},
        {SIGQUIT, "STARTER received SIGQUIT before Job Manager is created.Exiting\n"},
        {SIGTERM, nullptr},
    };
    for (const Case& c : cases) {
        unlink(log().c_str());
        ChildResult r = inChild(log(), [&] {
            Starter s(2);
            s.log_file_name = log().c_str();
            return dispatchSignals(s, {c.sig});
        });
        ASSERT_TRUE(r.exited) << c.sig << " signal " << r.status;
        EXPECT_EQ(r.status, 0) << c.sig;
        if (c.line == nullptr) {
            EXPECT_NE(access(log().c_str(), F_OK), 0) << "the log file stays after SIGTERM";
            continue;
        }
        std::string text = logText();
        size_t line = text.find(c.line);
        size_t exiting = text.find("<Uninitialized Job> ********** STARTER exiting ***************");
        ASSERT_NE(line, std::string::npos) << text;
        ASSERT_NE(exiting, std::string::npos) << text;
        EXPECT_LT(line, exiting);
    }

    // The others do nothing without a job manager: the dispatcher goes on until stopped.
    unlink(log().c_str());
    ChildResult r = inChild(log(), [&] {
        Starter s(2);
        return dispatchSignals(s, {SIGCONT, SIGTSTP, SIGUSR1, SIGUSR2});
    });
    ASSERT_TRUE(r.exited) << "signal " << r.status;
    EXPECT_EQ(r.status, 42);
    EXPECT_EQ(logText(), "");
}

// With a job manager every signal but SIGHUP becomes the startd's order; SIGHUP with a step
// becomes a reject order.
TEST_F(StarterHooks, SignalsBecomeOrders)
{
    struct Case {
        int sig;
        const char* order;
    };
    const Case cases[] = {
        {SIGCONT, "resumeOrder"}, {SIGINT, "removeOrder"},   {SIGQUIT, "killOrder"},
        {SIGTERM, "vacateOrder"}, {SIGTSTP, "vacateOrder"},  {SIGUSR1, "suspendOrder"},
        {SIGUSR2, "flushOrder"},
        {SIGHUP, "rejectOrder Starter::handleSighup: Job is assigned to starter."},
    };
    for (const Case& c : cases) {
        unlink(log().c_str());
        ChildResult r = inChild(log(), [&] {
            Starter s(2);
            RecordingMgr mgr;
            s.job_manager = &mgr;
            s.step_id_text = "node1.7.0";
            return dispatchSignals(s, {c.sig});
        });
        ASSERT_TRUE(r.exited) << c.sig << " signal " << r.status;
        EXPECT_EQ(r.status, 42) << c.sig;
        EXPECT_EQ(logText(), std::string("ORDER ") + c.order + "\n") << c.sig;
    }
}

// SIGHUP while waiting for a step without a step id: the configuration is read again and
// the orphan timer restarted.
TEST_F(StarterHooks, SighupWithoutStepRereadsConfiguration)
{
    std::string cfg = tree_.writeFile("etc/Quorv_config", "POLLING_FEQUENCY = 0\n");
    ChildResult r = inChild(log(), [&] {
        setenv("QUORV_CONFIG", cfg.c_str(), 1);
        Starter s(2);
        dispatchSignals(s, {SIGHUP});
        return s.orphan_timer.armed() ? 42 : 1;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 42);
    std::string text = logText();
    size_t invalid = text.find("The \"POLLING_FEQUENCY\" value (0) is not valid.");
    size_t reconfig = text.find("<Uninitialized Job> ********** STARTER reconfig ***********\n");
    ASSERT_NE(invalid, std::string::npos) << text;
    ASSERT_NE(reconfig, std::string::npos) << text;
    EXPECT_LT(invalid, reconfig);
}

TEST_F(StarterHooks, JobLimitTable)
{
    Starter s(2);
    RecordingMgr mgr;
    s.job_manager = &mgr;
    for (int type = -1; type <= 7; type++)
        s.jobLimitExceeded(type);
    const std::vector<std::string> expected = {"hard 0", "soft 1", "hard 2", "soft 3",
                                               "hard 4", "soft 5"};
    EXPECT_EQ(mgr.calls, expected);
    s.job_manager = nullptr;
    s.jobLimitExceeded(1);   // no manager: ignored
}

TEST_F(StarterHooks, OrphanTimerPeriod)
{
    qvtest::CapturePrinter* cap = new qvtest::CapturePrinter(nullptr, true);
    Printer::setDefPrinter(new QvPrinter(cap, D_ALWAYS));
    const char* bad = "The \"POLLING_FEQUENCY\" value (0) is not valid. Using default 5000 "
                      "milliseconds.\n";
    struct Case {
        const char* value;
        bool reported;
    };
    const Case cases[] = {{"0", true}, {"3", false}};
    for (const Case& c : cases) {
        std::string cfg = tree_.writeFile("Quorv_config", std::string("POLLING_FEQUENCY = ") +
                                                              c.value + "\n");
        ASSERT_TRUE(ConfigReader::process().load(cfg.c_str()));
        cap->clear();
        Starter s(2);
        s.enableOrphanTimer();
        EXPECT_TRUE(s.orphan_timer.armed()) << c.value;
        EXPECT_EQ(cap->count(bad), c.reported ? 1 : 0) << c.value << "\n" << cap->text();
        s.orphan_timer.cancel();
    }
    Printer::setDefPrinter(nullptr);
}

// A parent other than the one recorded at start: the starter is orphaned, logs 2539-452,
// removes its log file and exits 0. Its own parent: it re-arms the timer and stays.
TEST_F(StarterHooks, OrphanCheck)
{
    ChildResult r = inChild(log(), [&] {
        Starter s(2);
        s.log_file_name = log().c_str();
        s.start_parent = getppid() + 100000;
        s.check_orphan();
        return 42;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(access(log().c_str(), F_OK), 0);

    r = inChild(log(), [&] {
        Starter s(2);
        s.log_file_name = log().c_str();
        s.check_orphan();
        int armed = s.orphan_timer.armed();
        s.orphan_timer.cancel();
        return armed ? 42 : 1;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 42);
    EXPECT_EQ(logText().find("orphaned"), std::string::npos) << logText();
}

TEST_F(StarterHooks, CoreDumpHandlerWritesToLog)
{
    std::string dir = tree_.mkdir("core");
    ChildResult r = inChild(log(), [&] {
        Starter s(2);
        s.core_dir = dir.c_str();
        s.setCoreDumpHandlers();
        raise(SIGSEGV);
        return 1;
    });
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.status, SIGSEGV);
    // The first line; a line about the dump directory may follow.
    EXPECT_EQ(logText().rfind("SIGNAL 11 .. performing coredump to /tmp.\n", 0), 0u) << logText();
}

// The full switch to the daemon account: done for qvdaemon; refused (-1, the identity kept)
// for an account that cannot be looked up.
TEST_F(StarterHooks, SetQuorvUid)
{
    QV_SKIP_UNLESS_DAEMON_USER();
    qvtest::TestUser daemon;
    ASSERT_TRUE(qvtest::daemonUser(daemon));
    ChildResult r = inChild(log(), [&] {
        Starter s(2);
        s.daemon_user_name = "qvdaemon";
        if (s.setQuorvUid() != 0)
            return 1;
        return getuid() == daemon.uid && geteuid() == daemon.uid && getgid() == daemon.gid ? 42 : 2;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 42);

    r = inChild(log(), [&] {
        Starter s(2);
        s.daemon_user_name = "no-such-account-here";
        if (s.setQuorvUid() != -1)
            return 1;
        return getuid() == 0 && geteuid() == 0 ? 42 : 2;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 42);
    EXPECT_NE(logText().find("2539-493 Unable to set_user_ruid"), std::string::npos) << logText();
}

// The guarded log never writes through a symbolic link nor into another owner's file.
TEST_F(StarterHooks, GuardedLogRefusesLinksAndStrangers)
{
    std::string target = tree_.writeFile("target", "");
    std::string link = tree_.sub("linked.log");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    QvLogFile linked(link.c_str(), 0, 0);
    linked.setGuard(0640, geteuid());
    EXPECT_EQ(linked.open(nullptr), -1);
    EXPECT_EQ(qvtest::readFile(target), "");

    std::string own = tree_.sub("own.log");
    QvLogFile mine(own.c_str(), 0, 0);
    mine.setGuard(0640, geteuid());
    ASSERT_EQ(mine.open(nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~[] { mode_t m = umask(0); umask(m); return m; }());

    QvLogFile stranger(own.c_str(), 0, 0);
    stranger.setGuard(0640, geteuid() + 1);
    EXPECT_EQ(stranger.open(nullptr), -1);
}

// exit in a forked child closes descriptors only: the parent's socket file stays; the
// process that made the starter removes it.
TEST_F(StarterHooks, ExitInForkedChildLeavesParentFiles)
{
    std::string sock = tree_.writeFile("comm/.1_startd_sun", "");
    {
        Starter parent(2);
        parent.startd_socket_path = sock.c_str();
        ChildResult r = inChild(log(), [&] {
            parent.exit(1);
            return 42;
        });
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(access(sock.c_str(), F_OK), 0) << "a child removed its parent's socket file";
    }
    ChildResult r = inChild(log(), [&] {
        Starter own(2);
        own.startd_socket_path = sock.c_str();
        own.exit(3);
        return 42;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(access(sock.c_str(), F_OK), 0);
}

// The step of the SendJob reply is taken as sent; any other step is checked.
class RoutedTransaction : public TransAction {
public:
    explicit RoutedTransaction(unsigned int flag) : flag_(flag) {}
    unsigned int routeFlag() override { return flag_; }
    void do_command() override {}

private:
    unsigned int flag_;
};

TEST_F(StarterHooks, StepFromSendJobReplyIsAccepted)
{
    Step* step = StarterStep::createStarterStep();
    ASSERT_NE(dynamic_cast<StarterStep*>(step), nullptr);
    Thread* self = Thread::self();
    struct Case {
        unsigned int flag;
        int expected;
    };
    const Case cases[] = {{0x54000058u, 1}, {0x45000080u, 0}, {0x54000059u, 0}};
    for (const Case& c : cases) {
        RoutedTransaction t(c.flag);
        self->set_origin(&t, nullptr, nullptr);
        EXPECT_EQ(step->verify_content(), c.expected) << std::hex << c.flag;
        self->clear_origin();
    }
    EXPECT_EQ(step->verify_content(), 0);   // no transaction: the library's check (no id)
    delete step;
}

}  // namespace
