// Job command file parser of the peer stand-ins.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "jcf_parse.h"
#include <unistd.h>

namespace {

// Checks the job command file parser by feeding it short texts and comparing the resulting job, or
// the exact error message. Most tests go through two helpers: this one expects success and returns
// the parsed job, its counterpart expects failure and returns the message. Both pass the fixed
// name "job.cmd", which is why that name starts the expected messages. The check here is not
// fatal, so a job comes back even after a failed parse, and an ASSERT on the step count is what
// keeps a test from indexing an empty list. The last test goes through real files instead.
JcfJob parse_ok(const std::string& text)
{
    JcfJob job;
    std::string err;
    EXPECT_TRUE(jcf_parse_text(text, "job.cmd", job, err)) << err;
    return job;
}

// On an unexpected success the input itself is printed, so the table row at fault can be found.
std::string parse_err(const std::string& text)
{
    JcfJob job;
    std::string err;
    EXPECT_FALSE(jcf_parse_text(text, "job.cmd", job, err)) << text;
    return err;
}

TEST(JcfParse, DirectiveSpellings)
{
    // The keyword column is in lower case because lookup uses that form whatever the spelling in
    // the file. Values lose their outer blanks but keep inner ones ("-a b  c"), and the split is
    // at the first '=', so "A=1; B=2" and the "==" of an expression survive whole.
    struct Case {
        const char* line;
        const char* keyword;
        const char* value;
    } cases[] = {
        {"# @ class = short", "class", "short"},
        {"#@class=short", "class", "short"},
        {"#  @   CLASS   =   short  ", "class", "short"},
        {"\t# @ Input = /dev/null", "input", "/dev/null"},
        {"# @ arguments = -a b  c", "arguments", "-a b  c"},
        {"# @ environment = A=1; B=2", "environment", "A=1; B=2"},
        {"# @ requirements = (Arch == \"x86_64\") && (Memory >= 64)", "requirements",
         "(Arch == \"x86_64\") && (Memory >= 64)"},
        {"# @ dependency = (s0 == 0)", "dependency", "(s0 == 0)"},
        {"# @ executable = /bin/echo\r", "executable", "/bin/echo"},
    };
    for (const Case& c : cases) {
        // The queue line is needed: without one the parse fails, and there would be no step to
        // read the value from. The row ending in \r becomes a line with a \r\n ending here.
        JcfJob job = parse_ok(std::string(c.line) + "\n# @ queue\n");
        ASSERT_EQ(job.steps.size(), 1u) << c.line;
        EXPECT_EQ(job.steps[0].value(c.keyword), c.value) << c.line;
    }
}

TEST(JcfParse, ScriptIsEverythingButDirectives)
{
    JcfJob job = parse_ok("#!/bin/sh\n"
                          "# a plain comment\n"
                          "# @ job_name = demo\n"
                          "# @ queue\n"
                          "echo hello\n"
                          "#@ queue\n"
                          "exit 0\n");
    // The "#!" line and the plain comment stay in the script because no '@' follows their '#'.
    // Directive lines vanish without leaving blank lines.
    EXPECT_EQ(job.script, "#!/bin/sh\n# a plain comment\necho hello\nexit 0\n");
    EXPECT_EQ(job.job_name, "demo");
    ASSERT_EQ(job.steps.size(), 2u);
    EXPECT_EQ(job.steps[0].line, 4);
    EXPECT_EQ(job.steps[1].line, 6);
    // job_name belongs to the job, so the step must not list it among its own keywords.
    EXPECT_FALSE(job.steps[0].has("job_name"));
}

TEST(JcfParse, CarryOverAndReset)
{
    JcfJob job = parse_ok("# @ job_name = j\n"
                          "# @ class = short\n"
                          "# @ output = out.0\n"
                          "# @ step_name = first\n"
                          "# @ dependency = (x == 0)\n"
                          "# @ queue\n"
                          "# @ output = out.1\n"
                          "# @ queue\n"
                          "# @ class =\n"
                          "# @ queue\n");
    ASSERT_EQ(job.steps.size(), 3u);
    // A step takes its step_name if it has one. Otherwise its index counted from 0 is the name,
    // hence "1" and "2" for the next two.
    EXPECT_EQ(job.steps[0].name, "first");
    EXPECT_EQ(job.steps[0].value("dependency"), "(x == 0)");
    EXPECT_EQ(job.steps[0].value("output"), "out.0");

    // class and output carry over; step_name and dependency stay with their step.
    EXPECT_EQ(job.steps[1].name, "1");
    EXPECT_FALSE(job.steps[1].has("dependency"));
    EXPECT_EQ(job.steps[1].value("class"), "short");
    EXPECT_EQ(job.steps[1].value("output"), "out.1");

    // An empty value resets the keyword.
    EXPECT_FALSE(job.steps[2].has("class"));
    // Resetting class leaves the other inherited keywords alone, so the output set before the
    // second queue still holds.
    EXPECT_EQ(job.steps[2].value("output"), "out.1");
    EXPECT_EQ(job.steps[2].name, "2");
    EXPECT_EQ(job.job_name, "j");
}

TEST(JcfParse, TypedValues)
{
    JcfJob job = parse_ok("# @ job_type = PARALLEL\n"
                          "# @ node = 2,4\n"
                          "# @ tasks_per_node = 3\n"
                          "# @ wall_clock_limit = 01:30:05\n"
                          "# @ queue\n"
                          "# @ job_type = mpich\n"
                          "# @ node = 2\n"
                          "# @ total_tasks = 8\n"
                          "# @ wall_clock_limit = 90\n"
                          "# @ queue\n"
                          "# @ job_type = serial\n"
                          "# @ node =\n"
                          "# @ tasks_per_node =\n"
                          "# @ total_tasks =\n"
                          "# @ wall_clock_limit =\n"
                          "# @ queue\n");
    ASSERT_EQ(job.steps.size(), 3u);
    const JcfStep& a = job.steps[0];
    // The value of job_type is matched without regard to case: the text says PARALLEL here and
    // mpich in the next step.
    EXPECT_EQ(a.job_type(), JcfJobType::Parallel);
    // "2,4" is a minimum and a maximum. A single number sets both, as the second step shows with
    // "2".
    EXPECT_EQ(a.node(), 2);
    EXPECT_EQ(a.node_max(), 4);
    EXPECT_EQ(a.tasks_per_node(), 3);
    EXPECT_EQ(a.total_tasks(), 0);
    // 1 * 3600 + 30 * 60 + 5 = 5405 seconds.
    EXPECT_EQ(a.wall_clock_limit(), 5405);

    const JcfStep& b = job.steps[1];
    EXPECT_EQ(b.job_type(), JcfJobType::Mpich);
    EXPECT_EQ(b.node(), 2);
    EXPECT_EQ(b.node_max(), 2);
    EXPECT_EQ(b.tasks_per_node(), 3);   // carried over
    // total_tasks is accepted next to the inherited tasks_per_node; the parser does not reject the
    // pair.
    EXPECT_EQ(b.total_tasks(), 8);
    EXPECT_EQ(b.wall_clock_limit(), 90);

    const JcfStep& c = job.steps[2];
    EXPECT_EQ(c.job_type(), JcfJobType::Serial);
    EXPECT_EQ(c.node(), 0);
    EXPECT_EQ(c.tasks_per_node(), 0);
    EXPECT_EQ(c.total_tasks(), 0);
    // No limit is -1 and not 0, because "0" is a valid limit of zero seconds. The text "unlimited"
    // gives the same -1.
    EXPECT_EQ(c.wall_clock_limit(), -1);
}

TEST(JcfParse, DefaultJobTypeIsSerial)
{
    // A lone queue statement is a complete job command file.
    JcfJob job = parse_ok("# @ queue\n");
    EXPECT_EQ(job.steps[0].job_type(), JcfJobType::Serial);
    EXPECT_TRUE(job.job_name.empty());
}

TEST(JcfParse, WallClockForms)
{
    // Fields count from the right: "1:00" is one minute, and "100:59:59" is 360000 + 3540 + 59 =
    // 363599. The leading field may exceed 59, the later ones may not, so "1:60" fails while
    // "3600" passes. Of a pair such as "2:00:00,1:00:00" the first limit is returned. The row of
    // twenty nines does not fit in a long and must be refused, not wrapped.
    struct Case {
        const char* text;
        bool ok;
        long seconds;
    } cases[] = {
        {"0", true, 0},
        {"3600", true, 3600},
        {"1:00", true, 60},
        {"10:00:00", true, 36000},
        {"100:59:59", true, 363599},
        {" 00:00:30 ", true, 30},
        {"2:00:00,1:00:00", true, 7200},
        {"unlimited", true, -1},
        {"", false, 0},
        {"1:60", false, 0},
        {"1:00:60", false, 0},
        {"1:2:3:4", false, 0},
        {"-5", false, 0},
        {"1h", false, 0},
        {"1::2", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        // No row expects 12345, so a call that reports success without setting the result is
        // noticed.
        long s = 12345;
        EXPECT_EQ(jcf_parse_seconds(c.text, s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s, c.seconds) << c.text;
        }
    }
}

TEST(JcfParse, Errors)
{
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"#!/bin/sh\n# @ clas = short\n# @ queue\n", "job.cmd, line 2: unknown keyword \"clas\""},
        {"# @ Bogus_Key = 1\n# @ queue\n", "job.cmd, line 1: unknown keyword \"Bogus_Key\""},
        {"# @ class = short\n", "job.cmd: no queue statement"},
        {"echo only a script\n", "job.cmd: no queue statement"},
        {"", "job.cmd: no queue statement"},
        {"# @ job_type = vector\n# @ queue\n", "job.cmd, line 1: bad job_type \"vector\""},
        {"# @ node = 0\n# @ queue\n", "job.cmd, line 1: bad value \"0\" for node"},
        {"# @ node = 4,2\n# @ queue\n", "job.cmd, line 1: bad value \"4,2\" for node"},
        {"# @ node = two\n# @ queue\n", "job.cmd, line 1: bad value \"two\" for node"},
        {"# @ total_tasks = 1x\n# @ queue\n", "job.cmd, line 1: bad value \"1x\" for total_tasks"},
        {"# @ tasks_per_node = -1\n# @ queue\n", "job.cmd, line 1: bad value \"-1\" for tasks_per_node"},
        {"# @ tasks_per_node = 99999999999\n# @ queue\n",
         "job.cmd, line 1: bad value \"99999999999\" for tasks_per_node"},
        {"# @ wall_clock_limit = soon\n# @ queue\n",
         "job.cmd, line 1: bad value \"soon\" for wall_clock_limit"},
        {"# @ restart = maybe\n# @ queue\n", "job.cmd, line 1: bad value \"maybe\" for restart"},
        {"# @ coschedule = 1\n# @ queue\n", "job.cmd, line 1: bad value \"1\" for coschedule"},
        {"# @ class short\n# @ queue\n", "job.cmd, line 1: syntax error in \"# @ class short\" (missing '=')"},
        {"# @\n# @ queue\n", "job.cmd, line 1: syntax error in \"# @\""},
        {"# @ queue = 2\n", "job.cmd, line 1: the queue statement takes no value"},
        {"# @ step_name = a\n# @ queue\n# @ step_name = a\n# @ queue\n",
         "job.cmd, line 4: step name \"a\" used twice"},
    };
    // The whole message is compared, so a change of wording in the parser needs the same change in
    // the table.
    for (const Case& c : cases)
        EXPECT_EQ(parse_err(c.text), c.message) << c.text;
}

TEST(JcfParse, ContinuationLines)
{
    // Both forms of continuation are covered: a following line that starts with '#' and one that
    // does not. The leading '#' and blanks are dropped, leaving one blank at the joint.
    JcfJob job = parse_ok("# @ environment = A=1; \\\n"
                          "#                 B=2\n"
                          "# @ arguments = x \\\n"
                          "   y\n"
                          "# @ queue\n"
                          "# @ queue\n");
    ASSERT_EQ(job.steps.size(), 2u);
    EXPECT_EQ(job.steps[0].value("environment"), "A=1; B=2");
    EXPECT_EQ(job.steps[0].value("arguments"), "x y");
    EXPECT_EQ(job.steps[1].line, 6);   // line numbers count the continuation lines
    // The "   y" line was used up by the directive; had it been taken for shell text it would
    // appear here.
    EXPECT_EQ(job.script, "");
}

TEST(JcfParse, DirectivesAfterLastQueueAreIgnoredWithAWarning)
{
    JcfJob job = parse_ok("# @ class = a\n# @ queue\n# @ class = b\n# @ job_name = late\n");
    ASSERT_EQ(job.steps.size(), 1u);
    EXPECT_EQ(job.steps[0].value("class"), "a");
    EXPECT_TRUE(job.job_name.empty());
    // Two directives are ignored but there is one warning, and it gives the line of the first. The
    // parse still succeeds.
    ASSERT_EQ(job.warnings.size(), 1u);
    EXPECT_EQ(job.warnings[0], "job.cmd, line 3: keywords after the last queue statement are ignored");
}

TEST(JcfParse, EveryListedKeywordIsAccepted)
{
    // These keywords take free text. Those with checked values, such as node or job_type, would
    // refuse the "v_" values made below. Each value contains its keyword, so two keywords stored
    // in each other's place would show.
    const char* kws[] = {"job_name", "step_name", "executable", "arguments", "input", "output",
                         "error", "initialdir", "class", "group", "account_no", "notification",
                         "notify_user", "environment", "requirements", "dependency", "checkpoint",
                         "restart_from_ckpt", "ckpt_file", "ckpt_dir", "cluster_list",
                         "cluster_input_file", "cluster_output_file"};
    std::string text;
    for (const char* k : kws)
        text += std::string("# @ ") + k + " = v_" + k + "\n";
    text += "# @ queue\n";
    JcfJob job = parse_ok(text);
    ASSERT_EQ(job.steps.size(), 1u);
    for (const char* k : kws) {
        // These two are checked after the loop, through the name fields of the step and the job.
        if (std::string(k) == "job_name" || std::string(k) == "step_name")
            continue;
        EXPECT_EQ(job.steps[0].value(k), std::string("v_") + k) << k;
    }
    EXPECT_EQ(job.steps[0].name, "v_step_name");
    EXPECT_EQ(job.job_name, "v_job_name");
    // The yes/no keywords, in either case.
    JcfJob yn = parse_ok("# @ restart = NO\n# @ coschedule = Yes\n# @ queue\n");
    ASSERT_EQ(yn.steps.size(), 1u);
    // The value is kept as written, so code that reads it has to compare without regard to case.
    EXPECT_EQ(yn.steps[0].value("restart"), "NO");
    EXPECT_EQ(yn.steps[0].value("coschedule"), "Yes");
}

TEST(JcfParse, FromFile)
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/qvjcfXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/job.cmd";
    {
        // The inner block closes the stream, which flushes the text to the file before the parser
        // opens it.
        std::ofstream f(path);
        f << "#!/bin/sh\n# @ executable = /bin/true\n# @ queue\n";
    }
    JcfJob job;
    std::string err;
    ASSERT_TRUE(jcf_parse_file(path, job, err)) << err;
    EXPECT_EQ(job.steps[0].value("executable"), "/bin/true");

    std::string missing = std::string(dir) + "/none.cmd";
    EXPECT_FALSE(jcf_parse_file(missing, job, err));
    // rfind with position 0 tests for a prefix; whatever follows it in the message is left open.
    EXPECT_EQ(err.rfind(missing + ": cannot open the job command file", 0), 0u) << err;

    {
        // Opening the stream truncates the file, so nothing of the first job is left in it.
        std::ofstream f(path);
        f << "# @ nonsense = 1\n# @ queue\n";
    }
    EXPECT_FALSE(jcf_parse_file(path, job, err));
    // Messages carry the path as it was given to jcf_parse_file.
    EXPECT_EQ(err, path + ", line 1: unknown keyword \"nonsense\"");
    std::remove(path.c_str());
    // rmdir works on empty directories, so the file has to be removed first.
    rmdir(dir);
}

}  // namespace
