// A job's cluster input files between two schedds, each side with its real qvuserproxy
// child over one connection: the sending job's "-r" child reads the submitting-side paths,
// the receiving job's child, already running and given its credential (as the child of a
// reparse is), writes the executing-side paths as the owner; the receiving job records that
// input copies exist.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "qm_job.h"
#include "qvapi/credential.h"
#include "qvapi/file_desc.h"
#include "qvapi/records.h"
#include "qvapi/thread.h"
#include "qvtest/skip.h"
#include "qvtest/support.h"
#include "qvtest/temp_tree.h"
#include "stream.h"
#include "user_proxy_process.h"

namespace {

void owned_by(QmJob& job, const char* user)
{
    Credential* c = new Credential();
    c->user_name = user;
    job.credential(*c);
}

uid_t owner_of(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(ClusterInputFiles, TravelFromTheSubmittingSideToTheExecutingSideThroughBothChildren)
{
    QV_SKIP_UNLESS_TEST_USER();
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvuserproxy"));
    const int threads = Thread::active_thread_count();
    UserProxyProcess::setLocalMachine(string("bs1"), string(QV_TEST_BIN_DIR));
    struct passwd* pw = getpwnam("qvtest");
    ASSERT_NE(pw, nullptr);
    qvtest::TempTree tree("cinput");
    tree.mkdir("sub");
    tree.mkdir("exec");
    tree.writeFile("sub/a.txt", "first input\n");
    tree.writeFile("sub/b.bin", std::string(10000, 'b'));
    ASSERT_TRUE(tree.chownAll(pw->pw_uid, pw->pw_gid));
    const std::string entries[] = {tree.sub("sub/a.txt") + " " + tree.sub("exec/a.txt"),
                                   tree.sub("sub/b.bin") + " " + tree.sub("exec/b.bin")};

    // The sender: the job on its own cluster (no cluster information).
    QmJob sending;
    sending.id = "as1.3";
    owned_by(sending, "qvtest");
    // The receiver: the same job as it arrived from cluster alpha.
    QmJob receiving;
    receiving.id = "bs1.1";
    owned_by(receiving, "qvtest");
    ClusterInfo* ci = new ClusterInfo();
    ci->get_ref("test");
    ci->submitting_cluster = "alpha";
    ci->submitting_user = "qvtest";
    receiving.cluster_info = ci;
    for (const std::string& e : entries) {
        sending.cluster_input_files.insert(string(e.c_str()));
        receiving.cluster_input_files.insert(string(e.c_str()));
    }

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    QvStream out(new FileDesc(sv[0])), in(new FileDesc(sv[1]));
    out.timeout_interval(60);
    in.timeout_interval(60);
    string sendError;
    int sent = 99;
    std::thread sender([&] { sent = sending.sendClusterInputFiles(out, sendError); });

    string error;
    UserProxyProcess* child = new UserProxyProcess(error, &receiving, string("-w"), -1, &in);
    child->get_ref("test");
    ASSERT_EQ(child->spawnChild(), 0) << error.data();
    ASSERT_EQ(child->giveChildIdentity(), 0) << error.data();
    int received = receiving.receiveClusterInputFiles(child, in, error);
    child->rel_ref("test");
    sender.join();

    EXPECT_EQ(sent, 0) << sendError.data();
    EXPECT_EQ(received, 0) << error.data();
    EXPECT_EQ(qvtest::readFile(tree.sub("exec/a.txt")), "first input\n");
    EXPECT_EQ(qvtest::readFile(tree.sub("exec/b.bin")), std::string(10000, 'b'));
    EXPECT_EQ(owner_of(tree.sub("exec/a.txt")), pw->pw_uid);
    EXPECT_NE(receiving.cluster_file_flags & QM_CLUSTER_INPUT_COPIED, 0u);
    EXPECT_EQ(sending.cluster_file_flags & QM_CLUSTER_INPUT_COPIED, 0u) << "the sender's flags stay as they were";
    EXPECT_TRUE(qvtest::waitFor([&] { return Thread::active_thread_count() <= threads; }));
}

}  // namespace
