// What an accepted connection may cost the daemon: the descriptor of an accepted connection
// with its transaction deadline, the caps on connections per source address and per user,
// and the settings that bound them.
//
//   CONNECTION_HEADER_TIMEOUT    seconds a new connection has to complete its first
//                                transaction header (10)
//   TRANSACTION_TIMEOUT          seconds a transaction may go without moving 64 KiB (600);
//                                every 64 KiB it moves renews the allowance
//   MAX_CONNECTIONS_PER_ADDRESS  connections open from one source address, counted from the
//                                accept (256)
//   MAX_CONNECTIONS_PER_USER     authenticated connections of one user of a client kind,
//                                counted from the authentication (64)
#ifndef QV_PLATFORM_NET_CONN_GUARD_H
#define QV_PLATFORM_NET_CONN_GUARD_H

#include <sys/types.h>

#include <chrono>
#include <string>

#include "qvapi/base/string.h"
#include "qvapi/file_desc.h"

struct ConnectionSettings {
    int header_timeout = 10;
    int transaction_timeout = 600;
    int max_per_address = 256;
    int max_per_user = 64;
    // The current values of the configuration (read on each call: a SIGHUP changes them).
    static ConnectionSettings current();
};

// Bytes a transaction must move to renew its allowance.
enum { QV_TRANSACTION_PROGRESS_BYTES = 64 * 1024 };

// The descriptor of an accepted connection. It gives the control token up while it waits,
// first hands out the bytes read before it was made (the first header, read by the listener's
// poll loop), and fails a read or write once the transaction in progress has gone
// TRANSACTION_TIMEOUT seconds without moving QV_TRANSACTION_PROGRESS_BYTES. A transaction
// starts with the first byte that arrives after the previous one ended (endTransaction).
class ConnectionFileDesc : public FileDesc {
public:
    ConnectionFileDesc(int fd, const std::string& prefix, int transaction_timeout,
                       const string& source);
    int read(void* buf, unsigned len, int timeout) override;
    int write(const void* buf, unsigned len, int timeout) override;
    int send(const void* buf, unsigned len, int flags) override;

    // The dispatcher ends each transaction after its command ran: the next one starts its
    // allowance with its first byte.
    void endTransaction();
    // Has a read or write failed on the deadline?
    bool deadlinePassed() const { return expired_; }

private:
    typedef std::chrono::steady_clock Clock;
    // Seconds the next wait may take given the caller's time-out (-1 the descriptor's own):
    // -1 when the deadline has passed.
    int allowance(int timeout);
    void progressed(int n);
    // now() first: the I/O that can be done without waiting, or kWouldBlock; then, when it
    // would block, one wait of io(seconds) bounded by the deadline, the control lock given
    // up meanwhile.
    enum { kWouldBlock = -2 };
    template <typename Now, typename Io>
    int bounded(int timeout, Now now, Io io);

    std::string prefix_;
    size_t prefix_pos_ = 0;
    int transaction_timeout_;
    bool armed_ = false;
    bool expired_ = false;
    Clock::time_point deadline_;
    long moved_ = 0;
    string source_;
};

// The count of open connections per source address and per user, and the refusal log
// (one line when a source reaches its cap, one when it is below it again, saying how many
// were refused meanwhile).
class ConnectionCaps {
public:
    // Counts a new connection from address; false (and nothing counted) at the cap.
    static bool admitAddress(const string& address, int cap);
    static void releaseAddress(const string& address);
    // Counts an authenticated connection of uid; false (and nothing counted) at the cap.
    static bool admitUser(uid_t uid, int cap);
    static void releaseUser(uid_t uid);
    // Open connections now counted for address / uid (tests and traces).
    static int addressCount(const string& address);
    static int userCount(uid_t uid);
};

// Logs "what" with D_ALWAYS, at most burst lines per interval seconds for key; the lines
// left out are counted and the next line says how many.
void qv_net_log_limited(const std::string& key, int interval, int burst, const char* what);

#endif
