/*
 * Drains two descriptors in one poll loop, each into its own capped string, until both have ended
 * or poll fails. Other threads can run during the wait, which has no time limit, because the
 * control token is handed over first and taken back at the end.
 */
#include "child_streams.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qvapi/thread.h"

void qm_read_child_streams(int out, int err, std::string& outText, size_t outLimit, std::string& errText,
                           size_t errLimit, bool* outFailed)
{
    int gave = Thread::loseControl();
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* texts[2] = {&outText, &errText};
    const size_t limits[2] = {outLimit, errLimit};
    int open = 2;
    char buf[8192];
    while (open > 0) {
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                if (got < 0 && i == 0 && outFailed != nullptr)
                    *outFailed = true;
                // poll ignores a negative descriptor, so the other stream goes on alone. Closing
                // the descriptors is left to the caller.
                fds[i].fd = -1;
                open--;
                continue;
            }
            std::string& to = *texts[i];
            // Text already in the string counts: limit 10 with 8 bytes held and 5 read appends 2.
            size_t room = limits[i] - std::min(limits[i], to.size());
            to.append(buf, std::min(room, static_cast<size_t>(got)));
        }
    }
    if (gave)
        Thread::gainControl();
}
