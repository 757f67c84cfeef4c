// The schedd's accounting history files.
//
// The job history file receives one XDR record (record marking, written through a 4096-byte
// buffer) for every ended step while job accounting (bit value 1 of the accounting flags) is
// on: the step's Job routed with the route flag 0x27000000 while a HistoryFileTransaction is
// the thread's current transaction, so the job's step list carries that one step. The
// reservation history file receives one text line per ended reservation occurrence while
// reservation accounting (bit value 8) is on.
//
// The file is never followed through a link: a path that is a link or not a regular file is
// refused, and the mode (HISTORY_PERMISSION, octal, 0660 when empty, masked to 0666) is set
// on the open descriptor. The file is reopened for every record. A failed append switches its
// kind of accounting off and mails the administrators (never the job's owner).
#ifndef QV_SCHEDD_HISTORY_FILE_H
#define QV_SCHEDD_HISTORY_FILE_H

#include <sys/types.h>

#include "context.h"
#include "qvapi/base/string.h"
#include "semaphore.h"
#include "transaction.h"

class FileDesc;
class QvStream;
class Step;

class HistoryFile {
public:
    explicit HistoryFile(const string& p) : path(p), fd(nullptr), lock(1, 0, 0) {}
    // Not virtual: the daemon deletes each object through its own class.
    ~HistoryFile() {}

    // (Re)opens the file; fd stays null while the daemon is shutting down or the open fails.
    virtual void open();
    // Deletes the descriptor (closing the file).
    virtual void close();
    virtual void append(Context* what) = 0;
    // Takes the lock and prepares the file for reading from its start: 1 (open, not empty,
    // at offset 0), -1 (empty, or the size cannot be found), -2 (no file). The lock is held
    // on every return; complete() releases it.
    virtual int init();
    // Truncates when asked, closes when the file's accounting is off now, releases the lock.
    virtual void complete(int truncate);
    virtual bool acctEnabled() = 0;

    string path;
    FileDesc* fd;
    Semaphore lock;
};

class JobHistoryFile : public HistoryFile {
public:
    explicit JobHistoryFile(string& path);
    ~JobHistoryFile();

    void open() override;
    void close() override;
    // Appends the ended step (a Step) as one record and sets its history-written flag.
    void append(Context* step) override;
    bool acctEnabled() override;
    // D_ACCOUNT / D_ACCOUNT_DETAIL trace of the step's resource usage.
    void display_step_usage(Step* step);

    QvStream* historyStream;
};

class ReservationHistoryFile : public HistoryFile {
public:
    explicit ReservationHistoryFile(string& path);
    ~ReservationHistoryFile();

    // One line per occurrence number in the reservation's list of occurrences to record.
    void append(Context* reservation) override;
    bool acctEnabled() override;
};

// The pseudo-transaction that selects the one step a history record carries.
class HistoryFileTransaction : public TransAction {
public:
    explicit HistoryFileTransaction(const string& id) : stepId(id) {}
    ~HistoryFileTransaction() override {}
    // False for null; true for anything but a step (sub type 50); a step only when its id is
    // stepId.
    int enableRoute(Element* e) override;
    void do_command() override {}

    string stepId;
};

// The write of a reservation history line (::write; tests put a failing one in its place).
extern ssize_t (*qm_history_write)(int fd, const void* buf, size_t n);

// The mode of the history files from the setting text: 0660 when empty; an octal number
// masked to 0666; anything else 0660 with one warning per distinct setting.
int qm_history_permission(const char* setting);

// init_params: the old objects go (under their locks), new ones come for the accounting bits
// that are on. shutdown: both objects go.
void qm_renew_history_files(class QmDaemon* d);
void qm_delete_history_files(class QmDaemon* d);

#endif
