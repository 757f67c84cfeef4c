// The fixture of the job control command tests: the step-dispatch cluster (dispatch_test.h)
// with helpers that run a command (optionally as the unprivileged test user, with more
// environment or without a configuration), start a simulated startd, submit as the test user
// and wait for a step's state change.
#ifndef QVTEST_COMMAND_TEST_H
#define QVTEST_COMMAND_TEST_H

#include <map>
#include <string>
#include <vector>

#include "qvtest/capture_printer.h"
#include "qvtest/dispatch_test.h"

namespace qvtest {

class CommandTest : public DispatchTest {
protected:
    // A simulated startd for machine name whose steps run until they are ended (300 s).
    void startSim(ChildProcess& p, const std::string& name)
    {
        LaunchOptions o = cluster_.launch("Quorv_startd", name + ".out");
        o.env["QUORV_HOSTNAME"] = name;
        o.argv.insert(o.argv.end(), {"--simulate", "--scenario",
                                     tree_.writeFile(name + ".scenario",
                                                     "* : setup 0.1; running 0; confirmed 0; complete 300 0\n", 0644)});
        ASSERT_TRUE(p.start(o)) << p.error();
        ASSERT_TRUE(waitForLog(cmLog(), "received MachineUpdate (202) from " + name)) << logs();
    }
    // Runs a command; its exit status, and its output (standard output, then standard error)
    // in *out. The "MM/DD HH:MM:SS " header of the messages printed without D_NOHEADER is
    // taken off.
    int run(const std::string& program, const std::vector<std::string>& args, std::string* out, bool asTestUser = false,
            const std::map<std::string, std::string>& env = {}, bool noConfig = false)
    {
        std::string name = "cmd" + std::to_string(++runs_) + ".out";
        LaunchOptions o = cluster_.launch(program, name);
        o.asTestUser = asTestUser;
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        for (const auto& kv : env)
            o.env[kv.first] = kv.second;
        if (noConfig) {
            o.env.erase("QUORV_CONFIG");
            o.unsetEnv.push_back("QUORV_CONFIG");
        }
        std::string err;
        int rc = runProgram(o, std::chrono::seconds(30), &err);
        out->clear();
        for (const std::string& l : split(readFile(tree_.sub(name)) + err))
            if (!l.empty())
                *out += CapturePrinter::withoutHeader(l) + "\n";
        return rc;
    }
    // A job of one step submitted by the test user (jcf keywords besides the class and the
    // executable); its id.
    std::string submitAsTestUser(const std::string& extra = "", const std::string& cls = "small")
    {
        std::string file = tree_.writeFile("jobs/t" + std::to_string(++runs_) + ".cmd",
                                           "# @ job_name = t\n# @ class = " + cls +
                                               "\n# @ executable = /bin/true\n" + extra + "# @ queue\n",
                                           0644);
        std::string out;
        EXPECT_EQ(run("qvsubmit", {file}, &out, true), 0) << out;
        size_t a = out.find("The job \"");
        if (a == std::string::npos)
            return "";
        a += 9;
        return out.substr(a, out.find('"', a) - a);
    }
    // The central manager, the schedd and m2's simulated startd started, and a step of the
    // test's own user submitted and running on m2 (m2's one starter then busy); *step its id.
    void startWithRunningStep(std::string* step)
    {
        ASSERT_TRUE(startCm()) << tailFile(cmLog());
        startSchedd();
        ASSERT_NO_FATAL_FAILURE(startSim(startd2_, "m2"));
        *step = submit() + ".0";
        ASSERT_TRUE(change(*step, "PENDING(old)->STARTING(cur)->RUNNING(new)")) << logs();
    }
    static std::string jobOf(const std::string& step) { return step.substr(0, step.rfind('.')); }
    // The central manager has heard of step's job.
    bool arrived(const std::string& step)
    {
        return waitForLog(cmLog(), "received JobArrived (7) from node1 job " + jobOf(step));
    }
    bool change(const std::string& step, const std::string& text, int n = 1)
    {
        return waitForLog(log(), "QV: Step " + step + ": state change " + text, n);
    }
    // A copy of the configuration file with more lines; its path.
    std::string configWith(const std::string& name, const std::string& lines)
    {
        return tree_.writeFile("etc/" + name, readFile(cluster_.configFile()) + "\n" + lines, 0644);
    }
    std::string startdLog(const std::string& m) const { return cluster_.sub(m + "/log/StartdLog"); }
    int runs_ = 0;
};

}  // namespace qvtest

#endif
