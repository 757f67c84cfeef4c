// Quoted words survive the shell unchanged: each text goes through "/bin/sh -c" and comes
// back, NUL-separated, exactly as given.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "xq_shell_quote.h"

namespace {

// Hands the words to the shell's printf, which applies its format again for each argument, so
// every word comes back ended by a NUL, a byte no argument can hold. With no words at all printf
// still applies the format once and gives one empty word, so this helper can't tell an empty list
// from ''.
std::vector<std::string> shell_words(const std::string& words)
{
    std::string line = "printf '%s\\0' " + words;
    std::vector<std::string> out;
    FILE* p = popen(line.c_str(), "r");
    if (!p)
        return out;
    std::string cur;
    // An int, so that a byte 0xff is not taken for EOF.
    int c;
    while ((c = fgetc(p)) != EOF) {
        if (c == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    pclose(p);
    return out;
}

}  // namespace

TEST(ShellQuote, OneTextIsOneWordThroughTheShell)
{
    const char* cases[] = {"node1.5.0", "evil;touch x", "it's", "''", "$(id)", "`id`", "a b\tc",
                           "back\\slash", "*", "new\nline", "\"dq\"", "-q", ""};
    for (const char* text : cases) {
        std::vector<std::string> got = shell_words(xq_shell_quote(text));
        // A failed popen gives an empty vector and stops here, before got[0] is read.
        ASSERT_EQ(got.size(), 1u) << text;
        EXPECT_EQ(got[0], text);
    }
    EXPECT_EQ(xq_shell_quote(nullptr), "''");
    EXPECT_EQ(xq_shell_quote("it's"), "'it'\\''s'");
}

TEST(ShellQuote, ATypedListIsQuotedWordByWord)
{
    struct Case {
        const char* list;
        std::vector<std::string> words;
    } cases[] = {
        {"qvtest", {"qvtest"}},
        {"  alice \t bob  ", {"alice", "bob"}},
        {"a;b $(c) 'd'", {"a;b", "$(c)", "'d'"}},
        {"   ", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::string q = xq_shell_quote_words(c.list);
        // An empty list is compared as text, because shell_words("") would return one empty word
        // instead of none.
        if (c.words.empty())
            EXPECT_EQ(q, "") << c.list;
        else
            EXPECT_EQ(shell_words(q), c.words) << c.list;
    }
    std::string line = "qvfavoruser -q";
    xq_shell_append(&line, "x y");
    EXPECT_EQ(line, "qvfavoruser -q 'x y'");
}
