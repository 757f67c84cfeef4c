// The status file of a serial step run by the real Quorv_starter: its records reach the disk
// once per phase, before the phase's program starts or its state is reported to the startd,
// and not once per record.
#include <cstdlib>

#include "qvtest/serial_step.h"

namespace {

using namespace qvtest::serial_step;

// One line of the starter's log that matters here: a sync with its record count, a program
// started for the step, or a report to the startd.
struct Event {
    char kind;  // 's' sync, 'p' program started, 'r' report
    int records;
    std::string text;
};

std::vector<Event> events(const std::string& log)
{
    std::vector<Event> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        size_t p = line.find("Status file synced, ");
        if (p != std::string::npos)
            out.push_back({'s', atoi(line.c_str() + p + 20), line});
        else if (line.find("program, ") != std::string::npos && line.find(", started (pid=") != std::string::npos)
            out.push_back({'p', 0, line});
        else if (line.find("Main task program started") != std::string::npos)
            out.push_back({'p', 0, line});
        else if (line.find(" Sending ") != std::string::npos && line.find(" status to Startd") != std::string::npos)
            out.push_back({'r', 0, line});
    }
    return out;
}

TEST_F(SerialStep, StatusFileSyncedOncePerPhase)
{
    std::string prolog = recorder("prolog", 0);
    std::string epilog = recorder("epilog", 0);
    Options opt;
    opt.config = "JOB_PROLOG = " + prolog + "\nJOB_EPILOG = " + epilog + "\n";
    run(opt);
    std::string text = log();
    ASSERT_EQ(starter_->exitCode(), 0) << text;
    ASSERT_EQ(reported(), (std::vector<int>{2, 4, 11})) << startdOut();
    std::vector<Event> ev = events(text);
    std::string seq;
    int syncs = 0, records = 0;
    for (const Event& e : ev) {
        seq += e.kind;
        if (e.kind == 's') {
            syncs++;
            records += e.records;
        }
    }
    // The environment of the set-up (step id, owner, files, class, processors and the
    // prolog's epilog flag) goes down in one sync before the prolog runs; the prolog's exit
    // code in one before the Set Up report (while the privilege check runs); nothing new
    // before the master task or the Running report; the task's exit code before the epilog
    // runs; the epilog's end before the final report.
    EXPECT_EQ(seq, "spsrprspsr") << text;
    ASSERT_FALSE(ev.empty()) << text;
    EXPECT_GE(ev[0].records, 10) << ev[0].text;
    EXPECT_EQ(syncs, 4) << text;
    EXPECT_GE(records, 13) << text;
}

}  // namespace
