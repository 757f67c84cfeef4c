// The fixture of the step-road integration tests: DispatchTest with simulated startds
// (Quorv_startd --simulate) on m1 and m2 playing a scenario, the state-change lines of the
// schedd's log, the job files of the spool and the text the job queue stored.
#ifndef QVTEST_STEP_ROAD_TEST_H
#define QVTEST_STEP_ROAD_TEST_H

#include <dirent.h>

#include <chrono>
#include <string>
#include <vector>

#include "qvtest/dispatch_test.h"

namespace qvtest {

class StepRoadTest : public DispatchTest {
protected:
    void SetUp() override
    {
        DispatchTest::SetUp();
        for (const char* m : {"m1", "m2"})
            tree_.writeFile(std::string("etc/") + m + ".local", "STARTD_UPDATE_INTERVAL = 1\n");
    }
    // Starts the simulated startd of machine name with the scenario text; waits until the
    // central manager has this startd's first update (a restarted machine's earlier updates
    // do not count).
    void startSim(ChildProcess& p, const std::string& name, const std::string& scenario)
    {
        std::string update = "received MachineUpdate (202) from " + name + " ";
        int before = countInFile(cmLog(), update);
        LaunchOptions o = cluster_.launch("Quorv_startd", name + ".out");
        o.env["QUORV_HOSTNAME"] = name;
        o.argv.insert(o.argv.end(), {"--simulate", "--scenario", tree_.writeFile(name + ".scenario", scenario, 0644)});
        ASSERT_TRUE(p.start(o)) << p.error();
        ASSERT_TRUE(waitForLog(cmLog(), update, before + 1)) << logs();
    }
    std::string startdLog(const std::string& m) const { return cluster_.sub(m + "/log/StartdLog"); }
    // The n-th state change text ("A(old)->B(cur)->C(new)") of step in the schedd's log.
    bool change(const std::string& step, const std::string& text, int n = 1)
    {
        return waitForLog(log(), "QV: Step " + step + ": state change " + text, n);
    }
    // The job files in the spool.
    int jobFiles()
    {
        int n = 0;
        DIR* d = opendir(cluster_.spool().c_str());
        while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
            std::string f = e->d_name;
            n += f.compare(0, 3, "job") == 0 && f.compare(0, 9, "job_queue") != 0;
        }
        if (d != nullptr)
            closedir(d);
        return n;
    }
    // Has the job queue stored text (a step's messages among them)?
    bool stored(const std::string& text)
    {
        return waitFor([&] { return readFile(cluster_.spool() + "/job_queue.jnl").find(text) != std::string::npos; });
    }
    std::string all() { return logs() + "--- m1\n" + tailFile(startdLog("m1"), 20); }

    // An element file made by qvpeer mkelem (its arguments); the file's path.
    std::string mkelem(const std::vector<std::string>& args)
    {
        std::string name = "elem" + std::to_string(++elems_) + ".bin";
        LaunchOptions o = cluster_.launch("qvpeer", name);
        o.argv.push_back("mkelem");
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        EXPECT_EQ(runProgram(o, std::chrono::seconds(20), &err), 0) << err;
        return tree_.sub(name);
    }
    // The administrator's Purge (71) of machine m.
    void purge(const std::string& m)
    {
        std::string parms = mkelem({"ctlparms", "--uid", "0", "--user", "root", "--words", m});
        std::string out;
        ASSERT_EQ(peer("code 71\nelem-file " + parms + "\neor\nexpect-int 1\n", 1, "node1", 1, &out), 0) << out;
    }
    // A failure report (102) from m1's address as m1's startd: the job command code of step
    // failed on machine m with bits.
    void failureReport(const std::string& step, int code, const std::string& m, int bits)
    {
        std::string payload = mkelem({"hier-cmd", "--id", step, "--code", std::to_string(code)});
        std::string file = tree_.writeFile("report" + std::to_string(++elems_) + ".txt",
                                           "code 102\nelem-file " + payload + "\nint 1\nstring " + m + "\nint " +
                                               std::to_string(bits) + "\neor\nexpect-int 1\n",
                                           0644);
        std::string outName = "report" + std::to_string(elems_) + ".out";
        LaunchOptions o = cluster_.launch("qvpeer", outName);
        o.argv.insert(o.argv.end(), {"--kind", "4", "--name", "m1", "--bind", addr(2), "--to", "node1", "--connect",
                                     cluster_.address() + ":" + std::to_string(cluster_.statusPort()), file});
        std::string err;
        ASSERT_EQ(runProgram(o, std::chrono::seconds(40), &err), 0) << err << readFile(tree_.sub(outName));
    }

    int elems_ = 0;
};

}  // namespace qvtest

#endif
