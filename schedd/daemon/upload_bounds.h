// The bounds of what one job may put into the spool, and the receiving of one uploaded file
// within them.
//
// Settings (configuration keywords):
//   MAX_EXECUTABLE_SIZE      bytes one executable of a job may have (default 268435456, 256 MiB)
//   MAX_EXECUTABLES_PER_JOB  executables one job may send (default 64)
//   SPOOL_FREE_RESERVE       bytes an upload must leave free on the spool file system
//                            (default 67108864, 64 MiB, or a sixteenth of the file system when
//                            that is less), so that one user's files never fill the disk under
//                            the job queue
//
// A refused or failed upload is that upload's failure: its files go, the job is ended, the
// submitter gets the reason (reply 2 with a text) and the log a line. It is never a spool
// failure; only the queue files failing make one.
#ifndef QV_SCHEDD_UPLOAD_BOUNDS_H
#define QV_SCHEDD_UPLOAD_BOUNDS_H

#include <functional>
#include <string>

#include "qvapi/base/string.h"

class FileDesc;
class QvStream;

struct QmUploadLimits {
    long long maxSize;       // MAX_EXECUTABLE_SIZE
    int maxCount;            // MAX_EXECUTABLES_PER_JOB
    long long freeReserve;   // SPOOL_FREE_RESERVE; -1: the default for the file system
};
enum : long long {
    kDefaultMaxExecutableSize = 256LL * 1024 * 1024,
    kDefaultMaxExecutables = 64,
    kDefaultSpoolFreeReserve = 64LL * 1024 * 1024
};
// The limits as configured now (a value below 0 takes the default).
QmUploadLimits qm_upload_limits();

// Outcome of one file.
enum { UPLOAD_STREAM = -1, UPLOAD_FILE = -2, UPLOAD_TOO_BIG = -3, UPLOAD_NO_SPACE = -4 };

// Receives one file frame (the NetFile frame: size, then the contents in chunks) into fd
// within the limits, the spool being at spoolDir. A file over the size limit, or one that
// would leave less than the reserve free, is read and thrown away (the stream stays in step)
// when it is no larger than four times the size limit; fd stays empty. A larger one is not
// read: the connection is closed. fd may be null: the
// file is read and thrown away. The byte count, or an UPLOAD_ code; *announced is the size
// the peer announced, *error the errno of a failed write.
long long qm_receive_bounded(QvStream& s, FileDesc* fd, const QmUploadLimits& limits, const string& spoolDir,
                             long long* announced, int* error);

// The same with the file made only when it is to be kept: open() makes it (null with errno
// when it cannot: the contents are then read and thrown away, UPLOAD_FILE). A file of at most
// smallMax bytes is not written but kept in *small (when small is not null). An empty open
// reads the file and throws it away.
long long qm_receive_bounded_into(QvStream& s, const std::function<FileDesc*()>& open, std::string* small,
                                  long long smallMax, const QmUploadLimits& limits, const string& spoolDir,
                                  long long* announced, int* error);

// The reason the current thread's last upload was refused ("" when it was not), taken (the
// next call answers ""). Set by the executable receiver.
string qm_take_upload_refusal();
void qm_set_upload_refusal(const string& text);

// Ends a refused upload on the stream: reads and throws away what the submitter still sends
// after its executables (the job command file flag and file, for peers of level 100 or
// more), then replies 2 with the text. When the stream cannot be kept in step the
// connection is closed instead.
void qm_refuse_upload(QvStream& s, const string& text);

#endif
