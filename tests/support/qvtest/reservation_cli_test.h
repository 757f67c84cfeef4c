// The fixture of the reservation command tests (qvqres, qvbind): the dispatch fixture's
// scheduling central manager and schedd at node1 (no startds: submitted steps stay idle),
// every program with TZ=UTC, the commands run as root or as the test user, reservations made
// with qvmkres.
#ifndef QVTEST_RESERVATION_CLI_TEST_H
#define QVTEST_RESERVATION_CLI_TEST_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "qvtest/dispatch_test.h"
#include "qvtest/skip.h"

namespace qvtest {

struct CliOutcome {
    int rc = -1;
    std::string out;   // standard error, then standard output
};

class ReservationCliTest : public DispatchTest {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        DispatchTest::SetUp();
        if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure())
            return;
        QV_SKIP_UNLESS_PROGRAM(binPath("qvqres"));
        QV_SKIP_UNLESS_PROGRAM(binPath("qvmkres"));
    }
    std::string local() const override
    {
        return "SCHEDD_DEBUG = D_ALWAYS D_RESERVATION\nSTARTD_UPDATE_INTERVAL = 1\nQUEUE_RETRY_BACKOFF = 100 400\n";
    }

    CliOutcome run(const std::string& program, const std::vector<std::string>& args, bool asTestUser = false)
    {
        std::string name = program + std::to_string(++runs_) + ".out";
        LaunchOptions o = cluster_.launch(program, name);
        o.env["TZ"] = "UTC";
        o.asTestUser = asTestUser;
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        CliOutcome r;
        std::string err;
        r.rc = runProgram(o, std::chrono::seconds(60), &err);
        r.out = err + readFile(cluster_.sub(name));
        return r;
    }
    CliOutcome qvqres(const std::vector<std::string>& args) { return run("qvqres", args); }

    // qvmkres with args; the new id (empty when refused).
    std::string reserve(const std::vector<std::string>& args)
    {
        CliOutcome r = run("qvmkres", args);
        EXPECT_EQ(r.rc, 0) << r.out << logs();
        const std::string mark = "The reservation ";
        size_t a = r.out.find(mark);
        if (a == std::string::npos)
            return "";
        a += mark.size();
        return r.out.substr(a, r.out.find(' ', a) - a);
    }

    int queries() { return countInFile(cmLog(), "received QueryReservations (211)"); }

    // "mm/dd" of tomorrow, local time.
    static std::string tomorrow()
    {
        time_t t = time(nullptr) + 86400;
        struct tm tm;
        localtime_r(&t, &tm);
        char buf[8];
        strftime(buf, sizeof buf, "%m/%d", &tm);
        return buf;
    }
    // Tomorrow at hour:minute, local time.
    static time_t tomorrowAt(int hour, int minute)
    {
        time_t now = time(nullptr) + 86400;
        struct tm tm;
        localtime_r(&now, &tm);
        tm.tm_sec = 0;
        tm.tm_min = minute;
        tm.tm_hour = hour;
        return mktime(&tm);
    }
    // The first hour:00 after now: occurrence 0 of a daily schedule made now.
    static time_t firstAt(int hour)
    {
        time_t t = time(nullptr);
        struct tm tm;
        localtime_r(&t, &tm);
        tm.tm_sec = 0;
        tm.tm_min = 0;
        tm.tm_hour = hour;
        time_t x = mktime(&tm);
        return x > t ? x : x + 86400;
    }

    // A time as the long and raw listings print it (the C locale's date and time).
    static std::string timeText(time_t t)
    {
        struct tm tm;
        localtime_r(&t, &tm);
        char buf[64];
        strftime(buf, sizeof buf, "%c", &tm);
        return buf;
    }
    // "mm/dd/ccyy HH:MM" of t, local time (the -b and -e form).
    static std::string optionTime(time_t t)
    {
        struct tm tm;
        localtime_r(&t, &tm);
        char buf[32];
        strftime(buf, sizeof buf, "%m/%d/%Y %H:%M", &tm);
        return buf;
    }

    int runs_ = 0;
};

}  // namespace qvtest

#endif
