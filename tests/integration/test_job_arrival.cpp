// Job arrival over real sockets: qvsubmit against Quorv_schedd with the passive central
// manager. A two-step job is spooled and reported; a cut connection, an owner who is not the
// caller, a job number the schedd did not hand out and a reused one are refused and leave
// nothing behind; job numbers keep growing across a SIGKILL; an unreachable central manager
// makes the report give up and queue a ResetCM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "job_step.h"
#include "qvapi/base/names.h"
#include "qvapi/credential.h"
#include "qv_machine.h"
#include "qvapi/job_queue.h"
#include "qvapi/net_file.h"
#include "qvapi/peer_identity.h"
#include "qvapi/net_framework.h"
#include "qvapi/step_parts.h"
#include "qvtest/cluster.h"
#include "qvtest/support.h"
#include "stream.h"

namespace {

std::string jobFile(int key, const std::string& suffix)
{
    char buf[64];
    snprintf(buf, sizeof buf, "job%06d%s", key, suffix.c_str());
    return buf;
}

// The job numbers in the job queue at path (the schedd must not be running).
std::set<int> storedJobs(const std::string& path)
{
    std::set<int> keys;
    JobQueue q(path.c_str(), O_RDWR, 0600, nullptr, nullptr);
    q.scanJobs(
        [](SpoolJobRecord& r, void* arg) {
            static_cast<std::set<int>*>(arg)->insert(r.key);
            return 0;
        },
        &keys);
    return keys;
}

class JobArrival : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
        qvtest::ClusterOptions co;
        co.localConfig = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_QUEUE\n";
        co.extraDirs = {"work"};
        co.cwd = "work";
        co.separateStderr = true;
        std::string err;
        ASSERT_TRUE(cluster_.prepare(co, &err)) << err;
        addr_ = cluster_.address();
        exe1_ = tree_.writeFile("work/exe1.sh", "#!/bin/sh\necho one\n", 0755);
        std::string big(200000, 'x');
        exe2_ = tree_.writeFile("work/exe2.sh", "#!/bin/sh\n# " + big + "\necho two\n", 0755);
        jcf_ = tree_.writeFile("work/job.cmd",
                               "# @ job_name = twostep\n"
                               "# @ executable = exe1.sh\n"
                               "# @ class = small\n"
                               "# @ queue\n"
                               "# @ executable = exe2.sh\n"
                               "# @ queue\n"
                               "echo the script\n");
    }

    qvtest::LaunchOptions options(const std::string& program, const std::string& out)
    {
        return cluster_.launch(program, out);
    }

    void startCm()
    {
        std::string why;
        ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
    }

    void startSchedd(int starts = 1)
    {
        std::string why;
        ASSERT_TRUE(cluster_.startSchedd(&why, starts)) << why;
        // The stream listener answers once the start-up is through.
        ASSERT_TRUE(qvtest::waitFor([&] {
            QvConnection c;
            return connect(c) != 0;
        })) << qvtest::tailFile(scheddLog());
    }

    // Runs qvsubmit on the job command file; its exit code, stdout in *out.
    int submit(const std::string& file, std::string* out = nullptr)
    {
        static int n = 0;
        std::string name = "submit" + std::to_string(n++) + ".out";
        std::string err;
        qvtest::LaunchOptions o = options("qvsubmit", name);
        o.argv.push_back(file);
        int rc = qvtest::runProgram(o, std::chrono::seconds(60), &err);
        if (out != nullptr)
            *out = qvtest::readFile(tree_.sub(name)) + qvtest::readFile(tree_.sub(name + ".err")) + err;
        return rc;
    }

    // The job number in qvsubmit's success line, or -1.
    static int submittedNumber(const std::string& out)
    {
        std::smatch m;
        std::regex re("qvsubmit: The job \"node1\\.([0-9]+)\" has been submitted\\.");
        return std::regex_search(out, m, re) ? std::stoi(m[1]) : -1;
    }

    int connect(QvConnection& c)
    {
        QvSenderIdentity id;
        id.kind = 1;
        id.machine = "node1";
        id.source_addr = addr_.c_str();
        return c.connectTcp(addr_.c_str(), 9605, QvReceiver{"node1", PEER_KIND_SCHEDD}, 5, id);
    }

    // GetJobid on c: the number (host in *host).
    static int getJobid(QvConnection& c, std::string* host = nullptr)
    {
        QvStream& s = *c.stream();
        if (!c.writeHeader(30, 0x1200001eu) || !s.endofrecord(1))
            return -2;
        s.decode();
        string h;
        int n = -2;
        if (!s.route(h) || !xdr_int(s.xdr(), &n))
            return -2;
        s.skiprecord();
        if (host != nullptr)
            *host = h.data();
        return n;
    }

    // A one-step batch job of owner uid with one executable.
    static Job* makeJob(int number, uid_t owner)
    {
        Job* job = Job::allocate();
        job->get_ref("test");
        Credential* c = new Credential;
        c->fromUid(static_cast<int>(owner));
        c->submitting_host = "node1";
        job->credential(*c);
        job->number = number;
        job->schedd_host = "node1";
        job->id = string::format("node1.%d", number);
        job->job_name = job->id;
        job->executables.insert(string("/bin/true"));
        Step* s = Step::allocate();
        s->number = 0;
        job->addStep(s);
        s->createId();
        return job;
    }

    // Sends JobArrived with job on c and reads the first reply (-1 when none came).
    static int sendJob(QvConnection& c, Job* job)
    {
        QvStream& s = *c.stream();
        if (!c.writeHeader(34, 0x12000022u))
            return -1;
        s.setRouteFlag(0x12000022u);
        Element* e = job;
        if (!s.route(e) || !s.endofrecord(1))
            return -1;
        s.decode();
        int r = -1;
        if (!xdr_int(s.xdr(), &r))
            return -1;
        s.skiprecord();
        return r;
    }

    std::string scheddLog() const { return cluster_.scheddLog(); }
    std::string cmLog() const { return cluster_.cmLog(); }
    std::string spool() const { return cluster_.spool(); }

    std::vector<std::string> spoolFilesOf(int key)
    {
        std::vector<std::string> out;
        for (const std::string& f : qvtest::listDir(spool()))
            if (f.rfind(jobFile(key, "."), 0) == 0)
                out.push_back(f);
        return out;
    }

    qvtest::LocalCluster cluster_{"job-arrival"};
    qvtest::TempTree& tree_ = cluster_.tree();
    qvtest::ChildProcess& schedd_ = cluster_.schedd();
    std::string addr_;
    std::string exe1_, exe2_, jcf_;
};

TEST_F(JobArrival, TwoStepJobIsSpooledAndReportedToTheCentralManager)
{
    startCm();
    startSchedd();
    qvtest::LaunchOptions o = options("qvsubmit", "two.out");
    o.argv.push_back("job.cmd");
    std::string err;
    ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(60), &err), 0)
        << err << qvtest::readFile(tree_.sub("two.out")) << qvtest::readFile(tree_.sub("two.out.err"))
        << qvtest::tailFile(scheddLog(), 40);
    std::string out = qvtest::readFile(tree_.sub("two.out"));
    int n = submittedNumber(out);
    ASSERT_GT(n, 0) << out;
    EXPECT_TRUE(qvtest::fileContains(scheddLog(), "GET_JOBID: Returned jobid " + std::to_string(n) + "."));

    // Both executables and the job command file, as sent, mode 0700; nothing temporary.
    struct Expect {
        std::string name;
        std::string source;
    } files[] = {{jobFile(n, ".ickpt.0"), exe1_}, {jobFile(n, ".ickpt.1"), exe2_}, {jobFile(n, ".jcf"), jcf_}};
    for (const Expect& f : files) {
        SCOPED_TRACE(f.name);
        struct stat st;
        ASSERT_EQ(stat((spool() + "/" + f.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(qvtest::readFile(spool() + "/" + f.name), qvtest::readFile(f.source));
    }
    EXPECT_EQ(spoolFilesOf(n).size(), 3u);
    for (const std::string& f : qvtest::listDir(spool()))
        EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;

    // The report: the job element followed by the ending integer element 9.
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received JobArrived (7) from node1 job node1." + std::to_string(n) +
                                                " ending 9."))
        << qvtest::tailFile(cmLog()) << qvtest::tailFile(scheddLog());
    EXPECT_TRUE(qvtest::fileContains(scheddLog(), "JOB_NEW: Job node1." + std::to_string(n) + " queued to CM."));
}

// The job command file and the first executable in the spool: a file that is its own
// script is kept once (both names on one file); an executable of the same length with other
// bytes is not mistaken for it.
TEST_F(JobArrival, AJobCommandFileThatIsItsOwnScriptIsSpooledOnce)
{
    startCm();
    startSchedd();
    const std::string self = "#!/bin/sh\n# @ job_name = self\n# @ queue\necho self\n";
    const std::string other = "#!/bin/sh\n# @ job_name = othr\n# @ executable = same.sh\n# @ queue\n";
    std::string look = "#!/bin/sh\necho a look-alike of the same length\n";
    look.resize(other.size(), '#');
    look.back() = '\n';
    tree_.writeFile("work/same.sh", look, 0755);
    struct Case {
        const char* name;
        std::string jcf;
        std::string exe;   // the first executable's contents
        bool oneFile;
    } cases[] = {{"self.cmd", self, self, true}, {"other.cmd", other, look, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tree_.writeFile(std::string("work/") + c.name, c.jcf, 0755);
        std::string out;
        ASSERT_EQ(submit(path, &out), 0) << out << qvtest::tailFile(scheddLog(), 30);
        int n = submittedNumber(out);
        ASSERT_GT(n, 0) << out;
        std::string jcf = spool() + "/" + jobFile(n, ".jcf"), exe = spool() + "/" + jobFile(n, ".ickpt.0");
        EXPECT_EQ(qvtest::readFile(jcf), c.jcf);
        EXPECT_EQ(qvtest::readFile(exe), c.exe);
        struct stat js, es;
        ASSERT_EQ(stat(jcf.c_str(), &js), 0);
        ASSERT_EQ(stat(exe.c_str(), &es), 0);
        EXPECT_EQ(js.st_mode & 0777, 0700u);
        EXPECT_EQ(js.st_ino == es.st_ino, c.oneFile);
    }
}

TEST_F(JobArrival, AnOrdinaryUserSubmitsAJobOfTheirOwn)
{
    QV_SKIP_UNLESS_TEST_USER();
    qvtest::TestUser u;
    ASSERT_TRUE(qvtest::testUser(u));
    ASSERT_TRUE(tree_.chownAll(u.uid, u.gid));
    startCm();
    startSchedd();
    qvtest::LaunchOptions o = options("qvsubmit", "user.out");
    o.argv.push_back("job.cmd");
    o.asTestUser = true;
    std::string err;
    ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(60), &err), 0)
        << err << qvtest::readFile(tree_.sub("user.out.err")) << qvtest::tailFile(scheddLog(), 40);
    int n = submittedNumber(qvtest::readFile(tree_.sub("user.out")));
    ASSERT_GT(n, 0);
    EXPECT_EQ(spoolFilesOf(n).size(), 3u);
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "received JobArrived (7) from node1 job node1." + std::to_string(n)));
}

TEST_F(JobArrival, RefusalsLeaveNothingBehindAndNumbersGrowAcrossAKill)
{
    startCm();
    startSchedd();
    std::set<int> handedOut;

    // A connection cut in the middle of an executable: no files, no job.
    int cut = -1;
    {
        QvConnection c;
        ASSERT_TRUE(connect(c)) << c.error().data();
        cut = getJobid(c);
        ASSERT_GT(cut, 0);
        handedOut.insert(cut);
        Job* job = makeJob(cut, getuid());
        EXPECT_EQ(sendJob(c, job), 1) << qvtest::tailFile(scheddLog());
        QvStream& s = *c.stream();
        s.encode();
        long long size = 1 << 20;
        ASSERT_TRUE(s.route(size));
        std::string chunk(64 * 1024, 'z');
        char* p = &chunk[0];
        ASSERT_TRUE(xdr_opaque(s.xdr(), p, static_cast<u_int>(chunk.size())));
        c.close();
        job->rel_ref("test");
    }
    ASSERT_TRUE(qvtest::waitForLog(scheddLog(), "JOB_ARRIVED: Cannot receive executables from request."))
        << qvtest::tailFile(scheddLog());
    EXPECT_TRUE(spoolFilesOf(cut).empty());

    // Owner other than the caller, a number never handed out, a number used twice.
    uid_t other = getuid() == 0 ? 65534 : 0;
    struct Case {
        const char* what;
        bool fresh;       // take a new number first
        int offset;       // added to it
        uid_t owner;
        const char* log;
    } cases[] = {
        {"owner is not the caller", true, 0, other, "failed security validation. Owner is "},
        {"number not handed out", true, 1000, getuid(), "does not have a job number that this schedd handed out"},
        {"number used by an arrival that failed", false, 0, getuid(),
         "does not have a job number that this schedd handed out"},
    };
    int last = cut;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        QvConnection c;
        ASSERT_TRUE(connect(c)) << c.error().data();
        int number = k.fresh ? getJobid(c) : cut;
        ASSERT_GT(number, 0);
        if (k.fresh) {
            EXPECT_GT(number, last);
            last = number;
            handedOut.insert(number);
        }
        int before = qvtest::countInFile(scheddLog(), k.log);
        Job* job = makeJob(number + k.offset, k.owner);
        EXPECT_EQ(sendJob(c, job), 0);
        job->rel_ref("test");
        EXPECT_TRUE(qvtest::waitForLog(scheddLog(), k.log, before + 1)) << qvtest::tailFile(scheddLog());
        EXPECT_TRUE(spoolFilesOf(number + k.offset).empty());
    }

    // One accepted job, then SIGKILL and a restart.
    std::string out;
    ASSERT_EQ(submit(jcf_, &out), 0) << out << qvtest::tailFile(scheddLog(), 40);
    int accepted = submittedNumber(out);
    ASSERT_GT(accepted, last);
    handedOut.insert(accepted);
    {
        // The number of an accepted job cannot be sent again: its spool files stay its own.
        SCOPED_TRACE("number of an accepted job");
        const char* log = "does not have a job number that this schedd handed out";
        int before = qvtest::countInFile(scheddLog(), log);
        QvConnection c;
        ASSERT_TRUE(connect(c)) << c.error().data();
        Job* job = makeJob(accepted, getuid());
        EXPECT_EQ(sendJob(c, job), 0);
        job->rel_ref("test");
        EXPECT_TRUE(qvtest::waitForLog(scheddLog(), log, before + 1)) << qvtest::tailFile(scheddLog());
        EXPECT_EQ(qvtest::readFile(spool() + "/" + jobFile(accepted, ".ickpt.0")), qvtest::readFile(exe1_));
    }
    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    EXPECT_EQ(storedJobs(spool() + "/job_queue"), std::set<int>{accepted});

    startSchedd(2);
    QvConnection c;
    ASSERT_TRUE(connect(c)) << c.error().data();
    int next = getJobid(c);
    EXPECT_GT(next, *handedOut.rbegin());
    c.close();
    schedd_.stop();
    EXPECT_EQ(storedJobs(spool() + "/job_queue").count(accepted), 1u);
}

TEST_F(JobArrival, InteractiveJobSendsNoFilesAndABatchJobNeedsOne)
{
    startCm();
    startSchedd();
    // Interactive: accepted without files.
    qvtest::LaunchOptions o = options("qvsubmit", "inter.out");
    o.argv.insert(o.argv.end(), {"-i", "job.cmd"});
    std::string err;
    ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(60), &err), 0)
        << err << qvtest::readFile(tree_.sub("inter.out.err")) << qvtest::tailFile(scheddLog(), 40);
    int n = submittedNumber(qvtest::readFile(tree_.sub("inter.out")));
    ASSERT_GT(n, 0);
    EXPECT_TRUE(spoolFilesOf(n).empty());
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "received JobArrived (7) from node1 job node1." + std::to_string(n)))
        << qvtest::tailFile(cmLog());

    // Cluster input files that cannot be copied (root's files are not handled by the copying
    // child): the second reply is 2 with the schedd's text, which qvsubmit prints; the job is
    // gone with its files.
    tree_.writeFile("work/cluster.cmd", "# @ executable = exe1.sh\n# @ cluster_input_file = /a/in /b/in\n# @ queue\n");
    std::string out;
    EXPECT_EQ(submit("cluster.cmd", &out), 1) << out;
    EXPECT_NE(out.find("2539-887 The qvuserproxy child process cannot continue on node1."), std::string::npos) << out;
    EXPECT_NE(out.find("files are not handled for the user root"), std::string::npos) << out;
    for (const std::string& f : qvtest::listDir(spool())) {
        EXPECT_EQ(f.find(".ickpt."), std::string::npos) << f;
        EXPECT_EQ(f.find(".jcf"), std::string::npos) << f;
    }

    // A batch job without executables: first 1, then 0 after the files.
    QvConnection c;
    ASSERT_TRUE(connect(c)) << c.error().data();
    int number = getJobid(c);
    ASSERT_GT(number, n);
    Job* job = makeJob(number, getuid());
    job->executables.clear();
    EXPECT_EQ(sendJob(c, job), 1);
    job->rel_ref("test");
    QvStream& s = *c.stream();
    s.decode();
    int second = -1;
    EXPECT_TRUE(xdr_int(s.xdr(), &second));
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "JOB_ARRIVED: Cannot receive executables from request."))
        << qvtest::tailFile(scheddLog());
}

TEST_F(JobArrival, QvsubmitRefusesFilesItCannotSubmit)
{
    // Nothing listens: each of these fails before any connection.
    struct Case {
        const char* what;
        const char* text;
        const char* message;
    } cases[] = {
        {"unknown keyword", "# @ colour = red\n# @ queue\n", "colour"},
        {"no queue statement", "# @ job_name = x\necho hi\n", "no queue statement"},
        {"missing executable", "# @ executable = /nonexistent/prog\n# @ queue\n", "/nonexistent/prog"},
    };
    int i = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string name = "bad" + std::to_string(i++) + ".cmd";
        tree_.writeFile("work/" + name, k.text);
        std::string out;
        EXPECT_EQ(submit(name, &out), 1) << out;
        EXPECT_NE(out.find(k.message), std::string::npos) << out;
        EXPECT_EQ(out.find("has been submitted"), std::string::npos) << out;
    }
}

TEST_F(JobArrival, StarterFetchesTheExecutableOfARecoveredStep)
{
    // A job whose step was given the machine node1, as the job queue keeps it, and its
    // spooled executable; the schedd reads both back at start.
    const int key = 42;
    std::string exe = spool() + "/" + jobFile(key, ".ickpt.0");
    ASSERT_TRUE(qvtest::writeFile(exe, "#!/bin/sh\necho recovered\n" + std::string(70000, 'r'), 0700));
    {
        JobQueue q((spool() + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        Job* job = makeJob(key, getuid());
        UiLink<Step>* cur = nullptr;
        Step* st = job->firstStep(cur);
        Node* n = new Node;
        Task* t = new Task;
        t->type = 1;
        t->task_vars.executable_index = 0;
        UiLink<Task>* tc = nullptr;
        n->tasks.insert_last(t, tc);
        UiLink<Node>* nc = nullptr;
        st->nodes.insert_last(n, nc);
        QvMachine* m = new QvMachine;
        m->name = "node1";
        m->get_ref("test");
        st->addMachine(m, 0);
        job->queue_key = key;
        int stored = q.store(job, 1);
        job->rel_ref("test");
        m->rel_ref("test");
        ASSERT_GE(stored, 0);
    }
    startCm();
    startSchedd();

    auto ask = [&](int kind, const char* step, int* code, const std::string& into) {
        QvConnection c;
        QvSenderIdentity id;
        id.kind = kind;
        id.machine = "node1";
        id.source_addr = addr_.c_str();
        ASSERT_TRUE(c.connectTcp(addr_.c_str(), 9605, QvReceiver{"node1", PEER_KIND_SCHEDD}, 5, id)) << c.error().data();
        QvStream& s = *c.stream();
        s.timeout_interval(20);
        ASSERT_TRUE(c.writeHeader(59, (static_cast<unsigned>(kind) << 28) | 0x0200003bu));
        string sid(step);
        ASSERT_TRUE(s.route(sid));
        ASSERT_TRUE(s.endofrecord(1));
        if (code == nullptr)
            return;   // no answer is expected: the caller waits for the log line
        s.decode();
        ASSERT_TRUE(xdr_int(s.xdr(), code));
        s.skiprecord();
        if (*code == 1) {
            EXPECT_GT(NetFile::receive_file(s, into.c_str()), 0);
        }
    };

    int code = -1;
    std::string got = tree_.sub("work/fetched");
    ask(PEER_KIND_STARTER, "node1.42.0", &code, got);
    EXPECT_EQ(code, 1) << qvtest::tailFile(scheddLog());
    EXPECT_EQ(qvtest::readFile(got), qvtest::readFile(exe));
    EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "SEND_EXECUTABLE: Step node1.42.0 sent status code to Starter ok."));

    // Not answered: an unknown step, and a client asking for a known one.
    ask(PEER_KIND_STARTER, "node1.42.5", nullptr, "");
    EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "SEND_EXECUTABLE: Invalid step node1.42.5."))
        << qvtest::tailFile(scheddLog());
    ask(PEER_KIND_CLIENT, "node1.42.0", nullptr, "");
    EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "SEND_EXECUTABLE: Step node1.42.0 was requested by"))
        << qvtest::tailFile(scheddLog());

    // The executable removed: 0 and both lines.
    ASSERT_EQ(unlink(exe.c_str()), 0);
    code = -1;
    ask(PEER_KIND_STARTER, "node1.42.0", &code, got);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "SEND_EXECUTABLE: Step node1.42.0 cannot find executable."));
    EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "SEND_EXECUTABLE: Step node1.42.0 cannot find exec " + exe +
                                                    " nor ckpt file ."));
}

TEST_F(JobArrival, UnreachableCentralManagerGivesTheReportUp)
{
    // No central manager listens: the job is still accepted, the report is retried and then
    // given up with a ResetCM queued.
    startSchedd();
    std::string out;
    ASSERT_EQ(submit(jcf_, &out), 0) << out << qvtest::tailFile(scheddLog(), 40);
    int n = submittedNumber(out);
    ASSERT_GT(n, 0);
    std::string id = "node1." + std::to_string(n);
    ASSERT_TRUE(qvtest::waitForLog(scheddLog(), "Job " + id + " tried to send to central manager 6 times. Giving up.",
                                   1, std::chrono::seconds(150)))
        << qvtest::tailFile(scheddLog(), 40);
    EXPECT_TRUE(qvtest::fileContains(scheddLog(), "Queuing ResetCMOutboundTransaction to central manager."));
    schedd_.stop();
}

}  // namespace
