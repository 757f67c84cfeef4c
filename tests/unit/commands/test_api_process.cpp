// The client process object: what it answers for the framework's hooks and what it releases.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "qvapi/api.h"

namespace {

// Counts destructor runs, so the test can tell that results were deleted and not just dropped from
// the list.
int g_released = 0;

class CountedResult : public ReturnData {
public:
    ~CountedResult() override { g_released++; }
};

TEST(ApiProcess, HooksAndRelease)
{
    unsetenv("QUORV_CONFIG");
    setenv("QUORV_USER", "nobody", 1);
    ApiProcess* p = ApiProcess::create(1);
    ASSERT_NE(p, nullptr);
    // A second create hands back the existing object; there is one client process object at a
    // time.
    EXPECT_EQ(ApiProcess::create(1), p);
    EXPECT_EQ(ApiProcess::theApiProcess, p);
    EXPECT_EQ(p->configured(), 0);
    EXPECT_EQ(QvNetProcess::theConfig, nullptr);   // the frame's 2512-023 test
    EXPECT_STREQ(p->myName(), "ApiProcess");
    EXPECT_STREQ(p->myDCEName(), "QvNetProcess_DCE");
    EXPECT_EQ(p->get_max_log_size(), 65536);
    EXPECT_EQ(p->get_max_logbuffer_size(), 0);
    EXPECT_EQ(p->get_trunc_on_open(), 0);
    QvConfig* c = p->allocateConfig();
    EXPECT_NE(dynamic_cast<QvConfigApi*>(c), nullptr);
    // The caller owns the configuration object that allocateConfig returns.
    delete c;

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The process object takes over the read end of the pipe. After destroy, fcntl must fail with
    // EBADF, which proves the descriptor was closed; the write end remains the test's own to
    // close.
    p->descriptor = fds[0];
    p->returned.insert(new CountedResult);
    p->returned.insert(new CountedResult);
    ApiProcess::destroy();
    EXPECT_EQ(ApiProcess::theApiProcess, nullptr);
    EXPECT_EQ(g_released, 2);
    errno = 0;
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    close(fds[1]);
}

}  // namespace
