// The three-cluster set-up of the scale-across tests: alpha (acm, as1, am1) is the main
// scale-across cluster, beta (bcm, bs1, bm1) and gamma (gcm, gs1, gm1) allow scale-across
// jobs. The schedds log their dispatching in full; the helpers run the clients, submit as
// qvtest on as1, give central managers their commands and read the logs.
#ifndef QVTEST_SCALE_ACROSS_FIXTURE_H
#define QVTEST_SCALE_ACROSS_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/multicluster.h"
#include "qvtest/skip.h"
#include "qvtest/support.h"

namespace qvtest {

class ScaleAcrossFixture : public ::testing::Test {
protected:
    // tree: the name of the temporary tree the clusters live in.
    explicit ScaleAcrossFixture(const std::string& tree) : mc_(tree) {}

    void SetUp() override
    {
        QV_SKIP_IF_REASON(needMultiCluster());
        QV_SKIP_UNLESS_TEST_USER();
    }

    // The log lines a failed expectation shows.
    virtual std::string logs() = 0;

    // The three clusters; alphaGlobal: more lines of alpha's global configuration; global:
    // the lines every cluster's global configuration starts with.
    static std::vector<McCluster> clusters(
        const std::string& alphaGlobal = "",
        const std::string& global = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_TESSEL\nQUEUE_RETRY_BACKOFF = 20 50\n")
    {
        std::vector<McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}},
                                     {"beta", "bcm", {"bs1"}, {"bm1"}},
                                     {"gamma", "gcm", {"gs1"}, {"gm1"}}};
        for (McCluster& c : cl) {
            c.globalExtra = global;
            c.allowScaleAcross = c.name != "alpha";
        }
        cl[0].mainScaleAcross = true;
        cl[0].globalExtra += alphaGlobal;
        return cl;
    }

    // Prepares the clusters, lets editAdmin change each cluster's admin file (its index in
    // alpha, beta, gamma order and the text), starts the central managers (acm scheduling
    // when schedulingAcm) and the schedds, and waits for the schedds' TLS listeners.
    void startClusters(const std::vector<McCluster>& cl, const std::function<void(size_t, std::string*)>& editAdmin,
                       bool schedulingAcm = false)
    {
        std::string why;
        ASSERT_TRUE(mc_.prepare(cl, &why)) << why;
        for (size_t i = 0; i < cl.size(); i++) {
            std::string file = cl[i].name + "/etc/admin";
            std::string text = readFile(mc_.sub(file));
            editAdmin(i, &text);
            if (::testing::Test::HasFatalFailure())
                return;
            mc_.tree().writeFile(file, text);
        }
        for (const char* c : {"alpha", "beta", "gamma"})
            ASSERT_TRUE(mc_.startNegotiator(c, &why, schedulingAcm && c[0] == 'a')) << why;
        for (const char* s : {"as1", "bs1", "gs1"}) {
            ASSERT_TRUE(mc_.startSchedd(s, &why)) << why;
            ASSERT_TRUE(waitForLog(mc_.scheddLog(s), "TLS listener on port 9617")) << s;
        }
    }
    // The admin-file edit by which class small allows scale-across jobs.
    static void smallAllows(size_t, std::string* text)
    {
        size_t at = text->find("small: type = class\n");
        ASSERT_NE(at, std::string::npos);
        text->insert(at + 20, "  allow_scale_across = true\n");
    }
    // The clusters started with class small allowing scale-across jobs in all three.
    void startAllowing(const std::string& alphaGlobal = "") { startClusters(clusters(alphaGlobal), smallAllows); }

    // program run on machine with args (as qvtest when asTestUser); its exit status, its
    // output in *out.
    int run(const std::string& machine, const std::string& program, const std::vector<std::string>& args,
            std::string* out, bool asTestUser = false)
    {
        std::string name = "out." + std::to_string(++runs_);
        LaunchOptions o = mc_.launch(machine, program, name);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.asTestUser = asTestUser;
        int rc = runProgram(o, std::chrono::seconds(120));
        *out = readFile(mc_.sub(name));
        return rc;
    }
    // qvsubmit as qvtest on as1; the job id ("" when it was not submitted).
    std::string submit(const std::string& keywords)
    {
        std::string jcf = mc_.tree().writeFile("job." + std::to_string(++runs_) + ".cmd",
                                               "# @ class = small\n" + keywords + "# @ executable = /bin/true\n# @ queue\n",
                                               0644);
        std::string out;
        run("as1", "qvsubmit", {jcf}, &out, true);
        size_t a = out.find("The job \"");
        if (a == std::string::npos) {
            ADD_FAILURE() << out << logs();
            return "";
        }
        a += 9;
        return out.substr(a, out.find('"', a) - a);
    }
    // A scale-across job on as1 whose maps both members have sent ("" on failure).
    std::string distributed()
    {
        std::string job = submit("# @ cluster_list = alpha\n# @ cluster_option = scale_across\n");
        if (job.empty())
            return job;
        for (const char* c : {"beta", "gamma"})
            if (!waitForLog(mc_.cmLog(c), "SendJobMapCmd (108) of job " + job + " to as1 answered 1.")) {
                ADD_FAILURE() << c << logs();
                return "";
            }
        return job;
    }
    // A central manager's command run on machine: its reply (-1 when it printed none).
    int command(const std::string& machine, const std::vector<std::string>& args)
    {
        std::vector<std::string> a = {"--command"};
        a.insert(a.end(), args.begin(), args.end());
        std::string out;
        run(machine, "Quorv_negotiator", a, &out);
        size_t at = out.rfind("reply ");
        return at == std::string::npos ? -1 : std::stoi(out.substr(at + 6));
    }
    // What qvq shows of schedd's jobs.
    std::string qvq(const std::string& schedd)
    {
        std::string out;
        run(schedd, "qvq", {"-h", schedd}, &out);
        return out;
    }

    std::string as1() { return mc_.scheddLog("as1"); }
    std::string acm() { return mc_.cmLog("alpha"); }
    std::string spool() { return readFile(mc_.sub("alpha/as1/spool/job_queue.pag")); }

    MultiCluster mc_;
    int runs_ = 0;
};

}  // namespace qvtest

#endif
