// The job builder's keywords in the job command file parser: names in any case, trailing
// blanks dropped, network statements keyed by protocol, the checked values and their refusals.
#include <gtest/gtest.h>

#include <string>

#include "jcf_parse.h"

namespace {

// Keywords are looked up in lower case, the protocol after "network." included, while values keep
// their case, as "US" shows. The blank after "5:00" is dropped, and the empty field in
// "sn_single,,IP" stays.
TEST(JcfBuilderKeywords, ValuesAreKeptAsTheBuilderWritesThem)
{
    JcfJob job;
    std::string err;
    ASSERT_TRUE(jcf_parse_text("# @ Cpu_Limit = 10:00,5:00 \n# @ coschedule = no \n"
                               "# @ network.MPI = sn_all,shared,US,high\n# @ Network.DRAV = sn_single,,IP\n"
                               "# @ user_priority = 40\n# @ startdate = 01/02/2030 10:30\n# @ queue\n",
                               "job.cmd", job, err))
        << err;
    const JcfStep& s = job.steps[0];
    EXPECT_EQ(s.value("cpu_limit"), "10:00,5:00");
    EXPECT_EQ(s.value("coschedule"), "no");
    EXPECT_EQ(s.value("network.mpi"), "sn_all,shared,US,high");
    EXPECT_EQ(s.value("network.drav"), "sn_single,,IP");
    // Every line of the text is a job statement, so nothing may be left over as script.
    EXPECT_TRUE(job.script.empty()) << job.script;
}

TEST(JcfBuilderKeywords, CheckedValues)
{
    // Messages are compared whole, with file name, line number and the value as it was typed.
    // Accepted values may be in any case, as "UserSys" shows, and a start date may be a time
    // alone. "network" without a protocol is an unknown keyword.
    struct Case {
        const char* text;
        const char* error;   // "" = accepted
    } cases[] = {
        {"# @ user_priority = 101\n", "job.cmd, line 1: bad value \"101\" for user_priority"},
        {"# @ hold = later\n", "job.cmd, line 1: bad value \"later\" for hold"},
        {"# @ hold = UserSys\n", ""},
        {"# @ data_limit = 2gb,1GB\n", ""},
        {"# @ data_limit = 2 parsecs\n", "job.cmd, line 1: bad value \"2 parsecs\" for data_limit"},
        {"# @ startdate = 13/01/2030\n", "job.cmd, line 1: bad value \"13/01/2030\" for startdate"},
        {"# @ startdate = 23:59\n", ""},
        {"# @ node_usage = Slice_Not_Shared\n", ""},
        {"# @ large_page = Q\n", "job.cmd, line 1: bad value \"Q\" for large_page"},
        {"# @ job_type = MESHVALE\n", "Meshvale is not supported by this build."},
        {"# @ mv_shape = 2x2x2\n", "Meshvale is not supported by this build."},
        {"# @ network = x\n", "job.cmd, line 1: unknown keyword \"network\""},
    };
    for (const Case& c : cases) {
        JcfJob job;
        std::string err;
        // The queue statement is added to each row so that an accepted keyword stands in a
        // complete job step.
        bool ok = jcf_parse_text(std::string(c.text) + "# @ queue\n", "job.cmd", job, err);
        // An empty expected message means the text must be accepted, and err must then be empty
        // too.
        EXPECT_EQ(ok, *c.error == '\0') << c.text << err;
        EXPECT_EQ(err, c.error) << c.text;
    }
}

TEST(JcfBuilderKeywords, SizeLimits)
{
    // The first value is the hard limit and the second the soft one; a single value sets both.
    // Units count in powers of 1,024 in either case, so "512KB" is 524,288.
    long long hard = 0, soft = 0;
    ASSERT_TRUE(jcf_parse_size_limit("1mb,512KB", hard, soft));
    EXPECT_EQ(hard, 1LL << 20);
    EXPECT_EQ(soft, 512LL << 10);
    ASSERT_TRUE(jcf_parse_size_limit("4096", hard, soft));
    EXPECT_EQ(hard, 4096);
    EXPECT_EQ(soft, 4096);
    // The number alone fits 64 bits, but multiplied by 2^60 it does not, so the text is refused
    // and not wrapped.
    EXPECT_FALSE(jcf_parse_size_limit("99999999999eb", hard, soft));
}

}  // namespace
