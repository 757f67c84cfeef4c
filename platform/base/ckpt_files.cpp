// The checkpoint generations of a base path: which one is the newer complete one.
#include "qvapi/ckpt_files.h"

#include <sys/stat.h>

namespace {

// 1 and the modification time when path is a complete checkpoint file.
int complete(const string& path, struct timespec& when)
{
    struct stat st;
    if (stat(path.data(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return 0;
    when = st.st_mtim;
    return 1;
}

int newer_tag(const string& base, const char* separator)
{
    struct timespec t[2] = {{0, 0}, {0, 0}};
    int have[2];
    for (int i = 0; i < 2; i++)
        have[i] = complete(base + separator + string::format("%d", i), t[i]);
    if (!have[0] && !have[1])
        return -1;
    if (have[0] != have[1])
        return have[0] ? 0 : 1;
    if (t[0].tv_sec != t[1].tv_sec)
        return t[0].tv_sec > t[1].tv_sec ? 0 : 1;
    return t[0].tv_nsec > t[1].tv_nsec ? 0 : 1;
}

}  // namespace

int getCkptFileTag(const string& base) { return newer_tag(base, "."); }

int getFenwarpCkptTag(const string& base) { return newer_tag(base, "/ckpt_"); }
