// Unix-domain listeners: the socket file gets its owner and mode before it listens, and a
// file left at the path is removed only when it is a socket.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qvapi/socket.h"
#include "qvtest/child_process.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"

namespace {

TEST(UnixListen, StalePathIsReplacedOnlyWhenItIsASocket)
{
    qvtest::TempTree tree("unix-listen");
    std::string path = tree.sub("s_sun");
    {
        UnixSocket old;
        ASSERT_EQ(old.listen(path.c_str(), 0600), 0);
        // A socket file left behind by another listener (here, still open) is replaced.
        UnixSocket again;
        EXPECT_EQ(again.listen(path.c_str(), 0600), 0);
    }
    std::string file = tree.writeFile("plain", "keep me");
    UnixSocket s;
    errno = 0;
    EXPECT_EQ(s.listen(file.c_str(), 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(qvtest::readFile(file), "keep me");
    ASSERT_EQ(symlink(file.c_str(), tree.sub("link").c_str()), 0);
    EXPECT_EQ(s.listen(tree.sub("link").c_str(), 0600), -1);
    EXPECT_EQ(qvtest::readFile(file), "keep me");
}

TEST(UnixListen, OwnerAndModeAreSet)
{
    QV_SKIP_UNLESS_TEST_USER();
    qvtest::TestUser u;
    ASSERT_TRUE(qvtest::testUser(u));
    qvtest::TempTree tree("unix-listen-owner");
    std::string path = tree.sub("owned_sun");
    UnixSocket s;
    ASSERT_EQ(s.listen(path.c_str(), 0660, u.uid, u.gid), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, u.uid);
    EXPECT_EQ(st.st_gid, u.gid);
}

}  // namespace
