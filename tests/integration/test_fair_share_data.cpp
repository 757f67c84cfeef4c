// Fair-share data over real programs: SendFairShareData (153) from the machine report and
// from SendAllJobs, and what its answer does; FairShareOrderCmd (155), whose data survive a
// restart of the schedd; ClearJobQueueKeyCmd (152); both only from the current central
// manager.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/cm_peers.h"
#include "qvtest/support.h"

namespace {

using Sender = qvtest::CmPeers::Sender;

class FairShareData : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
        ASSERT_NO_FATAL_FAILURE(peers_.prepare("SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FAIRSHARE D_PERF D_TESSEL\nSCHEDD_INTERVAL = 2\n"));
        peers_.writeMachines();
    }

    // cm1 (re)started with its own keywords.
    void startCm1(const std::string& local)
    {
        if (cm1_.running()) {
            ASSERT_TRUE(cm1_.stop());
        }
        peers_.setLocal("cm1", local);
        ASSERT_TRUE(peers_.startCm(cm1_, "cm1")) << cm1_.describe();
    }

    int count(const std::string& text) { return qvtest::countInFile(log(), text); }
    int sent() { return peers_.received("cm1", "SendFairShareData (153)"); }
    int reports() { return peers_.received("cm1", "SendQvMachine (19)"); }
    bool waitLog(const std::string& text, int n) { return qvtest::waitForLog(log(), text, n); }
    bool waitReports(int n) { return qvtest::waitFor([&] { return reports() >= n; }, std::chrono::seconds(20)); }

    // The entries of the next SendFairShareData that cm1 gets, asked for with SendAllJobs
    // (fair share on: it queues 153); "" when none came.
    std::string nextTable()
    {
        int before = sent();
        std::string out;
        EXPECT_EQ(peers_.send(cm1p_, "code 25\neor\nexpect-jobs 0\ncode 118\neor\nexpect-int 1\n", &out), 0) << out;
        if (!qvtest::waitFor([&] { return sent() > before; }, std::chrono::seconds(20)))
            return "";
        std::vector<std::string> lines = qvtest::grepFile(peers_.cmLog("cm1"), "received SendFairShareData (153)");
        const std::string& l = lines.back();
        size_t at = l.find(" entries ");
        std::string entries = at == std::string::npos ? l : l.substr(at + 1);
        if (!entries.empty() && entries.back() == '.')
            entries.pop_back();
        return entries;
    }

    std::string log() const { return cluster_.scheddLog(); }

    const Sender cm1p_ = qvtest::CmPeers::cm1();
    qvtest::LocalCluster cluster_{"fair-share-data"};
    qvtest::CmPeers peers_{cluster_};
    qvtest::ChildProcess cm1_;
};

const char* kMarked = "FAIRSHARE: wait_to_be_sent is set to true in globalScheddFairShareHashtable";
const char* kUnmarked = "FAIRSHARE: wait_to_be_sent is set to false in globalScheddFairShareHashtable";
const char* kTurnOn = "FAIRSHARE_WARNING: virtual void SendQvMachineOutboundTransaction::do_command(): Turn on Fair "
                      "Share Scheduling on this Schedd.";
const char* kAccepted = "FAIRSHARE: Data in globalScheddFairShareHashtable has been sent successfully to the CM.";
const char* kRefused = "FAIRSHARE_WARNING: Data in globalScheddFairShareHashtable hasn't been accepted by the CM "
                       "because Fair Share Scheduling is turned off in the CM. Turn off Fair Share Scheduling on "
                       "this Schedd.";
const char* kNotWhole = "The restore table did not arrive whole or holds an entry that cannot be kept; the "
                        "fair-share data stays as it was.";
const char* kCount = "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = ";

// Fair share off marks the table; a central manager with an interval turns it on and gets
// the table with every report until it accepts it; an answer of 0 turns fair share off, and
// another positive answer becomes the interval.
TEST_F(FairShareData, TheAnswerDecides)
{
    // cm1 without FAIR_SHARE_INTERVAL: fair share stays off and SendAllJobs marks the table.
    ASSERT_NO_FATAL_FAILURE(startCm1(""));
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    ASSERT_TRUE(waitLog(kMarked, 1)) << qvtest::tailFile(log(), 20);
    ASSERT_TRUE(waitReports(2));
    EXPECT_EQ(sent(), 0);

    // cm1 comes back with 24 but refuses the data: each report turns fair share on and sends
    // the still marked table once, whose answer 0 turns it off again.
    ASSERT_NO_FATAL_FAILURE(startCm1("FAIR_SHARE_INTERVAL = 24\nNEGOTIATOR_FAIR_SHARE_ANSWER = 0\n"));
    ASSERT_TRUE(waitLog(kRefused, 3)) << qvtest::tailFile(log(), 30);
    EXPECT_TRUE(waitLog("FAIR_SHARE_INTERVAL has been changed from 168 to 24 to be consistent with the CM.", 1));
    ASSERT_TRUE(qvtest::waitFor([&] { return sent() == count(kTurnOn) && sent() == count(kRefused); }))
        << sent() << " tables, " << count(kTurnOn) << " times on, " << count(kRefused) << " refusals";
    EXPECT_EQ(count(kMarked), 1);

    // cm1 with 24 accepts: one more table, then none with the reports that follow.
    ASSERT_NO_FATAL_FAILURE(startCm1("FAIR_SHARE_INTERVAL = 24\n"));
    ASSERT_TRUE(waitLog(kAccepted, 1)) << qvtest::tailFile(log(), 30);
    EXPECT_TRUE(waitLog(kUnmarked, 1));
    int tables = sent();
    ASSERT_TRUE(waitReports(reports() + 3));
    EXPECT_EQ(sent(), tables) << "a table went out after it was accepted";
    EXPECT_FALSE(qvtest::fileContains(log(), "has been changed from 24 to"));

    // Another positive answer to the table of SendAllJobs becomes the interval.
    ASSERT_NO_FATAL_FAILURE(startCm1("FAIR_SHARE_INTERVAL = 24\nNEGOTIATOR_FAIR_SHARE_ANSWER = 12\n"));
    EXPECT_TRUE(waitLog("FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from 24 to 12 to be consistent with "
                        "the CM.",
                        1))
        << qvtest::tailFile(log(), 30);
    EXPECT_TRUE(waitLog(kAccepted, 2));

    // Every transaction made has gone again.
    ASSERT_TRUE(qvtest::waitFor([&] {
        std::vector<std::string> c = qvtest::grepFile(log(), kCount);
        return !c.empty() && c.back().compare(c.back().size() - 2, 2, "= ") != 0 &&
               c.back().substr(c.back().rfind("= ")) == "= 0";
    })) << qvtest::tailFile(log(), 10);
}

// A restore order replaces the data with the table that follows (kept over a restart), a
// reset order empties it (also over a restart), an unknown order changes nothing, a table
// that does not arrive whole and a missing order are answered with -1 and change nothing;
// from anyone but the current central manager the order is filtered.
TEST_F(FairShareData, OrdersFromTheCentralManager)
{
    qvtest::ChildProcess cm2;
    ASSERT_TRUE(peers_.startCm(cm2, "cm2")) << cm2.describe();
    ASSERT_NO_FATAL_FAILURE(startCm1("FAIR_SHARE_INTERVAL = 24\n"));
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    ASSERT_TRUE(waitLog(kTurnOn, 1)) << qvtest::tailFile(log(), 20);
    std::string now = std::to_string(time(nullptr));
    const std::string three = "int 3\nfs-entry alice 10 100.5 " + now + "\nfs-entry bob 5 20 " + now +
                              "\nfs-entry carol 1 2.25 " + now + "\n";
    std::string out;
    struct Order {
        const char* what;
        std::string body;
        int answer;
        const char* logText;
        const char* entries;   // of the next table
    } orders[] = {
        {"restore three entries", "int 1\nstring restore\n" + three, 0,
         "@@@ FairShareOrderCmd fairshare FAIR_SHARE_RESTORE", "entries 3"},
        {"a restore cut short", "int 1\nstring restore\nint 2\nfs-entry dave 1 1 " + now + "\n", -1,
         kNotWhole, "entries 3"},
        {"a restore without its table", "int 1\n", -1,
         kNotWhole, "entries 3"},
        {"a restore with a used CPU that is not a number", "int 1\nstring restore\nint 1\nfs-entry eve 1 nan " + now + "\n",
         -1, kNotWhole, "entries 3"},
        {"an unknown order", "int 5\n", 0, "@@@ FairShareOrderCmd fairshare unknown (5)", "entries 3"},
        {"no order", "", -1,
         "FAIRSHARE_WARNING: virtual void FairShareOrderInboundTransaction::do_command(): Cannot receive "
         "fair_share_order from the CM.",
         "entries 3"},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.what);
        int lines = count(o.logText);
        EXPECT_EQ(peers_.send(cm1p_, "code 155\n" + o.body + "eor\nexpect-int " + std::to_string(o.answer) + "\n", &out),
                  0)
            << out << qvtest::tailFile(log(), 10);
        EXPECT_TRUE(waitLog(o.logText, lines + 1)) << qvtest::tailFile(log(), 10);
        EXPECT_EQ(nextTable(), o.entries);
    }
    EXPECT_TRUE(qvtest::fileContains(peers_.cmLog("cm1"),
                                     "NEGOTIATOR: fair-share entry from node1: alice: shares = 10, used CPU = 100.50"));
    EXPECT_FALSE(qvtest::fileContains(peers_.cmLog("cm1"), "dave"));
    EXPECT_FALSE(qvtest::fileContains(peers_.cmLog("cm1"), "eve"));

#ifdef QV_TEST_PATHS
    // A spool that cannot be emptied: -1, and the data are what the spool still holds.
    cluster_.tree().writeFile("node1/spool/fair_share_queue.fail", "");
    EXPECT_EQ(peers_.send(cm1p_, "code 155\nint 0\neor\nexpect-int -1\n", &out), 0) << out;
    EXPECT_TRUE(waitLog("The fair-share spool did not take the order; the fair-share data are what the spool holds.",
                        1))
        << qvtest::tailFile(log(), 10);
    ASSERT_EQ(unlink(cluster_.sub("node1/spool/fair_share_queue.fail").c_str()), 0);
    // The spool failure drained the schedd; its recovery resumes it.
    EXPECT_TRUE(qvtest::waitForLog(log(), "ResumeSchedd: the spool file system has been recovered now.", 1,
                                   std::chrono::seconds(30)))
        << qvtest::tailFile(log(), 20);
    EXPECT_EQ(nextTable(), "entries 3");
#endif

    // Refused senders: no answer (the next thing read is GetJobid's), nothing changes.
    std::vector<Sender> refused = {qvtest::CmPeers::cm2()};
    if (peers_.testUserAvailable())
        refused.push_back({"the user qvtest", 1, "node1", 1, true});
    for (const Sender& who : refused) {
        SCOPED_TRACE(who.label);
        int filtered = count("Filter prevented transaction from executing.");
        EXPECT_EQ(peers_.send(who, "code 155\nint 0\neor\ncode 30\neor\nexpect-string node1\nread-int\n", &out), 0)
            << out;
        EXPECT_TRUE(waitLog("Filter prevented transaction from executing.", filtered + 1));
    }
    EXPECT_EQ(nextTable(), "entries 3");

    // The restored data come back after a restart: the first table after it carries them.
    std::string why;
    int before = sent();
    cluster_.stopSchedd();
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitFor([&] { return sent() > before; }, std::chrono::seconds(20)));
    std::vector<std::string> tables = qvtest::grepFile(peers_.cmLog("cm1"), "received SendFairShareData (153)");
    EXPECT_NE(tables.back().find(" entries 3"), std::string::npos) << tables.back();

    // Reset: empty, also after a restart.
    EXPECT_EQ(peers_.send(cm1p_, "code 155\nint 0\neor\nexpect-int 0\n", &out), 0) << out;
    EXPECT_TRUE(waitLog("@@@ FairShareOrderCmd fairshare FAIR_SHARE_RESET", 1));
    EXPECT_EQ(nextTable(), "entries 0");
    before = sent();
    cluster_.stopSchedd();
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitFor([&] { return sent() > before; }, std::chrono::seconds(20)));
    tables = qvtest::grepFile(peers_.cmLog("cm1"), "received SendFairShareData (153)");
    EXPECT_NE(tables.back().find(" entries 0"), std::string::npos) << tables.back();
}

// ClearJobQueueKeyCmd: keys 0 and below are only logged, the key of a live job leaves the
// job as it is; from anyone but the current central manager it is filtered.
TEST_F(FairShareData, ClearJobQueueKey)
{
    ASSERT_NO_FATAL_FAILURE(peers_.storeJob(1));
    ASSERT_NO_FATAL_FAILURE(startCm1(""));
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    std::string out;
    for (int key : {0, -3, 1}) {
        SCOPED_TRACE(key);
        std::string line = "@@@ ClearJobQueueKeyCmd key " + std::to_string(key);
        EXPECT_EQ(peers_.send(cm1p_, "code 152\nint " + std::to_string(key) + "\neor\n", &out), 0) << out;
        EXPECT_TRUE(waitLog(line, 1)) << qvtest::tailFile(log(), 10);
    }
    std::vector<Sender> refused = {qvtest::CmPeers::cm2()};
    if (peers_.testUserAvailable())
        refused.push_back({"the user qvtest", 1, "node1", 1, true});
    for (const Sender& who : refused) {
        SCOPED_TRACE(who.label);
        int filtered = count("Filter prevented transaction from executing.");
        EXPECT_EQ(peers_.send(who, "code 152\nint 1\neor\ncode 30\neor\nexpect-string node1\nread-int\n", &out), 0)
            << out;
        EXPECT_TRUE(waitLog("Filter prevented transaction from executing.", filtered + 1));
    }
    EXPECT_EQ(count("@@@ ClearJobQueueKeyCmd key"), 3);
    EXPECT_FALSE(qvtest::fileContains(log(), "JobQueue: records of skipped job"));
    // Job 1 is still in the spool: the schedd holds it after a restart.
    std::string why;
    cluster_.stopSchedd();
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    EXPECT_EQ(peers_.send(cm1p_, "code 25\neor\nexpect-jobs 1\ncode 118\neor\nexpect-int 1\n", &out), 0) << out;
}

}  // namespace
