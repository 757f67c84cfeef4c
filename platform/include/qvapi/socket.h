// Sockets: TCP and Unix-domain stream sockets for listeners and connections.
//
// A Socket is a FileDesc: a listening socket accepts connections (each a new FileDesc the
// caller owns); connect() gives a connected FileDesc. Errors are -1 or null with errno set.
#ifndef QVAPI_SOCKET_H
#define QVAPI_SOCKET_H

#include <sys/types.h>

#include "qvapi/file_desc.h"

class string;

class Socket : public FileDesc {
public:
    explicit Socket(int fd = -1) : FileDesc(fd) {}
    ~Socket() override {}

    // The next connection (waits at most timeout seconds; <= 0 waits forever), or null.
    FileDesc* accept(int timeout = 0);

    // A connected pair of Unix-domain stream sockets (tests, helpers); 0 or -1.
    static int socket_pair(FileDesc*& a, FileDesc*& b);
    // Kernel-reported identity of the peer of a Unix-domain connection (SO_PEERCRED).
    static int peer_credentials(const FileDesc* conn, uid_t* uid, gid_t* gid, pid_t* pid);
    // Numeric address of the peer of a TCP connection ("127.0.0.1"); empty when unknown.
    static int peer_address(const FileDesc* conn, string& addr);
};

class InetSocket : public Socket {
public:
    InetSocket() {}
    ~InetSocket() override {}

    // Binds to addr (null or "": any address) and port (0: a free port) and listens.
    int listen(int port, const char* addr = nullptr, int backlog = 128);
    // The port the socket is bound to, or -1.
    int port() const;

    // Connects to host:port within timeout seconds (<= 0: 5 seconds); source_addr, when
    // given, is bound first as the source address. Null on failure.
    static FileDesc* connect(const char* host, int port, int timeout, const char* source_addr = nullptr);
};

class UnixSocket : public Socket {
public:
    UnixSocket() {}
    ~UnixSocket() override;              // removes the socket file it created

    // Creates the socket file at path with the given mode and, when owner or group is not
    // -1, that owner, all before listen(). A socket file already at path is removed first;
    // any other file there fails the call (EEXIST).
    int listen(const char* path, int mode = 0600, int backlog = 128);
    int listen(const char* path, int mode, uid_t owner, gid_t group, int backlog = 128);
    // Owner of the socket file, as stat(2) tells it; -1 when it cannot be read.
    int owner_uid() const;
    int owner_gid() const;
    const char* path() const { return path_; }

    static FileDesc* connect(const char* path, int timeout);

private:
    char path_[108] = {0};
};

#endif
