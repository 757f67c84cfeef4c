// The shell command line of the multicluster exits: names from another cluster reach the
// program as arguments of their own, byte for byte, whatever quotes, blanks and shell syntax
// they hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tessel_process.h"

TEST(TesselProcess, ArgumentsReachTheProgramUnchanged)
{
    const std::vector<std::string> names = {"a b;c", "it's", "a b", "c;d", "$(id) `id` \"q\"", "'", "", "x\\y *"};
    std::vector<char*> argv = {const_cast<char*>("/bin/printf")};
    argv.push_back(const_cast<char*>("[%s]"));
    for (const std::string& n : names)
        argv.push_back(const_cast<char*>(n.c_str()));
    argv.push_back(nullptr);
    std::string line = TesselQuorvProcess::commandLine("/bin/printf", argv.data());
    EXPECT_EQ(line.rfind("exec /bin/printf '[%s]' 'a b;c' 'it'\\''s' ", 0), 0u) << line;

    // Run the line as the exit would be run: sh -c LINE.
    std::string quotedLine = "'";
    for (char c : line)
        quotedLine += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quotedLine += "'";
    FILE* f = popen(("/bin/sh -c " + quotedLine).c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(f), 0);
    std::string want;
    for (const std::string& n2 : names)
        want += "[" + n2 + "]";
    EXPECT_EQ(out, want);
}
