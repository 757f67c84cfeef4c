// qvqres over real programs: reservations made with qvmkres through the real schedd and the
// scheduling central manager (node1), or taken over from the schedd's spool, listed in the
// table by QueryReservations (211); the option checks; identifiers of single occurrences, the
// -b and -e filters, the identifier column; a central manager that is down.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "qvtest/reservation_cli_test.h"

namespace {

using Outcome = qvtest::CliOutcome;

// Compares the complete output of qvqres, byte for byte, with tables that the test builds from its
// own clock calculations. startText() and row() rebuild the column layout, and kHeading or the
// usage text goes in front. The table test first puts a reservation in the spool, then starts the
// central manager and the schedd, waits until it is adopted, and makes three more before it lists
// anything. That order gives the fixed ids the expected rows rely on. Option errors are checked
// without any daemon.
const char* kUsage =
    "Usage: qvqres { -? | -H | -v | -W | [ -l | -r ] [ -s ] [ [ -u userlist ] [ -g grouplist ] [ -h all | -h "
    "hostlist ] [ -B all | -B base_partition_list ] [ -b begin_time ] [ -e end_time ] | -R reservationlist ] }\n";

// The table's start text of t.
std::string startText(time_t t)
{
    // The broken-down local time supplies the fields, so the test and the program must run in the
    // same time zone for the texts to agree.
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    // The month is padded on the left and the day on the right, so the text fills the 11-character
    // column: 3 July at 08:05 becomes " 7/3  08:05".
    snprintf(buf, sizeof buf, "%2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return buf;
}

// One table row as the columns lay it out (widths 24, 10, 2, 11, 8 and 6).
std::string row(const std::string& id, const std::string& owner, const std::string& st, const std::string& start,
                int duration, int nodes, int idWidth = 24)
{
    char buf[256];
    // Width and precision are equal in the text columns, so short values are padded and long ones
    // cut. No mark is added for a cut id; the caller must put the "*" in itself. idWidth is 24 by
    // default and 30 for the -W case.
    snprintf(buf, sizeof buf, "%-*.*s %-10.10s %-2.2s %-11.11s %8d %6d\n", idWidth, idWidth, id.c_str(), owner.c_str(),
             st.c_str(), start.c_str(), duration, nodes);
    return buf;
}

// Fits the default id width of 24 only. The -W case spells out its own wider heading.
const char* kHeading = "ID                       Owner      ST Start Time  Duration #Nodes\n"
                       "------------------------ ---------- -- ----------- -------- ------\n";

class Qvqres : public qvtest::ReservationCliTest {};

// The option checks end before anything is asked.
TEST_F(Qvqres, OptionChecks)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;   // the message before the usage (or alone)
        bool usage;
    };
    const std::string ts = tomorrow();
    // The -l and -r messages blame whichever came second, but -B is blamed against -h in either
    // order. An end time earlier than its begin time draws the same message 2512-891 as the
    // impossible 25:00. Errors in the reservation list come without the usage.
    const std::vector<Case> cases = {
        {{"-l", "-r"}, "qvqres: 2512-038 The -r option and the -l option are not compatible.\n", true},
        {{"-r", "-l"}, "qvqres: 2512-038 The -l option and the -r option are not compatible.\n", true},
        {{"-h", "node1", "-B", "all"},
         "qvqres: 2512-039 The -B option is not compatible with any of the following options: -h.\n", true},
        {{"-B", "all", "-h", "node1"},
         "qvqres: 2512-039 The -B option is not compatible with any of the following options: -h.\n", true},
        {{"-R", "node1.3.r", "-u", "bob"},
         "qvqres: 2512-039 The -R option is not compatible with any of the following options: -u, -g, -h, -B, -b, "
         "-e.\n",
         true},
        {{"-R", "node1.3.r", "-b", "10:00"},
         "qvqres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n", true},
        {{"-R", "node1.3.r", "-b", ts, "11:00", "-e", ts, "10:00"},
         "qvqres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n", true},
        {{"-R", "node1.3.r.2", "-e", "10:00"},
         "qvqres: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n", false},
        {{"-R", "node1.x.r"},
         "qvqres: 2512-870 Encountered one or more errors while processing the list of reservation IDs.\n", false},
        {{"-b", "12/24", "10:00", "11:00"}, "", true},
        {{"-b", "25:00"}, "qvqres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n",
         true},
        {{"-u"}, "qvqres: 2512-251 No userlist was specified. A userlist is required with the -u option.\n", true},
        {{"-g"}, "qvqres: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n", true},
        {{"-R"},
         "qvqres: 2512-848 No reservationlist was specified. A reservationlist is required with the -R option.\n",
         true},
        {{"stray"}, "", true},
        {{"-x"}, "", true},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        Outcome r = qvqres(c.args);
        EXPECT_EQ(r.rc, 1);
        // Equality pins the order as well: first the message, then the usage, and nothing else.
        // Entries with an empty message must print the usage alone.
        EXPECT_EQ(r.out, c.message + (c.usage ? kUsage : ""));
    }
    Outcome help = qvqres({"-H"});
    EXPECT_EQ(help.rc, 0);
    // Only the beginning is compared, because the help goes on after the usage text.
    EXPECT_EQ(help.out.compare(0, strlen(kUsage), kUsage), 0) << help.out;
    EXPECT_NE(help.out.find("r    - Indicates that this is a reservation ID. Optional."), std::string::npos);
}

TEST_F(Qvqres, TableFiltersAndIdentifiers)
{
    // A reservation of the schedd's spool with a 30-character id, recurring without end.
    const std::string longId = "averyveryverylonghostname1.1.r";
    // The length matters twice: it is over the default width of 24, so the id is cut, and it fills
    // the 30 columns of the -W listing exactly.
    ASSERT_EQ(longId.size(), 30u);
    {
        // Written before the schedd starts, because the schedd hands the contents of its spool to
        // the central manager, which then adopts them.
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "spool.out");
        o.argv.insert(o.argv.end(), {"spool-reservation", "--spool", cluster_.spool(), "--id", longId, "--recurring",
                                     "0 6 * * *", "--owner", "bob"});
        std::string err;
        ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
    }
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    // Without this wait a listing could run before the adoption and miss the spooled reservation.
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "SendAllReservations with node1: received 1, adopted 1")) << logs();

    // Fetched once, so the requests and the filters below name the same date.
    const std::string day = tomorrow();
    // node1.1.r: tomorrow 14:30 for an hour on both machines.
    ASSERT_EQ(reserve({"-t", day, "14:30", "-d", "60", "-n", "2"}), "node1.1.r");
    // node1.2.r: every day at 08:00 for 30 minutes on m1 (node1.1.r takes it at 14:30 only).
    ASSERT_EQ(reserve({"-t", "0 8 * * *", "-d", "30", "-h", "m1"}), "node1.2.r");
    // node1.3.r: tomorrow 10:00 for an hour on m2.
    ASSERT_EQ(reserve({"-t", day, "10:00", "-d", "60", "-h", "m2"}), "node1.3.r");

    const time_t t1430 = tomorrowAt(14, 30), t1000 = tomorrowAt(10, 0);
    // The first 08:00 and 06:00 from now: occurrence 0 of the recurring ones.
    const time_t t800 = firstAt(8), t600 = firstAt(6);
    const std::string r1 = row("node1.1.r", "root", "W", startText(t1430), 60, 2);
    const std::string r2 = row("node1.2.r", "root", "W", startText(t800), 30, 1);
    const std::string r3 = row("node1.3.r", "root", "W", startText(t1000), 60, 1);
    // 23 characters of the id plus the "*" fill the 24 columns. It has no machines, which is why
    // -h all does not list it.
    const std::string rLong = row(longId.substr(0, 23) + "*", "bob", "W", startText(t600), 10, 0);

    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string out;
    };
    // The begin filter drops a one-time reservation that has ended by then: node1.3.r runs from
    // 10:00 to 11:00, stays at 10:30 and goes at 11:00. The end filter keeps only what starts
    // earlier, so an end of 10:00 drops it too. A recurring reservation without an expiration
    // passes even a begin in 2036. Occurrence ids are sorted and duplicates merged: .4 .2 .2 gives
    // two rows, at t800 plus 2 and plus 4 days.
    const std::vector<Case> cases = {
        {"all, in id order", {}, kHeading + rLong + r1 + r2 + r3},
        {"by owner", {"-u", "bob"}, kHeading + rLong},
        {"by machine", {"-h", "m2"}, kHeading + r1 + r3},
        {"every machine", {"-h", "all"}, kHeading + r1 + r2 + r3},
        {"owner and machine", {"-u", "root", "-h", "m1"}, kHeading + r1 + r2},
        {"by group: none owned", {"-g", "staff"}, "qvqres: There is currently no reservation status to report.\n"},
        {"base partitions: none here", {"-B", "all"}, "qvqres: There is currently no reservation status to report.\n"},
        {"active at 10:30", {"-u", "root", "-b", day, "10:30"}, kHeading + r1 + r2 + r3},
        {"ended by 11:00", {"-u", "root", "-b", day, "11:00"}, kHeading + r1 + r2},
        {"recurring passes any begin", {"-u", "root", "-b", "12/31/2036 10:00"}, kHeading + r2},
        {"starting at 10:00 is not before it", {"-u", "root", "-e", day, "10:00"}, kHeading + r2},
        {"the whole id with -W", {"-W", "-u", "bob"},
         "ID                             Owner      ST Start Time  Duration #Nodes\n"
         "------------------------------ ---------- -- ----------- -------- ------\n" +
             row(longId, "bob", "W", startText(t600), 10, 0, 30)},
        {"occurrences of a recurring one", {"-R", "node1.2.r.4", "node1.2.r.2", "node1.2.r.2"},
         kHeading + row("node1.2.r.2", "root", "W", startText(t800 + 2 * 86400), 30, 1) +
             row("node1.2.r.4", "root", "W", startText(t800 + 4 * 86400), 30, 1)},
        {"short forms and the current occurrence", {"-R", "1", "node1.2r.0"}, kHeading + r1 + row("node1.2.r.0", "root", "W", startText(t800), 30, 1)},
        {"an id nobody holds", {"-R", "node1.9.r"}, "qvqres: There is currently no reservation status to report.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Read before each run, since the count keeps growing over the table.
        int before = queries();
        Outcome r = qvqres(c.args);
        EXPECT_EQ(r.out, c.out);
        // Finding nothing is not an error: the cases with no matching reservation also end with 0.
        EXPECT_EQ(r.rc, 0);
        // Filters and id lists must not cost extra requests, and an empty answer must still come
        // from the central manager.
        EXPECT_EQ(queries(), before + 1) << "one query per run";
    }

    // The central manager is down.
    cm_.stop();
    Outcome down = qvqres({});
    // The exit status tells a central manager that is down from one that has nothing to report,
    // which gives 0.
    EXPECT_EQ(down.rc, 1);
    EXPECT_EQ(down.out,
              "qvqres: 2512-301 An error occurred while receiving data from the Quorv_negotiator daemon on host "
              "node1.\n");
}

// An empty store.
TEST_F(Qvqres, NothingToReport)
{
    // The central manager alone is enough here, as qvqres puts its query to it and not to the
    // schedd.
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    Outcome r = qvqres({});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "qvqres: There is currently no reservation status to report.\n");
    Outcome l = qvqres({"-l"});
    EXPECT_EQ(l.rc, 0);
    // The long listing prints the same sentence as the table, without a heading or an empty block.
    EXPECT_EQ(l.out, "qvqres: There is currently no reservation status to report.\n");
}

}  // namespace
