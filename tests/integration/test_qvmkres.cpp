// qvmkres over real programs: the option and post-check table, a reservation made through the
// real schedd and the central-manager stand-in and kept in the schedd's reservation spool,
// the refusals of the daemons, and a central manager (qvpeer) that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "qvtest/child_process.h"
#include "qvtest/clock_text.h"
#include "qvtest/cluster.h"
#include "qvtest/cm_peers.h"
#include "qvtest/skip.h"
#include "qvtest/wait.h"

namespace {

using qvtest::CmPeers;

struct Outcome {
    int rc = -1;
    std::string out;
};

using qvtest::clockIn;

// Only the start of the usage text, enough to tell whether the usage was printed. It is searched
// for in both directions: a case may demand it or demand its absence.
const char* kUsageStart = "Usage: qvmkres { -? | -H | -v | [ -q ] -t start_time -d duration { -n number_of_nodes";

class Qvmkres : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvmkres"));
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
    }

    // Writes the configuration and the admin file that the daemons read, so it comes before any of
    // them is started. The argument is appended after the debug line and must bring its own
    // newline. A failed assertion returns from this helper only, which is why callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    void prepare(const std::string& local = "")
    {
        ASSERT_NO_FATAL_FAILURE(peers_.prepare("SCHEDD_DEBUG = D_ALWAYS D_RESERVATION D_QUEUE\n" + local));
        // The default entry turns schedd_host off and node1 turns it back on, so node1 is the one
        // schedd and reservation ids start with its name. Three machines run a startd, and that is
        // the capacity the tests count on: two reserved nodes leave exactly one. cm1 gets the
        // third peer address, the same one the silent peer listens on later.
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
    }

    // One run of the command with the given arguments after those that launch() sets up. It can be
    // called repeatedly in a test, with or without daemons running.
    Outcome qvmkres(const std::vector<std::string>& args)
    {
        // The counter gives each run its own output file (qvmkres1.out, qvmkres2.out), so a later
        // run cannot be judged by the text of an earlier one.
        std::string name = "qvmkres" + std::to_string(++runs_) + ".out";
        qvtest::LaunchOptions o = cluster_.launch("qvmkres", name);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        Outcome r;
        std::string err;
        r.rc = qvtest::runProgram(o, std::chrono::seconds(60), &err);
        // The error text of runProgram goes in front of the captured output. A test that compares
        // out for equality therefore also requires that error text to be empty.
        r.out = err + qvtest::readFile(cluster_.sub(name));
        return r;
    }

    std::string log() const { return cluster_.scheddLog(); }
    std::string cmLog() const { return peers_.cmLog("cm1"); }

    // Declared first because peers_ is built from a reference to it. Members are destroyed in
    // reverse order, so cm_ and peers_ go before the cluster they depend on.
    qvtest::LocalCluster cluster_{"qvmkres"};
    CmPeers peers_{cluster_};
    // Holds whichever process plays the central manager: the one started by startCm() or the
    // qvpeer that never answers.
    qvtest::ChildProcess cm_;
    int runs_ = 0;
};

// Every refusal the command makes by itself, before anything is sent.
TEST_F(Qvmkres, OptionsAndPostChecks)
{
    // No daemon is started after this, so a request that gets past the checks can only end in a
    // connection error.
    ASSERT_NO_FATAL_FAILURE(prepare());
    const std::string t = clockIn(120);
    // One command line and what it must lead to. The message is looked up as a substring, so an
    // entry may give just the message number when the wording is not the point.
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char* message;   // "" when only the usage is printed
        bool usage;
    };
    // Where two ways of choosing nodes collide, the message blames the option that came later: -n
    // 2 -h a names -h, while -h a -n 2 names -n. The usage flag separates a bad value from a bad
    // command line: -d 0 gives message 2512-847 alone, while leaving -d out gives the same message
    // followed by the usage.
    const Case cases[] = {
        {{"-t", t, "-d", "0", "-n", "2"}, 1, "qvmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n",
         false},
        {{"-t", t, "-d", "abc", "-n", "2"}, 1, "", true},
        {{"-t", t, "-d", "-n", "2"}, 1,
         "qvmkres: 2512-872 The argument for the -d option is missing or missing a blank.\n", true},
        {{"-t", t, "-d", "60", "-n", "0"}, 1, "qvmkres: 2512-852 The minimum number of nodes that may be reserved is 1.\n",
         false},
        {{"-t", t, "-d", "60", "-c", "0"}, 1, "qvmkres: 2512-852 The minimum number of nodes that may be reserved is 1.\n",
         false},
        {{"-t", t, "-d", "60", "-n", "2", "-h", "a"}, 1,
         "qvmkres: 2512-039 The -h option is not compatible with any of the following options: -n, -j, -f, -c, -F.\n",
         true},
        {{"-t", t, "-d", "60", "-h", "a", "-n", "2"}, 1,
         "qvmkres: 2512-039 The -n option is not compatible with any of the following options: -h, -j, -f -c, -F.\n",
         true},
        {{"-t", t, "-d", "60", "-j", "node1.1.0", "-F", "hosts"}, 1,
         "qvmkres: 2512-039 The -F option is not compatible with any of the following options: -n, -j, -f, -c, -h.\n",
         true},
        {{"-t", t, "-d", "60"}, 1,
         "qvmkres: 2512-875 The method for reserving nodes and the associated data must be specified using one of "
         "the following options: -j, -n, -h, -f, -c, -F.\n",
         true},
        {{"-t", "0 8 * * *", "-d", "60", "-n", "1", "-e", "12/31", "10:00", "-e"}, 1,
         "qvmkres: 2512-776 Either the expiration time was not specified", true},
        {{"-t", t, "-d", "60", "-n", "1", "-e", "12/31", "10:00"}, 1,
         "qvmkres: 2512-777 The expiration time cannot be set for a one-time reservation.\n", true},
        {{"-t", "0 8 * * 1-5 12/06 09:00", "-d", "60", "-n", "1"}, 1,
         "qvmkres: 2512-778 The start time specified for the first occurrence of a reservation does not correspond "
         "to a time that the reservation is to occur.\n",
         true},
        {{"-t", "0 8 * * 1-5 1200", "-d", "60", "-n", "1"}, 1,
         "qvmkres: 2512-846 Either the start time was not specified or the time format is not valid.\n", true},
        {{"-t", "0 8 * * 1-5", "10:00", "-d", "60", "-n", "1"}, 1, "qvmkres: 2512-846 ", true},
        {{"-t", "12/24", "14:30", "15:00", "-d", "60", "-n", "1"}, 1, "qvmkres: 2512-846 ", true},
        {{"-t", t, "-d", "60", "-n", "1", "-s", "y"}, 1, "", true},
        {{"-t", t, "-d", "60", "-n", "1", "-i", "maybe"}, 1, "", true},
        {{"-t", t, "-d", "60", "-n", "1", "-m", "medium"}, 1, "qvmkres: 2512-895 The binding method must be soft or firm.\n",
         true},
        {{"-t", t, "-d", "60", "-n", "1", "-U"}, 1,
         "qvmkres: 2512-848 No userlist was specified. A userlist is required with the -U option.\n", true},
        {{"-t", t, "-d", "60", "-n", "1", "-G"}, 1,
         "qvmkres: 2512-848 No grouplist was specified. grouplist is required with the -G option.\n", true},
        {{"-t", t, "-d", "60", "-n", "1", "-g"}, 1,
         "qvmkres: 2512-848 No group was specified. group is required with the -g option.\n", true},
        {{"-t", t, "-d", "60", "-j"}, 1,
         "qvmkres: 2512-848 No jobstep was specified. A jobstep is required with the -j option.\n", true},
        {{"-d", "60", "-n", "1"}, 1, "qvmkres: 2512-846 ", true},
        {{"-t", t, "-n", "1"}, 1, "qvmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n", true},
        {{"-t", t, "-d", "60", "-n", "1", "-x"}, 1, "", true},
        // Refused by the library before it connects (no schedd runs here).
        {{"-t", t, "-d", "60", "-c", "4"}, 1, "Meshvale compute nodes are not supported by this build", false},
    };
    for (const Case& c : cases) {
        std::string trace;
        // The brackets keep argument borders visible in a failure: [0 8 * * *] is one argument,
        // [12/24][14:30] are two.
        for (const std::string& a : c.args)
            trace += "[" + a + "]";
        SCOPED_TRACE(trace);
        Outcome r = qvmkres(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.out;
        // An empty message is a check of its own: no numbered message may appear at all, so a case
        // cannot pass with the usage plus an unexpected 2512 text.
        if (*c.message != '\0') {
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out.find("2512-"), std::string::npos) << r.out;
        }
        // Comparing the two truth values fails both when the usage is missing and when it appears
        // unasked.
        EXPECT_EQ(r.out.find(kUsageStart) != std::string::npos, c.usage) << r.out;
    }
    // The accepted values of -s and -m get past the checks (to the missing schedd).
    for (const char* opt : {"-s", "-m"}) {
        // The second letter of the option picks its value, YES for -s and Firm for -m. The
        // capitals show that case does not matter.
        Outcome r = qvmkres({"-t", t, "-d", "60", "-n", "1", opt, opt[1] == 's' ? "YES" : "Firm"});
        EXPECT_EQ(r.out.find(kUsageStart), std::string::npos) << r.out;
        // The connection error is the proof that the option checks were passed, since it arises
        // only once the command tries to reach the schedd.
        EXPECT_NE(r.out.find("qvmkres: 2512-876 The reservation has not been created. qv_make_reservation() returns "
                             "RESERVATION_API_CANT_CONNECT"),
                  std::string::npos)
            << r.out;
    }
    Outcome help = qvmkres({"-H"});
    EXPECT_EQ(help.rc, 0);
    EXPECT_NE(help.out.find("To determine if the request has been granted, issue the qvqres command."),
              std::string::npos)
        << help.out;
}

// Made through the schedd and the central manager, kept in the spool over a restart; quiet;
// a host file; overlapping and unusable requests refused with the central manager's code.
TEST_F(Qvmkres, MadeKeptAndRefused)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_TRUE(peers_.startCm(cm_, "cm1")) << cm_.describe();
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    // Taken once and shared by the first three requests, so that they compete for the same hour.
    const std::string t = clockIn(120);

    Outcome made = qvmkres({"-t", t, "-d", "60", "-n", "2"});
    EXPECT_EQ(made.rc, 0) << made.out << qvtest::tailFile(log(), 30);
    EXPECT_EQ(made.out, "qvmkres: The reservation node1.1.r has been successfully made.\n");
    // The central manager writes this line in its own process, so the test waits for it instead of
    // reading the log once.
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "NEGOTIATOR: reservation node1.1.r made for"))
        << qvtest::tailFile(cmLog());

    // node1 is taken in that hour: refused with the central manager's code.
    Outcome overlap = qvmkres({"-t", t, "-d", "30", "-h", "node1"});
    // The refused request has still used up a number: the next reservation made is node1.3.r, not
    // node1.2.r.
    EXPECT_EQ(overlap.rc, 1);
    EXPECT_NE(overlap.out.find("qvmkres: 2512-876 The reservation has not been created. qv_make_reservation() returns "
                               "RESERVATION_NO_RESOURCES"),
              std::string::npos)
        << overlap.out;

    // The one machine left, named by a host file with a comment and a blank line; quiet.
    cluster_.tree().writeFile("hosts.good", "# the free one\n\n  node3\n");
    Outcome quiet = qvmkres({"-q", "-t", t, "-d", "60", "-F", cluster_.sub("hosts.good")});
    EXPECT_EQ(quiet.rc, 0) << quiet.out;
    // With -q even the success message is left out, so the id has to be read from the central
    // manager's log below.
    EXPECT_EQ(quiet.out, "");
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "NEGOTIATOR: reservation node1.3.r made for")) << qvtest::tailFile(cmLog());

    // A line that is not a host name: refused by the library, nothing sent.
    cluster_.tree().writeFile("hosts.bad", "node2\nnode 3\n");
    // Counted before the bad file is used. The same count afterwards shows that no request reached
    // the central manager.
    int asked = qvtest::countInFile(cmLog(), "received MakeReservationCmd");
    Outcome bad = qvmkres({"-t", clockIn(300), "-d", "60", "-F", cluster_.sub("hosts.bad")});
    EXPECT_EQ(bad.rc, 1);
    EXPECT_NE(bad.out.find("line 2 of the host file"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("2512-876"), std::string::npos) << bad.out;
    EXPECT_EQ(qvtest::countInFile(cmLog(), "received MakeReservationCmd"), asked);

    // A recurring reservation with an owning group the caller (root) may name.
    Outcome rec = qvmkres({"-t", "30 6 * * *", "-d", "30", "-h", "node2", "-g", "root", "-s", "yes", "-m", "soft"});
    EXPECT_EQ(rec.rc, 0) << rec.out << qvtest::tailFile(cmLog());
    // Number 4 follows 3 directly, because the request with the bad host file was never sent and
    // took no number.
    EXPECT_EQ(rec.out, "qvmkres: The reservation node1.4.r has been successfully made.\n");

    // The schedd must have stored the newest reservation before it is killed, otherwise the
    // restart could find a spool without node1.4.r.
    ASSERT_TRUE(qvtest::waitForLog(log(), "RES: ChangeReservationCmd: Store Reservation node1.4.r in ReservationQueue"))
        << qvtest::tailFile(log(), 30);
    std::string why;
    ASSERT_TRUE(cluster_.killSchedd(&why)) << why;
    ASSERT_TRUE(cluster_.restartSchedd(&why)) << why;
    // These are the three reservations that were granted. node1.2.r is not expected, as it was
    // refused.
    for (const char* id : {"node1.1.r", "node1.3.r", "node1.4.r"})
        EXPECT_TRUE(qvtest::waitForLog(log(), std::string("RES: QmDaemon::reservationFromSpool: Reservation ") + id +
                                                  " has been added"))
            << id << qvtest::tailFile(log(), 30);
}

// An owning group that is not one of the caller's is refused at the central manager.
TEST_F(Qvmkres, ForeignOwningGroupRefused)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    // The caller must be someone other than root, since root may name the group root, as the
    // recurring reservation above does.
    if (!peers_.testUserAvailable())
        GTEST_SKIP() << "no unprivileged test user";
    ASSERT_TRUE(peers_.startCm(cm_, "cm1")) << cm_.describe();
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    std::string name = "foreign.out";
    // Launched by hand because the helper qvmkres() has no way to switch the user. The rest
    // follows the same steps.
    qvtest::LaunchOptions o = cluster_.launch("qvmkres", name);
    o.argv.insert(o.argv.end(), {"-t", clockIn(120), "-d", "60", "-n", "1", "-g", "root"});
    o.asTestUser = true;
    std::string err;
    int rc = qvtest::runProgram(o, std::chrono::seconds(60), &err);
    std::string out = err + qvtest::readFile(cluster_.sub(name));
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("qv_make_reservation() returns RESERVATION_NOT_PERMITTED"), std::string::npos) << out;
}

// A central manager that takes the request and never answers: the command gives up after
// CENTRAL_MANAGER_TIMEOUT and says how to check.
TEST_F(Qvmkres, CentralManagerSilentTimesOut)
{
    // Far below the 60 seconds allowed for the run, so the command's own timeout ends it and not
    // the test's limit.
    ASSERT_NO_FATAL_FAILURE(prepare("CENTRAL_MANAGER_TIMEOUT = 3\n"));
    // The script is a single long sleep, so the peer accepts the request and sends nothing back
    // while the command waits.
    std::string script = cluster_.tree().writeFile("silent.txt", "sleep 20000\n", 0644);
    qvtest::LaunchOptions o = cluster_.launch("qvpeer", "silent.out");
    o.argv.insert(o.argv.end(), {"--kind", "3", "--name", "cm1", "--listen",
                                 peers_.addr(3) + ":" + std::to_string(cluster_.cmPort()), script});
    ASSERT_TRUE(cm_.start(o)) << cm_.describe();
    // The schedd starts only when the peer listens; otherwise the test could meet a refused
    // connection in place of a silent one.
    ASSERT_TRUE(qvtest::waitForLog(cluster_.sub("silent.out"), "listening on"));
    ASSERT_NO_FATAL_FAILURE(peers_.startSchedd());
    Outcome r = qvmkres({"-t", clockIn(120), "-d", "60", "-n", "1"});
    EXPECT_EQ(r.rc, 1) << r.out;
    // The number differs from the 2512-876 of a refusal. After a timeout the outcome is unknown,
    // so the text does not say that the reservation was not created.
    EXPECT_NE(r.out.find("qvmkres: 2512-874 qv_make_reservation() returns RESERVATION_TIMEOUT: no answer in time. "
                         "Please use qvqres to check whether the request has been granted.\n"),
              std::string::npos)
        << r.out << qvtest::tailFile(log(), 20);
}

}  // namespace
