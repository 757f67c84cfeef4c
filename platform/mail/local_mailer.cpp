// Local mail delivery: a file per mail in MAIL_DIRECTORY, else the MAIL program run with an
// argument vector and fed the mail on its standard input.
#include "qvapi/mailers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"

namespace {

// Turns a recipient list, a subject and formatted lines into one mail text and hands it to a
// directory or to a mail program. initialize comes before append_line because it sets the headers
// and empties the body; send then composes the text and picks the carrier, the directory winning
// whenever MAIL_DIRECTORY has a value. Both carriers return 0 or -1 and keep nothing for a later
// retry. Mailer objects share just the sequence counter that goes into the file names.
const char DEFAULT_MAIL_PROGRAM[] = "/usr/sbin/sendmail -oi -t";

// Together with the process id it keeps temporary names apart between threads and processes; it is
// also the last part of the final file name.
std::atomic<unsigned> g_seq{0};

// Header text on one line: line breaks become blanks, trailing blanks go.
std::string oneLine(const char* text) {
    // Null counts as empty text. Leading blanks go as well, so "\n a\nb " becomes "a b" and cannot
    // start a second header line.
    std::string s = text != nullptr ? text : "";
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    return s;
}

// Runs of blanks and tabs count as one separator, so blank text gives an empty vector. There is no
// quoting: a program path that contains a blank cannot be expressed.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// An empty environment variable counts as unset and falls through to the configuration. A missing
// value comes back as an empty string.
std::string setting(const char* name, bool fromEnvironment) {
    if (fromEnvironment) {
        const char* e = getenv(name);
        if (e != nullptr && *e != '\0') return e;
    }
    const char* v = ConfigReader::process().value(name);
    return v != nullptr ? v : "";
}

// Loops because one call may take only part of the text. A return of zero counts as failure so
// that the loop cannot spin, and errno is left for the caller's log line.
bool writeAll(int fd, const std::string& s, bool socket) {
    size_t off = 0;
    while (off < s.size()) {
        // A mail program that exits before reading everything would raise SIGPIPE here and by
        // default end this process; MSG_NOSIGNAL turns that into an EPIPE error.
        ssize_t n = socket ? ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL)
                           : ::write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// The text is written and synced under a hidden temporary name and only then linked to its final
// name, so a reader of the mail.* files does not meet a half-written one.
int deliverToDirectory(const std::string& dir, const std::string& text, const std::string& to) {
    unsigned seq = g_seq.fetch_add(1);
    std::string tmp = dir + "/.mail.tmp." + std::to_string(getpid()) + "." + std::to_string(seq);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "LocalMailer: cannot write mail to %s in %s: %s; mail dropped.\n", to.c_str(),
                 dir.c_str(), strerror(errno));
        return -1;
    }
    bool ok = writeAll(fd, text, false) && ::fsync(fd) == 0;
    // Saved at once, because close and unlink may change errno before it is logged.
    int e = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        dprintfx(D_ALWAYS, "LocalMailer: cannot write mail to %s in %s: %s; mail dropped.\n", to.c_str(),
                 dir.c_str(), strerror(e));
        return -1;
    }
    // link() refuses an existing name, so two senders never overwrite each other's mail.
    long now = static_cast<long>(time(nullptr));
    // Only a taken name leads to another try, with a fresh sequence number and the same time
    // stamp; another error ends the loop.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name = dir + "/mail." + std::to_string(now) + "." + std::to_string(seq);
        if (::link(tmp.c_str(), name.c_str()) == 0) {
            ::unlink(tmp.c_str());
            return 0;
        }
        if (errno != EEXIST) break;
        seq = g_seq.fetch_add(1);
    }
    e = errno;
    ::unlink(tmp.c_str());
    dprintfx(D_ALWAYS, "LocalMailer: cannot write mail to %s in %s: %s; mail dropped.\n", to.c_str(), dir.c_str(),
             strerror(e));
    return -1;
}

// Runs the command without a shell. Its first word must be an absolute path, since execv does not
// search PATH.
int deliverToProgram(const std::string& command, const std::string& text, const std::string& to) {
    std::vector<std::string> argv = words(command);
    if (argv.empty() || argv[0][0] != '/' || ::access(argv[0].c_str(), X_OK) != 0) {
        dprintfx(D_ALWAYS,
                 "LocalMailer: no mail transport (MAIL_DIRECTORY is not set and the mail program \"%s\" cannot be "
                 "run); mail to %s dropped.\n",
                 command.c_str(), to.c_str());
        return -1;
    }
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    std::vector<char*> args;
    // The pointers reach into the strings of argv, so argv must stay unchanged until execv. The
    // null entry ends the list.
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        dprintfx(D_ALWAYS, "LocalMailer: cannot start %s: %s; mail to %s dropped.\n", argv[0].c_str(),
                 strerror(errno), to.c_str());
        return -1;
    }
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(sv[0]);
        ::close(sv[1]);
        if (devnull >= 0) ::close(devnull);
        dprintfx(D_ALWAYS, "LocalMailer: cannot start %s: %s; mail to %s dropped.\n", argv[0].c_str(), strerror(e),
                 to.c_str());
        return -1;
    }
    // The child reads the mail from descriptor 0 and gives up its other inherited descriptors from
    // 3 up. Exit status 127 means that execv returned, which the parent logs as "cannot be
    // executed".
    if (pid == 0) {
        ::dup2(sv[1], 0);
        if (devnull >= 0) {
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::close_range(3, ~0U, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(sv[1]);
    if (devnull >= 0) ::close(devnull);
    // The parent's copy of the child's end is already closed, so a dead child makes this fail
    // instead of block. The shutdown afterwards gives the child its end of input.
    bool sent = writeAll(sv[0], text, true);
    int e = errno;
    ::shutdown(sv[0], SHUT_WR);
    ::close(sv[0]);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        // Another part of the process reaped the child; its result is unknown.
        return sent ? 0 : -1;
    }
    // A failed send is named first, with its saved errno, as the exit status is often just a
    // consequence.
    if (!sent || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        dprintfx(D_ALWAYS, "LocalMailer: %s failed (%s); mail to %s dropped.\n", argv[0].c_str(),
                 !sent ? strerror(e)
                       : WIFEXITED(status) ? (WEXITSTATUS(status) == 127 ? "cannot be executed" : "nonzero exit status")
                                           : "ended by a signal",
                 to.c_str());
        return -1;
    }
    return 0;
}

}  // namespace

LocalMailer::LocalMailer() {}

LocalMailer::~LocalMailer() {}

// Recipients are separated by blanks, and the host goes only to names without an @: "ann bob@x"
// with host "h" becomes "ann@h, bob@x".
void LocalMailer::initialize(string to, string host, string subject) {
    std::string h = oneLine(host.data());
    std::vector<std::string> rcpt = words(oneLine(to.data()));
    to_.clear();
    for (const std::string& r : rcpt) {
        if (!to_.empty()) to_ += ", ";
        to_ += r;
        if (!h.empty() && r.find('@') == std::string::npos) to_ += "@" + h;
    }
    subject_ = oneLine(subject.data());
    body_.clear();
}

void LocalMailer::append_line(const char* fmt, ...) {
    if (fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first vsnprintf only measures and uses up ap, so the second pass needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        vsnprintf(buf.data(), buf.size(), fmt, ap2);
        body_.append(buf.data(), static_cast<size_t>(n));
        // "a" and "a\n" both end up as one line; an empty result adds nothing.
        if (body_.back() != '\n') body_ += '\n';
    }
    va_end(ap2);
}

std::string LocalMailer::message() const {
    return "To: " + to_ + "\nSubject: " + subject_ + "\n\n" + body_;
}

int LocalMailer::send() {
    std::string text = message();
    std::string dir = setting("MAIL_DIRECTORY", true);
    if (!dir.empty()) return deliverToDirectory(dir, text, to_);
    std::string program = setting("MAIL", false);
    if (program.empty()) program = DEFAULT_MAIL_PROGRAM;
    return deliverToProgram(program, text, to_);
}
