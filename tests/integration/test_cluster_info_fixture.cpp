// The job fixtures' multicluster options of qvpeer: what mkjob and spool-job give a job that
// came from another cluster, and the refusals of malformed values.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "job_step.h"
#include "qvapi/job_queue.h"
#include "qvapi/records.h"
#include "qvtest/child_process.h"
#include "qvtest/element_file.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"

namespace {

// Runs qvpeer to build job records and reads them back through the job classes: mkjob's record is
// decoded from its standard output, spool-job's is scanned out of the job_queue file it leaves in
// the spool. Both jobs then go through the same check of their origin. The scan takes a callback
// without a context argument, so the scanned job reaches the test through this global, which the
// test releases and clears at its end. Bad option values are judged by exit status 1 and a
// fragment of stderr.
Job* g_scanned = nullptr;

int keep_job(Job* j)
{
    // A reference of our own, so the job can still be used once the scan is over and the queue is
    // closed; the test gives it back under the same label.
    j->get_ref("test");
    g_scanned = j;
    return 0;
}

// Submitter and sender are fixed to alpha and the user to qvtest, so callers must build their jobs
// with these. A failed ASSERT leaves only this helper; the calling test goes on.
void expectInfo(Job* j, const char* target, int moved)
{
    ASSERT_NE(j->cluster_info, nullptr);
    ClusterInfo* ci = j->cluster_info;
    EXPECT_STREQ(ci->submitting_cluster.data(), "alpha");
    EXPECT_STREQ(ci->sending_cluster.data(), "alpha");
    EXPECT_STREQ(ci->submitting_user.data(), "qvtest");
    EXPECT_EQ(ci->moved, moved);
    // An empty target means the option had no target item: the list must then be empty, not hold
    // one empty name.
    if (*target == '\0') {
        EXPECT_EQ(ci->target_clusters.size(), 0);
    } else {
        ASSERT_EQ(ci->target_clusters.size(), 1);
        EXPECT_STREQ(ci->target_clusters[0].data(), target);
    }
    EXPECT_NE(j->is_remote, 0);
    EXPECT_STREQ(j->submitting_cluster.data(), "alpha");
}

// Every run in a tree uses the same out and err files, so read them before the next run.
int run(qvtest::TempTree& tree, std::vector<std::string> argv, std::string* err = nullptr)
{
    qvtest::LaunchOptions o;
    argv.insert(argv.begin(), qvtest::binPath("qvpeer"));
    o.argv = argv;
    o.stdoutPath = tree.sub("out");
    o.stderrPath = tree.sub("err");
    int rc = qvtest::runProgram(o);
    if (err != nullptr)
        *err = qvtest::readFile(tree.sub("err"));
    return rc;
}

TEST(ClusterInfoFixture, MkjobAndSpoolJobCarryTheOriginTargetAndFiles)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    qvtest::TempTree tree("clinfo");
    std::string jcf = tree.writeFile("job.cmd", "# @ executable = /bin/true\n# @ queue\n");

    ASSERT_EQ(run(tree, {"mkjob", "--owner", "root", "--id", "as1.4", "--route", "0x2200003a", "--machines", "",
                         "--cluster-info", "origin=alpha,user=qvtest,target=beta,moved=1", jcf}),
              0) << qvtest::readFile(tree.sub("err"));
    // (No machines: a machine name would need this program's machine registry to decode.)
    Job* job = new Job();
    job->get_ref("test");
    // The route must stay equal to the one given to mkjob above.
    ASSERT_TRUE(qvtest::decodeElementFileInto(qvtest::readFile(tree.sub("out")), job, 0x2200003a));
    expectInfo(job, "beta", 1);
    job->rel_ref("test");

    std::string spool = tree.mkdir("spool");
    ASSERT_EQ(run(tree, {"spool-job", "--spool", spool, "--key", "3", "--owner", "root", "--host", "bs1",
                         "--states", "8", "--cluster-info", "origin=alpha,user=qvtest", "--output-file",
                         "/home/qvtest/res/out.dat:/home/qvtest/w/out.dat"}),
              0) << qvtest::readFile(tree.sub("err"));
    {
        JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0600, static_cast<JobQueue::ErrorCallback>(nullptr),
                   nullptr);
        // The callback keeps only the last job it sees, so the count of 1 also proves that
        // g_scanned is the job just spooled.
        ASSERT_EQ(q.scan(keep_job), 1);
    }
    ASSERT_NE(g_scanned, nullptr);
    expectInfo(g_scanned, "", 0);
    ASSERT_EQ(g_scanned->cluster_output_files.size(), 1);
    // The option's colon-separated pair is stored as one string with a space between the paths.
    EXPECT_STREQ(g_scanned->cluster_output_files[0].data(), "/home/qvtest/res/out.dat /home/qvtest/w/out.dat");
    g_scanned->rel_ref("test");
    g_scanned = nullptr;
}

TEST(ClusterInfoFixture, MalformedValuesAreRefusedWithTheirReason)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    qvtest::TempTree tree("clinfo-bad");
    std::string jcf = tree.writeFile("job.cmd", "# @ executable = /bin/true\n# @ queue\n");
    std::string spool = tree.mkdir("spool");
    // Each row breaks one rule: a missing user, a bad value, an unknown name, no equals sign, a
    // single path.
    struct Case {
        const char* option;
        const char* value;
        const char* reason;
    } cases[] = {
        {"--cluster-info", "origin=alpha", "needs origin=CLUSTER,user=USER"},
        {"--cluster-info", "origin=alpha,user=qvtest,moved=2", "bad item \"moved=2\""},
        {"--cluster-info", "origin=alpha,user=qvtest,colour=red", "bad item \"colour=red\""},
        {"--cluster-info", "alpha", "\"alpha\" is not NAME=VALUE"},
        {"--output-file", "/only/one/path", "SUBMIT-PATH:EXEC-PATH"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(run(tree, {"spool-job", "--spool", spool, "--key", "3", "--owner", "root", "--states", "8",
                             c.option, c.value}, &err),
                  1) << c.value;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.value << ": " << err;
        // mkjob is tried with the cluster-info rows only, and must give the same reason as
        // spool-job.
        if (std::string(c.option) == "--cluster-info") {
            EXPECT_EQ(run(tree, {"mkjob", "--owner", "root", "--id", "as1.4", c.option, c.value, jcf}, &err), 1);
            EXPECT_NE(err.find(c.reason), std::string::npos) << c.value << ": " << err;
        }
    }
    EXPECT_EQ(qvtest::readFile(spool + "/job_queue"), "") << "a refused fixture stores nothing";
}

}  // namespace
