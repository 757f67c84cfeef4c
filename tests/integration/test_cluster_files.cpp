// Cluster input and output files of local jobs, copied by the schedd's qvuserproxy child as
// the job's owner: input copies at submission (kept across a SIGKILL of the schedd, removed
// with the spool), output copies when the job ends (with the owner's mail), refusals that
// leave no job and no file, and children that cannot start or die after the credential.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "qvtest/api_listener.h"
#include "qvtest/command_test.h"

namespace {

using qvtest::ChildProcess;
using qvtest::LaunchOptions;

uid_t owner_of(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

int fd_count(pid_t pid)
{
    int n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr)
        n += e->d_name[0] != '.';
    if (d != nullptr)
        closedir(d);
    return n;
}

// The children of pid, from every one of its threads.
std::set<std::string> children_of(pid_t pid)
{
    std::set<std::string> kids;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(task + "/" + e->d_name + "/children");
        std::string k;
        while (in >> k)
            kids.insert(k);
    }
    if (d != nullptr)
        closedir(d);
    return kids;
}

class ClusterFiles : public qvtest::CommandTest {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_TEST_USER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvuserproxy"));
        qvtest::CommandTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        struct passwd* pw = getpwnam("qvtest");
        ASSERT_NE(pw, nullptr);
        uid_ = pw->pw_uid;
        tree_.mkdir("u");
        tree_.mkdir("u/w");
        tree_.mkdir("u/res");
        tree_.writeFile("u/in.txt", "input bytes\n");
        for (const char* rel : {"u", "u/w", "u/res", "u/in.txt"})
            ASSERT_EQ(::chown(tree_.sub(rel).c_str(), pw->pw_uid, pw->pw_gid), 0) << rel;
        tree_.mkdir("locked", 0755);                    // root's: qvtest cannot write here
        tree_.writeFile("secret", "root only\n", 0600);   // root's: qvtest cannot read it
    }
    std::string local() const override
    {
        return "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG\nSTARTD_UPDATE_INTERVAL = 1\n"
               "QUEUE_RETRY_BACKOFF = 100 400\n";
    }
    std::string u(const std::string& rel) { return tree_.sub("u/" + rel); }
    // qvsubmit of a one-step job as qvtest; exit status and output.
    int submitJob(const std::string& extra, std::string* out)
    {
        std::string file = tree_.writeFile("jobs/c" + std::to_string(++jobs_) + ".cmd",
                                           "# @ job_name = cf\n# @ class = small\n# @ executable = /bin/true\n" +
                                               extra + "# @ queue\n",
                                           0644);
        return run("qvsubmit", {file}, out, true);
    }
    static std::string jobOf(const std::string& out)
    {
        size_t a = out.find("The job \"");
        if (a == std::string::npos)
            return "";
        a += 9;
        return out.substr(a, out.find('"', a) - a);
    }
    // A simulated startd on m1 whose steps end at once.
    void startQuickSim()
    {
        LaunchOptions o = cluster_.launch("Quorv_startd", "m1.out");
        o.env["QUORV_HOSTNAME"] = "m1";
        o.argv.insert(o.argv.end(), {"--simulate", "--scenario",
                                     tree_.writeFile("m1.scenario", "* : setup 0.1; running 0; complete 0.2 0\n", 0644)});
        ASSERT_TRUE(sim_.start(o)) << sim_.error();
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received MachineUpdate (202) from m1")) << logs();
    }
    ChildProcess sim_;
    uid_t uid_ = 0;
    int jobs_ = 0;
};

TEST_F(ClusterFiles, InputCopiesAreTheOwnersAndGoWithTheSpoolAfterARestart)
{
    ASSERT_TRUE(startCm());
    startSchedd();
    std::string out;
    ASSERT_EQ(submitJob("# @ cluster_input_file = " + u("in.txt") + " " + u("w/in.copy") + "\n", &out), 0) << out;
    std::string job = jobOf(out);
    ASSERT_FALSE(job.empty()) << out;
    EXPECT_EQ(qvtest::readFile(u("w/in.copy")), "input bytes\n");
    EXPECT_EQ(owner_of(u("w/in.copy")), uid_);

    // The copy flag comes back from the job queue: the restarted schedd still deletes it.
    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_NO_FATAL_FAILURE(startQuickSim());
    EXPECT_TRUE(qvtest::waitFor([&] { return !exists(u("w/in.copy")); }, std::chrono::seconds(60))) << logs();
    EXPECT_TRUE(exists(u("in.txt")));
}

// Copies that cannot be made refuse the job with the child's text; nothing stays behind.
TEST_F(ClusterFiles, ACopyThatFailsRefusesTheJobAndLeavesNothing)
{
    ASSERT_TRUE(startCm());
    startSchedd();
    const std::string head = "2539-890 The qvuserproxy child process of the Schedd on node1 could not copy all files.";
    struct Case {
        std::string source, target, text;
    } cases[] = {
        {tree_.sub("secret"), u("w/s.copy"), "cannot open " + tree_.sub("secret") + ": errno = 13 [Permission denied]"},
        {u("in.txt"), tree_.sub("locked/x.copy"),
         "cannot create " + tree_.sub("locked/x.copy") + ": errno = 13 [Permission denied]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        EXPECT_EQ(submitJob("# @ cluster_input_file = " + c.source + " " + c.target + "\n", &out), 1) << out;
        size_t at = out.find(head);
        EXPECT_NE(at, std::string::npos) << out;
        EXPECT_NE(out.find(c.text, at), std::string::npos) << out;
        EXPECT_FALSE(exists(c.target));
    }
    // A refused job is removed right after the answer to qvsubmit.
    EXPECT_TRUE(qvtest::waitFor([&] { return qvq().find("There is currently no job status to report.") != std::string::npos; }))
        << qvq();

    // Equal paths: the job goes in, the file is left as it is.
    std::string out;
    EXPECT_EQ(submitJob("# @ cluster_input_file = " + u("in.txt") + " " + u("in.txt") + "\n", &out), 0) << out;
    EXPECT_EQ(qvtest::readFile(u("in.txt")), "input bytes\n");
}

TEST_F(ClusterFiles, OutputFilesComeBackAsTheOwnersWhenTheJobEnds)
{
    ASSERT_TRUE(startCm());
    startSchedd();
    tree_.writeFile("u/w/out.dat", "result bytes\n", 0644);
    struct passwd* pw = getpwnam("qvtest");
    ASSERT_EQ(::chown(u("w/out.dat").c_str(), pw->pw_uid, pw->pw_gid), 0);
    std::string out;
    ASSERT_EQ(submitJob("# @ notification = complete\n# @ cluster_output_file = " + u("res/out.dat") + " " +
                            u("w/out.dat") + "\n",
                        &out),
              0)
        << out;
    std::string job = jobOf(out);
    ASSERT_NO_FATAL_FAILURE(startQuickSim());
    ASSERT_TRUE(qvtest::waitFor([&] { return !exists(u("w/out.dat")); }, std::chrono::seconds(60))) << logs();
    EXPECT_EQ(qvtest::readFile(u("res/out.dat")), "result bytes\n");
    EXPECT_EQ(owner_of(u("res/out.dat")), uid_);
    const std::string copied = "All output files specified in the cluster_output_file statements have been copied.";
    int mails = 0;
    for (const std::string& m : qvtest::mailsWithSubject(tree_.sub("mail"), job))
        mails += m.find(copied) != std::string::npos;
    EXPECT_EQ(mails, 1);
}

// A child that cannot be started or ends after the credential: the job is refused with the
// schedd's text, and the schedd keeps no child and no descriptor of it.
TEST_F(ClusterFiles, AChildThatCannotStartOrDiesIsAFailedSubmission)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvuserproxy_dies"));
    ASSERT_TRUE(startCm());
    const std::string empty = tree_.mkdir("bin-empty");
    const std::string dies = tree_.mkdir("bin-dies");
    ASSERT_EQ(::symlink(qvtest::binPath("qvuserproxy_dies").c_str(), (dies + "/qvuserproxy").c_str()), 0);
    struct Case {
        std::string bin, text;
    } cases[] = {
        {empty, "2539-884 The Schedd on node1 cannot spawn the process to call " + empty +
                    "/qvuserproxy, errno = 2 [No such file or directory]."},
        {dies, "2539-886 The Schedd on node1 cannot read the ready flag from the qvuserproxy child process."},
    };
    int starts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bin);
        tree_.writeFile("etc/node1.local", local() + "BIN = " + c.bin + "\n", 0644);
        std::string why;
        if (starts++ > 0)
            cluster_.stopSchedd();
        ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
        ASSERT_TRUE(qvtest::waitForLog(log(), "init_wakeup_timers", starts)) << qvtest::tailFile(log(), 40);
        pid_t pid = cluster_.schedd().pid();
        std::string out;
        // A job without cluster files first: the schedd's own connections are made by then.
        ASSERT_EQ(submitJob("", &out), 0) << out;
        int before = fd_count(pid);
        EXPECT_EQ(submitJob("# @ cluster_input_file = " + u("in.txt") + " " + u("w/in2.copy") + "\n", &out), 1)
            << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        EXPECT_FALSE(exists(u("w/in2.copy")));
        EXPECT_TRUE(qvtest::waitFor([&] { return children_of(pid).empty(); })) << children_of(pid).size();
        EXPECT_TRUE(qvtest::waitFor([&] { return fd_count(pid) <= before; })) << fd_count(pid) << " " << before;
    }
}

}  // namespace
