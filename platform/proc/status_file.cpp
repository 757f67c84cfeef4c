// The starter's status file: append-only XDR records (code, type, value). Each save writes its
// record at once; sync() puts every record written since the last sync on the disk with one fsync.
// The file stays open from the first save on, so a step's records cost one write each; a file
// removed meanwhile is created again at the next save, as a first save would.
#include "qvapi/status_file.h"

#include <fcntl.h>
#include <rpc/xdr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The caller passes errno by value, so it is read before the string work here can change it.
string errnoText(const char* what, const string& path, int e)
{
    string s(what);
    s += " ";
    s += path;
    s += ": errno=";
    s += e;
    s += " [";
    s += strerror(e);
    s += "]";
    return s;
}

} // namespace

StatusFile::StatusFile(const string& executeDir, const string& stepId, uid_t owner, gid_t group)
    : dir_(executeDir + "/.status"), path_(), error_(), owner_(owner), group_(group), unsynced_(0), fd_(-1)
{
    path_ = dir_ + "/" + stepId;
}

StatusFile::~StatusFile()
{
    // The destructor drops the result of this last sync; a caller that must know whether the
    // records reached the disk calls sync() before.
    sync();
    if (fd_ >= 0)
        ::close(fd_);
}

// The open file when it is still the file of its name, else the file opened (or created) anew
// in a directory that passes the check. 0, or 1 with the error text set.
int StatusFile::openForAppend()
{
    struct stat st;
    if (fd_ >= 0) {
        // A link count of 0 means the name was unlinked. Records appended to such a file would
        // vanish when the descriptor is closed, so a new file is opened instead.
        if (fstat(fd_, &st) == 0 && st.st_nlink > 0)
            return 0;
        ::close(fd_);
        fd_ = -1;
    }
    // The directory is checked only when the file has to be opened, not for each record.
    if (makeDirectory() != 0)
        return 1;
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
    // when the last path component is a symbolic link. The mode counts only when the file is
    // created.
    int fd = ::open(path_.data(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = errnoText("Cannot open the status file", path_, errno);
        return 1;
    }
    // A file created while running as root would belong to root, and readAll() accepts only a file
    // of owner_.
    if (fstat(fd, &st) == 0 && geteuid() == 0 && st.st_uid != owner_)
        (void)fchown(fd, owner_, group_);
    fd_ = fd;
    return 0;
}

// The directory must be a real directory the daemon account owns, writable by nobody else.
int StatusFile::makeDirectory()
{
    struct stat st;
    // lstat does not follow a symbolic link, so a link in place of the directory fails the S_ISDIR
    // test below.
    if (lstat(dir_.data(), &st) != 0) {
        if (errno != ENOENT) {
            error_ = errnoText("Cannot stat the status directory", dir_, errno);
            return 1;
        }
        // EEXIST is no error: another process may have made the directory since the lstat above.
        // The second lstat below lets the final check judge whatever is there now.
        if (mkdir(dir_.data(), 0700) != 0 && errno != EEXIST) {
            error_ = errnoText("Cannot create the status directory", dir_, errno);
            return 1;
        }
        // A directory made by root must be handed to owner_, or the ownership check below would
        // refuse it.
        if (geteuid() == 0 && owner_ != 0 && lchown(dir_.data(), owner_, group_) != 0) {
            error_ = errnoText("Cannot set the owner of the status directory", dir_, errno);
            return 1;
        }
        if (lstat(dir_.data(), &st) != 0) {
            error_ = errnoText("Cannot stat the status directory", dir_, errno);
            return 1;
        }
    }
    // Any permission for group or others is refused, reading included: 0750 & 077 leaves 050 and
    // fails, 0700 leaves 0 and passes.
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner_ || (st.st_mode & 077) != 0) {
        error_ = "The status directory " + dir_ +
                 " is refused: it must be a directory of the daemon account that only it can use.";
        return 1;
    }
    return 0;
}

int StatusFile::append(const Record& r)
{
    // One record: code, type, value (an int, a string in the xdr_bytes form, or two ints).
    std::vector<char> buf(16 + r.svalue.length() + 8);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    int code = r.code, type = r.type, a = r.ivalue, b = r.ivalue2;
    bool ok = xdr_int(&x, &code) && xdr_int(&x, &type);
    if (ok && type == TYPE_STRING) {
        char* p = const_cast<char*>(r.svalue.data());
        u_int len = static_cast<u_int>(r.svalue.length());
        // xdr_bytes writes a 4-byte length and then the bytes, padded to a multiple of four. A
        // string of 5 bytes makes a record of 4 + 4 + 4 + 8 = 20 bytes, which fits the 29 bytes of
        // buf.
        ok = xdr_bytes(&x, &p, &len, ~0u);
    } else if (ok) {
        ok = xdr_int(&x, &a) && (type != TYPE_WINDOW || xdr_int(&x, &b));
    }
    // buf is larger than the record, so the position after encoding is the count of bytes to
    // write. It has to be read before the stream is destroyed.
    u_int size = xdr_getpos(&x);
    xdr_destroy(&x);
    // Encoding is finished before the file is opened, so a record that cannot be encoded neither
    // creates nor changes the file.
    if (!ok) {
        error_ = "Cannot encode a record for the status file " + path_;
        return 1;
    }
    if (openForAppend() != 0)
        return 1;
    const char* p = buf.data();
    u_int left = size;
    // write may take only part of the bytes or be interrupted by a signal; the loop goes on from
    // the first byte not yet written.
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = errnoText("Cannot write the status file", path_, errno);
            return 1;
        }
        p += n;
        left -= static_cast<u_int>(n);
    }
    unsynced_++;
    return 0;
}

int StatusFile::sync()
{
    if (!unsynced_)
        return 0;
    struct stat st;
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_nlink > 0) {
        // On failure unsynced_ keeps its count, so the next sync() calls fsync again instead of
        // returning at once.
        if (fsync(fd_) != 0) {
            error_ = errnoText("Cannot sync the status file", path_, errno);
            return 1;
        }
        unsynced_ = 0;
        return 0;
    }
    // Reached when no file is open or the open one was unlinked. Without O_CREAT, a sync never
    // brings a removed file back.
    int fd = ::open(path_.data(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Removed since: the step is over and nothing is left to keep.
        if (errno == ENOENT) {
            unsynced_ = 0;
            return 0;
        }
        error_ = errnoText("Cannot open the status file", path_, errno);
        return 1;
    }
    if (fsync(fd) != 0) {
        error_ = errnoText("Cannot sync the status file", path_, errno);
        ::close(fd);
        return 1;
    }
    ::close(fd);
    unsynced_ = 0;
    return 0;
}

int StatusFile::save(int code, int value)
{
    Record r;
    r.code = code;
    r.type = TYPE_INT;
    r.ivalue = value;
    return append(r);
}

int StatusFile::save(int code, const string& value)
{
    Record r;
    r.code = code;
    r.type = TYPE_STRING;
    r.svalue = value;
    return append(r);
}

int StatusFile::save(int code, const _adapter_window& value)
{
    Record r;
    r.code = code;
    r.type = TYPE_WINDOW;
    // The window goes first and the adapter second; restore() hands them to the _adapter_window
    // constructor in the same order.
    r.ivalue = value.window;
    r.ivalue2 = value.adapter;
    return append(r);
}

// Decodes the whole file in the order of the saves. When a record is damaged, the ones before it
// stay in records but the result is 1, and the restore() methods then use none of them.
int StatusFile::readAll(SimpleVector<Record>& records)
{
    records.clear();
    int fd = ::open(path_.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error_ = errnoText("Cannot open the status file", path_, errno);
        return 1;
    }
    struct stat st;
    // The checks run on the open descriptor, so the file examined is the file read, even if the
    // name is changed in between. A link count other than 1 means the file has a second name or
    // none.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner_ || st.st_nlink != 1) {
        error_ = "The status file " + path_ +
                 " is refused: it must be a regular file of the daemon account with one link.";
        ::close(fd);
        return 1;
    }
    // The size is fixed here; records appended after the fstat are not read.
    std::vector<char> data(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error or a file that has become shorter ends the loop early, and the comparison
        // of got with the size then reports it.
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != data.size()) {
        error_ = "Cannot read the status file " + path_;
        return 1;
    }
    XDR x;
    xdrmem_create(&x, data.data(), static_cast<u_int>(data.size()), XDR_DECODE);
    int rc = 0;
    // An empty file has no records and is no error.
    while (xdr_getpos(&x) < data.size()) {
        Record r;
        bool ok = xdr_int(&x, &r.code) && xdr_int(&x, &r.type);
        if (ok && r.type == TYPE_STRING) {
            char* p = nullptr;
            u_int len = 0;
            // With p null, xdr_bytes allocates the memory itself, hence the free below. The file
            // size as the upper bound keeps a damaged length from asking for a huge block.
            ok = xdr_bytes(&x, &p, &len, static_cast<u_int>(data.size()));
            // A length of zero can leave p null, so the empty string stands in for it.
            if (ok)
                r.svalue = string(p != nullptr ? p : "", static_cast<int>(len));
            free(p);
        } else if (ok && (r.type == TYPE_INT || r.type == TYPE_WINDOW)) {
            ok = xdr_int(&x, &r.ivalue) && (r.type != TYPE_WINDOW || xdr_int(&x, &r.ivalue2));
        } else {
            // The size of a value of an unknown type cannot be told, so the start of the next
            // record is unknown and decoding stops.
            ok = false;
        }
        if (!ok) {
            error_ = "The status file " + path_ + " is damaged at offset ";
            error_ += static_cast<int>(xdr_getpos(&x));
            rc = 1;
            break;
        }
        records.insert(r);
    }
    xdr_destroy(&x);
    return rc;
}

void StatusFile::noRecord(int code)
{
    error_ = "No record ";
    error_ += code;
    error_ += " in the status file " + path_;
}

int StatusFile::wrongType(int code)
{
    error_ = "The status file " + path_ + " is damaged: a record ";
    error_ += code;
    error_ += " holds a value of another type";
    return 1;
}

// The file is only appended to, so the last matching record is the valid one: after saves of 1 and
// then 3 under one code, value becomes 3. A record of the same code with another type is passed
// over, and value stays untouched when none matches.
int StatusFile::restore(int code, int& value)
{
    SimpleVector<Record> all;
    if (readAll(all) != 0)
        return 1;
    int found = 0;
    for (int i = 0; i < all.size(); i++)
        if (all[i].code == code && all[i].type == TYPE_INT) {
            value = all[i].ivalue;
            found = 1;
        }
    if (!found)
        noRecord(code);
    return found ? 0 : 1;
}

int StatusFile::restore(int code, int& value, int missingValue)
{
    SimpleVector<Record> all;
    if (readAll(all) != 0)
        return 1;
    // Set only after a successful read. A file that cannot be opened, an absent one included, is
    // still an error and does not give missingValue.
    value = missingValue;
    for (int i = 0; i < all.size(); i++)
        if (all[i].code == code && all[i].type == TYPE_INT)
            value = all[i].ivalue;
    return 0;
}

int StatusFile::restore(int code, string& value)
{
    SimpleVector<Record> all;
    if (readAll(all) != 0)
        return 1;
    int found = 0;
    for (int i = 0; i < all.size(); i++)
        if (all[i].code == code && all[i].type == TYPE_STRING) {
            value = all[i].svalue;
            found = 1;
        }
    if (!found)
        noRecord(code);
    return found ? 0 : 1;
}

// Collects each value saved under the code, oldest first, where the single-value forms keep the
// last one. No match gives an empty list and 0; a record of the code with another type is an error
// here.
int StatusFile::restore(int code, SimpleVector<string>& values)
{
    SimpleVector<Record> all;
    if (readAll(all) != 0)
        return 1;
    values.clear();
    for (int i = 0; i < all.size(); i++) {
        if (all[i].code != code)
            continue;
        if (all[i].type != TYPE_STRING)
            return wrongType(code);
        values.insert(all[i].svalue);
    }
    return 0;
}

int StatusFile::restore(int code, SimpleVector<_adapter_window>& values)
{
    SimpleVector<Record> all;
    if (readAll(all) != 0)
        return 1;
    values.clear();
    for (int i = 0; i < all.size(); i++) {
        if (all[i].code != code)
            continue;
        if (all[i].type != TYPE_WINDOW)
            return wrongType(code);
        values.insert(_adapter_window(all[i].ivalue, all[i].ivalue2));
    }
    return 0;
}

int StatusFile::remove()
{
    // An absent file counts as removed, so the call can be repeated.
    if (::unlink(path_.data()) == 0 || errno == ENOENT) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        // The records are gone with the file, so a later sync() or the destructor has nothing to
        // do.
        unsynced_ = 0;
        return 0;
    }
    error_ = errnoText("Cannot remove the status file", path_, errno);
    return 1;
}
