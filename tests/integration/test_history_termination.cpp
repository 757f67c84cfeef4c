// The end of jobs on a real schedd: jobs stored in a stopped schedd's spool (qvpeer
// spool-job, spool-reservation) with their steps ended are ended by the start-up recovery.
// Each ended step becomes one record of the job history file, read back by an independent
// reader (tests/tools/read_history.py); a history file that cannot be opened switches
// accounting off and mails the administrators once; a job bound to a recurring reservation
// starts over and is reported to the central manager (171); cluster output files and jobs
// from another cluster end with a mail to the owner.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace {

std::string python3()
{
    for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3", "/bin/python3"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

class HistoryTermination : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvq"));
    }

    void prepare(const std::string& local)
    {
        qvtest::ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = 0;
        o.localConfig = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_THREAD D_RESERVATION\n" + local;
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
    }
    void start()
    {
        std::string why;
        ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
        ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
    }

    // qvpeer with a spool fixture command; its exit status.
    int fixture(std::vector<std::string> args)
    {
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "fixture.out");
        args.insert(args.begin() + 1, {"--spool", cluster_.spool()});
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(20), &err);
        EXPECT_EQ(rc, 0) << err << qvtest::readFile(cluster_.sub("fixture.out"));
        return rc;
    }
    void storeJob(int key, const std::string& states, std::vector<std::string> extra = {})
    {
        std::vector<std::string> a = {"spool-job", "--key", std::to_string(key), "--owner", owner(),
                                      "--states", states};
        a.insert(a.end(), extra.begin(), extra.end());
        fixture(a);
    }
    std::string owner() const { return qvtest::LocalCluster::currentUser(); }

    // The reader's output for the job history file.
    std::string readHistory()
    {
        std::string py = python3();
        qvtest::LaunchOptions o;
        o.argv = {py, std::string(QV_TEST_SOURCE_DIR) + "/tests/tools/read_history.py", history()};
        o.stdoutPath = o.stderrPath = cluster_.sub("reader.out");
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(30), &err);
        std::string out = qvtest::readFile(cluster_.sub("reader.out"));
        EXPECT_EQ(rc, 0) << err << out;
        return out;
    }
    std::string qvq()
    {
        qvtest::LaunchOptions o = cluster_.launch("qvq", "qvq.out");
        o.argv.insert(o.argv.end(), {"-h", "node1"});
        std::string err;
        qvtest::runProgram(o, std::chrono::seconds(30), &err);
        return qvtest::readFile(cluster_.sub("qvq.out")) + err;
    }
    std::string history() const { return cluster_.spool() + "/history"; }
    std::string log() const { return cluster_.scheddLog(); }
    bool spoolHas(const std::string& prefix) const
    {
        DIR* d = opendir(cluster_.spool().c_str());
        bool found = false;
        while (dirent* e = d != nullptr ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                found = true;
        if (d != nullptr)
            closedir(d);
        return found;
    }
    std::vector<std::string> mails() const
    {
        std::vector<std::string> out;
        DIR* d = opendir(cluster_.mailDir().c_str());
        while (dirent* e = d != nullptr ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind("mail.", 0) == 0)
                out.push_back(qvtest::readFile(cluster_.mailDir() + "/" + e->d_name));
        if (d != nullptr)
            closedir(d);
        return out;
    }
    bool waitGone(const std::string& prefix)
    {
        return qvtest::waitFor([&] { return !spoolHas(prefix); });
    }

    qvtest::LocalCluster cluster_{"history"};
};

// Accounting on: each ended step is one record with its job and that step only, no
// credential; a long record comes in several fragments; the job leaves spool and queue; a
// step that ended in a job still under way is written once, also across a restart; the
// usage trace comes with D_ACCOUNT.
TEST_F(HistoryTermination, EndedStepsAreWrittenOnceAndTheJobLeaves)
{
    if (python3().empty())
        GTEST_SKIP() << "python3 is not installed";
    prepare("ACCT = A_ON\nSCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_THREAD D_ACCOUNT\n");
    storeJob(5, "8,8");
    storeJob(6, "10", {"--env-bytes", "20480"});
    storeJob(7, "8,0");
    start();
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job node1.5 is terminating.")) << qvtest::tailFile(log(), 40);
    EXPECT_TRUE(qvtest::waitForLog(log(), "successfully started to complete job termination for job node1.5."));
    EXPECT_TRUE(qvtest::fileContains(log(), "Thread TI-"));
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job node1.6 is terminating."));
    EXPECT_TRUE(waitGone("job000005.")) << "job000005 files left";
    EXPECT_TRUE(waitGone("job000006."));
    EXPECT_TRUE(spoolHas("job000007.jcf"));
    std::string q = qvq();
    EXPECT_EQ(q.find("node1.5."), std::string::npos) << q;
    EXPECT_EQ(q.find("node1.6."), std::string::npos) << q;
    EXPECT_NE(q.find("node1.7.1"), std::string::npos) << q;

    std::string out = readHistory();
    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_EQ(lines[0], "records 4") << out;
    // The ended jobs' steps and node1.7.0 (its job goes on), in the order the threads ran.
    int seen5 = 0;
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string& l = lines[i];
        EXPECT_NE(l.find("credential no spool-only no"), std::string::npos) << l;
        if (l.find("job node1.5 ") != std::string::npos) {
            EXPECT_NE(l.find("fragments 1 "), std::string::npos) << l;
            EXPECT_NE(l.find(seen5 == 0 ? "steps node1.5.0 " : "steps node1.5.1 "), std::string::npos) << l;
            seen5++;
        } else if (l.find("job node1.6 ") != std::string::npos) {
            EXPECT_EQ(l.find("fragments 1 "), std::string::npos) << "a 20 KB step in one fragment: " << l;
            EXPECT_NE(l.find("steps node1.6.0 "), std::string::npos) << l;
        } else {
            EXPECT_NE(l.find("job node1.7 "), std::string::npos) << l;
            EXPECT_NE(l.find("steps node1.7.0 "), std::string::npos) << l;
        }
    }
    EXPECT_EQ(seen5, 2) << out;
    EXPECT_EQ(qvtest::countInFile(log(), "Job Step Id: node1.5.0"), 1);
    EXPECT_EQ(qvtest::countInFile(log(), "Overall Step -"), 4);

    struct stat before;
    ASSERT_EQ(stat(history().c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0660u);
    std::string why;
    cluster_.stopSchedd();
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitForLog(log(), "doScanQueueJob: Step node1.7.1 is marked", 2)) << qvtest::tailFile(log(), 30);
    sleep(1);
    struct stat after;
    ASSERT_EQ(stat(history().c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size) << readHistory();
    EXPECT_TRUE(mails().empty());
}

// Accounting off: the job ends all the same and no history file is opened.
TEST_F(HistoryTermination, WithoutAccountingTheJobEndsAndNoFileIsOpened)
{
    prepare("SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_ACCOUNT\n");
    storeJob(5, "8,13");
    start();
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job node1.5 is terminating.")) << qvtest::tailFile(log(), 40);
    EXPECT_TRUE(waitGone("job000005."));
    struct stat st;
    EXPECT_NE(stat(history().c_str(), &st), 0);
    EXPECT_FALSE(qvtest::fileContains(log(), "Attempting to open"));
    EXPECT_FALSE(qvtest::fileContains(log(), "Job Step Id:"));
}

// A history path that is a directory: the open is refused, the first append switches job
// accounting off and mails the administrators once (none to the owners); the second job
// writes nothing; after the path is fixed, SIGHUP opens the file again.
TEST_F(HistoryTermination, AnUnusableHistoryFileSwitchesAccountingOffAndMailsOnce)
{
    prepare("ACCT = A_ON\n");
    ASSERT_EQ(mkdir(history().c_str(), 0700), 0);
    storeJob(5, "8");
    storeJob(6, "8");
    start();
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job node1.6 is terminating.")) << qvtest::tailFile(log(), 40);
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job node1.5 is terminating."));
    EXPECT_TRUE(waitGone("job000005."));
    EXPECT_TRUE(waitGone("job000006."));
    EXPECT_TRUE(qvtest::fileContains(log(), "Cannot open history file " + history() + ". errno = 21"));
    EXPECT_EQ(qvtest::countInFile(log(), "to history file FAILED, errno = 2."), 1) << qvtest::tailFile(log(), 40);
    std::vector<std::string> m;
    ASSERT_TRUE(qvtest::waitFor([&] { m = mails(); return !m.empty(); }));
    sleep(1);
    m = mails();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(m[0].find("Subject: Quorv_schedd: Problem with history file."), std::string::npos) << m[0];
    EXPECT_NE(m[0].find("Error appending job job"), std::string::npos) << m[0];
    EXPECT_NE(m[0].find("to the history file, errno = 2."), std::string::npos) << m[0];
    EXPECT_NE(m[0].find("Accounting has been disabled on machine: node1."), std::string::npos) << m[0];
    EXPECT_NE(m[0].find("Re-enable with: qvctl -h node1 reconfig or qvctl -h node1 recycle."), std::string::npos)
        << m[0];

    ASSERT_EQ(rmdir(history().c_str()), 0);
    int before = qvtest::countInFile(log(), "Attempting to open " + history() + " with permission 660");
    ASSERT_TRUE(cluster_.schedd().sendSignal(SIGHUP));
    EXPECT_TRUE(qvtest::waitForLog(log(), "Attempting to open " + history() + " with permission 660", before + 1));
    struct stat st;
    EXPECT_TRUE(qvtest::waitFor([&] { return stat(history().c_str(), &st) == 0 && S_ISREG(st.st_mode); }));
}

// Reservations: a job bound to a recurring reservation without end starts over (steps idle,
// files kept, history written, 171 at the central manager); one whose recurrence ends
// before the next occurrence, one bound to a one-time reservation and one bound to a
// reservation that is not there are terminated.
TEST_F(HistoryTermination, RecurringReservationsRunTheJobAgain)
{
    if (python3().empty())
        GTEST_SKIP() << "python3 is not installed";
    prepare("ACCT = A_ON\n");
    long long past = static_cast<long long>(time(nullptr)) - 60;
    fixture({"spool-reservation", "--id", "node1.7.r", "--recurring", "0 * * * *", "--end", "-1"});
    fixture({"spool-reservation", "--id", "node1.8.r", "--recurring", "0 * * * *", "--end", std::to_string(past)});
    fixture({"spool-reservation", "--id", "node1.9.r"});
    storeJob(7, "8,8", {"--bound", "node1.7.r"});
    storeJob(8, "8", {"--bound", "node1.8.r.3"});
    storeJob(9, "8", {"--bound", "node1.9.r"});
    storeJob(10, "8", {"--bound", "node1.10.r"});
    start();
    ASSERT_TRUE(qvtest::waitForLog(cluster_.cmLog(), "received RecurringJobArrived (171) from node1 job node1.7."))
        << qvtest::tailFile(log(), 40);
    for (const char* id : {"node1.8", "node1.9", "node1.10"})
        EXPECT_TRUE(qvtest::waitForLog(log(), std::string("TERMINATE_JOB: Job ") + id + " is terminating.")) << id;
    EXPECT_FALSE(qvtest::fileContains(log(), "TERMINATE_JOB: Job node1.7 is terminating."));
    EXPECT_TRUE(qvtest::fileContains(
        log(), "in function stepsHaveTerminated, reservation is a one-time reservation. remove the job step."));
    EXPECT_TRUE(qvtest::fileContains(
        log(), "in function stepsHaveTerminated, reservation which step is bound to is not found. Terminate the job."));
    EXPECT_TRUE(qvtest::fileContains(
        log(), "in stepsHaveTerminated, reservation->reservation_id = node1.8.r, step->reservation_id = node1.8.r.3."));
    // The binding occurrence is the central manager's answer (the next occurrence of the
    // reservation once it holds it, else 1).
    const std::string bound = "NEGOTIATOR: job node1.7 bound to occurrence ";
    ASSERT_TRUE(qvtest::waitForLog(cluster_.cmLog(), bound)) << qvtest::tailFile(cluster_.cmLog());
    std::string cm = qvtest::readFile(cluster_.cmLog());
    int occurrence = atoi(cm.c_str() + cm.find(bound) + bound.size());
    EXPECT_TRUE(qvtest::waitForLog(log(), "stepsHaveTerminated: new_reservation_id = node1.7.r." +
                                              std::to_string(occurrence) + "."));
    EXPECT_TRUE(spoolHas("job000007.jcf"));
    EXPECT_TRUE(spoolHas("job000007.ickpt.0"));
    EXPECT_TRUE(spoolHas("job000007.ickpt.1"));
    EXPECT_TRUE(waitGone("job000008."));
    std::string q = qvq();
    for (const char* id : {"node1.7.0", "node1.7.1"}) {
        size_t at = q.find(id);
        ASSERT_NE(at, std::string::npos) << q;
        std::string line = q.substr(at, q.find('\n', at) - at);
        EXPECT_NE(line.find("IDLE"), std::string::npos) << line;
    }
    std::string out = readHistory();
    EXPECT_NE(out.find("job node1.7 steps node1.7.0 "), std::string::npos) << out;
    EXPECT_NE(out.find("job node1.7 steps node1.7.1 "), std::string::npos) << out;
    EXPECT_NE(out.find("records 5"), std::string::npos) << out;
}

// A central manager that never answers 171: the report is given up after five more attempts
// and the schedd resets the central manager.
TEST_F(HistoryTermination, RecurringJobReportGivesUpAndResetsTheCentralManager)
{
    prepare("NEGOTIATOR_FAIL_CODES = 171\n");
    fixture({"spool-reservation", "--id", "node1.7.r", "--recurring", "0 * * * *", "--end", "-1"});
    storeJob(7, "8", {"--bound", "node1.7.r"});
    start();
    auto wait = std::chrono::seconds(150);
    ASSERT_TRUE(qvtest::waitForLog(log(), "Job node1.7 tried to send to central manager 6 times. Giving up.", 1, wait))
        << qvtest::tailFile(log(), 40);
    EXPECT_TRUE(qvtest::waitForLog(log(), "Queuing ResetCMOutboundTransaction to central manager."));
    EXPECT_EQ(qvtest::countInFile(cluster_.cmLog(), "received RecurringJobArrived (171) from node1 job node1.7 refused"), 6);
    EXPECT_TRUE(qvtest::waitForLog(cluster_.cmLog(), "received ResetCM (22)", 2));
}

// Cluster output files: the local copy fails here (the copying child does not act for root)
// and the owner gets the reason, the job ends; a job from another cluster cannot be handed back: message 54/15 to the owner, the
// spool is cleared, the job ends.
TEST_F(HistoryTermination, ClusterOutputFilesEndTheJobWithAMailToTheOwner)
{
    prepare("");
    storeJob(5, "8", {"--cluster-output", "/tmp/out.5"});
    storeJob(6, "8", {"--cluster-output", "/tmp/out.6", "--cluster-info", "origin=east,user=" + owner()});
    start();
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job node1.5 is terminating.")) << qvtest::tailFile(log(), 40);
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job node1.6 is terminating."));
    EXPECT_TRUE(waitGone("job000005."));
    EXPECT_TRUE(waitGone("job000006."));
    std::vector<std::string> m;
    ASSERT_TRUE(qvtest::waitFor([&] { m = mails(); return m.size() >= 2; }));
    bool local = false, remote = false;
    for (const std::string& t : m) {
        EXPECT_NE(t.find("To: " + owner()), std::string::npos) << t;
        local = local || t.find("2539-887 The qvuserproxy child process cannot continue on node1.") !=
                             std::string::npos;
        remote = remote || t.find("Quorvane cannot copy output files from cluster  to cluster east for job node1.6") !=
                               std::string::npos;
    }
    EXPECT_TRUE(local);
    EXPECT_TRUE(remote);
}

}  // namespace
