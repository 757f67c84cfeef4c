// In the process: the step and job termination services whose callers are step dispatch
// (final status, status messages, inserted ending steps, coscheduled partners, job deletion
// with a heartbeat, termination without history), the history files (reopened when removed,
// write failures, the reservation file's lines), and the reservation helpers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "fair_share_hashtable.h"
#include "heartbeat_timer.h"
#include "history_file.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/printer.h"
#include "qvapi/job_queue.h"
#include "qvapi/reservation.h"
#include "qvapi/step_parts.h"
#include "qvtest/capture_printer.h"
#include "qvtest/support.h"
#include "recurring_job.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "qvtest/schedd_daemon_test.h"
#include "qvtest/text_counts.h"

namespace {

using qvtest::countText;
using qvtest::countRecords;

// Fixture for the step and job termination tests. Each test runs on a freshly opened spool;
// makeJob fills the queue and, on request, the daemon's trees, and TearDown takes all of it down
// again. The daemon object and the write hook outlive a single test, so whatever a test sets there
// has to be put back.
class Termination : public qvtest::ScheddSpoolTest {
protected:
    Termination() : ScheddSpoolTest("termination") {}
    void SetUp() override
    {
        // These two debug flags decide what out() can contain. No accounting flag is among them,
        // which is why one test below can insist that no usage lines appear.
        openSpool(D_ALWAYS | D_SCHEDD);
        // Accounting starts switched off. A test turns on bit value 1 for the job history file or
        // 8 for the reservation history file before it calls qm_renew_history_files.
        d().accounting_flags = 0;
    }
    void TearDown() override
    {
        // Jobs go first and the history files second, while the spool directory that holds those
        // files is still open.
        releaseJobs();
        qm_delete_history_files(&d());
        closeSpool();
        d().accounting_flags = 0;
        // Restored here as well as in the test that replaces it, so a test that leaves early
        // cannot pass its failing writer on to the next one.
        qm_history_write = &::write;
    }

    // Job node1.<key> with steps in the given states, in the trees (not the job queue).
    QmJob* makeJob(int key, const std::vector<int>& states, int stepFlags = 0, bool insert = true)
    {
        // The job is held through a reference named "test" and remembered in jobs_, so a test does
        // not release the jobs it makes here.
        QmJob* j = static_cast<QmJob*>(Job::allocate());
        j->get_ref("test");
        j->id = ("node1." + std::to_string(key)).c_str();
        j->number = j->queue_key = key;
        j->schedd_host = j->submit_host = "node1";
        j->job_name = ("job" + std::to_string(key)).c_str();
        for (size_t i = 0; i < states.size(); i++) {
            Step* s = Step::allocate();
            s->step_id = (std::string(j->id.data()) + "." + std::to_string(i)).c_str();
            s->number = static_cast<int>(i);
            // Both states start equal, so a later difference between state and recorded_state
            // comes from the code under test.
            s->state = s->recorded_state = states[i];
            s->flags = stepFlags;
            j->addStep(s);
        }
        // The job is stored in queue_ in either case; insert decides only whether it also enters
        // the daemon's trees. Tests that fetch a record, or check that it has gone, depend on this
        // store.
        EXPECT_EQ(queue_->store(j, 1), 0);
        if (insert)
            EXPECT_EQ(d().insertJob(j, 1), 0);
        jobs_.push_back(j);
        return j;
    }
    // Walks the job's step list from its first step, n moves on. Counting starts at 0, as in the
    // step ids, and the result is null when the job has n steps or fewer; the callers here use it
    // unchecked.
    Step* stepOf(QmJob* j, int n)
    {
        UiLink<Step>* cur = nullptr;
        Step* s = j->firstStep(cur);
        for (int i = 0; i < n && s != nullptr; i++)
            s = j->nextStep(cur);
        return s;
    }
    // A schedd step of its own (not in the trees) with one machine in machine state ms.
    ScheddStep* stepWithMachine(QmStep* st, int ms)
    {
        Element* k = Element::allocate_string(string("node2"));
        QvMachine* m = QvMachine::allocate(*k);
        Element::discard(k);
        st->addMachine(m, ms);
        ScheddStep* ss = new ScheddStep(st);
        // The caller gets the ScheddStep with one "test" reference and must give it back through
        // rel_stepRef. The reference on the QmStep underneath is separate and is released on its
        // own.
        ss->get_stepRef("test");
        return ss;
    }

};

// A final status reaches the queue by a detour: the step is set to the new state, stored, and set
// back. For step 1 that means 3 to 8, store, then 8 to 3, so the record says 8 while memory says
// 3. A step already in the given state goes through no change at all.
TEST_F(Termination, AFinalStatusIsStoredWhileTheDaemonKeepsItsOwnState)
{
    QmJob* j = makeJob(1, {8, 3}, 0, false);
    Step* same = stepOf(j, 0);
    clearOut();
    d().storeCompleteStepStatus(same, 8);
    EXPECT_EQ(out().find("state change"), std::string::npos) << out();
    EXPECT_EQ(same->state, 8);

    Step* other = stepOf(j, 1);
    // The old state and an early time are set by hand so that both changes show: 1 appears as
    // PENDING(old) in the first message, and 1000 must be replaced by a current time.
    other->prev_state = 1;
    other->state_change_time = 1000;
    int before = static_cast<int>(time(nullptr));
    d().storeCompleteStepStatus(other, 8);
    EXPECT_EQ(countText(out(), "QV: Step node1.1.1: state change"), 2) << out();
    EXPECT_NE(out().find("QV: Step node1.1.1: state change PENDING(old)->RUNNING(cur)->COMPLETED(new)"),
              std::string::npos);
    EXPECT_NE(out().find("QV: Step node1.1.1: state change RUNNING(old)->COMPLETED(cur)->RUNNING(new)"),
              std::string::npos);
    EXPECT_EQ(other->state, 3);
    // The last change ran from 8 back to 3, so the previous state is now the completed one and no
    // longer the 1 set above.
    EXPECT_EQ(other->prev_state, 8);
    EXPECT_EQ(other->recorded_state, 3);
    EXPECT_GE(other->state_change_time, before);
    // The stored record carries the given state.
    Step* stored = Step::allocate();
    // An empty step with the same id, number and job serves as the target of the fetch, so the
    // state checked next comes from the queue and not from memory.
    stored->get_ref("test");
    stored->step_id = other->step_id;
    stored->number = other->number;
    stored->setJob(j);
    ASSERT_EQ(queue_->fetch(*stored), 0);
    EXPECT_EQ(stored->state, 8);
    // This step was only pointed at the job and never added to its list, so the link is cut before
    // the reference goes.
    stored->setJob(nullptr);
    stored->rel_ref("test");
}

TEST_F(Termination, StatusMessagesAreCollectedOnlyFromAStatusThatHasThem)
{
    QmStep* bare = static_cast<QmStep*>(Step::allocate());
    bare->get_ref("test");
    bare->step_id = "node1.9.0";
    ScheddStep* none = new ScheddStep(bare);
    none->get_stepRef("test");
    QmStep* st = static_cast<QmStep*>(Step::allocate());
    st->get_ref("test");
    st->step_id = "node1.9.1";
    ScheddStep* ss = stepWithMachine(st, 3);
    const char* kNone = "setStepMessages: No messages found within the status object.";
    struct Case {
        ScheddStep* step;
        // In order: a negative index, a step without machines, a machine whose message is still
        // empty, and an index one past the only machine. Each must log the notice once and leave
        // the step's text empty.
        int index;
    } empty[] = {{ss, -1}, {none, 0}, {ss, 0}, {ss, 1}};
    for (const Case& c : empty) {
        clearOut();
        d().setStepMessages(c.step, c.index);
        EXPECT_EQ(countText(out(), kNone), 1) << c.step->id() << " " << c.index;
    }
    EXPECT_TRUE(st->message_text.empty());
    // The text sits in the status of the step's machine, and index 0 selects that machine. It must
    // arrive in message_text with its line breaks intact.
    ss->statusOf(ss->machines[0])->message = "first\nsecond\n";
    clearOut();
    d().setStepMessages(ss, 0);
    EXPECT_EQ(out().find(kNone), std::string::npos);
    EXPECT_EQ(std::string(st->message_text.data()), "first\nsecond\n");
    none->rel_stepRef("test");
    ss->rel_stepRef("test");
    bare->rel_ref("test");
    st->rel_ref("test");
}

// Two conditions must hold together: the step is in state 5, 6 or 7, and the machine is in 6 or 7.
// Step 6 with machine 7 therefore gives 4, while step 6 with machine 3 keeps 3 and step 8 with
// machine 7 keeps 7.
TEST_F(Termination, AnInsertedEndingStepMovesItsPendingMachinesToFour)
{
    struct Case {
        int stepState, machineState, expect;
    } cases[] = {{5, 6, 4}, {6, 7, 4}, {7, 6, 4}, {6, 3, 3}, {4, 6, 6}, {8, 7, 7}, {3, 6, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stepState) + "/" + std::to_string(c.machineState));
        QmStep* st = static_cast<QmStep*>(Step::allocate());
        st->get_ref("test");
        st->step_id = "node1.8.0";
        st->state = c.stepState;
        ScheddStep* ss = stepWithMachine(st, c.machineState);
        d().syncNewStep(ss);
        EXPECT_EQ(ss->statusOf(ss->machines[0])->state, c.expect);
        // The next case uses a machine of the same name, node2, so this step leaves the machines'
        // queues before it is released.
        ss->unqueueFromMachines();
        ss->rel_stepRef("test");
        st->rel_ref("test");
    }
}

TEST_F(Termination, CoscheduledPartnersGetOneThreadEachAndTheirReferencesBack)
{
    // The partners have ended already: their threads leave them alone (what a thread does
    // to a partner that still runs is shown by the coscheduled step road).
    QmJob* j = makeJob(2, {3, 8, 10, 3}, 0);
    // Steps 0 to 2 carry the coschedule flag and step 3 does not. Step 3 is still running, so a
    // call that ignored the flag would show up in the log check below.
    for (int i = 0; i < 3; i++)
        stepOf(j, i)->flags |= QV_STEP_FLAG_COSCHEDULE;
    std::vector<ScheddStep*> ss;
    std::vector<int> before;
    for (int i = 0; i < 4; i++) {
        ss.push_back(d().findStep(stepOf(j, i)->id(), "test"));
        ASSERT_NE(ss.back(), nullptr);
        // Counted after findStep has added the test's own reference, so a return to this number
        // means that exactly the references taken for the threads are back.
        before.push_back(ss.back()->display_ref());
    }
    int jobBefore = ss[0]->job->refCount;
    clearOut();
    d().terminateCoscheduleSteps(ss[0], 13);
    // The work is done in threads, so the counts are polled. Waiting for them also ensures that
    // the threads have finished with the steps before the states are read.
    EXPECT_TRUE(qvtest::waitFor([&] {
        for (int i = 0; i < 4; i++)
            if (ss[i]->display_ref() != before[i])
                return false;
        return ss[0]->job->refCount == jobBefore;
    }));
    EXPECT_EQ(out().find("is being removed because a coschedule step"), std::string::npos) << out();
    EXPECT_EQ(ss[1]->step->state, 8);
    EXPECT_EQ(ss[2]->step->state, 10);
    for (ScheddStep* s : ss)
        s->rel_stepRef("test");
}

// The vacate of a lost cluster's steps: a step the schedd holds is vacated (back to Idle),
// an unknown id is logged; the thread frees the list.
TEST_F(Termination, ForceVacatesVacatesTheStepsItFinds)
{
    QmJob* j = makeJob(4, {3}, 0);
    Step* st = stepOf(j, 0);
    // A vacated step returns to Idle only if it is restartable; without the flag the final check
    // for state 0 would not describe this case.
    st->stepVars().checkpoint_flags |= QV_STEPVARS_RESTARTABLE;
    Vector<string>* ids = new Vector<string>;
    // The list is allocated on the heap because the called function frees it; the test must not
    // touch ids after the call.
    ids->insert(st->id());
    ids->insert(string("node1.99.0"));
    clearOut();
    // Called directly instead of being started as a thread, so its effects are complete on return
    // and no waiting is needed.
    QmDaemon::forceVacatesThread(ids, nullptr);
    EXPECT_NE(out().find("Found corresponding ScheddStep for node1.4.0."), std::string::npos) << out();
    EXPECT_NE(out().find("Could not find corresponding ScheddStep for node1.99.0."), std::string::npos) << out();
    EXPECT_NE(out().find("QV: Step node1.4.0: state change IDLE(old)->RUNNING(cur)->VACATE_PENDING(new)"),
              std::string::npos)
        << out();
    EXPECT_EQ(st->state, 0);
}

// What a coscheduled partner's thread does by the partner's state: a removed partner (13)
// also takes Idle, Reject Pending and Vacate Pending steps, a rejected or vacated one (15)
// only steps on their way to running or running; ended steps are left alone.
TEST_F(Termination, ACoscheduledPartnerIsRemovedOrVacatedByItsState)
{
    struct Case {
        int state, code;
        const char* action;   // "" nothing, "removed", "vacated"
    } cases[] = {
        {0, 13, "removed"}, {0, 15, ""},        {3, 13, "removed"}, {3, 15, "vacated"}, {1, 15, "vacated"},
        {5, 13, "removed"}, {5, 15, ""},        {7, 13, "removed"}, {20, 15, "vacated"}, {8, 13, ""},
        {10, 15, ""},
    };
    // Raised before each use, so the cases run on node1.41, node1.42 and so on. All these jobs
    // stay alive until TearDown and need distinct ids.
    int key = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state) + " code " + std::to_string(c.code));
        // A second step that runs on: the job does not end under the test.
        QmJob* j = makeJob(++key, {c.state, 3}, QV_STEP_FLAG_COSCHEDULE);
        Step* st = stepOf(j, 0);
        st->stepVars().checkpoint_flags |= QV_STEPVARS_RESTARTABLE;
        // The reference is taken under the name of the function that normally starts the thread,
        // because the thread function gives it back. That is why the test does not release ss
        // itself.
        ScheddStep* ss = d().findStep(st->id(), "void QmDaemon::terminateCoscheduleSteps(ScheddStep*, Status::state_code)");
        ASSERT_NE(ss, nullptr);
        clearOut();
        // The code is passed as a heap integer that the called function takes over, as it does the
        // step reference; neither is freed here.
        QmDaemon::terminateCoscheduleStepThread(ss, new int(c.code));
        std::string a = c.action;
        EXPECT_EQ(countText(out(), " is being removed because a coschedule step was removed"), a == "removed" ? 1 : 0)
            << out();
        EXPECT_EQ(countText(out(), " is being vacated because a coschedule step was rejected or vacated"),
                  a == "vacated" ? 1 : 0)
            << out();
        // Without machines the removal ends at once; a vacated restartable step is Idle again.
        EXPECT_EQ(st->state, a == "removed" ? 10 : a == "vacated" ? 0 : c.state);
    }
}

// The timer has to be stopped before the job leaves ScheddJobTree. The replaced heartbeat action
// looks the job up on each beat, so a beat that came too late would be counted.
TEST_F(Termination, DeletingAJobStopsItsHeartbeatFirst)
{
    QmJob* j = makeJob(3, {8});
    string id = j->id;
    ScheddJob* sj = d().findJob(id);
    ASSERT_NE(sj, nullptr);
    // Static, because the action is a lambda without captures, and atomic, because beats arrive
    // from another thread while the test reads the counters.
    static std::atomic<int> beats{0};
    static std::atomic<int> beatsOutsideTree{0};
    // Statics keep their values when the test is repeated in one process, so they are cleared at
    // the start.
    beats = 0;
    beatsOutsideTree = 0;
    HeartbeatTimer::heartbeatAction = [](HeartbeatTimer* t) {
        beats++;
        string jid = t->job->jobId();
        if (QmDaemon::theQmDaemon->ScheddJobTree.find(jid.data()) == nullptr)
            beatsOutsideTree++;
    };
    if (sj->heartbeatTimer == nullptr)
        sj->heartbeatTimer = new HeartbeatTimer(sj);
    sj->heartbeatTimer->heartbeat = 1;
    sj->heartbeatTimer->update_interval(5);
    // Waiting for a first beat proves that the timer is really running when the job is deleted;
    // otherwise the later checks would hold trivially.
    ASSERT_TRUE(qvtest::waitFor([] { return beats > 0; }));
    d().deleteJob(j);
    int after = beats;
    // The test's reference on sj keeps the object and its timer readable after deleteJob; it is
    // given back in the last line.
    EXPECT_EQ(sj->heartbeatTimer->interval(), 0);
    // Gives a timer that was still running the time to beat again, which would raise the count
    // above the saved value.
    usleep(50000);
    EXPECT_EQ(beats, after);
    EXPECT_EQ(beatsOutsideTree, 0);
    EXPECT_EQ(d().findJob(id), nullptr);
    // The action is shared by all heartbeat timers, so it is cleared for the tests that follow.
    HeartbeatTimer::heartbeatAction = nullptr;
    sj->relRefTraced("test");
}

// Two jobs with ended steps differ in the second argument of terminateJob. With 0 the history file
// does not grow, with 1 it gains one record for each of the two steps.
TEST_F(Termination, TerminatingWithoutHistoryWritesNoRecord)
{
    d().accounting_flags = 1;
    d().history_file = tree_.sub("spool/history").c_str();
    qm_renew_history_files(&d());
    ASSERT_NE(d().jobHistoryFile, nullptr);
    QmJob* quiet = makeJob(4, {8, 10});
    QmJob* written = makeJob(5, {8, 13});
    for (QmJob* j : {quiet, written})
        for (int i = 0; i < 2; i++)
            stepOf(j, i)->history_written = 0;
    // History counts are compared with this starting value, so the check is about growth and not
    // about the file's total.
    int before = countRecords(tree_.sub("spool/history"));
    EXPECT_EQ(d().terminateJob(quiet, 0), 0);
    EXPECT_EQ(countRecords(tree_.sub("spool/history")), before);
    EXPECT_EQ(d().terminateJob(written, 1), 0);
    EXPECT_EQ(countRecords(tree_.sub("spool/history")), before + 2);
    EXPECT_EQ(stepOf(written, 1)->history_written, 1);
    std::string body;
    // Leaving out the history does not keep the job: its record is gone from the queue all the
    // same.
    EXPECT_EQ(queue_->fetchJob(4, body), JobQueue::RECORD_MISSING);
}

TEST_F(Termination, AHistoryFileRemovedBetweenAppendsIsCreatedAgain)
{
    d().accounting_flags = 1;
    std::string path = tree_.sub("spool/history");
    d().history_file = path.c_str();
    qm_renew_history_files(&d());
    QmJob* j = makeJob(6, {8, 8}, 0, false);
    d().jobHistoryFile->append(stepOf(j, 0));
    ASSERT_EQ(countRecords(path), 1);
    ASSERT_EQ(unlink(path.c_str()), 0);
    clearOut();
    d().jobHistoryFile->append(stepOf(j, 1));
    // One record and not two, since the first went away with the removed file and only the second
    // append is in the new one.
    EXPECT_EQ(countRecords(path), 1);
    EXPECT_EQ(countText(out(), "2512-031 Cannot change mode on file " + path + " to 660."), 1) << out();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(stepOf(j, 1)->history_written, 1);
    // Creating the file again does not count as a failure: accounting stays on and no mail is
    // sent.
    EXPECT_EQ(d().accounting_flags & 1, 1);
    EXPECT_EQ(mails().size(), 0u);
    // Neither D_ACCOUNT nor D_ACCOUNT_DETAIL: no usage lines.
    EXPECT_EQ(out().find("Job Step Id:"), std::string::npos);
}

// The history path is never followed through a link: the append fails, the link's target
// stays as it was.
TEST_F(Termination, AHistoryPathThatIsALinkIsRefused)
{
    d().accounting_flags = 1;
    std::string target = tree_.writeFile("elsewhere", "keep\n");
    std::string path = tree_.sub("spool/history");
    // The link is in place before the history file is set up, so the append has to deal with it
    // when opening the path.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    d().history_file = path.c_str();
    qm_renew_history_files(&d());
    QmJob* j = makeJob(8, {8}, 0, false);
    d().jobHistoryFile->append(stepOf(j, 0));
    EXPECT_EQ(qvtest::readFile(target), "keep\n");
    // On Linux 40 is ELOOP, the error open gives for a symbolic link when it is told not to follow
    // one.
    EXPECT_NE(out().find("Cannot open history file " + path + ". errno = 40"), std::string::npos) << out();
    // A failed open is handled like a failed write: the job history bit is cleared, the step stays
    // unmarked, and one mail goes out.
    EXPECT_EQ(d().accounting_flags & 1, 0);
    EXPECT_EQ(stepOf(j, 0)->history_written, 0);
    EXPECT_EQ(mails().size(), 1u);
}

TEST_F(Termination, AJobHistoryWriteErrorSwitchesAccountingOffAndMailsOnce)
{
    // Both bits are on so that the test can show that a job history failure clears 1 and leaves 8
    // alone.
    d().accounting_flags = 1 | 8;
    std::string path = tree_.sub("spool/history");
    d().history_file = path.c_str();
    qm_renew_history_files(&d());
    QmJob* j = makeJob(7, {8}, 0, false);
    std::string env(20000, 'e');
    stepOf(j, 0)->stepVars().environment = env.c_str();
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    // By default this signal ends the process when a write passes the size limit. Ignored, it lets
    // the write fail with an error that append can report.
    signal(SIGXFSZ, SIG_IGN);
    // The history file stands at the size limit; the mail (a new, small file) is below it.
    tree_.writeFile("spool/history", std::string(4000, 'x'));
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the saved value can be put back
    // without privileges. The file already holds 4000 bytes, so not one more fits.
    small.rlim_cur = 4000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    clearOut();
    d().jobHistoryFile->append(stepOf(j, 0));
    // Lifted before the checks, so that nothing after the append runs under the small limit.
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(d().accounting_flags & 1, 0);
    EXPECT_EQ(d().accounting_flags & 8, 8);
    EXPECT_EQ(stepOf(j, 0)->history_written, 0);
    EXPECT_NE(out().find("Writing node1.7[job7] to history file FAILED, errno = "), std::string::npos) << out();
    EXPECT_EQ(mails().size(), 1u);
}

TEST_F(Termination, AReservationGetsOneLinePerOccurrenceAndAFailedLineDoesNotStopTheNext)
{
    d().accounting_flags = 8;
    std::string path = tree_.sub("spool/reservation_history");
    d().reservation_history_file = path.c_str();
    qm_renew_history_files(&d());
    ASSERT_NE(d().reservationHistoryFile, nullptr);
    Reservation* r = new Reservation();
    r->get_ref("test");
    r->id = "node1.7.r";
    r->owner = "alice";
    r->recurring = 1;
    r->schedule = "0 * * * *";
    Reservation* first = new Reservation();
    first->id = "node1.7.r.2";
    first->owner = "bob";
    // Occurrence 2 has an object of its own with another owner, occurrence 3 has none. The line
    // for 2 therefore shows bob and the id node1.7.r.2, and the line for 3 falls back to the
    // reservation itself, with alice and node1.7.r.
    r->setFirstOccurrence(first);
    r->occurrences_to_record.insert(2);
    r->occurrences_to_record.insert(3);
    d().reservationHistoryFile->append(r);
    std::string text = qvtest::readFile(path);
    EXPECT_EQ(text.rfind("node1.7.r.2!2!bob!", 0), 0u) << text;
    size_t second = text.find("\nnode1.7.r!3!alice!");
    EXPECT_NE(second, std::string::npos) << text;
    EXPECT_EQ(countText(text, "\n"), 2);
    EXPECT_EQ(mails().size(), 0u);

    // The first write fails: the second line is still written, bit 3 goes off, one mail.
    static int calls;
    calls = 0;
    // Only the first call fails, with ENOSPC, which is 28 on Linux; later calls go to the real
    // write. The lambda captures nothing, hence the static counter.
    qm_history_write = [](int fd, const void* b, size_t n) -> ssize_t {
        if (calls++ == 0) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, b, n);
    };
    // The first append left occurrences 2 and 3 in the list, so this one tries both again. The
    // line for 2 is lost and the line for 3 is written, which makes 2 + 1 = 3 lines in the file.
    d().reservationHistoryFile->append(r);
    qm_history_write = &::write;
    std::string now = qvtest::readFile(path);
    EXPECT_EQ(countText(now, "\n"), 3) << now;
    // Cutting off the earlier text leaves just what this append added, which must begin with the
    // line for occurrence 3.
    EXPECT_EQ(now.substr(text.size()).rfind("node1.7.r!3!alice!", 0), 0u) << now;
    EXPECT_EQ(d().accounting_flags & 8, 0);
    EXPECT_NE(out().find("RES: Writing node1.7.r to reservation history file FAILED, errno = 28."), std::string::npos);
    EXPECT_EQ(mails().size(), 1u);
    r->rel_ref("test");
}

TEST(HistoryHelpers, PermissionsRouteSelectionAndReservationIds)
{
    struct Perm {
        const char* setting;
        int mode;
    } perms[] = {{"", 0660}, {"640", 0640}, {"0777", 0666}, {"4755", 0644}, {"rw", 0660}, {"9", 0660}};
    // The setting is read as octal and reduced to read and write bits: 0777 becomes 0666, and 4755
    // loses its set-user-ID and execute bits and becomes 0644. Empty text, letters or a digit that
    // is not octal give 0660.
    for (const Perm& p : perms)
        EXPECT_EQ(qm_history_permission(p.setting), p.mode) << p.setting;

    // A transaction for one step id lets the job through and, among the steps, only the one with
    // that id. A null element is refused.
    HistoryFileTransaction t(string("node1.5.1"));
    Step* mine = Step::allocate();
    mine->step_id = "node1.5.1";
    Step* other = Step::allocate();
    other->step_id = "node1.5.0";
    Job* job = Job::allocate();
    EXPECT_EQ(t.enableRoute(nullptr), 0);
    EXPECT_EQ(t.enableRoute(mine), 1);
    EXPECT_EQ(t.enableRoute(other), 0);
    EXPECT_EQ(t.enableRoute(job), 1);
    Element::discard(mine);
    Element::discard(other);
    Element::discard(job);

    struct Cut {
        const char* id;
        const char* base;
        int occurrence;
    } cuts[] = {{"h.7.r", "h.7.r", -1}, {"h.7.r.2", "h.7.r", 2}, {"h.7", "h.7", -1}, {"h.7.r.x", "h.7.r.x", -1}};
    // Only a number after the ".r" part is cut off as an occurrence. In other cases the id comes
    // back whole with -1; o starts at 0, so the -1 must have been set by the call.
    for (const Cut& c : cuts) {
        int o = 0;
        EXPECT_EQ(std::string(cut_occurrence_id(string(c.id), o).data()), c.base) << c.id;
        EXPECT_EQ(o, c.occurrence) << c.id;
    }
    int loc = 0;
    EXPECT_EQ(std::string(qm_occurrence_reservation_id(string("h.7.r"), 5, loc).data()), "h.7.r.5");
    // The position reported is that of the "r" counted from 0: in "h.7.r" it is 4.
    EXPECT_EQ(loc, 4);
    // An occurrence number already in the id is replaced, not extended, so 2 gives way to 5.
    EXPECT_EQ(std::string(qm_occurrence_reservation_id(string("h.7.r.2"), 5, loc).data()), "h.7.r.5");
}

TEST(HistoryHelpers, RecurringSchedulesNameTheirNextOccurrence)
{
    struct tm base = {};
    base.tm_year = 2026 - 1900;
    base.tm_mon = 0;
    base.tm_mday = 5;   // a Monday
    base.tm_hour = 10;
    base.tm_min = 17;
    // Lets mktime work out whether daylight saving time applies. Base and result both use local
    // time, so the expected hours do not depend on the machine's time zone.
    base.tm_isdst = -1;
    time_t t = mktime(&base);
    struct Case {
        const char* text;
        int day, hour, min;   // of the next occurrence; day 0: none (invalid)
    } cases[] = {{"0 * * * *", 5, 11, 0}, {"*/15 * * * *", 5, 10, 30}, {"30 9 * * *", 6, 9, 30},
                 {"0 0 1 * *", 1, 0, 0},  {"0 12 * * 3", 7, 12, 0},    {"0 10-11 * * *", 5, 11, 0},
                 {"61 * * * *", 0, 0, 0}, {"* * *", 0, 0, 0}};
    for (const Case& c : cases) {
        RecurringSchedule s{string(c.text)};
        time_t n = s.nextOccurrence(t);
        // Minute 61 is out of range and "* * *" has too few fields. Both must be reported as
        // invalid and give -1, which localtime_r should not be asked to convert.
        if (c.day == 0) {
            EXPECT_FALSE(s.valid()) << c.text;
            EXPECT_EQ(n, -1) << c.text;
            continue;
        }
        struct tm got;
        localtime_r(&n, &got);
        EXPECT_EQ(got.tm_mday, c.day) << c.text;
        EXPECT_EQ(got.tm_hour, c.hour) << c.text;
        EXPECT_EQ(got.tm_min, c.min) << c.text;
    }
}

}  // namespace
