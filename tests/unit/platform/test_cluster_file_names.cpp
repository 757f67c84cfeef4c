// The cluster file entries of a job that arrives from another cluster: both paths explicit
// and absolute, relative ones taken from the job's initial directory.
#include <gtest/gtest.h>

#include <string>

#include "job_step.h"
#include "qvapi/step_parts.h"

namespace {

// Builds a job with one step, whose initial directory is the base for relative paths. The
// reference taken here is given back by rel_ref("test") at the end of each case.
Job* jobIn(const char* initialDir)
{
    Job* j = new Job();
    j->get_ref("test");
    j->id = "as1.3";
    Step* s = new Step();
    s->stepVars().initial_dir = initialDir;
    j->addStep(s);
    return j;
}

TEST(ClusterFileNames, EntriesBecomeTwoAbsolutePaths)
{
    // A single name serves as both paths, and ".", ".." and doubled slashes are resolved, with
    // ".." at the root staying there: "/../../etc/x" becomes "/etc/x". Without an absolute initial
    // directory a relative name stays relative and counts as unresolved, though it is still
    // doubled. Entries of three words or of blanks only are left alone and not counted.
    struct Case {
        const char *dir, *entry, *resolved;
        int unresolved;
    } cases[] = {
        {"/home/u/work", "/data/in.txt /scratch/in.txt", "/data/in.txt /scratch/in.txt", 0},
        {"/home/u/work", "in.txt", "/home/u/work/in.txt /home/u/work/in.txt", 0},
        {"/home/u/work", "  a/b.txt\t/abs//x/./y.txt ", "/home/u/work/a/b.txt /abs/x/y.txt", 0},
        {"/home/u/work", "../up.txt sub/../down.txt", "/home/u/up.txt /home/u/work/down.txt", 0},
        {"/home/u/work", "/../../etc/x /a/b/..", "/etc/x /a", 0},
        {"", "rel.txt /abs.txt", "rel.txt /abs.txt", 1},
        {"not/absolute", "rel.txt", "rel.txt rel.txt", 1},
        {"/home/u", "one two three", "one two three", 0},
        {"/home/u", "   ", "   ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        Job* j = jobIn(c.dir);
        j->cluster_input_files.insert(string(c.entry));
        j->cluster_output_files.insert(string(c.entry));
        // The same entry is in the input and the output list, so one unresolved entry counts
        // twice.
        EXPECT_EQ(j->resolveRemoteClusterFiles(), 2 * c.unresolved);
        EXPECT_STREQ(j->cluster_input_files[0].data(), c.resolved);
        EXPECT_STREQ(j->cluster_output_files[0].data(), c.resolved);
        // Resolving again changes nothing.
        j->resolveRemoteClusterFiles();
        EXPECT_STREQ(j->cluster_input_files[0].data(), c.resolved);
        j->rel_ref("test");
    }
}

}  // namespace
