// The fixture of the tests that run steps through the real startd: node1 is central manager
// (scheduling), schedd and startd machine (Quorv_startd without --simulate, which starts the
// real Quorv_starter); the daemon account is qvdaemon, jobs belong to the test user qvtest.
#ifndef QVTEST_REAL_STARTD_H
#define QVTEST_REAL_STARTD_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qvtest/dispatch_test.h"

namespace qvtest {

class RealStartdTest : public DispatchTest {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_PROGRAM(binPath("Quorv_starter"));
        QV_SKIP_UNLESS_PROGRAM(binPath("qvcheckpriv"));
        QV_SKIP_UNLESS_DAEMON_USER();
        QV_SKIP_UNLESS_TEST_USER();
        DispatchTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(daemonUser(daemon_));
        ASSERT_TRUE(testUser(owner_));
        // The starter writes its log as the daemon account; the startd makes COMM and
        // EXECUTE itself.
        ASSERT_EQ(chown(cluster_.logDir().c_str(), daemon_.uid, daemon_.gid), 0);
        ASSERT_EQ(rmdir(cluster_.sub("node1/execute").c_str()), 0);
        ASSERT_EQ(rmdir(cluster_.sub("node1/comm").c_str()), 0);
        work_ = tree_.mkdir("work", 0755);
        ASSERT_EQ(chown(work_.c_str(), owner_.uid, owner_.gid), 0);
    }

    void adjust(ClusterOptions& o) override { o.daemonUser = "qvdaemon"; }

    std::string local() const override
    {
        return "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG\nSTARTD_UPDATE_INTERVAL = 1\n"
               "QUEUE_RETRY_BACKOFF = 100 400\nACCT = A_ON\nPOLLING_FEQUENCY = 1\n"
               "STARTER_DEBUG = D_ALWAYS D_STARTER D_FULLDEBUG\n" + more_;
    }

    // node1 as the one-machine cluster's administration file has it (central manager, schedd,
    // startd; classes small(2) and big(1)).
    void writeMachines() override {}

    void startStartd()
    {
        LaunchOptions o = cluster_.launch("Quorv_startd", "startd.out");
        ASSERT_TRUE(startd1_.start(o)) << startd1_.error();
        ASSERT_TRUE(waitForLog(cmLog(), "received MachineUpdate (202) from node1")) << all();
    }

    void startAll()
    {
        ASSERT_TRUE(startCm()) << tailFile(cmLog());
        startSchedd();
        startStartd();
    }

    // A job of qvtest: the script (run by /bin/sh) as its executable, output and error to
    // out.txt in the work directory; its id.
    std::string submitScript(const std::string& body, const std::string& extra = "")
    {
        std::string exe = tree_.writeFile("jobs/task" + std::to_string(++scripts_) + ".sh", "#!/bin/sh\n" + body, 0755);
        return submit("# @ initialdir = " + work_ + "\n# @ output = out.txt\n# @ error = out.txt\n" + extra, exe,
                      true);
    }

    bool change(const std::string& step, const std::string& text, int n = 1)
    {
        return waitForLog(log(), "QV: Step " + step + ": state change " + text, n);
    }

    std::string startdLog() const { return cluster_.sub("node1/log/StartdLog"); }
    std::string execute() const { return cluster_.sub("node1/execute"); }
    std::string comm() const { return cluster_.sub("node1/comm"); }
    std::string all() { return logs() + "--- startd\n" + tailFile(startdLog(), 40); }

    // The pid of the step's starter, from the startd's log; 0 when none was started.
    int starterPid(const std::string& step, const std::string& startdLogFile = "")
    {
        std::string text = readFile(startdLogFile.empty() ? startdLog() : startdLogFile);
        // Started for the step, or the spare starter that took it.
        for (const std::string& key : {"STARTD: started the starter of step " + step + ": pid ",
                                       "STARTD: step " + step + ": taken by the spare starter "}) {
            size_t at = text.find(key);
            if (at != std::string::npos)
                return atoi(text.c_str() + at + key.size());
        }
        return 0;
    }

    // The records of node1's history file (each one ends with a record mark).
    int historyRecords()
    {
        std::string history = readFile(cluster_.spool() + "/history");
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

    // Adds keywords to node1's local configuration (before the daemons start).
    void addConfig(const std::string& text)
    {
        more_ += text;
        std::string why;
        ASSERT_TRUE(cluster_.writeConfig(cluster_.streamPort(), cluster_.statusPort(), cluster_.cmPort(), local(),
                                         &why))
            << why;
    }

    TestUser daemon_, owner_;
    std::string work_;
    std::string more_;   // more keywords of node1
    int scripts_ = 0;
};

}  // namespace qvtest

#endif
