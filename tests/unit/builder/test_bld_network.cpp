// A network statement spread over the network window's protocol areas and the step: the
// options it takes, the ones it refuses, what a statement beyond four options loses, and the
// znt_user conversion's answers; the saved file shows what the step kept.
#include <gtest/gtest.h>

#include <string>

#include "bld_model.h"
#include "bld_parse.h"
#include "qvtest/builder_recorder.h"
#include "qvtest/temp_tree.h"

namespace {

// Gives an unset field the visible text <null>. Building a std::string straight from a null
// pointer is undefined, so the C string fields of the step go through here before they are
// compared.
std::string str(const char* s)
{
    return s != nullptr ? s : "<null>";
}

class BuilderNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        bld_new_job();
        cmdSetJobType(BLD_PARALLEL);
        cmdSetExecutable("/bin/date");
        rec_.scheduler = "BACKFILL";
        // These are the protocol areas the recorder offers. The next test empties this set to show
        // that a statement for an absent area is refused as a whole.
        rec_.netAreas = {"MPI", "DRAV"};
        // Entries have the form area:name. The later warning about sn_x depends on that name being
        // absent here, and hsa0 is the name that the znt_user conversion ends up storing.
        rec_.netLists = {"MPI:sn_all", "DRAV:sn_all", "MPI:hsa0", "DRAV:hsa0"};
    }
    void TearDown() override { bld_free_job(); }

    // Saves the whole job and returns just its network statements in file order, so the
    // expectations do not depend on the other keywords the writer puts out.
    std::string networkLines()
    {
        std::string path = tree_.sub("job.cmd");
        cmdSaveJob(path.c_str(), 1);
        std::string out, text = qvtest::readFile(path);
        size_t at = 0;
        while ((at = text.find("# @ network.", at)) != std::string::npos) {
            size_t end = text.find('\n', at);
            // The slice includes the newline, so several statements come back as complete lines.
            // Going on from end puts the next search behind the copied line and lets the loop
            // finish.
            out += text.substr(at, end - at + 1);
            at = end;
        }
        return out;
    }

    qvtest::TempTree tree_{"bldnet"};
    qvtest::BuilderRecorder rec_;
};

TEST_F(BuilderNetwork, AStatementFillsTheAreaAndTheStepAndAFifthOptionIsIgnored)
{
    rec_.netToggles = {"*MPI_IP", "*MPI_Low"};  // left over from an earlier step
    // Shared, US, high and instances=2 make up the four options after the network name. That
    // leaves rcxtblocks=3 as the fifth, which is dropped without a message. Case and the blank
    // before US do not matter.
    build_set_network("MPI", 0, "SN_ALL,Shared, US,high,instances=2,rcxtblocks=3", "job.cmd", 1);
    EXPECT_EQ(rec_.messages, "");
    EXPECT_EQ(rec_.netShown, "MPI:sn_all");
    // The whole set is compared, so this also proves that the leftover *MPI_IP and *MPI_Low were
    // switched off.
    EXPECT_EQ(rec_.netToggles, (std::set<std::string>{"*MPI_Shared", "*MPI_US", "*MPI_High"}));
    EXPECT_EQ(rec_.netValues, (std::map<std::string, std::string>{{"MPI:instances", "2"}}));
    EXPECT_EQ(str(BuilderProcs->mpi_rcxtblocks), "<null>");
    EXPECT_EQ(networkLines(), "# @ network.MPI = sn_all,shared,US,high,instances=2\n");

    // The DRAV area takes the same words into its own fields, and the window is left alone
    // when not displaying.
    rec_.netToggles.clear();
    // Here rcxtblocks is the fourth option and is therefore kept, stored without the blank after
    // the equals sign. The saved line has an empty position before it because no instances were
    // given.
    build_set_network("DRAV", 1, "sn_all,not_shared,us,low,rcxtblocks= 4", "file", 0);
    EXPECT_TRUE(rec_.netToggles.empty());
    EXPECT_EQ(networkLines(),
              "# @ network.MPI = sn_all,shared,US,high,instances=2\n"
              "# @ network.DRAV = sn_all,not_shared,US,low,,rcxtblocks=4\n");

    // The empty positions the writer leaves do not count among the four options: a written
    // statement reads back whole.
    build_set_network("MPI", 0, "sn_all,,US,,instances=2,rcxtblocks=4", "job.cmd", 0);
    // By position rcxtblocks=4 is fifth after sn_all, but just US and instances=2 come before it
    // as real options, so it is the third and is taken.
    EXPECT_EQ(str(BuilderProcs->mpi_rcxtblocks), "4");
}

TEST_F(BuilderNetwork, RefusedPartsAreNamedAndTheRestIsKept)
{
    // The cases differ in how much is lost. Without the area nothing is stored, an unlisted
    // network name brings a warning but is kept, and a bad option is dropped while the network
    // stays. MAX is stored in lower case, and rcxtblocks without a value is passed over silently.
    struct {
        const char* statement;
        bool area;
        const char* message;
        const char* network;  // the step's MPI network afterwards
        const char* instances;
        const char* rcxt;
    } cases[] = {
        {"sn_all,us", false, "2539-140  Problem setting network.MPI from job.cmd. It is ignored.\n", "<null>", "<null>",
         "<null>"},
        {"sn_x,us", true,
         "2539-141 sn_x is not a configured adapter name or network type. Verify the network statement before "
         "submitting the job.\n",
         "sn_x", "<null>", "<null>"},
        {"sn_all,fast,,us", true, "2539-142  fast is not a valid adapter usage, mode, level, or instance. It is ignored.\n",
         "sn_all", "<null>", "<null>"},
        {"sn_all,us,rcxtblocks=-1", true, "2539-110 rCxt Blocks, -1, is not valid.  It is ignored.\n", "sn_all",
         "<null>", "<null>"},
        {"sn_all,us,rcxtblocks=99999999999", true,
         "2539-110 rCxt Blocks, 99999999999, is not valid.  It is ignored.\n", "sn_all", "<null>", "<null>"},
        {"sn_all,us,instances=0", true, "2539-108 Instances, 0, is not valid.  It is ignored.\n", "sn_all", "<null>",
         "<null>"},
        {"sn_all,us,instances=MAX,rcxtblocks", true, "", "sn_all", "max", "<null>"},
    };
    for (const auto& c : cases) {
        // A new job for each case keeps an earlier network or instances value from hiding a
        // refusal that should leave <null>.
        bld_new_job();
        cmdSetJobType(BLD_PARALLEL);
        rec_.messages.clear();
        rec_.netAreas.clear();
        if (c.area)
            rec_.netAreas = {"MPI"};
        build_set_network("MPI", 0, c.statement, "job.cmd", 1);
        EXPECT_EQ(rec_.messages, c.message) << c.statement;
        EXPECT_EQ(str(BuilderProcs->mpi_network), c.network) << c.statement;
        EXPECT_EQ(str(BuilderProcs->mpi_instances), c.instances) << c.statement;
        EXPECT_EQ(str(BuilderProcs->mpi_rcxtblocks), c.rcxt) << c.statement;
    }
    // The loop does not clear netShown, so this checks what was left on display once the last case
    // had run.
    EXPECT_EQ(rec_.netShown, "MPI:sn_all");
}

TEST_F(BuilderNetwork, TheZntUserAnswerSetsTheChosenArea)
{
    const std::string told =
        "The information in the Network window is generated from the Adapter znt_user in the \"Requirements\" line.\n";
    // An answer that names no network keyword must leave both the messages and the step untouched.
    adapt2net_cb("Nothing; Ignore it");
    EXPECT_EQ(rec_.messages, "");
    EXPECT_EQ(networkLines(), "");

    adapt2net_cb("network.DRAV");
    EXPECT_EQ(rec_.messages, told);
    // The conversion stores hsa0 with mode US. The empty position between them is the usage, which
    // it leaves unset.
    EXPECT_EQ(networkLines(), "# @ network.DRAV = hsa0,,US\n");

    // Without a new job the DRAV statement from the previous answer would still be saved beside
    // the MPI one.
    bld_new_job();
    cmdSetJobType(BLD_PARALLEL);
    cmdSetExecutable("/bin/date");
    adapt2net_cb("network.MPI");
    EXPECT_EQ(networkLines(), "# @ network.MPI = hsa0,,US\n");
}

}  // namespace
