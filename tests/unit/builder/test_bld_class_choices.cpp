// qvclass against a cluster on loopback whose startds report their classes, and the builder's Class Choices over it:
// the short listing's lines with the slots, the long listing's heading and name lines, the
// names the builder takes from them, and no choices without qvclass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "bld_model.h"
#include "bld_script.h"
#include "qvtest/builder_recorder.h"
#include "qvtest/dispatch_test.h"
#include "qvtest/support.h"

namespace {

// m1 offers small(2) and big(1) with two starters, m2 small(3) with one: small has 2 + 1
// slots, big 1.
class ClassChoices : public qvtest::DispatchTest {
protected:
    void SetUp() override
    {
        // Checked before the base class sets up, so no cluster is prepared for a test that cannot
        // run.
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvclass"));
        qvtest::DispatchTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that method, so it has to be
        // asked for here before the daemons are started.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(startCm()) << logs();
        ASSERT_TRUE(startStartd(m1_, "m1")) << logs();
        ASSERT_TRUE(startStartd(m2_, "m2")) << logs();
        // Set in the test process itself, because the builder is called inside it and the qvclass
        // it runs inherits this environment.
        for (const auto& kv : cluster_.env())
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        oldPath_ = getenv("PATH");
        // The build's own directory comes first, so its qvclass is found before an installed one.
        // The saved value keeps the shell and the other tools reachable.
        setenv("PATH", (std::string(QV_TEST_BIN_DIR) + ":" + oldPath_).c_str(), 1);
        ASSERT_EQ(chdir(tree_.sub("jobs").c_str()), 0);
    }
    void TearDown() override
    {
        // oldPath_ is empty when SetUp left early, and PATH was then not changed.
        if (!oldPath_.empty())
            setenv("PATH", oldPath_.c_str(), 1);
        qvtest::DispatchTest::TearDown();
    }

    // The slot counts the test expects come from the class and max_starters lines here, so these
    // have to change together. Only small has a class_comment, which the long listing must show.
    void writeMachines() override
    {
        tree_.writeFile("etc/admin",
                        "default:   type = machine\n           schedd_host = false\n"
                        "node1:     type = machine\n           central_manager = true\n"
                        "           schedd_host = true\n           address = " + addr(1) + "\n"
                        "m1:        type = machine\n           startd_runs_here = true\n"
                        "           class = small(2) big(1)\n           max_starters = 2\n           address = " +
                            addr(2) + "\n"
                        "m2:        type = machine\n           startd_runs_here = true\n"
                        "           class = small(3)\n           max_starters = 1\n           address = " + addr(3) +
                            "\n"
                        "default:   type = class\n"
                        "small:     type = class\n           class_comment = short jobs\n"
                        "big:       type = class\n"
                        "default:   type = user\n           default_class = small\n");
    }

    // A final newline adds no empty element: "a\nb\n" gives two lines. Blank lines in the middle
    // are kept and counted.
    static std::vector<std::string> split(const std::string& text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l))
            out.push_back(l);
        return out;
    }

    // Standard error is mixed into the result, so a failing assertion that prints it shows the
    // program's complaint. The exit status is not reported, and a failed popen gives an empty
    // text.
    std::string qvclass(const std::string& args)
    {
        std::string out;
        FILE* p = popen(("qvclass " + args + " 2>&1").c_str(), "r");
        char buf[512];
        size_t n;
        while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        if (p != nullptr)
            pclose(p);
        return out;
    }

    qvtest::ChildProcess m1_, m2_;
    std::string oldPath_;
};

TEST_F(ClassChoices, ListingsAndTheBuildersChoices)
{
    std::vector<std::string> shortLines = split(qvclass(""));
    ASSERT_EQ(shortLines.size(), 5u) << qvclass("");
    EXPECT_EQ(shortLines[2], "small                       3        3");
    EXPECT_EQ(shortLines[3], "big                         1        1");

    std::vector<std::string> small = split(qvclass("-l small"));
    ASSERT_GE(small.size(), 3u);
    EXPECT_EQ(small[0].substr(0, 10), "==========");
    EXPECT_EQ(small[1], "                 Name: small");
    EXPECT_NE(qvclass("-l small").find("\n        class_comment: short jobs\n"), std::string::npos) << qvclass("-l small");

    int lines = 0;
    // The builder keeps the order of the listing. Its line count is that of the whole short
    // listing, five, and not the number of names.
    EXPECT_EQ(bld_class_choices(&lines), (std::vector<std::string>{"small", "big"}));
    EXPECT_EQ(lines, 5);

    // Now qvclass cannot be found. No names may come back, while up to one line of output is
    // allowed, such as a shell's complaint. TearDown puts PATH back.
    setenv("PATH", "/nonexistent", 1);
    EXPECT_TRUE(bld_class_choices(&lines).empty());
    EXPECT_LT(lines, 2);
}

}  // namespace
