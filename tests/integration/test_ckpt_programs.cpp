// The checkpoint program of standard steps (qvckptstarter) and the checkpoint record
// fixtures of qvpeer (mkckpt), run as programs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ckpt_parms.h"
#include "element.h"
#include "qvtest/child_process.h"
#include "qvtest/element_file.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "transaction.h"

namespace {

// What one run left behind. The defaults (exit -1, signal 0) remain when the program could not be
// started or waited for; a run ended by a signal also has exit -1, but its signal is not 0.
struct Result {
    int exit = -1;
    int signal = 0;
    std::string out;
    std::string file;
};

// Runs the checkpoint program to its end in tree and reads b.1 back as the file it wrote. The
// position of each argument matters: the first test looks for "continue" as argv[4] and 4242 as
// argv[5] in that file.
Result runCkpt(qvtest::TempTree& tree, const std::string& mode)
{
    qvtest::LaunchOptions o;
    o.argv = {qvtest::binPath("qvckptstarter"), tree.sub("b.1"), tree.sub("b.err"), tree.sub("b.0"), "continue", "4242"};
    o.stdoutPath = tree.sub("out");
    // An empty mode adds no variable at all, which is the plain successful run.
    if (!mode.empty())
        o.env["QV_TEST_CKPT_FAIL"] = mode;
    o.env["QV_MARK"] = "marked";
    qvtest::ChildProcess p;
    Result r;
    if (!p.start(o) || !p.wait())
        return r;
    r.exit = p.exited() ? p.exitCode() : -1;
    r.signal = p.exited() ? 0 : p.termSignal();
    r.out = p.stdoutText();
    r.file = qvtest::readFile(tree.sub("b.1"));
    return r;
}

// The i-th int of the output in host byte order; word(out, 1) takes bytes 4 to 7. The caller must
// first make sure that out holds 4 * i + 4 bytes. The copy avoids reading an int from an unaligned
// address.
int word(const std::string& out, int i)
{
    int w = 0;
    memcpy(&w, out.data() + 4 * i, sizeof w);
    return w;
}

TEST(CkptPrograms, CkptStarterWritesItsHeaderAndRecord)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvckptstarter"));
    struct Case {
        const char* mode;
        int exit, signal;
        // 6 also means exactly 6: one whole word and two bytes of the next, so only word 0 can be
        // read.
        size_t minOut;   // bytes of output at least
        int rc;          // first header word (when minOut >= 4)
        bool file;
    };
    const Case cases[] = {
        {"", 0, 0, 16, 0, true},          {"rc=7", 0, 0, 16, 7, true}, {"short", 0, 0, 6, 5, true},
        {"short-eof", 0, 0, 6, 5, true}, {"short-exit", 0, 0, 6, 5, true}, {"killed", -1, 9, 0, 0, false},
    };
    for (const Case& c : cases) {
        // A new tree for each case, so that a b.1 of an earlier case cannot pass for this one's.
        qvtest::TempTree tree("ckptprog");
        Result r = runCkpt(tree, c.mode);
        EXPECT_EQ(r.exit, c.exit) << c.mode;
        EXPECT_EQ(r.signal, c.signal) << c.mode;
        // Must stop the test on failure, as word() below reads these bytes unchecked.
        ASSERT_GE(r.out.size(), c.minOut) << c.mode;
        if (c.minOut == 6)
            EXPECT_EQ(r.out.size(), 6u) << c.mode;
        if (c.minOut >= 4)
            EXPECT_EQ(word(r.out, 0), c.rc) << c.mode;
        EXPECT_EQ(!r.file.empty(), c.file) << c.mode;
        // Only the case with the empty mode gets in here; "rc=7" has 16 bytes too, but its first
        // word is 7.
        if (c.minOut == 16 && c.rc == 0) {
            EXPECT_EQ(word(r.out, 1), 0);
            EXPECT_NE(r.out.find("checkpoint written to"), std::string::npos);
            EXPECT_NE(r.file.find("argv[4]=continue\n"), std::string::npos) << r.file;
            EXPECT_NE(r.file.find("argv[5]=4242\n"), std::string::npos);
            EXPECT_NE(r.file.find("old_exists=0\n"), std::string::npos);
            EXPECT_NE(r.file.find("env QV_MARK=marked\n"), std::string::npos);
        }
        if (c.rc == 7)
            EXPECT_EQ(word(r.out, 1), 1) << "primary error";
    }
}

TEST(CkptPrograms, QvpeerMakesOrdersAndEvents)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvpeer"));
    qvtest::TempTree tree("mkckpt");
    qvtest::LaunchOptions o;
    o.argv = {qvtest::binPath("qvpeer"), "mkckpt", "order", "--type", "4", "--step", "node1.3.0", "--hard", "60"};
    o.stdoutPath = tree.sub("order.elem");
    ASSERT_EQ(qvtest::runProgram(o), 0);
    o.argv = {qvtest::binPath("qvpeer"), "mkckpt", "event", "--kind", "3", "--rc", "7", "--ending", "1"};
    o.stdoutPath = tree.sub("event.elem");
    ASSERT_EQ(qvtest::runProgram(o), 0);
    o.argv = {qvtest::binPath("qvpeer"), "mkckpt", "order", "--type", "x"};
    // A separate output file keeps the refused command from overwriting order.elem, which is
    // decoded below.
    o.stdoutPath = tree.sub("bad.elem");
    EXPECT_EQ(qvtest::runProgram(o), 2);

    Element* e = qvtest::decodeElementFile(qvtest::readFile(tree.sub("order.elem")));
    // The cast gives null for a null element as well as for another type, so the assertion covers
    // both.
    CkptParms* p = dynamic_cast<CkptParms*>(e);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ckptType(), 4);
    EXPECT_EQ(p->step_id, "node1.3.0");
    EXPECT_EQ(p->ckpt_limit.hard, 60);
    // p points into the same element, so its fields have to be checked before this.
    Element::discard(e);
    e = qvtest::decodeElementFile(qvtest::readFile(tree.sub("event.elem")));
    CkptUpdateData* d = dynamic_cast<CkptUpdateData*>(e);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->event, 3);
    EXPECT_EQ(d->return_code, 7);
    EXPECT_EQ(d->tasks_ending, 1);
    Element::discard(e);
}

}  // namespace
