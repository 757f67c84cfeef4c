// Printer back ends: PrinterToFile, PrinterToStdout, PrinterToStderr.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "printer_to_file.h"
#include "qvapi/base/printer.h"

namespace {

// A stream whose writes and close are observed, and which records whether the
// printer's lock was held while bytes arrived.
struct Observed {
    std::string written;
    bool closed = false;
    int writes = 0;
    int writes_unlocked = 0;
    // Points at the held flag of the lock under test. While it is null, writes_unlocked stays 0
    // whatever happens.
    const bool* lock_held = nullptr;
};

// Counts one write per call from stdio, not per message, and reads the lock flag at the moment the
// bytes leave the buffer. Returning the full size tells stdio that nothing is left over; a smaller
// value would count as a partial or failed write.
ssize_t observed_write(void* cookie, const char* buf, size_t size) {
    Observed* o = static_cast<Observed*>(cookie);
    o->written.append(buf, size);
    ++o->writes;
    if (o->lock_held && !*o->lock_held) ++o->writes_unlocked;
    return static_cast<ssize_t>(size);
}
// Runs when the stream is closed, so the flag shows whether the sink or the test ended it.
int observed_close(void* cookie) {
    static_cast<Observed*>(cookie)->closed = true;
    return 0;
}

// The address of o is the stream's cookie, so o has to outlive the stream. Tests with a sink that
// closes its stream declare o first: locals are destroyed in reverse order, and the closing sink
// still finds o alive.
FILE* observed_stream(Observed& o) {
    // The slots are read, write, seek and close; the two null ones leave the stream write-only and
    // unseekable.
    cookie_io_functions_t io = {nullptr, observed_write, nullptr, observed_close};
    FILE* fp = fopencookie(&o, "w", io);
    // Fully buffered, so that nothing reaches the cookie before a flush.
    setvbuf(fp, nullptr, _IOFBF, 4096);
    return fp;
}

// Keeps held true between lock and unlock, which is the flag that observed_write reads through
// lock_held.
struct CountingLock : PrinterLock {
    int locks = 0, unlocks = 0;
    bool held = false;
    // Lives outside the object, because the test reads it after the object is gone.
    int* destroyed;
    explicit CountingLock(int* d) : destroyed(d) {}
    ~CountingLock() override { ++*destroyed; }
    void lock() override {
        ++locks;
        held = true;
    }
    void unlock() override {
        ++unlocks;
        held = false;
    }
};

struct CountingData : PrinterObjData {
    int* destroyed;
    explicit CountingData(int* d) : destroyed(d) {}
    ~CountingData() override { ++*destroyed; }
};

// mkdtemp overwrites the six X characters in place, so the template has to be a writable array and
// not a string literal. On failure the result is an empty string, which callers check before
// building paths from it.
std::string temp_dir() {
    char tmpl[] = "/tmp/qv_printers_XXXXXX";
    char* d = mkdtemp(tmpl);
    return d ? std::string(d) : std::string();
}

// A file that cannot be opened and an empty file both give an empty string, so it takes a
// comparison with non-empty text to prove that something was written.
std::string read_file(const std::string& path) {
    std::string out;
    FILE* fp = std::fopen(path.c_str(), "r");
    if (!fp) return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    std::fclose(fp);
    return out;
}

}  // namespace

TEST(PrinterToFile, WritesTextVerbatimFlushesAndReturnsCount) {
    struct Case {
        const char* text;
    } cases[] = {
        {"plain line\n"},
        {"100% done %s %d %n\n"},  // conversions in the text are not interpreted
        {""},
        {"no newline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Observed o;
        FILE* fp = observed_stream(o);
        {
            // The last argument 1 leaves the stream with the caller; with 0, as in the later
            // tests, the sink closes it when destroyed.
            PrinterToFile sink(fp, nullptr, 1);
            // The message is handed over on the heap and the sink deletes it, which is why the
            // tests free none.
            int n = sink.dprintfx(new string(c.text));
            EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
            // Flushed at once: the bytes reached the stream's device before any close.
            EXPECT_EQ(o.written, c.text);
            EXPECT_FALSE(o.closed);
        }
        EXPECT_FALSE(o.closed) << "a stream the sink does not own stays open";
        std::fclose(fp);
        EXPECT_TRUE(o.closed);
    }
}

TEST(PrinterToFile, LongMessageOnHeap) {
    Observed o;
    FILE* fp = observed_stream(o);
    // With the newline this makes 10001 bytes, more than the stream's 4096-byte buffer. Comparing
    // the whole text catches a part that was cut or repeated.
    std::string text(10000, 'x');
    text += "\n";
    PrinterToFile sink(fp, nullptr, 0);
    EXPECT_EQ(sink.dprintfx(new string(text.c_str())), static_cast<int>(text.size()));
    EXPECT_EQ(o.written, text);
}

TEST(PrinterToFile, NullMessageWritesNothing) {
    Observed o;
    FILE* fp = observed_stream(o);
    PrinterToFile sink(fp, nullptr, 0);
    // A null message is an accepted call: it returns 0 and not even an empty write reaches the
    // cookie.
    EXPECT_EQ(sink.dprintfx(nullptr), 0);
    EXPECT_EQ(o.writes, 0);
}

TEST(PrinterToFile, WritesWhileLockedAndOwnsLock) {
    int lock_destroyed = 0;
    Observed o;
    FILE* fp = observed_stream(o);
    CountingLock* lock = new CountingLock(&lock_destroyed);
    // Set before the sink exists, so that its first write is already checked. The pointer is good
    // only until the sink deletes the lock.
    o.lock_held = &lock->held;
    {
        PrinterToFile sink(fp, lock, 0);
        for (int i = 0; i < 3; ++i) sink.dprintfx(new string("message\n"));
        EXPECT_EQ(lock->locks, 3);
        EXPECT_EQ(lock->unlocks, 3);
        EXPECT_FALSE(lock->held);
        // Without this check, no writes at all would also give zero unlocked writes.
        EXPECT_GT(o.writes, 0);
        EXPECT_EQ(o.writes_unlocked, 0) << "bytes reached the stream outside the lock";
        EXPECT_EQ(lock_destroyed, 0);
    }
    EXPECT_EQ(lock_destroyed, 1) << "the sink deletes its lock object";
    EXPECT_TRUE(o.closed) << "an owned stream is closed with the sink";
}

TEST(PrinterToFile, DestructorDeletesOwnedObject) {
    int destroyed = 0;
    {
        PrinterToStdout sink;
        sink.setOwnedObject(new CountingData(&destroyed));
    }
    // Exactly one deletion: 0 would be a leak and 2 a double delete.
    EXPECT_EQ(destroyed, 1);
    // Standard output survives its sink.
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
    EXPECT_EQ(std::fflush(stdout), 0);
}

TEST(PrinterToFile, DisablePrintDropsLaterMessages) {
    Observed o;
    FILE* fp = observed_stream(o);
    PrinterToFile sink(fp, nullptr, 1);
    sink.dprintfx(new string("before\n"));
    sink.disablePrint();
    // The sink has let go of the stream by now, so closing fp is left to the test's last line.
    EXPECT_EQ(sink.get_fp(), nullptr);
    EXPECT_EQ(sink.dprintfx(new string("after\n")), 0);  // still deleted: no leak
    EXPECT_EQ(o.written, "before\n");
    EXPECT_FALSE(o.closed) << "disablePrint does not close a stream it does not own";
    std::fclose(fp);
}

TEST(PrinterToFile, OpenSwitchesToTheNamedFile) {
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string first = dir + "/first.log", second = dir + "/second.log";
    std::string bad = dir + "/missing/dir.log";

    PrinterToFile sink(first.c_str());
    EXPECT_STREQ(sink.getName(), first.c_str());
    ASSERT_NE(sink.get_fp(), nullptr);
    sink.dprintfx(new string("one\n"));

    // open takes a char*, hence the const_cast. It returns 0 after switching and -1 when the new
    // file cannot be opened.
    EXPECT_EQ(sink.open(const_cast<char*>(second.c_str())), 0);
    EXPECT_STREQ(sink.getName(), second.c_str());
    sink.dprintfx(new string("two\n"));

    // A failed open keeps the current file.
    EXPECT_EQ(sink.open(const_cast<char*>(bad.c_str())), -1);
    EXPECT_STREQ(sink.getName(), second.c_str());
    sink.dprintfx(new string("three\n"));

    // The sink still has second.log open here, so both lines can be read back only because
    // messages are flushed as they are written.
    EXPECT_EQ(read_file(first), "one\n");
    EXPECT_EQ(read_file(second), "two\nthree\n");
    unlink(first.c_str());
    unlink(second.c_str());
    rmdir(dir.c_str());
}

TEST(PrinterToFile, FileSinkAppendsToExistingContent) {
    std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/app.log";
    {
        // Closed before the sink opens the path, so that the old line is on disk first; a sink
        // that truncated would leave just the new one.
        FILE* fp = std::fopen(path.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        std::fputs("old\n", fp);
        std::fclose(fp);
    }
    {
        PrinterToFile sink(path.c_str());
        sink.dprintfx(new string("new\n"));
    }
    EXPECT_EQ(read_file(path), "old\nnew\n");
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(PrinterToFile, UnopenableFileDropsMessages) {
    PrinterToFile sink("/nonexistent-dir-qv/x.log");
    EXPECT_EQ(sink.get_fp(), nullptr);
    // The result counts written characters, so it is 0 here although the message has five.
    EXPECT_EQ(sink.dprintfx(new string("lost\n")), 0);
}

TEST(PrinterToStd, NamesStreamsAndOpenDoesNothing) {
    struct Case {
        PrinterToFile* sink;
        const char* name;
        FILE* fp;
    } cases[] = {
        {new PrinterToStdout(), "stdout", stdout},
        {new PrinterToStderr(), "stderr", stderr},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.sink->getName(), c.name);
        EXPECT_EQ(c.sink->get_fp(), c.fp);
        // Passed to open and dcopy, neither of which may change the sink: open still answers 0,
        // dcopy answers -1.
        char other[] = "/tmp/should-not-be-created-by-open";
        EXPECT_EQ(c.sink->open(other), 0);
        EXPECT_EQ(c.sink->get_fp(), c.fp);
        EXPECT_STREQ(c.sink->getName(), c.name);
        struct stat st;
        EXPECT_NE(stat(other, &st), 0);
        EXPECT_EQ(c.sink->dcopy(other), -1);
        c.sink->flushPrint();  // inherited: nothing
        delete c.sink;         // through the base: the stream is not closed
        EXPECT_NE(fcntl(fileno(c.fp), F_GETFD), -1);
        EXPECT_EQ(std::fflush(c.fp), 0);
    }
}

TEST(PrinterToStd, StdoutSinkReachesStandardOutput) {
    // Redirect descriptor 1 into a pipe for the duration of one message.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Text already waiting in stdout's buffer would otherwise end up in the pipe and be read as
    // part of the message.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fds[1], STDOUT_FILENO), 0);
    // Descriptor 1 is now the sole write end. Once it is restored below, the pipe has no writer,
    // so read returns 0 instead of blocking if the message never arrived.
    close(fds[1]);
    int n;
    {
        PrinterToStdout sink;
        n = sink.dprintfx(new string("to stdout 50%\n"));
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    char buf[64] = {0};
    ssize_t got = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    EXPECT_EQ(n, 14);
    ASSERT_EQ(got, 14) << "the message was flushed at once";
    EXPECT_STREQ(buf, "to stdout 50%\n");
}

TEST(PrinterToFile, CarriesMessagesOfALibraryPrinter) {
    Observed o;
    FILE* fp = observed_stream(o);
    Printer* printer = new Printer(new PrinterToFile(fp, nullptr, 0), D_ALWAYS);
    printer->get_ref("test");
    // D_NOHEADER keeps the line prefix out, so the text can be compared exactly.
    printer->dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s (%d)\n", "/x", "No such file or directory", 2);
    // D_FULLDEBUG is not in the printer's D_ALWAYS mask, so this message must not reach the
    // stream.
    printer->dprintfx(D_FULLDEBUG | D_NOHEADER, "not written\n");
    EXPECT_EQ(o.written, "/x: No such file or directory (2)\n");
    printer->rel_ref("test");  // deletes the printer and its sink, which closes the stream
    EXPECT_TRUE(o.closed);
}
