// The accepted connection's descriptor with its transaction deadline, the per-address and
// per-user connection caps and their refusal log (see conn_guard.h).
#include "conn_guard.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/thread.h"

ConnectionSettings ConnectionSettings::current()
{
    ConfigReader& c = ConfigReader::process();
    ConnectionSettings s;
    s.header_timeout = c.getInt("CONNECTION_HEADER_TIMEOUT", 10);
    s.transaction_timeout = c.getInt("TRANSACTION_TIMEOUT", 600);
    s.max_per_address = c.getInt("MAX_CONNECTIONS_PER_ADDRESS", 256);
    s.max_per_user = c.getInt("MAX_CONNECTIONS_PER_USER", 64);
    // Values that make no sense fall back to the defaults rather than to "no bound".
    if (s.header_timeout <= 0)
        s.header_timeout = 10;
    if (s.transaction_timeout <= 0)
        s.transaction_timeout = 600;
    if (s.max_per_address <= 0)
        s.max_per_address = 256;
    if (s.max_per_user <= 0)
        s.max_per_user = 64;
    return s;
}

// ---- the descriptor ----

ConnectionFileDesc::ConnectionFileDesc(int fd, const std::string& prefix, int transaction_timeout,
                                       const string& source)
    : FileDesc(fd), prefix_(prefix), transaction_timeout_(transaction_timeout), source_(source)
{
}

int ConnectionFileDesc::allowance(int timeout)
{
    int t = timeout < 0 ? this->timeout() : timeout;
    if (!armed_)
        return t;
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline_ - Clock::now()).count();
    if (left <= 0) {
        if (!expired_)
            dprintfx(D_ALWAYS, "connection from %s: transaction moved less than %d bytes in %d "
                               "seconds; closing.\n",
                     source_.data(), (int)QV_TRANSACTION_PROGRESS_BYTES, transaction_timeout_);
        expired_ = true;
        return -1;
    }
    // 0 means "wait forever" to the descriptor: the deadline bounds it then.
    if (t == 0 || t > left)
        t = static_cast<int>(left);
    return t;
}

void ConnectionFileDesc::progressed(int n)
{
    if (n <= 0)
        return;
    if (!armed_) {
        armed_ = true;
        moved_ = 0;
        deadline_ = Clock::now() + std::chrono::seconds(transaction_timeout_);
    }
    moved_ += n;
    if (moved_ >= QV_TRANSACTION_PROGRESS_BYTES) {
        moved_ = 0;
        deadline_ = Clock::now() + std::chrono::seconds(transaction_timeout_);
    }
}

void ConnectionFileDesc::endTransaction()
{
    armed_ = false;
    moved_ = 0;
}

template <typename Now, typename Io>
int ConnectionFileDesc::bounded(int timeout, Now now, Io io)
{
    int t = allowance(timeout);
    if (t < 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    // What the socket can take or give at once needs no wait, so the control token stays
    // (a hand-off costs more than the I/O itself) unless another thread has waited for it
    // longer than a short slice; a call that would block gives it up.
    int n = now();
    if (n == kWouldBlock) {
        Thread::ControlYield yield;
        n = io(t);
    } else {
        // A long transaction (a whole queue on its way) does not keep the others out.
        Thread::shareControl();
    }
    progressed(n);
    return n;
}

int ConnectionFileDesc::read(void* buf, unsigned len, int timeout)
{
    if (prefix_pos_ < prefix_.size()) {
        size_t n = prefix_.size() - prefix_pos_;
        if (n > len)
            n = len;
        memcpy(buf, prefix_.data() + prefix_pos_, n);
        prefix_pos_ += n;
        if (prefix_pos_ == prefix_.size())
            std::string().swap(prefix_), prefix_pos_ = 0;
        progressed(static_cast<int>(n));
        return static_cast<int>(n);
    }
    auto now = [&]() -> int {
        for (;;) {
            ssize_t n = ::recv(fd(), buf, len, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK))
                return kWouldBlock;
            return static_cast<int>(n);
        }
    };
    return bounded(timeout, now, [&](int t) { return FileDesc::read(buf, len, t); });
}

int ConnectionFileDesc::write(const void* buf, unsigned len, int timeout)
{
    const char* p = static_cast<const char*>(buf);
    unsigned done = 0;
    auto now = [&]() -> int {
        while (done < len) {
            ssize_t n = ::send(fd(), p + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK))
                return kWouldBlock;
            if (n < 0)
                return -1;
            done += static_cast<unsigned>(n);
        }
        return static_cast<int>(len);
    };
    // The rest, after what went at once, with the waits the descriptor makes.
    return bounded(timeout, now, [&](int t) {
        int n = FileDesc::write(p + done, len - done, t);
        return n < 0 ? -1 : static_cast<int>(len);
    });
}

int ConnectionFileDesc::send(const void* buf, unsigned len, int flags)
{
    // send waits with the descriptor's own time-out; bound it by the deadline.
    int own = timeout();
    int t = allowance(-1);
    if (t < 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    set_timeout(t);
    int n;
    {
        Thread::ControlYield yield;
        n = FileDesc::send(buf, len, flags);
    }
    set_timeout(own);
    progressed(n);
    return n;
}

// ---- caps ----

namespace {

struct Episode {
    int open = 0;        // connections counted now
    bool capped = false; // a refusal was logged and the source has not been below its cap since
    int refused = 0;     // refusals since that line
};

struct Caps {
    std::mutex mu;
    std::map<std::string, Episode> byAddress;
    std::map<uid_t, Episode> byUser;
};

Caps& caps()
{
    static Caps* c = new Caps;   // used by connection threads until the process ends
    return *c;
}

template <class K>
bool admit(std::map<K, Episode>& table, const K& key, int cap, const std::string& what,
           const char* keyword)
{
    Episode& e = table[key];
    if (e.open < cap) {
        e.open++;
        return true;
    }
    if (!e.capped) {
        dprintfx(D_ALWAYS, "connections from %s refused: %d connections already open (%s %d); "
                           "further refusals are counted until one closes.\n",
                 what.c_str(), e.open, keyword, cap);
        e.capped = true;
        e.refused = 0;
    }
    e.refused++;
    return false;
}

template <class K>
void release(std::map<K, Episode>& table, const K& key, const std::string& what)
{
    auto it = table.find(key);
    if (it == table.end())
        return;
    Episode& e = it->second;
    if (e.open > 0)
        e.open--;
    if (e.capped) {
        dprintfx(D_ALWAYS, "connections from %s: below the limit again; %d connections were "
                           "refused.\n",
                 what.c_str(), e.refused);
        e.capped = false;
        e.refused = 0;
    }
    if (e.open == 0)
        table.erase(it);
}

std::string userText(uid_t uid)
{
    return "uid " + std::to_string(static_cast<long>(uid));
}

}  // namespace

bool ConnectionCaps::admitAddress(const string& address, int cap)
{
    Caps& c = caps();
    std::lock_guard<std::mutex> lock(c.mu);
    std::string a(address.data());
    return admit(c.byAddress, a, cap, a, "MAX_CONNECTIONS_PER_ADDRESS");
}

void ConnectionCaps::releaseAddress(const string& address)
{
    Caps& c = caps();
    std::lock_guard<std::mutex> lock(c.mu);
    std::string a(address.data());
    release(c.byAddress, a, a);
}

bool ConnectionCaps::admitUser(uid_t uid, int cap)
{
    Caps& c = caps();
    std::lock_guard<std::mutex> lock(c.mu);
    return admit(c.byUser, uid, cap, userText(uid), "MAX_CONNECTIONS_PER_USER");
}

void ConnectionCaps::releaseUser(uid_t uid)
{
    Caps& c = caps();
    std::lock_guard<std::mutex> lock(c.mu);
    release(c.byUser, uid, userText(uid));
}

int ConnectionCaps::addressCount(const string& address)
{
    Caps& c = caps();
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.byAddress.find(std::string(address.data()));
    return it == c.byAddress.end() ? 0 : it->second.open;
}

int ConnectionCaps::userCount(uid_t uid)
{
    Caps& c = caps();
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.byUser.find(uid);
    return it == c.byUser.end() ? 0 : it->second.open;
}

// ---- rate-limited lines ----

void qv_net_log_limited(const std::string& key, int interval, int burst, const char* what)
{
    struct Entry {
        std::chrono::steady_clock::time_point window;   // start of the current interval
        int lines = 0;                                  // lines written in it
        int left_out = 0;
    };
    static std::mutex* mu = new std::mutex;
    static std::map<std::string, Entry>* lines = new std::map<std::string, Entry>;
    auto now = std::chrono::steady_clock::now();
    int left_out = 0;
    {
        std::lock_guard<std::mutex> lock(*mu);
        if (lines->size() > 4096)
            lines->clear();   // many sources: forget the oldest counts rather than grow
        Entry& e = (*lines)[key];
        if (e.lines == 0 || now - e.window >= std::chrono::seconds(interval)) {
            e.window = now;
            e.lines = 0;
        }
        if (e.lines >= burst) {
            e.left_out++;
            return;
        }
        e.lines++;
        left_out = e.left_out;
        e.left_out = 0;
    }
    if (left_out > 0)
        dprintfx(D_ALWAYS, "%s (%d more like it were not logged)\n", what, left_out);
    else
        dprintfx(D_ALWAYS, "%s\n", what);
}
