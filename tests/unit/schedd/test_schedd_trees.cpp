// The schedd's job and step trees: references under concurrent lookups, duplicates, the
// per-state counters, the spool-only job members and the step dump.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fair_share_hashtable.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/printer_obj.h"
#include "qvapi/config_reader.h"
#include "qvapi/paths.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/capture_printer.h"
#include "schedd_job.h"
#include "schedd_machine.h"
#include "schedd_step.h"
#include "schedd_trees.h"
#include "qvtest/schedd_daemon_test.h"
#include "qvtest/text_counts.h"

namespace {

using qvtest::countText;


// Occurrences of head, a count, then one of the tails.
int countLines(const std::string& text, const std::string& head, std::vector<std::string> tails)
{
    // Each occurrence of head must be followed by at least one digit and then by one of the tails
    // in full. With head "jobRef count decremented to " and the text "... decremented to 12. Job
    // deleted.\n", the digits "12" are stepped over and the tail ". Job deleted.\n" is compared
    // from the full stop. Text that ends right after the digits matches no tail unless a tail is
    // empty.
    int n = 0;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        size_t p = at + head.size();
        size_t digits = p;
        // isdigit is undefined for a negative value, which a plain char may hold, hence the cast.
        while (digits < text.size() && isdigit(static_cast<unsigned char>(text[digits])))
            digits++;
        if (digits == p)
            continue;
        for (const std::string& t : tails)
            if (text.compare(digits, t.size(), t) == 0) {
                n++;
                // One occurrence counts once, even if several tails would fit.
                break;
            }
    }
    return n;
}

// A job "host.<n>" with steps "host.<n>.<k>" (or the given step ids), each in state.
QmJob* makeJob(const std::string& id, std::vector<std::string> stepIds, int state = 0, int holdType = 0)
{
    // The job comes back with one reference, traced as "test", that belongs to the caller. Either
    // keep() hands it to TearDown or the test drops it itself with rel_ref.
    QmJob* j = new QmJob();
    j->id = id.c_str();
    j->schedd_host = "host";
    j->get_ref("test");
    for (const std::string& sid : stepIds) {
        QmStep* s = new QmStep();
        s->step_id = sid.c_str();
        s->state = state;
        s->hold_type = holdType;
        j->addStep(s);
    }
    return j;
}

// Steps are numbered from 0: makeJob(1, 2) gives job "host.1" with steps "host.1.0" and
// "host.1.1".
QmJob* makeJob(int n, int steps, int state = 0, int holdType = 0)
{
    std::string id = "host." + std::to_string(n);
    std::vector<std::string> ids;
    for (int k = 0; k < steps; k++)
        ids.push_back(id + "." + std::to_string(k));
    return makeJob(id, ids, state, holdType);
}

class ScheddTrees : public qvtest::ScheddDaemonTest {
protected:
    void SetUp() override { capture(D_ALWAYS | D_LOCKING); }
    void TearDown() override
    {
        // Every test leaves the trees empty.
        for (QmJob* j : jobs_)
            deleteJob(j);
        // deleteJob has dropped the test's reference on these jobs. A test that calls deleteJob on
        // a kept job must clear this list in the same way, or the job would be released a second
        // time here.
        jobs_.clear();
        EXPECT_EQ(d().ScheddJobTree.size(), 0);
        EXPECT_EQ(d().ScheddStepTree.size(), 0);
        Printer::setDefPrinter(nullptr);
    }
    // Removes the job's records (as job termination does) and drops the test's reference.
    void deleteJob(QmJob* j)
    {
        // These tests hold the tree lock around doDeleteJob, whereas insertJob, findJob and
        // findStep are called without it. The test's own reference is dropped after the lock is
        // given back.
        d().globalScheddTreeLock.p();
        d().doDeleteJob(j);
        d().globalScheddTreeLock.v();
        j->rel_ref("test");
    }
    QmJob* keep(QmJob* j)
    {
        jobs_.push_back(j);
        return j;
    }
    // The positions matter, because the expectations index into this list: 0 running, 1 starting,
    // 2 pending, 3 idle, 4 state 15, 5 held, 6 removed, 7 remove pending, 8 completed, 9 not run,
    // 10 preempted, 11 preempt pending, 12 resume pending. The values are read without a lock, so
    // no other thread may be moving steps meanwhile.
    std::vector<int> counters()
    {
        QmDaemon& q = d();
        return {q.running_steps,  q.starting_steps,       q.pending_steps,   q.idle_steps,
                q.state15_steps,  q.held_steps,           q.removed_steps,   q.remove_pending_steps,
                q.completed_steps, q.notrun_steps,        q.preempted_steps, q.preempt_pending_steps,
                q.resume_pending_steps};
    }

    // Jobs whose records and "test" reference TearDown gives up. A job that insertJob refused does
    // not belong here; its test releases it directly.
    std::vector<QmJob*> jobs_;
};


TEST_F(ScheddTrees, InsertFindAndDeleteKeepTheReferencesBalanced)
{
    QmJob* j = keep(makeJob(1, 2));
    ASSERT_EQ(d().insertJob(j, 0), 0);
    EXPECT_EQ(j->display_ref(), 2);   // the test's and the ScheddJob's

    string id = "host.1";
    ScheddJob* sj = d().findJob(id);
    ASSERT_NE(sj, nullptr);
    // The tree's, one per step, and the finder's.
    EXPECT_EQ(sj->display_ref(), 4);
    EXPECT_EQ(sj->stepCount, 2);
    EXPECT_EQ(sj->heartbeatTimer, nullptr);
    sj->relRefTraced("test");

    ScheddStep* s = d().findStep(string("host.1.1"), "test");
    ASSERT_NE(s, nullptr);
    // One reference is the tree's, the other came with findStep.
    EXPECT_EQ(s->display_ref(), 2);
    EXPECT_EQ(s->job, sj);
    EXPECT_STREQ(s->id(), "host.1.1");
    s->rel_stepRef("test");

    // The job has two steps, so index 2 is the first one past the end.
    EXPECT_EQ(d().findStep(string("host.1.2"), "test"), nullptr);
    string none = "host.9";
    EXPECT_EQ(d().findJob(none), nullptr);
    EXPECT_EQ(d().fetchJob(id), j);

    std::string o = out();
    EXPECT_NE(o.find("virtual ScheddJob* QmDaemon::doGetJob(QmJob*): Job host.1, jobRef count incremented to 1.\n"),
              std::string::npos);
    EXPECT_NE(o.find("test: Job host.1, jobRef count decremented to 3.\n"), std::string::npos);
    EXPECT_NE(o.find("test: Step host.1.1 stepRef count decremented to 1.\n"), std::string::npos);

    // Deleted here and not in TearDown, so that the trace of the last references can be read
    // below.
    deleteJob(j);
    jobs_.clear();
    o = out();
    EXPECT_NE(o.find("virtual void QmDaemon::doDeleteJob(Job*): Step host.1.0 stepRef count decremented to 0. "
                     "ScheddStep deleted.\n"),
              std::string::npos);
    EXPECT_NE(o.find(": Job host.1, jobRef count decremented to 0. Job deleted.\n"), std::string::npos);
}

TEST_F(ScheddTrees, ConcurrentLookupsWhileJobsComeAndGo)
{
    // Three writers with 20 jobs each make 60 jobs and 180 steps. Job numbers are w * 1000 + n, so
    // writer 1 owns host.1000 to host.1019 and no two writers insert the same id.
    const int kWriters = 3, kJobsEach = 20, kSteps = 3, kReaders = 3;
    std::vector<QmJob*> all;
    for (int w = 0; w < kWriters; w++)
        for (int n = 0; n < kJobsEach; n++)
            all.push_back(makeJob(w * 1000 + n, kSteps));

    // Readers go on looking up until the last writer has finished, so lookups overlap with both
    // inserts and deletes.
    std::atomic<int> writersLeft{kWriters};
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++)
        threads.emplace_back([&, w] {
            for (int n = 0; n < kJobsEach; n++) {
                QmJob* j = all[static_cast<size_t>(w * kJobsEach + n)];
                EXPECT_EQ(d().insertJob(j, 0), 0);
                if (n % 2 == 1) {   // every second job leaves again at once
                    d().globalScheddTreeLock.p();
                    d().doDeleteJob(j);
                    d().globalScheddTreeLock.v();
                }
            }
            writersLeft--;
        });
    for (int r = 0; r < kReaders; r++)
        threads.emplace_back([&, r] {
            // Each reader starts from a different seed and so walks its own sequence of ids. An id
            // may be not yet inserted or already deleted, and a null result is therefore no
            // failure.
            unsigned seed = static_cast<unsigned>(r) + 7;
            while (writersLeft.load() > 0) {
                seed = seed * 1103515245u + 12345u;
                int w = static_cast<int>((seed >> 8) % kWriters), n = static_cast<int>((seed >> 12) % kJobsEach);
                std::string id = "host." + std::to_string(w * 1000 + n);
                string sid = (id + "." + std::to_string((seed >> 16) % kSteps)).c_str();
                // The reference taken by the lookup keeps the step readable even if a writer
                // deletes its job right now. The id must be read before that reference is given
                // back.
                if (ScheddStep* s = d().findStep(sid, "reader")) {
                    EXPECT_STREQ(s->id(), sid.data());
                    s->rel_stepRef("reader");
                    found++;
                }
                string jid = id.c_str();
                if (ScheddJob* j = d().findJob(jid)) {
                    EXPECT_STREQ(j->jobId(), jid.data());
                    j->relRefTraced("reader");
                    found++;
                }
            }
        });
    for (auto& t : threads)
        t.join();

    // Half of the 60 jobs were deleted by their writers, which leaves 30 jobs and 90 steps.
    EXPECT_EQ(d().ScheddJobTree.size(), kWriters * kJobsEach / 2);
    EXPECT_EQ(d().ScheddStepTree.size(), kWriters * kJobsEach / 2 * kSteps);
    for (size_t i = 0; i < all.size(); i++) {
        // The index is w * 20 + n, and 20 is even, so an even index means an even n: a job its
        // writer left in the trees. The odd ones have been deleted already and only the test's
        // reference remains on them.
        if (i % 2 == 0) {
            deleteJob(all[i]);
        } else {
            EXPECT_EQ(all[i]->display_ref(), 1);   // the ScheddJob dropped its reference
            all[i]->rel_ref("test");
        }
    }

    // Every traced reference taken was traced as given back.
    std::string o = out();
    int jobUp = countLines(o, "jobRef count incremented to ", {".\n"});
    // A job's last release ends in ". Job deleted." and counts as a decrement. For steps, the
    // lines ending in ". ScheddStep deleted." are left out of stepDown and are counted separately
    // below.
    int jobDown = countLines(o, "jobRef count decremented to ", {".\n", ". Job deleted.\n"});
    int stepUp = countLines(o, "stepRef count incremented to ", {".\n"});
    int stepDown = countLines(o, "stepRef count decremented to ", {".\n"});
    // Without these two checks the comparisons would also pass as 0 == 0, for instance if the
    // trace were not captured or its wording had changed.
    EXPECT_GT(jobUp, 0);
    EXPECT_GT(stepUp, 0);
    EXPECT_EQ(jobUp, jobDown);
    EXPECT_EQ(stepUp, stepDown);
    // All 60 jobs and 180 steps must be gone by now, whether a writer or the loop above deleted
    // them.
    EXPECT_EQ(countText(o, "Job deleted.\n"), kWriters * kJobsEach);
    EXPECT_EQ(countText(o, "ScheddStep deleted.\n"), kWriters * kJobsEach * kSteps);
}

TEST_F(ScheddTrees, DuplicateJobIsRefusedAndTheFirstRecordIsUntouched)
{
    QmJob* first = keep(makeJob(2, 1));
    ASSERT_EQ(d().insertJob(first, 0), 0);
    string id = "host.2";
    ScheddJob* sj = d().findJob(id);
    // The count includes the reference findJob just took, which also keeps sj valid until it is
    // released below.
    int before = sj->display_ref();

    // Same job id and step id as the first, but a separate object. It is not passed to keep(),
    // since a refused job has no record for TearDown to delete.
    QmJob* again = makeJob(2, 1);
    EXPECT_EQ(d().insertJob(again, 0), 1);
    EXPECT_NE(out().find("insertJob: ATTENTION Job host.2 is a duplicate.\n"), std::string::npos);
    EXPECT_EQ(sj->display_ref(), before);
    EXPECT_EQ(d().ScheddJobTree.size(), 1);
    // Only the test's reference is left, so the refused insert has kept none and the rel_ref below
    // is the last one.
    EXPECT_EQ(again->display_ref(), 1);
    sj->relRefTraced("test");
    again->rel_ref("test");
    EXPECT_EQ(d().insertJob(nullptr, 0), 1);
}

TEST_F(ScheddTrees, JobWithAStepIdAlreadyHeldIsRefusedWithoutCrashing)
{
    QmJob* owner = keep(makeJob(3, 2));
    ASSERT_EQ(d().insertJob(owner, 0), 0);
    ScheddStep* held = d().findStep(string("host.3.1"), "test");
    ASSERT_NE(held, nullptr);
    // Taken with only host.3 in the trees. Each refused job must bring the counters back to
    // exactly these values, including for any step counted before the clash was found.
    std::vector<int> countsBefore = counters();

    struct Case {
        const char* jobId;
        std::vector<std::string> steps;
    } cases[] = {
        {"host.4", {"host.4.0", "host.3.1"}},   // another job's step id
        {"host.5", {"host.5.0", "host.5.0"}},   // the same step id twice
        {"host.6", {"host.3.0"}},               // the first step already clashes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jobId);
        QmJob* j = makeJob(c.jobId, c.steps);
        // The 1 enters the job as one read back from the spool, which is why the message checked
        // at the end speaks of the job queue.
        EXPECT_EQ(d().insertJob(j, 1), 1);
        string jid = c.jobId;
        EXPECT_EQ(d().findJob(jid), nullptr);
        EXPECT_EQ(d().ScheddJobTree.size(), 1);
        // These are host.3.0 and host.3.1. A leftover host.4.0 or host.5.0 from a half-finished
        // insert would show here.
        EXPECT_EQ(d().ScheddStepTree.size(), 2);
        EXPECT_EQ(counters(), countsBefore);
        EXPECT_EQ(j->display_ref(), 1);   // nothing of the refused job is held any more
        j->rel_ref("test");
    }
    // The job that holds the step id keeps its record as it was.
    EXPECT_EQ(d().findStep(string("host.3.1"), "test"), held);
    // Three references: the tree's, the one from the first lookup and the one from the lookup just
    // above. The two releases that follow give back the lookups.
    EXPECT_EQ(held->display_ref(), 3);
    held->rel_stepRef("test");
    held->rel_stepRef("test");
    std::string o = out();
    EXPECT_NE(o.find("insertStep: ATTENTION Step host.3.1 is a duplicate.\n"), std::string::npos);
    EXPECT_NE(o.find("insertJob: Cannot insert Step host.3.1 into ScheddStep tree.\n"), std::string::npos);
    EXPECT_EQ(o.find("Aborting"), std::string::npos);
    EXPECT_NE(o.find("insertJob: Job host.4 from the job queue is skipped: step id host.3.1 is already in use.\n"),
              std::string::npos) << o;
}

TEST_F(ScheddTrees, CountersFollowTheStepStates)
{
    // A held step counts twice, under its state and as held: {0, 1, 3, true} raises both idle
    // (index 3) and held (index 5). Hold type 3 does not count as held, and neither does a
    // completed step (state 8) with hold type 1. States 4 and 5 raise no counter.
    struct Case {
        int state;
        int hold;
        int counter;   // index in counters(), -1 none
        bool held;
    } cases[] = {
        {3, 0, 0, false}, {2, 0, 1, false}, {1, 0, 2, false}, {0, 0, 3, false}, {15, 0, 4, false},
        {10, 0, 6, false}, {6, 0, 7, false}, {8, 0, 8, false}, {13, 0, 9, false}, {20, 0, 10, false},
        {21, 0, 11, false}, {22, 0, 12, false}, {4, 0, -1, false}, {5, 0, -1, false},
        {0, 1, 3, true}, {0, 2, 3, true}, {0, 3, 3, false}, {6, 1, 7, true}, {15, 2, 4, true},
        {8, 1, 8, false},
    };
    // The jobs go in as from the spool: a job whose steps have all ended would otherwise be
    // terminated on a thread of its own while the counters are read.
    int n = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << c.state << " hold " << c.hold);
        // Jobs of earlier rows stay in the trees, so each row is compared with the counters just
        // before its own insert and not with zero.
        std::vector<int> expect = counters();
        if (c.counter >= 0)
            expect[static_cast<size_t>(c.counter)]++;
        if (c.held)
            expect[5]++;
        QmJob* j = keep(makeJob(n++, 1, c.state, c.hold));
        ASSERT_EQ(d().insertJob(j, 1), 0);
        EXPECT_EQ(counters(), expect);
    }

    // A held idle step that starts running stays held; once completed it is neither.
    std::vector<int> base = counters();
    QmJob* j = keep(makeJob(n++, 1, 0, 1));
    ASSERT_EQ(d().insertJob(j, 1), 0);
    // n has already moved on. The 20 rows used 100 to 119, so this job is host.120, n is 121 and
    // the step id is "host.120.0".
    std::string sid = "host." + std::to_string(n - 1) + ".0";
    ScheddStep* s = d().findStep(string(sid.c_str()), "test");
    ASSERT_NE(s, nullptr);
    std::vector<int> e = base;
    e[3]++;
    e[5]++;
    EXPECT_EQ(counters(), e);
    // The daemon's requeueStep moves the counters along with the state. Here idle goes down and
    // running goes up, while held keeps the 1 it gained at the insert.
    d().requeueStep(s, 3);
    e[3]--;
    e[0]++;
    EXPECT_EQ(counters(), e);
    // Completing takes the step out of both running and held, which brings held back to its value
    // in base.
    d().requeueStep(s, 8);
    e[0]--;
    e[8]++;
    e[5]--;
    EXPECT_EQ(counters(), e);
    // Uncounted in the state it was counted in: the completed held step that is now removed
    // was not counted as held, so the held count stays. Subtracting for every held step
    // whatever its state would take the held count below the steps counted as held.
    d().requeueStep(s, 10);
    e[8]--;
    e[6]++;
    EXPECT_EQ(counters(), e);
    EXPECT_EQ(d().held_steps, base[5]);
    EXPECT_NE(out().find("QV: Step " + sid + ": state change"), std::string::npos);
    s->rel_stepRef("test");
}

TEST_F(ScheddTrees, StepsQueueOnTheirMachinesByPerMachineState)
{
    ScheddMachine* m0 = new ScheddMachine();
    ScheddMachine* m1 = new ScheddMachine();
    m0->name = "m0";
    m1->name = "m1";
    // The test holds its own reference on both machines, so they can still be examined after the
    // step has left their queues.
    m0->get_ref("test");
    m1->get_ref("test");
    QmJob* j = keep(makeJob(200, 1, 2));
    // The cursor starts as null for firstStep, which sets the walk at the job's first step.
    UiLink<Step>* cur = nullptr;
    Step* st = j->firstStep(cur);
    st->addMachine(m0, 4);   // queued
    st->addMachine(m1, 0);   // status only
    ASSERT_EQ(d().insertJob(j, 1), 0);
    ScheddStep* s = d().findStep(string("host.200.0"), "test");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags & SS_FLAG_FROM_SPOOL, SS_FLAG_FROM_SPOOL);
    ASSERT_EQ(s->machineCount(), 2);
    EXPECT_EQ(s->machines[0], m0);
    EXPECT_EQ(s->rejectingMachine, -1);
    EXPECT_EQ(s->mpichMasterPort, -1);
    EXPECT_TRUE(m0->isQueued(s));
    EXPECT_FALSE(m1->isQueued(s));

    // The rows build on one another, since m1 keeps the state the previous row left. After 13 it
    // is recorded but not queued; 1 queues it and 20 keeps it queued; 9 takes it off and resets
    // the state to 0; 21 leaves it at 0; 11 is recorded without queuing.
    struct Case {
        int state;
        int statusAfter;
        bool queued;
    } cases[] = {
        {3, 0, false},    // requeue: the dequeue sets 0, 3 changes nothing further
        {13, 13, false}, {1, 1, true}, {20, 20, true}, {9, 0, false}, {21, 0, false}, {11, 11, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // Index 1 is m1, because the machines keep the order in which addMachine was called.
        s->requeueStep(1, c.state);
        EXPECT_EQ(s->statusOf(m1)->state, c.statusAfter);
        EXPECT_EQ(m1->isQueued(s), c.queued);
    }
    // The step has two machines, so index 5 names none. The call reports this with 17 and a log
    // line.
    EXPECT_EQ(s->enqueueStep(5, 1), 17);
    EXPECT_NE(out().find("enqueueStep: Unable to find machine object, index(5) for non-idle step host.200.0.\n"),
              std::string::npos);
    // enqueueStep with 3 keeps the state it had.
    EXPECT_EQ(s->enqueueStep(0, 3), 4);

    // The step is taken off both queues before its references go. The job is then deleted by hand,
    // hence the cleared list, and the machines are released last.
    s->dequeueStep(0);
    s->dequeueStep(1);
    EXPECT_EQ(m0->queuedStepCount(), 0);
    EXPECT_EQ(m1->queuedStepCount(), 0);
    s->rel_stepRef("test");
    deleteJob(j);
    jobs_.clear();
    m0->rel_ref("test");
    m1->rel_ref("test");
}

// A step read back from the spool while it was ending: machines in per-machine state 6 or
// 7 move to 4 (and stay queued once); other machines keep their state.
TEST_F(ScheddTrees, RecoveredEndingStepMovesItsMachinesOn)
{
    // Only step states 5, 6 and 7 move machines on. With step state 2 or 8 the three machines keep
    // 7, 6 and 2 as entered.
    struct Case {
        int stepState;
        int statusAfter[3];   // machines entered in per-machine states 7, 6 and 2
    } cases[] = {
        {5, {4, 4, 2}}, {6, {4, 4, 2}}, {7, {4, 4, 2}}, {2, {7, 6, 2}}, {8, {7, 6, 2}},
    };
    int n = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stepState);
        ScheddMachine* m[3];
        int entered[3] = {7, 6, 2};
        QmJob* j = keep(makeJob(n++, 1, c.stepState));
        UiLink<Step>* cur = nullptr;
        Step* st = j->firstStep(cur);
        for (int i = 0; i < 3; i++) {
            m[i] = new ScheddMachine();
            m[i]->name = ("m" + std::to_string(i)).c_str();
            m[i]->get_ref("test");
            st->addMachine(m[i], entered[i]);
        }
        ASSERT_EQ(d().insertJob(j, 1), 0);
        ScheddStep* s = d().findStep(string(st->id().data()), "test");
        ASSERT_NE(s, nullptr);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(s->statusOf(m[i])->state, c.statusAfter[i]) << "machine " << i;
            // The count is 1 in every row, so a machine moved to 4 has not been queued a second
            // time, and one that kept its state is still queued.
            EXPECT_EQ(m[i]->queuedStepCount(), 1) << "machine " << i;
        }
        // The job stays in the trees until TearDown, but the machines are released here, so the
        // step has to leave their queues first.
        s->unqueueFromMachines();
        s->rel_stepRef("test");
        for (ScheddMachine* x : m)
            x->rel_ref("test");
    }
}

TEST_F(ScheddTrees, OnlyTheSpoolFormCarriesTheClusterFileMembers)
{
    capture(D_ALWAYS | D_XDR);
    // This job never enters the trees. It is not kept, and the rel_ref at the end is its only
    // clean-up.
    QmJob* j = makeJob(300, 1);
    EXPECT_EQ(j->insert(QM_SPEC_CLUSTER_FILE_FLAGS, Element::allocate_int64(6)), 1);
    EXPECT_EQ(j->insert(QM_SPEC_MOVESPOOL_STEP_COUNT, Element::allocate_int(2)), 1);
    EXPECT_EQ(j->cluster_file_flags, 6u);
    EXPECT_EQ(j->movespool_step_count, 2);
    Element* e = j->fetch(QM_SPEC_CLUSTER_FILE_FLAGS);
    long long v = 0;
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int64(v));
    EXPECT_EQ(v, 6);
    // The fetched element is the caller's to give back.
    e->deallocate();

    // Of these four route flags only 0x26000000 carries the two members; the other three must
    // leave both out.
    struct Case {
        unsigned flag;
        bool carries;
    } cases[] = {{0x26000000u, true}, {0x23000019u, false}, {0x27000000u, false}, {0x2100001fu, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        // Capturing starts again for each flag. The carrying flag comes first, so its lines would
        // otherwise be found again in the later rows and fail them.
        capture(D_ALWAYS | D_XDR);
        QvMemoryStream s;
        s.route_flag = c.flag;
        EXPECT_EQ(j->encode(s), 1);
        std::string o = out();
        // The function name is part of the search, so the same number traced by another encode
        // does not count.
        const char* where = " in virtual int QmJobStructure::encode(QvStream&)\n";
        EXPECT_EQ(o.find("(22022)" + std::string(where)) != std::string::npos, c.carries);
        EXPECT_EQ(o.find("(22024)" + std::string(where)) != std::string::npos, c.carries);
        if (c.carries) {
            // The order on the stream is checked as well: 22022 goes before 22024.
            EXPECT_LT(o.find("(22022)"), o.find("(22024)"));
        }
    }
    j->rel_ref("test");
}

TEST_F(ScheddTrees, JobNotificationAndFactories)
{
    // The result is 0 when each step's setting is 1 or 3, and also for a job without steps. A
    // single step with another value is enough for 1, as in {1, 0} and {3, 4}.
    struct Case {
        std::vector<int> settings;
        int expect;
    } cases[] = {{{}, 0}, {{1, 3}, 0}, {{1, 0}, 1}, {{2}, 1}, {{3, 4}, 1}};
    for (const Case& c : cases) {
        QmJob* j = new QmJob();
        j->get_ref("test");
        for (int n : c.settings) {
            QmStep* s = new QmStep();
            s->stepVars().notification = n;
            j->addStep(s);
        }
        EXPECT_EQ(j->jobNotification(), c.expect);
        j->rel_ref("test");
    }
    // The factories return base class pointers, so the casts check the real type. No reference was
    // taken on these objects, which is why they are deleted directly.
    Job* job = QmJob::createQmJob();
    ASSERT_NE(dynamic_cast<QmJob*>(job), nullptr);
    EXPECT_EQ(static_cast<QmJob*>(job)->movespool_step_count, 0);
    EXPECT_EQ(static_cast<QmJob*>(job)->cluster_file_flags, 0u);
    delete job;
    Step* step = QmStep::createQmStep();
    QmStep* qs = dynamic_cast<QmStep*>(step);
    ASSERT_NE(qs, nullptr);
    EXPECT_EQ(qs->movespool_machine_count, 0);
    EXPECT_EQ(qs->vacate_after_ckpt, 0);
    delete step;
}

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qv_h13_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        // A failed removal is let pass and does not fail the test.
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string path;
};

// Loads a fresh configuration into the process-wide reader. A null value writes a file without the
// dump keyword, which is how the tests go back to the unset state. Later tests in the same process
// see whatever was loaded last.
void loadConfig(const std::string& dir, const char* value)
{
    std::string file = dir + "/Quorv_config";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before load() reads it.
    std::ofstream(file) << (value != nullptr ? std::string("print_btree_info_schedd = ") + value + "\n"
                                             : std::string("SCHEDD_INTERVAL = 60\n"));
    ASSERT_TRUE(ConfigReader::process().load(file.c_str())) << ConfigReader::process().errorText();
}

bool exists(const std::string& p)
{
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // missing.
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

TEST_F(ScheddTrees, StepDumpIsWrittenOnlyWhenAskedAndOnlyToOwnRegularFiles)
{
    TempDir dir;
    std::string dump = dir.path + "/SCHEDD.QvStep";
    // print_Step is given a modifiable, null-terminated buffer, which the vector provides.
    std::vector<char> p(dump.begin(), dump.end());
    p.push_back('\0');

    loadConfig(dir.path, "TRUE");
    d().print_Step(p.data());
    EXPECT_FALSE(exists(dump)) << "no steps, no file";

    QmJob* j = keep(makeJob(400, 2));
    ASSERT_EQ(d().insertJob(j, 0), 0);
    loadConfig(dir.path, nullptr);
    d().print_Step(p.data());
    EXPECT_FALSE(exists(dump)) << "keyword unset";
    loadConfig(dir.path, "false");
    d().print_Step(p.data());
    EXPECT_FALSE(exists(dump));

    loadConfig(dir.path, "TRUE");
    d().print_Step(p.data());
    ASSERT_TRUE(exists(dump));
    struct stat st;
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    // The mask 07777 covers the set-id and sticky bits too, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_GT(st.st_size, 0);

    // A symbolic link in the dump's place is not followed.
    std::string victim = dir.path + "/victim";
    std::ofstream(victim) << "keep me";
    unlink(dump.c_str());
    ASSERT_EQ(symlink(victim.c_str(), dump.c_str()), 0);
    d().print_Step(p.data());
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep me");
    unlink(dump.c_str());

    // Neither is a second name of another file, nor anything that is not a regular file.
    ASSERT_EQ(link(victim.c_str(), dump.c_str()), 0);
    d().print_Step(p.data());
    EXPECT_EQ(stat(victim.c_str(), &st), 0);
    // "keep me" is 7 bytes; any other size means that the dump was written through the second
    // name.
    EXPECT_EQ(st.st_size, 7);
    unlink(dump.c_str());
    // Opening a FIFO for writing normally waits for a reader, and there is none here, so a plain
    // open would hang the test.
    ASSERT_EQ(mkfifo(dump.c_str(), 0600), 0);
    d().print_Step(p.data());   // must not block
    unlink(dump.c_str());

    // A file of another user is left alone (needs root to make one).
    if (geteuid() == 0) {
        // Root may write to any user's file, so file permissions alone would not protect this one.
        // The size must stay at the 5 bytes of "other".
        std::ofstream(dump) << "other";
        ASSERT_EQ(chown(dump.c_str(), 65534, 65534), 0);
        d().print_Step(p.data());
        EXPECT_EQ(stat(dump.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 5);
    }
    // The reader outlives this test, so the keyword must not stay set for the next one.
    loadConfig(dir.path, nullptr);
}

}  // namespace

namespace {

#ifdef QV_TEST_PATHS
TEST_F(ScheddTrees, SighupWritesTheStepDumpWhenConfigured)
{
    TempDir dir;
    std::string tmp = QV_PATH_TMP;
    // The directory may exist already, so the result is not looked at.
    mkdir(tmp.c_str(), 0755);
    std::string dump = QV_PATH_SCHEDD_STEP_DUMP;
    // A dump left by an earlier run would make the first check below fail.
    unlink(dump.c_str());
    std::string file = dir.path + "/Quorv_config";
    std::ofstream(file) << "print_btree_info_schedd = TRUE\n";
    // handleSighup loads the file named by this variable. Rewriting the same file later and
    // signalling again is therefore enough to switch the dump off.
    setenv("QUORV_CONFIG", file.c_str(), 1);

    d().handleSighup();
    EXPECT_FALSE(exists(dump)) << "no steps, no file";

    QmJob* j = keep(makeJob(500, 1));
    ASSERT_EQ(d().insertJob(j, 0), 0);
    d().handleSighup();
    EXPECT_TRUE(exists(dump));
    EXPECT_FALSE(exists(QV_PATH_SCHEDD_RESERVATION_DUMP)) << "no reservations, no file";
    unlink(dump.c_str());

    std::ofstream(file) << "print_btree_info_schedd = false\n";
    d().handleSighup();
    EXPECT_FALSE(exists(dump));
    // Both the environment variable and the loaded configuration belong to the whole process, so
    // both are put back before the directory is removed.
    unsetenv("QUORV_CONFIG");
    loadConfig(dir.path, nullptr);
}
#else
// The test keeps its name in builds without the test paths, so it is reported there as skipped and
// does not vanish from the results.
TEST_F(ScheddTrees, SighupWritesTheStepDumpWhenConfigured)
{
    GTEST_SKIP() << "needs a build with QV_TEST_PATHS (the dump goes to the real /tmp otherwise)";
}
#endif

}  // namespace
