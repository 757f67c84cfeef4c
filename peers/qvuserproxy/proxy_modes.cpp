// qvuserproxy's modes, each as the record sequence the schedd expects.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "proxy.h"
#include "qvapi/piped_net_file.h"

namespace {

// The caller passes errno in as err, so later calls cannot change it. Text beyond 1399 characters
// is cut by snprintf.
string path_error(const char* what, const char* path, int err)
{
    char buf[1400];
    std::snprintf(buf, sizeof(buf), "qvuserproxy: %s %s: errno = %d [%s]\n", what, path, err,
                  std::strerror(err));
    return string(buf);
}

// Takes ownership of e and deletes it, so a caller that needs e->flags() must read them before
// calling this.
string thrown_text(PipedFileError* e)
{
    string t = string("qvuserproxy: ") + e->text() + string("\n");
    delete e;
    return t;
}

// Copies source to target (created 0600; an existing target keeps its mode). "" or why.
string copy_one(const char* source, const char* target, bool& created)
{
    created = false;
    int in = ::open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return path_error("cannot open", source, errno);
    struct stat st;
    // Looked up before the open below, because O_CREAT would make the target exist either way.
    bool existed = ::stat(target, &st) == 0;
    int out = ::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        // The text is built before close(), which may overwrite errno.
        string why = path_error("cannot create", target, errno);
        ::close(in);
        return why;
    }
    // Set only once the open has succeeded, so on earlier failures the caller has no target to
    // remove.
    created = !existed;
    std::vector<char> buf(PipedNetFile::PIECE);
    string why;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = path_error("cannot read", source, errno);
            break;
        }
        if (n == 0)
            break;
        ssize_t done = 0;
        // write() may take less than it was given: with n = 100 and a first write of 60, done
        // becomes 60 and the next call writes the remaining 40 from offset 60.
        while (done < n) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                why = path_error("cannot write", target, errno);
                break;
            }
            done += w;
        }
        // The break above leaves only the write loop; this one ends the copy.
        if (why.length() > 0)
            break;
    }
    ::close(in);
    // Some write errors are reported only by close(). An earlier error is kept, since it came
    // first.
    if (::close(out) != 0 && why.length() == 0)
        why = path_error("cannot write", target, errno);
    return why;
}

// 0 when path can be written (an existing file) or created (in its directory), else errno.
int writable(const char* path, bool existed)
{
    if (existed)
        return ::access(path, W_OK) == 0 ? 0 : errno;
    std::string dir(path);
    size_t slash = dir.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/", and "/u/x/a.txt" gives "/u/x". Making an entry needs
    // both write and search permission on that directory.
    dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dir.substr(0, slash);
    return ::access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

}  // namespace

bool proxy_send_flag(ProxyPipes& p, int value)
{
    p.out->encode();
    return p.out->route(value) && p.out->endofrecord(TRUE);
}

bool proxy_decline(ProxyPipes& p, const string& why)
{
    string text = why;
    return proxy_send_flag(p, 0) && p.out->route(text) && p.out->endofrecord(TRUE);
}

// With skip true the stream first moves on to the next record. With false it reads on from where
// the last list ended, as copy mode does for its targets.
bool proxy_read_list(ProxyPipes& p, Vector<string>& list, bool skip)
{
    p.in->decode();
    if (skip && !p.in->skiprecord())
        return false;
    return p.in->route(list) != 0;
}

// For two files that succeed, the flags sent are 1, 1 for the first, 1, 1 for the second and a
// last 1 for the whole run; each file's contents arrive between its two flags. An empty list gets
// only the last flag.
int proxy_write_files(ProxyPipes& p)
{
    Vector<string> files;
    if (!proxy_read_list(p, files))
        return 1;
    for (int i = 0; i < files.size(); ++i) {
        const char* path = files[i].data();
        struct stat st;
        bool existed = ::stat(path, &st) == 0;
        // Only checked here: the file is made when its contents arrive, so a file the peer
        // never sends leaves nothing behind.
        int err = writable(path, existed);
        if (err != 0) {
            string why = path_error("cannot create", path, err);
            // The ready flag goes out as a bare 0; the reason travels with the two answers after
            // it.
            proxy_send_flag(p, 0);
            proxy_decline(p, why);   // this file's acknowledgement
            proxy_decline(p, why);   // the final one
            return 1;
        }
        if (!proxy_send_flag(p, 1))
            return 1;
        string why;
        try {
            p.in->decode();
            if (!p.in->skiprecord())
                return 1;
            PipedNetFile::receiveLocal(*p.in, path);
        } catch (PipedFileError* e) {
            // Read now, because thrown_text deletes e.
            bool usable = (e->flags() & PipedNetFile::USABLE) != 0;
            why = thrown_text(e);
            // Without USABLE no further answer is sent on the pipes. A file that was there before
            // the transfer is not unlinked.
            if (!usable) {
                if (!existed)
                    ::unlink(path);
                return 1;
            }
        }
        if (why.length() > 0) {
            proxy_decline(p, why);
            proxy_decline(p, why);
            return 1;
        }
        if (!proxy_send_flag(p, 1))
            return 1;
    }
    return proxy_send_flag(p, 1) ? 0 : 1;
}

// Unlike write mode there is no acknowledgement after each file: two files give 1, contents, 1,
// contents, then the final 1.
int proxy_read_files(ProxyPipes& p)
{
    Vector<string> files;
    if (!proxy_read_list(p, files))
        return 1;
    for (int i = 0; i < files.size(); ++i) {
        const char* path = files[i].data();
        if (::access(path, R_OK) != 0) {
            string why = path_error("cannot open", path, errno);
            proxy_send_flag(p, 0);
            proxy_decline(p, why);   // the final acknowledgement
            return 1;
        }
        if (!proxy_send_flag(p, 1))
            return 1;
        try {
            PipedNetFile::sendLocal(*p.out, path);
        } catch (PipedFileError* e) {
            bool usable = (e->flags() & PipedNetFile::USABLE) != 0;
            string why = thrown_text(e);
            // The explanation takes the place of the final acknowledgement, and is sent only while
            // the stream can still carry records.
            if (usable)
                proxy_decline(p, why);
            return 1;
        }
    }
    return proxy_send_flag(p, 1) ? 0 : 1;
}

int proxy_copy_files(ProxyPipes& p)
{
    Vector<string> sources, targets;
    if (!proxy_read_list(p, sources) || !proxy_read_list(p, targets, false))
        return 1;
    // Sources and targets are paired by index, so unequal lists are refused before any file is
    // touched.
    if (sources.size() != targets.size()) {
        proxy_decline(p, string("qvuserproxy: the source and target lists differ in length.\n"));
        return 1;
    }
    std::vector<int> made;
    for (int i = 0; i < sources.size(); ++i) {
        bool created = false;
        string why = copy_one(sources[i].data(), targets[i].data(), created);
        // Recorded before the error check, so a target left half written by the failing copy is
        // removed too.
        if (created)
            made.push_back(i);
        if (why.length() > 0) {
            // Nothing of a failed copy stays behind: the targets this run created go.
            for (int k : made)
                ::unlink(targets[k].data());
            proxy_decline(p, why);
            return 1;
        }
    }
    return proxy_send_flag(p, 1) ? 0 : 1;
}

int proxy_delete_files(ProxyPipes& p)
{
    Vector<string> files;
    if (!proxy_read_list(p, files))
        return 1;
    string why;
    for (int i = 0; i < files.size(); ++i) {
        // A file that is already gone counts as deleted. Other failures are collected and the loop
        // goes on, so one bad path does not keep the rest from being removed.
        if (::unlink(files[i].data()) != 0 && errno != ENOENT)
            why += path_error("cannot delete", files[i].data(), errno);
    }
    if (why.length() > 0) {
        proxy_decline(p, why);
        return 1;
    }
    return proxy_send_flag(p, 1) ? 0 : 1;
}
