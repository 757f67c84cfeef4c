// Every keyword the builder writes has its row in the keyword table, read back from a saved
// file by the command file reader: a keyword missing there would be refused on reading.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "bld_model.h"
#include "bld_parse.h"
#include "qvapi/cmdfile_read.h"
#include "qvtest/builder_recorder.h"
#include "qvtest/temp_tree.h"

// Fills two steps through the command setters, saves the job and reads the file back as a flat
// list of strings, so the keyword spellings under test come from the writer itself. Each name read
// is lower-cased and must have a code of zero or more in the keyword table.
TEST(BuilderSavedKeywords, EveryWrittenKeywordHasItsCode)
{
    qvtest::TempTree tree("builder");
    qvtest::BuilderRecorder rec;
    bld_new_job();
    cmdSetExecutable("/bin/date");
    cmdSetClass("small");
    cmdSetComment("c");
    cmdSetCkptExecDir("/ckx");
    cmdSetCkptDir("/ck");
    cmdSetCkptFile("f");
    cmdSetAsLimit("1");
    cmdSetNprocLimit("2");
    cmdSetMemlockLimit("3");
    cmdSetLocksLimit("4");
    cmdSetNofileLimit("5");
    cmdSetJobCPULimit("6");
    cmdSetWallClockLimit("7");
    cmdSetRset("rset_mcm_affinity");
    cmdSetSMT("yes");
    cmdSetBulkXfer("yes");
    cmdSetCopyEnv("all");
    cmdSetLargePage(1);
    cmdSetHold("user");
    cmdSetCluster("c1");
    cmdSetStartDate("12/31/2027");
    cmdSetStartTime("10:00");
    cmdSetReqMemory("64");
    cmdSetPrfDisk("10");
    // The setters below work on the step added here; what was set above stays with the first step,
    // and the file gets a second queue statement.
    BuildAdd();
    cmdSetExecutable("/bin/true");
    cmdSetJobType(BLD_PARALLEL);
    cmdSetNodeModel(1);
    cmdSetMinNode("2");
    cmdSetMaxNode("4");
    cmdSetTasksPerNode("2");
    cmdSetNet("MPI");
    cmdSetMPINetType("sn_all");
    std::string path = tree.sub("job.cmd");
    cmdSaveJob(path.c_str(), 1);
    bld_free_job();
    // The file name kept by saving is a global that outlives the job, so it is freed here and
    // cleared to leave no dangling pointer.
    free(keep_fileid);
    keep_fileid = nullptr;

    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char** list = read_gyrfal_file(f, QV_CMDFILE_OWN, 0);
    fclose(f);
    ASSERT_NE(list, nullptr);
    std::set<std::string> seen;
    int queues = 0;
    // Names and values alternate, so the walk goes by twos and ends at a null in a name's place.
    for (char** p = list; p[0] != nullptr; p += 2) {
        std::string kw = p[0];
        // The cast to unsigned char matters because tolower is undefined for negative values.
        for (char& c : kw)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        seen.insert(kw);
        queues += kw == "queue";
        EXPECT_GE(bld_keyword_code(kw.c_str(), false), 0) << p[0] << " = " << p[1];
    }
    // Names and values are separate allocations, so this walk goes by ones.
    for (char** p = list; *p != nullptr; p++)
        free(*p);
    free(list);
    // The loop would also pass on a nearly empty list; the two queue statements and the names
    // below prove that both steps were read.
    EXPECT_EQ(queues, 2);
    for (const char* kw : {"as_limit", "rset", "smt", "startdate", "cluster_list"})
        EXPECT_EQ(seen.count(kw), 1u) << kw;
}
