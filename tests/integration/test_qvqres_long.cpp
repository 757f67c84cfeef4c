// qvqres -l and -r over real programs (scheduling central manager and schedd at node1,
// TZ=UTC): the long listing of a one-time reservation (golden text) and of a recurring one
// with its future occurrences and canceled ones, the raw line, and the short (-s) step names
// of the job step lists.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "qvtest/reservation_cli_test.h"

namespace {

using qvtest::CliOutcome;

// Compares the long and raw listings of qvqres with texts assembled from known start times.
// Reservations come either from the spool, written before the schedd starts and adopted by the
// central manager, or from qvmkres while both run. Spooled ones have fixed creation times and can
// be compared as they are; for those made during the test, masked() checks the two changing times
// and replaces them by "*". The recurring test then cancels occurrences and compares the same
// window again, so its steps build on each other.
class QvqresLong : public qvtest::ReservationCliTest {
protected:
    // The output with the creation and modification times (made while the test ran) checked
    // to be times between made and now and written as "*".
    std::string masked(const std::string& text, time_t made)
    {
        std::string out;
        // Copies the text line by line, with a as the start of the next line. A last line without
        // a newline gets one, so expected texts must end in a newline.
        size_t a = 0;
        while (a < text.size()) {
            size_t b = text.find('\n', a);
            std::string line = text.substr(a, b == std::string::npos ? std::string::npos : b - a);
            a = b == std::string::npos ? text.size() : b + 1;
            for (const char* label : {"    Creation Time: ", "Modification Time: "}) {
                if (line.compare(0, strlen(label), label) != 0)
                    continue;
                // The time is verified before it is hidden. A wrong creation time thus still fails
                // the test, although the comparison afterwards sees only "*".
                EXPECT_TRUE(within(line.substr(strlen(label)), made)) << line;
                line = std::string(label) + "*";
            }
            out += line + "\n";
        }
        return out;
    }
    // Formats every second from one before made to one after now and compares the texts, which
    // avoids parsing the time. The loop is short because made lies only as far back as the test
    // has been running.
    bool within(const std::string& text, time_t made)
    {
        time_t now = time(nullptr);
        for (time_t t = made - 1; t <= now + 1; t++)
            if (timeText(t) + "\n" == text + "\n")
                return true;
        return false;
    }
    // Must run before startSchedd(), which picks up the spool. The assertion returns from this
    // helper only; the caller's wait for "adopted 1" is what stops the test if nothing was
    // written.
    void spoolReservation(const std::vector<std::string>& args)
    {
        qvtest::LaunchOptions o = cluster_.launch("qvpeer", "spool.out");
        o.argv.insert(o.argv.end(), {"spool-reservation", "--spool", cluster_.spool()});
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        std::string err;
        ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(20), &err), 0) << err;
    }
    // Returns the printed answer unjudged. Callers look for "reply 0" in it before they rely on
    // the cancellation.
    std::string cancel(const std::string& rid, const std::string& occurrences)
    {
        std::string out;
        trigger({"125", rid, occurrences}, &out);
        return out;
    }
};

// Expected for -l and for -r alike when the filters leave nothing.
const char* kNoStatus = "qvqres: There is currently no reservation status to report.\n";

// A one-time reservation of the schedd's spool (created and modified at time 0, no binding
// method of its own).
TEST_F(QvqresLong, OneTimeReservation)
{
    const time_t start = tomorrowAt(14, 30);
    // The duration is given in seconds here, while the listings show minutes: 3600 appears as 60.
    spoolReservation({"--id", "node1.1.r", "--start", std::to_string(start), "--duration", "3600", "--machines",
                      "m1"});
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    // The listing asks the central manager, so the reservation must have been adopted there first.
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "SendAllReservations with node1: received 1, adopted 1")) << logs();

    CliOutcome l = qvqres({"-l", "-R", "node1.1.r"});
    EXPECT_EQ(l.rc, 0);
    // Golden text: the width of the labels and the empty Group and Modified By values are part of
    // what is checked. The "(by default)" appears because the spooled reservation names no binding
    // method; one made by qvmkres shows plain "firm" in the next test.
    EXPECT_EQ(l.out, "=============== Reservation node1.1.r ===============\n"
                     "               ID: node1.1.r\n"
                     "    Creation Time: Thu Jan  1 00:00:00 1970\n"
                     "            Owner: root\n"
                     "            Group: \n"
                     "       Start Time: " + timeText(start) + "\n"
                     "         Duration: 60 minutes\n"
                     "Expected End Time: " + timeText(start + 3600) + "\n"
                     "           SHARED: no\n"
                     "   REMOVE_ON_IDLE: no\n"
                     "   Binding Method: firm (by default)\n"
                     "           Status: WAITING\n"
                     "      Modified By: \n"
                     "Modification Time: Thu Jan  1 00:00:00 1970\n"
                     "            Users: 0\n"
                     "           Groups: 0\n"
                     "            Nodes: 1\n"
                     "                   m1\n"
                     "        Job Steps: 0\n");

    CliOutcome r = qvqres({"-r"});
    EXPECT_EQ(r.rc, 0);
    // The raw line carries the same values, separated by "!". Empty ones keep their place, so the
    // missing group shows as "!!". Each list follows its count: "0!!" is an empty list and "1!m1!"
    // a list of one machine.
    EXPECT_EQ(r.out, "node1.1.r!Thu Jan  1 00:00:00 1970!root!!" + timeText(start) + "!60!" + timeText(start + 3600) +
                         "!no!no!WAITING!!Thu Jan  1 00:00:00 1970!0!!0!!1!m1!0!\n");

    // The window filters of a one-time reservation: it ends at 15:30.
    EXPECT_EQ(qvqres({"-l", "-b", optionTime(start + 3600)}).out, kNoStatus);
    // A begin of 15:29 falls one minute before the end and still matches, while 15:30 above does
    // not.
    EXPECT_NE(qvqres({"-r", "-b", optionTime(start + 3540)}).out.find("node1.1.r!"), std::string::npos);
    // The end is exclusive in the same way: 14:30 is the start itself and finds nothing, 14:31
    // finds the reservation.
    EXPECT_EQ(qvqres({"-r", "-e", optionTime(start)}).out, kNoStatus);
    EXPECT_NE(qvqres({"-r", "-e", optionTime(start + 60)}).out.find("node1.1.r!"), std::string::npos);
}

TEST_F(QvqresLong, RecurringReservationAndItsOccurrences)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    // Taken before the reservation is made, as masked() uses it as the earliest creation time it
    // accepts.
    const time_t made = time(nullptr);
    ASSERT_EQ(reserve({"-t", "0 8 * * *", "-d", "30", "-h", "m2"}), "node1.1.r");
    // Occurrence 0 is the next 08:00, and occurrence j lies j times 86400 seconds later. That
    // holds because the clock runs in UTC, without days of 23 or 25 hours.
    const time_t t0 = firstAt(8);
    const int day = 86400;

    // The block that a recurring reservation shares with a single occurrence of it. The two times
    // are "*", so it can be compared only with output that went through masked().
    auto main = [&](const std::string& id, time_t start, const std::string& status) {
        return "=============== Reservation " + id + " ===============\n"
               "               ID: " + id + "\n"
               "    Creation Time: *\n"
               "            Owner: root\n"
               "            Group: \n"
               "       Start Time: " + timeText(start) + "\n"
               "         Duration: 30 minutes\n"
               "Expected End Time: " + timeText(start + 1800) + "\n"
               "           SHARED: no\n"
               "   REMOVE_ON_IDLE: no\n"
               "   Binding Method: firm\n"
               "           Status: " + status + "\n"
               "      Modified By: root\n"
               "Modification Time: *\n"
               "            Users: 0\n"
               "           Groups: 0\n"
               "            Nodes: 1\n"
               "                   m2\n"
               "        Job Steps: 0\n";
    };
    // Adds the part about future occurrences, up to the line where the start times begin. That
    // line depends on the window, so each check supplies it itself.
    auto head = [&](const std::string& id, time_t start, const std::string& status) {
        return main(id, start, status) +
               "--------------------------- Future Occurrences ---------------------------\n"
               "       Expiration: none\n"
               "       Recurrence: 0 8 * * *\n"
               "                   At 08:00 of\n"
               "                   every day\n";
    };
    // Follows the list of canceled occurrences and ends the listing. Here it describes the future
    // occurrences, so the duration and the counts appear a second time.
    const std::string tail = "         Duration: 30 minutes\n"
                             "           SHARED: no\n"
                             "   REMOVE_ON_IDLE: no\n"
                             "            Users: 0\n"
                             "           Groups: 0\n"
                             "        Job Steps: 0\n";

    // Without a window: the current occurrence and one day's occurrences.
    CliOutcome l = qvqres({"-l"});
    EXPECT_EQ(l.rc, 0);
    // Although the command names no occurrence, the heading shows the current one, node1.1.r.0.
    EXPECT_EQ(masked(l.out, made), head("node1.1.r.0", t0, "WAITING") + "       Start Time: (0) (" + timeText(t0) +
                                       ")\n    Canceled OIDs: (none)\n" + tail);

    // A window of six days lists six occurrences; the third is canceled and left out.
    std::vector<std::string> window = {"-l", "-b", optionTime(t0 - 3600), "-e", optionTime(t0 + 5 * day + 3600)};
    std::string occurrences;
    // Occurrence 0 continues the "Start Time:" line; the others stand on lines of their own,
    // indented by 19 blanks to line up with it.
    for (int j = 0; j <= 5; j++)
        occurrences += (j == 0 ? " (0) (" : "                   (" + std::to_string(j) + ") (") +
                       timeText(t0 + j * day) + ")\n";
    EXPECT_EQ(masked(qvqres(window).out, made),
              head("node1.1.r.0", t0, "WAITING") + "       Start Time:" + occurrences + "    Canceled OIDs: (none)\n" + tail);

    // The cancellation must have been accepted before the same window is listed again, otherwise
    // the second comparison would prove nothing.
    ASSERT_NE(cancel("node1.1.r", "3").find("reply 0"), std::string::npos);
    occurrences.clear();
    // Numbers are not reassigned: after 3 is canceled, the occurrence at t0 plus 4 days is still
    // (4).
    for (int j : {0, 1, 2, 4, 5})
        occurrences += (j == 0 ? " (0) (" : "                   (" + std::to_string(j) + ") (") +
                       timeText(t0 + j * day) + ")\n";
    EXPECT_EQ(masked(qvqres(window).out, made),
              head("node1.1.r.0", t0, "WAITING") + "       Start Time:" + occurrences + "    Canceled OIDs: 3 \n" + tail);

    // -R naming an occurrence shows it alone.
    EXPECT_EQ(masked(qvqres({"-l", "-R", "node1.1.r.2"}).out, made), main("node1.1.r.2", t0 + 2 * day, "WAITING"));

    // The first occurrence of the range canceled: the status reads CANCEL.
    ASSERT_NE(cancel("node1.1.r", "0").find("reply 0"), std::string::npos);
    std::string canceled = qvqres({"-l"}).out;
    // Occurrence 0 heads the listing even though it is canceled, so its status changes while the
    // reservation itself stays listed.
    EXPECT_NE(canceled.find("           Status: CANCEL\n"), std::string::npos) << canceled;
    // The ids stand in the order of cancellation, 3 before 0, and each is followed by a blank.
    EXPECT_NE(canceled.find("    Canceled OIDs: 3 0 \n"), std::string::npos) << canceled;
    EXPECT_NE(qvqres({"-r"}).out.find("!CANCEL!"), std::string::npos);
}

// A step of a host with a domain bound to a recurring reservation of the schedd's spool.
TEST_F(QvqresLong, ShortStepNames)
{
    // The step id is a host name with a domain, then job 12 and step 0. Shortening drops the
    // domain only and leaves h.12.0.
    spoolReservation({"--id", "node1.7.r", "--recurring", "0 6 * * *", "--jobs", "h.dom.example.12.0"});
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_TRUE(qvtest::waitForLog(cmLog(), "SendAllReservations with node1: received 1, adopted 1")) << logs();

    // Picks the one line below each "Job Steps:" line, so it fits lists with a single step. Here
    // that gives two entries: the list of the current occurrence and the one of the future
    // occurrences.
    auto steps = [](const std::string& text) {
        // The lines after each "Job Steps:" line.
        std::vector<std::string> out;
        size_t a = 0;
        while ((a = text.find("        Job Steps: ", a)) != std::string::npos) {
            size_t nl = text.find('\n', a);
            std::string entry = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
            out.push_back(entry);
            // Moving on to the end of the label line makes the next search find the following list
            // and not the same one again.
            a = nl;
        }
        return out;
    };
    const std::string whole = "                   h.dom.example.12.0";
    const std::string shortName = "                   h.12.0";
    CliOutcome plain = qvqres({"-l"});
    ASSERT_EQ(plain.rc, 0) << plain.out;
    EXPECT_NE(plain.out.find("        Job Steps: 1\n"), std::string::npos) << plain.out;
    // Without -s the first list keeps the whole name, yet the list under the future occurrences is
    // short in any case.
    EXPECT_EQ(steps(plain.out), (std::vector<std::string>{whole, shortName})) << plain.out;
    CliOutcome s = qvqres({"-l", "-s"});
    // So -s changes only the first of the two lists.
    EXPECT_EQ(steps(s.out), (std::vector<std::string>{shortName, shortName})) << s.out;
    // The raw line holds one list of steps, which follows the same rule: whole by default, short
    // with -s.
    EXPECT_NE(qvqres({"-r"}).out.find("!1!h.dom.example.12.0\n"), std::string::npos);
    EXPECT_NE(qvqres({"-r", "-s"}).out.find("!1!h.12.0\n"), std::string::npos);
}

}  // namespace
