// The copy flags of a job's cluster files around the qvuserproxy child: the input flag is
// set before the copy and, for a job in the job queue, written there first (a job that cannot
// be written gets no copy and no flag); it stays set when the copy fails; the output flag only
// follows a copy that succeeded; deleting clears both, and on the job's own cluster files whose
// two paths are equal are the user's and start no child.
#include <gtest/gtest.h>

#include <string>

#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/credential.h"
#include "qvtest/temp_tree.h"
#include "user_proxy_process.h"

namespace {

enum Op { COPY_IN, COPY_OUT, DELETE };

TEST(ClusterFileFlags, FollowTheCopiesAndTheJobQueue)
{
    ASSERT_EQ(QmDaemon::theQmDaemon, nullptr);   // no job queue: every update fails
    qvtest::TempTree tree("cfflags");
    // No qvuserproxy there: a child that is started shows as 2539-884.
    UserProxyProcess::setLocalMachine(string("as1"), string(tree.mkdir("bin").c_str()));
    const unsigned long long IN = QM_CLUSTER_INPUT_COPIED, OUT = QM_CLUSTER_OUTPUT_COPIED,
                             REWRITE = QM_CLUSTER_FLAG_REWRITE;
    struct Case {
        const char* what;
        Op op;
        const char* entry;
        unsigned long long before, after;
        int rc;
        const char* text;   // in the error text ("" none at all)
    } cases[] = {
        {"input, job in the queue that cannot be written", COPY_IN, "/a/in /b/in", REWRITE, REWRITE, -2,
         "Cannot update job as1.7 in JobQueue.\n"},
        {"input, copy fails", COPY_IN, "/a/in /b/in", 0, IN, -2, "2539-884"},
        {"output, copy fails", COPY_OUT, "/a/out /b/out", 0, 0, -2, "2539-884"},
        {"delete, equal paths on the job's own cluster", DELETE, "/a/f /a/f", IN | OUT, 0, 0, ""},
        {"delete, a copy to remove", DELETE, "/a/f /b/f", IN | OUT, 0, -2, "2539-884"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QmJob job;
        job.id = "as1.7";
        Credential* cred = new Credential();
        cred->user_name = "qvtest";
        job.credential(*cred);
        job.cluster_input_files.insert(string(c.entry));
        job.cluster_output_files.insert(string(c.entry));
        job.cluster_file_flags = c.before;
        string error;
        int rc = c.op == COPY_IN ? job.copyLocalClusterInputFiles(nullptr, error)
                 : c.op == COPY_OUT ? job.copyLocalClusterOutputFiles(error)
                                   : job.deleteClusterFiles(error);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(job.cluster_file_flags, c.after);
        std::string text = error.data();
        if (*c.text == '\0')
            EXPECT_EQ(text, "");
        else
            EXPECT_NE(text.find(c.text), std::string::npos) << text;
        if (std::string(c.text).rfind("Cannot", 0) == 0)
            EXPECT_EQ(text.find("2539-"), std::string::npos) << text;
    }
}

}  // namespace
