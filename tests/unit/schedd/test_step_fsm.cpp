// The step state machine in the process: the refused per-machine changes, every handler row
// for batch and interactive steps, requeueing to the same state, completion's energy sum and
// its history record, the reject limit, the vacate's hold mark, and the central manager's
// machine-failure notice.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <ctime>
#include <string>
#include <vector>

#include "history_file.h"
#include "inbound_transactions.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/printer.h"
#include "qvapi/job_queue.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "qvtest/capture_printer.h"
#include "qvtest/schedd_daemon_test.h"
#include "qvtest/support.h"
#include "qvtest/text_counts.h"
#include "schedd_step.h"
#include "step_fsm.h"

namespace {

using qvtest::countText;
using qvtest::countRecords;

std::vector<std::string> g_commands;

int record_command(const string& id, int command, Vector<string>& nodes, int)
{
    std::string line = std::string(id.data()) + " " + std::to_string(command);
    for (int i = 0; i < nodes.size(); i++)
        line += std::string(" ") + nodes[i].data();
    g_commands.push_back(line);
    return 1;
}

// The step's machines stay waiting for the order.
int record_commands(QmDaemon*, ScheddStep* ss, int command)
{
    g_commands.push_back(std::string(ss->id()) + " order " + std::to_string(command));
    return 0;
}

class StepFsm : public qvtest::ScheddDaemonTest {
protected:
    void SetUp() override
    {
        capture(D_ALWAYS | D_SCHEDD | D_FULLDEBUG);
        d().host_name = "node1";
        d().accounting_flags = 0;
        d().jobQueue = nullptr;
        d().runState = 0;
        g_commands.clear();
        qm_fsm_job_cmd_sender = &record_command;
        qm_fsm_commands_sender = &record_commands;
    }
    void TearDown() override
    {
        for (ScheddStep* ss : steps_) {
            d().dequeueStep(ss);
            ss->unqueueFromMachines();
            ss->rel_stepRef("test");
        }
        steps_.clear();
        for (QmJob* j : jobs_)
            j->rel_ref("test");
        jobs_.clear();
        qm_delete_history_files(&d());
        d().jobQueue = nullptr;
        delete queue_;
        queue_ = nullptr;
        d().accounting_flags = 0;
        Printer::setDefPrinter(nullptr);
    }

    // A step in state, of a batch (or interactive) job, on machines m1, m2, ... in the given
    // per-machine states, each status carrying the message "trouble on mN\n".
    ScheddStep* makeStep(int state, bool interactive, const std::vector<int>& machineStates, int type = 0)
    {
        QmJob* j = static_cast<QmJob*>(Job::allocate());
        j->get_ref("test");
        j->id = ("node1." + std::to_string(++made_)).c_str();
        j->owner = "alice";
        j->number = j->queue_key = made_;
        j->schedd_host = j->submit_host = "node1";
        j->job_type = interactive ? 1 : 0;
        QmStep* st = static_cast<QmStep*>(Step::allocate());
        st->step_id = (std::string(j->id.data()) + ".0").c_str();
        st->number = 0;
        st->state = st->recorded_state = state;
        st->job_type = type;
        st->dispatch_time = 1700000000;
        j->addStep(st);
        for (size_t i = 0; i < machineStates.size(); i++) {
            std::string name = "m" + std::to_string(i + 1);
            Element* k = Element::allocate_string(string(name.c_str()));
            QvMachine* m = QvMachine::allocate(*k);
            Element::discard(k);
            Status* s = st->addMachine(m, machineStates[i]);
            s->message = ("trouble on " + name + "\n").c_str();
        }
        ScheddStep* ss = new ScheddStep(st);
        ss->get_stepRef("test");
        d().setStepCounts(ss);   // counted as the trees count it; TearDown takes it out again
        jobs_.push_back(j);
        steps_.push_back(ss);
        return ss;
    }
    static Status* machine(ScheddStep* ss, int i) { return ss->statusOf(ss->machines[i]); }

    qvtest::TempTree tree_{"step-fsm"};
    JobQueue* queue_ = nullptr;
    std::vector<QmJob*> jobs_;
    std::vector<ScheddStep*> steps_;
    int made_ = 0;
};


TEST(FsmCheck, OnlyAPreemptedMachineOfAPreemptPendingStepRefusesRunningReports)
{
    int refused = 0;
    for (int step = 0; step <= 22; step++)
        for (int current = 0; current <= 20; current++)
            for (int received = 0; received <= 20; received++) {
                bool expected = !(step == 21 && current == 18 && (received == 3 || received == 4));
                EXPECT_EQ(fsmCheck(step, current, received), expected ? 1 : 0)
                    << step << " " << current << " " << received;
                refused += fsmCheck(step, current, received) == 0;
            }
    EXPECT_EQ(refused, 2);
}

// What a report does to a one-machine serial step: the step's state and the machine's state
// afterwards (-1: unchanged), the action started ("" none; "complete" the step completed and
// its startd got job command 17), and whether the machine's messages became the step's.
struct Outcome {
    int step;
    int machine;
    const char* action;
    bool msgs;
};
struct Row {
    int state;
    std::vector<int> received;
    Outcome batch;
    Outcome interactive;
};

const Outcome kNothing{-1, -1, "", false};
const Outcome kComplete{8, 11, "complete", false};
const Outcome kRemove13{-1, 13, "removeStep", false};
const Outcome kRemove13Msgs{-1, 13, "removeStep", true};
const Outcome kRemoveMsgs{-1, -1, "removeStep", true};

// The shared columns: 12 rejected, 13 removed, 14 failed, 15 vacated, 16 ended.
std::vector<Row> shared(int state)
{
    return {
        {state, {12}, {5, 0, "rejectStep", false}, kRemove13Msgs},
        {state, {13}, kRemove13, kRemove13Msgs},
        {state, {14}, {-1, -1, "vacateStep", false}, kRemoveMsgs},
        {state, {15}, {-1, 0, "vacateStep", false}, kRemove13Msgs},
        {state, {16}, kRemove13, kRemove13},
    };
}

std::vector<Row> handlerRows()
{
    std::vector<Row> rows = {
        // Idle and Unexpanded: the machine is left alone.
        {0, {12, 15}, kNothing, {-1, -1, "removeStep", false}},
        {0, {13}, {-1, -1, "removeStep", false}, {-1, -1, "removeStep", false}},
        {15, {12, 15}, kNothing, {-1, -1, "removeStep", false}},
        {15, {13}, {-1, -1, "removeStep", false}, {-1, -1, "removeStep", false}},
        // Pending: set up starts (batch) or runs (interactive) the step; running reports go
        // through Starting.
        {1, {2}, {2, 2, "", false}, {3, 2, "", false}},
        {1, {3, 4}, {3, 4, "", false}, {-1, 4, "", false}},
        {1, {11}, kComplete, kComplete},
        {2, {3, 4}, {3, 4, "", false}, {-1, 4, "", false}},
        {2, {11}, kComplete, kComplete},
        {3, {11}, kComplete, kComplete},
        {4, {11}, kComplete, kComplete},
        // Reject Pending.
        {5, {11}, {-1, 0, "rejectStep", false}, {-1, 0, "rejectStep", false}},
        {5, {1, 2, 3, 4, 18}, {-1, -1, "rejectStep", false}, {-1, -1, "rejectStep", false}},
        {5, {12, 15}, {-1, 0, "rejectStep", false}, kRemove13Msgs},
        {5, {13, 16}, kRemove13, kRemove13},
        {5, {14}, {-1, -1, "rejectStep", false}, kRemoveMsgs},
        // Remove Pending.
        {6, {11, 12, 13, 15, 16}, kRemove13, kRemove13},
        {6, {1, 2, 3, 4, 14, 18}, {-1, -1, "removeStep", false}, {-1, -1, "removeStep", false}},
        // Vacate Pending.
        {7, {11, 12, 15}, {-1, 0, "vacateStep", false}, kRemove13Msgs},
        {7, {13, 16}, kRemove13, kRemove13},
        {7, {14}, {-1, -1, "vacateStep", false}, kRemoveMsgs},
        {7, {1, 2, 3, 4, 18}, {-1, -1, "vacateStep", false}, {-1, -1, "vacateStep", false}},
        // Preempted, Preempt Pending, Resume Pending.
        {20, {1}, {22, 1, "", false}, {22, 1, "", false}},
        {20, {2}, {22, 2, "", false}, {22, 2, "", false}},
        {20, {3, 4}, {3, 4, "", false}, {3, 4, "", false}},   // resumed at once
        {20, {11}, kComplete, kComplete},
        {21, {2}, {-1, 2, "", false}, kNothing},
        {21, {11}, kComplete, kComplete},
        {21, {18}, {20, 18, "", false}, {20, 18, "", false}},
        {22, {1}, {1, 1, "", false}, {1, 1, "", false}},       // started again
        {22, {2}, {2, 2, "", false}, {3, 2, "", false}},
        {22, {3, 4}, {3, 4, "", false}, {3, 4, "", false}},
        {22, {11}, kComplete, kComplete},
        // A Running step's machine that ended: "Quorvane" joins the messages (checked below).
        {3, {16}, kRemove13, kRemove13},
    };
    for (int state : {1, 2, 3, 4, 20, 21, 22})
        for (const Row& r : shared(state))
            if (!(state == 3 && r.received[0] == 16))
                rows.push_back(r);
    return rows;
}

TEST_F(StepFsm, EveryHandlerRowForBatchAndInteractiveSteps)
{
    std::vector<Row> rows = handlerRows();
    // Every (step state, received) pair that no row lists does nothing.
    const int states[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 20, 21, 22};
    const int codes[] = {1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 16, 17, 18};
    for (int state : states)
        for (int code : codes) {
            bool listed = false;
            for (const Row& r : rows)
                for (int c : r.received)
                    listed = listed || (r.state == state && c == code);
            if (!listed)
                rows.push_back({state, {code}, kNothing, kNothing});
        }
    for (const Row& r : rows)
        for (int code : r.received)
            for (bool I : {false, true}) {
                const Outcome& want = I ? r.interactive : r.batch;
                SCOPED_TRACE("step state " + std::to_string(r.state) + " received " + std::to_string(code) +
                             (I ? " interactive" : " batch"));
                // As after Status::update: the machine holds the received state.
                ScheddStep* ss = makeStep(r.state, I, {code});
                sink_->clear();
                g_commands.clear();
                EXPECT_EQ(d().updateJobStatus(ss, code, 0), 1);
                std::string action = want.action;
                // A removal leaves the step Remove Pending with the remove order (53) out.
                // A vacate leaves it Vacate Pending; both it and a reject order the machines
                // that still hold the step to vacate it (56).
                int wantStep = action == "removeStep"   ? 6
                               : action == "vacateStep" ? 7
                               : want.step < 0          ? r.state
                                                        : want.step;
                EXPECT_EQ(ss->step->state, wantStep);
                if (want.step != 8)
                    EXPECT_EQ(machine(ss, 0)->state, want.machine < 0 ? code : want.machine);
                if (action == "complete")
                    EXPECT_EQ(g_commands, std::vector<std::string>{std::string(ss->id()) + " 17 m1"});
                else if (action == "removeStep")
                    EXPECT_EQ(g_commands, std::vector<std::string>{std::string(ss->id()) + " order 53"});
                else if (action == "rejectStep" || action == "vacateStep")
                    EXPECT_EQ(g_commands, std::vector<std::string>{std::string(ss->id()) + " order 56"});
                else
                    EXPECT_TRUE(g_commands.empty());
                std::string msgs = ss->step->message_text.data();
                EXPECT_EQ(msgs.find("trouble on m1") != std::string::npos, want.msgs) << msgs;
                if (r.state == 3 && code == 16)
                    EXPECT_EQ(msgs, "Quorvane");
            }
}

TEST_F(StepFsm, ParallelStepWaitsInCompletePendingForItsOtherMachines)
{
    ScheddStep* ss = makeStep(3, false, {11, 4, 0}, 1);
    d().updateJobStatus(ss, 11, 0);
    EXPECT_EQ(ss->step->state, 4);
    EXPECT_NE(out().find("handleCompletion: Send CompleteJobCmd for step " + std::string(ss->id()) + " to 2 machines."),
              std::string::npos);
    // The machine that never got the step counts as completed; m2 still runs.
    EXPECT_EQ(machine(ss, 2)->state, 11);
    EXPECT_EQ(g_commands, std::vector<std::string>{std::string(ss->id()) + " order 89"});
    g_commands.clear();
    machine(ss, 1)->state = 11;
    d().updateJobStatus(ss, 11, 1);
    EXPECT_EQ(ss->step->state, 8);
    EXPECT_EQ(g_commands, std::vector<std::string>{std::string(ss->id()) + " 17 m1 m2 m3"});
    EXPECT_NE(out().find("->RUNNING(cur)->COMPLETE_PENDING(new)"), std::string::npos) << out();
    EXPECT_NE(out().find("->COMPLETE_PENDING(cur)->COMPLETED(new)"), std::string::npos) << out();
}

TEST_F(StepFsm, CompletionTakesTheMastersWaitStatusAndSumsEnergyWithAMissingStatusAsZero)
{
    ScheddStep* ss = makeStep(3, false, {3, 3});
    machine(ss, 0)->energy = 1.5;
    machine(ss, 0)->exit_status = 768;
    machine(ss, 1)->energy = 0.25;
    // m2's status is gone from the step's machine list.
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    ss->step->machines.associations.next(cur);
    auto* second = ss->step->machines.associations.next(cur);
    Status* gone = second->attribute;
    second->attribute = nullptr;
    machine(ss, 0)->state = 11;
    d().updateJobStatus(ss, 11, 0);
    // A serial step with a missing status on its second machine does not complete.
    EXPECT_EQ(ss->step->state, 3);
    d().completeStep(ss, 8);
    EXPECT_EQ(ss->step->completion_code, 768);
    EXPECT_DOUBLE_EQ(ss->step->energy_used, 1.5);
    EXPECT_NE(out().find("ENERGY: [1] status = (nil), power = 0.000000"), std::string::npos) << out();
    EXPECT_NE(out().find("ENERGY: step: " + std::string(ss->id()) + ", power = 1.500000"), std::string::npos);
    second->attribute = gone;
}

TEST_F(StepFsm, RequeueToTheSameStateLogsNothingKeepsTheTimeAndRecounts)
{
    ScheddStep* ss = makeStep(1, false, {1});
    ss->step->state_change_time = 1000;
    int pending = d().pending_steps;
    d().requeueStep(ss, 1);
    EXPECT_EQ(out().find("state change"), std::string::npos) << out();
    EXPECT_EQ(ss->step->state_change_time, 1000);
    EXPECT_EQ(d().pending_steps, pending);
    d().requeueStep(ss, 5);
    EXPECT_EQ(d().pending_steps, pending - 1);
    EXPECT_EQ(ss->reject_count, 1);
    EXPECT_GE(ss->step->state_change_time, static_cast<int>(time(nullptr)) - 5);
    d().requeueStep(ss, 5);
    EXPECT_EQ(ss->reject_count, 2);
    EXPECT_EQ(countText(out(), "state change"), 1);
}

// resumeStep after the startds reported on a resume: every machine Set Up or Running
// Confirmed resumes the step, every machine Pending or Set Up starts it again, a mix of the
// two changes nothing; the preempted time grows by the seconds since the preempt, not when
// the clock went backwards.
TEST_F(StepFsm, ResumeStepResumesRestartsOrWaits)
{
    struct Case {
        std::vector<int> machines;
        int step;   // the step's state afterwards
    };
    // Started again: Pending, and Starting at once when every machine is set up already.
    const Case cases[] = {{{2, 4}, 3}, {{4, 4}, 3}, {{1, 2}, 1}, {{2, 2}, 2}, {{1, 4}, 22}, {{4, 18}, 22}};
    for (const Case& c : cases) {
        ScheddStep* ss = makeStep(22, false, c.machines, 1);
        SCOPED_TRACE(std::to_string(c.machines[0]) + " " + std::to_string(c.machines[1]));
        int now = static_cast<int>(time(nullptr));
        ss->step->preempt_time = now - 100;
        ss->step->preempted_time = 7;
        d().resumeStep(ss);
        EXPECT_EQ(ss->step->state, c.step) << out();
        if (c.step == 22)
            EXPECT_EQ(ss->step->preempted_time, 7);
        else
            EXPECT_GE(ss->step->preempted_time, 107);
    }
    ScheddStep* back = makeStep(22, false, {4});
    back->step->preempt_time = static_cast<int>(time(nullptr)) + 1000;
    d().resumeStep(back);
    EXPECT_EQ(back->step->state, 3);
    EXPECT_EQ(back->step->preempted_time, 0);
}

// requeueStepFlags: the hold bits give the hold type and the held count follows a hold and a
// release (the count takes the hold types 1 and 2, not a step on both holds).
TEST_F(StepFsm, HoldBitsDecideTheHoldTypeAndTheHeldCount)
{
    struct Case {
        int flags;
        int type;
    };
    const Case cases[] = {{0x10, 1}, {0x8, 2}, {0x18, 3}, {0x2, 2}, {0x8000, 2}, {0x40000, 0}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ScheddStep* ss = makeStep(0, false, {});
        int held = d().held_steps;
        d().requeueStepFlags(ss, c.flags, 11, 22, 33);
        EXPECT_EQ(ss->step->hold_type, c.type);
        EXPECT_EQ(d().held_steps, held + (c.type == 1 || c.type == 2 ? 1 : 0));
        EXPECT_EQ(ss->step->user_hold_time + ss->step->last_hold_time + ss->step->last_system_hold_time, 66);
        d().requeueStepFlags(ss, 0, 0, 0, 0);
        EXPECT_EQ(d().held_steps, held);
    }
}

TEST_F(StepFsm, BackToIdleDropsDispatchDataAndMachines)
{
    ScheddStep* ss = makeStep(1, false, {1, 1});
    ss->step->start_time = 5;
    ss->step->flags |= 0x40000;
    d().requeueStep(ss, 0);
    EXPECT_EQ(ss->step->machineCount(), 0);
    EXPECT_EQ(ss->machineCount(), 0);
    EXPECT_EQ(ss->step->dispatch_time, 0);
    EXPECT_EQ(ss->step->start_time, 0);
    EXPECT_EQ(ss->step->flags & 0x40000, 0);
    // A report for the machine that went is no longer taken.
    d().updateJobStatus(ss, 2, 0);
    EXPECT_EQ(ss->step->state, 0);
}

TEST_F(StepFsm, AStepAlreadyInTheHistoryIsNotAppendedAgain)
{
    std::string path = tree_.sub("history");
    d().accounting_flags = 1;
    d().history_file = path.c_str();
    qm_renew_history_files(&d());
    ASSERT_NE(d().jobHistoryFile, nullptr);
    queue_ = new JobQueue(tree_.sub("job_queue").c_str(), O_RDWR | O_CREAT, 0660,
                          static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
    d().jobQueue = queue_;
    ScheddStep* once = makeStep(3, false, {11});
    ScheddStep* again = makeStep(3, false, {11});
    again->step->history_written = 1;
    for (ScheddStep* ss : {once, again})
        ASSERT_EQ(queue_->store(ss->step->job(), 1), 0);
    d().completeStep(once, 8);
    d().completeStep(again, 8);
    EXPECT_EQ(countRecords(path), 1);
    EXPECT_EQ(once->step->history_written, 1);
}

TEST_F(StepFsm, DrainEndsWithTheReportThatEndsTheLastActiveStep)
{
    d().running_steps = d().pending_steps = d().starting_steps = d().remove_pending_steps = 0;
    ScheddStep* ss = makeStep(3, false, {3});
    d().runState = 2;
    d().updateJobStatus(ss, 5, 0);   // nothing ends: still draining
    EXPECT_EQ(d().runState, 2);
    machine(ss, 0)->state = 11;
    d().updateJobStatus(ss, 11, 0);
    EXPECT_EQ(ss->step->state, 8);
    EXPECT_EQ(d().runState, 1);
    d().runState = 0;
}

// Every machine has let go of the step: the return to Idle goes on.
int machines_free(QmDaemon*, ScheddStep* ss, int command)
{
    g_commands.push_back(std::string(ss->id()) + " order " + std::to_string(command));
    return 1;
}

// The reject limit: a rejected step whose machines are free goes back to Idle, is held at the
// limit (count back to 0) or cancelled there (Removed); a negative limit never acts, a limit
// of 0 acts at once.
TEST_F(StepFsm, TheRejectLimitHoldsOrCancels)
{
    struct Case {
        int limit, action, count;
        int state;        // the step's state afterwards
        bool held;
        int countAfter;
    } cases[] = {
        {-1, 0, 7, 0, false, 7}, {-1, 1, 7, 0, false, 7}, {0, 0, 0, 10, false, 0}, {0, 1, 0, 0, true, 0},
        {3, 1, 2, 0, false, 2},  {3, 1, 3, 0, true, 0},   {3, 0, 3, 10, false, 3}, {3, 0, 2, 0, false, 2},
    };
    qm_fsm_commands_sender = &machines_free;
    int limit = d().maxRejectCount, action = d().maxRejectAction;
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + " action " + std::to_string(c.action) + " count " +
                     std::to_string(c.count));
        d().maxRejectCount = c.limit;
        d().maxRejectAction = c.action;
        ScheddStep* ss = makeStep(5, false, {0});
        ss->reject_count = c.count;
        sink_->clear();
        d().rejectStep(ss, 0);
        std::string id = ss->id();
        EXPECT_EQ(ss->step->state, c.state) << out();
        EXPECT_EQ(ss->reject_count, c.countAfter);
        EXPECT_EQ(countText(out(), "REJECT_STEP: Step " + id + " put on hold because it has been rejected"),
                  c.held ? 1 : 0);
        EXPECT_EQ(countText(out(), "REJECT_STEP: Step " + id + " canceled because it has been rejected"),
                  c.state == 10 ? 1 : 0);
        EXPECT_EQ(countText(out(), "REJECT_STEP: Step " + id + " reject_count=" + std::to_string(c.count) +
                                       " rejected for this reason: "),
                  1);
        EXPECT_EQ(countText(out(), "\ttrouble on m1"), 1) << out();
        EXPECT_EQ(ss->rejectingMachine, c.state == 10 ? 0 : -1);
    }
    d().maxRejectCount = limit;
    d().maxRejectAction = action;
}

// A vacate with the hold bit 0x10 marks the step for the central manager; a step that is
// not restartable ends Removed; an Idle step without machines is removed at once without its
// end mail.
TEST_F(StepFsm, VacateHoldMarkNonRestartableAndIdleRemoval)
{
    qm_fsm_commands_sender = &machines_free;
    ScheddStep* held = makeStep(3, false, {0});
    held->step->stepVars().checkpoint_flags |= QV_STEPVARS_RESTARTABLE;
    held->step->flags |= 0x10;
    d().vacateStep(held);
    EXPECT_EQ(held->step->state, 0);
    EXPECT_EQ(held->vacateHold, 1);
    EXPECT_EQ(countText(out(), "Vacate and Hold step " + std::string(held->id())), 1);

    ScheddStep* plain = makeStep(3, false, {0});
    plain->step->stepVars().checkpoint_flags |= QV_STEPVARS_RESTARTABLE;
    d().vacateStep(plain);
    EXPECT_EQ(plain->step->state, 0);
    EXPECT_EQ(plain->vacateHold, 0);

    ScheddStep* once = makeStep(3, false, {0});
    d().vacateStep(once);
    EXPECT_EQ(once->step->state, 10);
    EXPECT_EQ(countText(out(), "COMPLETE_NONRESTARTABLE_JOB: Step " + std::string(once->id()) + " Completing."), 1);

    ScheddStep* idle = makeStep(0, false, {});
    d().doJobRemoveCommand(idle);
    EXPECT_EQ(idle->step->state, 10);
    EXPECT_NE(idle->flags & SS_FLAG_NO_END_MAIL, 0);
}

// MachineFailure's update of the statuses, driven without a stream.
class MachineFailureNotice : public StepFsm {
protected:
    int notice(ScheddStep* ss, const std::vector<std::string>& names)
    {
        MachineFailureInboundTransaction t(nullptr, nullptr);
        t.stepId = ss->stepId;
        for (const std::string& n : names)
            t.names.insert(string(n.c_str()));
        t.scheddStep = ss;
        int rc = t.updateStatusObjects();
        t.scheddStep = nullptr;
        return rc;
    }
};

TEST_F(MachineFailureNotice, UnknownMachinesAbortIdleOnesNeedNothingAFailedStoreUndoes)
{
    // The machine table: m1 and m2 are machines of this schedd.
    std::vector<QvMachine*> known;
    for (const char* n : {"m1", "m2"}) {
        Element* k = Element::allocate_string(string(n));
        known.push_back(QvMachine::allocate(*k));
        Element::discard(k);
    }
    ScheddStep* ss = makeStep(3, false, {3, 0});
    EXPECT_EQ(notice(ss, {"m1", "elsewhere"}), -1);
    EXPECT_EQ(machine(ss, 0)->state, 3);
    EXPECT_EQ(notice(ss, {"m2"}), -2);
    machine(ss, 1)->state = 11;
    EXPECT_EQ(notice(ss, {"m2"}), -2);
    // No job queue: the store fails and nothing stays changed.
    EXPECT_EQ(notice(ss, {"m1"}), 0);
    EXPECT_EQ(machine(ss, 0)->state, 3);
    EXPECT_TRUE(machine(ss, 0)->message.empty());
    queue_ = new JobQueue(tree_.sub("job_queue").c_str(), O_RDWR | O_CREAT, 0660,
                          static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
    d().jobQueue = queue_;
    ASSERT_EQ(queue_->store(ss->step->job(), 1), 0);
    EXPECT_EQ(notice(ss, {"m1", "m2"}), 1);
    Status* m1 = machine(ss, 0);
    EXPECT_EQ(m1->state, 14);
    EXPECT_EQ(m1->prev_state, 3);
    EXPECT_EQ(std::string(m1->message.data()),
              "The following machines failed while attempting to run the job step:\n\tm1\n\tm2\n");
    EXPECT_EQ(m1->message_level, 2);
    EXPECT_EQ(m1->new_message, 0);
    EXPECT_EQ(machine(ss, 1)->state, 11);
}

}  // namespace
