/*
 * Checks the debug printing path from dprintfx down to the output: class masks, headers, message
 * catalogs, the log buffer, error chains and log files. In most tests a CapturePrinter under a
 * default Printer appends each printed line to a vector, which the test then compares with the
 * expected text. The log file tests use QvLogFile on a temporary tree and read the files back. The
 * default printer is shared by the whole process, so tests that install one must clear it again
 * before their line vector or directory goes away.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"
#include "qvtest/capture_printer.h"
#include "qvtest/temp_tree.h"

namespace {

// Does text match pattern, where '9' in the pattern stands for any digit?
bool like(const std::string& text, const std::string& pattern) {
    // The equal length checked here keeps pattern[i] in range in the loop below.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // above 127 can have.
        if (pattern[i] == '9' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
    }
    return true;
}

// Fixture for tests that capture output. A test calls install() with the mask it wants, and
// TearDown drops the default printer again, so the next test starts with none;
// DefaultPrinterLifecycle relies on that in its first check.
class BaseDprintf : public ::testing::Test {
protected:
    void install(qv_mask_t mask) {
        printer_ = new Printer(new qvtest::CapturePrinter(&lines_), mask);
        Printer::setDefPrinter(printer_);
    }
    void TearDown() override {
        dprintf_clear();
        // CatalogTextAndDefault points the catalog elsewhere or turns it off, so the name is put
        // back for later tests.
        dprintf_set_catalog("quorv.cat");
    }
    // The CapturePrinter holds the address of this vector. TearDown clears the printer before the
    // fixture's members are destroyed, so no line is written to a dead vector.
    std::vector<std::string> lines_;
    Printer* printer_ = nullptr;
};

// Builds a catalog with gencat; returns its path or "" when gencat is missing.
std::string build_catalog(const qvtest::TempTree& tree, const std::string& source) {
    std::string msg = tree.writeFile("quorv.msg", source);
    std::string cat = tree.sub("quorv.cat");
    // gencat takes the output catalog first and the message source second. A nonzero exit status,
    // as when the shell can't find the command, becomes the empty path on which the caller skips.
    std::string cmd = "gencat " + cat + " " + msg;
    if (std::system(cmd.c_str()) != 0) return "";
    return cat;
}

}  // namespace

// Before any default printer is chosen, D_ALWAYS messages go to standard error (and only
// those). Run in a fresh process so that no earlier test has chosen a printer.
TEST(BaseDprintfFallback, StandardErrorUntilAPrinterIsChosen) {
    // The threadsafe style runs the test binary again for the death test instead of continuing in
    // a plain fork, which gives the fresh process needed here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends, so it covers the whole of standard error: the D_PERF
    // line and the line after setDefPrinter(nullptr) must both be missing. Choosing a null printer
    // thus counts as a choice and ends the fallback.
    EXPECT_EXIT(
        {
            dprintfx(D_PERF | D_NOHEADER, "perf hidden\n");
            dprintfx(D_ALWAYS | D_NOHEADER, "fallback line %s\n", "one");
            Printer::setDefPrinter(nullptr);
            dprintfx(D_ALWAYS | D_NOHEADER, "after none\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^fallback line one\n$");
}

TEST_F(BaseDprintf, HighWordClassPrintsOnlyWhenItsBitIsOn) {
    install(D_ALWAYS);
    dprintfx(D_PERF | D_NOHEADER, "@@@ perf %d\n", 1);
    EXPECT_TRUE(lines_.empty());
    // A mask cut to one word would keep only the low word and lose the class.
    EXPECT_EQ(dprintf_flag_is_set(D_PERF), 0);

    printer_->setMask(D_ALWAYS | D_PERF);
    dprintfx(D_PERF | D_NOHEADER, "@@@ perf %d\n", 2);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "@@@ perf 2\n");
    EXPECT_EQ(dprintf_flag_is_set(D_PERF), 1);

    // Neighbouring high-word classes stay off.
    dprintfx(D_MESHVALE | D_NOHEADER, "mesh\n");
    dprintfx(D_PERF_DETAIL | D_NOHEADER, "detail\n");
    EXPECT_EQ(lines_.size(), 1u);

    // The two-word form gives the same mask.
    printer_->setMask(1u, 1u << (41 - 32));
    // The second argument is the high word: bit 41 of the full mask is bit 41 - 32 = 9 there. The
    // low word 1 is D_ALWAYS.
    EXPECT_EQ(printer_->mask(), D_ALWAYS | D_PERF);
    EXPECT_EQ(printer_->maskHigh(), 1u << 9);
}

TEST_F(BaseDprintf, HeaderAndNoHeader) {
    install(D_ALWAYS);
    dprintfx(D_ALWAYS, "with header\n");
    dprintfx(D_ALWAYS | D_NOHEADER, "without header\n");
    ASSERT_EQ(lines_.size(), 2u);
    // The time changes from run to run, so only the shape of the header is compared: date, time,
    // one space, then the text.
    EXPECT_TRUE(like(lines_[0], "99/99 99:99:99 with header\n"))
        << lines_[0];
    EXPECT_EQ(lines_[1], "without header\n");
}

TEST_F(BaseDprintf, ClassSelection) {
    install(D_SCHEDD | D_LOCKING);
    dprintfx(D_ALWAYS | D_NOHEADER, "always\n");     // D_ALWAYS is a class like the others
    dprintfx(D_LOCKING | D_NOHEADER, "lock\n");
    dprintfx(D_STARTER | D_NOHEADER, "starter\n");   // same bit as D_SCHEDD
    // D_NOHEADER only changes the format. With no class bit beside it, nothing in the mask can
    // match and the message is dropped.
    dprintfx(D_NOHEADER, "no class\n");
    dprintfx(D_SPOOL | D_NOHEADER, "spool\n");
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "lock\n");
    EXPECT_EQ(lines_[1], "starter\n");
}

TEST_F(BaseDprintf, PositionalFormats) {
    install(D_ALWAYS);
    // This form takes a catalog set and message number before the format. The name has 13
    // characters, so %1$-16s adds three spaces and the literal space makes four before "1.0.0".
    dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", "Quorv_starter", "1.0.0", "build", "date",
             "RHEL  4.0", 194);
    // An argument may be used twice and out of order: "b" is printed, then "a", then "b" again.
    dprintfx(D_ALWAYS | D_NOHEADER, "%2$s %1$s %2$s\n", "a", "b");
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "Quorv_starter    1.0.0  build  date  RHEL  4.0  194\n");
    EXPECT_EQ(lines_[1], "b a b\n");
}

TEST_F(BaseDprintf, CatalogTextAndDefault) {
    qvtest::TempTree tree("nls");
    // In the message source, the escaped \\n reaches gencat as a backslash and n, which it turns
    // into the newline of the message; the real newline after it ends the source line.
    std::string cat = build_catalog(tree,
                                    "$set 1\n"
                                    "16 %1$s: Catalog says %2$s.\\n\n"
                                    "17 %1$s: bad %2$d\\n\n"
                                    "$set 28\n"
                                    "78 %1$s: from set 28 %2$s\\n\n");
    if (cat.empty()) GTEST_SKIP() << "gencat not available";

    // Without a catalog: the default text.
    dprintf_set_catalog(nullptr);
    install(D_ALWAYS);
    dprintfx(0x83, 1, 16, "%1$s: Default says %2$s.\n", "prog", "x");

    // By path.
    dprintf_set_catalog(cat.c_str());
    dprintfx(0x83, 1, 16, "%1$s: Default says %2$s.\n", "prog", "x");
    dprintfx(0x83, 28, 78, "%1$s: default 28 %2$s\n", "prog", "y");
    // Set 1 has no message 99, so the default text is used although the catalog is open.
    dprintfx(0x83, 1, 99, "%1$s: missing number %2$s\n", "prog", "z");
    // A catalog text that reads other arguments than the default is not used.
    dprintfx(0x83, 1, 17, "%1$s: good %2$s\n", "prog", "text");

    ASSERT_EQ(lines_.size(), 5u);
    EXPECT_EQ(lines_[0], "prog: Default says x.\n");
    EXPECT_EQ(lines_[1], "prog: Catalog says x.\n");
    EXPECT_EQ(lines_[2], "prog: from set 28 y\n");
    EXPECT_EQ(lines_[3], "prog: missing number z\n");
    EXPECT_EQ(lines_[4], "prog: good text\n");

    // Through NLSPATH with the plain name, bound to the printer.
    setenv("NLSPATH", (tree.path() + "/%N").c_str(), 1);
    dprintf_set_catalog(nullptr);
    nl_catd cd = printer_->catalog("quorv.cat", "prog", 0);
    EXPECT_NE(cd, reinterpret_cast<nl_catd>(-1));
    dprintfx(0x83, 1, 16, "%1$s: Default says %2$s.\n", "prog", "w");
    string buf;
    // The text goes to buf and not to the printer, so of the two messages sent in this part only
    // the first adds to lines_, making six.
    dprintfToBuf(buf, D_NOHEADER | D_NLS, 28, 78, "%1$s: default 28 %2$s\n", "prog", "v");
    unsetenv("NLSPATH");
    ASSERT_EQ(lines_.size(), 6u);
    EXPECT_EQ(lines_[5], "prog: Catalog says w.\n");
    EXPECT_STREQ(buf.data(), "prog: from set 28 v\n");
}

TEST_F(BaseDprintf, ParseFlags) {
    EXPECT_EQ(dprintf_parse_flags("D_SCHEDD D_LOCKING"), D_SCHEDD | D_LOCKING);
    // Names match in either case and may be separated by commas, tabs or spaces.
    EXPECT_EQ(dprintf_parse_flags("d_perf,D_FAIRSHARE\tD_ACCOUNT_DETAIL"), D_PERF | D_FAIRSHARE | D_ACCOUNT_DETAIL);
    // An unknown name adds no bits and does not spoil the names around it.
    EXPECT_EQ(dprintf_parse_flags("D_ALWAYS D_NO_SUCH_CLASS"), D_ALWAYS);
    // A leading minus takes the bits of that class out of what was collected before it.
    EXPECT_EQ(dprintf_parse_flags("D_ALL -D_LOCKING"), D_ALL & ~D_LOCKING);
    EXPECT_EQ(dprintf_parse_flags(""), 0u);
    EXPECT_EQ(dprintf_parse_flags(nullptr), 0u);
    // Every class bit has a name that parses back to it.
    for (int bit = 0; bit <= 50; ++bit) {
        // The constant must be 64 bits wide: bits run up to 50, and shifting an int that far is
        // undefined.
        qv_mask_t m = 1ULL << bit;
        const char* name = dprintf_flag_name(m);
        ASSERT_NE(name, nullptr) << bit;
        EXPECT_EQ(dprintf_parse_flags(name), m) << name;
    }
    EXPECT_EQ(dprintf_flag_name(1ULL << 60), nullptr);
}

TEST_F(BaseDprintf, DefaultPrinterLifecycle) {
    EXPECT_EQ(Printer::defPrinter(), nullptr);
    Printer* p = new Printer(new qvtest::CapturePrinter(&lines_), D_ALWAYS);
    // The test's own reference. Together with the one taken by setDefPrinter it makes the count 2,
    // and it keeps p usable after the default printer is set to null, until rel_ref at the end.
    p->get_ref();
    Printer::setDefPrinter(p);
    EXPECT_EQ(p->refCount(), 2);
    EXPECT_EQ(Printer::getDefPrinter(), p);
    Printer::setDefPrinter(nullptr);  // printing off
    EXPECT_EQ(p->refCount(), 1);
    dprintfx(D_ALWAYS, "silent\n");
    EXPECT_TRUE(lines_.empty());
    p->setFlagWord(QV_PRINTER_FLAG_DANGER_LOG);
    EXPECT_EQ(p->flagWord() & 0x10, 0x10u);
    p->rel_ref();
}

TEST_F(BaseDprintf, DisableAndLogBuffer) {
    install(D_ALWAYS);
    // The buffer has a class mask of its own: D_FULLDEBUG is not in the printer's mask, so these
    // lines are kept instead of printed.
    printer_->setLogBuffer(1000, D_FULLDEBUG);
    dprintfx(D_FULLDEBUG | D_NOHEADER, "kept %d\n", 1);
    dprintfx(D_FULLDEBUG | D_NOHEADER, "kept %d\n", 2);
    EXPECT_TRUE(lines_.empty());
    // The return value counts the kept lines, 2, while four lines are printed: one before and one
    // after them. Dumping also empties the buffer, so the second dump returns 0 and prints
    // nothing, which the final size of 4 confirms.
    EXPECT_EQ(printer_->dumpLogsToFile(), 2);
    ASSERT_EQ(lines_.size(), 4u);
    EXPECT_EQ(lines_[1], "kept 1\n");
    EXPECT_EQ(lines_[2], "kept 2\n");
    EXPECT_EQ(printer_->dumpLogsToFile(), 0);
    printer_->disablePrint();
    dprintfx(D_ALWAYS, "after disable\n");
    EXPECT_EQ(lines_.size(), 4u);
}

TEST_F(BaseDprintf, ThreadsDoNotInterleave) {
    install(D_ALWAYS);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 200; ++i) dprintfx(D_ALWAYS | D_NOHEADER, "thread %d line %d\n", t, i);
        });
    for (std::thread& t : ts) t.join();
    ASSERT_EQ(lines_.size(), 800u);
    // next[t] is the line number expected next from thread t. Lines of different threads may come
    // in any mixture, but each thread's numbers must run 0, 1, 2 and so on.
    std::vector<int> next(4, 0);
    for (const std::string& l : lines_) {
        int t = -1, i = -1;
        char nl = 0;
        // The %c takes the character right after the number. Three conversions therefore show that
        // the line was not cut before its newline.
        ASSERT_EQ(sscanf(l.c_str(), "thread %d line %d%c", &t, &i, &nl), 3) << l;
        ASSERT_TRUE(t >= 0 && t < 4) << l;
        EXPECT_EQ(i, next[t]++) << l;  // whole lines, in each thread's order
        EXPECT_EQ(nl, '\n');
    }
}

TEST_F(BaseDprintf, QvErrorChainExplained) {
    install(D_ALWAYS | D_SEVERE);
    QvError* inner = new QvError(D_ALWAYS | D_NLS | D_NOHEADER, 1, nullptr, 1, 19,
                                 "%1$s: 2512-020 Internal error: %2$s (file: %3$s line: %4$d).\n", "prog", "pipe",
                                 "f.cpp", 12);
    // Passing inner as the cause hands it to outer: deleting outer frees both, so inner must not
    // be deleted separately.
    QvError* outer = new QvError(1, 1, inner, "%s: Cannot create job queue.\n", "QvError* QmDaemon::createJobQueue()");
    EXPECT_EQ(inner->catalogSet(), 1);
    EXPECT_EQ(inner->catalogNumber(), 19);
    EXPECT_EQ(outer->cause(), inner);
    // The chain is printed from the outside in, the outer error first and then its cause, one line
    // for each.
    outer->explain(D_ALWAYS | D_NOHEADER);
    outer->explain(0, 0);  // no class: nothing
    string all;
    // The string form collects the same text as the printed form, both messages one after the
    // other.
    outer->explain(all);
    delete outer;  // deletes the chain
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "QvError* QmDaemon::createJobQueue(): Cannot create job queue.\n");
    EXPECT_EQ(lines_[1], "prog: 2512-020 Internal error: pipe (file: f.cpp line: 12).\n");
    EXPECT_STREQ(all.data(), (lines_[0] + lines_[1]).c_str());

    try {
        // The error is thrown as a pointer, so the handler that catches it has to delete it.
        throw new QvError(D_ALWAYS | D_SEVERE, 1, nullptr, "No jobinfo file has been provided.\n");
    } catch (QvError* e) {
        EXPECT_EQ(e->severity(), 1);
        EXPECT_EQ(e->code(), D_ALWAYS | D_SEVERE);
        delete e;
    }
}

TEST(BaseLogFile, RotationAtSizeLimitAndTruncate) {
    qvtest::TempTree tree("log");
    std::string path = tree.sub("StarterLog");
    qvtest::writeFile(path, "old content\n");
    {
        Printer p(new QvLogFile(path.c_str(), 100, 0), D_ALWAYS);
        EXPECT_EQ(p.printerObj()->open(nullptr), 0);
        std::string line(39, 'a');  // 40 bytes with the newline
        p.dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", line.c_str());  // 12 + 40 = 52
        p.dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", line.c_str());  // 92
        // At 92 of 100 bytes the file is still within its limit, so there is no rotated content
        // yet. The 12 old bytes were counted because the file was opened without truncation.
        EXPECT_FALSE(qvtest::readFile(path + ".old").size());
        p.dprintfx(D_ALWAYS | D_NOHEADER, "third message\n");  // 92 + 14 would pass 100: rotate first
        EXPECT_EQ(qvtest::readFile(path + ".old"), "old content\n" + line + "\n" + line + "\n");
        EXPECT_EQ(qvtest::readFile(path), "third message\n");
        p.dprintfx(D_ALWAYS, "with header\n");
        // The file now holds 14 bytes, plus a 15-byte header and 12 bytes of text: 41 in all, so
        // no second rotation takes place.
        std::string now = qvtest::readFile(path);
        EXPECT_TRUE(like(now, "third message\n99/99 99:99:99 with header\n")) << now;
        std::string copy = tree.sub("copy");
        EXPECT_EQ(p.printerObj()->dcopy(const_cast<char*>(copy.c_str())), 0);
        EXPECT_EQ(qvtest::readFile(copy), now);
        EXPECT_STREQ(p.printerObj()->getName(), path.c_str());
    }
    {
        QvLogFile lf(path.c_str(), 0, 1);  // truncate on open
        ASSERT_EQ(lf.open(nullptr), 0);
        EXPECT_EQ(lf.size(), 0);
        lf.dprintfx(new string("fresh\n"));
        EXPECT_EQ(qvtest::readFile(path), "fresh\n");
    }
    // A message larger than the limit on an empty file is written, not rotated forever.
    {
        QvLogFile lf(path.c_str(), 4, 1);
        ASSERT_EQ(lf.open(nullptr), 0);
        lf.dprintfx(new string("longer than four\n"));
        EXPECT_EQ(qvtest::readFile(path), "longer than four\n");
    }
    QvLogFile bad("/nonexistent-dir/x/log", 0, 0);
    EXPECT_EQ(bad.open(nullptr), -1);
}

// Lines written while held (nested, across a rotation) are all in the files, in order, once
// the last hold ends; then each line goes out at once again.
TEST(BaseLogFile, HeldLinesAreAllWrittenWhenTheLastHoldEnds) {
    qvtest::TempTree tree("log-held");
    std::string path = tree.sub("ScheddLog");
    // Ten lines of 19 bytes and ninety of 20 make 1990 bytes: more than one file of 1500 can take
    // and less than two. The old and current file together therefore hold every line.
    Printer* p = new Printer(new QvLogFile(path.c_str(), 1500, 1), D_ALWAYS);   // one rotation
    Printer::setDefPrinter(p);
    std::string expected;
    {
        DprintfLinesHeld outer;
        EXPECT_TRUE(dprintf_lines_held());
        for (int i = 0; i < 100; ++i) {
            // This hold ends on each turn of the loop. The lines must stay held all the same,
            // since outer is still alive.
            DprintfLinesHeld inner;
            dprintfx(D_ALWAYS | D_NOHEADER, "line %d of the scan\n", i);
            expected += "line " + std::to_string(i) + " of the scan\n";
        }
        EXPECT_TRUE(dprintf_lines_held());
    }
    EXPECT_FALSE(dprintf_lines_held());
    EXPECT_EQ(qvtest::readFile(path + ".old") + qvtest::readFile(path), expected);
    dprintfx(D_ALWAYS | D_NOHEADER, "after\n");
    EXPECT_EQ(qvtest::readFile(path + ".old") + qvtest::readFile(path), expected + "after\n");
    // This test has no fixture, so it drops the default printer itself, before the temporary tree
    // is removed.
    dprintf_clear();
}

// The class test follows the default printer and its mask without taking the print lock.
TEST(BaseLogFile, ClassTestFollowsTheDefaultPrinter) {
    std::vector<std::string> lines;
    Printer* p = new Printer(new qvtest::CapturePrinter(&lines), D_ALWAYS | D_XDR);
    // Without this extra reference the printer could be freed when the default is set to null
    // below, and it is installed a second time after that.
    p->get_ref();
    Printer::setDefPrinter(p);
    EXPECT_EQ(dprintf_flag_is_set(D_XDR), 1);
    EXPECT_EQ(dprintf_flag_is_set(D_LOCKING), 0);
    p->setMask(D_ALWAYS | D_LOCKING);
    EXPECT_EQ(dprintf_flag_is_set(D_XDR), 0);
    EXPECT_EQ(dprintf_flag_is_set(D_LOCKING), 1);
    // D_NOHEADER is a format flag and not a class, so it never counts as switched on.
    EXPECT_EQ(dprintf_flag_is_set(D_NOHEADER), 0);
    Printer::setDefPrinter(nullptr);   // printing off
    EXPECT_EQ(dprintf_flag_is_set(D_ALWAYS), 0);
    Printer::setDefPrinter(p);
    EXPECT_EQ(dprintf_flag_is_set(D_LOCKING), 1);
    Printer::setDefPrinter(nullptr);
    p->rel_ref();
    Printer* q = new Printer(new qvtest::CapturePrinter(&lines), D_XDR);
    Printer::setDefPrinter(q);
    EXPECT_EQ(dprintf_flag_is_set(D_XDR), 1);
    dprintf_clear();
    EXPECT_EQ(dprintf_flag_is_set(D_XDR), 0);
}

// A child forked while the print lock is taken by the forking thread can still print.
TEST(BaseFork, ChildOfAForkCanPrint) {
    int st = 0;
    pid_t pid = fork();
    if (pid == 0) {
        dprintfx(D_ALWAYS, "child prints %d\n", 1);
        dprintfx(D_ALWAYS, "child prints %d\n", 2);
        // _exit leaves without running the exit handlers and stream flushes inherited from the
        // test process.
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    // Polls for up to 200 * 50 ms = 10 seconds. If the child ends, this loop reaps it and st keeps
    // its status; the next waitpid then returns -1 and not 0, so the kill branch is skipped.
    for (int i = 0; i < 200 && waitpid(pid, &st, WNOHANG) == 0; ++i) usleep(50000);
    if (waitpid(pid, &st, WNOHANG) == 0) { kill(pid, SIGKILL); waitpid(pid, &st, 0); FAIL() << "child hung"; }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}
