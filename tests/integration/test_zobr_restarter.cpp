// qv_zobr-restarter on its own: the job information file as the starter writes it (qvpeer
// mkjob --jobinfo), the master task restarted from ZOBR_INSERT and its output relayed, the
// failures before the relay, the log of QV_ZOBR_LOG.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "qvtest/child_process.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"

namespace {

class ZobrRestarter : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qv_zobr-restarter"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        jobInfo_ = tree_.sub("qvjob.node1.7.0");
        qvtest::LaunchOptions m;
        m.argv = {qvtest::binPath("qvpeer"), "mkjob", "--owner", "qvtest", "--id", "node1.7", "--jobinfo", jobInfo_,
                  tree_.writeFile("job.cmd", "# @ executable = /bin/true\n# @ queue\n")};
        m.stdoutPath = tree_.sub("job.elem");
        std::string err;
        ASSERT_EQ(qvtest::runProgram(m, std::chrono::seconds(20), &err), 0) << err;
    }

    struct Result {
        int rc;
        std::string out, err;
    };
    Result run(const std::map<std::string, std::string>& env)
    {
        qvtest::LaunchOptions o;
        o.argv = {qvtest::binPath("qv_zobr-restarter")};
        o.unsetEnv = {"QUORV_JOBINFO_FILE", "ZOBR_INSERT", "QV_ZOBR_LOG", "QV_ZOBR_SLEEP"};
        for (const auto& e : env)
            o.env[e.first] = e.second == "<jobinfo>" ? jobInfo_ : e.second;
        o.stdoutPath = tree_.sub("out.txt");
        o.stderrPath = tree_.sub("err.txt");
        Result r;
        r.rc = qvtest::runProgram(o, std::chrono::seconds(30));
        r.out = qvtest::readFile(o.stdoutPath);
        r.err = qvtest::readFile(o.stderrPath);
        return r;
    }

    qvtest::TempTree tree_{"zobr-restarter"};
    std::string jobInfo_;
};

TEST_F(ZobrRestarter, RestartsTheMasterTaskAndRelaysItsOutput)
{
    const std::string whole = tree_.writeFile("whole.sh", "#!/bin/sh\necho \"whole $#\"\n", 0755);
    const std::string big = tree_.writeFile(
        "big.sh", "#!/usr/bin/python3\nimport os\nos.write(1, b'x' * 8192)\n", 0755);
    struct Case {
        const char* label;
        std::map<std::string, std::string> env;
        int rc;
        std::string out;   // a regular expression for all of standard output
        std::string err;   // in standard error ("" = empty)
    };
    const std::vector<Case> cases = {
        {"a master task alone", {{"QUORV_JOBINFO_FILE", "<jobinfo>"}, {"ZOBR_INSERT", "/bin/echo hello"}}, 0,
         "qv_zobr-restarter: <fd [0-9]+>: hello\n", ""},
        {"an insert without a blank is the program", {{"QUORV_JOBINFO_FILE", "<jobinfo>"}, {"ZOBR_INSERT", whole}}, 0,
         "qv_zobr-restarter: <fd [0-9]+>: whole 0\n", ""},
        {"8192 bytes read at once", {{"QUORV_JOBINFO_FILE", "<jobinfo>"}, {"ZOBR_INSERT", big}}, 0,
         "qv_zobr-restarter: <fd [0-9]+>: x{8192}", ""},
        {"no job information file", {{"ZOBR_INSERT", "/bin/echo hello"}}, 1, "",
         "No jobinfo file has been provided.\n"},
        {"no insert", {{"QUORV_JOBINFO_FILE", "<jobinfo>"}}, 1, "",
         "Unable to obtain ZOBR_INSERT executable string.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result r = run(c.env);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out.substr(0, 200);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        }
        else {
            EXPECT_EQ(r.err.compare(0, 19, "qv_zobr-restarter: "), 0) << r.err;
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

// With QV_ZOBR_LOG the progress goes to that file; standard output still holds only the
// relayed lines.
TEST_F(ZobrRestarter, LogsItsProgress)
{
    const std::string log = tree_.sub("restarter.log");
    Result r = run({{"QUORV_JOBINFO_FILE", "<jobinfo>"}, {"ZOBR_INSERT", "/bin/echo hello"}, {"QV_ZOBR_LOG", log}});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("qv_zobr-restarter: <fd [0-9]+>: hello\n"))) << r.out;
    std::string text = qvtest::readFile(log);
    for (const char* t : {"jobid is node1.7\n", "ZOBR_INSERT string is /bin/echo hello.\n",
                          "Path from ZOBR_INSERT is /bin/echo.\n", "Entering select loop with max_fd=",
                          "Master task has terminated. Exiting.\n"})
        EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
}

}  // namespace
