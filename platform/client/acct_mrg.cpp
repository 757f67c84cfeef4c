// qvacctmrg's collector (AcctMrgCommand, qvapi/commands.h) and the cluster's machine names.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/commands.h"
#include "qvapi/config_reader.h"
#include "qvapi/net_framework.h"
#include "stream.h"

namespace {

const int kGetHistoryCode = 49;
const unsigned int kToSchedd = (1u << 28) | (2u << 24);
const unsigned int kChunk = 64 * 1024;

// The global history file, open for appending; -1 when it cannot be opened or is not a
// regular file.
int openGlobal(const char* path)
{
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// A write that failed for want of room: the file system is full, the quota is spent or the
// file may grow no further (a file size limit).
bool noRoom(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

bool writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Follows the record marking of the bytes as they arrive: fragments of a 4-byte header
// (high bit on the last fragment of a record) and their bytes. whole() when the bytes so far
// end exactly after the last fragment of a record.
class RecordMarks {
public:
    void feed(const char* p, size_t n)
    {
        while (n > 0) {
            if (left_ > 0) {
                size_t k = n < left_ ? n : static_cast<size_t>(left_);
                left_ -= k;
                p += k;
                n -= k;
                continue;
            }
            mark_ = mark_ << 8 | static_cast<unsigned char>(*p++);
            n--;
            if (++have_ == 4) {
                left_ = mark_ & 0x7fffffffu;
                last_ = (mark_ & 0x80000000u) != 0;
                have_ = 0;
                mark_ = 0;
            }
        }
    }
    bool whole() const { return have_ == 0 && left_ == 0 && last_; }

private:
    unsigned int mark_ = 0;
    int have_ = 0;
    unsigned long long left_ = 0;
    bool last_ = true;
};

}  // namespace

AcctMrgCommand::AcctMrgCommand(const string& name, int res) : QvAdminCommandObject(name), reservation(res)
{
    if (process_ != nullptr && process_->configured())
        outputDir = ConfigReader::process().get("GLOBAL_HISTORY", "");
}

const string& AcctMrgCommand::buildFileName()
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &t);
    fileName = outputDir;
    if (!fileName.empty() && fileName.data()[fileName.length() - 1] != '/')
        fileName += "/";
    fileName += reservation != 0 ? "reservation_globalhist." : "globalhist.";
    fileName += stamp;
    return fileName;
}

int AcctMrgCommand::sendTransaction(int daemon, const string& host)
{
    byteCount = 0;
    status = 0;
    if (daemon != QV_DAEMON_SCHEDD || process_ == nullptr || host.empty())
        return status;
    string name, address;
    int port = 0;
    if (!process_->scheddContact(host.data(), name, address, port))
        return status;
    std::string dest = address.empty() ? std::string(name.data()) : std::string(address.data());
    QvSenderIdentity id = qv_sender_identity();
    id.kind = 1;
    QvConnection conn;
    if (!conn.connectTcp(dest.c_str(), port, QvReceiver{name, 2}, 5, id))
        return status;   // 0: no connection
    QvStream& s = *conn.stream();
    s.timeout_interval(120);
    const unsigned int flag = kToSchedd | kGetHistoryCode;
    int kind = reservation != 0 ? 1 : 0;
    if (!conn.writeHeader(kGetHistoryCode, flag) || !s.route(kind) || !s.endofrecord(TRUE))
        return status = -1;
    s.setRouteFlag(flag);
    s.decode();
    int result = 0;
    if (!s.route(result))
        return status = -1;
    switch (result) {
    case 1:
        break;
    case -1:
        return status = -3;
    case -2:
        return status = -4;
    case -3:
        return status = -6;
    default:
        return status = -1;
    }
    long long size = 0;
    if (s.xdrs == nullptr || !xdr_hyper(s.xdrs, reinterpret_cast<quad_t*>(&size)) || size < 0)
        return status = -5;

    // The answer to the schedd: 1 only once the file is whole and on disk here.
    auto acknowledge = [&](int ack) {
        s.encode();
        return s.route(ack) && s.endofrecord(TRUE);
    };
    int fd = openGlobal(fileName.data());
    if (fd < 0) {
        s.skiprecord();
        acknowledge(0);
        return status = noRoom(errno) ? -2 : -5;
    }
    struct stat st;
    off_t before = fstat(fd, &st) == 0 ? st.st_size : 0;
    struct statvfs vfs;
    if (fstatvfs(fd, &vfs) == 0 &&
        static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < static_cast<unsigned long long>(size)) {
        ::close(fd);
        s.skiprecord();
        acknowledge(0);
        return status = -2;
    }
    std::vector<char> buf;
    long long left = size;
    bool writeFailed = false;
    int writeErrno = 0;
    bool streamFailed = false;
    RecordMarks marks;
    while (left > 0) {
        unsigned int n = left < kChunk ? static_cast<unsigned int>(left) : kChunk;
        buf.resize(n);
        if (!xdr_opaque(s.xdrs, buf.data(), n)) {
            streamFailed = true;
            break;
        }
        marks.feed(buf.data(), n);
        if (!writeFailed && !writeAll(fd, buf.data(), n)) {
            writeFailed = true;   // read on so that the stream stays in step
            writeErrno = errno;
        }
        left -= n;
    }
    int rc = 1;
    if (streamFailed)
        rc = -5;
    else if (writeFailed)
        rc = noRoom(writeErrno) ? -2 : -5;
    else if (!marks.whole())
        rc = -5;
    else if (fsync(fd) != 0)
        rc = noRoom(errno) ? -2 : -5;
    if (rc == 1 && !acknowledge(1))
        rc = -5;
    else if (rc != 1 && !streamFailed)
        acknowledge(0);
    if (rc != 1) {
        // Nothing of this transfer stays: the file as it was before.
        if (ftruncate(fd, before) == 0)
            fsync(fd);
    }
    ::close(fd);
    if (rc == 1) {
        byteCount = static_cast<unsigned long long>(size);
        if (conn.writeHeader(0, kToSchedd))
            s.endofrecord(TRUE);
    }
    conn.close();
    return status = rc;
}

namespace {

bool stanzaRunsADaemon(const ConfigStanza* st)
{
    string cm(st->get("central_manager", "false"));
    cm.toLower();
    return cm == "true" || cm == "alt" || st->getBool("schedd_host", false) || st->getBool("startd_runs_here", false);
}

}  // namespace

int getClusterMachineNames(Vector<string>& hosts, Vector<string>&, Vector<string>&, int selector)
{
    ApiProcess* p = ApiProcess::theApiProcess;
    if (p == nullptr || !p->configured() || (selector != 0 && selector != 1))
        return -1;
    ConfigReader& c = ConfigReader::process();
    int n = 0;
    for (const string& m : c.stanzaNames("machine")) {
        const ConfigStanza* st = c.findStanza("machine", m.data());
        if (selector == 1 && (st == nullptr || !stanzaRunsADaemon(st)))
            continue;
        hosts.insert(m);
        n++;
    }
    return n;
}
