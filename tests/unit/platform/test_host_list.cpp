// HostList: terms split at blanks and commas, whole-name regular expressions, exact names
// without the regular-expression flag, and the error number of a term that does not compile.
#include <gtest/gtest.h>

#include <cerrno>

#include "qvapi/host_list.h"

namespace {

TEST(HostList, MatchesWholeNamesAndGivesTheTermIndex)
{
    struct Case {
        const char* text;
        int length;
        int flags;
        const char* name;
        int index;
    } cases[] = {
        {"n1", -1, HOSTLIST_REGEX, "n1", 0},
        {"n1", -1, HOSTLIST_REGEX, "n10", -1},
        {"n1", -1, HOSTLIST_REGEX, "an1", -1},
        {"n1 n2", -1, HOSTLIST_REGEX, "n2", 1},
        {" n1,,n2\t", -1, HOSTLIST_REGEX, "n2", 1},
        {"n[0-9]+|m1", -1, HOSTLIST_REGEX, "m1", 0},
        {"n.*", -1, HOSTLIST_REGEX, "node7", 0},
        {"n1 n2", 2, HOSTLIST_REGEX, "n2", -1},
        {"n.*", -1, 0, "n1", -1},
        {"n.*", -1, 0, "n.*", 0},
        {"", -1, HOSTLIST_REGEX, "n1", -1},
    };
    for (const Case& c : cases) {
        HostList h(c.text, c.length, c.flags);
        EXPECT_EQ(h.match(c.name), c.index) << "'" << c.text << "' " << c.name;
    }
}

TEST(HostList, TermThatDoesNotCompileThrowsEinval)
{
    for (const char* text : {"(", "n1 n[2", "*x", "a{2,1}"}) {
        int error = 0;
        try {
            HostList h(text, -1, HOSTLIST_REGEX);
        } catch (int e) {
            error = e;
        }
        EXPECT_EQ(error, EINVAL) << text;
    }
    HostList plain("(", -1, 0);
    EXPECT_EQ(plain.match("("), 0);
}

}  // namespace
