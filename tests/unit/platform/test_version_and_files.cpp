// The shared version line and the parent-directory check of file opens.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qv_build_info.h"
#include "qvapi/base/files.h"
#include "qvapi/base/version.h"

// The program name is padded to 16 columns and followed by one space; a longer name keeps its full
// length and gets just that space. The line ends with the protocol level and a newline.
TEST(VersionLine, FieldsPaddingAndProtocolLevel) {
    struct Case {
        const char* program;
        const char* prefix;
    } cases[] = {
        {"qvcheckpriv", "qvcheckpriv      "},
        {"qvq", "qvq              "},
        {"Quorv_starter", "Quorv_starter    "},
        {"a_program_name_longer_than_16", "a_program_name_longer_than_16 "},  // never cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        std::string expected = std::string(c.prefix) + QV_PRODUCT_VERSION + "  " + QV_BUILD_NAME +
                               "  " + QV_BUILD_DATE + "  " + QV_OS_LEVEL + "  194\n";
        char buf[512];
        int n = qv_version_text(c.program, buf, sizeof buf);
        EXPECT_EQ(std::string(buf), expected);
        EXPECT_EQ(n, static_cast<int>(expected.size()));
        EXPECT_EQ(std::string(qv_version_string(c.program).data()), expected);
    }
    EXPECT_EQ(qv_protocol_level(), 194);
}

// As with snprintf, the result is the length of the whole line even when it does not fit. Eight
// bytes hold the seven characters "qvcheck" and the terminator; the 'z' filling would expose a
// missing one.
TEST(VersionLine, SmallBufferIsTerminatedAndReportsFullLength) {
    char full[512];
    int len = qv_version_text("qvcheckpriv", full, sizeof full);
    char small[8];
    std::memset(small, 'z', sizeof small);
    EXPECT_EQ(qv_version_text("qvcheckpriv", small, sizeof small), len);
    EXPECT_STREQ(small, "qvcheck");
}

TEST(VersionLine, PrintToStream) {
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    int n = qv_print_version("qvctl", fp);
    // A stream that was written must be repositioned before it is read.
    std::rewind(fp);
    char buf[512] = {0};
    size_t got = std::fread(buf, 1, sizeof buf - 1, fp);
    std::fclose(fp);
    EXPECT_EQ(static_cast<int>(got), n);
    EXPECT_STREQ(buf, qv_version_string("qvctl").data());
    EXPECT_EQ(qv_print_version("qvctl", nullptr), -1);
}

// The answer is 0 or an errno value and concerns only the directory part, so the last name in the
// path need not exist.
TEST(CheckParentDirectory, Answers) {
    char tmpl[] = "/tmp/qv_parent_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string d = tmpl;
    std::string file = d + "/plain", closed = d + "/closed";
    FILE* fp = std::fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fclose(fp);
    ASSERT_EQ(mkdir(closed.c_str(), 0600), 0);  // no search bit for anyone, root included

    struct Case {
        std::string path;
        int expected;
    } cases[] = {
        {d + "/new", 0},
        {d + "/plain", 0},                   // an existing file: its directory is fine
        {d + "//new", 0},
        {d + "/sub/", 0},                   // trailing slash: the parent of "sub" is d
        {"/new-file-in-root", 0},
        {"relative-name", 0},               // parent "."
        {d + "/missing/new", ENOENT},
        {d + "/missing/deeper/new", ENOENT},
        {d + "/plain/new", ENOTDIR},
        {d + "/plain/x/new", ENOTDIR},
        {closed + "/new", geteuid() == 0 ? 0 : EACCES},  // root may search any directory
        {"", EINVAL},
        {std::string(5000, 'n') + "/x", ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        // Shortened so that the 5000-character case does not flood a failure message.
        SCOPED_TRACE(c.path.substr(0, 80));
        EXPECT_EQ(checkParentDirectory(c.path.c_str(), 0666), c.expected);
    }
    EXPECT_EQ(checkParentDirectory(nullptr, 0666), EINVAL);

    // Under an unprivileged identity the unsearchable directory is refused.
    struct passwd* pw = geteuid() == 0 ? getpwnam("qvtest") : nullptr;
    if (pw) {
        // mkdtemp creates the directory with mode 0700. Unless it is opened up, the other user
        // would be stopped at d itself and the check of d + "/new" would fail too.
        ASSERT_EQ(chmod(d.c_str(), 0755), 0);
        // Empties the stdio buffers so that the child does not inherit pending output.
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // The group has to change first, as the process may no longer do so after giving up
            // root. Status 100 sets a failed switch apart from a wrong answer, which gives 1.
            if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(100);
            int a = checkParentDirectory((closed + "/new").c_str(), 0666);
            int b = checkParentDirectory((d + "/new").c_str(), 0666);
            // Leaves without returning into the test runner, which would otherwise carry on in two
            // processes.
            _exit(a == EACCES && b == 0 ? 0 : 1);
        }
        int ws = 0;
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "status " << ws;
    } else {
        std::printf("[ SKIPPED  ] unprivileged search check: needs root and user qvtest\n");
    }

    // rmdir removes only empty directories, so the contents go before d.
    rmdir(closed.c_str());
    unlink(file.c_str());
    rmdir(d.c_str());
}
