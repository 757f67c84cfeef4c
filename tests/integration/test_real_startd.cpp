// The main road through the real startd: qvsubmit as qvtest, the scheduling central manager
// places the step on node1, the startd starts Quorv_starter, the program runs as qvtest in
// its initial directory, the schedd records Completed, writes the history and forgets the
// job. Also the roads that end a step early: a cancel, a killed schedd, a killed starter, a
// job of root.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "qvtest/real_startd.h"

namespace {

class RealStartd : public qvtest::RealStartdTest {
protected:
    int jobFiles()
    {
        int n = 0;
        DIR* d = opendir(cluster_.spool().c_str());
        while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
            std::string f = e->d_name;
            n += f.compare(0, 3, "job") == 0 && f != "job_queue.dir" && f != "job_queue.pag" &&
                 f != "job_queue.jnl";
        }
        if (d != nullptr)
            closedir(d);
        return n;
    }
    int historyRecords()
    {
        std::string history = qvtest::readFile(cluster_.spool() + "/history");
        int records = 0;
        for (size_t pos = 0; pos + 4 <= history.size();) {
            unsigned hdr = (static_cast<unsigned char>(history[pos]) << 24) |
                           (static_cast<unsigned char>(history[pos + 1]) << 16) |
                           (static_cast<unsigned char>(history[pos + 2]) << 8) |
                           static_cast<unsigned char>(history[pos + 3]);
            pos += 4 + (hdr & 0x7fffffffu);
            records += (hdr & 0x80000000u) != 0;
        }
        return records;
    }
    static bool exists(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    uid_t ownerOf(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }
};

// Item 1: the whole road of a serial step.
TEST_F(RealStartd, ASerialStepRunsFromSubmissionToHistory)
{
    ASSERT_NO_FATAL_FAILURE(startAll());
    struct stat st;
    ASSERT_EQ(stat(execute().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_EQ(st.st_uid, daemon_.uid);
    int before = historyRecords();
    std::string job = submitScript("echo made > made.txt\nid -u\npwd\n");
    ASSERT_FALSE(job.empty());
    EXPECT_NE(qvtest::readFile(tree_.sub("submit.out")).find("qvsubmit: The job \"" + job + "\" has been submitted."),
              std::string::npos);
    std::string step = job + ".0";
    ASSERT_TRUE(change(step, "IDLE(old)->IDLE(cur)->PENDING(new)")) << all();
    ASSERT_TRUE(change(step, "IDLE(old)->PENDING(cur)->STARTING(new)")) << all();
    ASSERT_TRUE(change(step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << all();
    ASSERT_TRUE(change(step, "STARTING(old)->RUNNING(cur)->COMPLETED(new)")) << all();
    EXPECT_TRUE(qvtest::fileContains(startdLog(), "STARTD: step " + step + ": starting " +
                                                      qvtest::binPath("Quorv_starter") + " -p 195 -c " + comm() +
                                                      " -s " + step + " -C " + execute()))
        << all();
    EXPECT_EQ(ownerOf(work_ + "/out.txt"), owner_.uid);
    EXPECT_EQ(ownerOf(work_ + "/made.txt"), owner_.uid);
    EXPECT_EQ(qvtest::readFile(work_ + "/out.txt"), std::to_string(owner_.uid) + "\n" + work_ + "\n");
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "(10) from node1 for step " + step + " dispatched ")) << all();
    EXPECT_TRUE(qvtest::waitForLog(startdLog(), "STARTD: received HierJobCmd (150) for step " + step +
                                                    " from node1: command 17 "))
        << all();
    EXPECT_TRUE(qvtest::waitFor([&] { return !exists(execute() + "/" + step); })) << all();
    ASSERT_TRUE(qvtest::waitForLog(log(), "TERMINATE_JOB: Job " + job + " is terminating.")) << all();
    EXPECT_TRUE(qvtest::waitFor([&] { return historyRecords() == before + 1; })) << historyRecords();
    EXPECT_TRUE(qvtest::waitFor([&] { return qvqLine(step).empty(); })) << qvq();
    EXPECT_TRUE(qvtest::waitFor([&] { return jobFiles() == 0; }, std::chrono::seconds(10))) << jobFiles();
    EXPECT_TRUE(exists(cluster_.spool() + "/job_queue.dir"));
    EXPECT_TRUE(exists(cluster_.spool() + "/job_queue.pag"));
}

}  // namespace
