// qvmkres -f over real programs, run as the unprivileged test user: the job command file is
// submitted with the caller's rights (qvsubmit -r), the reservation is made for its first
// step by the scheduling central manager and binds every step of the job at the schedd and
// the central manager; a refused reservation leaves the job NotQueued; a file the caller
// cannot read is refused before anything is submitted or asked for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "qvtest/clock_text.h"
#include "qvtest/dispatch_test.h"
#include "qvtest/skip.h"

namespace {

using qvtest::clockIn;

class QvmkresJobFile : public qvtest::DispatchTest {
protected:
    void SetUp() override
    {
        qvtest::DispatchTest::SetUp();
        if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure())
            return;
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvmkres"));
        QV_SKIP_UNLESS_TEST_USER();
    }
    std::string local() const override
    {
        return "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_RESERVATION\nSTARTD_UPDATE_INTERVAL = 1\n"
               "QUEUE_RETRY_BACKOFF = 100 400\n";
    }

    struct Outcome {
        int rc = -1;
        std::string out;
    };

    // qvmkres -f FILE as the test user.
    Outcome reserve(const std::string& file)
    {
        std::string name = "mkres" + std::to_string(++runs_) + ".out";
        qvtest::LaunchOptions o = cluster_.launch("qvmkres", name);
        o.asTestUser = true;
        o.argv.insert(o.argv.end(), {"-t", clockIn(120), "-d", "60", "-f", file});
        Outcome r;
        std::string err;
        r.rc = qvtest::runProgram(o, std::chrono::seconds(60), &err);
        r.out = err + qvtest::readFile(cluster_.sub(name));
        return r;
    }

    int runs_ = 0;
};

TEST_F(QvmkresJobFile, SubmittedAsTheCallerAndBound)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    const std::string serial = "# @ job_name = r\n# @ class = small\n# @ executable = /bin/true\n";
    std::string secret = tree_.writeFile("jobs/secret.cmd", serial + "# @ queue\n", 0600);
    ASSERT_EQ(chown(secret.c_str(), 0, 0), 0);

    struct Case {
        const char* label;
        std::string file;          // written readable by everybody unless empty
        std::string path;          // used as given when file is empty
        int rc;
        std::vector<std::string> out;   // expected, in this order
        const char* stepState;     // qvq's state of the job's steps, nullptr: no job
    };
    const std::vector<Case> cases = {
        {"two steps bound", serial + "# @ queue\n# @ queue\n", "", 0,
         {"qvmkres: The job \"node1.1\" has been submitted.\n",
          "qvmkres: The reservation node1.1.r has been successfully made.\n"},
         "IDLE"},
        {"needs more machines than there are", serial + "# @ job_type = parallel\n# @ node = 3\n# @ queue\n", "", 1,
         {"qvmkres: The job \"node1.2\" has been submitted.\n",
          "qvmkres: 2512-876 The reservation has not been created. qv_make_reservation() returns "
          "RESERVATION_NO_RESOURCES"},
         "NOTQUEUED"},
        {"a file the caller cannot read", "", secret, 1, {"Permission denied", "qvmkres: 2512-876 "}, nullptr},
        {"no such file", "", tree_.sub("jobs/none.cmd"), 1, {"qvmkres: 2512-876 "}, nullptr},
    };
    int job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = c.file.empty() ? c.path : tree_.writeFile("jobs/" + std::to_string(runs_) + ".cmd", c.file, 0644);
        int asked = qvtest::countInFile(cmLog(), "received MakeReservationCmd");
        int arrived = qvtest::countInFile(log(), "@@@ JobArrived");
        Outcome r = reserve(path);
        EXPECT_EQ(r.rc, c.rc) << r.out << logs();
        size_t at = 0;
        for (const std::string& want : c.out) {
            size_t f = r.out.find(want, at);
            EXPECT_NE(f, std::string::npos) << want << "\n--- got\n" << r.out;
            at = f == std::string::npos ? at : f + want.size();
        }
        if (c.stepState == nullptr) {
            EXPECT_EQ(r.out.find("has been submitted"), std::string::npos) << r.out;
            EXPECT_EQ(qvtest::countInFile(cmLog(), "received MakeReservationCmd"), asked);
            EXPECT_EQ(qvtest::countInFile(log(), "@@@ JobArrived"), arrived);
            continue;
        }
        std::string id = "node1." + std::to_string(++job);
        std::string line = qvqLine(id + ".0");
        EXPECT_NE(line.find(c.stepState), std::string::npos) << line << "\n" << qvq();
        EXPECT_NE(line.find("qvtest"), std::string::npos) << line;
    }

    // Both steps of the first job carry the reservation at the schedd and at the central
    // manager, which made it for the caller on one machine.
    for (const char* step : {"node1.1.0", "node1.1.1"})
        EXPECT_TRUE(qvtest::waitForLog(log(), std::string("step ") + step + " is bound to node1.1.r."))
            << step << logs();
    EXPECT_TRUE(qvtest::fileContains(cmLog(), "NEGOTIATOR: reservation node1.1.r made for qvtest: machines m1."))
        << logs();
    EXPECT_TRUE(qvtest::fileContains(cmLog(), "NEGOTIATOR: job node1.1 bound to reservation node1.1.r.")) << logs();
    EXPECT_TRUE(qvtest::fileContains(log(), "step node1.2.0 is NotQueued: its reservation was not made.")) << logs();
}

// A job submitted for a reservation waits for it: a plain job submitted after it starts on
// the one free slot, the waiting one is passed over.
TEST_F(QvmkresJobFile, SubmittedJobWaitsForItsReservation)
{
    ASSERT_TRUE(startCm()) << qvtest::tailFile(cmLog());
    startSchedd();
    ASSERT_TRUE(startStartd(startd1_, "m1")) << logs();
    std::string jcf = tree_.writeFile("jobs/waiting.cmd",
                                      "# @ class = small\n# @ executable = /bin/true\n# @ queue\n", 0644);
    qvtest::LaunchOptions o = cluster_.launch("qvsubmit", "waiting.out");
    o.argv.insert(o.argv.end(), {"-r", jcf});
    std::string err;
    ASSERT_EQ(qvtest::runProgram(o, std::chrono::seconds(30), &err), 0) << err << logs();
    ASSERT_NE(qvtest::readFile(cluster_.sub("waiting.out")).find("\"node1.1\""), std::string::npos);
    std::string plain = submit();
    ASSERT_EQ(plain, "node1.2");
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "sent JobStart (3) for step node1.2.0 to ")) << logs();
    EXPECT_FALSE(qvtest::fileContains(cmLog(), "sent JobStart (3) for step node1.1.0")) << logs();
    EXPECT_NE(qvqLine("node1.1.0").find("IDLE"), std::string::npos) << qvq();
}

}  // namespace
