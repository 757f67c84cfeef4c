// A temporary directory tree for one test or fixture, removed when the object goes.
// The top directory is mode 0755 so that munged accepts a socket in it and programs run as
// the unprivileged test user can reach what the fixture puts there.
// QV_TEST_KEEP=1 keeps the tree (its path goes to stderr) for looking at logs afterwards.
#ifndef QVTEST_TEMP_TREE_H
#define QVTEST_TEMP_TREE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvtest {

class TempTree {
public:
    // Creates <base>/qvt-<label>-XXXXXX; base is $QV_TEST_TMPDIR, else /tmp.
    explicit TempTree(const std::string& label = "tree");
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string sub(const std::string& relative) const;
    // Creates the directory and its parents inside the tree; returns its full path.
    std::string mkdir(const std::string& relative, mode_t mode = 0755) const;
    // Writes a file (parents created); returns its full path.
    std::string writeFile(const std::string& relative, const std::string& content,
                          mode_t mode = 0644) const;
    // Hands the whole tree to uid/gid (for programs run as the test user).
    bool chownAll(uid_t uid, gid_t gid) const;
    void keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

// Whole file as text; empty when it cannot be read.
std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// The names in a directory (without "." and ".."), sorted; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& dir);
// Recursive removal; returns false when something stayed.
bool removeTree(const std::string& path);

}  // namespace qvtest

#endif
