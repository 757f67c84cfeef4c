// qvcheckpriv run as a real program: as the invoking user (root in CI) and, when root, as
// the unprivileged user qvtest, the way the starter runs it under the job owner's identity.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qv_build_info.h"

namespace {

// Starts the real qvcheckpriv with an initial directory and input, output and error names, and
// checks its exit status, its messages, the files it leaves and the trace of its attempts. A Tree
// supplies fresh directories, run() forks, takes the wanted identity and executes the program, and
// the Result it returns is compared by the tests. The statuses tell which file failed: 255 the
// input, 254 the output, 253 the error file, tried in that order and stopping at the first
// failure. Expected texts use {W} and {L}, which must be expanded with the tree of the same run
// before they are compared.
const char kProgram[] = QV_TEST_BIN_DIR "/qvcheckpriv";
const char kTestUser[] = "qvtest";

enum class As { Invoker, TestUser };

// Passed by pointer to Tree and run(), where a null pointer means the identity of the test process
// itself. The name is kept beside the ids because initgroups() looks up the supplementary groups
// by name.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// Copies the fields out at once, because getpwnam() returns storage that a later lookup may
// overwrite. When the user does not exist, id keeps its defaults, which are root's ids, so the
// result must be tested before id is used.
bool test_user(Identity& id) {
    struct passwd* pw = getpwnam(kTestUser);
    if (!pw) return false;
    id.uid = pw->pw_uid;
    id.gid = pw->pw_gid;
    id.name = pw->pw_name;
    return true;
}

// A file that cannot be opened reads as empty. A run that wrote no trace therefore gives an empty
// log, which the version test expects.
std::string slurp(const std::string& path) {
    std::string out;
    FILE* fp = std::fopen(path.c_str(), "r");
    if (!fp) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    std::fclose(fp);
    return out;
}

// The mode passed to open() is reduced by the umask of the test process: 0644 under umask 077
// would give 0600. The chmod() at the end sets the exact mode, also on a file that already
// existed. The assertions need a void function, and a failure leaves this function but not its
// caller.
void spit(const std::string& path, const std::string& text, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

// lstat() does not follow links, so a dangling symbolic link counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string& path) {
    // The path goes through a shell in single quotes and so must not contain one; the mkdtemp()
    // names used here do not. A failed removal is reported but does not fail the test.
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

// The defaults describe a run that never happened: if the fork or the wait fails, exited stays
// false and status stays -1. Tests therefore assert exited before they read status as an exit
// code.
struct Result {
    bool exited = false;
    int status = -1;   // exit status when exited, else the signal
    std::string out, err, log;
};

// A fresh tree per run:
//   B/work    the initial directory, owned by the user the program runs as
//   B/locked  owned by root, mode 0755: the test user may search it but not write it
//   B/logs    the trace file of the test hooks
class Tree {
public:
    explicit Tree(const Identity* owner) {
        // mkdtemp() writes the final name into this array, so it must be a modifiable copy and not
        // a string literal.
        char tmpl[] = "/tmp/qvcheckpriv_XXXXXX";
        // An empty base marks failure. mkdtemp() creates the directory with mode 0700, and without
        // the chmod() that follows, the test user could not enter the tree.
        base_ = mkdtemp(tmpl) ? tmpl : "";
        ::chmod(base_.c_str(), 0755);
        work_ = base_ + "/work";
        locked_ = base_ + "/locked";
        logs_ = base_ + "/logs";
        ::mkdir(work_.c_str(), 0755);
        ::mkdir(locked_.c_str(), 0755);
        ::mkdir(logs_.c_str(), 0755);
        if (owner) {
            // The logs directory changes hands too, because the program creates its trace file
            // there after it has taken the other identity. The locked directory keeps its owner,
            // which makes it unwritable for the test user.
            if (::chown(work_.c_str(), owner->uid, owner->gid) != 0 ||
                ::chown(logs_.c_str(), owner->uid, owner->gid) != 0)
                base_.clear();
        }
    }
    ~Tree() {
        // The empty base is excluded so that a failed constructor does not lead to a removal
        // command without a path.
        if (!base_.empty()) remove_tree(base_);
    }
    // Must be asserted before the tree is used, since the constructor reports its failures in no
    // other way.
    bool ok() const { return !base_.empty(); }
    // "{W}" the initial directory, "{L}" the locked directory.
    std::string expand(const std::string& s) const {
        std::string out;
        // One pass from left to right: inserted text is not searched again. Near the end of the
        // string compare() sees fewer than three characters, finds them unequal, and the character
        // is copied as it stands. For example "{W}/out" becomes the work path followed by "/out".
        for (size_t i = 0; i < s.size();) {
            if (s.compare(i, 3, "{W}") == 0) {
                out += work_;
                i += 3;
            } else if (s.compare(i, 3, "{L}") == 0) {
                out += locked_;
                i += 3;
            } else {
                out += s[i++];
            }
        }
        return out;
    }
    const std::string& work() const { return work_; }
    const std::string& logs() const { return logs_; }

private:
    std::string base_, work_, locked_, logs_;
};

// Runs the program with args (argv[1] on) as the invoker or as the test user, with umask
// mask, and the test hooks' environment (faults may be empty).
Result run(const Tree& tree, const std::vector<std::string>& args, const Identity* as,
           const std::string& faults, mode_t mask = 022) {
    Result r;
    // Both files are opened by the parent, so the program writes through inherited descriptors
    // whatever identity it takes.
    std::string out_path = tree.logs() + "/stdout", err_path = tree.logs() + "/stderr";
    // Any trace of an earlier run is removed before the fork, because several tests run the
    // program repeatedly in one tree and the log must show this run alone.
    std::string log_path = tree.logs() + "/trace";
    int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::unlink(log_path.c_str());
    std::vector<std::string> full;
    full.push_back("qvcheckpriv");
    for (const std::string& a : args) full.push_back(tree.expand(a));
    std::vector<char*> argv;
    // The pointers refer to the strings inside full, so full must be complete first: a later
    // push_back could move the strings and leave the pointers dangling.
    for (std::string& a : full) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        ::close(out_fd);
        ::close(err_fd);
        int null_fd = ::open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        if (as) {
            // The order matters: setting the group and the supplementary groups needs root's
            // privileges, which are gone after setuid(). Without initgroups() the program would
            // keep root's supplementary groups.
            if (setgid(as->gid) != 0 || initgroups(as->name.c_str(), as->gid) != 0 ||
                setuid(as->uid) != 0)
                _exit(1);  // as the starter's child does when the identity cannot be taken
        }
        // Set in the child, so the mask of the test process stays as it was for the files that
        // later steps create.
        umask(mask);
        setenv("QVCHECKPRIV_TEST_LOG", log_path.c_str(), 1);
        // The variable is removed and not just left alone, so that a value inherited from the
        // caller's environment cannot inject faults.
        if (faults.empty())
            unsetenv("QVCHECKPRIV_TEST_FAULTS");
        else
            setenv("QVCHECKPRIV_TEST_FAULTS", faults.c_str(), 1);
        execv(kProgram, argv.data());
        // Reached only when execv() fails. The child must leave with _exit() so that it does not
        // continue as a second copy of the test program.
        _exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    int ws = 0;
    // The output files are read after this wait, when the program has finished writing them. A
    // failed fork leaves pid at -1 and skips the wait.
    if (pid > 0 && waitpid(pid, &ws, 0) == pid) {
        r.exited = WIFEXITED(ws);
        r.status = r.exited ? WEXITSTATUS(ws) : (WIFSIGNALED(ws) ? WTERMSIG(ws) : -1);
    }
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    r.log = slurp(log_path);
    return r;
}

// Builds the expected error line: "{W}/nosuch" with ENOENT gives "{W}/nosuch: No such file or
// directory (2)" and a newline. The path may still hold placeholders, which the caller expands.
std::string reason(const std::string& path, int err) {
    return path + ": " + std::strerror(err) + " (" + std::to_string(err) + ")\n";
}

// The trace the test hooks write for tries (file, error) with a pause after each transient one.
std::string trace(const std::vector<std::pair<const char*, int>>& tries) {
    std::string t;
    int attempt = 0;
    const char* last = nullptr;
    for (const auto& tr : tries) {
        // The attempt number restarts when the file changes. Tries (in, EINTR), (in, 0), (out, 0)
        // give "try in 1 4", "pause 1", "try in 2 0", "try out 1 0". The names are compared by
        // content, since equal literals need not share an address.
        if (!last || std::strcmp(last, tr.first) != 0) attempt = 0;
        last = tr.first;
        t += std::string("try ") + tr.first + " " + std::to_string(++attempt) + " " +
             std::to_string(tr.second) + "\n";
        // These three errors are the transient ones. The pause line follows the last failed try
        // too, so thirty EIO tries expect thirty pauses.
        if (tr.second == EINTR || tr.second == EIO || tr.second == ETIMEDOUT) t += "pause 1\n";
    }
    return t;
}

// Shortens the expected traces of the retry cases: repeat("out", EIO, 29) stands for 29 failed
// tries of the output file.
std::vector<std::pair<const char*, int>> repeat(const char* file, int err, int n) {
    return std::vector<std::pair<const char*, int>>(static_cast<size_t>(n), {file, err});
}
// Joins expected tries in the order the program makes them. The left side is taken by value, so it
// can be extended without changing the caller's list.
std::vector<std::pair<const char*, int>> operator+(std::vector<std::pair<const char*, int>> a,
                                                   const std::vector<std::pair<const char*, int>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Used by check_case(), which runs without faults. The retry test has its own local type because
// its cases carry a fault list as well.
struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;                       // expected standard error ({W}, {L} expanded)
    std::vector<std::string> present;      // files that must exist afterwards (empty unless kept)
    std::vector<std::string> absent;       // files that must not exist afterwards
    std::string trace;                     // expected trace; "*" = do not check
};

bool test_hooks_built() {
#ifdef QV_TEST_PATHS
    // The answer comes from the flag this test was compiled with, so the program under test has to
    // be built with the same setting. Without the flag, trace comparisons are left out and the
    // retry test is skipped.
    return true;
#else
    return false;
#endif
}

// Builds a new tree for the case, so files left by one case cannot satisfy or spoil the next. The
// fixture files are made first and handed to the identity that will run the program.
void check_case(const Case& c, const Identity* as) {
    SCOPED_TRACE(c.name);
    Tree tree(as);
    ASSERT_TRUE(tree.ok());
    spit(tree.work() + "/in.txt", "input\n");
    spit(tree.work() + "/kept", "keep me\n");
    // A plain file used as if it were a directory: the name "afile/err" must fail with ENOTDIR.
    spit(tree.work() + "/afile", "");
    if (as) {
        for (const char* f : {"/in.txt", "/kept", "/afile"})
            ASSERT_EQ(::chown((tree.work() + f).c_str(), as->uid, as->gid), 0);
    }
    // Stays with the user running the test, at mode 0600. When that is root, the test user may
    // search the directory but not read this file.
    spit(tree.expand("{L}/secret"), "private\n", 0600);
    Result r = run(tree, c.args, as, "");
    ASSERT_TRUE(r.exited) << "killed by signal " << r.status << "\n" << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    // The whole of standard error is compared, so a successful run must have printed nothing.
    EXPECT_EQ(r.err, tree.expand(c.err));
    EXPECT_EQ(r.out, "");
    for (const std::string& f : c.present) {
        std::string p = tree.expand(f);
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p << " missing";
        // The file "kept" proves that an existing output is not truncated, and in.txt needs only
        // to be still there. The other listed files were created by the program and must have size
        // 0.
        if (f == "{W}/kept") {
            EXPECT_EQ(slurp(p), "keep me\n") << "an existing file keeps its content";
        } else if (f != "{W}/in.txt") {
            EXPECT_EQ(st.st_size, 0) << p << " must stay empty";
            if (as) {
                // A file owned by anyone else would mean that it was created before the identity
                // was taken.
                EXPECT_EQ(st.st_uid, as->uid) << p << " created under the owner's identity";
            }
        }
    }
    for (const std::string& f : c.absent) EXPECT_FALSE(exists(tree.expand(f))) << tree.expand(f);
    if (test_hooks_built() && c.trace != "*") {
        EXPECT_EQ(r.log, c.trace);
    }
}

// Cases that hold for any invoking user, root included.
const std::vector<Case>& invoker_cases() {
    // The failures here come from missing names, a plain file in place of a directory, and a
    // directory in place of a file. None rests on permission bits, which root would bypass. When
    // output and error share one path, the trace still expects a try for each.
    static const std::vector<Case> cases = {
        {"missing input: 255 at once, nothing else touched",
         {"{W}", "nosuch", "out", "err"}, 255, reason("{W}/nosuch", ENOENT),
         {}, {"{W}/out", "{W}/err"}, trace({{"in", ENOENT}})},
        {"absolute missing input ignores the initial directory",
         {"{W}", "/nonexistent-qvcheckpriv/in", "out", "err"}, 255,
         reason("/nonexistent-qvcheckpriv/in", ENOENT), {}, {"{W}/out", "{W}/err"}, "*"},
        {"/dev/null input, files created empty",
         {"{W}", "/dev/null", "out", "err"}, 0, "", {"{W}/out", "{W}/err"}, {},
         trace({{"in", 0}, {"out", 0}, {"err", 0}})},
        {"relative input below the initial directory",
         {"{W}", "in.txt", "out", "err"}, 0, "", {"{W}/in.txt", "{W}/out", "{W}/err"}, {}, "*"},
        {"existing output keeps size and content",
         {"{W}", "/dev/null", "kept", "err"}, 0, "", {"{W}/kept", "{W}/err"}, {}, "*"},
        {"same path for output and error",
         {"{W}", "/dev/null", "both", "both"}, 0, "", {"{W}/both"}, {},
         trace({{"in", 0}, {"out", 0}, {"err", 0}})},
        {"absolute output and error names",
         {"{W}", "/dev/null", "{W}/abs.out", "{W}/abs.err"}, 0, "",
         {"{W}/abs.out", "{W}/abs.err"}, {}, "*"},
        {"output in a missing directory: 254, error file not tried",
         {"{W}", "/dev/null", "nodir/out", "err"}, 254, reason("{W}/nodir/out", ENOENT),
         {}, {"{W}/err"}, trace({{"in", 0}, {"out", ENOENT}})},
        {"error file below a plain file: 253, created output stays",
         {"{W}", "/dev/null", "out", "afile/err"}, 253, reason("{W}/afile/err", ENOTDIR),
         {"{W}/out"}, {}, trace({{"in", 0}, {"out", 0}, {"err", ENOTDIR}})},
        {"output names a directory",
         {"{W}", "/dev/null", "{W}", "err"}, 254, reason("{W}", EISDIR), {}, {"{W}/err"}, "*"},
    };
    return cases;
}

// Cases that need the unprivileged identity.
const std::vector<Case>& test_user_cases() {
    // These cases expect EACCES from root's locked directory or its 0600 file. Run as root, the
    // same opens would succeed.
    static const std::vector<Case> cases = {
        {"unreadable input: 255 with errno 13",
         {"{W}", "{L}/secret", "out", "err"}, 255, reason("{L}/secret", EACCES),
         {}, {"{W}/out", "{W}/err"}, trace({{"in", EACCES}})},
        {"output in a directory the owner may not write: 254, error file not tried",
         {"{W}", "/dev/null", "{L}/out", "err"}, 254, reason("{L}/out", EACCES),
         {}, {"{L}/out", "{W}/err"}, trace({{"in", 0}, {"out", EACCES}})},
        {"error file fails after the output was created: 253, output stays",
         {"{W}", "/dev/null", "out", "{L}/err"}, 253, reason("{L}/err", EACCES),
         {"{W}/out"}, {"{L}/err"}, trace({{"in", 0}, {"out", 0}, {"err", EACCES}})},
        {"files created by the owner",
         {"{W}", "/dev/null", "out", "err"}, 0, "", {"{W}/out", "{W}/err"}, {}, "*"},
    };
    return cases;
}

}  // namespace

TEST(QvCheckPriv, AsInvoker) {
    for (const Case& c : invoker_cases()) check_case(c, nullptr);
}

TEST(QvCheckPriv, AsUnprivilegedUser) {
    // Without root the child could not take another identity, so the test is skipped and not
    // failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as " << kTestUser;
    Identity id;
    if (!test_user(id)) GTEST_SKIP() << "user " << kTestUser << " missing (scripts/test.sh creates it)";
    for (const Case& c : test_user_cases()) check_case(c, &id);
    // The general cases are repeated under the unprivileged identity, which also checks that the
    // created files belong to that user.
    for (const Case& c : invoker_cases()) check_case(c, &id);
}

TEST(QvCheckPriv, CreatedFilesFollowTheUmask) {
    Tree tree(nullptr);
    ASSERT_TRUE(tree.ok());
    // The expected mode is 0666 with the bits of the mask removed: 0666 under 027 leaves 0640, and
    // under 0 it stays 0666.
    struct {
        mode_t mask;
        mode_t mode;
    } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0666}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        // The tree is shared by the cases, so both files are removed first. An existing file would
        // keep the mode that the previous mask gave it.
        std::string out = tree.work() + "/out", err = tree.work() + "/err";
        ::unlink(out.c_str());
        ::unlink(err.c_str());
        Result r = run(tree, {"{W}", "/dev/null", "out", "err"}, nullptr, "", c.mask);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        ASSERT_EQ(::stat(err.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

TEST(QvCheckPriv, VersionOptionAnywhere) {
    char expected[512];
    // The name is padded to 16 characters and followed by a space. With its 11 letters,
    // "qvcheckpriv" is therefore followed by six spaces, the 17 characters compared below.
    std::snprintf(expected, sizeof expected, "%-16s %s  %s  %s  %s  %d\n", "qvcheckpriv",
                  QV_PRODUCT_VERSION, QV_BUILD_NAME, QV_BUILD_DATE, QV_OS_LEVEL, 194);
    // Any argument that begins with -v counts, in any position and with any ending. It wins over
    // the operands: the missing input "nosuch" would otherwise give 255.
    const std::vector<std::vector<std::string>> argsets = {
        {"-v"},
        {"-version"},
        {"-vx", "{W}"},
        {"{W}", "nosuch", "out", "-v"},
        {"{W}", "/dev/null", "out", "err", "-v"},
        {"{W}", "-vinput", "out", "err"},
    };
    Tree tree(nullptr);
    ASSERT_TRUE(tree.ok());
    for (const auto& args : argsets) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : std::string()));
        Result r = run(tree, args, nullptr, "");
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.out.compare(0, 17, "qvcheckpriv      "), 0) << r.out;
        // Guards the subtraction in the next check, which would wrap around on a shorter output.
        ASSERT_GE(r.out.size(), 6u);
        EXPECT_EQ(r.out.substr(r.out.size() - 6), "  194\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.log, "") << "no file is checked";
        // Since no run may create a file, the argument sets can share one tree.
        EXPECT_FALSE(exists(tree.work() + "/out"));
        EXPECT_FALSE(exists(tree.work() + "/err"));
    }
}

TEST(QvCheckPriv, BadCommandLinesEndWithAGeneralFailure) {
    Tree tree(nullptr);
    ASSERT_TRUE(tree.ok());
    const std::string long_dir = "{W}/" + std::string(4100, 'd');
    // With the slash this is 4095 characters, and the terminator makes 4096 bytes. The single
    // component is far longer than a file system accepts, so the real open then fails with
    // ENAMETOOLONG.
    const std::string abs_4095 = "/" + std::string(4094, 'a');   // fits with its terminator
    const std::string abs_4096 = "/" + std::string(4095, 'a');   // one byte too long
    // "{W}" expands to the work directory: a relative name that makes the composed path
    // exactly 4096 characters long.
    const std::string rel_fill(4096 - tree.work().size() - 1, 'r');
    // Separates names rejected by the program's own length check from the one that fits and is
    // left for the system to refuse.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool general;  // a status other than 0, 1, 253-255 (else: 255 from the real open)
    } cases[] = {
        {"no operands", {}, true},
        {"one operand", {"{W}"}, true},
        {"two operands", {"{W}", "/dev/null"}, true},
        {"three operands", {"{W}", "/dev/null", "out"}, true},
        {"-V is no version option", {"-V"}, true},
        {"initial directory too long", {long_dir, "in", "out", "err"}, true},
        {"absolute input of 4096 characters", {"{W}", abs_4096, "out", "err"}, true},
        {"relative input composing 4096 characters", {"{W}", rel_fill, "out", "err"}, true},
        {"output name too long", {"{W}", "/dev/null", std::string(5000, 'o'), "err"}, true},
        {"error name too long", {"{W}", "/dev/null", "out", std::string(5000, 'e')}, true},
        {"absolute input of 4095 characters fits the buffer", {"{W}", abs_4095, "out", "err"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((tree.work() + "/out").c_str());
        Result r = run(tree, c.args, nullptr, "");
        ASSERT_TRUE(r.exited) << "killed by signal " << r.status << "\n" << r.err;
        if (c.general) {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.status, 1);
            // The statuses from 253 up name a failed file, so a bad command line must stay below
            // them.
            EXPECT_TRUE(r.status < 253) << r.status;
            // A failed execv() also ends with a status in the accepted range, 127, but prints
            // nothing. This check tells the two apart.
            EXPECT_FALSE(r.err.empty());
            // A sanitizer abort could pass as a general failure by its status and its output, so
            // its report is excluded by text.
            EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, reason(abs_4095, ENAMETOOLONG));
        }
        EXPECT_EQ(r.out, "");
    }
}

TEST(QvCheckPriv, TransientErrorsAreRetriedThirtyTimes) {
    if (!test_hooks_built()) GTEST_SKIP() << "the fault hooks exist in test builds only";
    std::string five29;
    // Builds the list "5,5,...,5" with 29 entries and no leading comma. One more entry gives 30,
    // the two sides of the retry limit.
    for (int i = 0; i < 29; ++i) five29 += (i ? ",5" : "5");
    std::string five30 = five29 + ",5";
    // A fault list names the file and the error numbers to answer with, one for each try in order.
    // After the last number the real open is made, unless a star repeats that number for ever. So
    // "in=4,110" fails twice and succeeds on the third try.
    struct Case {
        const char* name;
        std::string faults;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string trace;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"EIO for ever on the input: 30 tries, a pause after each", "in=5*",
         {"{W}", "/dev/null", "out", "err"}, 255, reason("/dev/null", EIO),
         trace(repeat("in", EIO, 30)), {}, {"{W}/out", "{W}/err"}},
        {"EINTR then ETIMEDOUT, then the real open succeeds", "in=4,110",
         {"{W}", "/dev/null", "out", "err"}, 0, "",
         trace({{"in", EINTR}, {"in", ETIMEDOUT}, {"in", 0}, {"out", 0}, {"err", 0}}),
         {"{W}/out", "{W}/err"}, {}},
        {"a permanent error after a transient one ends the retries", "in=4,2",
         {"{W}", "/dev/null", "out", "err"}, 255, reason("/dev/null", ENOENT),
         trace({{"in", EINTR}, {"in", ENOENT}}), {}, {"{W}/out"}},
        {"parent check answering ETIMEDOUT for ever: 254, error file not tried", "out=110*",
         {"{W}", "/dev/null", "out", "err"}, 254, reason("{W}/out", ETIMEDOUT),
         trace(repeat("in", 0, 1) + repeat("out", ETIMEDOUT, 30)), {}, {"{W}/out", "{W}/err"}},
        {"29 transient answers: the 30th try opens", "out=" + five29,
         {"{W}", "/dev/null", "out", "err"}, 0, "",
         trace(repeat("in", 0, 1) + repeat("out", EIO, 29) + repeat("out", 0, 1) + repeat("err", 0, 1)),
         {"{W}/out", "{W}/err"}, {}},
        {"30 transient answers: no 31st try", "out=" + five30,
         {"{W}", "/dev/null", "out", "err"}, 254, reason("{W}/out", EIO),
         trace(repeat("in", 0, 1) + repeat("out", EIO, 30)), {}, {"{W}/out", "{W}/err"}},
        {"parent check refusing the error file: 253 at once", "err=13",
         {"{W}", "/dev/null", "out", "err"}, 253, reason("{W}/err", EACCES),
         trace({{"in", 0}, {"out", 0}, {"err", EACCES}}), {"{W}/out"}, {"{W}/err"}},
        {"retried error file", "err=4,4,4",
         {"{W}", "/dev/null", "out", "err"}, 0, "",
         trace({{"in", 0}, {"out", 0}, {"err", EINTR}, {"err", EINTR}, {"err", EINTR}, {"err", 0}}),
         {"{W}/out", "{W}/err"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, because an output file left by a successful case would break
        // the absence checks of the next.
        Tree tree(nullptr);
        ASSERT_TRUE(tree.ok());
        Result r = run(tree, c.args, nullptr, c.faults);
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, tree.expand(c.err));
        // The exact trace proves the number of tries: with 29 transient answers the 30th try opens
        // the file, and with 30 there is no further try.
        EXPECT_EQ(r.log, c.trace);
        for (const std::string& f : c.present) EXPECT_TRUE(exists(tree.expand(f))) << f;
        for (const std::string& f : c.absent) EXPECT_FALSE(exists(tree.expand(f))) << f;
    }
}
