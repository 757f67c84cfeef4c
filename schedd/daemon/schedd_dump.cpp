// Debug dumps of the step and reservation trees, written on SIGHUP when the configuration
// asks for them ("print_btree_info_schedd").
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "schedd_step.h"
#include "schedd_trees.h"

// Writes the step tree and the reservation tree as text to files the daemon owns. Each print
// method first asks dumpsWanted, takes its tree's lock shared, gathers the whole text in memory
// and hands it to writeAll on a descriptor from qm_open_dump_file. That opener refuses anything
// but a regular file with one link owned by the effective user, and returns -1 on failure, in
// which case the dump is skipped. Reservations are formatted through the reservationText hook,
// which starts out null.
int qm_open_dump_file(const char* path)
{
    if (path == nullptr)
        return -1;
    // No O_TRUNC here: the file is emptied only once it is known to be the daemon's own.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    // The order of the tests matters: ftruncate comes last, so a file that fails an earlier one
    // keeps its contents. The fchmod is needed because the mode given to open applies only to a
    // file it creates.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    // O_NONBLOCK served only to keep the open from hanging on a FIFO; it is cleared for the writes
    // that follow.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

namespace {

// An absent setting counts as no, and only "true" in any letter case counts as yes: "TRUE" turns
// the dumps on, "1" does not.
bool dumpsWanted()
{
    const char* v = ConfigReader::process().value("print_btree_info_schedd");
    return v != nullptr && strcasecmp(v, "true") == 0;
}

void writeAll(int fd, const std::string& text)
{
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // write may take only part of the text: of 10 bytes with 4 written, p moves on by 4 and
        // left becomes 6. An error other than EINTR ends the loop, leaving a partial file without
        // telling the caller.
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

string& (*QmDaemon::reservationText)(QvReservation*, string&) = nullptr;

void QmDaemon::print_Step(char* path)
{
    static const char* const label = "void QmDaemon::print_Step(char*)";
    if (!dumpsWanted())
        return;
    dprintfx(D_LOCKING, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", label,
             globalScheddTreeLock.value());
    globalScheddTreeLock.pr();
    dprintfx(D_LOCKING, "%s: Got share of globalScheddTreeLock lock, value = %d\n", label,
             globalScheddTreeLock.value());
    // With an empty tree the file is not opened at all, so an earlier dump stays as it was.
    if (ScheddStepTree.size() > 0) {
        int fd = qm_open_dump_file(path);
        if (fd >= 0) {
            std::ostringstream out;
            BT_Path p(&ScheddStepTree);
            // The lock share is held during the walk and the file write, so the tree cannot change
            // under the path. Records without a step are passed over.
            for (auto* s = static_cast<ScheddStep*>(p.locate_first()); s != nullptr;
                 s = static_cast<ScheddStep*>(p.locate_next()))
                if (s->step != nullptr)
                    s->step->printMe(out);
            writeAll(fd, out.str());
            close(fd);
        }
    }
    dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", label, globalScheddTreeLock.value());
    globalScheddTreeLock.v();
}

void QmDaemon::print_Reservation(char* path)
{
    static const char* const label = "void QmDaemon::print_Reservation(char*)";
    if (!dumpsWanted())
        return;
    dprintfx(D_LOCKING, "RES: %s: Attempting to get share of globalScheddReservationTreeLock, value = %d\n",
             label, globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.pr();
    dprintfx(D_LOCKING, "RES: %s: Got share of globalScheddReservationTreeLock lock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
    if (ScheddReservationTree.size() > 0) {
        if (reservationText == nullptr) {
            // The static flag outlives the call, so later dumps do not repeat the message.
            static bool told = false;
            if (!told)
                dprintfx(D_ALWAYS, "print_Reservation: not supported yet\n");
            told = true;
        } else {
            int fd = qm_open_dump_file(path);
            if (fd >= 0) {
                std::string text;
                for (auto& entry : ScheddReservationTree.records) {
                    string s;
                    reservationText(entry.second, s);
                    text += s.data();
                    text += "\n\n";
                }
                writeAll(fd, text);
                close(fd);
            }
        }
    }
    dprintfx(D_LOCKING, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", label,
             globalScheddReservationTreeLock.value());
    globalScheddReservationTreeLock.v();
}
