// FileDesc: one open descriptor (file, pipe or socket) with poll-based time-outs.
//
// Every operation answers what the system call answers: a byte count, 0 at end of file, or -1
// with errno set (ETIMEDOUT when the time-out ran out, EBADF on a closed descriptor).
// The time-out argument of read and write is in seconds: -1 uses the descriptor's own
// time-out (set_timeout; 0 = wait forever), 0 does not wait, a positive value waits that long.
#ifndef QVAPI_FILE_DESC_H
#define QVAPI_FILE_DESC_H

#include <sys/socket.h>
#include <sys/types.h>

class FileDesc {
public:
    explicit FileDesc(int fd);
    virtual ~FileDesc();                 // closes the descriptor when still open

    // Opens path (flags and mode as for open(2)); null on failure with errno set.
    static FileDesc* open(const char* path, int flags, int mode = 0600);

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

    // Reads at most len bytes (one read(2) after the descriptor became readable).
    virtual int read(void* buf, unsigned len, int timeout);
    // Writes all len bytes (several write(2) calls if need be); answers len or -1.
    virtual int write(const void* buf, unsigned len, int timeout);
    // Socket forms; send writes all len bytes with MSG_NOSIGNAL added to flags.
    virtual int send(const void* buf, unsigned len, int flags);
    virtual int recvfrom(void* buf, unsigned len, int flags, struct sockaddr* from, int* fromlen);
    virtual int sendto(const void* buf, unsigned len, int flags, const struct sockaddr* to,
                       int tolen);
    virtual int close();

    // TLS descriptors shut their session down; a plain descriptor has nothing to do.
    virtual void sslShutdown() {}

    void set_timeout(int seconds) { timeout_ = seconds; }
    int timeout() const { return timeout_; }

    // Calls callback(data) once, the next time the descriptor is readable: through the hook
    // installed with set_register_hook, else on the single-threaded dispatcher when the
    // process runs it. Otherwise -1 and one log line.
    int register_fd(void (*callback)(void*), void* data);
    typedef int (*RegisterHook)(FileDesc*, void (*)(void*), void*);
    static void set_register_hook(RegisterHook hook);

    // Waits until the descriptor is readable (events POLLIN) or writable (POLLOUT):
    // 1 ready, 0 time-out, -1 error. seconds <= 0 waits forever.
    int wait_ready(short events, int seconds);

protected:
    // Takes fd as this object's descriptor (an open one is closed first).
    void adopt(int fd)
    {
        close();
        fd_ = fd;
        is_socket_ = -1;
    }

private:
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;
    int effective_timeout(int timeout) const;

    int fd_;
    int timeout_;
    int is_socket_;   // -1 unknown, 0 no, 1 yes
};

#endif
