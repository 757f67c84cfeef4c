// QvGetOpt: the option kinds of the command lines, as the commands read them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/getopt.h"

namespace {

// "letter:value,value" per next(), e.g. "s:", "u:a,b", "@:w".
std::vector<std::string> parse(const char* optstring, std::vector<std::string> words)
{
    // The pointers lead into prog and into the by-value copy of words, so the parser gets writable
    // text, and both must outlive opts.
    std::vector<char*> argv;
    std::string prog = "cmd";
    argv.push_back(&prog[0]);
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // The closing null entry is left out of the count, as in main. The blank passed last is the
    // separator at which a word such as "a b" is split in two.
    QvGetOpt opts(static_cast<int>(argv.size()) - 1, argv.data(), optstring, ' ');
    EXPECT_EQ(opts.check_valid_optlist(), 0);
    std::vector<std::string> out;
    char c = 0;
    while (opts.next(&c) != -1) {
        std::string s(1, c);
        s += ":";
        char** list = opts.list();
        int n = 0;
        for (char** p = list; p != nullptr && *p != nullptr; p++, n++)
            s += (n ? "," : "") + std::string(*p);
        EXPECT_EQ(n, opts.listsize());
        // value() is a shortcut to the first word of the list, so both are null for an option
        // without words.
        EXPECT_EQ(list == nullptr, opts.value() == nullptr);
        if (list != nullptr)
            EXPECT_STREQ(opts.value(), list[0]);
        // The list belongs to the caller after each next(); freelist releases it and sets the
        // pointer to null.
        opts.freelist(&list);
        EXPECT_EQ(list, nullptr);
        out.push_back(s);
        // Stops a next() that never reports the end: the test then fails on the comparison instead
        // of hanging.
        if (out.size() > 50)
            break;
    }
    return out;
}

TEST(QvGetOpt, OptionKinds)
{
    // Words that no option takes come back under the letter "@". A ":" option takes at most one
    // word, so in "-s d e" the "e" becomes "@:e". For "#" the sign and the number are joined
    // again, so "-", "3" and "- 3" both give "-3". Letters missing from the option string take no
    // words, which is why "-s d" gives "s:" and then "@:d".
    struct Case {
        const char* label;
        const char* optstring;
        std::vector<std::string> words;
        std::vector<std::string> expected;
    } cases[] = {
        {"':' with its value", "s:r:", {"-s", "dir", "-r"}, {"s:dir", "r:"}},
        {"':' value missing before an option", "s:u^", {"-s", "-u", "a"}, {"s:", "u:a"}},
        {"':' value attached", "s:", {"-sdir"}, {"s:dir"}},
        {"':' takes one word only", "s:", {"-s", "d", "e"}, {"s:d", "@:e"}},
        {"'^' up to the next '-' word", "u^g^", {"-u", "a", "b", "-g", "c"}, {"u:a,b", "g:c"}},
        {"'^' split at the separator", "u^", {"-u", "a b", "c"}, {"u:a,b,c"}},
        {"'^' without words", "u^g^", {"-u", "-g", "x"}, {"u:", "g:x"}},
        {"'#' a plus adjustment", "p#", {"-p", "+5", "j1"}, {"p:+5,j1"}},
        {"'#' a minus adjustment", "p#", {"-p", "-3", "j1"}, {"p:-3,j1"}},
        {"'#' a sign apart from its number", "p#", {"-p", "-", "3", "j1"}, {"p:-3,j1"}},
        {"'#' a sign and number in one word", "p#", {"-p", "- 3"}, {"p:-3"}},
        {"'!%' ends at the first word without '%'", "f!%l", {"-f", "%a", "%b", "name", "-l"},
         {"f:%a,%b", "@:name", "l:"}},
        {"'!%' with no such word", "f!%", {"-f", "name"}, {"f:", "@:name"}},
        {"unknown letters come back as themselves", "s:", {"-x", "w", "-y"}, {"x:", "@:w", "y:"}},
        {"grouped flags", "?Hv", {"-Hv", "-?"}, {"H:", "v:", "?:"}},
        {"words before any option", "v", {"a", "b", "-v"}, {"@:a,b", "v:"}},
        {"a lone '-' is a word", "v", {"-", "-v"}, {"@:-", "v:"}},
        {"help pre-scan skips the rest", "?Hv", {"-s", "d", "-u", "a", "b", "-v"}, {"s:", "@:d", "u:", "@:a,b", "v:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(parse(c.optstring, c.words), c.expected);
    }
}

TEST(QvGetOpt, OptionStringCheck)
{
    char prog[] = "cmd";
    char* argv[] = {prog, nullptr};
    // The refused strings are a kind mark with no letter before it, a "!" without the "%" that
    // completes it, and two marks on one letter.
    struct Case {
        const char* optstring;
        int rc;
    } cases[] = {{"?Hvs:r:u^g^", 0}, {"f!%l", 0}, {"p#x", 0}, {":a", -1}, {"a!", -1}, {"a^^", -1}};
    for (const Case& c : cases) {
        QvGetOpt o(1, argv, c.optstring, ' ');
        EXPECT_EQ(o.check_valid_optlist(), c.rc) << c.optstring;
        char letter = 0;
        // With only the program name in argv the end is reported at once, even for an option
        // string that failed the check.
        EXPECT_EQ(o.next(&letter), -1);
    }
}

}  // namespace
