// Reservations through the schedd and the central manager: MakeReservationCmd (123) from a
// client, forwarded to the central manager stand-in and answered with its verdict; the
// central manager's ChangeReservationCmd (124), RemoveReservationCmd (125) and JobBindCmd
// (126), from its triggers or sent straight as cm1, into the schedd's tree, spool, history
// and job queue.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "job_step.h"
#include "qvapi/job_queue.h"
#include "qvtest/child_process.h"
#include "qvtest/cluster.h"
#include "qvtest/cm_peers.h"
#include "qvtest/skip.h"
#include "qvtest/wait.h"

namespace {

using qvtest::CmPeers;

class Reservations : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        ASSERT_NO_FATAL_FAILURE(peers_.prepare(
            "SCHEDD_DEBUG = D_ALWAYS D_RESERVATION D_QUEUE\nACCT = A_ON A_RES\nRESERVATION_HISTORY = " + history() +
            "\n" + extraLocal()));
        // Three startd machines (node1 runs the schedd as well) and the central manager cm1.
        cluster_.tree().writeFile(
            "etc/admin",
            "default:   type = machine\n           schedd_host = false\n"
            "node1:     type = machine\n           schedd_host = true\n           startd_runs_here = true\n"
            "           address = " + peers_.addr(1) + "\n"
            "node2:     type = machine\n           startd_runs_here = true\n           address = " + peers_.addr(2) + "\n"
            "node3:     type = machine\n           startd_runs_here = true\n"
            "cm1:       type = machine\n           central_manager = true\n           address = " + peers_.addr(3) + "\n"
            "default:   type = class\nsmall:     type = class\n"
            "default:   type = user\n           default_class = small\n");
        user_ = peers_.testUserAvailable() ? "qvtest" : qvtest::LocalCluster::currentUser();
    }

    virtual std::string extraLocal() const { return ""; }
    std::string history() const { return cluster_.sub("node1/spool/reservation_history"); }
    std::string log() const { return cluster_.scheddLog(); }
    std::string cmLog() const { return peers_.cmLog("cm1"); }

    CmPeers::Sender client() const { return {"client", 1, nullptr, 1, peers_.testUserAvailable()}; }

    // qvpeer with a fixture command; its standard output in a file of the tree.
    std::string fixture(const std::string& name, std::vector<std::string> args)
    {
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", name);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        EXPECT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
        return cluster_.sub(name);
    }

    // A make request from the client: the three reply fields checked.
    void make(const std::string& name, std::vector<std::string> args, int ack, int number)
    {
        args.insert(args.begin(), {"mkelem", "makeres"});
        std::string elem = fixture(name + ".elem", args);
        std::string out;
        EXPECT_EQ(peers_.send(client(), "code 123\nelem-file " + elem + "\neor\nexpect-int " + std::to_string(ack) +
                                            "\nskip\nexpect-int " + std::to_string(number) + "\nexpect-string node1\n",
                              &out),
                  0)
            << out << qvtest::tailFile(log(), 30);
    }

    // Quorv_negotiator --command as root (an administrator): its printed reply.
    std::string trigger(std::vector<std::string> args)
    {
        qvtest::LaunchOptions o = cluster_.launch("Quorv_negotiator", "trigger" + std::to_string(++triggers_) + ".out");
        o.argv.push_back("--command");
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        qvtest::runProgram(o, std::chrono::seconds(30), &err);
        return err + qvtest::readFile(cluster_.sub("trigger" + std::to_string(triggers_) + ".out"));
    }

    void startPassiveCm() { ASSERT_TRUE(peers_.startCm(cm_, "cm1")) << cm_.describe(); }

    // The stopped schedd's steps: id -> (reservation id, binding method).
    std::map<std::string, std::pair<std::string, int>> storedSteps()
    {
        std::map<std::string, std::pair<std::string, int>> out;
        JobQueue q((cluster_.spool() + "/job_queue").c_str(), O_RDWR, 0660,
                   static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
        static std::vector<Job*>* jobs;
        std::vector<Job*> got;
        jobs = &got;
        q.scan([](Job* j) {
            jobs->push_back(j);
            return 1;
        });
        for (Job* j : got) {
            UiLink<Step>* cur = nullptr;
            for (Step* s = j->firstStep(cur); s != nullptr; s = j->nextStep(cur))
                out[s->step_id.data()] = {s->reservation_id.data(), s->reservation_binding_method};
            Element::discard(j);
        }
        return out;
    }

    qvtest::LocalCluster cluster_{"reservations"};
    CmPeers peers_{cluster_};
    qvtest::ChildProcess cm_;
    std::string user_;
    int triggers_ = 0;
};

// A request an hour ahead is made, reported back into the tree and spool and survives a
// SIGKILL, owned by the authenticated user whatever the request named; an overlapping one is
// refused with the central manager's code.
TEST_F(Reservations, MadeStoredKeptAfterKillAndOverlapRefused)
{
    ASSERT_NO_FATAL_FAILURE(startPassiveCm());
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    ASSERT_NO_FATAL_FAILURE(make("two", {"--start", "+3600", "--duration", "1800", "--method", "4", "--nodes", "2",
                                         "--user", "somebody"},
                                 0, 1));
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "NEGOTIATOR: reservation node1.1.r made for " + user_ +
                                                ": machines node1,node2."))
        << qvtest::tailFile(cmLog());
    ASSERT_TRUE(qvtest::waitForLog(log(), "RES: ChangeReservationCmd: Store Reservation node1.1.r in "
                                          "ReservationQueue, rc=0."))
        << qvtest::tailFile(log(), 30);

    ASSERT_NO_FATAL_FAILURE(make("three", {"--start", "+4000", "--duration", "600", "--method", "4", "--nodes", "3"},
                                 -3, 2));
    EXPECT_TRUE(qvtest::fileContains(log(), "RES: QmDaemon::makeReservationCommand: ack = -3(RESERVATION_NO_RESOURCES"));
    EXPECT_TRUE(qvtest::fileContains(cmLog(), "NEGOTIATOR: reservation node1.2.r refused: RESERVATION_NO_RESOURCES"));

    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitForLog(log(), "RES: QmDaemon::reservationFromSpool: Reservation node1.1.r has been added "
                                          "to globalScheddReservationTreePath(size=1)."))
        << qvtest::tailFile(log(), 30);
    EXPECT_TRUE(qvtest::fileContains(log(), "             owner: " + user_));
    EXPECT_FALSE(qvtest::fileContains(log(), "owner: somebody"));
}

// Without a central manager the request fails after three attempts with -8; without a
// number (the reservation queue cannot write) it is answered -9 and not sent at all.
TEST_F(Reservations, CentralManagerDownAndNoNumber)
{
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    ASSERT_NO_FATAL_FAILURE(make("down", {"--start", "+3600", "--duration", "600", "--method", "4", "--nodes", "1"},
                                 -8, 1));
    EXPECT_TRUE(qvtest::fileContains(log(), "RES: Tried to send request to make reservation node1.1.r to CM 3 times. "
                                            "Giving up."));
    EXPECT_TRUE(qvtest::fileContains(log(), "ack = -8(RESERVATION_CM_UNREACHABLE"));

    ASSERT_NO_FATAL_FAILURE(startPassiveCm());
    cluster_.tree().writeFile("node1/spool/reservation_queue.fail", "");
    // The number counter is written ahead in blocks: the request that needs the next block
    // gets no number.
    int sentBefore = -1;
    for (int i = 0; i < 40; i++) {
        std::string elem = fixture("none.elem", {"mkelem", "makeres", "--start", "+3600", "--duration", "600",
                                                 "--method", "4", "--nodes", "1"});
        std::string out;
        int before = qvtest::countInFile(cmLog(), "received MakeReservationCmd");
        peers_.send(client(), "code 123\nelem-file " + elem + "\neor\nread-int\nskip\nread-int\nexpect-string node1\n",
                    &out);
        if (out.find("int -9") != std::string::npos) {
            EXPECT_NE(out.find("int -9\nint -1"), std::string::npos) << out;
            sentBefore = before;
            break;
        }
    }
    EXPECT_TRUE(qvtest::fileContains(log(), "RES: QmDaemon::makeReservationCommand: ack = -9(RESERVATION_NO_NUMBER"))
        << qvtest::tailFile(log(), 30);
    EXPECT_EQ(qvtest::countInFile(cmLog(), "received MakeReservationCmd"), sentBefore);
}

// Sized from an idle step with the bind flag: every step of the job takes the reservation,
// in the job queue; a step the schedd does not hold still goes to the central manager.
TEST_F(Reservations, StepMethodBindsTheJobAndUnknownStepIsAskedFor)
{
    fixture("spool.out", {"spool-job", "--spool", cluster_.spool(), "--key", "5", "--owner", user_, "--states",
                          "0,0", "--bind-flag"});
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    qvtest::LaunchOptions o = cluster_.launch("Quorv_negotiator", "cm1.out");
    o.env["QUORV_HOSTNAME"] = "cm1";
    ASSERT_TRUE(cm_.start(o)) << cm_.describe();
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "sent SendAllJobs (25) to node1")) << qvtest::tailFile(cmLog());
    ASSERT_NO_FATAL_FAILURE(make("step", {"--start", "+3600", "--duration", "600", "--method", "9", "--step",
                                          "node1.5.0", "--bind"},
                                 0, 1));
    ASSERT_NO_FATAL_FAILURE(make("gone", {"--start", "+7200", "--duration", "600", "--method", "9", "--step",
                                          "node1.77.0"},
                                 -7, 2));
    EXPECT_TRUE(qvtest::fileContains(cmLog(), "received MakeReservationCmd (123) from node1 for node1.2.r"));
    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    auto steps = storedSteps();
    EXPECT_EQ(steps["node1.5.0"].first, "node1.1.r");
    EXPECT_EQ(steps["node1.5.1"].first, "node1.1.r");
}

// Changes: a whole record replaces the stored one; an occurrence change touches only the
// tree; an occurrence change for an id the schedd does not hold changes nothing.
// Removals: the whole reservation (one history line), some occurrences, already cancelled
// ones, the current occurrence, an occurrence id, an unknown id. Bindings: soft, firm,
// unbind, an unknown step.
TEST_F(Reservations, ChangesRemovalsAndBindings)
{
    fixture("spool.out", {"spool-job", "--spool", cluster_.spool(), "--key", "2", "--owner", user_, "--states", "0"});
    ASSERT_NO_FATAL_FAILURE(startPassiveCm());
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    ASSERT_NO_FATAL_FAILURE(make("one", {"--start", "+3600", "--duration", "600", "--method", "6", "--hosts",
                                         "node3"},
                                 0, 1));
    ASSERT_NO_FATAL_FAILURE(make("hourly", {"--duration", "600", "--method", "6", "--hosts", "node1", "--schedule",
                                            "0 * * * *"},
                                 0, 2));
    ASSERT_TRUE(qvtest::waitForLog(log(), "Store Reservation node1.2.r in ReservationQueue")) << qvtest::tailFile(log());

    // 124
    EXPECT_NE(trigger({"124", "node1.1.r", "duration=1200", "add=node2"}).find("reply 0"), std::string::npos);
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES: ChangeReservationCmd: Update Reservation node1.1.r in "
                                          "ReservationQueue, rc=0."))
        << qvtest::tailFile(log());
    EXPECT_NE(trigger({"124", "node1.2.r", "occurrence=0", "start=+60"}).find("reply 0"), std::string::npos);
    EXPECT_TRUE(qvtest::waitForLog(log(), "Update only an occurrence of existing reservation node1.2.r"));
    EXPECT_FALSE(qvtest::fileContains(log(), "Update Reservation node1.2.r in ReservationQueue"));
    std::string elem = fixture("nine.elem", {"mkelem", "reservation", "--id", "node1.9.r", "--selector", "2"});
    std::string out;
    EXPECT_EQ(peers_.send(CmPeers::cm1(), "code 124\nelem-file " + elem + "\neor\nexpect-int 0\n", &out), 0) << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES: ChangeReservationCmd: failed to find reservation  node1.9.r in "
                                          "globalScheddReservationTreePath."));
    EXPECT_NE(trigger({"124", "node1.9.r"}).find("reply -6"), std::string::npos);

    // 125
    EXPECT_NE(trigger({"125", "node1.1.r"}).find("reply 0"), std::string::npos);
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES: RemoveReservationCmd: Removed Reservation node1.1.r from "
                                          "ReservationQueue, rc=0."))
        << qvtest::tailFile(log());
    EXPECT_EQ(qvtest::countInFile(history(), "node1.1.r!-1!"), 1);
    EXPECT_NE(trigger({"125", "node1.2.r", "5"}).find("reply 0"), std::string::npos);
    EXPECT_TRUE(qvtest::waitForLog(log(), "Update Reservation node1.2.r in ReservationQueue"));
    EXPECT_EQ(qvtest::countInFile(history(), "node1.2.r!5!"), 1);
    EXPECT_NE(trigger({"125", "node1.2.r.3", "3"}).find("reply 0"), std::string::npos);
    EXPECT_TRUE(qvtest::waitForLog(log(), "Update Reservation node1.2.r in ReservationQueue", 2));
    EXPECT_EQ(qvtest::countInFile(history(), "node1.2.r!3!"), 1);
    EXPECT_NE(trigger({"125", "node1.2.r", "3,-1,3"}).find("reply 0"), std::string::npos);
    EXPECT_TRUE(qvtest::waitForLog(log(), "Update Reservation node1.2.r in ReservationQueue", 3));
    EXPECT_EQ(qvtest::countInFile(history(), "node1.2.r!3!"), 1);
    EXPECT_NE(trigger({"125", "node1.2.r", "current"}).find("reply 0"), std::string::npos);
    EXPECT_TRUE(qvtest::waitForLog(log(), "Removed Reservation node1.2.r from ReservationQueue"));
    EXPECT_EQ(qvtest::countInFile(history(), "node1.2.r!"), 3);
    EXPECT_EQ(peers_.send(CmPeers::cm1(), "code 125\nstring node1.9.r\nint 0\nint 0\nint 0\nint 5\neor\nexpect-int -1\n",
                          &out),
              0)
        << out;
    EXPECT_TRUE(qvtest::fileContains(log(), "RES: RemoveReservationCmd: Cannot locate reservation with id: node1.9.r."));

    // Only the central manager may send these.
    const CmPeers::Sender node2 = {"node2", 3, "node2", 2, false};
    for (const char* script : {"code 124\nelem-file NINE\neor\n",
                               "code 125\nstring node1.3.r\nint 0\nint 0\nint 0\nint 5\neor\n",
                               "code 126\nstring node1.2.1\nstring node1.3.r\nint 4\neor\n"}) {
        std::string text = script;
        if (text.find("NINE") != std::string::npos)
            text.replace(text.find("NINE"), 4, elem);
        peers_.send(node2, text, &out);
    }

    // 126
    ASSERT_NO_FATAL_FAILURE(make("bindto", {"--start", "+9000", "--duration", "600", "--method", "6", "--hosts",
                                            "node3"},
                                 0, 3));
    ASSERT_TRUE(qvtest::waitForLog(log(), "Store Reservation node1.3.r in ReservationQueue"));
    EXPECT_NE(trigger({"126", "node1.2.0", "node1.3.r", "8"}).find("reply 0"), std::string::npos);
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES: JobBindCmd: step node1.2.0: change reservation_id from () to "
                                          "(node1.3.r)."))
        << qvtest::tailFile(log());
    EXPECT_NE(trigger({"126", "node1.2.0", "", "3"}).find("reply 0"), std::string::npos);
    EXPECT_TRUE(qvtest::waitForLog(log(), "change reservation_id from (node1.3.r) to ()."));
    EXPECT_NE(trigger({"126", "node1.9.0", "node1.3.r"}).find("reply 0"), std::string::npos);
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES: JobBindCmd: Cannot find step node1.9.0."));
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "sent JobBindCmd (126) for node1.9.0 to node1: reply 0."));
    EXPECT_NE(trigger({"126", "node1.2.0", "node1.3.r", "7"}).find("reply 0"), std::string::npos);
    EXPECT_TRUE(qvtest::waitForLog(log(), "change reservation_id from () to (node1.3.r).", 2));
    // node2's three commands, sent before all of these, were never run.
    EXPECT_EQ(qvtest::countInFile(log(), "failed to find reservation  node1.9.r"), 1);
    EXPECT_EQ(qvtest::countInFile(log(), "RES: JobBindCmd: Received stepid=node1.2.1"), 0);
    EXPECT_EQ(qvtest::countInFile(log(), "RES: RemoveReservationCmd: Received reservation_id=node1.3.r"), 0);
    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    auto steps = storedSteps();
    EXPECT_EQ(steps["node1.2.0"].first, "node1.3.r");
    EXPECT_EQ(steps["node1.2.0"].second, 4);
}

// SendAllReservationsCmd (131) from the central manager (qvpeer as cm1): the schedd's list
// goes out up to the end marker, the central manager's list comes back as stores or updates;
// what the central manager does not send back stays; another element ends the list and what
// came before is kept; without the first record nothing is exchanged; only the central
// manager may send it. A received number holds the counter up (never down), also across a
// SIGKILL before any number was taken.
TEST_F(Reservations, SendAllReservationsFromTheCentralManager)
{
    // The central manager stand-in runs (the schedd waits for its queue to it before 131) and
    // makes its own exchange at each start of the schedd; the test's own come after it.
    ASSERT_NO_FATAL_FAILURE(startPassiveCm());
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    const char* cmSync = "NEGOTIATOR: SendAllReservations with node1:";
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), cmSync)) << qvtest::tailFile(cmLog()) << qvtest::tailFile(log(), 60);
    auto resv = [&](const std::string& name, const std::string& number, const std::string& duration) {
        return fixture(name + ".elem", {"mkelem", "reservation", "--id", "node1." + number + ".r", "--number", number,
                                        "--owner", user_, "--start", "+7200", "--duration", duration});
    };
    std::string fifty = resv("fifty", "50", "600"), zero = resv("zero", "0", "600"),
                changed = resv("changed", "50", "1200");
    std::string other = fixture("other.elem", {"mkelem", "makeres", "--start", "+3600", "--duration", "600",
                                               "--method", "4", "--nodes", "1"});
    std::string out;
    // An empty schedd answers with the end marker alone; the list is cut by another element.
    EXPECT_EQ(peers_.send(CmPeers::cm1(), "code 131\neor\nexpect-elem-int -1\nexpect-eor\nelem-file " + fifty +
                                              "\nelem-file " + other + "\neor\n",
                          &out),
              0)
        << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES_SYNC: Sent 0 reservations to CM, received 1 reservations from CM."))
        << qvtest::tailFile(log());
    EXPECT_TRUE(qvtest::fileContains(log(), "RES_SYNC: Received unexpected data type ("));
    EXPECT_TRUE(qvtest::fileContains(log(), "RES_SYNC: Store Reservation node1.50.r in ReservationQueue, rc=0."));

    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitForLog(log(), "globalScheddReservationTreePath(size=1)")) << qvtest::tailFile(log(), 30);
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), cmSync, 2)) << qvtest::tailFile(cmLog());

    // Number 0 for a new id; node1.50.r comes back changed.
    EXPECT_EQ(peers_.send(CmPeers::cm1(), "code 131\neor\nread-elem\nexpect-elem-int -1\nexpect-eor\nelem-file " +
                                              zero + "\nelem-file " + changed + "\nelem-int -1\neor\n",
                          &out),
              0)
        << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES_SYNC: Sent 1 reservations to CM, received 2 reservations from CM."))
        << qvtest::tailFile(log());
    EXPECT_TRUE(qvtest::fileContains(log(), "RES_SYNC: Update Reservation node1.50.r in ReservationQueue, rc=0."));
    EXPECT_TRUE(qvtest::fileContains(log(), "RES_SYNC: End of reservations from CM."));

    // Nothing sent back: both stay.
    EXPECT_EQ(peers_.send(CmPeers::cm1(), "code 131\neor\nread-elem\nread-elem\nexpect-elem-int -1\nexpect-eor\n"
                                          "elem-int -1\neor\n",
                          &out),
              0)
        << out;
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES_SYNC: Sent 2 reservations to CM, received 0 reservations from CM."))
        << qvtest::tailFile(log());

    // No first record; a sender other than the central manager gets nothing.
    // (enough data for the stream to flush part of a record that never ends)
    std::string cut = "code 131\n";
    for (int i = 0; i < 20000; i++)
        cut += "int 0\n";
    peers_.send(CmPeers::cm1(), cut + "close\n", &out);
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES:  Error receiving first endofrecord.")) << qvtest::tailFile(log());
    std::vector<CmPeers::Sender> others = {{"node2 as a central manager", 3, "node2", 2, false},
                                           {"the startd of node2", 4, "node2", 2, false}};
    if (peers_.testUserAvailable())
        others.push_back({"qvtest", 1, nullptr, 1, true});
    for (const CmPeers::Sender& who : others) {
        SCOPED_TRACE(who.label);
        int filtered = qvtest::countInFile(log(), "Filter prevented transaction from executing.");
        int sending = qvtest::countInFile(log(), "RES_SYNC: Sending all reservations to CM.");
        EXPECT_NE(peers_.send(who, "code 131\neor\nexpect-elem-int -1\n", &out), 0) << out;
        EXPECT_TRUE(qvtest::waitForLog(log(), "Filter prevented transaction from executing.", filtered + 1));
        EXPECT_EQ(qvtest::countInFile(log(), "RES_SYNC: Sending all reservations to CM."), sending);
    }

    // The exchanges above held the schedd's queues to the central manager (no
    // EnableNegotiatorQueue); a restart has the stand-in exchange and release them.
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), cmSync, 3)) << qvtest::tailFile(cmLog());
    ASSERT_NO_FATAL_FAILURE(make("after", {"--start", "+3600", "--duration", "600", "--method", "6", "--hosts",
                                           "node3"},
                                 0, 51));
}

// The central manager's side: after SendAllJobs at its start it takes a restarted central
// manager's reservations back from the schedd and sends them again; a change made while the
// schedd was down reaches its spool at the schedd's restart; the trigger "131 node1".
TEST_F(Reservations, CentralManagerRestartsAndSchedd)
{
    ASSERT_NO_FATAL_FAILURE(startPassiveCm());
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    ASSERT_NO_FATAL_FAILURE(make("one", {"--start", "+3600", "--duration", "600", "--method", "6", "--hosts",
                                         "node3"},
                                 0, 1));
    ASSERT_NO_FATAL_FAILURE(make("two", {"--start", "+7200", "--duration", "600", "--method", "6", "--hosts",
                                         "node2"},
                                 0, 2));
    ASSERT_TRUE(qvtest::waitForLog(log(), "Store Reservation node1.2.r in ReservationQueue")) << qvtest::tailFile(log());

    cm_.sendSignal(SIGKILL);
    cm_.stop();
    ASSERT_NO_FATAL_FAILURE(startPassiveCm());
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "NEGOTIATOR: SendAllReservations with node1: received 2, adopted 2, "
                                            "sent 2."))
        << qvtest::tailFile(cmLog());
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES_SYNC: Sent 2 reservations to CM, received 2 reservations from CM."))
        << qvtest::tailFile(log());

    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    EXPECT_NE(trigger({"124", "node1.1.r", "duration=1200"}).find("reply 0"), std::string::npos);
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES_SYNC: Update Reservation node1.1.r in ReservationQueue", 1,
                                   std::chrono::seconds(60)))
        << qvtest::tailFile(log());

    const char* again = "NEGOTIATOR: SendAllReservations with node1: received 2, adopted 0, sent 2.";
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), again)) << qvtest::tailFile(cmLog());
    int before = qvtest::countInFile(cmLog(), again);
    std::string reply = trigger({"131", "node1"});
    EXPECT_NE(reply.find("reply 0"), std::string::npos) << reply;
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), again, before + 1))
        << qvtest::tailFile(cmLog());
}

// REMOVE_ON_IDLE without bound steps: removed within seconds of the start of its window, the
// schedd's history line written.
TEST_F(Reservations, RemoveOnIdleWithoutBoundSteps)
{
    ASSERT_NO_FATAL_FAILURE(startPassiveCm());
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    ASSERT_NO_FATAL_FAILURE(make("idle", {"--start", "+2", "--duration", "600", "--method", "6", "--hosts", "node3",
                                          "--mode", "2"},
                                 0, 1));
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES: RemoveReservationCmd: Received reservation_id=node1.1.r"))
        << qvtest::tailFile(log()) << qvtest::tailFile(cmLog());
    EXPECT_TRUE(qvtest::fileContains(cmLog(), "NEGOTIATOR: reservation node1.1.r idle: removed."));
    EXPECT_TRUE(qvtest::waitFor([&] { return qvtest::countInFile(history(), "node1.1.r!-1!") == 1; },
                                std::chrono::seconds(10)))
        << qvtest::readFile(history());
}

// An exchange that broke off before its first record drained the schedd's central-manager
// queues and no EnableNegotiatorQueue follows: the hold is lifted after
// CENTRAL_MANAGER_TIMEOUT and a make reaches the central manager again.
class ReservationsShortHold : public Reservations {
protected:
    std::string extraLocal() const override { return "SCHEDD_INTERVAL = 2\nCENTRAL_MANAGER_TIMEOUT = 5\n"; }
};

TEST_F(ReservationsShortHold, BrokenExchangeReleasesTheQueuesAfterTheTimeout)
{
    ASSERT_NO_FATAL_FAILURE(startPassiveCm());
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "NEGOTIATOR: SendAllReservations with node1:")) << qvtest::tailFile(cmLog());
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "NEGOTIATOR: EnableNegotiatorQueue to node1 answered 1."));
    std::string cut = "code 131\n", out;
    for (int i = 0; i < 20000; i++)
        cut += "int 0\n";
    peers_.send(CmPeers::cm1(), cut + "close\n", &out);
    ASSERT_TRUE(qvtest::waitForLog(log(), "RES:  Error receiving first endofrecord.")) << qvtest::tailFile(log());
    EXPECT_TRUE(qvtest::waitForLog(log(), "is lifted: no EnableNegotiatorQueue within CENTRAL_MANAGER_TIMEOUT.", 1,
                                   std::chrono::seconds(30)))
        << qvtest::tailFile(log());
    ASSERT_NO_FATAL_FAILURE(make("after", {"--start", "+3600", "--duration", "600", "--method", "6", "--hosts",
                                           "node3"},
                                 0, 1));
}

}  // namespace
