// A step's cluster input and output files: the main fields' setters, the storing of a list
// window's rows and the statements the saved file gets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bld_cluster_files.h"
#include "bld_model.h"
#include "qvtest/builder_recorder.h"
#include "qvtest/temp_tree.h"

namespace {

using List = std::vector<std::string>;
using Rows = std::vector<std::pair<std::string, std::string>>;

List g_main;  // what the main fields were told to show

void record_main(int list, const char* text)
{
    g_main.push_back(std::to_string(list) + ":" + (text != nullptr ? text : "<null>"));
}

const BldClusterView kView = {nullptr, record_main};

class BuilderClusterFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        bld_new_job();
        g_main.clear();
        bld_set_cluster_view(&kView);
        cmdSetExecutable("/bin/date");
    }
    void TearDown() override
    {
        bld_set_cluster_view(nullptr);
        bld_free_job();
        free(keep_fileid);
        keep_fileid = nullptr;
    }

    // The cluster file statements of the saved job.
    List statements()
    {
        std::string path = tree_.sub("job.cmd");
        cmdSaveJob(path.c_str(), 1);
        List out;
        std::string text = qvtest::readFile(path);
        size_t b = 0;
        for (size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1) {
            std::string line = text.substr(b, e - b);
            if (line.find("cluster_") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }

    qvtest::TempTree tree_{"builder"};
    qvtest::BuilderRecorder rec_;
};

}  // namespace

TEST_F(BuilderClusterFiles, MainFieldsAndWindowRows)
{
    cmdSetClusterOut("a b");
    cmdSetClusterIn("/in/l,/in/r");
    EXPECT_EQ(statements(),
              (List{"# @ cluster_output_file = a b", "# @ cluster_input_file = /in/l,/in/r"}));
    EXPECT_EQ(bld_split_cluster_entry("a b"), (std::pair<std::string, std::string>{"a", "b"}));
    EXPECT_EQ(bld_split_cluster_entry("l1,r1,x"), (std::pair<std::string, std::string>{"l1", "r1"}));
    EXPECT_EQ(bld_split_cluster_entry("only"), (std::pair<std::string, std::string>{"only", ""}));

    // Rows 1 and 3 filled, row 2 empty: two entries, shown in rows 1 and 2 next time.
    Rows rows(BLD_CLUSTER_ROWS);
    rows[0] = {"l1", "r1"};
    rows[2] = {"l3", "r3"};
    EXPECT_EQ(bld_store_cluster_rows(BLD_CLUSTER_OUT, rows), 0);
    EXPECT_EQ(bld_cluster_entries(BLD_CLUSTER_OUT), (List{"l1,r1", "l3,r3"}));

    // A row with only a remote name stops the storing there.
    rows[1] = {"", "/r2"};
    EXPECT_EQ(bld_store_cluster_rows(BLD_CLUSTER_OUT, rows), 2);
    EXPECT_EQ(bld_cluster_entries(BLD_CLUSTER_OUT), (List{"l1,r1"}));

    // Clearing the main field of three entries leaves two, the former second first.
    rows[1] = {"l2", "r2"};
    ASSERT_EQ(bld_store_cluster_rows(BLD_CLUSTER_OUT, rows), 0);
    cmdSetClusterOut("");
    EXPECT_EQ(bld_cluster_entries(BLD_CLUSTER_OUT), (List{"l2,r2", "l3,r3"}));
    EXPECT_EQ(g_main, List{"1:l2,r2"});
    cmdSetClusterOut(" ");
    cmdSetClusterOut(nullptr);
    EXPECT_EQ(bld_cluster_entries(BLD_CLUSTER_OUT), List{});

    // A row added past the first ten is stored and written.
    Rows many;
    for (int i = 1; i <= BLD_CLUSTER_ROWS + 1; i++)
        many.emplace_back("/l" + std::to_string(i), "/r" + std::to_string(i));
    ASSERT_EQ(bld_store_cluster_rows(BLD_CLUSTER_IN, many), 0);
    List written = statements();
    ASSERT_EQ(written.size(), 11u);
    EXPECT_EQ(written.back(), "# @ cluster_input_file = /l11,/r11");
}
