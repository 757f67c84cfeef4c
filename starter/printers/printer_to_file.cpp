// The printer back ends the programs carry.
#include "printer_to_file.h"

#include <cerrno>

// Writes log messages to a stdio stream, guarded by an optional lock, and provides ready-made
// sinks for standard output and error plus a mutex-based lock. The keep-open flag decides
// everywhere whether a stream being given up is flushed or closed. A message passes through
// dprintfx, which prints, flushes and then deletes it, while open and disablePrint swap or drop
// the stream under the same lock.
PrinterToFile::PrinterToFile(FILE* fp, PrinterLock* lock, int keepOpen)
    : name_(""), second_name_(""), file_(fp), lock_(lock), keep_open_(keepOpen) {}

PrinterToFile::PrinterToFile(const char* path, const char* openMode, PrinterLock* lock)
    : name_(path ? path : ""),
      second_name_(openMode ? openMode : "a"),
      file_(nullptr),
      lock_(lock),
      keep_open_(0) {
    if (path && *path) file_ = std::fopen(path, second_name_.data());
}

PrinterToFile::~PrinterToFile() {
    // The lock goes first and the stream is then finished without it, so no other thread may still
    // be using the sink.
    delete lock_;
    lock_ = nullptr;
    if (file_) {
        if (keep_open_)
            std::fflush(file_);
        else
            std::fclose(file_);
        file_ = nullptr;
    }
}

int PrinterToFile::open(char* name) {
    if (name == nullptr || *name == '\0') {
        errno = EINVAL;
        return -1;
    }
    const char* mode = second_name_.empty() ? "a" : second_name_.data();
    // The file is opened before the lock is taken, so writers wait only for the swap, and a failed
    // open leaves the sink untouched.
    FILE* fp = std::fopen(name, mode);
    if (fp == nullptr) return -1;
    if (lock_) lock_->lock();
    if (file_ && !keep_open_) std::fclose(file_);
    file_ = fp;
    // The new stream belongs to the sink, even if the one it replaces was borrowed.
    keep_open_ = 0;
    name_ = name;
    if (second_name_.empty()) second_name_ = mode;
    if (lock_) lock_->unlock();
    return 0;
}

int PrinterToFile::dprintfx(string* msg) {
    if (msg == nullptr) return 0;
    int n = 0;
    if (lock_) lock_->lock();
    if (file_) {
        n = std::fprintf(file_, "%s", msg->data());
        std::fflush(file_);
    }
    if (lock_) lock_->unlock();
    // Runs even when there was no stream to write to, so a caller must pass a string made with new
    // and not use it afterwards.
    delete msg;
    return n;
}

int PrinterToFile::dcopy(char*) { return -1; }

const char* PrinterToFile::getName() { return name_.data(); }

FILE* PrinterToFile::get_fp() { return file_; }

void PrinterToFile::disablePrint() {
    if (lock_) lock_->lock();
    if (file_) {
        if (keep_open_)
            std::fflush(file_);
        else
            std::fclose(file_);
        file_ = nullptr;
    }
    if (lock_) lock_->unlock();
}

PrinterToStdout::PrinterToStdout() : PrinterToFile(stdout, nullptr, 1) { setName("stdout"); }
PrinterToStdout::PrinterToStdout(PrinterLock* lock) : PrinterToFile(stdout, lock, 1) { setName("stdout"); }
int PrinterToStdout::open(char*) { return 0; }

PrinterToStderr::PrinterToStderr() : PrinterToFile(stderr, nullptr, 1) { setName("stderr"); }
PrinterToStderr::PrinterToStderr(PrinterLock* lock) : PrinterToFile(stderr, lock, 1) { setName("stderr"); }
int PrinterToStderr::open(char*) { return 0; }

PrinterMutex::PrinterMutex() { pthread_mutex_init(&mutex_, nullptr); }
PrinterMutex::~PrinterMutex() { pthread_mutex_destroy(&mutex_); }
void PrinterMutex::lock() { pthread_mutex_lock(&mutex_); }
void PrinterMutex::unlock() { pthread_mutex_unlock(&mutex_); }
