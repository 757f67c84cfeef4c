// qvchres and qvrmres over real programs: the scheduling central manager and the real schedd
// at node1, reservations made with qvmkres (as root, an administrator, and as qvtest); the
// change items as the central manager receives them, the option checks, the changes and
// removals the central manager applies and passes to the schedd (ChangeReservationCmd 124,
// RemoveReservationCmd 125), and its refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "qvtest/dispatch_test.h"
#include "qvtest/skip.h"

namespace {

struct Outcome {
    int rc = -1;
    std::string out;
};

const char* kChangeUsage =
    "Usage: qvchres { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ] [ -n [ + | - ] "
    "number_of_nodes | -h free | -h [ + | - ] hostlist | -j jobstep | -f job_command_file | -c number_of_mv_cnodes | "
    "-F host_file ] [ -U [ + | - ] userlist ] [ -G [ + | - ] grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ "
    "-u user ] [ -g group ] [ -m binding_method ] [ -o ] [ -e expiration ] -R reservation }\n";

const char* kRemoveUsage =
    "Usage: qvrmres { -? | -H | -v | [ -q ] [ -b begin_time ] [ -e end_time  ] { [ -u userlist ] [ -g grouplist ] "
    "[ -h all | -h hostlist ] [ -B all | -B base_partition_list ] | -R { all | reservationlist ] } }\n";

const char* kBadTime = "qvrmres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n";

// "mm/dd" of the day days from now, local time (TZ is UTC for every program here).
std::string day(int days)
{
    time_t t = time(nullptr) + days * 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[8];
    strftime(buf, sizeof buf, "%m/%d", &tm);
    return buf;
}

// The table's start text of the day days from now at hh:mm.
std::string startText(int days, int hour, int minute)
{
    time_t t = time(nullptr) + days * 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, hour, minute);
    return buf;
}

std::string label(const std::vector<std::string>& args)
{
    std::string l;
    for (const std::string& a : args)
        l += a + " ";
    return l;
}

// The text after the last line of the file that contains mark, up to the end of that line.
std::string lastLineWith(const std::string& text, const std::string& mark)
{
    size_t a = text.rfind(mark);
    if (a == std::string::npos)
        return "";
    a += mark.size();
    return text.substr(a, text.find('\n', a) - a);
}

class ReservationChanges : public qvtest::DispatchTest {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        qvtest::DispatchTest::SetUp();
        if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure())
            return;
        for (const char* p : {"qvchres", "qvrmres", "qvmkres", "qvqres"})
            QV_SKIP_UNLESS_PROGRAM(qvtest::binPath(p));
    }
    std::string local() const override
    {
        return "SCHEDD_DEBUG = D_ALWAYS D_RESERVATION\nSTARTD_UPDATE_INTERVAL = 1\nQUEUE_RETRY_BACKOFF = 100 400\n";
    }

    Outcome run(const std::string& program, const std::vector<std::string>& args, bool asQvtest = false)
    {
        std::string name = program + std::to_string(++runs_) + ".out";
        qvtest::LaunchOptions o = cluster_.launch(program, name);
        o.env["TZ"] = "UTC";
        o.asTestUser = asQvtest;
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        Outcome r;
        std::string err;
        r.rc = qvtest::runProgram(o, std::chrono::seconds(60), &err);
        r.out = err + qvtest::readFile(cluster_.sub(name));
        return r;
    }

    // qvmkres with args; the new id (empty when refused).
    std::string reserve(const std::vector<std::string>& args, bool asQvtest)
    {
        Outcome r = run("qvmkres", args, asQvtest);
        EXPECT_EQ(r.rc, 0) << r.out << logs();
        const std::string mark = "The reservation ";
        size_t a = r.out.find(mark);
        if (a == std::string::npos)
            return "";
        a += mark.size();
        return r.out.substr(a, r.out.find(' ', a) - a);
    }

    // The qvqres table row of id ("" when not listed).
    std::string row(const std::string& id)
    {
        Outcome r = run("qvqres", {});
        size_t a = r.out.find(id + " ");
        return a == std::string::npos ? "" : r.out.substr(a, r.out.find('\n', a) - a);
    }

    void startBoth()
    {
        ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
        startSchedd();
    }

    int changes() { return qvtest::countInFile(cmLog(), "received ChangeReservation (232)"); }
    int removals() { return qvtest::countInFile(cmLog(), "received RemoveReservation (233)"); }

    int runs_ = 0;
};

// The options end before anything is sent.
TEST_F(ReservationChanges, ChangeOptionChecks)
{
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string message;   // before the usage
        bool usage;
    };
    const std::vector<Case> cases = {
        {{"-d", "+", "10", "20", "-R", "node1.1.r"}, 1, "", true},
        {{"-t", "+", "x", "-R", "node1.1.r"}, 1, "", true},
        {{"-R", "node1.1.r"}, 0, "", true},
        {{"-d", "5"}, 1, "qvchres: 2512-869 2512-869 Reservation ID is required.\n", true},
        {{"-m", "medium", "-R", "node1.1.r"}, 1, "qvchres: 2512-895 The binding method must be soft or firm..\n", true},
        {{"-m", "-R", "node1.1.r"}, 1, "qvchres: 2512-895 The binding method must be soft or firm.\n", true},
        {{"-n", "2", "-c", "5", "-R", "node1.1.r"},
         1,
         "qvchres: 2512-039 The -c option is not compatible with any of the following options: -n, -h, -j, -f, -F.\n",
         true},
        {{"-i", "-R", "node1.1.r"}, 1, "qvchres: 2512-872 The argument for the -i option is missing or missing a blank.\n",
         true},
        {{"-e", "12/24", "10:00", "x", "-R", "node1.1.r"}, 1, "", true},
        {{"-R"}, 1, "qvchres: 2512-848 No reservation was specified. reservation is required with the -R option.\n",
         true},
        {{"-F", "-R", "node1.1.r"},
         1,
         "qvchres: 2512-848 No host_file was specified. A host_file is required with the -F option.\n",
         true},
        {{"-s", "maybe", "-R", "node1.1.r"}, 1, "", true},
        {{"stray"}, 1, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(label(c.args));
        Outcome r = run("qvchres", c.args);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, c.message + (c.usage ? kChangeUsage : ""));
    }
    Outcome help = run("qvchres", {"-H"});
    EXPECT_EQ(help.rc, 0);
    EXPECT_EQ(help.out.compare(0, strlen(kChangeUsage), kChangeUsage), 0) << help.out;
    EXPECT_NE(help.out.find(" -o\n     Modify only a single occurrence"), std::string::npos) << help.out;
}

// Each option is one item, in the order given, as the central manager reads it.
TEST_F(ReservationChanges, ChangeItemsReachTheCentralManagerInOrder)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    struct tm tm = {};
    time_t now = time(nullptr);
    gmtime_r(&now, &tm);
    tm.tm_mon = 11;
    tm.tm_mday = 3;
    tm.tm_hour = 9;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    const std::string first = std::to_string(timegm(&tm));
    std::vector<std::string> fifty;
    std::string fiftyItems;
    for (int i = 1; i <= 50; i++) {
        fifty.insert(fifty.end(), {"-U", "+u" + std::to_string(i)});
        fiftyItems += (i > 1 ? " " : "") + std::string("{12, [u") + std::to_string(i) + "]}";
    }
    struct Case {
        std::vector<std::string> args;
        std::string items;
    };
    const std::vector<Case> cases = {
        {{"-t", "+", "30"}, "{1, 30}"},
        {{"-t", "-", "30"}, "{1, -30}"},
        {{"-t", "-30"}, "{1, -30}"},
        {{"-h", "+node1", "node2"}, "{7, [node1, node2]}"},
        {{"-h", "-", "node3"}, "{8, [node3]}"},
        {{"-h", "node4"}, "{6, [node4]}"},
        {{"-m", "Soft"}, "{23, 8}"},
        {{"-t", "0 9 * * * 12/03 09:00"}, "{25, 0 9 * * *} {0, " + first + "}"},
        {{"-d", "+", "15", "-n", "-1", "-s", "yes", "-o"}, "{3, 15} {5, -1} {17, 1} {26, 1}"},
        {fifty, fiftyItems},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(label(c.args));
        const std::string id = "node1." + std::to_string(100 + ++n) + ".r";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-R", id});
        int before = changes();
        Outcome r = run("qvchres", args);
        // No such reservation: the central manager read the items and refused.
        EXPECT_EQ(r.rc, 1) << r.out;
        EXPECT_NE(r.out.find("qvchres: 2512-867 Unable to complete the request. qv_change_reservation() returns "
                             "RESERVATION_NOT_FOUND"),
                  std::string::npos)
            << r.out;
        ASSERT_EQ(changes(), before + 1) << qvtest::tailFile(cmLog());
        EXPECT_EQ(lastLineWith(qvtest::readFile(cmLog()), "received ChangeReservation (232) from root for " + id + ": "),
                  c.items + ".");
    }
}

// The owner's changes reach the central manager's record and the schedd's; refusals change
// nothing.
TEST_F(ReservationChanges, ChangesAppliedAndRefused)
{
    startBoth();
    const std::string d1 = day(1);
    ASSERT_EQ(reserve({"-t", d1, "10:00", "-d", "60", "-n", "1"}, true), "node1.1.r");
    ASSERT_EQ(reserve({"-t", d1, "12:00", "-d", "30", "-h", "m2"}, false), "node1.2.r");

    Outcome ok = run("qvchres", {"-d", "+30", "-U", "+bob", "-R", "node1.1.r"}, true);
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.out, "qvchres: The request to change reservation node1.1.r has been sent to Quorvane.\n");
    ASSERT_TRUE(qvtest::waitForLog(log(), "RES: ChangeReservationCmd: Received Reservation node1.1.r from the CM.", 2))
        << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "          duration: 5400")) << logs();
    EXPECT_TRUE(qvtest::waitForLog(log(), "             users: bob")) << logs();
    EXPECT_NE(row("node1.1.r").find(" 90 "), std::string::npos) << row("node1.1.r");
    Outcome longList = run("qvqres", {"-l", "-R", "node1.1.r"});
    EXPECT_NE(longList.out.find("         Duration: 90 minutes\n"), std::string::npos) << longList.out;
    EXPECT_NE(longList.out.find("            Users: 1\n"), std::string::npos) << longList.out;
    EXPECT_NE(longList.out.find("bob"), std::string::npos) << longList.out;

    // The machines: one more by count, then the host file's (read as qvtest), then none left.
    auto nodes = [this](const std::string& id) {
        std::string r = row(id);
        return r.substr(r.find_last_of(' ') + 1);
    };
    EXPECT_EQ(run("qvchres", {"-q", "-n", "+1", "-R", "node1.1.r"}, true).rc, 0);
    EXPECT_EQ(nodes("node1.1.r"), "2") << row("node1.1.r");
    EXPECT_EQ(run("qvchres", {"-q", "-F", tree_.writeFile("hosts.txt", "# the new ones\n\nm2\n"), "-R", "node1.1.r"}, true).rc,
              0);
    EXPECT_EQ(nodes("node1.1.r"), "1") << row("node1.1.r");
    Outcome none = run("qvchres", {"-h", "-", "m2", "-R", "node1.1.r"}, true);
    EXPECT_EQ(none.rc, 1);
    EXPECT_NE(none.out.find("qv_change_reservation: the reservation would hold no machine\n"), std::string::npos)
        << none.out;
    ASSERT_TRUE(qvtest::waitForLog(log(), "RES: ChangeReservationCmd: Received Reservation node1.1.r from the CM.", 4))
        << logs();

    const std::string wrong =
        "qvchres: 2512-867 Unable to complete the request. qv_change_reservation() returns RESERVATION_WRONG_CHANGES: "
        "the changes cannot be applied together.\n";
    const std::string refused =
        "qvchres: 2512-867 Unable to complete the request. qv_change_reservation() returns RESERVATION_NOT_PERMITTED: "
        "the requester may not make this request.\n";
    struct Case {
        std::vector<std::string> args;
        bool asQvtest;
        std::string out;   // standard output and error as written
    };
    const std::vector<Case> cases = {
        // A duration of no minutes: the central manager's -18, the usage, then 2512-867.
        {{"-d", "-90", "-R", "node1.1.r"},
         true,
         "qv_change_reservation: the duration would be less than a minute or too long\n" + std::string(kChangeUsage) +
             wrong},
        // -o with -U: warned, sent all the same, and a one-time reservation has no occurrences.
        {{"-o", "-U", "+carol", "-R", "node1.1.r"},
         true,
         "qvchres: 2512-868 Incompatible options specified.\nqv_change_reservation: change item 12 cannot be made for "
         "one occurrence\n" +
             std::string(kChangeUsage) + wrong},
        // qvtest changing root's reservation.
        {{"-d", "+5", "-R", "node1.2.r"},
         true,
         "qv_change_reservation: qvtest may not change node1.2.r of root\n" + refused},
        // A new owner is an administrator's change; so is an owning group that is not the owner's.
        {{"-u", "root", "-R", "node1.1.r"},
         true,
         "qv_change_reservation: only an administrator may give a reservation a new owner\n" + refused},
        {{"-g", "root", "-R", "node1.1.r"},
         true,
         "qv_change_reservation: the group root is not one of qvtest's\n" + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(label(c.args));
        int before = changes();
        Outcome r = run("qvchres", c.args, c.asQvtest);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(changes(), before + 1);
    }
    // Nothing of the refusals reached the schedd or the central manager's records.
    EXPECT_EQ(qvtest::countInFile(log(), "RES: ChangeReservationCmd: Received Reservation node1.1.r from the CM."), 4);
    EXPECT_EQ(qvtest::countInFile(log(), "RES: ChangeReservationCmd: Received Reservation node1.2.r from the CM."), 1);
    EXPECT_NE(row("node1.1.r").find(" 90 "), std::string::npos) << row("node1.1.r");
    EXPECT_NE(row("node1.2.r").find(" 30 "), std::string::npos) << row("node1.2.r");

    // The administrator may give node1.2.r to qvtest, who may then change it.
    EXPECT_EQ(run("qvchres", {"-q", "-u", "qvtest", "-R", "node1.2.r"}).rc, 0);
    Outcome later = run("qvchres", {"-q", "-d", "45", "-R", "node1.2.r"}, true);
    EXPECT_EQ(later.rc, 0) << later.out;
    EXPECT_EQ(later.out, "");
    EXPECT_NE(row("node1.2.r").find("qvtest"), std::string::npos) << row("node1.2.r");
    EXPECT_NE(row("node1.2.r").find(" 45 "), std::string::npos) << row("node1.2.r");
}

TEST_F(ReservationChanges, RemoveOptionChecks)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-R", "all", "node1.1.r"}, ""},
        {{"-b", "10:00", "-R", "node1.1.r"}, kBadTime},
        {{"-b", "10:00", "-e", "11:00", "-R", "node1.1.r.2"},
         "qvrmres: 2512-885 The ID of an existing reservation to which job steps are bound must be in the format "
         "[host.]rid[r[.oid]].\n"},
        {{"-R", "node1.x"},
         "qvrmres: 2512-885 The ID of an existing reservation to which job steps are bound must be in the format "
         "[host.]rid[r[.oid]].\n"},
        {{"-b", "12/24"}, kBadTime},
        {{"-b", "11:00", "-e", "10:00", "-R", "node1.1.r"}, kBadTime},
        {{"-R", "node1.1.r", "-R", "node1.2.r"}, ""},
        {{"-R"}, "qvrmres: 2512-848 No reservationlist was specified. reservationlist is required with the -R option.\n"},
        {{"-u"}, "qvrmres: 2512-848 No userlist was specified. userlist is required with the -u option.\n"},
        {{"-h", "m1", "-B", "all"},
         "qvrmres: 2512-039 The -B option is not compatible with any of the following options: -h.\n"},
        {{"-q"}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(label(c.args));
        Outcome r = run("qvrmres", c.args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.out, c.message + kRemoveUsage);
    }
    Outcome help = run("qvrmres", {"-H"});
    EXPECT_EQ(help.rc, 0);
    EXPECT_EQ(help.out.compare(0, strlen(kRemoveUsage), kRemoveUsage), 0) << help.out;
    EXPECT_NE(help.out.find("     oid - Is the occurrence ID of a recurring reservation. Optional."), std::string::npos);
}

// Removal by id, by "all" and by a window, as the owner and as another user.
TEST_F(ReservationChanges, RemovalsAndCanceledOccurrences)
{
    startBoth();
    const std::string d1 = day(1), d3 = day(3);
    ASSERT_EQ(reserve({"-t", d1, "10:00", "-d", "60", "-h", "m1"}, true), "node1.1.r");
    ASSERT_EQ(reserve({"-t", d1, "12:00", "-d", "30", "-h", "m2"}, false), "node1.2.r");
    ASSERT_EQ(reserve({"-t", d1, "14:00", "-d", "30", "-h", "m1"}, true), "node1.3.r");
    // The daily reservation's hour lies twelve hours from now, so that whether today still has
    // an occurrence (then occurrence 0 is today's, and d1's is 1) does not change while the
    // test runs.
    struct tm now;
    time_t t = time(nullptr);
    localtime_r(&t, &now);
    int hour = (now.tm_hour + 12) % 24;
    if (hour == 0)
        hour = 1;
    const int first = hour > now.tm_hour ? 1 : 0;
    ASSERT_EQ(reserve({"-t", "0 " + std::to_string(hour) + " * * *", "-d", "30", "-h", "m2"}, true), "node1.4.r");
    ASSERT_FALSE(row("node1.4.r").empty());

    // Another user's reservation by id: refused, nothing removed.
    Outcome refused = run("qvrmres", {"-R", "node1.2.r", "node1.1.r"}, true);
    EXPECT_EQ(refused.rc, 1);
    EXPECT_EQ(refused.out,
              "qv_remove_reservation: qvtest may not remove node1.2.r of root\n"
              "qvrmres: 2512-867 Unable to complete the request. qv_remove_reservation() returns "
              "RESERVATION_NOT_PERMITTED: the requester may not make this request.\n");
    EXPECT_FALSE(row("node1.1.r").empty());
    EXPECT_FALSE(row("node1.2.r").empty());

    // The owner's quiet removal.
    Outcome quiet = run("qvrmres", {"-q", "-R", "node1.1.r"}, true);
    EXPECT_EQ(quiet.rc, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES: RemoveReservationCmd: Received reservation_id=node1.1.r")) << logs();
    EXPECT_EQ(row("node1.1.r"), "");

    // -e alone is sent (a one-time reservation outside the window stays).
    int before = removals();
    Outcome endOnly = run("qvrmres", {"-e", d1, "10:00", "-R", "node1.3.r"}, true);
    EXPECT_EQ(endOnly.rc, 0) << endOnly.out;
    EXPECT_EQ(endOnly.out, "qvrmres: The request to remove reservations has been sent to the central manager.\n");
    EXPECT_EQ(removals(), before + 1);
    EXPECT_FALSE(row("node1.3.r").empty());

    // A window on the recurring reservation cancels the occurrences of d1 to d3; the table
    // then shows the next one left: today's when today still has one, else the fourth day's.
    Outcome window = run("qvrmres", {"-R", "node1.4.r.7", "-b", d1, "00:00", "-e", d3, "23:59"}, true);
    EXPECT_EQ(window.rc, 0) << window.out;
    const std::string oids = std::to_string(first) + "," + std::to_string(first + 1) + "," + std::to_string(first + 2);
    EXPECT_TRUE(qvtest::fileContains(cmLog(), "canceled [node1.4.r " + oids + "]")) << qvtest::tailFile(cmLog());
    EXPECT_TRUE(qvtest::waitForLog(log(), "RES: RemoveReservationCmd: Received the type of reservation to be removed 1"))
        << logs();
    EXPECT_NE(row("node1.4.r").find(startText(first == 1 ? 0 : 4, hour, 0)), std::string::npos) << row("node1.4.r");
    Outcome canceled = run("qvqres", {"-l", "-R", "node1.4.r"});
    const std::string listed = std::to_string(first) + " " + std::to_string(first + 1) + " " +
                               std::to_string(first + 2) + " \n";
    EXPECT_NE(canceled.out.find("    Canceled OIDs: " + listed), std::string::npos) << canceled.out;

    // qvtest's "all" is qvtest's own.
    Outcome all = run("qvrmres", {"-R", "all"}, true);
    EXPECT_EQ(all.rc, 0) << all.out;
    EXPECT_TRUE(qvtest::fileContains(cmLog(), "removed [node1.3.r node1.4.r]")) << qvtest::tailFile(cmLog());
    EXPECT_EQ(row("node1.3.r"), "");
    EXPECT_EQ(row("node1.4.r"), "");
    EXPECT_FALSE(row("node1.2.r").empty());
}

}  // namespace
