// Printers: the default printer, mask tests, headers, the log buffer and the log file sink.
#include "qvapi/base/printer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include <new>

#include "print_internal.h"

// Carries messages from the print calls to a sink, filtered by class masks. The free functions
// pick the active printer, which formats the text, adds a header and hands a heap string to its
// PrinterObj; the sinks here delete that string. Classes outside the mask can be kept in a bounded
// memory buffer and dumped later. One recursive mutex covers printing and log file changes, so a
// sink may call back into the printer, while dprintf_flag_is_set reads an atomic copy of the
// active mask instead.
void qv_print_close_process_catalog();  // dprintf.cpp

namespace qv_print {
std::recursive_mutex& mutex() {
    static std::recursive_mutex m;  // usable from other files' static initialisers
    return m;
}
namespace {
// A fork while another thread prints would leave the child with the lock held forever:
// the forking thread takes it across the fork. The parent gives it back; the child cannot
// (the lock records the parent thread's kernel id as its owner), so it starts a fresh one.
void before_fork() { mutex().lock(); }
void after_fork_parent() { mutex().unlock(); }
void after_fork_child() { new (&mutex()) std::recursive_mutex(); }
struct ForkGuard {
    // The first handler runs in the forking thread before the fork, the other two after it, one in
    // each process.
    ForkGuard() { pthread_atfork(before_fork, after_fork_parent, after_fork_child); }
} g_fork_guard;
}  // namespace
}  // namespace qv_print

namespace {

// These bits say how to print, not what class a message has. They are removed before each mask
// test, so they cannot enable a message by themselves.
const qv_mask_t kNotClasses = D_NOHEADER | D_NLS;
nl_catd no_catd() { return reinterpret_cast<nl_catd>(-1); }

// Default printer state. 'chosen' tells an unset default (messages of D_ALWAYS go to
// standard error) from a default explicitly set to none (silence).
Printer* g_default = nullptr;
bool g_chosen = false;

Printer* fallback_printer() {
    // Never deleted: stays usable during static destruction.
    static Printer* p = new Printer(new QvStreamSink(stderr, "stderr"), D_ALWAYS);
    return p;
}

// A null result means silence: a default was chosen once and there is none now.
Printer* active_printer() {
    if (g_default) return g_default;
    if (!g_chosen) return fallback_printer();
    return nullptr;
}

// The classes the active printer writes, for dprintf_flag_is_set without the printing lock
// (it is asked once per routed attribute). Set under the lock wherever the active printer or
// its mask changes; the fallback printer writes D_ALWAYS.
std::atomic<qv_mask_t> g_activeMask{D_ALWAYS};

void refresh_active_mask() {
    Printer* p = active_printer();
    // The release store pairs with the acquire load in dprintf_flag_is_set. Without an active
    // printer the mask is 0, so no class tests as set.
    g_activeMask.store(p ? p->mask() : 0, std::memory_order_release);
}

}  // namespace

struct Printer::Impl {
    PrinterObj* obj = nullptr;
    qv_mask_t mask = 0;
    unsigned int flags = 0;
    // A new printer starts without references. The first get_ref makes it 1, and the matching
    // rel_ref deletes the printer.
    std::atomic<int> refs{0};
    bool disabled = false;
    nl_catd catd = no_catd();
    std::string program;
    int bufMax = 0;
    qv_mask_t bufMask = 0;
    size_t bufBytes = 0;
    std::deque<std::string> buffered;

    void keep(const std::string& text) {
        if (bufMax <= 0) return;
        buffered.push_back(text);
        bufBytes += text.size();
        // The oldest texts go first: with a limit of 10, a second text of 6 bytes makes 12, so the
        // first is dropped and 6 remain. A text longer than the limit empties the buffer, itself
        // included.
        while (bufBytes > static_cast<size_t>(bufMax) && !buffered.empty()) {
            bufBytes -= buffered.front().size();
            buffered.pop_front();
        }
    }
};

Printer::Printer(PrinterObj* obj, qv_mask_t mask) : lib_(new Impl) {
    lib_->obj = obj;
    lib_->mask = mask;
}

Printer::Printer(PrinterObj* obj, unsigned int maskLow, unsigned int maskHigh)
    : Printer(obj, dprintf_mask(maskLow, maskHigh)) {}

Printer::~Printer() {
    {
        std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
        // A default printer that is destroyed leaves silence behind, not the standard error
        // fallback, because g_chosen stays set.
        if (g_default == this) {
            g_default = nullptr;
            refresh_active_mask();
        }
    }
    // The printer owns both its catalog and its sink, so neither may be used after this.
    if (lib_->catd != no_catd()) catclose(lib_->catd);
    delete lib_->obj;
    delete lib_;
}

int Printer::get_ref(const char*) { return ++lib_->refs; }

int Printer::rel_ref(const char*) {
    // The count is copied first because the member is gone after the delete. A release without a
    // matching get_ref also deletes the printer.
    int n = --lib_->refs;
    if (n <= 0) delete this;
    return n;
}

int Printer::refCount() const { return lib_->refs; }

qv_mask_t Printer::mask() const { return lib_->mask; }
void Printer::setMask(qv_mask_t mask) {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    lib_->mask = mask;
    // The refresh reads the active printer's mask, so calling it for a printer that is not the
    // default does no harm.
    refresh_active_mask();
}
void Printer::setMask(unsigned int maskLow, unsigned int maskHigh) { setMask(dprintf_mask(maskLow, maskHigh)); }

bool Printer::isEnabled(qv_mask_t mask) const {
    return ((mask & ~kNotClasses) & lib_->mask) != 0;
}

unsigned int Printer::flagWord() const { return lib_->flags; }
void Printer::setFlagWord(unsigned int flags) { lib_->flags = flags; }

PrinterObj* Printer::printerObj() const { return lib_->obj; }
void Printer::setPrinterObj(PrinterObj* obj) {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    // The printer takes over obj and deletes the former sink; passing the current sink again must
    // not delete it.
    if (lib_->obj != obj) delete lib_->obj;
    lib_->obj = obj;
}

nl_catd Printer::catalog(const char* catName, const char* program, int flags) {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    // The former catalog is closed first, so a descriptor obtained earlier from catd() is no
    // longer valid.
    if (lib_->catd != no_catd()) catclose(lib_->catd);
    lib_->catd = nls_init(catName, program, flags);
    lib_->program = program ? program : "";
    return lib_->catd;
}

nl_catd Printer::catd() const { return lib_->catd; }
const char* Printer::program() const { return lib_->program.c_str(); }

int Printer::print(qv_mask_t mask, const char* text) {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    if (!text) return 0;
    if (!isEnabled(mask)) {
        // A class that is not printed may still be buffered. Its header is made now, when the
        // message arrives, not when the buffer is dumped.
        if ((mask & ~kNotClasses) & lib_->bufMask) {
            std::string line;
            if (!(mask & D_NOHEADER)) {
                char h[32];
                line = dprintf_header(h, sizeof h);
            }
            lib_->keep(line + text);
        }
        return 0;
    }
    // A message of an enabled class is dropped here, not buffered, while the printer is disabled
    // or has no sink.
    if (lib_->disabled || !lib_->obj) return 0;
    string* msg;
    if (mask & D_NOHEADER) {
        msg = new string(text);
    } else {
        char h[32];
        msg = new string(dprintf_header(h, sizeof h));
        *msg += text;
    }
    // The sink takes over msg, which must not be touched after this call. A negative result is
    // reported as 0.
    int n = lib_->obj->dprintfx(msg);
    return n > 0 ? n : 0;
}

int Printer::vdprintfx(qv_mask_t mask, va_list ap) {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    // Formatting is skipped unless the text will be printed or kept. This test must agree with the
    // ones in print(), which decides again and takes the recursive lock a second time.
    bool keep = ((mask & ~kNotClasses) & lib_->bufMask) && lib_->bufMax > 0;
    if (!isEnabled(mask) && !keep) return 0;
    if (isEnabled(mask) && (lib_->disabled || !lib_->obj)) return 0;
    string text;
    qv_print::format(text, mask, lib_->catd, ap);
    return print(mask, text.data());
}

int Printer::dprintfx(qv_mask_t mask, ...) {
    va_list ap;
    va_start(ap, mask);
    int n = vdprintfx(mask, ap);
    va_end(ap);
    return n;
}

void Printer::flushPrint() {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    if (lib_->obj) lib_->obj->flushPrint();
}

void Printer::disablePrint() {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    lib_->disabled = true;
    if (lib_->obj) lib_->obj->disablePrint();
}

void Printer::enablePrint() {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    lib_->disabled = false;
}

bool Printer::isDisabled() const { return lib_->disabled; }

void Printer::setLogBuffer(int maxBytes, qv_mask_t bufferMask) {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    lib_->bufMax = maxBytes > 0 ? maxBytes : 0;
    lib_->bufMask = bufferMask;
    // A smaller limit drops the oldest texts at once, and a limit of 0 drops all kept text. A new
    // mask affects only later messages.
    while (!lib_->buffered.empty() && lib_->bufBytes > static_cast<size_t>(lib_->bufMax)) {
        lib_->bufBytes -= lib_->buffered.front().size();
        lib_->buffered.pop_front();
    }
}

static const char kDumpStart[] = "=============== START OF BUFFERED MESSAGES ===============\n";
static const char kDumpEnd[] = "================ END OF BUFFERED MESSAGES ================\n";

int Printer::dumpLogsToFile() {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    // When nothing can be written the buffer is kept for a later dump, and the result is 0.
    if (lib_->buffered.empty() || lib_->disabled || !lib_->obj) return 0;
    int count = 0;
    lib_->obj->dprintfx(new string(kDumpStart));
    for (const std::string& s : lib_->buffered) {
        lib_->obj->dprintfx(new string(s.c_str(), static_cast<int>(s.size())));
        ++count;
    }
    lib_->obj->dprintfx(new string(kDumpEnd));
    lib_->buffered.clear();
    lib_->bufBytes = 0;
    // The two marker lines are not counted.
    return count;
}

// Appends to the named file directly, past the sink and its disabled state. If the file cannot be
// opened the result is -1 and the buffer is kept. An empty buffer still writes both marker lines.
int Printer::dumpLogsToFile(const char* path) {
    if (!path) return dumpLogsToFile();
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    FILE* f = std::fopen(path, "a");
    if (!f) return -1;
    int count = 0;
    std::fputs(kDumpStart, f);
    for (const std::string& s : lib_->buffered) {
        std::fwrite(s.data(), 1, s.size(), f);
        ++count;
    }
    std::fputs(kDumpEnd, f);
    std::fclose(f);
    lib_->buffered.clear();
    lib_->bufBytes = 0;
    return count;
}

void Printer::setDefPrinter(Printer* p) {
    Printer* old;
    {
        std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
        // Set even for a null p: from here on, no default means silence instead of the fallback
        // printer.
        g_chosen = true;
        // Setting the same printer again takes no second reference, which nothing would ever
        // release.
        if (p == g_default) {
            refresh_active_mask();
            return;
        }
        if (p) p->get_ref("Printer::setDefPrinter");
        old = g_default;
        g_default = p;
        refresh_active_mask();
    }
    // Released only after the new default is in place, so if this deletes the old printer, its
    // destructor no longer finds itself as the default.
    if (old) old->rel_ref("Printer::setDefPrinter");
}

// Gives no reference to the caller, and null while the fallback printer is in use.
Printer* Printer::defPrinter() { return g_default; }

void Printer::offInChild() {
    // A forked child: the parent's printer is neither released nor flushed (its buffers
    // hold the parent's lines), and no lock is taken (only this thread exists).
    g_default = nullptr;
    g_chosen = true;
}

nl_catd nls_init(const char* name, const char* program, int flags) {
    if (!name || !*name) return no_catd();
    // NL_CAT_LOCALE makes catopen choose the language by LC_MESSAGES instead of LANG alone.
    return catopen(name, NL_CAT_LOCALE);
}

void vdprintfx(qv_mask_t mask, va_list ap) {
    // Held from the choice of printer to the end of the print, so another thread cannot swap and
    // delete the printer in between.
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    Printer* p = active_printer();
    if (p) p->vdprintfx(mask, ap);
}

int dprintf_flag_is_set(qv_mask_t mask) {
    // The answer may be out of date by the time the caller prints; Printer::vdprintfx tests the
    // mask again under the lock.
    return ((mask & ~kNotClasses) & g_activeMask.load(std::memory_order_acquire)) != 0 ? 1 : 0;
}

namespace {
// Counts the live DprintfLinesHeld objects of all threads together, so one thread's hold also
// delays the flushing of another's log lines.
int g_linesHeld = 0;   // under qv_print::mutex()
}  // namespace

DprintfLinesHeld::DprintfLinesHeld() {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    ++g_linesHeld;
}

DprintfLinesHeld::~DprintfLinesHeld() {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    // Only the last holder to go flushes, so holds may nest. The flush goes to the printer active
    // now, which need not be the one active when the hold began.
    if (--g_linesHeld == 0) {
        Printer* p = active_printer();
        if (p) p->flushPrint();
    }
}

bool dprintf_lines_held() {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    return g_linesHeld > 0;
}

void dprintf_clear() {
    // Leaves printing silent, since setting a null default rules out the fallback to standard
    // error.
    Printer::setDefPrinter(nullptr);
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    qv_print_close_process_catalog();
}

// ---- sinks ----

int QvStreamSink::dprintfx(string* msg) {
    int n = 0;
    if (fp_ && msg) {
        // The text passes as an argument because a '%' in it would otherwise be read as a
        // conversion.
        n = std::fprintf(fp_, "%s", msg->data());
        std::fflush(fp_);
    }
    // The sink owns msg even when there is no stream to write it to.
    delete msg;
    return n;
}

struct QvLogFile::Impl {
    std::string path;
    long long maxSize = 0;
    bool truncOnOpen = false;
    bool disabled = false;
    FILE* fp = nullptr;
    long long size = 0;
    int mode = 0644;
    bool guarded = false;
    uid_t owner = static_cast<uid_t>(-1);
};

namespace {

// Opens the log file for appending. A guarded log never follows a symbolic link and is only
// written when it is a regular file of the expected owner.
int openLogFd(const QvLogFile::Impl& im, bool trunc) {
    // O_APPEND puts each write at the current end of the file, even when several processes share
    // the log. O_CLOEXEC keeps the descriptor out of programs started by exec.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (im.guarded ? O_NOFOLLOW : 0);
    // Never truncate before the file has been checked.
    int fd = ::open(im.path.c_str(), flags, im.mode);
    if (fd < 0) return -1;
    if (im.guarded) {
        struct stat st;
        // The check uses the open descriptor, so it judges the file that will be written, not
        // whatever the path names by then.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != im.owner) {
            ::close(fd);
            // Set after the close, which may change errno itself.
            errno = EPERM;
            return -1;
        }
    }
    if (trunc && ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void QvLogFile::setGuard(int mode, uid_t owner) {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    // The mode matters only when an open creates the file, and the umask still applies. A file
    // that is already open is not checked until it is opened again.
    lib_->mode = mode;
    lib_->guarded = true;
    lib_->owner = owner;
}

// Nothing is opened here; the first message does that.
QvLogFile::QvLogFile(const char* path, long long maxSize, int truncOnOpen) : lib_(new Impl) {
    lib_->path = path ? path : "";
    lib_->maxSize = maxSize > 0 ? maxSize : 0;
    lib_->truncOnOpen = truncOnOpen != 0;
}

QvLogFile::~QvLogFile() {
    if (lib_->fp) std::fclose(lib_->fp);
    delete lib_;
}

int QvLogFile::open(char* path) {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    // A null path reopens the current one, and a new path replaces it for later rotations too.
    if (path) lib_->path = path;
    if (lib_->fp) {
        std::fclose(lib_->fp);
        lib_->fp = nullptr;
    }
    if (lib_->path.empty()) return -1;
    int fd = openLogFd(*lib_, lib_->truncOnOpen);
    if (fd < 0) return -1;
    lib_->fp = fdopen(fd, "a");
    // fdopen takes over the descriptor only on success, so on failure it has to be closed by hand.
    if (!lib_->fp) {
        ::close(fd);
        return -1;
    }
    struct stat st;
    // Text already in the file counts towards the size limit.
    lib_->size = fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    lib_->disabled = false;
    return 0;
}

int QvLogFile::rotate() {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    if (lib_->path.empty()) return -1;
    if (lib_->fp) {
        std::fclose(lib_->fp);
        lib_->fp = nullptr;
    }
    // rename replaces an existing ".old" file, so one earlier log is kept at most.
    std::string old = lib_->path + ".old";
    int rc = std::rename(lib_->path.c_str(), old.c_str());
    // When the file could not be moved aside it is kept (never truncated) and written on;
    // the size count restarts so that the next attempt waits for another full file.
    int fd = openLogFd(*lib_, rc == 0);
    // The log is left closed here, and the next message tries to open it again.
    if (fd < 0) return -1;
    lib_->fp = fdopen(fd, "a");
    if (!lib_->fp) {
        ::close(fd);
        return -1;
    }
    lib_->size = 0;
    return rc == 0 ? 0 : -1;
}

int QvLogFile::dprintfx(string* msg) {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    int n = 0;
    if (msg && !lib_->disabled) {
        if (!lib_->fp) open(nullptr);
        long long len = msg->length();
        // Rotation comes before the write: with a limit of 100, a size of 90 and a message of 20,
        // the file is moved aside first. The test for a size above 0 lets a message longer than
        // the limit go whole into an empty file instead of rotating for nothing.
        if (lib_->fp && lib_->maxSize > 0 && lib_->size > 0 && lib_->size + len > lib_->maxSize) rotate();
        if (lib_->fp) {
            n = std::fprintf(lib_->fp, "%s", msg->data());
            // While lines are held, the text stays in the stdio buffer until the last hold ends.
            if (g_linesHeld == 0) std::fflush(lib_->fp);
            if (n > 0) lib_->size += n;
        }
    }
    delete msg;
    return n;
}

int QvLogFile::dcopy(char* name) {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    if (!name || lib_->path.empty()) return -1;
    // Without this flush the copy would miss lines still in the stdio buffer.
    if (lib_->fp) std::fflush(lib_->fp);
    FILE* in = std::fopen(lib_->path.c_str(), "r");
    if (!in) return -1;
    FILE* out = std::fopen(name, "w");
    if (!out) {
        std::fclose(in);
        return -1;
    }
    char buf[8192];
    size_t k;
    int rc = 0;
    while ((k = std::fread(buf, 1, sizeof buf, in)) > 0) {
        if (std::fwrite(buf, 1, k, out) != k) {
            rc = -1;
            break;
        }
    }
    std::fclose(in);
    // Closing writes out the last buffered block, so a full disk may show up only here.
    if (std::fclose(out) != 0) rc = -1;
    return rc;
}

const char* QvLogFile::getName() { return lib_->path.c_str(); }
FILE* QvLogFile::get_fp() { return lib_->fp; }

void QvLogFile::disablePrint() {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    lib_->disabled = true;
}

void QvLogFile::flushPrint() {
    std::lock_guard<std::recursive_mutex> g(qv_print::mutex());
    if (lib_->fp) std::fflush(lib_->fp);
}

void QvLogFile::setMaxSize(long long maxSize) { lib_->maxSize = maxSize > 0 ? maxSize : 0; }
long long QvLogFile::maxSize() const { return lib_->maxSize; }
void QvLogFile::setTruncOnOpen(int on) { lib_->truncOnOpen = on != 0; }
long long QvLogFile::size() const { return lib_->size; }
