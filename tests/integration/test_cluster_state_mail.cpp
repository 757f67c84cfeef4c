// Cluster state and cluster mail between two clusters on one host: the schedd's contact
// requests to a partner cluster's central manager (RemoteCMContact 213), the central
// manager's RefetchJobsTx (116) and ClusterFailure (187), ForwardMail (149) and RemoteMail
// (139) across the clusters over TLS, the administrators' mail when a cluster cannot be
// reached, and the start-up without an SSL environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/api_listener.h"
#include "qvtest/cluster.h"
#include "qvtest/multicluster.h"
#include "qvtest/support.h"

namespace {

using qvtest::McCluster;

// Runs real daemons of two clusters, alpha (acm, as1, am1) and beta (bcm, bs1, bm1), and checks
// what they log, answer and mail. A test first calls prepare, which sets up both clusters, then
// starts just the daemons it needs; a daemon left out or stopped plays the unreachable partner.
// Requests are sent by a real program through run, or written by hand as a qvpeer script through
// peer. The results are read from the daemons' logs and from each cluster's mail directory, so
// most checks wait for a log line or count its occurrences.
class ClusterState : public ::testing::Test {
protected:
    // A skip here keeps the test body from running at all. Only what every test may need is
    // checked; the tests that use Quorv_startd or qvsubmit check for those themselves.
    void SetUp() override
    {
        QV_SKIP_IF_REASON(qvtest::needMultiCluster());
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvstatus"));
    }

    // Must come before any daemon is started. One flag sets both halves of the scale-across
    // setting, alpha's main side and beta's permission, so the two never disagree. A failure is
    // recorded here with its reason and also returned, because a fatal assertion cannot be used in
    // a function that returns a value; callers wrap the call in ASSERT_TRUE to stop.
    bool prepare(bool scaleAcross, const std::string& alphaKey = "")
    {
        std::vector<McCluster> cl = {{"alpha", "acm", {"as1"}, {"am1"}}, {"beta", "bcm", {"bs1"}, {"bm1"}}};
        cl[0].mainScaleAcross = scaleAcross;
        cl[1].allowScaleAcross = scaleAcross;
        cl[0].keyFile = alphaKey;
        cl[0].globalExtra = "STARTD_UPDATE_INTERVAL = 1\n";
        std::string why;
        bool ok = mc_.prepare(cl, &why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }

    // Picks the daemon from the name's second letter: "acm" and "bcm" start the negotiator of
    // alpha and beta, while "as1" and "bs1" start a schedd.
    bool start(const std::string& what)
    {
        std::string why;
        bool ok = what.size() == 3 && what[1] == 'c' ? mc_.startNegotiator(what == "acm" ? "alpha" : "beta", &why)
                                                      : mc_.startSchedd(what, &why);
        EXPECT_TRUE(ok) << what << ": " << why;
        // A schedd counts as started only once its TLS listener is logged, so a test can connect
        // to port 9617 straight away. A schedd that is meant to come up without TLS must be
        // started through mc_ instead, or this wait would fail.
        if (ok && what[1] == 's')
            ok = qvtest::waitForLog(mc_.scheddLog(what), "TLS listener on port 9617");
        return ok;
    }

    // Runs program as if on machine, for at most 30 seconds, and returns what it wrote to its
    // output file. The exit code is handed back only when rc is given; nothing here fails the test
    // on a bad one.
    std::string run(const std::string& machine, const std::string& program, const std::vector<std::string>& args,
                    int* rc = nullptr)
    {
        std::string out = "out." + std::to_string(++runs_);
        qvtest::LaunchOptions o = mc_.launch(machine, program, out);
        for (const std::string& a : args)
            o.argv.push_back(a);
        int r = qvtest::runProgram(o, std::chrono::seconds(30));
        if (rc != nullptr)
            *rc = r;
        return qvtest::readFile(mc_.sub(out));
    }

    // Adds the machine's own address as the source of the connection unless the caller chose one,
    // since the receiver judges a request by where it comes from. The address goes in first and
    // "--bind" in front of it, which leaves them in the order option, value. The script file is
    // the last argument.
    std::string peer(const std::string& machine, std::vector<std::string> args, const std::string& script,
                     int* rc = nullptr)
    {
        if (std::find(args.begin(), args.end(), "--bind") == args.end()) {
            args.insert(args.begin(), mc_.address(machine));
            args.insert(args.begin(), "--bind");
        }
        args.push_back(mc_.tree().writeFile("script." + std::to_string(++runs_), script));
        return run(machine, "qvpeer", args, rc);
    }

    // A mail's five strings for a qvpeer script.
    static std::string mailLines(const std::string& cluster, const std::string& user, const std::string& host,
                                 const std::string& subject, const std::string& body)
    {
        // The lines follow a "code" line that the caller supplies. They end the record and then
        // expect the answer 1, so qvpeer's exit code tells whether the mail was accepted.
        return "string " + cluster + "\nstring " + user + "\nstring " + host + "\nstring " + subject +
               "\nstring " + body + "\neor\nexpect-int 1\n";
    }

    // Submits a job of one step (/bin/true, class small) on machine; its id, "" when refused.
    std::string submit(const std::string& machine)
    {
        std::string jcf = mc_.tree().writeFile("job." + std::to_string(++runs_) + ".cmd",
                                               "# @ job_name = s\n# @ class = small\n# @ executable = /bin/true\n"
                                               "# @ queue\n",
                                               0644);
        int rc = -1;
        std::string text = run(machine, "qvsubmit", {jcf}, &rc);
        EXPECT_EQ(rc, 0) << text;
        size_t a = text.find("The job \"");
        if (a == std::string::npos)
            return "";
        // Skips the 9 characters of the search text, quote included, so that the id runs from here
        // up to the closing quote.
        a += 9;
        return text.substr(a, text.find('"', a) - a);
    }

    std::string as1() { return mc_.scheddLog("as1"); }
    std::string bcm() { return mc_.cmLog("beta"); }
    // Streamed into assertions, where it is evaluated only when the check fails, so the log tails
    // show the state at that moment.
    std::string logs()
    {
        return "--- as1\n" + qvtest::tailFile(as1(), 40) + "--- bcm\n" + qvtest::tailFile(bcm(), 20) + "--- acm\n" +
               qvtest::tailFile(mc_.cmLog("alpha"), 20);
    }

    qvtest::MultiCluster mc_{"mc-state"};
    // Shared by run, peer and submit to number their files, so no output, script or job file of a
    // test overwrites an earlier one. A peer call uses two numbers, for example script.1 and then
    // out.2.
    int runs_ = 0;
};

// Goes through three states of the partner: up, down while as1 starts, and back again. as1 does
// not return to beta by itself in this test; the RefetchJobsTx naming beta is what triggers the
// new contact and the reset.
TEST_F(ClusterState, PartnerCentralManagerIsContactedAndResetWhenItComesBack)
{
    ASSERT_TRUE(prepare(true));
    const std::string contact = "received RemoteCMContact (213) from as1 (cluster alpha)";
    ASSERT_TRUE(start("bcm"));
    ASSERT_TRUE(start("as1"));
    EXPECT_TRUE(qvtest::waitForLog(bcm(), contact)) << logs();

    // bcm is down when as1 starts: the contact is given up, beta stays down.
    mc_.stopSchedd("as1");
    // as1 is already stopped, so its next start meets a beta without a central manager from the
    // outset.
    mc_.stopNegotiator("beta");
    ASSERT_TRUE(start("as1"));
    ASSERT_TRUE(qvtest::waitForLog(as1(), "Unable to contact the central manager of cluster beta.", 1,
                                   std::chrono::seconds(60)))
        << logs();
    ASSERT_TRUE(start("bcm"));
    // The contact from the first start may still be in the log, so the later check asks for one
    // more than this count rather than for any occurrence.
    int contacts = qvtest::countInFile(bcm(), contact);

    // An empty list resets nothing.
    int rc = -1;
    // No cluster name follows "--list". as1 still answers 1, so the answer alone cannot show that
    // nothing was reset; the count of queued resets further down does.
    std::string out = run("acm", "Quorv_negotiator", {"--command", "116", "--list"}, &rc);
    EXPECT_NE(out.find("as1 reply 1"), std::string::npos) << out << logs();
    // beta named: marked up, contacted again and reset.
    out = run("acm", "Quorv_negotiator", {"--command", "116", "beta"}, &rc);
    EXPECT_NE(out.find("as1 reply 1"), std::string::npos) << out << logs();
    EXPECT_TRUE(qvtest::waitForLog(as1(), "Queuing reset to cluster beta.")) << logs();
    // Counted only after beta's reset has been seen. The shorter text matches a reset to any
    // cluster, so one queued by the empty list would make the count 2.
    EXPECT_EQ(qvtest::countInFile(as1(), "Queuing reset to cluster"), 1) << "the empty list queued a reset";
    EXPECT_TRUE(qvtest::waitForLog(bcm(), contact, contacts + 1)) << logs();
    EXPECT_TRUE(qvtest::waitForLog(bcm(), "received ResetCM (180) from as1 (cluster alpha)")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(bcm(), "RemoteSendAllJobs from as1: 0 jobs.")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(bcm(), "RemoteEnableNegotiatorQueue to as1 answered 1.")) << logs();

    // From anyone but acm: the filter.
    int filtered = qvtest::countInFile(as1(), "Filter prevented transaction from executing");
    out = peer("am1", {"--kind", "3", "--to", "as1", "--connect", mc_.address("as1") + ":9605"},
               "code 116\nint 0\neor\n", &rc);
    EXPECT_TRUE(qvtest::waitForLog(as1(), "Filter prevented transaction from executing", filtered + 1))
        << out << logs();
}

// A step running on am1 (simulated startd, alpha's scheduling central manager): 187 naming
// beta is answered, am1 gets the vacate order (56) and the step returns to Idle; placed again,
// it is vacated the same way for a cluster that is not configured; a step the schedd does
// not hold is logged. From anyone but acm: the filter.
TEST_F(ClusterState, ClusterFailureVacatesTheListedStepsAndMarksTheClusterDown)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_startd"));
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
    ASSERT_TRUE(prepare(true));
    std::string why;
    // Started directly because start does not pass the third argument, which asks for the
    // scheduling central manager that places the step.
    ASSERT_TRUE(mc_.startNegotiator("alpha", &why, true)) << why;
    ASSERT_TRUE(start("as1"));
    ASSERT_TRUE(mc_.startStartd("am1", "* : setup 0.1; running 0; confirmed 0; complete 300 0\n", &why)) << why;
    // A refused job gives an empty id and so the step name ".0", which the next line catches.
    std::string step = submit("as1") + ".0";
    ASSERT_NE(step, ".0");
    // Both rounds log the same transitions, so n says which occurrence to wait for.
    auto change = [&](const std::string& text, int n) {
        return qvtest::waitForLog(as1(), "QV: Step " + step + ": state change " + text, n, std::chrono::seconds(60));
    };
    std::string am1 = mc_.startdLog("am1");
    int round = 0;
    for (const char* cluster : {"beta", "gamma"}) {
        ++round;
        // In round 2 this needs a second move to RUNNING, which proves that the step vacated in
        // round 1 went back to Idle and was placed again before gamma is reported.
        ASSERT_TRUE(change("PENDING(old)->STARTING(cur)->RUNNING(new)", round)) << cluster << logs();
        int rc = -1;
        std::string out = run("acm", "Quorv_negotiator", {"--command", "187", cluster, step}, &rc);
        EXPECT_NE(out.find("as1 reply 1"), std::string::npos) << out << logs();
        EXPECT_TRUE(qvtest::waitForLog(as1(), std::string("Received cluster name ") + cluster +
                                                  " from Central Manager on acm."))
            << logs();
        EXPECT_TRUE(qvtest::waitForLog(as1(), "Found corresponding ScheddStep for " + step + ".", round)) << logs();
        EXPECT_TRUE(qvtest::waitForLog(am1, "for step " + step + " from as1: command 56 ", round))
            << cluster << qvtest::tailFile(am1, 20);
        EXPECT_TRUE(change("RUNNING(old)->VACATE_PENDING(cur)->IDLE(new)", round)) << cluster << logs();
    }
    // Only one job was submitted, so as1 holds no job 99. The answer is still 1: an unknown step
    // is logged and does not make the request fail.
    int rc = -1;
    std::string out = run("acm", "Quorv_negotiator", {"--command", "187", "beta", "as1.99.0"}, &rc);
    EXPECT_NE(out.find("as1 reply 1"), std::string::npos) << out << logs();
    EXPECT_TRUE(qvtest::waitForLog(as1(), "Could not find corresponding ScheddStep for as1.99.0.")) << logs();

    int filtered = qvtest::countInFile(as1(), "Filter prevented transaction from executing");
    peer("am1", {"--kind", "3", "--to", "as1", "--connect", mc_.address("as1") + ":9605"},
         "code 187\nstring beta\nint 0\neor\n", &rc);
    EXPECT_TRUE(qvtest::waitForLog(as1(), "Filter prevented transaction from executing", filtered + 1)) << logs();
}

// Needs only the two schedds, since mail passes between them without a central manager. It covers
// a forwarded mail, a remote mail, a refused one and, last because it stops bs1, one that cannot
// be delivered.
TEST_F(ClusterState, MailReachesAUserOfTheOtherClusterOrTheAdministrators)
{
    ASSERT_TRUE(prepare(false));
    ASSERT_TRUE(start("as1"));
    ASSERT_TRUE(start("bs1"));
    std::string plain = mc_.address("as1") + ":9605";
    std::string d = mc_.pkiDir();

    // ForwardMail from am1's startd: as1 sends RemoteMail to bs1 over TLS.
    int rc = -1;
    std::string out = peer("am1", {"--kind", "4", "--to", "as1", "--connect", plain},
                           "code 149\n" + mailLines("beta", "qvtest", "am1", "Forwarded subject", "forwarded body"), &rc);
    EXPECT_EQ(rc, 0) << out << logs();
    std::vector<std::string> mails;
    // Polls for up to 10 seconds (100 times 100 ms), because the mail has a second hop to make and
    // may arrive after am1 has its answer.
    for (int i = 0; i < 100 && mails.empty(); i++) {
        mails = qvtest::mailsWithSubject(mc_.mailDir("beta"), "Forwarded subject");
        if (mails.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(mails.size(), 1u) << logs() << qvtest::tailFile(mc_.scheddLog("bs1"), 30);
    EXPECT_NE(mails[0].find("To: qvtest"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("forwarded body"), std::string::npos) << mails[0];

    // RemoteMail from bs1 naming gamma is delivered in alpha.
    out = peer("bs1",
               {"--tls-cert", d + "/bs1.pem", "--tls-key", d + "/bs1.key", "--tls-ca", d + "/ca.pem", "--kind", "2",
                "--name", "bs1", "--to", "as1", "--connect-tls", mc_.address("as1") + ":9617"},
               "code 139\n" + mailLines("gamma", "qvtest", "", "Remote subject", "remote body"), &rc);
    EXPECT_EQ(rc, 0) << out << logs();
    // gamma is neither of the two clusters, yet as1 takes the mail as its own: a RemoteMail is
    // delivered where it arrives and is not passed on by the cluster name in it.
    EXPECT_TRUE(qvtest::waitForLog(as1(), "RemoteMailInboundTransaction: Received message remote body")) << logs();
    // The mail program runs after the log line.
    EXPECT_TRUE(qvtest::waitFor([&] { return !qvtest::mailsWithSubject(mc_.mailDir("alpha"), "Remote subject").empty(); }))
        << logs();
    EXPECT_EQ(qvtest::mailsWithSubject(mc_.mailDir("alpha"), "Remote subject").size(), 1u) << logs();

    // RemoteMail over MUNGE from a machine of this cluster: the filter, nothing delivered.
    int filtered = qvtest::countInFile(as1(), "Filter prevented transaction from executing");
    // The exit code is left unchecked, as the script's expected answer 1 is not what this case is
    // about.
    peer("am1", {"--kind", "2", "--to", "as1", "--connect", plain},
         "code 139\n" + mailLines("alpha", "qvtest", "", "Local subject", "local body") , &rc);
    EXPECT_TRUE(qvtest::waitForLog(as1(), "Filter prevented transaction from executing", filtered + 1)) << logs();
    // Looked at only after the filter's log line, so the request has been dealt with and an empty
    // result means refusal, not delay.
    EXPECT_TRUE(qvtest::mailsWithSubject(mc_.mailDir("alpha"), "Local subject").empty());

    // beta's schedds down: after the attempts the administrators get the mail, cut.
    mc_.stopSchedd("bs1");
    std::string big(5000, 'x');
    // Puts a y at 0, 100, 200 and so on up to 4900. Text lost or shifted inside the body would go
    // unnoticed in a plain run of x.
    for (size_t i = 0; i < big.size(); i += 100)
        big[i] = 'y';
    out = peer("am1", {"--kind", "4", "--to", "as1", "--connect", plain},
               "code 149\n" + mailLines("beta", "qvtest", "am1", "Lost subject", big), &rc);
    // as1 accepts the mail although beta is down; the failure shows up later, as mail to the
    // administrators.
    EXPECT_EQ(rc, 0) << out;
    const std::string subject = "An error occurred while trying to contact cluster beta.";
    for (int i = 0; i < 600 && mails.size() != 2; i++) {
        mails = qvtest::mailsWithSubject(mc_.mailDir("alpha"), subject);
        mails.push_back("");
        mails.pop_back();
        if (mails.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        else
            break;
    }
    ASSERT_EQ(mails.size(), 1u) << logs();
    size_t orig = mails[0].find("\nOriginal message:\n");
    ASSERT_NE(orig, std::string::npos) << mails[0];
    // 19 is the length of the marker with both of its newlines. Blank lines after it are dropped
    // next, so that the comparison starts at the body's first character.
    std::string rest = mails[0].substr(orig + 19);
    while (!rest.empty() && rest[0] == '\n')
        rest.erase(0, 1);
    EXPECT_EQ(rest.substr(0, 4095), big.substr(0, 4095));
    // Together with the check above this fixes the cut exactly: the first 4095 of the 5000
    // characters are there, and the first 4096 are not.
    EXPECT_EQ(rest.find(big.substr(0, 4096)), std::string::npos) << "more than 4095 characters were kept";
}

// A daemon that is no gateway (am1's simulated startd, at a start order) mails a user of
// beta through the remote mailer: ForwardMail (149) to as1, RemoteMail (139) on to bs1, one
// mail in beta.
TEST_F(ClusterState, MailFromAStartdGoesThroughTheOutboundSchedd)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("Quorv_startd"));
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
    ASSERT_TRUE(prepare(false));
    std::string why;
    ASSERT_TRUE(mc_.startNegotiator("alpha", &why, true)) << why;
    ASSERT_TRUE(start("as1"));
    ASSERT_TRUE(start("bs1"));
    // The simulated startd's script sends the mail at the start order, before the setup step, so a
    // submitted job is all that is needed to trigger it.
    ASSERT_TRUE(mc_.startStartd("am1",
                                "* : mail beta qvtest Startd subject; setup 0.1; running 0; confirmed 0; "
                                "complete 300 0\n",
                                &why))
        << why;
    std::string step = submit("as1") + ".0";
    ASSERT_NE(step, ".0");
    std::vector<std::string> mails;
    for (int i = 0; i < 300 && mails.empty(); i++) {
        mails = qvtest::mailsWithSubject(mc_.mailDir("beta"), "Startd subject");
        if (mails.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(mails.size(), 1u) << logs() << qvtest::tailFile(mc_.startdLog("am1"), 20)
                                << qvtest::tailFile(mc_.scheddLog("bs1"), 20);
    EXPECT_NE(mails[0].find("To: qvtest"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Step " + step + " started on am1."), std::string::npos) << mails[0];
    // These log lines need no waiting: each hop logs before it passes the mail on, and the mail
    // has already reached beta.
    EXPECT_TRUE(qvtest::fileContains(mc_.startdLog("am1"), "STARTD: mail for qvtest of cluster beta: queued."));
    EXPECT_TRUE(qvtest::fileContains(as1(), "ForwardMailInboundTransaction::do_command(): Receiving ForwardMailCmd."))
        << logs();
    EXPECT_TRUE(qvtest::fileContains(mc_.scheddLog("bs1"), "RemoteMailInboundTransaction: Received message Step " +
                                                               step + " started on am1."));
    EXPECT_TRUE(qvtest::mailsWithSubject(mc_.mailDir("alpha"), "Startd subject").empty());
}

TEST_F(ClusterState, UnreadableKeyDisablesMulticlusterAndMailsTheAdministrators)
{
    // Mode 0644 is the point of this file: the mail checked below must complain that group or
    // others may read it.
    std::string key = mc_.tree().writeFile("as1-open.key", "not a key\n", 0644);
    ASSERT_TRUE(prepare(false, key));
    std::string why;
    // Not started through start, which would wait for a TLS listener that never comes up here.
    ASSERT_TRUE(mc_.startSchedd("as1", &why)) << why;
    EXPECT_TRUE(qvtest::waitForLog(as1(), "virtual void QmDaemon::init_params(): Unable to initialize the SSL "
                                          "security environment. Multi-cluster processing will be disabled."))
        << logs();
    std::vector<std::string> mails = qvtest::mailsWithSubject(mc_.mailDir("alpha"), "Quorvane Problem");
    ASSERT_EQ(mails.size(), 1u) << logs();
    EXPECT_NE(mails[0].find("\n\nQuorvane is unable to initialize the SSL security environment on machine as1.\n"),
              std::string::npos)
        << mails[0];
    EXPECT_NE(mails[0].find("may be read by group or others"), std::string::npos) << "the log tail" << mails[0];
    // The schedd itself runs on; only its TLS port stays closed.
    EXPECT_FALSE(qvtest::canConnect(mc_.address("as1"), 9617));
    int rc = -1;
    std::string out = run("as1", "qvstatus", {"-C"}, &rc);
    EXPECT_EQ(out.find("type = cluster"), std::string::npos) << out;
}

}  // namespace
