// qvsummary over history files written by the library's own record writer (the history
// route of a job with its ended step, one record-marked XDR record per job, as the schedd
// writes them): the tables pinned as golden text, the selections, the long form, the option
// and date errors with their messages and exit codes, and damaged files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "qvtest/history_records.h"
#include "qvtest/support.h"

namespace {

using qvtest::Ended;
using qvtest::utc;

const std::vector<Ended>& jobs()
{
    static const std::vector<Ended> all = {
        // queued at 23:59 on January 31st
        {"node1.5", "alice", "grpA", "small", "acct1", utc(2010, 1, 31, 23, 59, 0), utc(2010, 2, 1, 0, 0, 0),
         utc(2010, 2, 1, 0, 1, 40), {{"node1", 2000000, 500000}}},
        {"node2.7", "root", "grpB", "large", "", utc(2010, 2, 1, 10, 0, 0), utc(2010, 2, 1, 10, 5, 0),
         utc(2010, 2, 1, 11, 5, 0), {{"node1", 1000000, 0}, {"node2", 3000000, 0}}},
        {"node1.6", "alice", "grpA", "large", "acct1", utc(2010, 1, 1, 0, 0, 0), utc(2010, 1, 1, 0, 0, 10),
         utc(2010, 1, 1, 0, 0, 20), {{"node2", 7000000, 0}}},
    };
    return all;
}

class Summary : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsummary"));
        std::string all;
        for (const Ended& e : jobs()) {
            std::string r = qvtest::historyRecord(e);
            ASSERT_FALSE(r.empty()) << e.id;
            records_.push_back(r);
            all += r;
        }
        history_ = tree_.writeFile("globalhist.201002011200", all);
        config_ = tree_.writeFile("etc/Quorv_config", "HISTORY = " + history_ + "\n");
    }

    // qvsummary with args in UTC; its exit status, its output (standard output, then error).
    int run(const std::vector<std::string>& args, std::string* out, bool withConfig = false)
    {
        std::string name = "out" + std::to_string(++runs_);
        qvtest::LaunchOptions o;
        o.argv = {qvtest::binPath("qvsummary")};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env["TZ"] = "UTC";
        o.env["QUORV_HOSTNAME"] = "node1";
        if (withConfig)
            o.env["QUORV_CONFIG"] = config_;
        else
            o.unsetEnv.push_back("QUORV_CONFIG");
        o.stdoutPath = tree_.sub(name + ".out");
        o.stderrPath = tree_.sub(name + ".err");
        int rc = qvtest::runProgram(o, std::chrono::seconds(30));
        *out = qvtest::readFile(o.stdoutPath) + qvtest::readFile(o.stderrPath);
        return rc;
    }

    // The job rows of "-d jobid" for args, joined with blanks.
    std::string jobRows(std::vector<std::string> args)
    {
        args.insert(args.end(), {"-d", "jobid", history_});
        std::string out;
        EXPECT_EQ(run(args, &out), 0) << out;
        std::string rows;
        size_t at = 0;
        while ((at = out.find("node", at)) != std::string::npos) {
            size_t end = out.find(' ', at);
            rows += (rows.empty() ? "" : " ") + out.substr(at, end - at);
            at = end;
        }
        return rows;
    }

    qvtest::TempTree tree_{"summary"};
    std::vector<std::string> records_;
    std::string history_, config_;
    int runs_ = 0;
};

const char* const kUsage =
    "qvsummary: Usage: qvsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
    "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d <section>] "
    "[-c <class>] [-u <user>] [<filelist>]\nDate can be specified as MM/DD/YYYY or as MM/DD/YY.\n";

TEST_F(Summary, DefaultResourceTables)
{
    std::string out;
    ASSERT_EQ(run({history_}, &out), 0) << out;
    EXPECT_EQ(out,
              "\n"
              "           User   Jobs   Steps        Job Cpu     Wall Clock\n"
              "          alice      2       2       00:00:09       00:01:50\n"
              "           root      1       1       00:00:04       01:00:00\n"
              "          TOTAL      3       3       00:00:13       01:01:50\n"
              "\n"
              "          Group   Jobs   Steps        Job Cpu     Wall Clock\n"
              "           grpA      2       2       00:00:09       00:01:50\n"
              "           grpB      1       1       00:00:04       01:00:00\n"
              "          TOTAL      3       3       00:00:13       01:01:50\n"
              "\n"
              "          Class   Jobs   Steps        Job Cpu     Wall Clock\n"
              "          large      2       2       00:00:11       01:00:10\n"
              "          small      1       1       00:00:02       00:01:40\n"
              "          TOTAL      3       3       00:00:13       01:01:50\n"
              "\n"
              "        Account   Jobs   Steps        Job Cpu     Wall Clock\n"
              "         (none)      1       1       00:00:04       01:00:00\n"
              "          acct1      2       2       00:00:09       00:01:50\n"
              "          TOTAL      3       3       00:00:13       01:01:50\n");
}

TEST_F(Summary, ThroughputInSecondsAndTheOtherSections)
{
    std::string out;
    ASSERT_EQ(run({"-r", "throughput", "-r", "numeric", "-d", "USER", history_}, &out), 0) << out;
    EXPECT_EQ(out,
              "\n"
              "           User   Jobs   Steps   AvgQueueTime    AvgRealTime     AvgCPUTime\n"
              "          alice      2       2             35             55              4\n"
              "           root      1       1            300           3600              4\n"
              "          TOTAL      3       3            123           1236              4\n"
              "\n"
              "           User   Jobs   Steps   MaxQueueTime    MaxRealTime     MaxCPUTime\n"
              "          alice      2       2             60            100              7\n"
              "           root      1       1            300           3600              4\n"
              "          TOTAL      3       3            300           3600              7\n"
              "\n"
              "           User   Jobs   Steps   MinQueueTime    MinRealTime     MinCPUTime\n"
              "          alice      2       2             10             10              2\n"
              "           root      1       1            300           3600              4\n"
              "          TOTAL      3       3             10             10              2\n");

    ASSERT_EQ(run({"-d", "allocated", "-d", "day", "-d", "month", history_}, &out), 0) << out;
    EXPECT_EQ(out,
              "\n"
              "            Day   Jobs   Steps        Job Cpu     Wall Clock\n"
              "     01/01/2010      1       1       00:00:07       00:00:10\n"
              "     01/31/2010      1       1       00:00:02       00:01:40\n"
              "     02/01/2010      1       1       00:00:04       01:00:00\n"
              "          TOTAL      3       3       00:00:13       01:01:50\n"
              "\n"
              "          Month   Jobs   Steps        Job Cpu     Wall Clock\n"
              "        01/2010      2       2       00:00:09       00:01:50\n"
              "        02/2010      1       1       00:00:04       01:00:00\n"
              "          TOTAL      3       3       00:00:13       01:01:50\n"
              "\n"
              "      Allocated   Jobs   Steps        Job Cpu     Wall Clock\n"
              "          node1      2       2       00:00:03       01:01:40\n"
              "          node2      2       2       00:00:10       01:00:10\n"
              "          TOTAL      3       3       00:00:13       01:01:50\n");
}

TEST_F(Summary, Selections)
{
    struct Case {
        std::vector<std::string> args;
        const char* rows;
    } cases[] = {
        {{}, "node1.5 node1.6 node2.7"},
        {{"-u", "alice"}, "node1.5 node1.6"},
        {{"-g", "grpB"}, "node2.7"},
        {{"-c", "large"}, "node1.6 node2.7"},
        {{"-G", "root"}, "node2.7"},
        {{"-a", "node2"}, "node1.6 node2.7"},
        {{"-j", "node1.5"}, "node1.5"},
        {{"-s", "01/01/2010", "to", "01/31/2010"}, "node1.5 node1.6"},
        {{"-s", "01/02/10", "to", "01/31/10"}, "node1.5"},
        {{"-s", "all", "to", "01/30/2010"}, "node1.6"},
        {{"-s", "02/01/2010"}, "node2.7"},
        {{"-e", "02/01/2010"}, "node1.5 node2.7"},
        {{"-e", "all", "to", "01/01/2010"}, "node1.6"},
        {{"-u", "alice", "-c", "small"}, "node1.5"},
        {{"-u", "nobody"}, ""},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        EXPECT_EQ(jobRows(c.args), c.rows) << shown;
    }
}

TEST_F(Summary, LongFormPrintsTheJobsAndNoTables)
{
    std::string out;
    ASSERT_EQ(run({"-l", "-x", "-j", "node2.7", history_}, &out), 0) << out;
    EXPECT_EQ(out,
              "\n==================== Job node2.7 ====================\n"
              "        Job Name: name_node2.7\n"
              "           Owner: root\n"
              "           Group: grpB\n"
              "      Unix Group: root\n"
              "      Queue Date: 02/01/2010 10:00:00\n"
              "         Step Id: node2.7.0\n"
              "           Class: large\n"
              "         Account: \n"
              "          Status: COMPLETED\n"
              "      Start Date: 02/01/2010 10:05:00\n"
              " Completion Date: 02/01/2010 11:05:00\n"
              "         Job Cpu: 00:00:04\n"
              "      Wall Clock: 01:00:00\n"
              "         Machine: node1  User Time: 00:00:01  System Time: 00:00:00\n"
              "         Machine: node2  User Time: 00:00:03  System Time: 00:00:00\n");
    ASSERT_EQ(run({"-l", history_}, &out), 0) << out;
    EXPECT_EQ(out.find("TOTAL"), std::string::npos) << out;
    EXPECT_EQ(out.find("Machine:"), std::string::npos) << out;
    EXPECT_NE(out.find("Job node1.6 "), std::string::npos) << out;
}

TEST_F(Summary, OptionAndDateErrors)
{
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string text;
    } cases[] = {
        {{"-r", "bogus"}, 1,
         "qvsummary: 2512-311 bogus is not a valid option for the -r flag.\nValid options are: all, resource, "
         "throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n"},
        {{"-d", "bogus"}, 1,
         "qvsummary: 2512-318 bogus is not a valid option for the -d flag.\nValid options are: all, user, group, "
         "class, account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n"},
        {{"-s", "02/01/2010", "to", "01/01/2010"}, 1,
         std::string("qvsummary: 2512-313 The date range specified is not valid.\n") + kUsage},
        {{"-s", "01/01/2010", "to"}, 1, std::string("qvsummary: 2512-312 Missing date for -s or -e flag\n") + kUsage},
        {{"-e", "01/01/2010", "to", ""}, 1, std::string("qvsummary: 2512-312 Missing date for -s or -e flag\n") + kUsage},
        {{"-s", "02/30/2010"}, 1,
         std::string("qvsummary: 2512-125 Unable to convert \"date = 023010000000\" to a valid date/time format.\n") +
             kUsage},
        {{"-s", "13/01/2010"}, 1, kUsage},
        {{"-s", "1/1/2010x"}, 1, kUsage},
        {{"-s", "01/01/210"}, 1, kUsage},
        {{"-s", "10:00"}, 1, kUsage},
        {{"-q"}, 1, kUsage},
        {{"-?"}, 0, kUsage},
    };
    for (const Case& c : cases) {
        std::string shown, out;
        for (const std::string& a : c.args)
            shown += a + " ";
        EXPECT_EQ(run(c.args, &out), c.rc) << shown;
        EXPECT_EQ(out, c.text) << shown;
    }
}

TEST_F(Summary, FilesAreReadInOrderAndTheFirstFailureEndsTheCommand)
{
    std::string out;
    std::string missing = tree_.sub("none");
    EXPECT_EQ(run({history_, missing, history_}, &out), 1);
    EXPECT_EQ(out, "qvsummary: Cannot open history file " + missing + ", errno = 2 (No such file or directory).\n");

    // Two files are summed into one set of tables.
    ASSERT_EQ(run({"-d", "user", history_, history_}, &out), 0) << out;
    EXPECT_NE(out.find("          TOTAL      3       6       00:00:27       02:03:40\n"), std::string::npos) << out;

    // Without a file list the HISTORY file of the configuration.
    ASSERT_EQ(run({"-d", "user"}, &out, true), 0) << out;
    EXPECT_NE(out.find("          TOTAL      3       3       00:00:13       01:01:50\n"), std::string::npos) << out;
}

TEST_F(Summary, DamagedFiles)
{
    std::string out;
    // Cut inside its last record: one line, the records before it counted.
    std::string all = records_[0] + records_[1] + records_[2];
    std::string cut = tree_.writeFile("cut", all.substr(0, all.size() - 7));
    ASSERT_EQ(run({"-d", "user", cut}, &out), 0) << out;
    EXPECT_EQ(out,
              "qvsummary: History file " + cut + " ends inside record 3; the record is skipped (2 records read).\n"
              "\n"
              "           User   Jobs   Steps        Job Cpu     Wall Clock\n"
              "          alice      1       1       00:00:02       00:01:40\n"
              "           root      1       1       00:00:04       01:00:00\n"
              "          TOTAL      2       2       00:00:06       01:01:40\n");

    // A whole record that does not decode is skipped on its own.
    std::string bad = records_[0];
    for (size_t i = 4; i < bad.size(); i++)
        bad[i] = static_cast<char>(0xff);
    std::string mid = tree_.writeFile("mid", records_[1] + bad + records_[2]);
    ASSERT_EQ(run({"-d", "user", mid}, &out), 0) << out;
    EXPECT_EQ(out.rfind("qvsummary: Record 2 of history file " + mid + " cannot be decoded; the record is skipped.\n",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("          TOTAL      2       2       00:00:11       01:00:10\n"), std::string::npos) << out;

    // Not a history file at all: a clear error, no tables.
    std::string text = tree_.writeFile("text", "HISTORY = /var/quorv/history\nmore text\n");
    EXPECT_EQ(run({text}, &out), 1);
    EXPECT_EQ(out, "qvsummary: Record 1 of history file " + text + " has a length beyond 67108864 bytes; " + text +
                       " is not a job history file or is damaged.\n");
    std::string dir = tree_.mkdir("adir");
    EXPECT_EQ(run({dir}, &out), 1);
    EXPECT_EQ(out, "qvsummary: " + dir + " is not a regular file.\n");
    // An empty file: empty tables.
    std::string empty = tree_.writeFile("empty", "");
    ASSERT_EQ(run({"-d", "class", empty}, &out), 0) << out;
    EXPECT_EQ(out, "\n          Class   Jobs   Steps        Job Cpu     Wall Clock\n"
                   "          TOTAL      0       0       00:00:00       00:00:00\n");
}

}  // namespace
