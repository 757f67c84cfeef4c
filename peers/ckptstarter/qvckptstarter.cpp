// qvckptstarter NEW_FILE ERROR_FILE OLD_FILE FLAG CRID
//
// The checkpoint program of standard steps. A real process image cannot be taken here, so
// the checkpoint file records what the program was given: its arguments, its identity and
// process group, and its environment. On its standard output it then writes the result
// the starter reads: four native 32-bit words (return code, primary error, two secondary
// error words) and a text.
//
// QV_TEST_CKPT_FAIL picks a failure:
//   rc=N         the header reports return code N (primary error 1, secondary 2/3)
//   short        only 6 bytes of header (return code 5 in the first word), then exit
//   short-eof    the same, but the output is closed well before the program exits
//   short-exit   the same, but a child keeps the output open after the program exited
//   killed       the program kills itself with signal 9 before writing anything
//   wait         the program waits (up to 60 s) for a signal; SIGINT or SIGTERM is
//                recorded in the checkpoint file and reported as return code 2
// QV_TEST_CKPT_DELAY=MS waits that long before the result (any mode).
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

volatile sig_atomic_t g_signal = 0;

void on_signal(int sig) { g_signal = sig; }

bool write_all(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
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

void sleep_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR && g_signal == 0) {
    }
}

bool header(int rc, int primary, int s1, int s2, const std::string& text)
{
    int words[4] = {rc, primary, s1, s2};
    return write_all(1, words, sizeof words) && write_all(1, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        fprintf(stderr, "Usage: qvckptstarter NEW_FILE ERROR_FILE OLD_FILE FLAG CRID\n");
        return 2;
    }
    const char* mode = getenv("QV_TEST_CKPT_FAIL");
    std::string m = mode != nullptr ? mode : "";
    if (m == "killed")
        raise(SIGKILL);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    std::string record;
    for (int i = 0; i < argc; i++)
        record += std::string("argv[") + std::to_string(i) + "]=" + argv[i] + "\n";
    record += "uid=" + std::to_string(getuid()) + " gid=" + std::to_string(getgid()) +
              " pid=" + std::to_string(getpid()) + " pgid=" + std::to_string(getpgrp()) + "\n";
    record += std::string("old_exists=") + (access(argv[3], F_OK) == 0 ? "1" : "0") + "\n";
    for (char** e = environ; *e != nullptr; e++)
        record += std::string("env ") + *e + "\n";

    const char* delay = getenv("QV_TEST_CKPT_DELAY");
    if (delay != nullptr)
        sleep_ms(atol(delay));
    if (m == "wait") {
        for (int i = 0; i < 600 && g_signal == 0; i++)
            sleep_ms(100);
        if (g_signal != 0)
            record += "signal=" + std::to_string(static_cast<int>(g_signal)) + "\n";
    }

    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string text = std::string("qvckptstarter: cannot write ") + argv[1] + ": " + strerror(errno);
        header(1, 3, errno, 0, text);
        return 0;
    }
    bool ok = write_all(fd, record.data(), record.size());
    close(fd);
    if (!ok) {
        header(1, 3, EIO, 0, "qvckptstarter: the checkpoint file could not be written");
        return 0;
    }

    if (m.compare(0, 3, "rc=") == 0) {
        header(atoi(m.c_str() + 3), 1, 2, 3, "qvckptstarter: checkpoint failed on request");
        return 0;
    }
    if (m.compare(0, 5, "short") == 0) {
        int rc = 5;
        char bytes[6] = {0, 0, 0, 0, 9, 9};
        memcpy(bytes, &rc, sizeof rc);
        write_all(1, bytes, sizeof bytes);
        if (m == "short-eof") {
            close(1);
            close(2);
            sleep_ms(300);
        } else if (m == "short-exit") {
            if (fork() == 0) {
                sleep_ms(300);
                _exit(0);
            }
        }
        return 0;
    }
    if (m == "wait" && g_signal != 0) {
        header(2, 4, 0, 0, "qvckptstarter: checkpoint interrupted");
        return 0;
    }
    header(0, 0, 0, 0, std::string("qvckptstarter: checkpoint written to ") + argv[1]);
    return 0;
}
