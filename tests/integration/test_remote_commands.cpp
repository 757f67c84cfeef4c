// User commands aimed at another cluster: a user of alpha holds, reprioritises and cancels a
// step of beta with -X beta. The command's record goes as RemoteCmd (135) to as1, which
// forwards it (142, TLS) to beta's inbound schedd bs1; bs1 resolves the user (through the
// cluster's user mapper exit when one is configured) and relays the command to bcm; the
// answers come back through as1 (136) to the waiting command. The outbound side's refusals
// and give-ups, and the mapper exit's outcomes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/multicluster.h"
#include "qvtest/support.h"

namespace {

using qvtest::McCluster;

const char* const kHoldSent = "qvhold: Hold command has been sent to the central manager.\n";
const char* const kCancelSent = "qvcancel: Cancel command has been sent to the central manager.\n";
const char* const kCancelNotSent = "qvcancel: 2512-283 Cancel command has not been sent to the central manager.\n";
const char* const kToCm = "The remote command has been sent to the central manager in cluster beta.\n";

class RemoteCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needMultiCluster());
        QV_SKIP_UNLESS_TEST_USER();
        ASSERT_TRUE(qvtest::testUser(user_));
    }

    // alpha (acm, as1) and beta (bcm, bs1 and bs2 when two), beta's central manager
    // scheduling; clusterExtra goes to beta's cluster stanza.
    void prepare(bool twoSchedds = false, const std::string& betaExtra = "")
    {
        std::vector<McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}}, {"beta", "bcm", {"bs1"}, {"bm1"}}};
        if (twoSchedds)
            cl[1].schedds.push_back("bs2");
        for (McCluster& c : cl)
            c.globalExtra = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG D_TESSEL\nQUEUE_RETRY_BACKOFF = 50 200\n";
        cl[1].clusterExtra = betaExtra;
        std::string why;
        ASSERT_TRUE(mc_.prepare(cl, &why)) << why;
        mc_.tree().writeFile("alpha/etc/as1.local", "");
        mc_.tree().writeFile("beta/etc/bs1.local", "");
    }
    void start(const std::vector<std::string>& schedds)
    {
        std::string why;
        ASSERT_TRUE(mc_.startNegotiator("beta", &why, true)) << why;
        for (const std::string& s : schedds) {
            ASSERT_TRUE(mc_.startSchedd(s, &why)) << why;
            ASSERT_TRUE(qvtest::waitForLog(mc_.scheddLog(s), "TLS listener on port 9617")) << s;
        }
    }
    // Replaces from by to in the administration file of cluster.
    void editAdmin(const std::string& cluster, const std::string& from, const std::string& to)
    {
        std::string file = cluster + "/etc/admin";
        std::string text = qvtest::readFile(mc_.sub(file));
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        mc_.tree().writeFile(file, text);
    }

    // program on machine (as qvtest unless asRoot); its exit status, output in *out.
    int run(const std::string& machine, const std::string& program, const std::vector<std::string>& args,
            std::string* out, bool asRoot = false)
    {
        std::string name = "out." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch(machine, program, name);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.stderrPath = mc_.sub(name + ".err");   // the configuration's notes
        o.asTestUser = !asRoot;
        int rc = qvtest::runProgram(o, std::chrono::seconds(120));
        *out = qvtest::readFile(mc_.sub(name));
        return rc;
    }
    // A job of qvtest on bs1 (one idle step: beta has no startd); its step id.
    std::string submitOnBs1()
    {
        std::string jcf = mc_.tree().writeFile("job." + std::to_string(++runs_) + ".cmd",
                                               "# @ job_name = r\n# @ class = small\n# @ executable = /bin/true\n"
                                               "# @ queue\n",
                                               0644);
        std::string out;
        EXPECT_EQ(run("bs1", "qvsubmit", {jcf}, &out), 0) << out;
        size_t a = out.find("The job \"");
        if (a == std::string::npos)
            return "";
        a += 9;
        std::string job = out.substr(a, out.find('"', a) - a);
        EXPECT_TRUE(qvtest::waitForLog(bcm(), "received JobArrived (7) from bs1 job " + job)) << logs();
        return job + ".0";
    }
    std::string relayed(const char* what, int code)
    {
        return std::string("NEGOTIATOR: ") + what + " (" + std::to_string(code) + ") from bs1 for user " + user_.name +
               " uid " + std::to_string(user_.uid) + " of cluster alpha.";
    }

    // qvpeer on machine with args and the script; its exit status, output in *out.
    int peer(const std::string& machine, std::vector<std::string> args, const std::string& script, std::string* out)
    {
        args.push_back(mc_.tree().writeFile("script." + std::to_string(++runs_), script));
        return run(machine, "qvpeer", args, out, true);
    }
    // A record made by qvpeer mkelem (its arguments); the file's path.
    std::string mkelem(const std::vector<std::string>& args)
    {
        std::string name = "elem." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch("as1", "qvpeer", name);
        o.argv.push_back("mkelem");
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        EXPECT_EQ(qvtest::runProgram(o), 0);
        return mc_.sub(name);
    }
    std::vector<std::string> tls(const std::string& from, const std::string& to)
    {
        std::string d = mc_.pkiDir();
        return {"--tls-cert", d + "/" + from + ".pem", "--tls-key", d + "/" + from + ".key", "--tls-ca", d + "/ca.pem",
                "--kind", "2", "--name", from, "--to", to, "--connect-tls", mc_.address(to) + ":9617"};
    }

    std::string bcm() { return mc_.cmLog("beta"); }
    std::string logs()
    {
        std::string t;
        for (const char* s : {"as1", "bs1", "bs2"})
            t += std::string("--- ") + s + "\n" + qvtest::tailFile(mc_.scheddLog(s), 30);
        return t + "--- bcm\n" + qvtest::tailFile(bcm(), 20);
    }

    qvtest::MultiCluster mc_{"remote-cmd"};
    qvtest::TestUser user_;
    int runs_ = 0;
};

// qvtest's hold, priority and cancel of his step on beta reach bcm from bs1 with his user;
// the step is held, then removed. root's cancel is refused on beta (no remote root).
TEST_F(RemoteCommands, HoldPriorityAndCancelOfAStepOfTheOtherCluster)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(start({"bs1", "as1"}));
    std::string step = submitOnBs1();
    ASSERT_FALSE(step.empty());

    std::string out;
    EXPECT_EQ(run("as1", "qvhold", {"-X", "beta", step}, &out), 0) << out << logs();
    EXPECT_EQ(out, std::string(kToCm) + kHoldSent);
    EXPECT_TRUE(qvtest::waitForLog(bcm(), relayed("Hold", 40))) << logs();
    EXPECT_TRUE(qvtest::waitForLog(bcm(), "1 selected, 0 refused: reply 1.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog("bs1"), "JOB_FLAGS: Step " + step + " new flags 16.")) << logs();

    EXPECT_EQ(run("as1", "qvprio", {"-X", "beta", "+5", step}, &out), 0) << out << logs();
    EXPECT_EQ(out, std::string(kToCm) + "qvprio: Priority command has been sent to the central manager.\n");
    EXPECT_TRUE(qvtest::waitForLog(bcm(), relayed("Priority", 38))) << logs();

    // root of alpha is nobody on beta.
    EXPECT_EQ(run("as1", "qvcancel", {"-X", "beta", step}, &out, true), 1) << out;
    EXPECT_EQ(out, std::string("2539-847 The mapped user name root is not a valid user in cluster beta. The user "
                               "mapping failed.\n") +
                       kCancelNotSent);

    EXPECT_EQ(run("as1", "qvcancel", {"-X", "beta", step}, &out), 0) << out << logs();
    EXPECT_EQ(out, std::string(kToCm) + kCancelSent);
    EXPECT_TRUE(qvtest::waitForLog(bcm(), relayed("Cancel", 39))) << logs();
    EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog("bs1"), "REMOVE_STEP: Step " + step + " queueing remove.")) << logs();
    EXPECT_EQ(qvtest::countInFile(bcm(), "from bs1 for user root"), 0);
}

// qvtest's modify of his step on beta reaches bcm as 35 from bs1 with his user; one bcm
// refuses (sysprio is an administrator's) comes back with bcm's lists and no text of its own,
// and qvmodify reports the refusal.
TEST_F(RemoteCommands, ModifyOfAStepOfTheOtherCluster)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(start({"bs1", "as1"}));
    std::string step = submitOnBs1();
    ASSERT_FALSE(step.empty());

    std::string out;
    EXPECT_EQ(run("as1", "qvmodify", {"-X", "beta", "-C", "big", step}, &out), 0) << out << logs();
    EXPECT_EQ(out, std::string(kToCm) + "qvmodify: request has been sent to Quorvane.\n");
    EXPECT_TRUE(qvtest::waitForLog(bcm(), relayed("Modify", 35))) << logs();
    EXPECT_TRUE(qvtest::waitForLog(bcm(), "sent 4=big: reply 0.")) << logs();

    run("as1", "qvmodify", {"-X", "beta", "-s", "10", step}, &out);
    EXPECT_EQ(out, "qvmodify: request has not been sent to Quorvane.\n");
    std::string err = qvtest::readFile(mc_.sub("out." + std::to_string(runs_) + ".err"));
    EXPECT_NE(err.find("qvmodify: The central manager in cluster beta refused modification "), std::string::npos)
        << err << logs();
    EXPECT_NE(err.find(" of " + step + ". Only a Quorvane administrator may change sysprio."), std::string::npos)
        << err;
    EXPECT_TRUE(qvtest::fileContains(mc_.scheddLog("bs1"), "indicating an error from CM. transaction_rc = -2"))
        << logs();
}

// What the outbound schedd answers itself, and the give-ups.
TEST_F(RemoteCommands, OutboundRefusalsAndGiveUps)
{
    ASSERT_NO_FATAL_FAILURE(prepare(true));
    // alpha sends beta's commands to bs2, which beta makes an outbound host only; alpha knows
    // gamma without inbound hosts, and delta with two that run no schedd.
    ASSERT_NO_FATAL_FAILURE(editAdmin("alpha", "inbound_hosts = bs1 bs2", "inbound_hosts = bs2"));
    ASSERT_NO_FATAL_FAILURE(editAdmin("beta", "inbound_hosts = bs1 bs2", "inbound_hosts = bs1"));
    std::string admin = qvtest::readFile(mc_.sub("alpha/etc/admin"));
    size_t at = admin.find("beta: type = cluster");
    ASSERT_NE(at, std::string::npos);
    std::string stanza = admin.substr(at, admin.find("\n\n", at) - at);
    std::string gamma = stanza, delta = stanza;
    gamma.replace(0, 4, "gamma");
    gamma.replace(gamma.find("inbound_hosts = bs2"), 19, "inbound_hosts =");
    delta.replace(0, 4, "delta");
    delta.replace(delta.find("inbound_hosts = bs2"), 19, "inbound_hosts = bm1 bcm");
    mc_.tree().writeFile("alpha/etc/admin", admin + "\n" + gamma + "\n\n" + delta + "\n\n");
    ASSERT_NO_FATAL_FAILURE(start({"bs1", "bs2", "as1"}));

    struct Row {
        std::string cluster, text;
    } rows[] = {
        {"gamma", "RemoteCmd: 2512-259 No inbound_hosts are configured for the remote cluster \"gamma\".\n"},
        {"beta", "RemoteCmd: 2512-258 Remote Schedd as1 is not configured as an inbound_hosts for this cluster.\n"},
        {"delta", "RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster "
                  "delta.\n"},
        {"nosuch", "RemoteCmd: cluster nosuch is not configured.\n"},
    };
    for (const Row& r : rows) {
        std::string out;
        EXPECT_EQ(run("as1", "qvcancel", {"-X", r.cluster, "bs1.1.0"}, &out), 1) << r.cluster << out << logs();
        EXPECT_EQ(out, r.text + kCancelNotSent) << r.cluster;
    }
    EXPECT_TRUE(qvtest::fileContains(mc_.scheddLog("bs2"), "This machine bs2 is not configured to receive remote "
                                                          "command from cluster alpha"));
    // Four attempts on each of delta's inbound schedds, in list order.
    std::vector<std::string> gaveUp = qvtest::grepFile(
        mc_.scheddLog("as1"), "Tried to send remote command to the remote inbound Schedd 4 times. Giving up.");
    EXPECT_EQ(gaveUp.size(), 2u) << logs();

    // bcm is down: bs1 gives up after four attempts.
    ASSERT_NO_FATAL_FAILURE(editAdmin("alpha", "inbound_hosts = bs2", "inbound_hosts = bs1"));
    mc_.stopSchedd("as1");
    std::string why;
    ASSERT_TRUE(mc_.startSchedd("as1", &why)) << why;
    mc_.stopNegotiator("beta");
    std::string out;
    EXPECT_EQ(run("as1", "qvcancel", {"-X", "beta", "bs1.1.0"}, &out), 1) << out << logs();
    const std::string toCmFailed = "RemoteCmd: 2539-849 The Schedd failed to send the remote command to the central "
                                   "manager in cluster beta.\n";
    EXPECT_EQ(out, toCmFailed + kCancelNotSent);
    run("as1", "qvmodify", {"-X", "beta", "-C", "big", "bs1.1.0"}, &out);
    EXPECT_EQ(out.find(toCmFailed), 0u) << out << logs();
}

// The mapper exit of beta: its output names the user, its status decides.
TEST_F(RemoteCommands, UserMapperExit)
{
    std::string mapper = mc_.sub("mapper.sh");
    std::string seen = mc_.sub("mapper.args");
    ASSERT_NO_FATAL_FAILURE(prepare(false, "  cluster_user_mapper = " + mapper + "\n"));
    ASSERT_NO_FATAL_FAILURE(start({"bs1", "as1"}));
    std::string step = submitOnBs1();
    ASSERT_FALSE(step.empty());

    const std::string mapFailed = "RemoteCmd: 2539-832 The user mapper program " + mapper + " failed with rc = -1.\n";
    struct Row {
        const char* what;
        std::string body;        // the exit's script after "#!/bin/sh"
        mode_t mode;
        std::vector<std::string> args;   // after -X beta
        std::string out;         // what root's qvcancel prints
        std::string log;         // a line of bs1's log
    } rows[] = {
        {"maps to qvtest", "echo " + user_.name, 0755, {step}, std::string(kToCm) + kCancelSent,
         "mapped user name root from cluster alpha to user name " + user_.name},
        {"nothing printed", "exit 0", 0755, {step}, mapFailed + kCancelNotSent, "2539-831"},
        {"status 1", "echo " + user_.name + "; exit 1", 0755, {step}, std::string(kToCm) + kCancelSent,
         "retcode = 1"},
        {"status 200", "echo " + user_.name + "; exit 200", 0755, {step}, mapFailed + kCancelNotSent,
         "retcode = -56"},
        {"killed", "echo " + user_.name + "; kill -9 $$", 0755, {step}, mapFailed + kCancelNotSent, "termsig = 9"},
        {"empty name", "printf '\\n" + user_.name + "\\n'", 0755, {step},
         "2539-847 The mapped user name  is not a valid user in cluster beta. The user mapping failed.\n" +
             std::string(kCancelNotSent),
         "to user name ."},
        {"list entry fails",
         "case \"$1\" in nosuch) exit 3;; root) echo " + user_.name + "; exit 0;; esac; echo \"$1\"", 0755,
         {"-u", user_.name, "nosuch", "qvtest2", "-h", "bs1"},
         "RemoteCmd: 2539-848 The user list mapper failed in cluster beta.\n" + std::string(kCancelNotSent),
         "User list mapper failed"},
        {"not executable", "echo " + user_.name, 0644, {step}, mapFailed + kCancelNotSent, "2539-826"},
    };
    for (const Row& r : rows) {
        mc_.tree().writeFile("mapper.sh", "#!/bin/sh\n" + r.body + "\n", r.mode);
        chmod(mapper.c_str(), r.mode);
        int before = qvtest::countInFile(bcm(), "received Cancel (39)");
        std::vector<std::string> args = {"-X", "beta"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        std::string out;
        bool sent = r.out.find(kCancelSent) != std::string::npos;
        EXPECT_EQ(run("as1", "qvcancel", args, &out, true), sent ? 0 : 1) << r.what << out << logs();
        EXPECT_EQ(out, r.out) << r.what;
        EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog("bs1"), r.log)) << r.what << logs();
        if (sent)
            EXPECT_TRUE(qvtest::waitForLog(bcm(), "received Cancel (39) from " + user_.name, before + 1)) << r.what;
        else
            EXPECT_EQ(qvtest::countInFile(bcm(), "received Cancel (39)"), before) << r.what;
    }
    // The names reach the exit unchanged, as arguments of their own (qvcancel splits its -u
    // list at blanks; quoting itself: TesselProcess.ArgumentsReachTheProgramUnchanged).
    mc_.tree().writeFile("mapper.sh", "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" >> " + seen +
                                          "; echo " + user_.name + "\n",
                         0755);
    std::string out;
    run("as1", "qvcancel", {"-X", "beta", "-u", "b;c$(id)'x", "-h", "bs1"}, &out, true);
    EXPECT_TRUE(qvtest::fileContains(seen, "b;c$(id)'x|alpha|1")) << qvtest::readFile(seen) << out;
}

// Records the schedds refuse or drop: a 135 whose user is not the caller's; a 142 of a
// kind no remote command has, or naming another cluster than the sender's; a 136 for a host
// that is no machine of alpha, or for a port no command listens on.
TEST_F(RemoteCommands, RecordsRefusedOrDropped)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_NO_FATAL_FAILURE(start({"bs1", "as1"}));
    const std::string uid = std::to_string(user_.uid);
    std::string out;

    // root's client naming qvtest.
    std::string rec = mkelem({"remote-ctl", "--user", user_.name, "--uid", uid, "--host", "as1", "--port", "40000"});
    EXPECT_EQ(peer("as1", {"--kind", "1", "--name", "as1", "--to", "as1", "--connect", mc_.address("as1") + ":9605"},
                   "code 135\nelem-file " + rec + "\neor\nexpect-int -1\n", &out),
              0)
        << out << logs();
    EXPECT_TRUE(qvtest::fileContains(mc_.scheddLog("as1"), "refused: not the caller's identity.")) << logs();

    struct Row {
        std::vector<std::string> elem;
        int ack;
        std::string log;
    } rows[] = {
        {{"remote-ctl", "--user", user_.name, "--uid", uid, "--host", "as1", "--port", "40000", "--outbound", "as1"},
         0, "(TESSEL)ScheddRemoteCmdInbound: Error receiving the subtype = 82."},
        {{"remote-ctl", "--user", user_.name, "--uid", uid, "--cluster", "beta", "--host", "as1", "--port", "40000"},
         2, "as1 is no outbound Schedd of cluster beta."},
    };
    for (const Row& r : rows) {
        std::string f = mkelem(r.elem);
        EXPECT_EQ(peer("as1", tls("as1", "bs1"),
                       "code 142\nelem-file " + f + "\neor\nexpect-int " + std::to_string(r.ack) + "\n", &out),
                  0)
            << r.log << out << logs();
        EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog("bs1"), r.log)) << logs();
    }

    struct Answer {
        std::string host, port, log;
    } answers[] = {
        {"bm1", "40000", "(TESSEL) RemoteReturnInboundTransaction::do_command: Could not obtain machine object for host "
                         "bm1."},
        {"as1", "80", "port 80 of host as1 is not a command's port; answer dropped."},
    };
    for (const Answer& a : answers) {
        std::string f = mkelem({"return-data", "--host", a.host, "--port", a.port, "--text", "x"});
        EXPECT_EQ(peer("bs1", tls("bs1", "as1"), "code 136\nelem-file " + f + "\neor\nexpect-int 1\n", &out), 0)
            << out << logs();
        EXPECT_TRUE(qvtest::waitForLog(mc_.scheddLog("as1"), a.log)) << logs();
    }
    EXPECT_EQ(qvtest::countInFile(mc_.scheddLog("as1"), "ReturnData to "), 0) << logs();
}

// A checkpoint order of qvtest of alpha (kind 83 in a 142 from as1): without the job's schedd
// bs1 answers 2539-846; naming bs1 the order reaches bs1's schedd with its remote part, and
// with the reply word 0 the command is told it was sent (with 1 only the order's own outcome
// comes back); naming bs2, whose schedd is down, bs1 gives up after four tries.
TEST_F(RemoteCommands, CheckpointOrderOfAStepOfTheOtherCluster)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    ASSERT_NO_FATAL_FAILURE(prepare(true));
    ASSERT_NO_FATAL_FAILURE(start({"bs1", "as1"}));
    std::string step = submitOnBs1();
    ASSERT_FALSE(step.empty());
    const std::string uid = std::to_string(user_.uid);
    auto order = [&](const std::string& schedd, const std::string& reply, const std::string& port) {
        std::vector<std::string> a = {"mkckpt", "order", "--type", "1", "--step", step, "--user", user_.name, "--uid",
                                      uid, "--reply", reply, "--remote-cluster", "alpha", "--remote-target", "beta",
                                      "--remote-host", "as1", "--remote-port", port, "--remote-outbound", "as1"};
        if (!schedd.empty())
            a.insert(a.end(), {"--remote-schedd", schedd});
        if (reply == "1")   // the command waits for the order's progress
            a.insert(a.end(), {"--port", port});
        std::string name = "elem." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch("as1", "qvpeer", name);
        o.argv.insert(o.argv.end(), a.begin(), a.end());
        EXPECT_EQ(qvtest::runProgram(o), 0);
        return mc_.sub(name);
    };
    const std::string sent = "messages = The remote command has been sent to the Schedd in cluster beta.";
    struct Row {
        std::string schedd, reply, port, answer;
    } rows[] = {
        {"", "0", "40001", "rc = -9, desthostname = as1 socketport = 40001 type = 1, cmd = 135 flags = 0 timestamp = "},
        {"bs1", "0", "40002", "rc = 0, desthostname = as1 socketport = 40002 type = 1, cmd = 135"},
        {"bs1", "1", "40003", "desthostname = as1 socketport = 40003"},
        {"bs2", "0", "40004", "rc = -9, desthostname = as1 socketport = 40004 type = 1, cmd = 135"},
    };
    const std::string as1 = mc_.scheddLog("as1");
    for (const Row& r : rows) {
        std::string out;
        EXPECT_EQ(peer("as1", tls("as1", "bs1"), "code 142\nelem-file " + order(r.schedd, r.reply, r.port) +
                                                     "\neor\nexpect-int 0\n",
                       &out),
                  0)
            << r.port << out << logs();
        EXPECT_TRUE(qvtest::waitForLog(as1, r.answer, 1, std::chrono::seconds(60))) << r.port << logs();
    }
    std::string text = qvtest::readFile(as1);
    auto answerOf = [&](const std::string& port) {
        size_t at = text.find("socketport = " + port + " ");
        size_t m = at == std::string::npos ? at : text.find("messages = ", at);
        return m == std::string::npos ? std::string() : text.substr(m, text.find('\n', m) - m);
    };
    EXPECT_EQ(answerOf("40001"),
              "messages = RemoteCmd: 2539-846 A host name is missing from the remote checkpoint request in cluster "
              "beta.");
    EXPECT_EQ(answerOf("40002"), sent) << logs();
    // (the order's start failure, as a checkpoint update)
    EXPECT_NE(answerOf("40003").find("is returning a CkptUpdate to the local outbound Schedd."), std::string::npos)
        << answerOf("40003");
    EXPECT_EQ(answerOf("40004"), "messages = CkptCmd: 2512-839 Request to checkpoint job step " + step +
                                     " failed because the checkpoint order cannot be sent to the Schedd on node bs1.");
    const std::string bs1 = mc_.scheddLog("bs1");
    EXPECT_EQ(qvtest::countInFile(bs1, step + " Checkpoint request is ignored"), 2) << logs();
    EXPECT_EQ(qvtest::countInFile(bs1, "remote part from"), 0) << logs();
    EXPECT_EQ(qvtest::countInFile(bs1, "CkptCmdOutboundTransaction::reInit: " + step + " Unable to send checkpoint "
                                            "request."),
              4);
}

}  // namespace
