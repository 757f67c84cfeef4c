// Moving qvtest's job from alpha (acm, as1) to beta (bcm, bs1): the mover (qv_move_job through
// the test client) asks acm, which relays MoveJob to as1; as1 sends the job to bs1, and the
// final answer makes as1 mail the owner and remove its copy. Refused moves and a move to an
// unreachable beta leave the job at home, released and movable again.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qvtest/api_listener.h"
#include "qvtest/child_process.h"
#include "qvtest/multicluster.h"
#include "qvtest/support.h"

namespace {

using qvtest::McCluster;

class JobMove : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needMultiCluster());
        QV_SKIP_UNLESS_TEST_USER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvtest_movejob"));
    }

    // Both clusters with scheduling central managers; as1 started, bs1 when withBs1.
    void start(bool withBs1, const std::string& backoff = "20 50")
    {
        std::vector<McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}}, {"beta", "bcm", {"bs1"}, {"bm1"}}};
        for (McCluster& c : cl)
            c.globalExtra = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_TESSEL\nACCT = A_ON\nQUEUE_RETRY_BACKOFF = " + backoff +
                            "\n";
        std::string why;
        ASSERT_TRUE(mc_.prepare(cl, &why)) << why;
        mc_.tree().writeFile("alpha/etc/as1.local", "");
        mc_.tree().writeFile("beta/etc/bs1.local", "");
        ASSERT_TRUE(mc_.startNegotiator("alpha", &why, true)) << why;
        ASSERT_TRUE(mc_.startNegotiator("beta", &why, true)) << why;
        if (withBs1)
            ASSERT_NO_FATAL_FAILURE(startSchedd("bs1"));
        ASSERT_NO_FATAL_FAILURE(startSchedd("as1"));
    }
    void startSchedd(const std::string& m)
    {
        std::string why;
        ASSERT_TRUE(mc_.startSchedd(m, &why)) << why;
        ASSERT_TRUE(qvtest::waitForLog(mc_.scheddLog(m), "TLS listener on port 9617")) << m;
    }

    // A job of qvtest's on as1, known to acm: its id.
    std::string submit()
    {
        std::string jcf = mc_.tree().writeFile("job." + std::to_string(++runs_) + ".cmd",
                                               "#!/bin/sh\n# @ job_name = m\n# @ class = small\n# @ queue\n"
                                               "sleep 60\n",
                                               0755);
        std::string out = "submit." + std::to_string(runs_);
        qvtest::LaunchOptions o = mc_.launch("as1", "qvsubmit", out);
        o.argv.push_back(jcf);
        o.asTestUser = true;
        EXPECT_EQ(qvtest::runProgram(o), 0) << qvtest::readFile(mc_.sub(out));
        std::string text = qvtest::readFile(mc_.sub(out));
        size_t a = text.find("The job \"");
        if (a == std::string::npos)
            return std::string();
        a += 9;
        std::string job = text.substr(a, text.find('"', a) - a);
        EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("alpha"), "received JobArrived (7) from as1 job " + job)) << logs();
        return job;
    }

    struct Moved {
        int exit = -1;
        std::string out, err;
    };
    // The test client moving job to cluster (as qvtest unless asAdmin), started.
    qvtest::LaunchOptions mover(const std::string& job, const std::string& cluster, bool asAdmin = false)
    {
        std::string name = "move." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch("as1", "qvtest_movejob", name);
        o.argv.insert(o.argv.end(), {job, cluster});
        o.stderrPath = mc_.sub(name + ".err");
        o.asTestUser = !asAdmin;
        lastMove_ = name;
        return o;
    }
    Moved move(const std::string& job, const std::string& cluster, bool asAdmin = false)
    {
        Moved m;
        m.exit = qvtest::runProgram(mover(job, cluster, asAdmin), std::chrono::seconds(120));
        m.out = qvtest::readFile(mc_.sub(lastMove_));
        m.err = qvtest::readFile(mc_.sub(lastMove_ + ".err"));
        return m;
    }

    std::string qvq(const std::string& machine)
    {
        std::string name = "qvq." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch(machine, "qvq", name);
        o.argv.insert(o.argv.end(), {"-h", machine});
        o.asTestUser = true;
        qvtest::runProgram(o);
        return qvtest::readFile(mc_.sub(name));
    }
    int spoolFiles()
    {
        int n = 0;
        DIR* d = opendir(mc_.sub("alpha/as1/spool").c_str());
        for (struct dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d))
            n += std::string(e->d_name).compare(0, 4, "job0") == 0;
        if (d != nullptr)
            closedir(d);
        return n;
    }
    // qvpeer as as1 sending script to as1 (MUNGE); its exit status.
    int peerAsAs1(const std::string& script)
    {
        std::string name = "peer." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch("as1", "qvpeer", name);
        o.argv.insert(o.argv.end(), {"--kind", "2", "--to", "as1", "--bind", mc_.address("as1"), "--connect",
                                     mc_.address("as1") + ":9605", mc_.tree().writeFile(name + ".script", script)});
        return qvtest::runProgram(o);
    }
    // The mails of both clusters holding text.
    std::vector<std::string> mailsWith(const std::string& text)
    {
        std::vector<std::string> found;
        for (const char* c : {"alpha", "beta"})
            for (const std::string& m : qvtest::mailsWithSubject(mc_.mailDir(c), "m"))
                if (m.find(text) != std::string::npos)
                    found.push_back(m);
        return found;
    }
    std::string releases(const std::string& job) { return "(40) from as1 move release for job " + job; }

    std::string as1() { return mc_.scheddLog("as1"); }
    std::string bs1() { return mc_.scheddLog("bs1"); }
    std::string logs()
    {
        return "--- as1\n" + qvtest::tailFile(as1(), 40) + "--- acm\n" + qvtest::tailFile(mc_.cmLog("alpha"), 15);
    }

    qvtest::MultiCluster mc_{"job-move"};
    std::string lastMove_;
    int runs_ = 0;
};

// The whole move: beta takes the job as a moved one, the mover gets the final answer, the owner
// one mail, and alpha's copy is removed by "quorv". Then beta's copy is removed as a duplicate.
TEST_F(JobMove, AnIdleJobMovesToBeta)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    std::string job = submit();
    ASSERT_FALSE(job.empty()) << logs();
    Moved m = move(job, "beta");
    EXPECT_EQ(m.exit, 0) << m.out << m.err << logs() << qvtest::tailFile(bs1(), 30);
    EXPECT_EQ(m.out, "rc 0\n") << m.err;
    EXPECT_NE(m.err.find("Job " + job + " has been submitted to cluster \"beta\""), std::string::npos) << m.err;
    EXPECT_TRUE(qvtest::fileContains(bs1(), "type = 1, cmd = 143")) << qvtest::tailFile(bs1(), 30);
    EXPECT_NE(qvq("bs1").find(job), std::string::npos) << qvtest::tailFile(bs1(), 30);

    EXPECT_TRUE(qvtest::waitForLog(as1(), "Job " + job + " moved to beta. The job will be cancelled on this cluster."))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(as1(), "REMOVE_STEP: Step " + job + ".0 starting remove.")) << logs();
    EXPECT_TRUE(qvtest::waitFor([&] { return qvq("as1").find(job) == std::string::npos; })) << logs();
    EXPECT_TRUE(qvtest::waitFor([&] { return !mailsWith("Your job has been moved").empty(); })) << logs();
    std::vector<std::string> mails = mailsWith("Your job has been moved");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("To: qvtest"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("\nQuorvane Job step: " + job + "\nYour job has been moved to cluster beta.\nThe job will "
                            "be cancelled on cluster alpha.\n"),
              std::string::npos)
        << mails[0];
    EXPECT_TRUE(qvtest::waitForLog(as1(), "QV: Step " + job + ".0: state change IDLE(old)->REMOVE_PENDING(cur)->REMOVED(new)"))
        << logs();
    EXPECT_TRUE(qvtest::waitFor([&] { return qvtest::fileContains(mc_.sub("alpha/as1/spool/history"), "quorv"); }))
        << qvtest::readFile(mc_.sub("alpha/as1/spool/history")).size();

    // bcm's order removes beta's copy: the duplicate mail, the job gone from bs1.
    std::string out = "dup.out";
    qvtest::LaunchOptions o = mc_.launch("bcm", "Quorv_negotiator", out);
    o.argv.insert(o.argv.end(), {"--command", "148", job});
    EXPECT_EQ(qvtest::runProgram(o), 0) << qvtest::readFile(mc_.sub(out)) << qvtest::tailFile(mc_.cmLog("beta"), 10);
    EXPECT_TRUE(qvtest::waitFor([&] {
        return !mailsWith("This job has been submitted to cluster beta, but there is already a job with the same "
                          "name on that cluster.\n")
                    .empty();
    })) << qvtest::tailFile(bs1(), 30);
    EXPECT_TRUE(qvtest::waitFor([&] { return qvq("bs1").find(job) == std::string::npos; }))
        << qvtest::tailFile(bs1(), 30);
}

// The command: qvmovejob prints the library's report of the move and ends 0; a job that is
// not there ends 1 with the report of the refusal.
TEST_F(JobMove, TheCommandReportsTheMove)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    std::string job = submit();
    ASSERT_FALSE(job.empty()) << logs();
    struct Case {
        std::string job;
        int rc;
    } cases[] = {{job, 0}, {"as1.999", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        std::string name = "qvmovejob." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch("as1", "qvmovejob", name);
        o.argv.insert(o.argv.end(), {"-C", "beta", "-j", c.job});
        o.asTestUser = true;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(120)), c.rc) << qvtest::readFile(mc_.sub(name)) << logs();
        if (c.rc == 0)
            EXPECT_NE(qvtest::readFile(mc_.sub(name)).find("Job " + job + " has been submitted to cluster \"beta\""),
                      std::string::npos)
                << qvtest::readFile(mc_.sub(name));
        else
            EXPECT_NE(qvtest::readFile(mc_.sub(name)).find("refused to move job as1.999."), std::string::npos)
                << qvtest::readFile(mc_.sub(name));
    }
    EXPECT_TRUE(qvtest::waitFor([&] { return qvq("bs1").find(job) != std::string::npos; }))
        << qvtest::tailFile(bs1(), 30);
}

// A step that is not idle refuses the move and the job is released; an unknown job is not
// found; a job not being moved ignores a 144, an unknown one is only logged.
TEST_F(JobMove, RefusedMoves)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_startd"));
    ASSERT_NO_FATAL_FAILURE(start(true));
    std::string why;
    ASSERT_TRUE(mc_.startStartd("am1", "* : setup 0.1; running 0; confirmed 0; complete 300 0\n", &why)) << why;
    std::string job = submit();
    ASSERT_FALSE(job.empty()) << logs();
    ASSERT_TRUE(qvtest::waitForLog(as1(), "QV: Step " + job + ".0: state change PENDING(old)->STARTING(cur)->RUNNING(new)",
                                   1, std::chrono::seconds(60)))
        << logs();
    Moved m = move(job, "beta");
    EXPECT_EQ(m.exit, 1) << m.out << m.err << logs();
    EXPECT_NE(m.err.find("Quorv_schedd: 2512-383 Cannot move job " + job + " because step " + job +
                         ".0 is not in an idle state. Current state is RUNNING"),
              std::string::npos)
        << m.err << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("alpha"), releases(job))) << logs();

    m = move("as1.99", "beta", true);
    EXPECT_EQ(m.exit, 1) << m.out << m.err << logs();
    EXPECT_NE(m.err.find("Cannot move job as1.99 because the job was not found."), std::string::npos) << m.err;
    // Someone else's job is refused by acm.
    m = move("as1.99", "beta");
    EXPECT_EQ(m.exit, 1);
    EXPECT_NE(m.out.find("rc -104"), std::string::npos) << m.out << m.err;

    EXPECT_EQ(peerAsAs1("code 144\nstring as1.77\nint -1\neor\nexpect-int 1\n"), 0) << logs();
    EXPECT_TRUE(qvtest::waitForLog(as1(), "Job as1.77 not found.")) << logs();
    EXPECT_EQ(peerAsAs1("code 144\nstring " + job + "\nint 0\neor\nexpect-int 1\n"), 0) << logs();
    EXPECT_TRUE(qvtest::waitForLog(as1(), "Job " + job + " is not being moved; the order is ignored.")) << logs();
    EXPECT_NE(qvq("as1").find(job), std::string::npos) << logs();
}

// beta unreachable: a second move meanwhile is refused without a release; the transfer gives
// up with 2539-837 and the job stays, released, with its spool files, movable again. A failed
// 144 during the next attempt releases the job too, and once bs1 runs the job moves.
TEST_F(JobMove, UnreachableBetaLeavesTheJobMovable)
{
    ASSERT_NO_FATAL_FAILURE(start(false, "1000 3000"));
    std::string job = submit();
    ASSERT_FALSE(job.empty()) << logs();
    int files = spoolFiles();
    ASSERT_GT(files, 0);
    const std::string request = "Received request to send job to cluster beta";
    auto givesUp = [&](qvtest::ChildProcess& p, const std::string& out) {
        ASSERT_TRUE(p.wait(std::chrono::seconds(120))) << logs();
        EXPECT_EQ(p.exitCode(), 1);
        EXPECT_EQ(qvtest::readFile(mc_.sub(out)), "rc -2\n");
        EXPECT_NE(qvtest::readFile(mc_.sub(out + ".err"))
                      .find("qvmovejob: 2539-837 The job " + job + " failed to connect to the remote Schedd."),
                  std::string::npos)
            << qvtest::readFile(mc_.sub(out + ".err")) << logs();
    };

    qvtest::ChildProcess first;
    ASSERT_TRUE(first.start(mover(job, "beta"))) << first.error();
    std::string firstOut = lastMove_;
    ASSERT_TRUE(qvtest::waitForLog(as1(), request)) << logs();
    Moved second = move(job, "beta");
    EXPECT_EQ(second.exit, 1) << second.out << second.err << logs();
    EXPECT_NE(second.err.find("2512-388 Cannot move job " + job +
                              " because the job is already in the process of being moved."),
              std::string::npos)
        << second.err << logs();
    EXPECT_EQ(qvtest::countInFile(mc_.cmLog("alpha"), releases(job)), 0) << logs();
    ASSERT_NO_FATAL_FAILURE(givesUp(first, firstOut));
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("alpha"), releases(job))) << logs();
    EXPECT_EQ(spoolFiles(), files);
    EXPECT_NE(qvq("as1").find(job), std::string::npos) << logs();

    // Movable again; a failed 144 meanwhile releases it at once.
    qvtest::ChildProcess third;
    ASSERT_TRUE(third.start(mover(job, "beta"))) << third.error();
    std::string thirdOut = lastMove_;
    ASSERT_TRUE(qvtest::waitForLog(as1(), request, 2)) << logs();
    EXPECT_EQ(peerAsAs1("code 144\nstring " + job + "\nint -1\neor\nexpect-int 1\n"), 0) << logs();
    EXPECT_TRUE(qvtest::waitForLog(as1(), "Remove job failed for job " + job + ". The job will be released from hold."))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.cmLog("alpha"), releases(job), 2)) << logs();
    ASSERT_NO_FATAL_FAILURE(givesUp(third, thirdOut));

    ASSERT_NO_FATAL_FAILURE(startSchedd("bs1"));
    Moved m = move(job, "beta");
    EXPECT_EQ(m.exit, 0) << m.out << m.err << logs();
    EXPECT_NE(m.err.find("has been submitted to cluster \"beta\""), std::string::npos) << m.err << logs();
    EXPECT_TRUE(qvtest::waitFor([&] { return qvq("as1").find(job) == std::string::npos; })) << logs();
}

}  // namespace
