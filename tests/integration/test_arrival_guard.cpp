// What a submitter may not do to the schedd, driven over real sockets with the unprivileged
// test user as the submitter: fields that are the schedd's are reset, machine names in a job
// never become machines of the schedd, a foreign group or a number handed out to another uid
// is refused, uploads are bounded without hurting other users, a partial upload blocks and
// drains nothing, a spool that fails again is mailed about once; and the small faults: the
// default CM_PORT, an undecodable job, a query naming many ids.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/credential.h"
#include "qvapi/job_queue.h"
#include "qvapi/net_file.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "qvtest/cluster.h"
#include "qvtest/support.h"
#include "stream.h"

namespace {

// Combined with the request number in each client header: request 30 gives 0x1200001e and request
// 34 gives 0x12000022.
const unsigned int kClientFlag = 0x12000000u;

// Unmounts (lazily, so a process still using it cannot keep it) when the test ends.
struct TmpfsMount {
    std::string dir;
    // Set only after mount() succeeded, so a test that skips because it may not mount leaves the
    // directory alone.
    bool mounted = false;
    ~TmpfsMount()
    {
        if (mounted)
            umount2(dir.c_str(), MNT_DETACH);
    }
};

// Where collect() leaves the jobs for storedJobs(). It is global because scan() is given a plain
// function, which cannot carry a vector of its own.
std::vector<Job*> g_scanned;
int collect(Job* j)
{
    // The reference keeps the job alive after the scan and after the queue object is gone. Whoever
    // takes the job from storedJobs() gives it back with rel_ref("test").
    j->get_ref("test");
    g_scanned.push_back(j);
    return 1;
}

// Fixture for one cluster with a schedd. A test calls prepare(), returns if ready_ is still false,
// writes its extra files and settings, and only then calls start(), so that the daemons find
// everything in place.
class ArrivalGuard : public ::testing::Test {
protected:
    // Lines in local are appended to the configuration, for example the upload limits. A skip or a
    // failed ASSERT in here leaves only this function and not the test, which is why ready_ is set
    // as the very last step and the tests look at it.
    void prepare(const std::string& local = "")
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
        qvtest::ClusterOptions co;
        co.localConfig = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG\n" + local;
        co.extraDirs = {"work"};
        co.cwd = "work";
        // Keeps stderr in a file of its own, the output name plus ".err", which submit() and the
        // tests read.
        co.separateStderr = true;
        std::string err;
        ASSERT_TRUE(cluster_.prepare(co, &err)) << err;
        addr_ = cluster_.address();
        exe_ = tree_.writeFile("work/exe.sh", "#!/bin/sh\necho one\n", 0755);
        tree_.writeFile("work/job.cmd", "# @ executable = exe.sh\n# @ queue\n");
        ready_ = true;
    }

    // Starts the negotiator before the schedd and then tries connections until one succeeds,
    // because a process that was started need not be listening yet. The trial connection closes
    // when c goes out of scope.
    void start()
    {
        std::string why;
        ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
        ASSERT_TRUE(cluster_.startSchedd(&why)) << why;
        ASSERT_TRUE(qvtest::waitFor([&] {
            QvConnection c;
            return connect(c) != 0;
        })) << qvtest::tailFile(log());
    }

    // Connects to the schedd with node1 as the sender's machine. The result is nonzero on success.
    // id holds a pointer into addr_, so addr_ must not change during the call.
    int connect(QvConnection& c)
    {
        QvSenderIdentity id;
        id.kind = 1;
        id.machine = "node1";
        id.source_addr = addr_.c_str();
        return c.connectTcp(addr_.c_str(), 9605, QvReceiver{"node1", PEER_KIND_SCHEDD}, 5, id);
    }

    static int getJobid(QvConnection& c)
    {
        // Sends request 30, which has no body, then turns the stream round and reads a string and
        // the number. A failure on the way gives -2. skiprecord() finishes the reply, so that the
        // same connection can carry the next request, as the tests do with sendJob().
        QvStream& s = *c.stream();
        if (!c.writeHeader(30, kClientFlag | 30) || !s.endofrecord(1))
            return -2;
        s.decode();
        string h;
        int n = -2;
        if (!s.route(h) || !xdr_int(s.xdr(), &n))
            return -2;
        s.skiprecord();
        return n;
    }

    // A one-step batch job of the calling process's user numbered number.
    static Job* makeJob(int number)
    {
        // The caller owns the reference taken here and ends it with rel_ref("test").
        Job* job = Job::allocate();
        job->get_ref("test");
        Credential* c = new Credential;
        // getuid() is asked in the process that runs this: inside asTestUser() the owner is the
        // test user, elsewhere it is the user running the tests.
        c->fromUid(static_cast<int>(getuid()));
        c->submitting_host = "node1";
        job->credential(*c);
        job->number = number;
        job->schedd_host = "node1";
        job->id = string::format("node1.%d", number);
        job->job_name = "guard";
        job->submit_host = "node1";
        job->executables.insert(string("exe.sh"));
        Step* s = Step::allocate();
        s->number = 0;
        // The step has its number and its job before createId() makes its id. For job 42 that id
        // is node1.42.0, the one a test below asks the schedd for.
        job->addStep(s);
        s->createId();
        return job;
    }

    // JobArrived with job; the first reply (-1 none).
    static int sendJob(QvConnection& c, Job* job)
    {
        // First half of a submission: header, job, end of record, then the reply. 1 means that the
        // schedd accepted the job and now waits for the files, 0 that it refused; -1 stands for a
        // broken exchange. The job still belongs to the caller.
        QvStream& s = *c.stream();
        if (!c.writeHeader(34, kClientFlag | 34))
            return -1;
        // The stream gets the same flag as the header, before the job is routed through it.
        s.setRouteFlag(kClientFlag | 34);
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

    // The executable, no job command file, and the second reply.
    int sendFiles(QvConnection& c)
    {
        // Second half of a submission, to be called only after sendJob() returned 1 on the same
        // connection. Before that the schedd is not waiting for files.
        QvStream& s = *c.stream();
        s.encode();
        if (NetFile::send_file(s, exe_.c_str()) < 0)
            return -1;
        // Only a peer of version 100 or later is sent the flag for a job command file, and 0 says
        // that none follows. A peer of version 99 gets the executable alone.
        if (s.peer_version() >= 100) {
            int flag = 0;
            s.encode();
            if (!xdr_int(s.xdr(), &flag) || !s.endofrecord(1))
                return -1;
        }
        s.decode();
        int r = -1;
        if (!xdr_int(s.xdr(), &r))
            return -1;
        s.skiprecord();
        return r;
    }

    // Runs fn as the test user with a connection of its own; fn's result (-1 when it could
    // not run).
    int asTestUser(const std::function<int(QvConnection&)>& fn)
    {
        // The connection is opened inside the function, so that it is the test user who connects;
        // 100 reports that this failed. Job numbers come back through files such as work/numbers
        // and not through captured variables or the result.
        std::string out;
        return qvtest::runAsTestUser(
            [&](std::string&) {
                QvConnection c;
                if (!connect(c))
                    return 100;
                return fn(c);
            },
            out, std::chrono::seconds(60));
    }

    int submit(const std::string& file, std::string* out, bool testUser = false)
    {
        // Counts the runs of this process, so that each has its own files: submit0.out and
        // submit0.out.err, then submit1.out and so on. An earlier output is therefore not read by
        // mistake.
        static int n = 0;
        std::string name = "submit" + std::to_string(n++) + ".out";
        qvtest::LaunchOptions o = cluster_.launch("qvsubmit", name);
        o.argv.push_back(file);
        o.asTestUser = testUser;
        std::string err;
        // Waits for the program to end, so a test that needs an upload running beside this one
        // starts that as a ChildProcess. out is replaced by stdout, stderr and the launch error,
        // in this order.
        int rc = qvtest::runProgram(o, std::chrono::seconds(60), &err);
        *out = qvtest::readFile(tree_.sub(name)) + qvtest::readFile(tree_.sub(name + ".err")) + err;
        return rc;
    }

    // The jobs in the job queue (the schedd must be stopped).
    std::vector<Job*> storedJobs()
    {
        // Cleared first, in case an earlier scan left jobs behind. The swap below hands over the
        // jobs with their references and leaves the global list empty.
        g_scanned.clear();
        JobQueue q((cluster_.spool() + "/job_queue").c_str(), O_RDWR, 0600, nullptr, nullptr);
        q.scan(&collect);
        std::vector<Job*> out;
        out.swap(g_scanned);
        return out;
    }

    // Number of mails that contain text. A mail directory that cannot be opened counts as no
    // mails.
    int mailsWith(const std::string& text)
    {
        int n = 0;
        DIR* d = opendir(cluster_.mailDir().c_str());
        if (d == nullptr)
            return 0;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.compare(0, 5, "mail.") == 0 &&
                qvtest::readFile(cluster_.mailDir() + "/" + name).find(text) != std::string::npos)
                n++;
        }
        closedir(d);
        return n;
    }

    int jobFiles(int key)
    {
        char prefix[32];
        // For key 42 the prefix is "job000042.". The dot belongs to it: without it, 123456 would
        // also match the files of 1234567.
        snprintf(prefix, sizeof prefix, "job%06d.", key);
        int n = 0;
        for (const std::string& f : qvtest::listDir(cluster_.spool()))
            n += f.rfind(prefix, 0) == 0;
        return n;
    }

    // Takes the number from qvsubmit's message: 'The job "node1.17" has been submitted.' gives 17.
    // Output without such a line gives -1, so callers check for a number above 0 or wait for a log
    // line with it.
    static int submittedNumber(const std::string& out)
    {
        std::smatch m;
        std::regex re("The job \"node1\\.([0-9]+)\" has been submitted\\.");
        return std::regex_search(out, m, re) ? std::stoi(m[1]) : -1;
    }

    std::string log() const { return cluster_.scheddLog(); }

    qvtest::LocalCluster cluster_{"arrival-guard"};
    // Refers into cluster_ and therefore has to be declared after it, as members are initialized
    // in the order of their declaration.
    qvtest::TempTree& tree_ = cluster_.tree();
    std::string addr_, exe_;
    // True only once prepare() got to its end without a skip or a failure.
    bool ready_ = false;
};

// Sends two forged jobs as the test user and checks the outcome twice: in the log while the schedd
// runs, and in the job queue after it has stopped.
TEST_F(ArrivalGuard, WhatIsTheScheddsIsResetAndMachineNamesStayForeign)
{
    QV_SKIP_UNLESS_TEST_USER();
    prepare();
    if (!ready_)
        return;
    qvtest::TestUser u;
    ASSERT_TRUE(qvtest::testUser(u));
    // The test user must be able to write work/numbers, and qvsubmit's files have to be readable
    // for it.
    ASSERT_TRUE(tree_.chownAll(u.uid, u.gid));
    start();
    // A batch job claiming to run on a machine with every dispatch field set, other ids and
    // an old submit time; and an interactive job from that machine, which would bind its
    // heartbeat to it if the name had become a machine of the schedd.
    int batch = -1, inter = -1;
    // Brings both job numbers back from the function that runs as the test user.
    std::string numbers = tree_.sub("work/numbers");
    int rc = asTestUser([&](QvConnection& c) {
        int n = getJobid(c);
        Job* job = makeJob(n);
        job->id = "elsewhere.1";
        job->schedd_host = "elsewhere";
        job->submit_time = 1000;
        UiLink<Step>* cur = nullptr;
        Step* st = job->firstStep(cur);
        // Neither 7 nor the id below may survive: the stored step must be called node1.<number>.0.
        st->number = 7;
        st->step_id = "elsewhere.1.7";
        st->state = 4;
        st->dispatch_time = 12345;
        st->start_time = 12346;
        st->user_hold_time = 12347;
        // Asks the receiver to make the machines it does not know.
        st->machines.locateOnDecode = 0;
        QvMachine* m = new QvMachine;
        m->init(string("rogue.example"));
        // This reference keeps m alive while the code here still uses it, and is dropped once the
        // step has its machine entry.
        m->get_ref("test");
        Status* status = st->addMachine(m, 4);
        status->pending_update = 1;
        m->rel_ref("test");
        int first = sendJob(c, job);
        // The files go out only after a first reply of 1; otherwise -1 is noted and nothing more
        // is sent for this job.
        int second = first == 1 ? sendFiles(c) : -1;
        job->rel_ref("test");
        int i = getJobid(c);
        Job* ij = makeJob(i);
        ij->job_type = 1;
        // Without an executable there is nothing to upload, so this job is complete with its first
        // reply and sendFiles() is not called.
        ij->executables.clear();
        ij->submit_host = "rogue.example";
        cur = nullptr;
        Step* is = ij->firstStep(cur);
        is->machines.locateOnDecode = 0;
        QvMachine* m2 = new QvMachine;
        m2->init(string("rogue.example"));
        m2->get_ref("test");
        is->addMachine(m2, 2);
        m2->rel_ref("test");
        int ifirst = sendJob(c, ij);
        ij->rel_ref("test");
        qvtest::writeFile(numbers, std::to_string(n) + " " + std::to_string(i) + "\n", 0644);
        // Anything but 0 tells which reply was wrong. A refused batch job gives 10 + 0 - 1 = 9;
        // two good replies followed by a refused interactive job give 10 + 3 + 1 = 14. With
        // replies from -1 to 1 the sum is at least 6, so it cannot look like success.
        return first == 1 && second == 1 && ifirst == 1 ? 0 : 10 + first * 3 + second;
    });
    ASSERT_EQ(rc, 0) << qvtest::tailFile(log(), 40);
    ASSERT_EQ(sscanf(qvtest::readFile(numbers).c_str(), "%d %d", &batch, &inter), 2);
    ASSERT_TRUE(qvtest::waitForLog(log(), "JOB_ARRIVED: Job node1." + std::to_string(batch) +
                                              ": 1 machine entries set by the submitter were dropped."))
        << qvtest::tailFile(log(), 40);
    EXPECT_TRUE(qvtest::waitForLog(log(), "heartbeatAPI: Unable to obtain machine for rogue.example. Heartbeating "
                                          "will not take place for job node1." +
                                              std::to_string(inter) + "."))
        << qvtest::tailFile(log(), 40);
    // Such a line would mean that the schedd tried to build machines from the list in the job.
    EXPECT_FALSE(qvtest::fileContains(log(), "createMachineList: Step"));

    time_t before = time(nullptr);
    cluster_.stopSchedd();
    std::vector<Job*> jobs = storedJobs();
    bool seen = false;
    for (Job* j : jobs) {
        // The interactive job may be in the queue as well. It is not examined, but its reference
        // must still be given back.
        if (j->number != batch) {
            j->rel_ref("test");
            continue;
        }
        seen = true;
        EXPECT_EQ(std::string(j->id.data()), "node1." + std::to_string(batch));
        EXPECT_EQ(std::string(j->schedd_host.data()), "node1");
        // The job claimed 1000, far in the past. The 120 seconds leave room for the time between
        // the arrival and this check.
        EXPECT_GT(j->submit_time, before - 120);
        UiLink<Step>* cur = nullptr;
        Step* st = j->firstStep(cur);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(std::string(st->id().data()), "node1." + std::to_string(batch) + ".0");
        EXPECT_EQ(st->state, 0);
        EXPECT_EQ(st->dispatch_time, 0);
        EXPECT_EQ(st->start_time, 0);
        EXPECT_EQ(st->user_hold_time, 0);
        EXPECT_EQ(st->machineCount(), 0);
        j->rel_ref("test");
    }
    // Without this, an empty queue would pass, as the loop would check nothing.
    EXPECT_TRUE(seen);
}

TEST_F(ArrivalGuard, GroupsAndJobNumbersBelongToTheirUsers)
{
    QV_SKIP_UNLESS_TEST_USER();
    prepare();
    if (!ready_)
        return;
    start();
    qvtest::TestUser u;
    ASSERT_TRUE(qvtest::testUser(u));
    // A group the test user is not in (not its primary one, none of its own).
    std::vector<gid_t> own(256);
    int count = static_cast<int>(own.size());
    // count goes in as the room in own and comes out as the number of groups; a negative result
    // means that 256 entries were not enough. The vector is then cut to the groups really filled
    // in, so that leftover zeros are not taken for group 0.
    ASSERT_GE(getgrouplist(u.name.c_str(), u.gid, own.data(), &count), 0);
    own.resize(static_cast<size_t>(count));
    gid_t foreign = 0;
    // Picks the lowest group that exists on this machine and that the test user is not in. The
    // search starts at 1, since 0 stands for "none found" here and group 0 has a case of its own.
    for (gid_t g = 1; g < 65534 && foreign == 0; g++)
        if (getgrgid(g) != nullptr && std::find(own.begin(), own.end(), g) == own.end())
            foreign = g;
    ASSERT_NE(foreign, 0u);

    struct Case {
        const char* what;
        long gid;          // -1: the user's own primary group
        int first;         // expected first reply
        const char* log;
    } cases[] = {
        {"own group", -1, 1, nullptr},
        {"group 0 of a user who is not root", 0, 0, "group 0 belongs to root only, the owner is qvtest"},
        {"a group of others", static_cast<long>(foreign), 0, "is not a group of qvtest"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The number of such lines so far. Waiting for one more than that keeps an older line from
        // satisfying the check.
        int before = k.log != nullptr ? qvtest::countInFile(log(), k.log) : 0;
        int rc = asTestUser([&](QvConnection& c) {
            Job* job = makeJob(getJobid(c));
            // Replaces the group that fromUid() filled in, so that only the group is wrong and the
            // uid stays the sender's own.
            if (k.gid >= 0)
                job->credential()->gid = static_cast<int>(k.gid);
            int r = sendJob(c, job);
            // For an accepted job the result becomes the second reply, so the expected 1 covers
            // the upload too. A refused job ends with its first reply, 0.
            if (r == 1)
                r = sendFiles(c);
            job->rel_ref("test");
            return r;
        });
        EXPECT_EQ(rc, k.first) << qvtest::tailFile(log(), 30);
        if (k.log != nullptr)
            EXPECT_TRUE(qvtest::waitForLog(log(), k.log, before + 1)) << qvtest::tailFile(log(), 30);
    }

    // A number handed out to root, sent by the test user: refused, and it stays root's.
    QvConnection c;
    ASSERT_TRUE(connect(c));
    // Asked for by the test process itself, so the schedd notes the number for that user. The
    // connection stays open during the foreign attempt and is used again below.
    int rootsNumber = getJobid(c);
    ASSERT_GT(rootsNumber, 0);
    int rc = asTestUser([&](QvConnection& tc) {
        Job* job = makeJob(rootsNumber);
        int r = sendJob(tc, job);
        job->rel_ref("test");
        return r;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(qvtest::waitForLog(log(), "JOB_ARRIVED: Job node1." + std::to_string(rootsNumber) +
                                              " has a job number that this schedd handed out to another user."))
        << qvtest::tailFile(log(), 30);
    EXPECT_EQ(jobFiles(rootsNumber), 0);
    Job* job = makeJob(rootsNumber);
    // The rightful user sends the same number after the refusal, which shows that the refused
    // attempt did not use it up.
    EXPECT_EQ(sendJob(c, job), 1);
    EXPECT_EQ(sendFiles(c), 1);
    job->rel_ref("test");
    // sendFiles() sends no job command file, so the executable is the only file of this job. A job
    // that comes through qvsubmit is expected to leave two.
    EXPECT_EQ(jobFiles(rootsNumber), 1);
}

TEST_F(ArrivalGuard, BoundedUploadsAreRefusedWhileOthersSubmit)
{
    QV_SKIP_UNLESS_TEST_USER();
    // Both limits are small enough to be passed by tiny test files: big.sh has 300013 bytes
    // against 100000, and many.cmd names three executables against two.
    prepare("MAX_EXECUTABLE_SIZE = 100000\nMAX_EXECUTABLES_PER_JOB = 2\n");
    if (!ready_)
        return;
    qvtest::TestUser u;
    ASSERT_TRUE(qvtest::testUser(u));
    tree_.writeFile("work/big.sh", "#!/bin/sh\n# " + std::string(300000, 'b') + "\n", 0755);
    tree_.writeFile("work/a.sh", "#!/bin/sh\n", 0755);
    tree_.writeFile("work/b.sh", "#!/bin/sh\n", 0755);
    tree_.writeFile("work/c.sh", "#!/bin/sh\n", 0755);
    tree_.writeFile("work/big.cmd", "# @ executable = big.sh\n# @ queue\n");
    tree_.writeFile("work/many.cmd",
                    "# @ executable = a.sh\n# @ queue\n# @ executable = b.sh\n# @ queue\n"
                    "# @ executable = c.sh\n# @ queue\n");
    // Comes after the last file is written, so that it covers all of them.
    ASSERT_TRUE(tree_.chownAll(u.uid, u.gid));
    start();

    struct Case {
        const char* file;
        const char* reply;
    } cases[] = {
        {"big.cmd", "MAX_EXECUTABLE_SIZE is 100000."},
        {"many.cmd", "sends 3 executables; MAX_EXECUTABLES_PER_JOB is 2."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        // The refused upload and another user's job at the same time.
        qvtest::ChildProcess refused;
        qvtest::LaunchOptions o = cluster_.launch("qvsubmit", std::string(k.file) + ".out");
        o.argv.push_back(k.file);
        o.asTestUser = true;
        // Only started here and waited for further down, so that the submission in between can
        // overlap with the refused one.
        ASSERT_TRUE(refused.start(o)) << refused.error();
        std::string out;
        EXPECT_EQ(submit("job.cmd", &out), 0) << out << qvtest::tailFile(log(), 30);
        int other = submittedNumber(out);
        EXPECT_GT(other, 0) << out;
        EXPECT_EQ(jobFiles(other), 2);
        ASSERT_TRUE(refused.wait(std::chrono::seconds(60)));
        // qvsubmit must report the refusal in its exit code, and its message must give the limit,
        // as must the schedd's log.
        EXPECT_EQ(refused.exitCode(), 1);
        std::string said = qvtest::readFile(tree_.sub(std::string("work/") + k.file + ".out.err")) +
                           qvtest::readFile(tree_.sub(std::string(k.file) + ".out.err"));
        EXPECT_NE(said.find(k.reply), std::string::npos) << said;
        EXPECT_TRUE(qvtest::waitForLog(log(), k.reply)) << qvtest::tailFile(log(), 30);
    }
    // A refused upload must also take its temporary file with it.
    for (const std::string& f : qvtest::listDir(cluster_.spool()))
        EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    // A refusal concerns one user's job; it must neither drain the schedd nor send mail to the
    // administrators.
    EXPECT_FALSE(qvtest::fileContains(log(), "DrainSchedd"));
    EXPECT_EQ(mailsWith("Subject: Quorvane Problem"), 0);
}

TEST_F(ArrivalGuard, APartialUploadBlocksAndDrainsNothing)
{
    QV_SKIP_UNLESS_TEST_USER();
    prepare();
    if (!ready_)
        return;
    qvtest::TestUser u;
    ASSERT_TRUE(qvtest::testUser(u));
    ASSERT_TRUE(tree_.chownAll(u.uid, u.gid));
    start();
    // The test user starts a 4 MiB executable, sends 2 MiB and stops; meanwhile root and the
    // test user submit and query; then the stalled client goes.
    std::string go = tree_.sub("work/go"), stalled = tree_.sub("work/stalled");
    int number = -1;
    // Needs a thread of its own, because asTestUser() returns only when the function has ended,
    // and the test has to go on while the upload hangs.
    std::thread stall([&] {
        number = asTestUser([&](QvConnection& c) {
            int n = getJobid(c);
            Job* job = makeJob(n);
            int r = sendJob(c, job);
            job->rel_ref("test");
            if (r != 1)
                return 101;
            QvStream& s = *c.stream();
            s.encode();
            // The schedd is told 4 << 20 = 4194304 bytes and gets 32 chunks of 65536, which is
            // 2097152.
            long long size = 4 << 20;
            std::string chunk(64 * 1024, 'z');
            char* p = &chunk[0];
            if (!s.route(size))
                return 102;
            // Half of it, more than the stream buffers: the schedd is inside the file.
            for (int i = 0; i < 32; i++)
                if (!xdr_opaque(s.xdr(), p, static_cast<u_int>(chunk.size())))
                    return 103;
            // Written only after the chunks are sent, so that the main thread does not start its
            // checks too early.
            qvtest::writeFile(stalled, std::to_string(n), 0644);
            // The 50 seconds stay below the 60 that asTestUser() allows, so the client still
            // closes the connection by itself if go does not appear.
            qvtest::waitFor([&] { return access(go.c_str(), F_OK) == 0; }, std::chrono::seconds(50));
            c.close();
            // Only the low seven bits are returned, which keeps the result small: job 300 gives
            // 44. The full number is in the file stalled.
            return n & 0x7f;
        });
    });
    ASSERT_TRUE(qvtest::waitFor([&] { return access(stalled.c_str(), F_OK) == 0; })) << qvtest::tailFile(log());
    int partial = std::stoi(qvtest::readFile(stalled));
    // The half-received executable has no name in the spool: a schedd that dies now leaves
    // nothing of it behind.
    char exe[32];
    snprintf(exe, sizeof exe, "job%06d.ickpt.0", partial);
    // This line shows that the schedd has begun to receive the executable, so the count of 0 files
    // below is not merely a check made too soon.
    ASSERT_TRUE(qvtest::waitForLog(log(), "initReceiveSubmitExecutable: fname =" + cluster_.spool() + "/" + exe))
        << qvtest::tailFile(log(), 30);
    EXPECT_EQ(jobFiles(partial), 0);
    std::string out;
    EXPECT_EQ(submit("job.cmd", &out), 0) << out << qvtest::tailFile(log(), 30);
    EXPECT_EQ(submit("job.cmd", &out, true), 0) << out << qvtest::tailFile(log(), 30);
    qvtest::LaunchOptions q = cluster_.launch("qvq", "qvq.out");
    q.argv.insert(q.argv.end(), {"-h", "node1"});
    q.asTestUser = true;
    std::string err;
    EXPECT_EQ(qvtest::runProgram(q, std::chrono::seconds(30), &err), 0) << err;
    // The half-sent job must already be listed, and the query must be answered although the upload
    // hangs.
    EXPECT_NE(qvtest::readFile(tree_.sub("qvq.out")).find("node1." + std::to_string(partial)), std::string::npos)
        << qvtest::readFile(tree_.sub("qvq.out"));
    qvtest::writeFile(go, "", 0644);
    // number is written by the thread and may be read only after the join.
    stall.join();
    EXPECT_EQ(number, partial & 0x7f);
    ASSERT_TRUE(qvtest::waitForLog(log(), "JOB_ARRIVED: Cannot receive executables from request."))
        << qvtest::tailFile(log(), 30);
    // Once the client is gone the job is given up, and still nothing of it may be in the spool.
    EXPECT_EQ(jobFiles(partial), 0);
    EXPECT_EQ(submit("job.cmd", &out), 0) << out;
    EXPECT_FALSE(qvtest::fileContains(log(), "DrainSchedd"));
    EXPECT_EQ(mailsWith("Subject: Quorvane Problem"), 0);
}

// A starter that stops reading in the middle of an executable holds up nobody else's job: the
// clean-up of another user's refused upload goes on meanwhile, and its reply comes.
TEST_F(ArrivalGuard, AStalledExecutableTransferHoldsUpNoOtherJob)
{
    QV_SKIP_UNLESS_TEST_USER();
    prepare("MAX_EXECUTABLE_SIZE = 100000\n");
    if (!ready_)
        return;
    qvtest::TestUser u;
    ASSERT_TRUE(qvtest::testUser(u));
    // A job whose step was given node1, with a large spooled executable.
    const int key = 42;
    char name[64];
    snprintf(name, sizeof name, "/job%06d.ickpt.0", key);
    // 48 MiB, meant to be more than the socket takes in while nobody reads, so that the schedd's
    // send has to stop halfway. It is written before the schedd starts, under the name that
    // belongs to key 42.
    ASSERT_TRUE(qvtest::writeFile(cluster_.spool() + name, std::string(48 << 20, 'x'), 0700));
    {
        // The block closes the queue before start(), so that the schedd does not share the file
        // with this process.
        JobQueue q((cluster_.spool() + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, nullptr, nullptr);
        Job* job = makeJob(key);
        UiLink<Step>* cur = nullptr;
        Step* st = job->firstStep(cur);
        Node* n = new Node;
        Task* t = new Task;
        t->type = 1;
        // Index 0 is the single executable that makeJob() puts into the job.
        t->task_vars.executable_index = 0;
        UiLink<Task>* tc = nullptr;
        n->tasks.insert_last(t, tc);
        UiLink<Node>* nc = nullptr;
        st->nodes.insert_last(n, nc);
        QvMachine* m = new QvMachine;
        m->name = "node1";
        m->get_ref("test");
        st->addMachine(m, 0);
        // The key in the queue, the job number and the number in the spooled file's name must all
        // be 42 to belong together.
        job->queue_key = key;
        int stored = q.store(job, 1);
        // Both references are given back before the check, so that a failed store() does not keep
        // them.
        job->rel_ref("test");
        m->rel_ref("test");
        ASSERT_GE(stored, 0);
    }
    tree_.writeFile("work/big.sh", "#!/bin/sh\n# " + std::string(300000, 'b') + "\n", 0755);
    tree_.writeFile("work/big.cmd", "# @ executable = big.sh\n# @ queue\n");
    ASSERT_TRUE(tree_.chownAll(u.uid, u.gid));
    start();

    QvConnection starter;
    QvSenderIdentity id;
    // This connection presents itself as the starter on node1, the machine that the stored step
    // was given.
    id.kind = PEER_KIND_STARTER;
    id.machine = "node1";
    id.source_addr = addr_.c_str();
    ASSERT_TRUE(starter.connectTcp(addr_.c_str(), 9605, QvReceiver{"node1", PEER_KIND_SCHEDD}, 5, id)) << starter.error().data();
    QvStream& s = *starter.stream();
    // Request 59 is 0x3b, the low byte of the flag; the sender's kind sits in the top four bits.
    ASSERT_TRUE(starter.writeHeader(59, (static_cast<unsigned>(PEER_KIND_STARTER) << 28) | 0x0200003bu));
    string sid("node1.42.0");
    ASSERT_TRUE(s.route(sid));
    ASSERT_TRUE(s.endofrecord(1));
    s.decode();
    int code = -1;
    ASSERT_TRUE(xdr_int(s.xdr(), &code));
    // 1 means that the schedd agreed to send. From here on the test must not read from this
    // stream, or the transfer would go on.
    ASSERT_EQ(code, 1) << qvtest::tailFile(log(), 30);
    // The file is not read: the schedd's send stops when the socket is full.

    std::string out;
    qvtest::LaunchOptions o = cluster_.launch("qvsubmit", "big.out");
    o.argv.push_back("big.cmd");
    o.asTestUser = true;
    std::string err;
    // Runs to its end while the starter's connection is still open. If the stalled transfer held
    // up the clean-up, the reply would not come within the 30 seconds.
    EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(30), &err), 1) << err << qvtest::tailFile(log(), 30);
    std::string said = qvtest::readFile(tree_.sub("big.out.err"));
    EXPECT_NE(said.find("MAX_EXECUTABLE_SIZE is 100000."), std::string::npos) << said;
    EXPECT_EQ(submit("job.cmd", &out), 0) << out << qvtest::tailFile(log(), 30);
    // Closed only now, since closing it earlier would end the stall that the submissions above are
    // tested against.
    starter.close();
}

// The spool is a small tmpfs (root only). An upload larger than what is free is that upload's
// refusal, with the reason; another user's job goes in at the same time; the schedd does not
// drain and nobody is mailed.
TEST_F(ArrivalGuard, AnUploadThatWouldFillTheSpoolIsRefusedAndDrainsNothing)
{
    QV_SKIP_UNLESS_TEST_USER();
    prepare();
    if (!ready_)
        return;
    // A local object, so the unmount comes before the fixture and its cluster are destroyed, also
    // when an ASSERT leaves the test early.
    TmpfsMount mnt;
    mnt.dir = cluster_.spool();
    // Mounted after prepare() and before start(), so that the schedd works in the small spool from
    // its first file on. Without the right to mount, the test is skipped.
    if (mount("tmpfs", mnt.dir.c_str(), "tmpfs", 0, "size=4m,mode=0750") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs on " << mnt.dir << ": " << strerror(errno);
    mnt.mounted = true;
    qvtest::TestUser u;
    ASSERT_TRUE(qvtest::testUser(u));
    // A little over 6 MiB against the 4 MiB of the spool: the file cannot fit even when nothing
    // else is there.
    tree_.writeFile("work/huge.sh", "#!/bin/sh\n# " + std::string(6 << 20, 'h') + "\n", 0755);
    tree_.writeFile("work/huge.cmd", "# @ executable = huge.sh\n# @ queue\n");
    ASSERT_TRUE(tree_.chownAll(u.uid, u.gid));
    start();

    qvtest::ChildProcess refused;
    qvtest::LaunchOptions o = cluster_.launch("qvsubmit", "huge.out");
    o.argv.push_back("huge.cmd");
    o.asTestUser = true;
    ASSERT_TRUE(refused.start(o)) << refused.error();
    std::string out;
    EXPECT_EQ(submit("job.cmd", &out), 0) << out << qvtest::tailFile(log(), 30);
    ASSERT_TRUE(refused.wait(std::chrono::seconds(60)));
    EXPECT_EQ(refused.exitCode(), 1);
    std::string said = qvtest::readFile(tree_.sub("huge.out.err"));
    EXPECT_NE(said.find("does not fit into the spool"), std::string::npos) << said << qvtest::tailFile(log(), 30);
    // Submitted once more after the refusal, to show that the space is free again and the schedd
    // still takes jobs.
    EXPECT_EQ(submit("job.cmd", &out), 0) << out << qvtest::tailFile(log(), 30);
    EXPECT_FALSE(qvtest::fileContains(log(), "DrainSchedd"));
    EXPECT_EQ(mailsWith("Subject: Quorvane Problem"), 0);
    // The schedd is stopped before the mount under its spool is taken away.
    cluster_.stopSchedd();
}

TEST_F(ArrivalGuard, ASpoolThatFailsAgainIsMailedOnce)
{
#ifndef QV_TEST_PATHS
    GTEST_SKIP() << "the spool fault injector is compiled only into test builds (QV_TEST_PATHS)";
#endif
    prepare();
    if (!ready_)
        return;
    start();
    // In test builds, the presence of this file makes the spool fail; it needs no content.
    std::string fail = cluster_.spool() + "/job_queue.fail";
    std::string out;
    // episode is also the number of log lines to wait for. The second round asks for the second
    // occurrence, so the lines of the first cannot satisfy it.
    for (int episode = 1; episode <= 2; episode++) {
        SCOPED_TRACE(episode);
        qvtest::writeFile(fail, "", 0644);
        EXPECT_NE(submit("job.cmd", &out), 0) << out;
        ASSERT_TRUE(qvtest::waitForLog(log(), "DrainSchedd: This Quorv_schedd will be drained now.", episode))
            << qvtest::tailFile(log(), 30);
        // Removing the file ends the fault. No resume command is sent from here: the schedd has to
        // notice by itself within the 30 seconds.
        ASSERT_EQ(unlink(fail.c_str()), 0);
        ASSERT_TRUE(qvtest::waitForLog(log(), "RESUME_COMMAND: Schedd is resuming..", episode,
                                       std::chrono::seconds(30)))
            << qvtest::tailFile(log(), 30);
    }
    EXPECT_TRUE(qvtest::fileContains(log(), "the administrators were mailed about this failure already."));
    // Two failures and two recoveries, but one mail of each kind.
    EXPECT_EQ(mailsWith("Subject: Quorvane Problem"), 1);
    EXPECT_EQ(mailsWith("Subject: Quorvane Recovery"), 1);
    EXPECT_EQ(submit("job.cmd", &out), 0) << out << qvtest::tailFile(log(), 30);
}

TEST_F(ArrivalGuard, DefaultCentralManagerPortUndecodableJobAndManyIdQueries)
{
    prepare();
    if (!ready_)
        return;
    // No CM_PORT in the configuration: the schedd reports to 9614 like everybody.
    std::string cfg = qvtest::readFile(cluster_.configFile());
    // Removes the line together with the newline before it: "A\nCM_PORT = 1\nB" becomes "A\nB".
    // The daemons read the file when they start, so this comes before start().
    cfg = std::regex_replace(cfg, std::regex("\nCM_PORT[^\n]*"), "");
    ASSERT_TRUE(qvtest::writeFile(cluster_.configFile(), cfg, 0644));
    start();
    std::string out;
    ASSERT_EQ(submit("job.cmd", &out), 0) << out << qvtest::tailFile(log(), 30);
    int n = submittedNumber(out);
    // The central manager can log this arrival only if the schedd reached it without a configured
    // port.
    EXPECT_TRUE(qvtest::waitForLog(cluster_.cmLog(), "received JobArrived (7) from node1 job node1." +
                                                         std::to_string(n)))
        << qvtest::tailFile(log(), 30);

    // A JobArrived whose job does not decode: reply 0, then the connection is closed.
    {
        QvConnection c;
        ASSERT_TRUE(connect(c));
        QvStream& s = *c.stream();
        ASSERT_TRUE(c.writeHeader(34, kClientFlag | 34));
        // Four integers in a well-formed record: the framing is right, and only the content is no
        // job.
        int junk[4] = {-7, 123456, -1, 99};
        for (int& v : junk)
            ASSERT_TRUE(xdr_int(s.xdr(), &v));
        ASSERT_TRUE(s.endofrecord(1));
        s.decode();
        // Starts at -1, so that the 0 checked below must really have come from the schedd.
        int r = -1;
        EXPECT_TRUE(xdr_int(s.xdr(), &r));
        EXPECT_EQ(r, 0);
        s.skiprecord();
        int more = 0;
        EXPECT_FALSE(xdr_int(s.xdr(), &more));   // closed: nothing more comes
        ASSERT_TRUE(qvtest::waitForLog(log(), "JOB_ARRIVED: Cannot receive job from submit process."));
    }

    // qvq naming many jobs: one summary line.
    std::vector<std::string> args = {"-h", "node1"};
    // The ids node1.1000 to node1.1039, 40 of them.
    for (int i = 0; i < 40; i++)
        args.push_back("node1." + std::to_string(1000 + i));
    qvtest::LaunchOptions o = cluster_.launch("qvq", "qvq.out");
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::string err;
    // The exit code is not looked at; the test is about what the schedd logs for the request.
    qvtest::runProgram(o, std::chrono::seconds(60), &err);
    ASSERT_TRUE(qvtest::waitForLog(log(), "QUERY: Completed request from user")) << qvtest::tailFile(log(), 30);
    // No line for each id, and a single one that sums up the 40.
    EXPECT_EQ(qvtest::countInFile(log(), "QUERY: Looking for"), 0) << qvtest::tailFile(log(), 30);
    EXPECT_EQ(qvtest::countInFile(log(), "QUERY: Looked for "), 1) << qvtest::tailFile(log(), 30);
}

}  // namespace
