// The job and reservation history files of the schedd.
#include "history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "job_step.h"
#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/config_reader.h"
#include "qvapi/file_desc.h"
#include "qvapi/mailers.h"
#include "qvapi/reservation.h"
#include "qvapi/thread.h"
#include "spool.h"
#include "stream.h"

namespace {

// Appends job records and reservation lines to two history files, each with its own object and
// lock. An append takes the write lock, opens the file afresh, writes, syncs and releases the
// lock. If the open or the write fails, the file kind's bit in the process-wide accounting_flags
// is cleared (1 for jobs, 8 for reservations) and, once the lock is free, the administrators get a
// mail. qm_renew_history_files later creates objects only for the bits that are set. Readers use
// init and complete as a pair, since init takes the lock and complete releases it.
const char* const kHistoryLock = "History File Lock";
const char* const kJobLock = "Job History File Lock";
const char* const kResLock = "Reservation History File Lock";

// Returns a reference so that the appenders can clear bits in the process's own word. Without a
// process they get a static 0, which reads as accounting off and stays 0 because callers here only
// clear bits.
int& accounting_word()
{
    static int none = 0;
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    return p != nullptr ? p->accounting_flags : none;
}

// Every administrator of the configuration, each followed by one blank.
string admin_recipients()
{
    string out;
    for (const string& w : ConfigReader::process().getList("QUORV_ADMIN")) {
        std::string name = w.data();
        size_t at;
        // Commas are removed wherever they stand: "root," becomes "root", and a word that is only
        // a comma becomes empty and is skipped.
        while ((at = name.find(',')) != std::string::npos)
            name.erase(at, 1);
        if (name.empty())
            continue;
        out += name.c_str();
        out += " ";
    }
    return out;
}

// The failure mail: subject 20/54, the two lines of the file kind, then 20/57.
void send_failure_mail(bool reservation, const char* what, int error)
{
    const char* prog = qm_program_name();
    string host = qm_host_name();
    string subject, l1, l2, l3;
    dprintfToBuf(subject, D_NOHEADER | D_NLS, 20, 54, "%s: Problem with history file.", prog);
    if (reservation) {
        dprintfToBuf(l1, D_NOHEADER | D_NLS, 20, 60,
                     "%s: Error appending reservation %s to the reservation history file, errno = %d.\n", prog,
                     what, error);
        dprintfToBuf(l2, D_NOHEADER | D_NLS, 20, 61,
                     "%s: Accounting for reservations has been disabled on machine: %s.\n", prog, host.data());
    } else {
        dprintfToBuf(l1, D_NOHEADER | D_NLS, 20, 55, "%s: Error appending job %s to the history file, errno = %d.\n",
                     prog, what, error);
        dprintfToBuf(l2, D_NOHEADER | D_NLS, 20, 56, "%s: Accounting has been disabled on machine: %s.\n", prog,
                     host.data());
    }
    dprintfToBuf(l3, D_NOHEADER | D_NLS, 20, 57, "%s: Re-enable with: qvctl -h %s reconfig or qvctl -h %s recycle.\n",
                 prog, host.data(), host.data());
    LocalMailer mail;
    mail.initialize(admin_recipients(), string(""), subject);
    // The finished text is passed as an argument, not as the format, so a percent sign in a job
    // name is printed as it is.
    mail.append_line("%s", l1.data());
    mail.append_line("%s", l2.data());
    mail.append_line("%s", l3.data());
    mail.send();
}

bool daemon_shutting_down()
{
    QmDaemon* d = QmDaemon::theQmDaemon;
    return d != nullptr && d->shuttingDown != 0;
}

void sync_fd(FileDesc* fd)
{
    // fsync makes the kernel write the record out to the device before the append goes on; a null
    // or closed descriptor is ignored.
    if (fd != nullptr && fd->is_open())
        fsync(fd->fd());
}

}  // namespace

// Reservation lines are written through this pointer, so the write can be replaced; job records go
// through their stream instead.
ssize_t (*qm_history_write)(int fd, const void* buf, size_t n) = &::write;

int qm_history_permission(const char* setting)
{
    if (setting == nullptr || *setting == '\0')
        return 0660;
    char* end = nullptr;
    errno = 0;
    long v = strtol(setting, &end, 8);
    // The whole setting must be octal: "640" is taken, while "689" stops at the 8 and is rejected.
    // The mask removes execute and special bits, so 755 becomes 644.
    if (errno == 0 && end != setting && *end == '\0' && v >= 0 && v <= 07777)
        return static_cast<int>(v) & 0666;
    // The setting is parsed again at each open, and so at each append; the set keeps a bad value
    // from being logged more than once. The mutex is there because two files can be opened at the
    // same time under different locks.
    static std::mutex mu;
    static std::set<std::string> warned;
    std::lock_guard<std::mutex> g(mu);
    if (warned.insert(setting).second)
        dprintfx(D_ALWAYS, "%s: HISTORY_PERMISSION = %s is not an octal mode; the history files get 660.\n",
                 qm_program_name(), setting);
    return 0660;
}

// ---- HistoryFile ----

void HistoryFile::open()
{
    // Closing first keeps an object to one descriptor however often it is reopened. During
    // shutdown the method stops here and leaves fd null.
    close();
    if (daemon_shutting_down())
        return;
    int mode = qm_history_permission(ConfigReader::process().get("HISTORY_PERMISSION", "").data());
    char digits[8];
    snprintf(digits, sizeof digits, "%03o", mode);
    // The file is never followed through a link: only a regular file, or none, is taken.
    struct stat st;
    // lstat describes a link itself rather than its target, so a link shows up here as something
    // other than a regular file.
    if (lstat(path.data(), &st) != 0) {
        if (errno == ENOENT)
            dprintfx(D_ALWAYS | D_NLS, 1, 28, "%1$s: 2512-031 Cannot change mode on file %2$s to %3$s.\n",
                     qm_program_name(), path.data(), digits);
    } else if (!S_ISREG(st.st_mode)) {
        // No system call has failed at this point, so the error number for the log is chosen from
        // the file type: ELOOP for a link, EISDIR for a directory, EINVAL for the rest, such as a
        // pipe.
        int e = S_ISLNK(st.st_mode) ? ELOOP : (S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", path.data(), e);
        return;
    }
    dprintfx(D_SCHEDD, "%s: Attempting to open %s with permission %03o\n", "virtual void HistoryFile::open()",
             path.data(), mode);
    // O_NOFOLLOW covers a link that appears after the lstat above. O_APPEND sends each write to
    // the current end of the file, even after init has moved the position to the start.
    FileDesc* f = FileDesc::open(path.data(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, mode);
    if (f == nullptr) {
        dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", path.data(), errno);
        return;
    }
    struct stat now;
    // The path may have come to name something else since the lstat, so the type is tested again
    // on the file that was really opened.
    if (fstat(f->fd(), &now) != 0 || !S_ISREG(now.st_mode)) {
        int e = errno != 0 ? errno : EINVAL;
        dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", path.data(), e);
        delete f;
        return;
    }
    // open applies its mode only to a new file and reduces it by the umask, for example 660 to 640
    // under 022. Setting it on the descriptor gives old and new files the same mode; if that
    // fails, the file is used all the same.
    if (fchmod(f->fd(), static_cast<mode_t>(mode)) != 0)
        dprintfx(D_ALWAYS | D_NLS, 1, 28, "%1$s: 2512-031 Cannot change mode on file %2$s to %3$s.\n",
                 qm_program_name(), path.data(), digits);
    // fd is set last, so a non-null fd means that the file passed the checks above.
    fd = f;
}

void HistoryFile::close()
{
    delete fd;
    fd = nullptr;
}

int HistoryFile::init()
{
    // The lock stays held on each return, also on -2 (not opened) and -1 (empty, or its size not
    // found), so complete must follow in every case. 1 means there is data and the position is at
    // its start.
    qv_write_lock(lock, "virtual int HistoryFile::init()", kHistoryLock);
    open();
    if (fd == nullptr)
        return -2;
    off_t end = lseek(fd->fd(), 0, SEEK_END);
    if (end <= 0)
        return -1;
    lseek(fd->fd(), 0, SEEK_SET);
    return 1;
}

void HistoryFile::complete(int truncate)
{
    if (truncate != 0 && fd != nullptr && ftruncate(fd->fd(), 0) != 0)
        dprintfx(D_ALWAYS, "%s: cannot truncate %s, errno = %d\n", "virtual void HistoryFile::complete(int)",
                 path.data(), errno);
    // With accounting on, the descriptor stays open for the next user; otherwise nothing is going
    // to write, and it is closed.
    if (!acctEnabled())
        close();
    qv_release_lock(lock, "virtual void HistoryFile::complete(int)", kHistoryLock);
}

// ---- JobHistoryFile ----

JobHistoryFile::JobHistoryFile(string& p) : HistoryFile(p), historyStream(nullptr)
{
    const char* fn = "JobHistoryFile::JobHistoryFile(String&)";
    qv_write_lock(lock, fn, kJobLock);
    open();
    qv_release_lock(lock, fn, kJobLock);
}

JobHistoryFile::~JobHistoryFile()
{
    const char* fn = "JobHistoryFile::~JobHistoryFile()";
    qv_write_lock(lock, fn, kJobLock);
    close();
    qv_release_lock(lock, fn, kJobLock);
}

void JobHistoryFile::open()
{
    HistoryFile::open();
    if (fd == nullptr)
        return;
    // The record stream writes through the descriptor; the file object keeps owning it.
    historyStream = new QvStream(fd, QV_SOCKET_NONE);
    historyStream->encode();
}

void JobHistoryFile::close()
{
    // The stream has to let go of the descriptor before the base class deletes it; otherwise the
    // stream's own destruction would still refer to a deleted object.
    if (historyStream != nullptr)
        historyStream->release_descriptor();
    HistoryFile::close();
    delete historyStream;
    historyStream = nullptr;
}

bool JobHistoryFile::acctEnabled() { return (accounting_word() & 1) != 0; }

void JobHistoryFile::display_step_usage(Step* step)
{
    Printer* p = Printer::defPrinter();
    const qv_mask_t mask = D_ACCOUNT | D_ACCOUNT_DETAIL;
    // The sums are only for the trace, so nothing is computed unless it is switched on.
    if (p == nullptr || step == nullptr || !dprintf_flag_is_set(mask))
        return;
    dprintfx(mask, "Job Step Id: %s\n", step->id().data());
    // The step's own and its starters' usage: the sums of its machines' records.
    long long user = 0, sys = 0;
    AttributedList<QvMachine, Status>::cursor_t cur = nullptr;
    while (auto* a = step->machines.associations.next(cur))
        if (a->attribute != nullptr) {
            user += a->attribute->user_time_usec;
            sys += a->attribute->system_time_usec;
        }
    // Microseconds are split into seconds and a six-digit remainder: 1000005 prints as 1.000005,
    // the precision keeping the leading zeros. The starter figures are printed as zeros and the
    // sums go to the step line.
    dprintfx(mask,
             "Overall Step -\n starter stime = %6d.%6.6d, utime = %6d.%6.6d\n step stime = %6d.%6.6d, utime = "
             "%6d.%6.6d\n",
             0, 0, 0, 0, static_cast<int>(sys / 1000000), static_cast<int>(sys % 1000000),
             static_cast<int>(user / 1000000), static_cast<int>(user % 1000000));
    cur = nullptr;
    while (auto* a = step->machines.associations.next(cur)) {
        if (a->object == nullptr)
            continue;
        dprintfx(mask, "Machine %s\n", a->object->getMyName().data());
        // No dispatch or event usage records are kept in this build.
    }
}

void JobHistoryFile::append(Context* c)
{
    const char* fn = "virtual void JobHistoryFile::append(Context*)";
    // The cast gives null for a null context as well as for one that is not a step, so both leave
    // before the lock is taken.
    Step* step = dynamic_cast<Step*>(c);
    if (step == nullptr)
        return;
    Job* job = step->job();
    display_step_usage(step);
    qv_write_lock(lock, fn, kHistoryLock);
    // Opening by path for each record means that a file renamed or removed since the last append
    // is created anew, not written to under its old descriptor.
    open();

    // The element written below is the whole job. This transaction limits it to one step: it
    // becomes the thread's current transaction, and its enableRoute turns the job's other steps
    // away.
    HistoryFileTransaction* t = new HistoryFileTransaction(step->id());
    int n = t->get_ref(fn);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", fn, n);
    Thread* thread = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    TransAction* saved = nullptr;
    if (thread != nullptr) {
        saved = thread->transaction;
        thread->transaction = t;
    }

    bool failed = false;
    int error = 0;
    if (fd == nullptr) {
        // An open that failed switches job accounting off for the process and is reported as errno
        // 2, whatever the cause was; the log line from open has the actual number.
        accounting_word() &= ~1;
        failed = true;
        error = 2;
    } else if (historyStream == nullptr) {
        dprintfx(D_ALWAYS, "%s: Failed to update job history file for job %s. historyStream = NULL.\n", fn,
                 job != nullptr ? job->id.data() : "");
        sync_fd(fd);
    } else {
        historyStream->route_flag = QV_ROUTE_FLAG_HISTORY;
        Element* e = job;
        // errno is cleared so that a value left by an earlier call is not blamed for this write.
        // If the write fails and errno is still 0, EIO is reported.
        errno = 0;
        bool ok = job != nullptr && historyStream->route(e);
        if (ok)
            ok = historyStream->endofrecord(TRUE) != 0;
        if (ok) {
            // The step is marked only after the end of record has gone out, so a partly written
            // record does not count as history.
            step->history_written = 1;
        } else {
            error = errno != 0 ? errno : EIO;
            accounting_word() &= ~1;
            failed = true;
        }
        sync_fd(fd);
    }

    // The thread's former transaction has to be back in place before t is released, or the thread
    // would be left pointing at a freed object.
    if (thread != nullptr)
        thread->transaction = saved;
    // The count is logged before the release because t may no longer exist after it, hence the
    // minus 1.
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", fn, t->display_ref() - 1);
    t->rel_ref(fn);
    qv_release_lock(lock, fn, kHistoryLock);

    // Reporting waits until the lock is free, so that sending the mail does not hold up other
    // appends.
    if (failed) {
        dprintfx(D_ALWAYS, "Writing %s[%s] to history file FAILED, errno = %d.\n",
                 job != nullptr ? job->id.data() : "", job != nullptr ? job->job_name.data() : "", error);
        send_failure_mail(false, job != nullptr ? job->job_name.data() : "", error);
    }
}

// ---- ReservationHistoryFile ----

ReservationHistoryFile::ReservationHistoryFile(string& p) : HistoryFile(p)
{
    const char* fn = "ReservationHistoryFile::ReservationHistoryFile(String&)";
    qv_write_lock(lock, fn, kResLock);
    open();
    qv_release_lock(lock, fn, kResLock);
}

ReservationHistoryFile::~ReservationHistoryFile()
{
    const char* fn = "ReservationHistoryFile::~ReservationHistoryFile()";
    qv_write_lock(lock, fn, kResLock);
    HistoryFile::close();
    qv_release_lock(lock, fn, kResLock);
}

bool ReservationHistoryFile::acctEnabled() { return (accounting_word() & 8) != 0; }

void ReservationHistoryFile::append(Context* c)
{
    const char* fn = "virtual void ReservationHistoryFile::append(Context*)";
    Reservation* r = dynamic_cast<Reservation*>(c);
    if (r == nullptr)
        return;
    qv_write_lock(lock, fn, kHistoryLock);
    open();
    int failures = 0;
    int error = 0;
    if (fd == nullptr) {
        accounting_word() &= ~8;
        failures = 1;
        error = 2;
    } else {
        // Each occurrence gets its own line and its own sync. A failed one does not stop the rest;
        // at the end one mail goes out with the error of the last failure.
        for (int i = 0; i < r->occurrences_to_record.size(); i++) {
            int occ = r->occurrences_to_record[i];
            Reservation* source = r;
            Reservation* first = r->firstOccurrence();
            // A recurring reservation keeps its first occurrence as an object of its own, and that
            // occurrence's line is taken from there. If the first one is number 3 and 3 and 4 are
            // to be recorded, 3 comes from first and 4 from r.
            if (r->recurring != 0 && first != nullptr) {
                int firstOcc = -1;
                cut_occurrence_id(first->id, firstOcc);
                if (firstOcc == occ)
                    source = first;
            }
            string line;
            source->getHistory(line, occ);
            errno = 0;
            ssize_t w = qm_history_write(fd->fd(), line.data(), static_cast<size_t>(line.length()));
            // A short write is a failure as well: 80 bytes out of a line of 120 clear the bit,
            // with EIO as the error if errno was not set.
            if (w != static_cast<ssize_t>(line.length())) {
                error = errno != 0 ? errno : EIO;
                failures++;
                accounting_word() &= ~8;
            }
            sync_fd(fd);
        }
    }
    qv_release_lock(lock, fn, kHistoryLock);
    if (failures > 0) {
        dprintfx(D_ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n", r->id.data(), error);
        send_failure_mail(true, r->id.data(), error);
    }
}

// ---- HistoryFileTransaction ----

int HistoryFileTransaction::enableRoute(Element* e)
{
    if (e == nullptr)
        return 0;
    // Elements that are not steps pass, so the job's own data is written. For a job with steps 0,
    // 1 and 2 and a stepId naming step 1, steps 0 and 2 are left out.
    Step* s = dynamic_cast<Step*>(e);
    if (s == nullptr)
        return 1;
    return s->id() == stepId ? 1 : 0;
}

// ---- the daemon's objects ----

void qm_delete_history_files(QmDaemon* d)
{
    if (d == nullptr)
        return;
    if (d->jobHistoryFile != nullptr) {
        JobHistoryFile* f = d->jobHistoryFile;
        // The daemon's pointer is cleared before the delete, because the destructor may wait for
        // the file's lock and nobody should find the object through the daemon meanwhile.
        d->jobHistoryFile = nullptr;
        delete f;
    }
    if (d->reservationHistoryFile != nullptr) {
        ReservationHistoryFile* f = d->reservationHistoryFile;
        d->reservationHistoryFile = nullptr;
        delete f;
    }
}

void qm_renew_history_files(QmDaemon* d)
{
    if (d == nullptr)
        return;
    // The old object goes even when accounting is now off, which then leaves the pointer null.
    // When accounting is on, the new object is built from the daemon's present path, so a changed
    // file name takes effect here.
    if (d->jobHistoryFile != nullptr) {
        JobHistoryFile* f = d->jobHistoryFile;
        d->jobHistoryFile = nullptr;
        delete f;
    }
    if ((d->accounting_flags & 1) != 0)
        d->jobHistoryFile = new JobHistoryFile(d->history_file);
    if (d->reservationHistoryFile != nullptr) {
        ReservationHistoryFile* f = d->reservationHistoryFile;
        d->reservationHistoryFile = nullptr;
        delete f;
    }
    // The two kinds are renewed independently: with flags 8, only the reservation file gets a new
    // object; with 9, both do.
    if ((d->accounting_flags & 8) != 0)
        d->reservationHistoryFile = new ReservationHistoryFile(d->reservation_history_file);
}
