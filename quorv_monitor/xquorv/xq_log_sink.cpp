// The stream sink and its file-log configuration.
#include "xq_log_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvapi/config_reader.h"
#include "xq_print.h"

// Writes text to one stdio stream and, when that is a configured file, renames the file and starts
// a new one once it grows past MaxLog. dprintf_config picks the stream from configuration keywords
// and dprintf_init takes an open descriptor; xq_sink_write goes through xq_sink_open, which
// reopens a configured file whose stream is gone. LogLength follows the size by counting written
// bytes, and an empty g_file marks a stream that is not renamed.
FILE* DebugFP = stderr;
long LogLength = 0;
long MaxLog = 0;

namespace {

std::string g_file;   // the configured log file, "" for a standard stream
std::string g_lock;
bool g_truncate = false;

std::string keyword(const char* pattern, const char* name)
{
    char buf[512];
    snprintf(buf, sizeof buf, pattern, name);
    return buf;
}

std::string param_text(const std::string& key)
{
    // The string returned by param belongs to the caller, so it is copied and freed; free accepts
    // the null of an unset key.
    char* v = param(key.c_str());
    std::string s = v != nullptr ? v : "";
    free(v);
    return s;
}

[[noreturn]] void fatal(const std::string& text)
{
    fprintf(stderr, "%s\n", text.c_str());
    exit(1);
}

FILE* open_log(const std::string& path, bool truncate)
{
    // O_APPEND puts each write at the current end of the file even if another process writes to it
    // too, and O_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0664);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "a");
    if (f == nullptr)
        close(fd);
    return f;
}

void preserve()
{
    if (g_file.empty() || DebugFP == nullptr)
        return;
    std::string old = g_file + ".old";
    fprintf(DebugFP, "Saving log file to \"%s\"\n", old.c_str());
    fflush(DebugFP);
    // Renaming works while the stream is open, because the descriptor follows the file. DebugFP
    // therefore still takes the message if it fails. An existing ".old" file is replaced.
    if (rename(g_file.c_str(), old.c_str()) != 0) {
        fprintf(DebugFP, "Cannot rename %s to %s. errno = %d\n", g_file.c_str(), old.c_str(), errno);
        fflush(DebugFP);
        return;
    }
    fclose(DebugFP);
    DebugFP = open_log(g_file, false);
    if (DebugFP == nullptr) {
        if (errno == EMFILE)
            fprintf(stderr, "Out of file descriptors for logging. errno = %d\n", errno);
        else
            fprintf(stderr, "Can't re-open \"%s\". errno = %d\n", g_file.c_str(), errno);
    }
    LogLength = 0;
}

}  // namespace

bool xq_sink_open()
{
    if (DebugFP != nullptr)
        return true;
    if (g_file.empty())
        return false;
    DebugFP = open_log(g_file, false);
    if (DebugFP == nullptr) {
        if (errno == EMFILE)
            fprintf(stderr, "Out of file descriptors for log file %s. errno = %d\n", g_file.c_str(), errno);
        else
            fprintf(stderr, "Could not open DebugFile <%s>. errno = %d\n", g_file.c_str(), errno);
        return false;
    }
    struct stat st;
    if (fstat(fileno(DebugFP), &st) != 0) {
        fprintf(DebugFP, "Can't seek to end of log file %s. errno = %d\n", g_file.c_str(), errno);
        LogLength = 0;
    } else {
        LogLength = static_cast<long>(st.st_size);
    }
    // The file may already be too long when opened. preserve can leave DebugFP null, which is why
    // the result is tested again at the end.
    if (MaxLog > 0 && LogLength > MaxLog) {
        fprintf(DebugFP, "MaxLog = %ld, length = %ld\n", MaxLog, LogLength);
        preserve();
    }
    return DebugFP != nullptr;
}

void xq_sink_write(const char* text)
{
    if (!xq_sink_open())
        return;
    fputs(text, DebugFP);
    // With MaxLog 65536 and LogLength 65500, a text of 40 bytes gives 65540 and the file is
    // preserved after the text is in it, so a text is not split between two files.
    LogLength += static_cast<long>(strlen(text));
    if (MaxLog <= 0 || LogLength <= MaxLog)
        fflush(DebugFP);
    else
        preserve();
}

const char* xq_sink_file() { return g_file.c_str(); }
const char* xq_sink_lock() { return g_lock.c_str(); }

void xq_sink_reset()
{
    if (DebugFP != nullptr && DebugFP != stderr && DebugFP != stdout)
        fclose(DebugFP);
    DebugFP = stderr;
    g_file.clear();
    g_lock.clear();
    LogLength = 0;
    MaxLog = 0;
}

void dprintf_flags(const char* name)
{
    // Starts from the base mask, so flags of an earlier configuration do not linger.
    DebugFlags.low = XQ_D_ALWAYS;
    DebugFlags.high = 0;
    std::string list = param_text(keyword("%s_DEBUG", name));
    set_debug_flags(list.c_str());
}

void dprintf_config(const char* name, int fd)
{
    dprintf_flags(name);
    if ((DebugFlags.low & (XQ_D_TERMLOG | XQ_D_NLS)) != 0) {
        // Makes the given descriptor a duplicate of standard error, so that output to it reaches
        // the same place.
        if (fd != STDERR_FILENO && dup2(STDERR_FILENO, fd) < 0) {
            perror("Can't get error channel:");
            exit(1);
        }
        FILE* f = fd == STDERR_FILENO ? stderr : fdopen(fd, "a");
        if (f == nullptr) {
            perror("Can't get error channel:");
            exit(1);
        }
        setvbuf(f, nullptr, _IOLBF, 0);
        if (DebugFP != nullptr && DebugFP != stderr && DebugFP != stdout)
            fclose(DebugFP);
        DebugFP = f;
        g_file.clear();
        return;
    }
    std::string file = param_text(keyword("%s_LOG", name));
    if (file.empty())
        fatal(keyword("No '%s' parameter specified.", keyword("%s_LOG", name).c_str()));
    // The process id gives each starter its own file, as in "log.1234".
    if (strcmp(name, "STARTER") == 0)
        file += "." + std::to_string(getpid());
    std::string trunc = param_text(keyword("TRUNC_%s_LOG_ON_OPEN", name));
    // Only the first letter counts, and only for this first open; later reopens pass false and
    // append.
    g_truncate = !trunc.empty() && (trunc[0] == 't' || trunc[0] == 'T');
    FILE* f = open_log(file, g_truncate);
    if (f == nullptr)
        fatal("Cannot open log file '" + file + "'");
    if (DebugFP != nullptr && DebugFP != stderr && DebugFP != stdout)
        fclose(DebugFP);
    DebugFP = f;
    g_file = file;
    struct stat st;
    LogLength = fstat(fileno(f), &st) == 0 ? static_cast<long>(st.st_size) : 0;
    std::string max = param_text(keyword("MAX_%s_LOG", name));
    long m = max.empty() ? 0 : strtol(max.c_str(), nullptr, 10);
    // An unset, unreadable, zero or negative limit becomes 65536, so a log file set up here has a
    // limit.
    MaxLog = m > 0 ? m : 65536;
    g_lock = param_text(keyword("%s_LOCK", name));
}

void dprintf_init(int fd)
{
    FILE* f = fdopen(fd, "a");
    if (f == nullptr) {
        fprintf(stderr, "dprintf_init: failed to fdopen(%d)\n", fd);
        return;
    }
    DebugFP = f;
    g_file.clear();
    LogLength = 0;
}
