// Pieces the job manager relies on: the library's limit values, the step's file-creation
// mask text, the master task of a step, and the comparison of a staged executable.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "job_mgr.h"
#include "job_step.h"
#include "qvapi/base/helpers.h"
#include "qvapi/penv.h"
#include "qvapi/process_limit.h"
#include "qvapi/step_parts.h"
#include "qvtest/temp_tree.h"

namespace {

// The kernel's ceiling for a process's open files, or 0 when it can't be read, in which case the
// caller skips its NOFILE check.
rlim_t nrOpen()
{
    unsigned long long n = 0;
    FILE* f = fopen("/proc/sys/fs/nr_open", "r");
    if (f != nullptr) {
        if (fscanf(f, "%llu", &n) != 1)
            n = 0;
        fclose(f);
    }
    return static_cast<rlim_t>(n);
}

// The library's "unlimited" is the kernel's, except for NOFILE, which the kernel caps.
TEST(JobMgrParts, LimitValues)
{
    // 0xFFFFFFFF is 4294967295 as a 64-bit number, an ordinary finite limit to the kernel, so it
    // has to be turned into RLIM_INFINITY. Other values, such as 4096, pass unchanged.
    EXPECT_EQ(ProcessLimit::kernelValue(RLIMIT_STACK, 0xFFFFFFFFLL), RLIM_INFINITY);
    EXPECT_EQ(ProcessLimit::kernelValue(RLIMIT_CPU, 0xFFFFFFFFLL), RLIM_INFINITY);
    EXPECT_EQ(ProcessLimit::kernelValue(RLIMIT_STACK, 4096), 4096u);
    rlim_t cap = nrOpen();
    if (cap > 0)
        EXPECT_EQ(ProcessLimit::kernelValue(RLIMIT_NOFILE, 0xFFFFFFFFLL), cap);
    EXPECT_STREQ(ProcessLimit::resourceName(RLIMIT_STACK), "STACK");
    EXPECT_STREQ(ProcessLimit::resourceName(RLIMIT_NOFILE), "NOFILE");

    // Applied in a child: a soft value below the hard one; a value not given stays.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Limits belong to the process, so a child keeps the small stack away from the later tests. It
    // leaves by _exit and never returns into the test framework: 1 means set failed, 2 means the
    // limits read back are wrong.
    if (pid == 0) {
        struct rlimit64 before;
        qv_linux_getrlimit64(0, RLIMIT_STACK, &before);
        string text;
        ProcessLimit l(RLIMIT_STACK, 1 << 20, ProcessLimit::NOT_SET);
        if (l.set(string("s"), "p", text) != 0)
            _exit(1);
        struct rlimit64 after;
        qv_linux_getrlimit64(0, RLIMIT_STACK, &after);
        _exit(after.rlim_cur == (1u << 20) && after.rlim_max == before.rlim_max ? 0 : 2);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(JobMgrParts, UmaskText)
{
    // A bit is masked only by the capital letter that belongs to its position. In "rwxrWxRWX" the
    // group's W gives 020 and the others' RWX gives 007, together 027. Lower case, dashes, a
    // capital in the wrong place (the final W of "rwxrwxrwW") and missing positions mask nothing.
    struct Case {
        const char* text;
        mode_t mask;
    };
    for (const Case& c : {Case{"rwxrwxrwx", 0}, Case{"rwxrWxRWX", 027}, Case{"RWXRWXRWX", 0777}, Case{"R", 0400},
                          Case{"", 0}, Case{"rwxrwxrwW", 0}, Case{"xrwxrwxrw", 0}, Case{"---r-x-w-", 0}}) {
        EXPECT_EQ(JobMgr::umaskOf(string(c.text)), c.mask) << c.text;
    }
}

Task* addTask(Node* node, int index, int type)
{
    Task* t = new Task();
    t->index = index;
    t->type = type;
    UiLink<Task>* cur = nullptr;
    node->tasks.insert_last(t, cur);
    return t;
}

TEST(JobMgrParts, MasterTask)
{
    Step* serial = Step::allocate();
    // In a serial step the sole task is the master even though its type is 2; the parallel step
    // below needs a task of type 1.
    serial->job_type = 0;
    Node* n1 = new Node();
    UiLink<Node>* nc = nullptr;
    serial->nodes.insert_last(n1, nc);
    Task* only = addTask(n1, 0, 2);
    EXPECT_EQ(serial->masterTask(), only);

    Step* parallel = Step::allocate();
    parallel->job_type = 1;
    Node* n2 = new Node();
    // The cursor was last used on the serial step's list and must start from null for another
    // list.
    nc = nullptr;
    parallel->nodes.insert_last(n2, nc);
    addTask(n2, 0, 2);
    // Asked before the type 1 task exists, to show that a parallel step doesn't fall back on its
    // first task.
    EXPECT_EQ(parallel->masterTask(), nullptr);
    Task* master = addTask(n2, 1, 1);
    EXPECT_EQ(parallel->masterTask(), master);
    Element::discard(serial);
    Element::discard(parallel);
}

TEST(JobMgrParts, FileCompare)
{
    // The results are 0 for equal, 1 for different and -1 when a file can't be opened. File d
    // begins with all of a's bytes, so comparing just the shorter length would call them equal;
    // big1 and big2 differ only in their last byte, after 100000 equal ones, so the comparison has
    // to go on to the end.
    qvtest::TempTree tree("file-compare");
    std::string a = tree.writeFile("a", "same bytes");
    std::string b = tree.writeFile("b", "same bytes");
    std::string c = tree.writeFile("c", "same bytez");
    std::string d = tree.writeFile("d", "same bytes and more");
    std::string big1 = tree.writeFile("big1", std::string(100000, 'x') + "1");
    std::string big2 = tree.writeFile("big2", std::string(100000, 'x') + "2");
    EXPECT_EQ(file_compare(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(file_compare(a.c_str(), c.c_str()), 1);
    EXPECT_EQ(file_compare(a.c_str(), d.c_str()), 1);
    EXPECT_EQ(file_compare(big1.c_str(), big2.c_str()), 1);
    EXPECT_EQ(file_compare(a.c_str(), tree.sub("missing").c_str()), -1);
}

}  // namespace
