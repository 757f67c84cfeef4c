// CtlParms::setCtlParms: qvctl's keyword and its words into the operation and word list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/cmd_parms.h"

namespace {

// One command line and its expected outcome. For a nonzero rc the other two expectations are not
// compared, so the -1 in those rows is a filler.
struct Case {
    std::vector<std::string> line;   // the keyword and its words
    int rc;
    int operation;
    std::vector<std::string> words;
};

TEST(CtlParms, KeywordsAndWords)
{
    // The rows separate three failures: -1 for purge without machines, -3 for capture without a
    // name, -2 for a word that is unknown or too many. Class names keep their case ("Big"), but
    // AllClasses is stored in lower case and is refused next to another class.
    const Case cases[] = {
        {{"start"}, 0, QV_CTL_START, {}},
        {{"START"}, 0, QV_CTL_START, {}},
        {{"start", "drained"}, 0, QV_CTL_START_DRAINED, {}},
        {{"start", "now"}, -2, -1, {}},
        {{"version"}, 0, QV_CTL_VERSION, {}},
        {{"stop"}, 0, QV_CTL_STOP, {}},
        {{"stop", "x"}, -2, -1, {}},
        {{"recycle"}, 0, QV_CTL_RECYCLE, {}},
        {{"reconfig"}, 0, QV_CTL_RECONFIG, {}},
        {{"dumplogs"}, 0, QV_CTL_DUMPLOGS, {}},
        {{"flush"}, 0, QV_CTL_FLUSH, {}},
        {{"suspend"}, 0, QV_CTL_SUSPEND, {}},
        {{"purge"}, -1, -1, {}},
        {{"purge", "node2", "node3"}, 0, QV_CTL_PURGE, {"node2", "node3"}},
        {{"capture"}, -3, -1, {}},
        {{"capture", "ev"}, 0, QV_CTL_CAPTURE, {"ev"}},
        {{"capture", "ev", "more"}, -2, -1, {}},
        {{"drain"}, 0, QV_CTL_DRAIN, {}},
        {{"drain", "schedd"}, 0, QV_CTL_DRAIN_SCHEDD, {}},
        {{"drain", "schedd", "x"}, -2, -1, {}},
        {{"drain", "startd"}, 0, QV_CTL_DRAIN_STARTD, {}},
        {{"drain", "startd", "small", "Big"}, 0, QV_CTL_DRAIN_STARTD_CLASSES, {"small", "Big"}},
        {{"drain", "startd", "AllClasses"}, 0, QV_CTL_DRAIN_STARTD_CLASSES, {"allclasses"}},
        {{"drain", "startd", "small", "allclasses"}, -2, -1, {}},
        {{"drain", "frob"}, -2, -1, {}},
        {{"resume"}, 0, QV_CTL_RESUME, {}},
        {{"resume", "schedd"}, 0, QV_CTL_RESUME_SCHEDD, {}},
        {{"resume", "startd"}, 0, QV_CTL_RESUME_STARTD, {}},
        {{"resume", "startd", "small"}, 0, QV_CTL_RESUME_STARTD_CLASSES, {"small"}},
        {{"frob"}, -2, -1, {}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& w : c.line)
            label += w + " ";
        SCOPED_TRACE(label);
        // Three leading words put the keyword at index 3, the start index passed to setCtlParms,
        // as if options had already been consumed.
        std::vector<std::string> storage = {"qvctl", "-h", "node2"};
        storage.insert(storage.end(), c.line.begin(), c.line.end());
        std::vector<char*> argv;
        // The pointers refer into storage, which must not change from here on. Each string is
        // writable and null-terminated.
        for (std::string& s : storage)
            argv.push_back(&s[0]);
        CtlParms p;
        p.operation = -1;
        EXPECT_EQ(p.setCtlParms(static_cast<int>(argv.size()), argv.data(), 3), c.rc);
        if (c.rc != 0)
            continue;
        EXPECT_EQ(p.operation, c.operation);
        // A wrong size has to end the test here, because the loop below indexes p.words by the
        // expected count.
        ASSERT_EQ(p.words.size(), static_cast<int>(c.words.size()));
        for (size_t i = 0; i < c.words.size(); i++)
            EXPECT_STREQ(p.words[static_cast<int>(i)].data(), c.words[i].c_str());
    }
}

}  // namespace
