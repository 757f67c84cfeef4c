// The status manager in a forked child running the starter's objects: its reports reach
// qvpeer playing the startd on the Unix path; its state changes and messages are printed
// to the log; the status file it writes is read back by restore and by python3's xdrlib.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "environment.h"
#include "job_mgr.h"
#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/base/printer.h"
#include "qvapi/config_reader.h"
#include "qvapi/dispatcher.h"
#include "qvapi/status.h"
#include "qvapi/status_file.h"
#include "qvapi/step_parts.h"
#include "qvtest/child_process.h"
#include "qvtest/forked_child.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "qvtest/wait.h"
#include "starter.h"
#include "starter_process.h"
#include "status_mgr.h"

namespace {

// Steps built by makeStep are driven through StatusMgr calls in forked children, and the parent
// compares the resulting states, messages and reports with tables of expected text. withStarter
// supplies the Starter and local machine those calls rely on; the tests of the status file alone
// do without it, and two of them run in the test process itself. A StatusMgr may be given a null
// step, status file or job manager when a test does not use that side. The order of calls matters
// throughout: a step is initialized before its state changes, and its tasks are started before
// they complete.
const qv_mask_t kMask = D_ALWAYS | D_STARTER | D_FULLDEBUG;

using qvtest::waitChild;

// A step of one node on machine "node1" with one task of n instances.
Step* makeStep(const char* id, int n, QvMachine* machine)
{
    // The caller gets the step with one reference and must give it back with rel_ref. The machine
    // name "node1" is used for the node and for each instance, matching the machine that
    // withStarter makes local.
    Step* step = Step::allocate();
    step->get_ref(nullptr);
    step->step_id = id;
    step->addMachine(machine, 1);
    Node* node = new Node();
    node->name = "node1";
    Task* task = new Task();
    task->type = 1;
    task->instance_count = n;
    for (int i = 0; i < n; i++) {
        TaskInstance* ti = new TaskInstance();
        ti->index = i;
        ti->machine_name = "node1";
        // A fresh null link for each insertion; insert_last is called with it and the position it
        // may hold is not used again.
        UiLink<TaskInstance>* c = nullptr;
        task->instances.insert_last(ti, c);
    }
    UiLink<Task>* tc = nullptr;
    node->tasks.insert_last(task, tc);
    UiLink<Node>* nc = nullptr;
    step->nodes.insert_last(node, nc);
    return step;
}

// Follows the first node and its first task, which is all makeStep builds. The index counts from
// 0: for i = 1 the loop calls next twice and returns the second instance. i must be below the
// instance count.
TaskInstance* instance(Step* step, int i)
{
    UiLink<Node>* nc = nullptr;
    Node* n = step->nodes.list.next(nc);
    UiLink<Task>* tc = nullptr;
    Task* t = n->tasks.list.next(tc);
    UiLink<TaskInstance>* ic = nullptr;
    TaskInstance* ti = nullptr;
    for (int k = 0; k <= i; k++)
        ti = t->instances.list.next(ic);
    return ti;
}

// Joins the states with single blanks and none at the end, so two removed tasks give "5 5". n must
// not exceed the step's instance count.
std::string taskStates(Step* step, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += std::to_string(instance(step, i)->state) + (i + 1 < n ? " " : "");
    return s;
}

// The test switches current from one step's manager to the next, so one job manager can serve
// several steps in turn. It does not own what it points to.
class Mgr : public JobMgr {
public:
    StatusMgr* statusMgr() override { return current; }
    StatusMgr* current = nullptr;
};

class StatusMgrUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_ROOT();
        comm_ = tree_.mkdir("comm");
        exec_ = tree_.mkdir("execute");
        // node1 is a machine of the administration file: qvpeer finds it when it reads a step.
        std::string admin = tree_.writeFile("etc/admin", "node1: type = machine\n");
        // The prolog path is needed for the text of messages alone; no test starts it, so the file
        // need not exist.
        config_ = tree_.writeFile("etc/Quorv_config", "COMM = " + comm_ + "\nEXECUTE = " + exec_ +
                                                          "\nJOB_PROLOG = /site/prolog\nADMIN_FILE = " + admin + "\n");
    }
    std::string log() const { return tree_.sub("StarterLog"); }

    qvtest::TempTree tree_{"status-mgr-unit"};
    std::string comm_, exec_, config_;
};

// Runs body with a starter whose local machine is node1.
int withStarter(const std::function<int(Starter&, QvMachine*)>& body)
{
    // The Starter lives on this stack frame until body returns, so steps and managers made inside
    // body must be finished with by then.
    GyrfalUid = geteuid();
    GyrfalGid = getegid();
    Starter s(2);
    // This static id prefixes the log lines, which is why the expected texts begin with node1.0.0
    // although the steps under test are named node1.1.0 and so on.
    Starter::step_id = "node1.0.0";
    s.program_name = "Quorv_starter";
    // The key serves for the lookup of the machine and is discarded right after it.
    Element* key = Element::allocate_string("node1");
    QvMachine* m = QvMachine::allocate(*key);
    Element::discard(key);
    s.local_machine = m;
    return body(s, m);
}

// What the startd is sent, in order, and what stays local.
TEST_F(StatusMgrUnit, ReportsToStartd)
{
    // Checked here and not in SetUp because the other tests of this fixture work without qvpeer.
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    std::string path = comm_ + "/.startd_sun";
    // Must equal the number of entries in want below. Each report uses up one script entry, so a
    // new reported state needs a change in both places.
    const int sends = 9;
    std::string script;
    for (int i = 0; i < sends; i++)
        script += "code 63\nread-status\nint 1\neor\n";
    std::string s = tree_.writeFile("startd.txt", script);
    qvtest::LaunchOptions o;
    o.argv = {qvtest::binPath("qvpeer"), "--kind", "2", "--listen-unix", path, s};
    o.env["QUORV_CONFIG"] = config_;
    o.stdoutPath = tree_.sub("startd.out");
    qvtest::ChildProcess peer;
    ASSERT_TRUE(peer.start(o));
    // The first report must find a listening peer, or it would fail and be retried.
    ASSERT_TRUE(qvtest::waitFor([&] { return peer.stdoutText().find("ready") != std::string::npos; }));

    pid_t child = qvtest::forkLoggedChild(log(), config_, kMask, [&] {
        return withStarter([&](Starter&, QvMachine* m) {
            Mgr mgr;
            // One instance: Set Up, Running Confirmed, Completed with exit code 3.
            Step* a = makeStep("node1.1.0", 1, m);
            StatusMgr sa(a, nullptr, &mgr);
            mgr.current = &sa;
            sa.stepInitialization();
            if (sa.setupComplete() != 0)
                return 3;
            dprintfx(D_ALWAYS | D_NOHEADER, "TASKS A %s\n", taskStates(a, 1).c_str());
            // The step has one instance, so starting it means all tasks run, and the state goes
            // straight to 4 without passing 3.
            sa.taskStarted(instance(a, 0));
            TaskProcess p;
            p.instance = instance(a, 0);
            p.executable = "/bin/exe";
            // A wait status keeps the exit code in its second byte: 3 << 8 is 768, which the
            // message must turn back into "exit code of 3".
            p.wait_status = 3 << 8;
            sa.masterTaskCompleted(&p);
            sa.stepComplete();
            // Two instances: one of two running; preemption; suspension; remove while
            // preempted.
            Step* b = makeStep("node1.2.0", 2, m);
            // Starting one of two tasks gives 3, and neither ready call moves it on. The
            // preemption reports 18, the change to 4 waits and is reported at its end, and the
            // second preemption reports 18 again. Suspension and resumption add no report. With
            // the removal the startd sees 2, 3, 18, 4, 18, 13 for this step.
            StatusMgr sb(b, nullptr, &mgr);
            mgr.current = &sb;
            sb.stepInitialization();
            sb.setupComplete();
            sb.taskStarted(instance(b, 0));
            sb.readyTasks();
            dprintfx(D_ALWAYS | D_NOHEADER, "READY %d\n", sb.state);
            sb.readyMpichTasks();
            dprintfx(D_ALWAYS | D_NOHEADER, "READYMPICH %d\n", sb.state);
            sb.stepPreempt();
            // While preempted a change is remembered for the end of the preemption.
            sb.changeStepState(4);
            sb.stepUnpreempt();
            sb.stepSuspended();
            // The repeated call shows that suspending a suspended step does not overwrite the
            // state to return to: after the resume it is 4, not the suspended state.
            sb.stepSuspended();
            sb.stepResumed();
            dprintfx(D_ALWAYS | D_NOHEADER, "RESUMED %d\n", sb.state);
            sb.stepPreempt();
            // The step ends while it is preempted; the state must become 13 at once and both tasks
            // 5, including the second one, which was never started.
            sb.stepTerminated(13);
            dprintfx(D_ALWAYS | D_NOHEADER, "TERMINATED %d tasks %s\n", sb.state, taskStates(b, 2).c_str());
            sb.stepComplete();
            a->rel_ref(nullptr);
            b->rel_ref(nullptr);
            return 0;
        });
    });
    // The child is waited for first, but its result is checked after the peer has ended, so a
    // failure can show the output of both.
    int rc = waitChild(child);
    ASSERT_TRUE(peer.wait()) << peer.stdoutText();
    ASSERT_EQ(rc, 0) << qvtest::tailFile(log()) << peer.stdoutText();
    std::string out = peer.stdoutText();
    EXPECT_EQ(peer.exitCode(), 0) << out << qvtest::tailFile(log());
    // Step id and state in the order of arrival, so a report that is missing, doubled or out of
    // order fails.
    const std::vector<std::string> want = {
        "node1.1.0 2", "node1.1.0 4", "node1.1.0 11", "node1.2.0 2", "node1.2.0 3",
        "node1.2.0 18", "node1.2.0 4", "node1.2.0 18", "node1.2.0 13"};
    std::vector<std::string> got;
    std::string stepId;
    // The peer prints the step id on one line and the state on a later one, so the id is kept
    // until its state comes. 12 and 13 are the lengths of the two prefixes; the state runs to the
    // next blank. A last line without a newline is taken to the end of the text.
    for (size_t p = 0; p < out.size();) {
        size_t e = out.find('\n', p);
        std::string line = out.substr(p, e - p);
        p = e == std::string::npos ? out.size() : e + 1;
        if (line.rfind("status step ", 0) == 0)
            stepId = line.substr(12);
        else if (line.rfind("status state ", 0) == 0)
            got.push_back(stepId + " " + line.substr(13, line.find(' ', 13) - 13));
    }
    EXPECT_EQ(got, want) << out;
    EXPECT_NE(out.find("status message Quorv_starter: The program, /bin/exe, exited normally and returned an "
                       "exit code of 3."),
              std::string::npos)
        << out;
    std::string text = qvtest::readFile(log());
    for (const char* line : {"TASKS A 1\n", "READY 3\n", "READYMPICH 3\n", "RESUMED 4\n", "TERMINATED 13 tasks 5 5\n",
                             "node1.0.0 Step is in preempted state. Previous status changed from Running to Running Confirmed.",
                             "node1.0.0 Step is in preempted state. Previous status changed from Running Confirmed to Removed.",
                             "node1.0.0 Step status changed from Running Confirmed to Completed."})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// Ends of master tasks and prologs without reports: the state, the message and its level.
TEST_F(StatusMgrUnit, TaskAndPrologEnds)
{
    pid_t child = qvtest::forkLoggedChild(log(), config_, kMask, [&] {
        return withStarter([&](Starter&, QvMachine* m) {
            // wait_status is a raw wait status: a bare number below 128 means the process was
            // killed by that signal, here 24 for SIGXCPU and 25 for SIGXFSZ on Linux.
            struct Case {
                const char* name;
                int wait_status;
                int soft_signalled;
            };
            // The first two cases share signal 24 and differ in whether the starter itself had
            // noted the soft limit. If it had, the step counts as removed (13, task 5) with the
            // given reason; if not, it counts as completed (11, task 3) with a text built from the
            // limits.
            const Case cases[] = {{"xcpu-enforced", 24, 1}, {"xcpu", 24, 0}, {"xfsz", 25, 0}, {"kill", 9, 0},
                                  {"segv", 11, 0}};
            for (const Case& c : cases) {
                Step* st = makeStep("node1.3.0", 1, m);
                // Four different values, so a message that mixed up soft with hard, or cpu with
                // file, would not match.
                st->stepVars().cpu_limit.soft = 10;
                st->stepVars().cpu_limit.hard = 20;
                st->stepVars().file_limit.soft = 30;
                st->stepVars().file_limit.hard = 40;
                StatusMgr sm(st, nullptr, nullptr);
                sm.stepInitialization();
                sm.changeStepState(4);
                sm.taskStarted(instance(st, 0));
                string why("cpu limit");
                // Has to come before masterTaskCompleted, which decides between removed and
                // completed by what was noted here.
                if (c.soft_signalled)
                    sm.softLimitExceeded(why, 1);
                TaskProcess p;
                p.instance = instance(st, 0);
                p.executable = "/bin/exe";
                p.wait_status = c.wait_status;
                sm.masterTaskCompleted(&p);
                Status* rec = sm.statusRec();
                // The closing bar marks the end of the message, so text added after the expected
                // words fails, and an empty message shows as "message |".
                dprintfx(D_ALWAYS | D_NOHEADER, "CASE %s %d %d level %d message %s|\n", c.name, sm.state,
                         instance(st, 0)->state, rec->message_level, rec->message.data());
                st->rel_ref(nullptr);
            }
            struct Prolog {
                const char* name;
                int wait_status;
            };
            // As wait statuses: 1 << 8 is an exit with 1, 9 is a death by signal 9, and 0 is
            // success.
            const Prolog prologs[] = {{"exit1", 1 << 8}, {"signal", 9}, {"ok", 0}};
            for (const Prolog& c : prologs) {
                Step* st = makeStep("node1.4.0", 1, m);
                StatusMgr sm(st, nullptr, nullptr);
                sm.stepInitialization();
                sm.changeStepState(2);
                Environment env;
                StarterProcess p(StarterProcess::PROLOG_PROCESS);
                p.wait_status = c.wait_status;
                // The result is 1 when the job may go on and 0 when the prolog failed. Success
                // leaves the state at 2, failure sets 13. In each case the epilog environment gets
                // the raw wait status, so an exit with 1 appears there as 256 and not as 1.
                int rc = sm.prologComplete(&p, &env);
                dprintfx(D_ALWAYS | D_NOHEADER, "PROLOG %s rc %d state %d env %s message %s|\n", c.name, rc,
                         sm.state, env.epilogVars.size() > 0 ? env.epilogVars[0].data() : "",
                         sm.statusRec()->message.data());
                st->rel_ref(nullptr);
            }
            return 0;
        });
    });
    ASSERT_EQ(waitChild(child), 0) << qvtest::tailFile(log());
    std::string text = qvtest::readFile(log());
    // A kill by signal 9 is the one task end here that leaves an empty message at level 0; the
    // others explain themselves at level 2. The third entry is the log's own line about the cpu
    // limit, apart from the message in the status record.
    const char* const want[] = {
        "CASE xcpu-enforced 13 5 level 2 message cpu limit|",
        "CASE xcpu 11 3 level 2 message Quorv_starter: Soft cpu limit exceeded. Soft limit 10, Hard limit 20\n|",
        "node1.0.0 Soft cpu limit exceeded. Soft limit 10, Hard limit 20",
        "CASE xfsz 11 3 level 2 message Quorv_starter: Soft file limit exceeded. Soft limit 30, Hard limit 40\n|",
        "CASE kill 11 3 level 0 message |",
        "CASE segv 11 3 level 2 message Quorv_starter: The program, /bin/exe, terminated with a signal 11.\n|",
        "PROLOG exit1 rc 0 state 13 env QUORV_PROLOG_EXIT_CODE=256 message Quorv_starter: The prolog program, "
        "/site/prolog, exited with an exit status of 1.\n|",
        "PROLOG signal rc 0 state 13 env QUORV_PROLOG_EXIT_CODE=9 message Quorv_starter: The prolog program, "
        "/site/prolog, terminated with a signal 9.\n|",
        "PROLOG ok rc 1 state 2 env QUORV_PROLOG_EXIT_CODE=0 message |",
    };
    for (const char* w : want)
        EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
}

// Suspend and resume orders while no child of the step is alive (as between the set-up and
// the start order of a parallel step's master): only the state changes, nothing is signalled.
TEST_F(StatusMgrUnit, SuspendAndResumeWithNoProcesses)
{
    pid_t child = qvtest::forkLoggedChild(log(), config_, kMask, [&] {
        return withStarter([&](Starter&, QvMachine* m) {
            Step* st = makeStep("node1.5.0", 1, m);
            StatusMgr sm(st, nullptr, nullptr);
            Mgr mgr;
            // suspendOrder and resumeOrder are the real JobMgr methods and find the status manager
            // through this base field; current stays null in this test.
            mgr.statusMgr_ = &sm;
            sm.stepInitialization();
            // A state reached before any task runs. The resume must bring back this very state, 2,
            // rather than a running one.
            sm.changeStepState(MACHINE_SET_UP);
            mgr.suspendOrder();
            dprintfx(D_ALWAYS | D_NOHEADER, "SUSPENDED %d\n", sm.state);
            mgr.resumeOrder();
            dprintfx(D_ALWAYS | D_NOHEADER, "RESUMED %d\n", sm.state);
            // sm lives on the stack, so the pointer is taken back before the manager is destroyed
            // and its destructor has nothing to act on.
            mgr.statusMgr_ = nullptr;
            st->rel_ref(nullptr);
            return 0;
        });
    });
    ASSERT_EQ(waitChild(child), 0) << qvtest::tailFile(log());
    std::string text = qvtest::readFile(log());
    for (const char* w : {"node1.0.0 Suspending step with no active processes, state is Set Up.", "SUSPENDED 5\n",
                          "node1.0.0 Resuming step with no active processes, state is Suspended.", "RESUMED 2\n"})
        EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
    // With no child alive there is no process to signal, so even an attempt to do so would be an
    // error.
    EXPECT_EQ(text.find("Sending signal"), std::string::npos) << text;
}

// The records a step saves, restored in order; the file read by an independent XDR reader.
TEST_F(StatusMgrUnit, StatusFileRecords)
{
    // Shows the record layout: two integers, the code and the type, then the value. Type 2 is a
    // string with its length, type 3 a pair of integers, anything else one integer. The loop runs
    // to the end of the file, so a cut record raises an error and the script's exit code gives it
    // away.
    std::string reader = tree_.writeFile("read.py",
        "import sys, xdrlib\n"
        "u = xdrlib.Unpacker(open(sys.argv[1], 'rb').read())\n"
        "while u.get_position() < len(u.get_buffer()):\n"
        "    code, typ = u.unpack_int(), u.unpack_int()\n"
        "    if typ == 2: v = u.unpack_opaque().decode()\n"
        "    elif typ == 3: v = '%d/%d' % (u.unpack_int(), u.unpack_int())\n"
        "    else: v = str(u.unpack_int())\n"
        "    print(code, typ, v)\n");
    pid_t child = qvtest::forkLoggedChild(log(), config_, kMask, [&] {
        GyrfalUid = geteuid();
        GyrfalGid = getegid();
        StatusFile f(string(exec_.c_str()), string("node1.5.0"), geteuid(), getegid());
        // No step is needed, since the calls below set flags and write them to the file.
        StatusMgr sm(nullptr, &f, nullptr);
        sm.prologProcessingStarted();
        sm.runUeEpilog(0);
        // The adapters become 5, 7, 5 and the windows 10, 11, 12, paired by position. The third
        // argument 5 selects the adapter, so 10/5 and 12/5 are saved and 11/7 is left out.
        SimpleVector<int> adapters, windows;
        for (int i = 0; i < 3; i++) {
            adapters.insert(i == 1 ? 7 : 5);
            windows.insert(10 + i);
        }
        sm.switchTableLoaded(adapters, windows, 5);
        sm.rsetAllocated(string("rset.a"));
        // Two interfaces mounted: record 29 once, record 110 for each name.
        string vip1("vip1"), vip2("vip2");
        sm.vipInterfaceMounted(vip1);
        sm.vipInterfaceMounted(vip2);
        sm.saveScheddHost(string("schedd2"));
        // Saves code 9 a second time. The file keeps both records, 0 and then 1, and restore must
        // take the later one, so the flag reads 1.
        sm.runUeEpilog(1);
        Environment env;
        env.setPrologExitStatus(256, &f);
        // A new manager on the same file, so all it knows after restore has come from the records
        // and not from memory.
        StatusMgr back(nullptr, &f, nullptr);
        int rc = back.restore();
        std::string w;
        // Each pair is followed by a blank, which explains the two blanks before "rset" in the
        // expected line.
        for (int i = 0; i < back.adapterWindows.size(); i++)
            w += std::to_string(back.adapterWindows[i].window) + "/" + std::to_string(back.adapterWindows[i].adapter) + " ";
        dprintfx(D_ALWAYS | D_NOHEADER, "RESTORE rc %d flags %d %d %d %d %d windows %s rset %s vips %d %s %s\n", rc,
                 back.runEpilogFlag, back.runUeEpilogFlag, back.switchTablesLoaded, back.rsetAllocatedFlag,
                 back.vipMounted, w.c_str(), back.rsetName.data(), back.vipInterfaces.size(),
                 back.vipInterfaces.size() > 1 ? back.vipInterfaces[0].data() : "", back.vipInterfaces.size() > 1 ? back.vipInterfaces[1].data() : "");
        // A flag never saved reads as clear; the list behind it is not read.
        StatusFile g(string(exec_.c_str()), string("node1.6.0"), geteuid(), getegid());
        // Code 29, the flag for mounted interfaces, is left out on purpose while a name is stored
        // under 110. Restore must succeed with the flag clear and an empty list.
        g.save(8, 1);
        g.save(110, string("stray"));
        StatusMgr partial(nullptr, &g, nullptr);
        int prc = partial.restore();
        dprintfx(D_ALWAYS | D_NOHEADER, "PARTIAL rc %d flag %d %d %d %d\n", prc, partial.runEpilogFlag,
                 partial.runUeEpilogFlag, partial.vipMounted, partial.vipInterfaces.size());
        return 0;
    });
    ASSERT_EQ(waitChild(child), 0) << qvtest::tailFile(log());
    std::string text = qvtest::readFile(log());
    EXPECT_NE(text.find("RESTORE rc 0 flags 1 1 1 1 1 windows 10/5 12/5  rset rset.a vips 2 vip1 vip2\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("PARTIAL rc 0 flag 1 0 0 0\n"), std::string::npos) << text;
    // The file is named after the step and sits in a .status directory below the execute
    // directory; both are closed to everyone but their owner.
    std::string file = exec_ + "/.status/node1.5.0";
    struct stat st;
    ASSERT_EQ(lstat((exec_ + "/.status").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    qvtest::LaunchOptions o;
    // The -W ignore option silences Python's deprecation warning for xdrlib.
    o.argv = {"/usr/bin/python3", "-W", "ignore", reader, file};
    o.stdoutPath = tree_.sub("read.out");
    ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(30)), 0);
    // The records stand in the order of the calls that saved them, one for each save and with none
    // rewritten: the second code 9 record is near the end, and the first is still in its place.
    EXPECT_EQ(qvtest::readFile(o.stdoutPath),
              "8 1 1\n9 1 0\n10 1 1\n104 3 10/5\n104 3 12/5\n25 1 1\n106 2 rset.a\n29 1 1\n110 2 vip1\n"
              "110 2 vip2\n107 2 schedd2\n9 1 1\n103 2 QUORV_PROLOG_EXIT_CODE=256\n");
}

// Unsafe places and damaged files are refused with a clear text.
TEST_F(StatusMgrUnit, StatusFileRefusals)
{
    // prepare runs on an empty directory before the first save, and saves tells whether that save
    // is expected to succeed. When it is, the file is spoiled afterwards and the error is expected
    // from restore instead.
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> prepare;
        bool saves;
        const char* error;
    };
    // The first three cases spoil the place before any file exists, so save itself must refuse.
    // The last two prepare nothing, because what they break is the file that a good save has made.
    const std::vector<Case> cases = {
        {"group-writable directory", [](const std::string& d) { mkdir((d + "/.status").c_str(), 0770); }, false,
         "is refused: it must be a directory of the daemon account"},
        {"directory is a symlink", [](const std::string& d) { (void)symlink("/tmp", (d + "/.status").c_str()); },
         false, "is refused: it must be a directory of the daemon account"},
        {"file is a symlink",
         [](const std::string& d) {
             mkdir((d + "/.status").c_str(), 0700);
             (void)symlink("/etc/hostname", (d + "/.status/s").c_str());
         },
         false, "Cannot open the status file"},
        {"two links", [](const std::string&) {}, true, "is refused: it must be a regular file of the daemon account"},
        {"damaged", [](const std::string&) {}, true, "is damaged at offset"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A directory of its own for each case, so one case's links and modes do not affect the
        // next.
        std::string dir = tree_.mkdir("refusal" + std::to_string(++n));
        c.prepare(dir);
        StatusFile f(string(dir.c_str()), string("s"), geteuid(), getegid());
        int rc = f.save(8, 1);
        EXPECT_EQ(rc == 0, c.saves) << c.name << ": " << f.error().data();
        if (rc == 0) {
            std::string file = dir + "/.status/s";
            if (std::string(c.name) == "two links") {
                // A second hard link gives the file a link count of 2; a regular file reachable
                // under another name is refused.
                ASSERT_EQ(link(file.c_str(), (dir + "/.status/other").c_str()), 0);
            } else {
                FILE* fp = fopen(file.c_str(), "ab");
                fputs("\0\0\0\x09\0\0", fp);
                // Six bytes are less than the eight that the code and type of a record take, so
                // the file now ends in the middle of a header.
                fwrite("\0\0\0\x09\0\0", 1, 6, fp);
                fclose(fp);
            }
            int v = 0;
            // The record for code 8 is whole in both cases, yet the restore fails: a file that is
            // refused or damaged yields nothing, not even its good part.
            EXPECT_EQ(f.restore(8, v), 1) << c.name;
        }
        EXPECT_NE(std::string(f.error().data()).find(c.error), std::string::npos) << c.name << ": " << f.error().data();
    }
}

// The file stays open between saves; one removed meanwhile is made again at the next save,
// through the same checks as the first one, and a sync never fails on a removed file.
TEST_F(StatusMgrUnit, StatusFileRemovedBetweenSaves)
{
    // Save, sync and restore all go through one StatusFile object, so the test follows what it
    // does with a descriptor whose file has lost its name.
    std::string dir = tree_.mkdir("removed");
    std::string file = dir + "/.status/s";
    StatusFile f(string(dir.c_str()), string("s"), geteuid(), getegid());
    ASSERT_EQ(f.save(8, 1), 0) << f.error().data();
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_EQ(f.sync(), 0) << f.error().data();
    // Writing on through the old descriptor would succeed but leave nothing under the name, so the
    // save has to notice the loss and create the file again.
    ASSERT_EQ(f.save(9, 2), 0) << f.error().data();
    ASSERT_EQ(f.sync(), 0) << f.error().data();
    int v = 0;
    EXPECT_EQ(f.restore(9, v), 0) << f.error().data();
    EXPECT_EQ(v, 2);
    // Code 8 was in the removed file and is not carried over, so it is reported as absent while
    // code 9 reads back as 2.
    EXPECT_EQ(f.restore(8, v), 1);
    // Removed and replaced by a link to another file: the next save refuses it.
    ASSERT_EQ(unlink(file.c_str()), 0);
    std::string other = tree_.writeFile("other", "");
    ASSERT_EQ(symlink(other.c_str(), file.c_str()), 0);
    // The name now leads to another file. Making the file again must not follow the link, so the
    // save fails, although the object had been saving without trouble until then.
    EXPECT_EQ(f.save(10, 3), 1);
    EXPECT_NE(std::string(f.error().data()).find("Cannot open the status file"), std::string::npos)
        << f.error().data();
    // The link's target is still empty, so the refusal came before anything was written through
    // it.
    EXPECT_EQ(qvtest::readFile(other), "");
}

} // namespace
