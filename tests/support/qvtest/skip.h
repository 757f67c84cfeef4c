// Visible skips for tests that need root, the test user, munged or a built program.
// Each helper returns "" when the condition holds, else the reason; the macros skip the
// current test with that reason (GTEST_SKIP must be used in the test body or SetUp).
#ifndef QVTEST_SKIP_H
#define QVTEST_SKIP_H

#include <gtest/gtest.h>

#include <string>

namespace qvtest {

std::string needRoot();
std::string needTestUser();                      // root and the user `qvtest`
std::string needDaemonUser();                    // root and the daemon account `qvdaemon`
std::string needProgram(const std::string& path);  // an executable file
std::string needMunged();                        // munged and mungekey installed

}  // namespace qvtest

#define QV_SKIP_IF_REASON(expr)                                   \
    do {                                                          \
        std::string qv_skip_reason_ = (expr);                     \
        if (!qv_skip_reason_.empty())                             \
            GTEST_SKIP() << qv_skip_reason_;                      \
    } while (0)

#define QV_SKIP_UNLESS_ROOT() QV_SKIP_IF_REASON(::qvtest::needRoot())
#define QV_SKIP_UNLESS_TEST_USER() QV_SKIP_IF_REASON(::qvtest::needTestUser())
#define QV_SKIP_UNLESS_DAEMON_USER() QV_SKIP_IF_REASON(::qvtest::needDaemonUser())
#define QV_SKIP_UNLESS_PROGRAM(path) QV_SKIP_IF_REASON(::qvtest::needProgram(path))
#define QV_SKIP_UNLESS_MUNGED() QV_SKIP_IF_REASON(::qvtest::needMunged())

#endif
