// qv_zobr-execute, qv_zobr-restart: write the insert text (a command prefix) as the first
// line of standard output, then close it and exit 0.
// qv_zobr-checkpoint JOBID FILE [-k]: writes FILE (what it was given) and reports on its
// output and exit status.
// qv_zobr-halt JOBID: records that it ran.
//
// A real zobr library is not part of this system; these stand-ins record what they were
// given and answer as the test asks:
//   QV_TEST_ZOBR_RECORD=DIR   each run appends "<role> ..." lines to DIR/zobr.txt: its
//                             arguments, identity and process group, and its environment
//   QV_TEST_ZOBR_OUTPUT=TEXT  the execute and restart helpers' output, "|" for a newline
//                             (default none: an empty insert text)
//   QV_TEST_ZOBR_FAIL=TEXT    the execute and restart helpers write TEXT on standard
//                             error and exit 1; the checkpoint helper exits 1 with TEXT on
//                             its output
//   QV_TEST_ZOBR_CKPT=wait    the checkpoint helper waits (up to 60 s) for SIGINT or SIGTERM,
//                             then exits 1 with "interrupted"
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern char** environ;

namespace {

const char kRole[] = QV_ZOBR_ROLE;

volatile sig_atomic_t g_signal = 0;
void on_signal(int sig) { g_signal = sig; }

bool write_all(int fd, const std::string& s)
{
    const char* p = s.data();
    size_t n = s.size();
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string env(const char* name, const char* fallback = "")
{
    const char* v = getenv(name);
    return v != nullptr ? v : fallback;
}

void record(int argc, char** argv)
{
    std::string dir = env("QV_TEST_ZOBR_RECORD");
    if (dir.empty())
        return;
    std::string r = std::string(kRole) + " argc=" + std::to_string(argc);
    for (int i = 0; i < argc; i++)
        r += std::string(" [") + argv[i] + "]";
    r += "\n" + std::string(kRole) + " uid=" + std::to_string(getuid()) + " pid=" + std::to_string(getpid()) +
         " pgid=" + std::to_string(getpgrp()) + "\n";
    for (char** e = environ; *e != nullptr; e++)
        r += std::string(kRole) + " env " + *e + "\n";
    int fd = open((dir + "/zobr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        write_all(fd, r);
        close(fd);
    }
}

int insert_helper()
{
    std::string fail = env("QV_TEST_ZOBR_FAIL");
    if (!fail.empty()) {
        write_all(2, fail + "\n");
        return 1;
    }
    std::string out = env("QV_TEST_ZOBR_OUTPUT");
    for (char& c : out)
        if (c == '|')
            c = '\n';
    write_all(1, out);
    return 0;
}

int checkpoint_helper(int argc, char** argv)
{
    if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "-k") != 0)) {
        write_all(1, "Usage: qv_zobr-checkpoint JOBID FILE [-k]\n");
        return 2;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    if (env("QV_TEST_ZOBR_CKPT") == "wait") {
        for (int i = 0; i < 600 && g_signal == 0; i++) {
            struct timespec t = {0, 100000000L};
            nanosleep(&t, nullptr);
        }
        write_all(1, "qv_zobr-checkpoint: interrupted\n");
        return 1;
    }
    std::string fail = env("QV_TEST_ZOBR_FAIL");
    if (!fail.empty()) {
        write_all(1, fail + "\n");
        return 1;
    }
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        write_all(fd, std::string("jobid=") + argv[1] + (argc == 4 ? " -k" : "") + "\n");
        close(fd);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    record(argc, argv);
    std::string role = kRole;
    if (role == "execute" || role == "restart")
        return insert_helper();
    if (role == "checkpoint")
        return checkpoint_helper(argc, argv);
    // halt
    return argc == 2 ? 0 : 2;
}
