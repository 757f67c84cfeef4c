// Temporary trees for tests.
#include "qvtest/temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace qvtest {

namespace {

// Makes a uniquely named directory for a test, fills it with directories and files of chosen
// modes, and removes it in the destructor unless QV_TEST_KEEP is set. The members take paths
// relative to that root, while the free functions use paths as given. The ownership walk passes
// its arguments and result through file-level variables, because an nftw callback gets no user
// pointer, so two such walks must not overlap.
std::string tempBase()
{
    const char* b = getenv("QV_TEST_TMPDIR");
    return (b && *b) ? b : "/tmp";
}

// Makes missing parents first by recursion: for /tmp/a/b with only /tmp present, /tmp/a comes
// before /tmp/a/b. A directory that already exists ends the recursion and keeps its mode.
bool mkdirs(const std::string& path, mode_t mode)
{
    if (path.empty())
        return false;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !mkdirs(path.substr(0, slash), mode))
        return false;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    chmod(path.c_str(), mode);   // not narrowed by the umask
    return true;
}

int removeOne(const char* path, const struct stat*, int, struct FTW*)
{
    ::remove(path);
    return 0;
}

uid_t chown_uid;
gid_t chown_gid;
bool chown_ok;
int chownOne(const char* path, const struct stat*, int, struct FTW*)
{
    // lchown changes a symbolic link itself, so the link's target keeps its owner.
    if (lchown(path, chown_uid, chown_gid) != 0)
        chown_ok = false;
    // Zero lets nftw go on, so a failure is recorded and the remaining entries are still tried.
    return 0;
}

}  // namespace

TempTree::TempTree(const std::string& label)
{
    std::string tmpl = tempBase() + "/qvt-" + label + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        fprintf(stderr, "TempTree: cannot create %s: %s\n", tmpl.c_str(), strerror(errno));
        abort();
    }
    path_ = buf.data();
    // mkdtemp creates the directory with mode 0700; other accounts must be able to enter it.
    chmod(path_.c_str(), 0755);
    const char* k = getenv("QV_TEST_KEEP");
    if (k && *k && strcmp(k, "0") != 0)
        keep_ = true;
}

TempTree::~TempTree()
{
    if (keep_) {
        fprintf(stderr, "TempTree: kept %s\n", path_.c_str());
        return;
    }
    removeTree(path_);
}

std::string TempTree::sub(const std::string& relative) const
{
    if (relative.empty())
        return path_;
    return path_ + "/" + relative;
}

std::string TempTree::mkdir(const std::string& relative, mode_t mode) const
{
    std::string p = sub(relative);
    mkdirs(p, mode);
    return p;
}

std::string TempTree::writeFile(const std::string& relative, const std::string& content,
                                mode_t mode) const
{
    std::string p = sub(relative);
    size_t slash = p.find_last_of('/');
    if (slash != std::string::npos)
        mkdirs(p.substr(0, slash), 0755);
    qvtest::writeFile(p, content, mode);
    return p;
}

bool TempTree::chownAll(uid_t uid, gid_t gid) const
{
    chown_uid = uid;
    chown_gid = gid;
    chown_ok = true;
    nftw(path_.c_str(), chownOne, 32, FTW_PHYS);
    return chown_ok;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeFile(const std::string& path, const std::string& content, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // The mode given to open is narrowed by the umask and ignored for an existing file; fchmod
    // applies it in both cases.
    fchmod(fd, mode);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += (size_t)n;
    }
    return close(fd) == 0;
}

std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

bool removeTree(const std::string& path)
{
    if (path.empty() || path == "/")
        return false;
    // FTW_DEPTH visits a directory after its contents, since only an empty one can be removed;
    // FTW_PHYS keeps the walk from following links out of the tree.
    nftw(path.c_str(), removeOne, 32, FTW_DEPTH | FTW_PHYS);
    struct stat st;
    // The result tells whether the path is gone, so one that never existed also gives true.
    return lstat(path.c_str(), &st) != 0;
}

}  // namespace qvtest
