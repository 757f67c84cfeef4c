// A job command file read back into the builder: saving, restoring and saving again gives the
// same file over a table of jobs; the reader's messages and refusals, the scheduler gating,
// requirements, resources, network statements, MCM options and the skeleton of defaults.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bld_cluster_files.h"
#include "bld_model.h"
#include "bld_parse.h"
#include "bld_restore.h"
#include "qvtest/builder_recorder.h"
#include "qvtest/temp_tree.h"

namespace {

// Makes a null field comparable as the text <null>. Many cases here expect a refused value to
// leave the field unset, and a null pointer must not reach std::string.
std::string str(const char* s)
{
    return s != nullptr ? s : "<null>";
}

// Counts how often a piece of text occurs, moving on by one character after each hit. It is mostly
// used with the prefix 2539-, where a count of 0 means that the reader gave no numbered message.
int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class BuilderRestore : public ::testing::Test {
protected:
    void SetUp() override
    {
        bld_new_job();
        // The name of the last file read is a heap string in a global and outlives the job. It is
        // freed and set to null both before and after a test, so no name is inherited and the
        // second free meets a null pointer, which is harmless.
        free(keep_fileid);
        keep_fileid = nullptr;
    }
    void TearDown() override
    {
        bld_free_job();
        free(keep_fileid);
        keep_fileid = nullptr;
    }
    // Writes a command file and reads it back through the Restore prompt's answer.
    std::string restore(const std::string& text, const std::string& name = "in.cmd")
    {
        std::string path = tree_.sub(name);
        qvtest::writeFile(path, text);
        // Just the messages start afresh for each file. Toggles, networks, window texts and the
        // counters of the recorder add up over several restores, so a test that needs them empty
        // clears them itself.
        rec_.messages.clear();
        read_input_file(path.c_str());
        return path;
    }

    qvtest::TempTree tree_{"bldrst"};
    qvtest::BuilderRecorder rec_;
};

TEST_F(BuilderRestore, SavedJobsReadBackToTheSameFile)
{
    struct Job {
        const char* what;
        std::function<void()> build;
        const char* line;  // what the file holds of it
    };
    // Each job sets a group of fields that the writer and the reader must agree on. In the
    // two-step job the setters after bld_add_step apply to the new step, whose dependency names
    // the first. In the MCM row the numbers 0, 4 and 6 become mcm_mem_req, mcm_sni_pref and
    // mcm_distribute.
    const std::vector<Job> jobs = {
        {"serial defaults",
         [] {
             cmdSetExecutable("/bin/date");
             cmdSetStdin("/dev/null");
             cmdSetStdout("/dev/null");
             cmdSetStderr("/dev/null");
             cmdSetWorkdir("/tmp");
             cmdSetNotifyUser("me@host");
             cmdSetClass("small");
         },
         "# @ class = small\n"},
        {"parallel nodes",
         [] {
             cmdSetJobType(BLD_PARALLEL);
             cmdSetExecutable("/bin/hostname");
             cmdSetNodeModel(1);
             cmdSetMinNode("2");
             cmdSetMaxNode("4");
             cmdSetTasksPerNode("3");
         },
         "# @ node = 2,4\n# @ tasks_per_node = 3\n"},
        {"MPI statement",
         [] {
             cmdSetJobType(BLD_PARALLEL);
             cmdSetExecutable("/bin/hostname");
             build_set_network("MPI", 0, "sn_all,shared,US,,instances=2,rcxtblocks=4", "x", 0);
         },
         "# @ network.MPI = sn_all,shared,US,,instances=2,rcxtblocks=4\n"},
        {"checkpoint",
         [] {
             cmdSetExecutable("/bin/date");
             cmdSetCheckpoint(1);
             cmdSetRestart(1);
             cmdSetRestartCkpt(1);
             cmdSetCkptDir("/tmp/ck");
             cmdSetCkptFile("/tmp/ck/f");
         },
         "# @ ckpt_file = /tmp/ck/f\n# @ ckpt_dir = /tmp/ck\n"},
        {"two steps",
         [] {
             cmdSetExecutable("/bin/date");
             cmdSetStepName("one");
             bld_add_step();
             cmdSetExecutable("/bin/hostname");
             cmdSetStepName("two");
             cmdSetDependency("(one == 0)");
         },
         "# @ dependency = (one == 0)\n"},
        {"limits, resources, requirements",
         [] {
             cmdSetExecutable("/bin/date");
             cmdSetCpuLimit("10:00");
             cmdSetWallClockLimit("1:00:00");
             cmdSetResources("ConsumableCpus(2) ConsumableMemory(512mb)");
             cmdSetReqArchitecture("x86_64");
             cmdSetReqMemory("64");
             cmdSetReqMachine("n1 n2");
             cmdSetReqFeature("fast");
             cmdSetPrfMemory("128");
         },
         "# @ resources = ConsumableCpus(2) ConsumableMemory(512mb)\n"},
        {"hold and the drop-down rows",
         [] {
             cmdSetExecutable("/bin/date");
             cmdSetHold("user");
             cmdSetLargePage(1);
             cmdSetBulkXfer("yes");
             cmdSetCopyEnv("all");
             cmdSetSMT("yes");
             cmdSetRset("rset_mcm_affinity");
             cmdSetMcm(0);
             cmdSetMcm(4);
             cmdSetMcm(6);
         },
         "# @ mcm_affinity_options = mcm_mem_req mcm_sni_pref mcm_distribute\n"},
        {"startdate",
         [] {
             cmdSetExecutable("/bin/date");
             cmdSetStartDate("12/31/2026");
             cmdSetStartTime("23:59");
         },
         "# @ startdate = 12/31/2026 23:59\n"},
        {"Meshvale size",
         [] {
             cmdSetJobType(BLD_MESHVALE);
             cmdSetExecutable("/bin/date");
             cmdSetMVRequest(1);
             cmdSetMVSize("4");
             cmdSetMVConnection(3);
         },
         "# @ mv_size = 4\n# @ mv_connection = prefer_torus\n"},
        {"cluster files",
         [] {
             cmdSetExecutable("/bin/date");
             bld_store_cluster_rows(BLD_CLUSTER_OUT, {{"/l1", "/r1"}, {"/l2", "/r2"}});
             cmdSetClusterIn("/li,/ri");
         },
         "# @ cluster_output_file = /l1,/r1\n# @ cluster_output_file = /l2,/r2\n# @ cluster_input_file = /li,/ri\n"},
    };
    // The reader checks its input against this setup. Without the scheduler, the resource names or
    // the areas, it would refuse node keywords, resources or network statements that the builder
    // itself had saved.
    rec_.scheduler = "BACKFILL";
    rec_.resources = {"ConsumableCpus", "ConsumableMemory"};
    rec_.netAreas = {"MPI", "DRAV"};
    rec_.netLists = {"MPI:sn_all"};
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.what);
        // The job is built from nothing on each pass, so one row cannot lend its fields to the
        // next.
        bld_new_job();
        job.build();
        // The script lines are given with their newlines. They follow the statements in the file
        // and have to survive the round trip too.
        const char* script[] = {"date\n", "hostname\n"};
        bld_set_script(script, 2);
        std::string first = tree_.sub("first.cmd"), second = tree_.sub("second.cmd");
        // The order is save, read, save again. Messages are cleared in between so that the count
        // below covers the reading alone.
        cmdSaveJob(first.c_str(), 1);
        rec_.messages.clear();
        read_input_file(first.c_str());
        EXPECT_EQ(str(keep_fileid), first);
        EXPECT_EQ(count(rec_.messages, "2539-"), 0) << rec_.messages;
        cmdSaveJob(second.c_str(), 1);
        // The whole files are compared, so a keyword that is lost, added, reordered or respelled
        // on the way shows up as a difference.
        EXPECT_EQ(qvtest::readFile(second), qvtest::readFile(first));
        EXPECT_NE(qvtest::readFile(first).find("\ndate\nhostname\n"), std::string::npos);
        // Equal files alone would not prove enough: a statement the writer left out both times
        // would pass. The expected line shows that the setting really reached the file.
        EXPECT_NE(qvtest::readFile(second).find(job.line), std::string::npos) << qvtest::readFile(second);
    }
    // The name of the last file read is preferred over the executable passed in, which here is
    // /bin/other. The caller owns the returned string and releases it with free.
    char* offered = bld_save_default("/bin/other");
    EXPECT_EQ(str(offered), tree_.sub("first.cmd"));
    free(offered);
}

TEST_F(BuilderRestore, MessagesOfTheReader)
{
    // One file brings together a keyword in mixed case, an unknown keyword, a line with non-ASCII
    // bytes and two steps. None of these problems may stop the reader from getting to the later
    // lines.
    std::string path = restore("# @ Class = small\n# @ frobnicate = 1\n# @ comment = caf\xc3\xa9\n"
                               "# @ executable = /bin/a\n# @ queue\n# @ executable = /bin/b\n# @ queue\n");
    EXPECT_NE(rec_.messages.find("Setting Job Builder fields from " + path + ".\n"), std::string::npos);
    EXPECT_NE(rec_.messages.find("2539-143 The \"frobnicate\" keyword in " + path +
                                 " is not supported by the job builder.\n"),
              std::string::npos);
    EXPECT_NE(rec_.messages.find("2539-159 The input file contains non-ASCII characters,\n # @ comment = caf\xc3\xa9\n"
                                 "This line will be ignored.\n"),
              std::string::npos)
        << rec_.messages;
    EXPECT_EQ(str(First_Proc->p.step_class), "small");
    // The line with the non-ASCII bytes is dropped as a whole, so the comment stays unset and does
    // not keep its readable part.
    EXPECT_EQ(str(First_Proc->p.comment), "<null>");
    EXPECT_EQ(rec_.texts["Class"], "small");
    // The window shows the first step although the second was read last. The check on BuilderProcs
    // below confirms that the current step was set back to the start.
    EXPECT_EQ(rec_.texts["Executable"], "/bin/a");
    // The last queue statement makes no step of its own.
    EXPECT_EQ(Total_Num_Steps, 2);
    ASSERT_NE(First_Proc->next, nullptr);
    EXPECT_EQ(str(First_Proc->next->p.executable), "/bin/b");
    EXPECT_EQ(First_Proc->next->next, nullptr);
    EXPECT_EQ(BuilderProcs, First_Proc);

    std::string missing = tree_.sub("missing.cmd");
    rec_.messages.clear();
    read_input_file(missing.c_str());
    // Error number 2 is the usual code for a file that does not exist. The failure is reported
    // twice, as a message and as a dialogue.
    EXPECT_EQ(rec_.messages, "2539-131 Cannot open file " + missing + " errno=2.  Using built-in defaults.\n");
    ASSERT_FALSE(rec_.dialogs.empty());
    EXPECT_EQ(rec_.dialogs.back(), "Error reading input file, " + missing + ".");
    // A read that fails must not replace the remembered name, so it is still the file read at the
    // start of this test.
    EXPECT_EQ(str(keep_fileid), path);
}

TEST_F(BuilderRestore, ValuesCheckedByKeyword)
{
    // Each case holds one statement, the message it should bring and a small function that reads
    // the field afterwards. The function is needed because the fields differ in type and
    // BuilderProcs changes with each job.
    struct Case {
        const char* line;
        const char* message;  // "" when none
        std::function<std::string()> got;
        const char* want;
    };
    // A refused value leaves the field at its default, as with checkpoint at 0, notification at 1
    // and restart at no. A start date is taken with its time in either order, but a date alone
    // sets neither part. For nodes a missing half is -1, so ",4" gives -1,4 and "3" gives 3,-1.
    const std::vector<Case> cases = {
        {"checkpoint = system_initiated", "checkpoint = system_initiated is translated to interval.\n",
         [] { return std::to_string(BuilderProcs->checkpoint); }, "2"},
        {"checkpoint = user_initiated", "checkpoint = user_initiated is translated to yes.\n",
         [] { return std::to_string(BuilderProcs->checkpoint); }, "1"},
        {"checkpoint = bogus", "2539-133  bogus is not a valid checkpoint option. It is ignored.\n",
         [] { return std::to_string(BuilderProcs->checkpoint); }, "0"},
        {"notification = Never", "", [] { return std::to_string(BuilderProcs->p.notification); }, "3"},
        {"notification = sometimes", "2539-132  sometimes is not a valid notification option. It is ignored.\n",
         [] { return std::to_string(BuilderProcs->p.notification); }, "1"},
        {"coschedule = yes ", "", [] { return std::to_string(BuilderProcs->p.coschedule); }, "1"},
        {"restart = maybe", "2539-134  maybe is not a valid Restart option. It is ignored.\n",
         [] { return str(BuilderProcs->restart); }, "no"},
        {"hold = System", "", [] { return str(BuilderProcs->hold); }, "system"},
        {"hold = later", "2539-099 Hold, later, is not valid.  It is ignored.\n", [] { return str(BuilderProcs->hold); },
         "<null>"},
        {"job_type = pvm", "2539-139  pvm is not a valid job type option. It is ignored.\n",
         [] { return std::to_string(BuilderProcs->job_type_code); }, "0"},
        {"job_type = MeshVale", "", [] { return std::to_string(BuilderProcs->job_type_code); }, "2"},
        {"large_page = m", "", [] { return std::to_string(BuilderProcs->p.large_page); }, "2"},
        {"large_page = huge", "2539-106 Large Page, huge, is not valid.  It is ignored.\n",
         [] { return std::to_string(BuilderProcs->p.large_page); }, "0"},
        {"bulkxfer = YES", "", [] { return str(BuilderProcs->bulkxfer); }, "yes"},
        {"env_copy = none", "2539-126 none is not a valid Copy Environment option. It is ignored.\n",
         [] { return str(BuilderProcs->env_copy); }, "<null>"},
        {"smt = as_is", "", [] { return str(BuilderProcs->smt); }, "as_is"},
        {"node_usage = Slice_Not_Shared", "", [] { return str(BuilderProcs->node_usage); }, "slice_not_shared"},
        {"startdate = 12:30 01/02/2027", "",
         [] { return str(BuilderProcs->start_date) + " " + str(BuilderProcs->start_clock); }, "01/02/2027 12:30"},
        {"startdate = 01/02/2027 12:30", "",
         [] { return str(BuilderProcs->start_date) + " " + str(BuilderProcs->start_clock); }, "01/02/2027 12:30"},
        {"startdate = 01/02/2027", "",
         [] { return str(BuilderProcs->start_date) + " " + str(BuilderProcs->start_clock); }, "<null> <null>"},
        {"tracker = /bin/t", "", [] { return std::string(); }, ""},
        {"network.pvm = x", "build_restore: 2512-618 Version ", [] { return std::string(); }, ""},
        {"mv_node_mode = CO", "2539-143 The \"mv_node_mode\" keyword", [] { return std::string(); }, ""},
        {"arch = x86_64", "2539-143 The \"arch\" keyword", [] { return std::string(); }, ""},
        {"node = ,4", "",
         [] { return std::to_string(BuilderProcs->min_nodes) + "," + std::to_string(BuilderProcs->max_nodes); },
         "-1,4"},
        {"node = 3", "",
         [] { return std::to_string(BuilderProcs->min_nodes) + "," + std::to_string(BuilderProcs->max_nodes); },
         "3,-1"},
        {"mcm_affinity_options = mcm_mem_req junk MCM_MEM_PREF mcm_accumulate",
         "The mcm affinity option MCM_MEM_PREF is ignored because it cannot be used with the option mcm_mem_req.\n",
         [] {
             // The three groups of options are kept apart. mcm_mem_req gives 0, so the later
             // MCM_MEM_PREF of the same group is ignored. mcm_accumulate gives 7, and the group
             // with no option in the line stays at -1.
             return std::to_string(BuilderProcs->p.mcm_mem_affinity) + " " +
                    std::to_string(BuilderProcs->p.mcm_sni_affinity) + " " +
                    std::to_string(BuilderProcs->p.mcm_task_affinity);
         },
         "0 -1 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        bld_new_job();
        restore(std::string("# @ ") + c.line + "\n");
        // An empty expectation means that no numbered message may appear. Other text is allowed,
        // since the reader also announces the file it is reading.
        if (*c.message != '\0')
            EXPECT_NE(rec_.messages.find(c.message), std::string::npos) << rec_.messages;
        else
            EXPECT_EQ(count(rec_.messages, "2539-"), 0) << rec_.messages;
        EXPECT_EQ(c.got(), c.want);
    }
}

TEST_F(BuilderRestore, SchedulerGatesTheNodeKeywords)
{
    // The four keywords are supported to different degrees by the schedulers tried below, so the
    // same file is read again after a change of scheduler.
    const char* file = "# @ job_type = parallel\n# @ tasks_per_node = 2\n# @ total_tasks = 4\n# @ blocking = 2\n"
                       "# @ task_geometry = {(0,1)}\n";
    restore(file);
    for (const char* k : {"tasks_per_node", "total_tasks", "blocking", "task_geometry"})
        EXPECT_NE(rec_.messages.find(std::string("2539-155  The ") + k +
                                     " keyword from your input file is not supported by the QV_DEFAULT scheduler.  "
                                     "It is ignored.\n"),
                  std::string::npos)
            << k;
    // A message is not enough; the refused value must also have stayed out of the step.
    EXPECT_EQ(str(BuilderProcs->tasks_per_node), "<null>");

    rec_.scheduler = "API";
    restore(file);
    // Under this scheduler two of the four keywords are still refused, and total_tasks is among
    // those now accepted.
    EXPECT_EQ(count(rec_.messages, "2539-155"), 2) << rec_.messages;
    EXPECT_EQ(str(BuilderProcs->total_tasks), "4");

    rec_.scheduler = "BACKFILL";
    // Toggles are compared as an ordered list further down, so the entries left by the two earlier
    // restores have to go first.
    rec_.toggles.clear();
    // Both steps name blocking before total_tasks. The word unlimited gives kind 3, while a number
    // gives kind 2 and is kept as text.
    restore("# @ job_type = parallel\n# @ blocking = unlimited\n# @ total_tasks = 8\n# @ queue\n"
            "# @ blocking = 3\n# @ total_tasks = 6\n");
    EXPECT_EQ(count(rec_.messages, "2539-"), 0) << rec_.messages;
    EXPECT_EQ(First_Proc->blocking_kind, 3);
    EXPECT_EQ(First_Proc->node_model, 3);
    // The list holds the toggles of the first step alone. The numeric blocking of the second step
    // leaves no trace here, since that step is not the one on display.
    EXPECT_EQ(rec_.toggles, (std::vector<std::string>{"JobType_Parallel", "Unlimited", "NodeModel_Block"}));
    ASSERT_NE(First_Proc->next, nullptr);
    EXPECT_EQ(First_Proc->next->blocking_kind, 2);
    EXPECT_EQ(str(First_Proc->next->blocking), "3");
    EXPECT_EQ(str(First_Proc->next->total_tasks), "6");

    // Task 1 stands in both groups, so the geometry is not valid.
    restore("# @ job_type = parallel\n# @ task_geometry = {(0,1)(1,2)}\n");
    EXPECT_NE(rec_.messages.find("2539-179  task_geometry, {(0,1)(1,2)}, is not valid.  It is ignored.\n"),
              std::string::npos);
    // While a file is being read the refusal belongs in the messages. A dialogue would interrupt
    // the restore.
    EXPECT_TRUE(rec_.dialogs.empty());
}

TEST_F(BuilderRestore, RequirementsAndNetworkStatements)
{
    restore("# @ requirements = (Machine == {\"n1\" \"n2\"}) && (Memory >= 64)\n");
    EXPECT_EQ(str(BuilderProcs->req_machine), "n1 n2 ");
    EXPECT_EQ(str(BuilderProcs->req_memory), "64");
    EXPECT_EQ(rec_.shownFields["1:Machines"], "n1 n2 ");

    // Memory occurs twice and so does not fit the single field. The expression is kept whole as
    // free text, and the memory field stays empty so that the two cannot disagree.
    restore("# @ requirements = (Memory >= 64) && (Memory >= 32)\n");
    EXPECT_EQ(str(BuilderProcs->req_memory), "<null>");
    EXPECT_EQ(str(BuilderProcs->req_expression), "(Memory >= 64) && (Memory >= 32)");

    rec_.shownFields.clear();
    restore("# @ requirements = (QV_Version == 3.5)\n");
    EXPECT_NE(rec_.messages.find("2539-160 The value for QV_Version is not valid because it must be quoted"),
              std::string::npos);
    // Looking the key up with count does not create it, whereas the index operator would insert an
    // empty entry.
    EXPECT_EQ(rec_.shownFields.count("1:QV_Version"), 0u);
    EXPECT_EQ(str(BuilderProcs->req_version), "<null>");

    // A requirement with an unknown name and an adapter preference are both reported, each under
    // its own number, so trouble in one line does not keep the next from being read.
    restore("# @ requirements = (Bogus == 3)\n# @ preferences = (Adapter == \"x\")\n");
    EXPECT_NE(rec_.messages.find("2539-135  \"Requirements\" line in "), std::string::npos);
    EXPECT_NE(rec_.messages.find("2539-137  The \"Preference\" line in "), std::string::npos);

    // An ethernet adapter becomes the MPI network; later network statements give way.
    rec_.netLists = {"MPI:en0"};
    rec_.netAreas = {"MPI", "DRAV"};
    rec_.scheduler = "BACKFILL";
    // The requirement comes first in the file and takes the MPI area with en0. Both later network
    // statements are then refused, including the one for DRAV, which the conversion did not touch.
    restore("# @ job_type = parallel\n# @ requirements = (Adapter == \"ethernet\")\n"
            "# @ network.MPI = sn_all,shared,US\n# @ network.DRAV = sn_all,shared,US\n");
    EXPECT_EQ(rec_.netShown, "MPI:en0");
    EXPECT_EQ(str(BuilderProcs->mpi_network), "en0");
    EXPECT_EQ(str(BuilderProcs->mpi_mode), "IP");
    EXPECT_EQ(count(rec_.messages, "2539-158  The network statement in your input file is ignored because an "
                                   "Adapter Requirement was converted to a network statement.\n"),
              2);
    EXPECT_EQ(str(BuilderProcs->drav_protocol), "<null>");

    // Without a conversion the statements are taken, and an adapter in the free field stays
    // counted for the network window's check.
    rec_.netOn.clear();
    restore("# @ job_type = parallel\n# @ requirements = (Adapter == \"x\") || (Arch == \"y\")\n");
    EXPECT_EQ(str(BuilderProcs->req_expression), "(Adapter == \"x\") || (Arch == \"y\")");
    EXPECT_EQ(found_adapter, 1);
    EXPECT_EQ(conv_adapter, 0);

    // znt_user waits for the whole file, then asks once.
    rec_.netOn.clear();
    // The adapter fits more than one area, so the reader asks for a choice and does not convert by
    // itself.
    restore("# @ job_type = parallel\n# @ requirements = (Adapter == \"znt_user\")\n");
    EXPECT_EQ(rec_.zntQuestions, 1);
    rec_.netOn.clear();
    restore("# @ job_type = parallel\n# @ requirements = (Adapter == \"znt_user\")\n# @ network.MPI = sn_all\n");
    // The counter adds up over restores, so a value still at 1 means that this file raised no
    // question. Its network statement already settles the matter, and the adapter is ignored with
    // a message.
    EXPECT_EQ(rec_.zntQuestions, 1);
    EXPECT_NE(rec_.messages.find("XEMSG150  The Adapter znt_user in the \"Requirements\" line is ignored"),
              std::string::npos);
}

TEST_F(BuilderRestore, ResourcesThroughTheResourcesWindow)
{
    // No resource is configured yet. The message then names the whole statement as one undefined
    // resource, not its two items one by one, and the step stores nothing.
    restore("# @ resources = ConsumableMemory(512 mb) ConsumableCpus(2)\n");
    EXPECT_EQ(rec_.messages.find("2539-188 The consumable resource ConsumableMemory(512 mb) ConsumableCpus(2) is not "
                                 "defined.  It is ignored.\n") == std::string::npos,
              false);
    EXPECT_EQ(str(BuilderProcs->step_resources), "<null>");

    rec_.resources = {"ConsumableMemory", "ConsumableCpus"};
    restore("# @ resources = ConsumableMemory(512 mb) ConsumableCpus(2)\n");
    // The two places keep different forms: the window field holds the normalised 512mb, while the
    // step keeps the statement as it was written, with the blank.
    EXPECT_EQ(rec_.resourceFields,
              (std::map<std::string, std::string>{{"ConsumableMemory", "512mb"}, {"ConsumableCpus", "2"}}));
    // One save after two restores means that the refused statement before it did not save the
    // window.
    EXPECT_EQ(rec_.resourceSaves, 1);
    EXPECT_EQ(str(BuilderProcs->step_resources), "ConsumableMemory(512 mb) ConsumableCpus(2)");

    // Mode 1 is what makes a ConsumableCpus of 0 an error. It brings two messages, one for the
    // item and one for the statement as a whole.
    rec_.cpusMode = 1;
    restore("# @ resources = ConsumableCpus(0)\n");
    EXPECT_NE(rec_.messages.find("2539-186 The resource requirement ConsumableCpus must have a value greater than "
                                 "zero."),
              std::string::npos)
        << rec_.messages;
    EXPECT_NE(rec_.messages.find("2539-183 The resources statement is not valid.  It is ignored.\n"),
              std::string::npos);
    // The window is cleared after the failed statement, so its fields do not keep what was filled
    // in before the error. The two earlier restores did not add to this counter.
    EXPECT_EQ(rec_.resourceClears, 1);
}

TEST_F(BuilderRestore, SkeletonStopsAtTheFirstQueue)
{
    std::string skel = tree_.sub("skel.cmd");
    // Everything behind the queue line is there to be ignored: the class other must not replace
    // big, and date must not become a script line.
    qvtest::writeFile(skel, "# @ class = big\n# @ node = ,4\n# @ queue\n# @ class = other\ndate\n");
    // The argument 1 asks for the reading of a skeleton, which supplies defaults for the current
    // step. The result is 1 when the file was read and 0 when it could not be, as the last line
    // shows.
    EXPECT_EQ(build_restore(skel.c_str(), 1), 1);
    EXPECT_EQ(str(BuilderProcs->p.step_class), "big");
    EXPECT_EQ(BuilderProcs->min_nodes, -1);
    EXPECT_EQ(BuilderProcs->max_nodes, 4);
    // The queue statement ends the reading without starting another step, so the defaults stay on
    // the single step of the new job.
    EXPECT_EQ(Total_Num_Steps, 1);
    EXPECT_EQ(BuilderProcs->script_lines, nullptr);
    EXPECT_EQ(rec_.texts["Class"], "big");

    EXPECT_EQ(build_restore(tree_.sub("none.cmd").c_str(), 1), 0);
}

TEST_F(BuilderRestore, SecondScriptFormat)
{
    // In this format the options stand behind #@$ as single letters: q sets the class and o the
    // output file. A line with the bare prefix sets nothing.
    std::string path = restore("#!/bin/sh\n#@$-q big\n#@$-o /tmp/out\n#@$\ndate\n", "job.sh");
    EXPECT_EQ(str(BuilderProcs->p.step_class), "big");
    EXPECT_EQ(str(BuilderProcs->p.output), "/tmp/out");
    // The file names no executable, so the script itself becomes one, under the path it was read
    // from. The window has to show the same path as the step.
    EXPECT_EQ(str(BuilderProcs->p.executable), path);
    EXPECT_EQ(rec_.texts["Executable"], path);
}

}  // namespace
