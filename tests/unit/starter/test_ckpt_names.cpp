// The names of a step's checkpoint files: which generation a new checkpoint writes, which
// one it replaces, and which one a restart reads; the restart data handed to a restart.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "job_mgr.h"
#include "job_step.h"
#include "parallel_mgr.h"
#include "serial_mgr.h"
#include "qvapi/step_parts.h"
#include "qvtest/temp_tree.h"

namespace {

// Copies the library string into a std::string, so that EXPECT_EQ compares and prints characters
// and not pointers.
std::string s(const string& v) { return std::string(v.data()); }

TEST(CkptNames, GenerationsAlternate)
{
    struct Case {
        const char* name;
        bool zobr;
        const char* present;   // generation files written before ("" none)
        // Expected names are relative to the tree's "dir". In the zobr rows ckpt, old and err lie
        // inside directory b, while restart keeps the plain b.N form.
        const char* ckpt, *old, *err, *restart;
    };
    // With tag 0 on disk the new checkpoint goes to b.1, b.0 is the old one, and a restart reads
    // b.0, the last image written. With nothing on disk generation 0 is written first, and restart
    // still names b.0.
    const Case cases[] = {
        {"none yet", false, "", "b.0", "b.1", "b.err", "b.0"},
        {"tag 0", false, "0", "b.1", "b.0", "b.err", "b.0"},
        {"tag 1", false, "1", "b.0", "b.1", "b.err", "b.1"},
        {"zobr none yet", true, "", "b/ckpt_0", "b/ckpt_1", "b/ckpt_err", "b.0"},
        {"zobr tag 0", true, "0", "b/ckpt_1", "b/ckpt_0", "b/ckpt_err", "b.0"},
        {"zobr tag 1", true, "1", "b/ckpt_0", "b/ckpt_1", "b/ckpt_err", "b.1"},
    };
    for (const Case& c : cases) {
        qvtest::TempTree tree("ckptnames");
        tree.mkdir("dir/b");
        std::string base = tree.sub("dir/b");
        // Each character of present is one generation tag; the empty string writes no image.
        for (const char* p = c.present; *p != '\0'; p++) {
            std::string tag(1, *p);
            tree.writeFile(c.zobr ? "dir/b/ckpt_" + tag : "dir/b." + tag, "image");
        }
        // The first pass gives the bare name "b", to be joined to ckpt_dir, the second the full
        // path. Both must lead to the same names.
        for (int absolute = 0; absolute < 2; absolute++) {
            Step* step = Step::allocate();
            step->stepVars().ckpt_dir = tree.sub("dir").c_str();
            step->ckpt_file = absolute ? base.c_str() : "b";
            if (c.zobr)
                step->stepVars().checkpoint_flags |= 0x100;
            JobMgr mgr;
            mgr.step_ = step;
            string ckpt, err, old, rst, rerr;
            // The error name is the second argument here but the last name column in the table.
            // All three are plain strings, so a swap would still compile.
            mgr.setCkptFileNames(ckpt, err, old);
            mgr.setRestartFileNames(rst, rerr);
            std::string top = tree.sub("dir/");
            EXPECT_EQ(s(ckpt), top + c.ckpt) << c.name;
            EXPECT_EQ(s(old), top + c.old) << c.name;
            EXPECT_EQ(s(err), top + c.err) << c.name;
            EXPECT_EQ(s(rst), top + c.restart) << c.name;
            EXPECT_EQ(s(rerr), top + "b.err") << c.name;
            // The manager outlives the discard below by a few lines, so it must let go of the step
            // before its destructor runs.
            mgr.step_ = nullptr;
            Element::discard(step);
        }
    }
}

// Serial: "QUORVENVC ", the entry count, the entries. Parallel batch: "ENVC ", the count,
// the entries, then the child restart sleep and the batch mark.
TEST(CkptNames, RestartData)
{
    // One step serves every manager in this test; each gives it up before going out of scope, and
    // it is discarded once at the end.
    Step* step = Step::allocate();
    {
        SerialMgr mgr(nullptr);
        mgr.step_ = step;
        char* data = mgr.setRestartData();
        ASSERT_NE(data, nullptr);
        std::string d(data);
        delete[] data;
        // "QUORVENVC " is 10 characters and "0008 " is 5, hence 15. The count is padded to four
        // digits.
        EXPECT_EQ(d.substr(0, 15), "QUORVENVC 0008 ") << d;
        EXPECT_NE(d.find("QUORV_STEP_ID="), std::string::npos) << d;
        EXPECT_EQ(d.back(), '\n') << d;
        mgr.step_ = nullptr;
    }
    struct Case {
        const char* name;
        const char* vars;   // user variables, ";" separated
        // Eight entries come from the step itself. MP_TRL_RESTART_SLEEP is added as a ninth, but
        // MP_CHILD_RESTART_SLEEP is not counted: its value 5 turns up only as "RESTART_SLEEP 5" in
        // the tail.
        const char* count;
        const char* tail;
    };
    const Case cases[] = {
        {"child sleep", "MP_CHILD_RESTART_SLEEP=5", "0008", "\n RESTART_SLEEP 5 BATCH 1 "},
        {"both sleeps", "MP_TRL_RESTART_SLEEP=3;MP_CHILD_RESTART_SLEEP=5", "0009",
         "\nMP_TRL_RESTART_SLEEP=3\n RESTART_SLEEP 5 BATCH 1 "},
        {"none", "", "0008", "\n BATCH 1 "},
    };
    for (const Case& c : cases) {
        ParallelMgr mgr(nullptr);
        mgr.step_ = step;
        std::string vars = c.vars;
        size_t p = 0;
        while (!vars.empty() && p != std::string::npos) {
            size_t q = vars.find(';', p);
            string e(vars.substr(p, q == std::string::npos ? std::string::npos : q - p).c_str());
            mgr.environment.addUserVar(&e);
            p = q == std::string::npos ? q : q + 1;
        }
        char* data = mgr.setRestartData();
        ASSERT_NE(data, nullptr);
        std::string d(data);
        delete[] data;
        EXPECT_EQ(d.substr(0, 10), std::string("ENVC ") + c.count + " ") << c.name << ": " << d;
        // Without this check a short text would make the unsigned subtraction below wrap round.
        ASSERT_GE(d.size(), strlen(c.tail));
        EXPECT_EQ(d.substr(d.size() - strlen(c.tail)), c.tail) << c.name << ": " << d;
        mgr.step_ = nullptr;
    }
    Element::discard(step);
}

}  // namespace
