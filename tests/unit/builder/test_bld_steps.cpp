// The builder's step list against recording window hooks: adding, deleting, moving, the
// step-number prompt, a new job and clearing a step (released cleanly under LeakSanitizer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bld_model.h"
#include "qvtest/builder_recorder.h"

namespace {

// Runs the builder's commands on the global step list: First_Proc is its head, BuilderProcs the
// current step, Step_Num that step's position from 1 and Total_Num_Steps the length. Most checks
// go through walk(), which compares links and counters with the list itself, while the recorder
// keeps the dialogs, prompts and window calls a command causes.
class BuilderSteps : public ::testing::Test {
protected:
    void SetUp() override { new_job(); }
    void TearDown() override { bld_free_job(); }

    // Steps 1..n, step i running "/bin/stepi" with a cpu limit, the current one the last.
    void make_steps(int n)
    {
        // The new job already has its first step, so three steps take only two calls of BuildAdd.
        for (int i = 1; i <= n; i++) {
            if (i > 1)
                BuildAdd();
            std::string exe = "/bin/step" + std::to_string(i);
            cmdSetExecutable(exe.c_str());
            cmdSetCpuLimit("10");
        }
    }

    // The executables along the list, checking the links and the counters on the way.
    std::string walk()
    {
        std::string out;
        int n = 0, pos = 0;
        const BuildStepRecord* prev = nullptr;
        // The previous pointer is moved along with the step, so the first step must have a null
        // one and the others must point back to the step just visited.
        for (const BuildStepRecord* s = First_Proc; s != nullptr; prev = s, s = s->next) {
            EXPECT_EQ(s->previous, prev);
            n++;
            // The position stays 0 when the current step is not on the list, which then fails
            // against Step_Num.
            if (s == BuilderProcs)
                pos = n;
            // A step without an executable shows as "-", so "- /bin/step1" means an empty step in
            // front of step 1.
            out += s->p.executable != nullptr ? s->p.executable : "-";
            out += s->next != nullptr ? " " : "";
        }
        EXPECT_EQ(n, Total_Num_Steps);
        EXPECT_EQ(pos, Step_Num);
        return out;
    }

    qvtest::BuilderRecorder rec_;
};

TEST_F(BuilderSteps, DeletingTheOnlyStepLeavesAnEmptyStepOfItsType)
{
    cmdSetJobType(BLD_PARALLEL);
    cmdSetExecutable("/bin/date");
    // This only asks the question; the deletion itself waits in the recorded callback until the
    // test calls it.
    BuildDelete();
    ASSERT_EQ(rec_.dialogs.back(), "warning: Do you really want to delete this step?");
    ASSERT_NE(rec_.warningOk, nullptr);
    rec_.warningOk();
    EXPECT_EQ(walk(), "-");
    EXPECT_EQ(BuilderProcs->job_type_code, BLD_PARALLEL);
    BuildNum();
    EXPECT_EQ(rec_.dialogs.back(), "Currently displaying Step # 1");
}

// The job name and the script belong to the first step of the list, so deleting that step has to
// hand them on to its successor. Calling really_delete directly skips the question.
TEST_F(BuilderSteps, DeletingTheFirstStepMovesTheJobFields)
{
    make_steps(3);
    cmdSetJobName("myjob");
    const char* script[] = {"echo one", "echo two"};
    bld_set_script(script, 2);
    check_step_num("1");
    really_delete();
    EXPECT_EQ(walk(), "/bin/step2 /bin/step3");
    ASSERT_NE(First_Proc->p.job_name, nullptr);
    EXPECT_STREQ(First_Proc->p.job_name, "myjob");
    ASSERT_NE(First_Proc->script_lines, nullptr);
    EXPECT_STREQ(First_Proc->script_lines[1], "echo two\n");
    // Deleting a later step makes its predecessor current and shows it.
    BuildLast();
    // Earlier moves have left their letters in the record; clearing it leaves just those of this
    // deletion.
    rec_.calls.clear();
    really_delete();
    EXPECT_EQ(walk(), "/bin/step2");
    EXPECT_EQ(rec_.calls, "CF");
}

TEST_F(BuilderSteps, AddedStepInheritsTheJobSettingsOnly)
{
    make_steps(3);
    check_step_num("2");
    cmdSetJobType(BLD_PARALLEL);
    cmdSetNotification(3);
    cmdSetCheckpoint(2);
    cmdSetRestart(1);
    cmdSetCoschedule(1);
    rec_.calls.clear();
    BuildAdd();
    EXPECT_EQ(rec_.calls, "ECT");
    // The new step goes in right after the current one, number 2, and not at the end of the list.
    EXPECT_EQ(walk(), "/bin/step1 /bin/step2 - /bin/step3");
    const BuildStepRecord* s = BuilderProcs;
    EXPECT_EQ(s->job_type_code, BLD_PARALLEL);
    EXPECT_EQ(s->p.notification, 3);
    EXPECT_EQ(s->checkpoint, 2);
    ASSERT_NE(s->restart, nullptr);
    EXPECT_STREQ(s->restart, "yes");
    EXPECT_EQ(s->p.coschedule, 1);
    EXPECT_EQ(s->cpu_limit, nullptr);
    // Compares the pointers, not the text: the new step needs its own copy, or releasing one step
    // would take the string away from the other.
    EXPECT_NE(s->restart, s->previous->restart);
}

TEST_F(BuilderSteps, AddFirstStepTakesTheJobFields)
{
    make_steps(2);
    cmdSetJobName("myjob");
    BuildAddFirst();
    EXPECT_EQ(walk(), "- /bin/step1 /bin/step2");
    EXPECT_EQ(BuilderProcs, First_Proc);
    ASSERT_NE(First_Proc->p.job_name, nullptr);
    EXPECT_STREQ(First_Proc->p.job_name, "myjob");
    // The name is moved and not copied, so the former first step must have none left.
    EXPECT_EQ(First_Proc->next->p.job_name, nullptr);
}

TEST_F(BuilderSteps, GoToStep)
{
    make_steps(3);
    // The whole text has to be a number from 1 to 3: "2x" is refused although it starts with a
    // valid one, and so is empty text.
    struct Case {
        const char* text;
        int step;  // 0: refused
    } cases[] = {{"0", 0}, {"99", 0}, {"abc", 0}, {"2x", 0}, {"", 0}, {"-1", 0},
                 {"2", 2}, {"1", 1}, {"3", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case starts from where the last one ended, so a refusal is measured against this
        // value and not against a fixed step.
        int before = Step_Num;
        rec_.dialogs.clear();
        BuildGet();
        ASSERT_NE(rec_.askAnswer, nullptr);
        rec_.askAnswer(c.text);
        if (c.step == 0) {
            EXPECT_EQ(rec_.dialogs, std::vector<std::string>{"Step Number is out of range."});
            EXPECT_EQ(Step_Num, before);
        } else {
            EXPECT_TRUE(rec_.dialogs.empty());
            EXPECT_EQ(Step_Num, c.step);
        }
        // Called for the checks inside it; the returned text is not needed.
        walk();
    }
    EXPECT_EQ(rec_.asked.front(), "Get Step []");
}

TEST_F(BuilderSteps, MovingAtTheEnds)
{
    make_steps(2);
    // make_steps leaves the last step current, so there is nowhere further to go.
    BuildNext();
    EXPECT_EQ(rec_.dialogs.back(), "This is the last step");
    BuildLast();
    EXPECT_EQ(rec_.dialogs.back(), "This is the last step.");
    BuildPrevious();
    EXPECT_EQ(Step_Num, 1);
    BuildPrevious();
    EXPECT_EQ(rec_.dialogs.back(), "This is the first step");
    BuildNext();
    EXPECT_EQ(Step_Num, 2);
    walk();
}

TEST_F(BuilderSteps, NewJobAfterFiveSteps)
{
    make_steps(5);
    cmdSetNotification(3);
    // Starts from the middle of the list, so steps on both sides of the current one have to be
    // released.
    check_step_num("3");
    BuildNewJob();
    EXPECT_EQ(walk(), "-");
    EXPECT_EQ(Step_Num, 1);
    EXPECT_EQ(Total_Num_Steps, 1);
    // The 3 set above must not carry over into the new job, which starts with 1.
    EXPECT_EQ(BuilderProcs->p.notification, 1);
}

TEST_F(BuilderSteps, ClearFieldsKeepsTheOtherSteps)
{
    make_steps(2);
    cmdSetJobType(BLD_PARALLEL);
    cmdSetNotification(3);
    cmdSetReqArchitecture("x86_64");
    // Clears the current step, here the second, but keeps its job type; the notification goes back
    // to 1.
    Build_Dialogue_Clear();
    EXPECT_EQ(walk(), "/bin/step1 -");
    EXPECT_EQ(BuilderProcs->cpu_limit, nullptr);
    EXPECT_EQ(BuilderProcs->req_arch, nullptr);
    EXPECT_EQ(BuilderProcs->job_type_code, BLD_PARALLEL);
    EXPECT_EQ(BuilderProcs->p.notification, 1);
}

TEST_F(BuilderSteps, SetJobNameShowsTheCurrentName)
{
    cmdSetJobName("old");
    BuildName();
    ASSERT_NE(rec_.askAnswer, nullptr);
    // The prompt carries the present name in brackets, and the name changes only once the answer
    // is given.
    EXPECT_EQ(rec_.asked.back(), "Set Job Name [old]");
    rec_.askAnswer("new");
    EXPECT_STREQ(First_Proc->p.job_name, "new");
}

}  // namespace
