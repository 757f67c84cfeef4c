// The command file readers: keyword/value lists from the builder's own files and from the
// second script format, the line reader and the comment test, and the keyword table's codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvapi/base/line_read.h"
#include "qvapi/cmdfile_read.h"
#include "qvapi/keytab.h"
#include "qvtest/temp_tree.h"

namespace {

// Copies a null-terminated list and frees it, strings and array alike, so a list can be taken only
// once. A null list becomes "<null>", which keeps a refused file apart from an empty list.
std::vector<std::string> take(char** list)
{
    std::vector<std::string> out;
    if (list == nullptr)
        return {"<null>"};
    for (char** p = list; *p != nullptr; p++) {
        out.emplace_back(*p);
        free(*p);
    }
    free(list);
    return out;
}

// Closes the file at the end of the scope, also when a failed ASSERT returns early. fp is null if
// the open failed, so the tests check it where the path may be missing.
struct Opened {
    FILE* fp;
    explicit Opened(const std::string& path) : fp(fopen(path.c_str(), "r")) {}
    ~Opened()
    {
        if (fp != nullptr)
            fclose(fp);
    }
};

// Looks the name up with strcmp, so case matters and callers must pass lower case. Returns the
// code of the first match, or -1 if the table has no such name.
int code_of(const char* name)
{
    for (int i = 0; i < GYRFAL_KEYTAB_SIZE; i++)
        if (strcmp(keytab[i].gyrfal, name) == 0)
            return keytab[i].type;
    return -1;
}

using List = std::vector<std::string>;

}  // namespace

TEST(CmdfileRead, OwnFormatLines)
{
    qvtest::TempTree tree("cmdfile");
    // The result is flat: keyword, value, keyword, value, with "" for a keyword that has no value.
    // Only the first "=" separates, so "comment = a = b" gives the value "a = b". The keyword
    // keeps its case, a line with bytes outside ASCII is left out, and a bare "# @" adds nothing.
    struct Case {
        const char* text;
        List want;
    } cases[] = {
        {"#!/bin/ksh\n# @ Class = small\n# @ coschedule = no \n# @ queue\necho hi\n",
         {"Class", "small", "coschedule", "no", "queue", ""}},
        {"# plain comment\n#@class=a\n  # @  node = ,4\t\n\n# @ hold\n", {"class", "a", "node", ",4", "hold", ""}},
        {"# @ class = a\r\n# @ queue\r\n", {"class", "a", "queue", ""}},
        {"# @ class = sm\xc3\xa4ll\n# @ comment = a = b\n# @\n", {"comment", "a = b"}},
        {"# @ network.MPI = ,,US,,instances=2\n", {"network.MPI", ",,US,,instances=2"}},
        {"", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = tree.writeFile("f" + std::to_string(n++), c.text);
        Opened f(path);
        ASSERT_NE(f.fp, nullptr);
        // The same open file goes on to the reader without a rewind here, so the full list below
        // also depends on the type test not using up the file's lines.
        EXPECT_EQ(type_of_input_file(f.fp), QV_CMDFILE_OWN) << c.text;
        EXPECT_EQ(take(read_gyrfal_file(f.fp, QV_CMDFILE_OWN, 0)), c.want) << c.text;
    }

    // Every keyword of the builder's saved files has its code, "queue" included.
    for (const char* golden : {"serial.cmd", "two_steps.cmd", "parallel_mpi_drav.cmd", "requirements.cmd",
                               "parallel_backfill.cmd"}) {
        Opened f(std::string(QV_TEST_FIXTURE_DIR) + "/builder/" + golden);
        ASSERT_NE(f.fp, nullptr) << golden;
        List items = take(read_gyrfal_file(f.fp, QV_CMDFILE_OWN, 0));
        ASSERT_FALSE(items.empty()) << golden;
        // Pairs make the keyword of the last entry the second item from the end.
        EXPECT_EQ(items[items.size() - 2], "queue") << golden;
        // Steps by two, because keywords stand at the even places and values at the odd ones.
        for (size_t i = 0; i < items.size(); i += 2) {
            std::string kw = items[i];
            // The cast to unsigned char is needed because tolower is undefined for negative values
            // other than EOF.
            for (char& ch : kw)
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            EXPECT_GE(code_of(kw.c_str()), 0) << golden << ": " << items[i];
        }
    }

    // A file beyond the limit is refused as a whole.
    std::string big(static_cast<size_t>(QV_CMDFILE_MAX) + 10, 'x');
    // The newline splits the filler into two lines. The valid class line at the front must not be
    // returned either: the result is null, not a partial list.
    big[100] = '\n';
    Opened f(tree.writeFile("big", "# @ class = a\n" + big));
    EXPECT_EQ(take(read_gyrfal_file(f.fp, QV_CMDFILE_OWN, 0)), List{"<null>"});
}

TEST(CmdfileRead, SecondFormatDirectives)
{
    qvtest::TempTree tree("cmdfile");
    std::string path = tree.writeFile(
        "nqs", "#!/bin/sh\n# a comment\n#@$-q  big \n#@$-o out.txt\n#@$-x\n#@$-lT 10\n#@$\n#@$-r late\necho\n");
    Opened f(path);
    EXPECT_EQ(type_of_input_file(f.fp), QV_CMDFILE_NQS);
    // Options come back without their dash and with the blanks around the value trimmed. "-x",
    // which has no value, is not in the list, and neither is "-r late", which follows the bare
    // "#@$".
    EXPECT_EQ(take(read_nqs_file(f.fp, 0)), (List{"q", "big", "o", "out.txt", "lT", "10"}));

    // Both kinds of directive are present; the "# @" line comes first and decides the type, while
    // the plain comment before it decides nothing.
    Opened own(tree.writeFile("own", "# comment\n# @ class = a\n#@$-q b\n"));
    EXPECT_EQ(type_of_input_file(own.fp), QV_CMDFILE_OWN);
}

TEST(CmdfileRead, LineReaderAndComments)
{
    qvtest::TempTree tree("cmdfile");
    // Long enough to show that a line is not cut at a small fixed buffer size.
    std::string longLine(100000, 'a');
    Opened f(tree.writeFile("lines", "one\n\n" + longLine + "\nlast"));
    List got;
    char* line;
    // An empty line comes back as "" and not as null, so the loop goes on past it; null ends the
    // reading. The last line counts even without a newline.
    while ((line = qv_getline(f.fp)) != nullptr)
        got.emplace_back(line);
    EXPECT_EQ(got, (List{"one", "", longLine, "last"}));
    EXPECT_EQ(qv_getline(nullptr), nullptr);

    // A comment has "#" as its first character after blanks, unless "@" follows, with or without
    // blanks between, which makes it a directive of either format.
    struct Case {
        const char* line;
        int comment;
    } cases[] = {
        {"# plain", 1}, {"  #x", 1},    {"#", 1},       {"# @ class = a", 0}, {"#@$-q a", 0},
        {"  #\t@ queue", 0}, {"echo # x", 0}, {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ckcommentln(c.line), c.comment) << c.line;
    EXPECT_EQ(ckcommentln(nullptr), 0);
}

TEST(CmdfileRead, KeywordCodes)
{
    // Several keywords may share one code, as tracker, tracker_arg and cluster_option do with 28;
    // -1 shows that min_nodes is not in the table.
    struct Case {
        const char* name;
        int code;
    } cases[] = {
        {"min_processors", 41}, {"max_processors", 42}, {"parallel_path", 46}, {"tracker", 28},
        {"tracker_arg", 28},    {"cluster_option", 28}, {"network.pvm", 61},   {"mv_node_mode", 89},
        {"rset", 82},           {"smt", 93},            {"nofile_limit", 101}, {"queue", 19},
        {"min_nodes", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(code_of(c.name), c.code) << c.name;
    // Compares each pair once. Names must be unique because a search like code_of stops at the
    // first match and would never reach a second entry of the same name.
    for (int i = 0; i < GYRFAL_KEYTAB_SIZE; i++)
        for (int j = i + 1; j < GYRFAL_KEYTAB_SIZE; j++) {
            EXPECT_STRNE(keytab[i].gyrfal, keytab[j].gyrfal);
            // An empty nqs name may occur many times, so only entries that have one are compared.
            if (keytab[i].nqs[0] != '\0')
                EXPECT_STRNE(keytab[i].nqs, keytab[j].nqs);
        }
}
