// The starter's sockets: the child and descriptor-passing listeners, the descriptor-passing
// exchange, the master port listener and the send path to the local startd.
//
// Listeners (D is the communication directory, COMM):
//     D/.<pid>_startd_sun   0600, the daemon account; peers uid 0 and the daemon account
//     D/.<step>_child_sun   0600, the job owner; peers uid 0, the daemon account, the owner;
//                           only StarterFailure (87) from a live child of this starter
//     D/.<pid>_pos_sun      0660, the daemon account, group the owner's primary group;
//                           peers uid 0, the daemon account and the job owner
// D must belong to root or the daemon account and must not be writable by others; otherwise
// no listener is opened in it and nothing is sent to the startd's socket there.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "job_mgr.h"
#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/credential.h"
#include "qvapi/sem_internal.h"
#include "qvapi/socket.h"
#include "qvapi/starter_config.h"
#include "starter.h"

namespace {

// Descriptors one descriptor-passing message may bring; only a message with exactly one is
// used, the others are closed.
const int kMaxPassedFds = 4;
// Seconds the command word of a descriptor-passing connection may take to arrive.
const int kCommandTimeout = 30;

// Runs the body with root as effective identity and restores the effective uid after: the
// socket files get owners other than the process's own.
struct RootEuid {
    uid_t saved;
    RootEuid() : saved(geteuid())
    {
        if (saved != 0 && getuid() == 0) {
            int rc = seteuid(0);
            (void)rc;
        }
    }
    ~RootEuid()
    {
        if (geteuid() != saved) {
            int rc = seteuid(saved);
            (void)rc;
        }
    }
};

// The credential of the step's job, or null.
Credential* job_owner(Job* job)
{
    return job != nullptr ? job->credential() : nullptr;
}

}  // namespace

string Starter::commDir()
{
    return qv_machine_starter_settings(local_machine).comm;
}

bool Starter::commDirIsSafe(string* why)
{
    string dir = commDir();
    struct stat st;
    string reason;
    if (dir.empty())
        reason = "no communication directory (COMM) is configured";
    else if (lstat(dir.data(), &st) != 0)
        reason = string("it cannot be read: ") + strerror(errno);
    else if (!S_ISDIR(st.st_mode))
        reason = "it is not a directory";
    else if (st.st_uid != 0 && st.st_uid != GyrfalUid)
        reason = "it must belong to root or the daemon account";
    else if (st.st_mode & S_IWOTH)
        reason = "it must not be writable by others";
    if (reason.empty())
        return true;
    if (why != nullptr)
        *why = string("communication directory ") + dir + ": " + reason;
    return false;
}

static string listener_error(const char* program, const string& path, int e)
{
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 1, 26,
                 "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                 program, path.data(), e, strerror(e));
    return text;
}

int Starter::childListenSocket(Step* step, string& error)
{
    string path = commDir() + "/." + (step != nullptr ? step->id() : string("")) + "_child_sun";
    Credential* owner = job_owner(job);
    child_listener.path = path;
    child_listener.ident = "";
    child_listener.owner_uid = owner != nullptr ? (uid_t)owner->uid : (uid_t)-1;
    child_listener.owner_gid = owner != nullptr ? (gid_t)owner->gid : (gid_t)-1;
    child_listener.mode = 0600;
    string why;
    int rc = -1;
    int e = EPERM;
    if (!commDirIsSafe(&why)) {
        dprintfx(D_ALWAYS, "%s %s.\n", step_id, why.data());
    } else {
        RootEuid root;
        rc = enableUnixConnection(&child_listener);
        e = errno;
    }
    if (rc < 0) {
        error = listener_error(program_name, path, e);
        return 1;
    }
    child_socket_path = path;
    return 0;
}

int Starter::enableBaseUnixSocket(string& error)
{
    string path = commDir() + "/." + string((int)getpid()) + "_pos_sun";
    Credential* owner = job_owner(job);
    pos_listener.path = path;
    pos_listener.ident = "";
    pos_listener.owner_uid = GyrfalUid;
    pos_listener.owner_gid = owner != nullptr ? (gid_t)owner->gid : GyrfalGid;
    pos_listener.mode = 0660;
    string why;
    int e = EPERM;
    if (!commDirIsSafe(&why)) {
        dprintfx(D_ALWAYS, "%s %s.\n", step_id, why.data());
    } else {
        RootEuid root;
        if (openUnixSocket(&pos_listener) != 0)
            e = errno;
    }
    if (pos_listener.socket != nullptr && pos_listener.socket->fd() >= 0) {
        pos_listener.socket->register_fd(baseUnixSocketReady, &pos_listener);
        return 0;
    }
    error = listener_error(program_name, path, e);
    return 1;
}

int Starter::enableMasterListenSocket(InetListenInfo* info)
{
    if (info == nullptr)
        return -1;
    enableStreamConnection(info);
    return info->port;
}

void Starter::baseUnixSocketReady(void* info)
{
    if (theStarter != nullptr)
        theStarter->startBaseUnixConnection(static_cast<UnixListenInfo*>(info));
}

// Reads exactly len bytes; the count read (less at end of file, an error or the time-out).
static int read_exactly(FileDesc* conn, char* buf, int len)
{
    int got = 0;
    while (got < len) {
        int n = conn->read(buf + got, static_cast<unsigned>(len - got), kCommandTimeout);
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

// May this peer of the descriptor-passing socket pass a connection?
static bool pos_peer_allowed(FileDesc* conn, Job* job, uid_t& uid)
{
    gid_t gid = (gid_t)-1;
    pid_t pid = -1;
    uid = (uid_t)-1;
    if (Socket::peer_credentials(conn, &uid, &gid, &pid) != 0)
        return false;
    if (uid == 0 || uid == GyrfalUid)
        return true;
    Credential* owner = job_owner(job);
    return owner != nullptr && owner->uid >= 0 && uid == (uid_t)owner->uid;
}

void Starter::startBaseUnixConnection(UnixListenInfo* info)
{
    static const char* const fn = "void Starter::startBaseUnixConnection(UnixListenInfo*)";
    if (info == nullptr)
        return;
    bool framework = NetProcess::theNetProcess != nullptr;
    // The accept may wait on the peer: a configuration writer (SIGHUP) is not held up.
    if (framework) {
        SemaphoreConfig::v();
        dprintfx(D_LOCKING,
                 "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
                 fn, SemaphoreConfig::state(), SemaphoreConfig::reader_count());
    }
    FileDesc* conn = info->socket != nullptr ? info->socket->accept(1) : nullptr;
    int accept_errno = errno;
    if (framework) {
        dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n",
                 fn, SemaphoreConfig::state());
        SemaphoreConfig::pr();
        dprintfx(D_LOCKING, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n",
                 fn, SemaphoreConfig::state(), SemaphoreConfig::reader_count());
    }
    if (conn != nullptr) {
        uid_t uid = (uid_t)-1;
        if (!pos_peer_allowed(conn, job, uid)) {
            dprintfx(D_ALWAYS, "%s Connection from uid %d refused on unix domain socket for "
                               "path, %s.\n",
                     step_id, (int)uid, info->path.data());
        } else {
            int command = 0;
            int got = read_exactly(conn, reinterpret_cast<char*>(&command), 4);
            if (got == 4 && (command == 76 || command == 130 || command == 167))
                receiveOpenSocket(conn->fd(), command);
            else if (got == 4)
                dprintfx(D_ALWAYS, "%s Invalid command (%d) read from unix domain socket for "
                                   "path, %s.\n",
                         step_id, command, info->path.data());
            else
                dprintfx(D_ALWAYS, "%s Unable to read command from unix domain socket for "
                                   "path, %s.\n",
                         step_id, info->path.data());
        }
        conn->close();
        delete conn;
    } else {
        dprintfx(D_ALWAYS, "%s Accept on unix domain socket for path, %s, failed. errno=%d [%s]\n",
                 step_id, info->path.data(), accept_errno, strerror(accept_errno));
        info->close();
    }
    if (info->socket != nullptr && info->socket->fd() >= 0) {
        info->socket->register_fd(baseUnixSocketReady, info);
        return;
    }
    string error;
    if (enableBaseUnixSocket(error) != 0)
        dprintfx(D_ALWAYS, "%s Unable to reestablished a unix domain socket for path, %s.\n",
                 step_id, info->path.data());
}

void Starter::receiveOpenSocket(int connection, int command)
{
    if (command == 130)
        dprintfx(D_ALWAYS, "%s Received SpawnParallelTaskManagerCmd command.\n", step_id);
    else
        dprintfx(D_ALWAYS, "%s Received PassOpenSocket command.\n", step_id);

    char data[32];
    memset(data, 0x61, sizeof data);
    struct iovec iov;
    iov.iov_base = data;
    iov.iov_len = sizeof data;
    // Room for a few descriptors, so that a message carrying more than one is seen whole and
    // its extra descriptors can be closed.
    union {
        char buf[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    ssize_t n = recvmsg(connection, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s receiveOpenSocket: Can't receive open fd. errno = %d [%s]\n",
                 step_id, e, strerror(e));
        return;
    }
    // Every descriptor that arrived, whatever the message looks like.
    int fds[kMaxPassedFds * 2];
    int nfds = 0;
    int headers = 0;
    bool well_formed = (msg.msg_flags & MSG_CTRUNC) == 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        headers++;
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            well_formed = false;
            continue;
        }
        if (c->cmsg_len < CMSG_LEN(0))
            continue;
        int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < count && nfds < kMaxPassedFds * 2; i++)
            memcpy(&fds[nfds++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (c->cmsg_len != CMSG_LEN(sizeof(int)))
            well_formed = false;
    }
    if (headers != 1 || nfds != 1)
        well_formed = false;

    int fd = -1;
    if (data[0] != 0 || data[1] != 0) {
        dprintfx(D_ALWAYS, "%s receiveOpenSocket: error receiveing fd. Check data is invalid.\n",
                 step_id);
    } else if (!well_formed) {
        dprintfx(D_ALWAYS, "%s receiveOpenSocket: error receiveing fd. Exactly one descriptor "
                           "must be passed (%d arrived).\n",
                 step_id, nfds);
    } else {
        struct stat st;
        if (fstat(fds[0], &st) != 0 || !S_ISSOCK(st.st_mode))
            dprintfx(D_ALWAYS, "%s receiveOpenSocket: error receiveing fd. The passed "
                               "descriptor is not a socket.\n",
                     step_id);
        else
            fd = fds[0];
    }
    for (int i = 0; i < nfds; i++)
        if (fds[i] != fd)
            ::close(fds[i]);
    if (fd < 0)
        return;
    dprintfx(D_STARTER, "%s receiveOpenSocket: Received fd %d\n", step_id, fd);
    if (job_manager == nullptr) {
        dprintfx(D_ALWAYS, "%s receiveOpenSocket: there is no job manager for this step yet; "
                           "the passed connection is closed.\n",
                 step_id);
        ::close(fd);
        return;
    }
    job_manager->runSlaveTask(fd, command);
}

int Starter::enqueueToStartd(OutboundTransAction* t)
{
    static const char* const fn = "Starter::return_code Starter::enqueueToStartd(OutboundTransAction*)";
    transmitStatus = 0;
    if (t == nullptr) {
        transmitStatus = 1;
        return 1;
    }
    t->get_ref(fn);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", fn,
             t->display_ref());
    // What the startd hears of the step is what a recovering starter finds on the disk.
    if (job_manager != nullptr)
        job_manager->syncStatusFile();
    string why;
    if (!commDirIsSafe(&why)) {
        dprintfx(D_ALWAYS, "%s %s: nothing is sent to the startd.\n", step_id, why.data());
        transmitStatus = 1;
    } else {
        // Both routes run as the daemon account: the startd accepts its starters as that
        // account on its Unix socket and in the MUNGE credential of its TCP port.
        uid_t saved = geteuid();
        setEuid(GyrfalUid);
        queueLocalStartd(t);
        if (transmitStatus == 2) {
            disableLocalStartdQueue();
            transmitStatus = 0;
            queueLocalStartd(t);
        }
        if (geteuid() != saved)
            setEuid(saved);
    }
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", fn,
             t->display_ref() - 1);
    t->rel_ref(fn);
    return transmitStatus == 1 ? 1 : 0;
}
