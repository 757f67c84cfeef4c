// The fixture of the step-dispatch integration tests: node1 runs the scheduling central
// manager (Quorv_negotiator without --passive) and the schedd; m1 and m2 are startd machines
// with one small slot each (their Quorv_startd started on request). The helpers submit jobs,
// trigger the central manager's commands, run qvq and qvpeer scripts, and search the logs.
#ifndef QVTEST_DISPATCH_TEST_H
#define QVTEST_DISPATCH_TEST_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace qvtest {

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(binPath("qvsubmit"));
        QV_SKIP_UNLESS_PROGRAM(binPath("qvq"));
        QV_SKIP_UNLESS_PROGRAM(binPath("Quorv_startd"));
        QV_SKIP_UNLESS_PROGRAM(binPath("qvpeer"));
        ClusterOptions o;
        o.streamPort = o.statusPort = o.cmPort = o.startdPort = o.masterPort = 0;
        o.extraDirs = {"jobs", "m1/log", "m2/log"};
        o.localConfig = local();
        adjust(o);
        std::string why;
        ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
        writeMachines();
        cluster_.shareUpdateInterval({"m1", "m2"});
    }

    virtual std::string local() const
    {
        return "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG\nSTARTD_UPDATE_INTERVAL = 1\n"
               "QUEUE_RETRY_BACKOFF = 100 400\n";
    }

    // More cluster options of a fixture built on this one.
    virtual void adjust(ClusterOptions&) {}

    // node1: central manager and schedd; m1 and m2 run startds with one small slot each.
    virtual void writeMachines()
    {
        tree_.writeFile("etc/admin",
                        "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = true\n"
                        "           schedd_host = true\n           address = " + addr(1) + "\n"
                        "m1:        type = machine\n           startd_runs_here = true\n"
                        "           class = small(1)\n           max_starters = 1\n           address = " + addr(2) + "\n"
                        "m2:        type = machine\n           startd_runs_here = true\n"
                        "           class = small(1)\n           max_starters = 1\n           address = " + addr(3) + "\n"
                        "default:   type = class\n"
                        "small:     type = class\n"
                        "default:   type = user\n           default_class = small\n");
    }

    std::string addr(int i) { return cluster_.net().address(i); }

    bool startCm(bool wait = true)
    {
        LaunchOptions o = cluster_.launch("Quorv_negotiator", "cm.out");
        return cm_.start(o) && (!wait || waitForLog(cmLog(), "scheduling central manager listening",
                                                            ++cmStarts_));
    }

    // A startd that only reports its machine (it runs no steps).
    bool startStartd(ChildProcess& p, const std::string& name, int level = 0)
    {
        LaunchOptions o = cluster_.launch("Quorv_startd", name + ".out");
        o.env["QUORV_HOSTNAME"] = name;
        o.argv.push_back("--machine-only");
        if (level > 0)
            o.argv.insert(o.argv.end(), {"--level", std::to_string(level)});
        return p.start(o) && waitForLog(cmLog(), "received MachineUpdate (202) from " + name);
    }

    void startSchedd()
    {
        std::string why;
        ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
        ASSERT_TRUE(waitForLog(log(), "init_wakeup_timers")) << tailFile(log(), 40);
    }

    // Submits a job of one step (jcf keywords besides the class and executable); its id.
    std::string submit(const std::string& extra = "", const std::string& executable = "/bin/true",
                       bool asTestUser = false)
    {
        std::string name = "jobs/j" + std::to_string(++submitted_) + ".cmd";
        tree_.writeFile(name, "# @ job_name = s\n# @ class = small\n# @ executable = " + executable + "\n" + extra +
                                  "# @ queue\n", 0644);
        LaunchOptions o = cluster_.launch("qvsubmit", "submit.out");
        o.asTestUser = asTestUser;
        o.argv.push_back(tree_.sub(name));
        std::string err;
        int rc = runProgram(o, std::chrono::seconds(30), &err);
        std::string text = readFile(tree_.sub("submit.out"));
        EXPECT_EQ(rc, 0) << err << text << tailFile(log());
        size_t a = text.find("The job \"");
        if (a == std::string::npos)
            return "";
        a += 9;
        return text.substr(a, text.find('"', a) - a);
    }

    // Quorv_negotiator --command CODE STEP ARGS: exit status, output in *out.
    int trigger(const std::vector<std::string>& args, std::string* out, bool asTestUser = false)
    {
        LaunchOptions o = cluster_.launch("Quorv_negotiator", "trigger.out");
        o.asTestUser = asTestUser;
        o.argv.push_back("--command");
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        int rc = runProgram(o, std::chrono::seconds(30), &err);
        *out = readFile(tree_.sub("trigger.out")) + err;
        return rc;
    }

    std::string qvq()
    {
        LaunchOptions o = cluster_.launch("qvq", "qvq.out");
        o.argv.insert(o.argv.end(), {"-h", "node1"});
        std::string err;
        runProgram(o, std::chrono::seconds(30), &err);
        return readFile(tree_.sub("qvq.out")) + err;
    }

    // The qvq line of the step.
    std::string qvqLine(const std::string& step)
    {
        for (const std::string& l : split(qvq()))
            if (l.compare(0, step.size() + 1, step + " ") == 0)
                return l;
        return "";
    }

    static std::vector<std::string> split(const std::string& text)
    {
        std::vector<std::string> out;
        size_t a = 0;
        while (a < text.size()) {
            size_t b = text.find('\n', a);
            if (b == std::string::npos)
                b = text.size();
            out.push_back(text.substr(a, b - a));
            a = b + 1;
        }
        return out;
    }

    // Runs script from qvpeer to the schedd as kind / name from loopback address index at;
    // its exit status, output in *out.
    int peer(const std::string& script, int kind, const std::string& name, int at, std::string* out)
    {
        std::string file = tree_.writeFile("peer" + std::to_string(++peers_) + ".txt", script, 0644);
        std::string outName = "peer" + std::to_string(peers_) + ".out";
        LaunchOptions o = cluster_.launch("qvpeer", outName);
        o.argv.insert(o.argv.end(), {"--kind", std::to_string(kind), "--name", name, "--bind", addr(at), "--to",
                                     "node1", "--connect",
                                     cluster_.address() + ":" + std::to_string(cluster_.streamPort()), file});
        std::string err;
        int rc = runProgram(o, std::chrono::seconds(40), &err);
        *out = err + readFile(tree_.sub(outName));
        return rc;
    }

    // The administrator drains the schedd and the central manager hears of it.
    void drain()
    {
        std::string out;
        ASSERT_EQ(peer("code 45\neor\n", 1, "node1", 1, &out), 0) << out;
        ASSERT_TRUE(waitForLog(log(), "DRAIN_COMMAND")) << logs();
    }

    // Index of the n-th (from 1) line of file holding text, -1 when there are fewer.
    static int lineOf(const std::string& file, const std::string& text, int n = 1)
    {
        std::vector<std::string> lines = split(readFile(file));
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].find(text) != std::string::npos && --n == 0)
                return static_cast<int>(i);
        return -1;
    }

    std::string log() const { return cluster_.scheddLog(); }
    std::string cmLog() const { return cluster_.cmLog(); }
    std::string logs() { return "--- schedd\n" + tailFile(log(), 60) + "--- cm\n" + tailFile(cmLog(), 40); }

    LocalCluster cluster_{"dispatch"};
    TempTree& tree_ = cluster_.tree();
    ChildProcess cm_;
    ChildProcess startd1_;
    ChildProcess startd2_;
    int submitted_ = 0;
    int cmStarts_ = 0;
    int peers_ = 0;
};

}  // namespace qvtest

#endif
