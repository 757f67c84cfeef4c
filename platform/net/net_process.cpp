// The daemon framework: NetProcess::main, the default hooks, the listeners and accept loops.
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "listen.h"
#include "machine_queue.h"
#include "net_internal.h"
#include "net_process.h"
#include "qvapi/machine_queue_backoff.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/base/printer.h"
#include "qvapi/config_reader.h"
#include "qvapi/dispatcher.h"
#include "qvapi/munge_auth.h"
#include "qvapi/net_framework.h"
#include "qvapi/socket.h"
#include "qvapi/thread.h"

// Carries a daemon from start to stop: main runs the start-up hooks in a fixed order, starts the
// listeners last and then sleeps until shutdown sets the stopping flag. Listener threads hand each
// connection to a thread of its own, while a single-threaded program serves its Unix socket from
// the dispatcher. Both kinds of thread are counted, and the destructors wait for the counts to
// fall because the threads use the process object. The second half reads the configuration into
// the daemon's settings and keeps the queue to the central manager pointed at the right machine.
const char* scheddName = "Quorv_schedd";
const char* scheddName_DCE = "Quorv_schedd";
const char* starterName = "Quorv_starter";
const char* starterName_DCE = "Quorv_starter";
const char* apiProcessName = "Quorv_api";
const char* ScheddService = "Quorv_schedd";
const char* ScheddStatusService = "Quorv_schedd_status";
const char* ScheddSslService = "Quorv_schedd_ssl";
const char* NegotiatorService = "Quorv_negotiator";

// The value -1 stands for "not looked up yet"; init_userid fills these in, and they keep it if no
// account can be found.
uid_t GyrfalUid = (uid_t)-1;
gid_t GyrfalGid = (gid_t)-1;
string GyrfalUidName;
string GyrfalGidName;
string GyrfalHome;

NetProcess* NetProcess::theNetProcess = nullptr;
QvNetProcess* QvNetProcess::theQvNetProcess = nullptr;
QvConfig* QvNetProcess::theConfig = nullptr;

// mu guards stopping and exit_status, and cv wakes main when they change. The two counts are
// atomics because threads lower them without the lock as they end. The object is freed at the end
// of ~NetProcess, so a counted thread must make lowering its count its last use of the process.
struct NetProcess::Impl {
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    int exit_status = 0;
    InetListenInfo stream_listener;
    UnixListenInfo unix_listener;
    std::vector<ListenInfo*> listeners;   // every listener opened here (not owned)
    std::atomic<int> active_connections{0};
    std::atomic<int> active_listeners{0};  // listener threads still inside their accept loop
};

// Stops every listener and waits (bounded) until their threads have left the accept loop, so
// that a listening socket is never freed under a thread still accepting on it.
static void stop_listeners_and_wait(std::vector<ListenInfo*>& listeners, std::atomic<int>& running)
{
    for (ListenInfo* l : listeners)
        qv_net_stop_listener(l);
    // At most 500 rounds of 10 ms, about 5 seconds; after that the caller goes on even if a thread
    // is still counted.
    for (int i = 0; i < 500 && running.load() > 0; i++)
        usleep(10000);
}

// ---------------------------------------------------------------------------------------
// Process kinds and identity

static int kind_from_name(const char* name)
{
    if (name == nullptr)
        return PEER_KIND_CLIENT;
    // The tests look for a substring and the first match wins, so "Quorv_schedd_status" is a
    // schedd as well. The match is case-sensitive.
    if (strstr(name, "schedd") != nullptr)
        return PEER_KIND_SCHEDD;
    if (strstr(name, "negotiator") != nullptr || strstr(name, "collector") != nullptr)
        return PEER_KIND_CM;
    if (strstr(name, "startd") != nullptr)
        return PEER_KIND_STARTD;
    if (strstr(name, "starter") != nullptr)
        return PEER_KIND_STARTER;
    if (strstr(name, "master") != nullptr)
        return PEER_KIND_MASTER;
    return PEER_KIND_CLIENT;
}

int qv_net_kind_from_name(const char* name)
{
    return kind_from_name(name);
}

int qv_net_receiver_kind(NetProcess* p)
{
    if (p == nullptr)
        return PEER_KIND_CLIENT;
    // A kind set explicitly wins; the program name is the fallback, and it is known only once main
    // has run.
    return p->process_kind != 0 ? p->process_kind : kind_from_name(p->myName());
}

namespace {
std::mutex g_identity_mu;
bool g_identity_set = false;
QvSenderIdentity g_identity;
}

// Replaces the computed identity for the whole process. The value is copied, so the caller's
// object may go away.
void qv_set_sender_identity(const QvSenderIdentity& id)
{
    std::lock_guard<std::mutex> lock(g_identity_mu);
    g_identity = id;
    g_identity_set = true;
}

QvSenderIdentity qv_sender_identity()
{
    {
        // The lock ends with this block. The fallback below calls qv_sender_identity_kind, which
        // takes the same non-recursive mutex and would deadlock if it were still held.
        std::lock_guard<std::mutex> lock(g_identity_mu);
        if (g_identity_set)
            return g_identity;
    }
    // The fallback is worked out afresh on each call, so a changed host address in the
    // configuration takes effect without a reset.
    QvSenderIdentity id;
    id.kind = qv_sender_identity_kind();
    id.machine = qv_local_hostname();
    id.source_addr = qv_net_configured_address(id.machine);
    return id;
}

int qv_sender_identity_kind()
{
    {
        std::lock_guard<std::mutex> lock(g_identity_mu);
        if (g_identity_set)
            return g_identity.kind;
    }
    // With no process object, as in a plain client program, the sender counts as a client.
    NetProcess* p = NetProcess::theNetProcess;
    if (p == nullptr)
        return PEER_KIND_CLIENT;
    return p->process_kind != 0 ? p->process_kind : kind_from_name(p->myName());
}

// ---------------------------------------------------------------------------------------
// NetProcess

// Every connection waiting for its header holds a descriptor: a daemon may hold thousands,
// more than the usual soft limit of 1024. The soft limit goes up to the hard one (at most
// 65536).
static void raise_descriptor_limit()
{
    struct rlimit rl;
    const rlim_t wanted = 65536;
    // The limit is never lowered: a process already at its hard limit or at 65536 is left alone. A
    // soft limit of 1024 becomes 4096 under a hard limit of 4096, and 65536 under a hard limit of
    // 1048576. A failure is logged and the daemon runs on with the old limit.
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max || rl.rlim_cur >= wanted)
        return;
    rlim_t before = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max < wanted ? rl.rlim_max : wanted;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        dprintfx(D_ALWAYS, "%s: cannot raise the descriptor limit from %lu: %s\n",
                 dprintf_command(), static_cast<unsigned long>(before), strerror(errno));
}

NetProcess::NetProcess(int type)
    : process_type(type), process_kind(0), program_path(nullptr), program_name(""), core_dir(),
      lib_(new Impl)
{
    // The first object built becomes the process-wide one; main claims the place again for the
    // object it runs on.
    if (theNetProcess == nullptr)
        theNetProcess = this;
}

// For a QvNetProcess the derived destructor has already stopped and waited, so the loops here
// normally pass at once; a plain NetProcess does its waiting here. lib_ goes last because the
// threads lower their counts inside it.
NetProcess::~NetProcess()
{
    shutdown(lib_->exit_status);
    stop_listeners_and_wait(lib_->listeners, lib_->active_listeners);
    // Wait (bounded) for connection threads to finish with the process object.
    for (int i = 0; i < 500 && lib_->active_connections.load() > 0; i++)
        usleep(10000);
    if (theNetProcess == this)
        theNetProcess = nullptr;
    delete lib_;
}

void NetProcess::shutdown(int status)
{
    std::lock_guard<std::mutex> lock(lib_->mu);
    // The first status wins. When a listener that cannot bind calls exit(1), the later shutdown(0)
    // of ~QvNetProcess leaves the status at 1.
    if (!lib_->stopping) {
        lib_->stopping = true;
        lib_->exit_status = status;
    }
    lib_->cv.notify_all();
}

int NetProcess::isShuttingDown() const
{
    std::lock_guard<std::mutex> lock(lib_->mu);
    return lib_->stopping ? 1 : 0;
}

// Runs the stages in an order they depend on: command table, configuration, log, parameters,
// signals, queues, listeners. Any hook may call exit, which only sets the stopping flag, so the
// flag is tested between stages and the remaining ones are skipped. Returns the status of the
// first shutdown.
int NetProcess::main(int argc, char** argv)
{
    theNetProcess = this;
    if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
        program_path = argv[0];
        // "/usr/sbin/Quorv_schedd" gives "Quorv_schedd". The name points into argv[0], which must
        // stay unchanged, and it later decides the log keywords and the daemon kind.
        const char* slash = strrchr(argv[0], '/');
        program_name = slash != nullptr ? slash + 1 : argv[0];
        dprintf_set_command(program_name);
    }
    // Null for a plain NetProcess, which then skips configuration, log and queues.
    QvNetProcess* q = dynamic_cast<QvNetProcess*>(this);
    // A peer that goes away must not end the daemon: writes then fail with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    // Comes before everything that can accept a connection, since QvNetProcess builds its command
    // table here.
    initialize(argc, argv);
    if (q != nullptr && !isShuttingDown()) {
        q->init_printer(0);
        q->init_userid();
        // A program that read its configuration before this point (to find its daemon
        // account) keeps what it read while the files are unchanged.
        ConfigReader& cfg = ConfigReader::process();
        bool current = cfg.isLoaded() && cfg.isUptoDate();
        // The leading :: selects the free function that reads the files; the member config() only
        // applies the parameters. A failed read is logged and start-up continues without a
        // QvConfig.
        if (!current && ::config(myName(), 0) != 0) {
            dprintfx(D_ALWAYS, "%s: Unable to read the configuration: %s\n", myName(),
                     ConfigReader::process().errorText());
            QvNetProcess::theConfig = nullptr;
        } else {
            QvNetProcess::theConfig = q->allocateConfig();
        }
        qv_names_refresh();
        qv_net_register_config_names();
        // Needs the configuration, which names the log file, and comes before config() so that
        // messages about the parameters already go to that log.
        if (!isShuttingDown())
            q->init_log();
    }
    if (!isShuttingDown())
        config();
    if (!isShuttingDown())
        set_sigs();
    if (q != nullptr && !isShuttingDown()) {
        // The queue must exist before init_cm, whose cmChange resets it to the machine it finds.
        q->init_queues();
        q->init_cm();
    }
    // Listeners start last: a connection may arrive at once and needs the command table, the
    // parameters and the queues.
    if (!isShuttingDown())
        startThreads();
    // A single-threaded program's startThreads ends with its dispatcher: nothing is left
    // to wait for.
    if (SingleThread::enabled())
        shutdown(lib_->exit_status);

    // The main thread waits for the end of the daemon.
    {
        std::unique_lock<std::mutex> lock(lib_->mu);
        // The predicate also covers a shutdown that came before this point: the wait then returns
        // at once instead of missing the notification.
        lib_->cv.wait(lock, [this] { return lib_->stopping; });
    }
    // This only marks the listeners as stopped. Waiting for their threads is left to the
    // destructor.
    for (ListenInfo* l : lib_->listeners)
        qv_net_stop_listener(l);
    return lib_->exit_status;
}

// Unlike the C library's exit this returns to its caller, which must leave its own work itself.
// Inside member functions an unqualified exit means this one.
void NetProcess::exit(int status)
{
    shutdown(status);
}

void NetProcess::initialize(int, char**) {}

void NetProcess::config()
{
    QvNetProcess* q = dynamic_cast<QvNetProcess*>(this);
    if (q != nullptr)
        q->init_params();
}

// Only these four are registered here. The other signals that framework_signal knows reach their
// hooks once a program registers them with registerSignal.
void NetProcess::set_sigs()
{
    registerSignal(SIGTERM);
    registerSignal(SIGINT);
    registerSignal(SIGQUIT);
    registerSignal(SIGHUP);
}

void NetProcess::usage()
{
    dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s\n", program_name);
}

int NetProcess::validate(QvStream&, Socket*)
{
    return 1;
}

int NetProcess::protocol_recovery(NetRecordStream&, InboundProtocol&)
{
    return 0;
}

const char* NetProcess::myName()
{
    return program_name != nullptr && *program_name ? program_name : "qvnetprocess";
}

void NetProcess::startThreads()
{
    // Port 0 means no stream listener, while a negative port asks for one chosen by the system
    // (see enableStreamConnection). A stream listener that fails does not keep the Unix one from
    // being tried.
    if (netprocessStreamPort() != 0)
        startStreamConnectionThread();
    if (netprocessUnixPath() != nullptr)
        enableUnixConnection();
}

int NetProcess::setEuid(uid_t uid)
{
    if (geteuid() == uid)
        return 0;
    // A process with another effective user cannot switch freely, so it first takes root back,
    // which works when its real or saved user id is 0. From 500 to 600 the path is 500, 0, 600.
    if (geteuid() != 0 && seteuid(0) != 0)
        return -1;
    return seteuid(uid) == 0 ? 0 : -1;
}

int NetProcess::unsetEuid()
{
    // Goes back to the real user id: a daemon started by root and acting as user 500 becomes root
    // again.
    if (geteuid() == getuid())
        return 0;
    return seteuid(getuid()) == 0 ? 0 : -1;
}

void NetProcess::setCoreDir()
{
    // The kernel by default writes a core file to the working directory, hence the chdir. An empty
    // core_dir leaves the directory as it is.
    if (!core_dir.empty() && chdir(core_dir.data()) != 0)
        dprintfx(D_ALWAYS, "%s: Unable to change to core directory %s: %s\n", myName(),
                 core_dir.data(), strerror(errno));
}

// Signals: the framework's handler runs on the signal thread and calls the hook.
static void framework_signal(int sig)
{
    // Without a QvNetProcess there are no hooks to call, and a registered signal has no effect.
    QvNetProcess* q = QvNetProcess::theQvNetProcess;
    if (q == nullptr)
        return;
    switch (sig) {
    case SIGQUIT: q->handleSigquit(); break;
    case SIGINT: q->handleSigint(); break;
    case SIGTERM: q->handleSigterm(); break;
    case SIGHUP: q->handleSighup(); break;
    case SIGTSTP: q->handleSigtstp(); break;
    case SIGUSR1: q->handleSigusr1(); break;
    case SIGUSR2: q->handleSigusr2(); break;
    case SIGCONT: q->handleSigcont(); break;
    case SIGPIPE: q->handleSigpipe(); break;
    default: break;
    }
}

int NetProcess::registerSignal(int signo)
{
    return Thread::register_signal_handler(signo, framework_signal);
}

// ---------------------------------------------------------------------------------------
// Listeners

struct AcceptArgs {
    // Made on the heap by dispatch_accepted and freed by connection_body, or by the dispatcher
    // when no thread starts. process and info are borrowed and must outlast the connection.
    NetProcess* process;
    ListenInfo* info;
    PeerTransport transport;
};

static void connection_body(void* a1, void* a2)
{
    FileDesc* conn = static_cast<FileDesc*>(a1);
    AcceptArgs* args = static_cast<AcceptArgs*>(a2);
    QvNetProcess* q = dynamic_cast<QvNetProcess*>(args->process);
    qv_serve_connection(q, conn, args->info, args->transport);
    // Must follow the last use of the process: once the count reaches zero a waiting destructor
    // may go on and free it. args belongs to this thread and can be freed afterwards.
    qv_net_connection_done(args->process);
    delete args;
}

void qv_net_connection_done(NetProcess* p)
{
    p->lib_->active_connections--;
}

// Each call must be matched by one qv_net_connection_done; a missing one makes the destructors
// wait their full time.
void qv_net_connection_begin(NetProcess* p)
{
    p->lib_->active_connections++;
}

// Hands one accepted connection to a thread of its own.
static void dispatch_accepted(NetProcess* p, ListenInfo* info, FileDesc* conn, PeerTransport t)
{
    AcceptArgs* args = new AcceptArgs{p, info, t};
    // Counted before the thread starts, so that a destructor cannot see zero while a new thread is
    // on its way. If the start fails, the count, the arguments and the connection are all given
    // back here.
    p->lib_->active_connections++;
    char name[] = "connection";
    int rc = Thread::start(ThreadAttrs::defaults(), connection_body, conn, args, 0, name);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to start a thread for connection on %s (rc %d).\n",
                 p->myName(), info->identity().data(), rc);
        p->lib_->active_connections--;
        delete args;
        delete conn;
    }
}

// The counterpart of AcceptArgs for connections already authenticated, with the same ownership;
// the transport is no longer needed.
struct AuthenticatedArgs {
    NetProcess* process;
    ListenInfo* info;
};

static void authenticated_body(void* a1, void* a2)
{
    QvAuthenticatedConnection* a = static_cast<QvAuthenticatedConnection*>(a1);
    AuthenticatedArgs* args = static_cast<AuthenticatedArgs*>(a2);
    qv_serve_authenticated(dynamic_cast<QvNetProcess*>(args->process), a, args->info);
    qv_net_connection_done(args->process);
    delete args;
}

void qv_net_dispatch_authenticated(NetProcess* p, ListenInfo* info, QvAuthenticatedConnection* a)
{
    AuthenticatedArgs* args = new AuthenticatedArgs{p, info};
    p->lib_->active_connections++;
    char name[] = "connection";
    int rc = Thread::start(ThreadAttrs::defaults(), authenticated_body, a, args, 0, name);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to start a thread for connection from %s on %s (rc %d).\n",
                 p->myName(), a->source.data(), info->identity().data(), rc);
        p->lib_->active_connections--;
        delete args;
        // A plain delete would not do here: the connection may be counted against its user's
        // limit, and the release gives that count back as well as closing it.
        qv_net_release_authenticated(a);
    }
}

static void listener_body(void* a1, void* a2)
{
    NetProcess* p = static_cast<NetProcess*>(a1);
    ListenInfo* info = static_cast<ListenInfo*>(a2);
    PeerTransport t = dynamic_cast<UnixListenInfo*>(info) != nullptr ? PEER_TRANSPORT_UNIX
                                                                      : PEER_TRANSPORT_TCP;
    info->thread = pthread_self();
    // Lowers the listener count on every way out of the function. Whoever starts the thread has
    // already raised it. The object is destroyed after the final log line, so p and info are still
    // covered by the count when that line uses them.
    struct Leave {
        std::atomic<int>& n;
        ~Leave() { n--; }
    } leave{p->lib_->active_listeners};
    InetListenInfo* inet = dynamic_cast<InetListenInfo*>(info);
    // Tested before the TCP branch, because a TLS listener is an InetListenInfo too and would
    // match there.
    if (inet != nullptr && inet->socket_type == QV_SOCKET_SSL) {
        qv_net_tls_listen_loop(p, inet);
        dprintfx(D_DAEMON, "%s: listener on %s ends.\n", p->myName(), info->identity().data());
        return;
    }
    if (t == PEER_TRANSPORT_TCP && inet != nullptr) {
        // Connections wait for their first header in the listener's poll loop, not on a
        // thread each.
        qv_net_tcp_listen_loop(p, inet);
        dprintfx(D_DAEMON, "%s: listener on %s ends.\n", p->myName(), info->identity().data());
        return;
    }
    for (;;) {
        // The state goes 1 to 0 before accept and back to 1 after it. A failed exchange means that
        // the stop value 2 was stored; it also overwrites expected, which is why that is set again
        // before each exchange.
        int expected = 1;
        // state 0 while waiting in accept; the shutdown swaps 0 for 2.
        if (!__atomic_compare_exchange_n(&info->state, &expected, 0, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST))
            break;
        Socket* sock = info->socket;
        FileDesc* conn = sock != nullptr ? sock->accept(1) : nullptr;
        expected = 0;
        // If a stop arrives during accept, the state is 2 instead of 0 and the exchange fails. A
        // connection accepted in that moment is dropped, not served, and the loop ends.
        if (!__atomic_compare_exchange_n(&info->state, &expected, 1, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_SEQ_CST)) {
            delete conn;
            break;
        }
        if (p->isShuttingDown()) {
            delete conn;
            break;
        }
        // accept may come back with nothing; the loop then starts over and looks at the state
        // again.
        if (conn != nullptr)
            dispatch_accepted(p, info, conn, t);
    }
    dprintfx(D_DAEMON, "%s: listener on %s ends.\n", p->myName(), info->identity().data());
}

void qv_net_stop_listener(ListenInfo* info)
{
    if (info == nullptr)
        return;
    // Neither closes the socket nor wakes the thread: the accept loop sees the 2 when its accept
    // returns. Storing it twice does no harm, so main and the destructors may both do it.
    __atomic_store_n(&info->state, 2, __ATOMIC_SEQ_CST);
}

static void remember_listener(NetProcess* p, ListenInfo* info)
{
    std::lock_guard<std::mutex> lock(p->lib_->mu);
    // A listener started again stays in the list once. The list does not own its entries, so info
    // must stay alive until the destructors have gone through it.
    for (ListenInfo* l : p->lib_->listeners)
        if (l == info)
            return;
    p->lib_->listeners.push_back(info);
}

int NetProcess::enableStreamConnection(InetListenInfo* info)
{
    if (info == nullptr)
        return -1;
    // An open socket is kept and counts as success, so a caller may open the port early and start
    // the thread later.
    if (info->socket != nullptr)
        return 0;
    InetSocket* sock = new InetSocket();
    string addr = qv_net_configured_address(string(qv_local_hostname()));
    // A negative port turns into 0, which lets the system choose. The port actually bound is
    // stored back into info below.
    int port = info->port < 0 ? 0 : info->port;
    // A deep accept queue: bursts of connections wait there for the poll loop, not in the
    // peers' SYN retries.
    int backlog = info->lib_word1 > 0 ? info->lib_word1 : 1024;
    if (sock->listen(port, addr.empty() ? nullptr : addr.data(), backlog) != 0) {
        // Saved at once, because the logging and the delete that follow may change errno.
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Unable to listen on %s%s%s port %d: errno = %d (%s)\n", myName(),
                 addr.empty() ? "" : "address ", addr.data(), addr.empty() ? "" : ",",
                 port, e, strerror(e));
        delete sock;
        return -1;
    }
    if (info->port <= 0)
        info->port = sock->port();
    info->socket = sock;
    info->ident = "";
    dprintfx(D_DAEMON, "%s: listening on %s%s%s.\n", myName(), info->identity().data(),
             addr.empty() ? "" : " address ", addr.data());
    return 0;
}

int NetProcess::startStreamConnectionThread(InetListenInfo* info)
{
    // A daemon that cannot bind its port has logged the port and errno; it stops.
    if (enableStreamConnection(info) != 0) {
        // Only a port that cannot be opened ends the daemon, with status 1. A listener thread that
        // does not start is logged and reported as -1.
        exit(1);
        return -1;
    }
    remember_listener(this, info);
    // Must be set before the thread starts, as an accept loop takes any value other than 1 for a
    // stop. The count is raised early for a similar reason: the thread lowers it when it leaves.
    info->state = 1;
    char name[] = "stream listener";
    lib_->active_listeners++;
    int rc = Thread::start(ThreadAttrs::defaults(), listener_body, this, info, 0, name);
    if (rc < 0) {
        lib_->active_listeners--;
        dprintfx(D_ALWAYS, "%s: Unable to start the listener thread for %s (rc %d).\n", myName(),
                 info->identity().data(), rc);
        return -1;
    }
    return 1;
}

int NetProcess::startStreamConnectionThread()
{
    InetListenInfo* info = &lib_->stream_listener;
    info->port = netprocessStreamPort();
    // Copied once and kept, so the string the hook returns need not stay valid and a second start
    // does not allocate again.
    if (info->service_name == nullptr && netprocessService() != nullptr)
        info->service_name = strdup(netprocessService());
    info->socket_type = QV_SOCKET_STREAM;
    return startStreamConnectionThread(info);
}

int NetProcess::openUnixSocket(UnixListenInfo* info)
{
    if (info == nullptr || info->path.empty())
        return -1;
    // Unlike the stream port, an open Unix socket is closed and opened afresh, so changed path,
    // mode or owner settings take effect.
    if (info->socket != nullptr) {
        info->socket->close();
        delete info->socket;
        info->socket = nullptr;
    }
    UnixSocket* sock = new UnixSocket();
    // Owner and mode are given before the socket listens.
    if (sock->listen(info->path.data(), info->mode, info->owner_uid, info->owner_gid) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: Unable to listen on %s: %s\n", myName(), info->path.data(),
                 strerror(e));
        delete sock;
        // Put back for the caller, since logging and deleting the socket may have changed it.
        errno = e;
        return -1;
    }
    info->socket = sock;
    info->ident = "";
    return 0;
}

// Single-threaded programs: one connection is served on the dispatcher thread each time the
// listening socket becomes readable.
static void unix_readable(void* data)
{
    ListenInfo* info = static_cast<ListenInfo*>(data);
    NetProcess* p = NetProcess::theNetProcess;
    if (info->socket == nullptr || p == nullptr)
        return;
    FileDesc* conn = info->socket->accept(1);
    if (conn != nullptr)
        qv_serve_connection(dynamic_cast<QvNetProcess*>(p), conn, info, PEER_TRANSPORT_UNIX);
    // Each call handles one connection and registers the descriptor again for the next. State and
    // socket are checked anew because the connection just served may have stopped the listener or
    // removed its socket.
    if (info->state != 2 && info->socket != nullptr)
        SingleThread::register_fd(info->socket->fd(), unix_readable, info);
}

int NetProcess::enableUnixConnection(UnixListenInfo* info)
{
    // A Unix socket that cannot be opened only yields -1; it does not stop the daemon as a failed
    // stream port does.
    if (openUnixSocket(info) != 0)
        return -1;
    remember_listener(this, info);
    info->state = 1;
    if (SingleThread::enabled()) {
        // No listener thread exists in this case, so active_listeners stays untouched and the
        // destructors have nothing to wait for.
        SingleThread::register_fd(info->socket->fd(), unix_readable, info);
        return 1;
    }
    char name[] = "unix listener";
    lib_->active_listeners++;
    int rc = Thread::start(ThreadAttrs::defaults(), listener_body, this, info, 0, name);
    if (rc < 0)
        lib_->active_listeners--;
    return rc < 0 ? -1 : 1;
}

int NetProcess::enableUnixConnection()
{
    const char* path = netprocessUnixPath();
    if (path == nullptr)
        return -1;
    lib_->unix_listener.path = path;
    return enableUnixConnection(&lib_->unix_listener);
}

int NetProcess::acceptStreamConnection(InetListenInfo* info)
{
    if (info == nullptr || info->socket == nullptr)
        return -1;
    FileDesc* conn = info->socket->accept(0);
    if (conn == nullptr)
        return -1;
    // Serves on the caller's thread and returns when the connection is finished; it is not counted
    // in active_connections.
    qv_serve_connection(dynamic_cast<QvNetProcess*>(this), conn, info, PEER_TRANSPORT_TCP);
    return 0;
}

int NetProcess::acceptUnixConnection(UnixListenInfo* info)
{
    if (info == nullptr || info->socket == nullptr)
        return -1;
    FileDesc* conn = info->socket->accept(0);
    if (conn == nullptr)
        return -1;
    qv_serve_connection(dynamic_cast<QvNetProcess*>(this), conn, info, PEER_TRANSPORT_UNIX);
    return 0;
}

// ---------------------------------------------------------------------------------------
// QvNetProcess

QvNetProcess::QvNetProcess(int type)
    : NetProcess(type), command_table(nullptr), local_machine(nullptr), active_cm_name(),
      process_uid_name(), negotiator_queue(nullptr), comm_directory(), current_cm(nullptr),
      cluster_record(nullptr), host_name(), spool_dir(), execute_dir(), history_file(),
      reservation_history_file(), accounting_flags(0), cm_timeout(300), ssl_security(nullptr),
      daemon_uid((uid_t)-1), daemon_gid((gid_t)-1)
{
    // main does not set this again, so the first object built stays the one that signals reach.
    if (theQvNetProcess == nullptr)
        theQvNetProcess = this;
}

QvNetProcess::~QvNetProcess()
{
    // Listeners and connection threads first: they use the command table.
    shutdown(0);
    stop_listeners_and_wait(lib_->listeners, lib_->active_listeners);
    for (int i = 0; i < 500 && lib_->active_connections.load() > 0; i++)
        usleep(10000);
    if (negotiator_queue != nullptr) {
        // The queue is reference counted: it is released, not deleted, because others may still
        // hold it.
        negotiator_queue->rel_ref("virtual QvNetProcess::~QvNetProcess()");
        negotiator_queue = nullptr;
    }
    delete[] command_table;
    command_table = nullptr;
    if (theQvNetProcess == this)
        theQvNetProcess = nullptr;
}

void QvNetProcess::initialize(int, char**)
{
    // Allocated once, so a repeated initialize keeps the table and only runs initCommandTable
    // again.
    if (command_table == nullptr)
        command_table = new CommandTableEntry[QV_COMMAND_TABLE_SIZE];
    initCommandTable();
}

void QvNetProcess::initCommandTable() {}

void QvNetProcess::init_printer(int) {}

// The keyword prefix of this daemon's log settings: "Quorv_schedd" -> "SCHEDD".
static string log_prefix(const char* name)
{
    // A name without the prefix is used whole: "qvnetprocess" gives "QVNETPROCESS".
    string p(name != nullptr ? name : "");
    if (p.find("Quorv_") == 0)
        p = p.substr(6);
    p.toUpper();
    return p;
}

void QvNetProcess::form_logfilename(string& name)
{
    // For Quorv_schedd the keyword is SCHEDD_LOG. An empty result makes init_log write to stderr.
    string key = log_prefix(myName()) + "_LOG";
    name = ConfigReader::process().get(key.data(), "");
}

string QvNetProcess::get_debugflags()
{
    string key = log_prefix(myName()) + "_DEBUG";
    return ConfigReader::process().get(key.data(), "");
}

int QvNetProcess::get_max_log_size()
{
    // The name goes in the middle, as in MAX_SCHEDD_LOG. The default is 67108864.
    string key = string("MAX_") + log_prefix(myName()) + "_LOG";
    return ConfigReader::process().getInt(key.data(), 64 * 1024 * 1024);
}

int QvNetProcess::get_max_logbuffer_size()
{
    string key = log_prefix(myName()) + "_LOG_BUFFER";
    return ConfigReader::process().getInt(key.data(), 0);
}

int QvNetProcess::get_trunc_on_open()
{
    string key = string("TRUNC_") + log_prefix(myName()) + "_LOG_ON_OPEN";
    return ConfigReader::process().getBool(key.data(), false) ? 1 : 0;
}

void QvNetProcess::init_log()
{
    string name;
    form_logfilename(name);
    string flags = get_debugflags();
    // D_ALWAYS is added whatever the flags say, so a configured mask cannot silence the essential
    // messages.
    qv_mask_t mask = D_ALWAYS | dprintf_parse_flags(flags.data());
    Printer* cur = Printer::defPrinter();
    if (name.empty()) {
        // Without a log file an existing printer is kept and only gets the new mask; a printer on
        // stderr is made when there is none.
        if (cur != nullptr)
            cur->setMask(mask);
        else
            Printer::setDefPrinter(new QvPrinter(new QvStreamSink(stderr, "stderr"), mask));
        return;
    }
    QvLogFile* file = new QvLogFile(name.data(), get_max_log_size(), get_trunc_on_open());
    QvPrinter* printer = new QvPrinter(file, mask);
    printer->setFlagWord(printer->flagWord() | QV_PRINTER_FLAG_LOGS_TO_FILE);
    // Messages of the classes not written are kept (the most recent buffer size bytes) for a
    // dump when the daemon ends in error.
    int buffer = get_max_logbuffer_size();
    if (buffer > 0)
        printer->setLogBuffer(buffer, ~static_cast<qv_mask_t>(0));
    Printer::setDefPrinter(printer);
}

void QvNetProcess::init_spool()
{
    // The spool holds every user's job command files and executables: not readable by
    // other users.
    if (!spool_dir.empty() && access(spool_dir.data(), F_OK) != 0 &&
        mkdir(spool_dir.data(), 0750) != 0)
        dprintfx(D_ALWAYS, "%s: Unable to create spool directory %s: %s\n", myName(),
                 spool_dir.data(), strerror(errno));
}

void QvNetProcess::init_execute()
{
    // Only the last path component is created, and the umask may narrow the mode. It needs
    // execute_dir, so init_params has to come first.
    if (!execute_dir.empty() && access(execute_dir.data(), F_OK) != 0 &&
        mkdir(execute_dir.data(), 0755) != 0)
        dprintfx(D_ALWAYS, "%s: Unable to create execute directory %s: %s\n", myName(),
                 execute_dir.data(), strerror(errno));
}

int QvNetProcess::check_path_permissions(const string& path, unsigned mode, unsigned)
{
    struct stat st;
    if (stat(path.data(), &st) != 0)
        return -1;
    // All requested bits must be set: asking for 0750 accepts a path with 0755 and refuses one
    // with 0700. A path that cannot be examined also gives -1, and the third argument is ignored.
    return ((st.st_mode & mode) == mode) ? 0 : -1;
}

void QvNetProcess::init_userid()
{
    // The account name comes from the configuration, else from the environment.
    const char* user = ConfigReader::process().value("QUORV_USER");
    std::string uname = user != nullptr && *user ? user : "";
    if (uname.empty()) {
        const char* env = getenv("QUORV_USER");
        if (env != nullptr)
            uname = env;
    }
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[4096];
    if (!uname.empty())
        getpwnam_r(uname.c_str(), &pw, buf, sizeof buf, &res);
    // Taken when no name was given and also when the name is unknown, so the daemon account falls
    // back to the user the process is running as.
    if (res == nullptr)
        getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res);
    if (res != nullptr) {
        GyrfalUid = res->pw_uid;
        GyrfalGid = res->pw_gid;
        GyrfalUidName = res->pw_name;
        GyrfalHome = res->pw_dir;
        struct group gr;
        struct group* gres = nullptr;
        char gbuf[4096];
        getgrgid_r(res->pw_gid, &gr, gbuf, sizeof gbuf, &gres);
        GyrfalGidName = gres != nullptr ? gres->gr_name : "";
    }
    daemon_uid = GyrfalUid;
    daemon_gid = GyrfalGid;
    struct passwd* me = nullptr;
    // Looks up the effective user, which may differ from the daemon account. It reuses pw and buf
    // and so must come after the strings above have been copied out.
    getpwuid_r(geteuid(), &pw, buf, sizeof buf, &me);
    process_uid_name = me != nullptr ? me->pw_name : "";
}

void QvNetProcess::reinit_userid()
{
    init_userid();
}

void QvNetProcess::init_accounting()
{
    // Cleared first so that a word removed from ACCT loses its effect at the next reread. A_ON and
    // A_RES together give 9; other words are ignored.
    accounting_flags = 0;
    std::vector<string> words = ConfigReader::process().getList("ACCT");
    for (const string& w : words) {
        if (w == "A_ON")
            accounting_flags |= 1;
        else if (w == "A_RES")
            accounting_flags |= 8;
    }
}

void QvNetProcess::init_cm()
{
    // The central manager the master last switched to, when it is still a configured one.
    string cm = qv_net_recorded_central_manager();
    if (cm.empty())
        cm = qv_net_configured_central_manager();
    // A central manager already chosen is kept. When no name is found, current_cm stays null and
    // the queue has no machine yet.
    if (!cm.empty() && active_cm_name.empty())
        cmChange(cm);
}

void QvNetProcess::init_cm_recovery() {}

void QvNetProcess::init_params()
{
    do_init_params();
}

void QvNetProcess::do_init_params()
{
    // Runs at start-up and again on SIGHUP, so each step must bear repeating; settings missing
    // from the new configuration return to their defaults.
    ConfigReader& c = ConfigReader::process();
    host_name = qv_local_hostname();
    spool_dir = c.get("SPOOL", "");
    execute_dir = c.get("EXECUTE", "");
    history_file = c.get("HISTORY", "");
    reservation_history_file = c.get("RESERVATION_HISTORY", "");
    cm_timeout = c.getInt("CENTRAL_MANAGER_TIMEOUT", 300);
    // Set before do_sec_setup, which probes this socket. Without the keyword an earlier setting
    // stays in force, unlike the values above.
    const char* ms = c.value("MUNGE_SOCKET");
    if (ms != nullptr)
        MungeAuth::setSocket(ms);
    init_accounting();
    if (local_machine == nullptr)
        local_machine = qv_net_local_machine();
    do_sec_setup();
}

void QvNetProcess::do_sec_setup()
{
    string err;
    // A failed probe is only a warning: the daemon starts anyway, and munged may come up later.
    if (!MungeAuth::probe(&err))
        dprintfx(D_ALWAYS, "%s: WARNING: munged cannot be reached (MUNGE_SOCKET %s): %s\n",
                 myName(), MungeAuth::socket().empty() ? "default" : MungeAuth::socket().data(),
                 err.data());
}

void QvNetProcess::init_queues()
{
    if (negotiator_queue == nullptr) {
        int port = ConfigReader::process().getInt("CM_PORT", 9614);
        // active_cm_name may still be empty here; cmChange later resets the queue to the machine.
        // If cmChange ran first, the queue starts with the right name.
        negotiator_queue = new MachineStreamQueue(active_cm_name.data(), port, QV_SOCKET_STREAM);
        // The central manager's queue backs off as the machines' queues do.
        int first = 0, max = 0;
        qv_queue_retry_backoff(&first, &max);
        negotiator_queue->setBackoff(first, max);
        negotiator_queue->watchCentralManager();
    }
}

void QvNetProcess::set_daemon_port_numbers() {}

int QvNetProcess::minCLMXinstalled()
{
    return 0;
}

int QvNetProcess::queueNegotiator(OutboundTransAction* t)
{
    if (t == nullptr)
        return 0;
    if (negotiator_queue == nullptr) {
        dprintfx(D_ALWAYS, "%s: no central-manager queue; transaction %d dropped.\n", myName(),
                 t->command_code);
        // Taking and dropping a reference disposes of a transaction that has no other holder,
        // while one the caller still holds lives on.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 0;
    }
    return negotiator_queue->enQueue(t, current_cm);
}

int QvNetProcess::queueCollector(OutboundTransAction* t)
{
    // Collector and negotiator share one queue, so their transactions wait in the same line.
    return queueNegotiator(t);
}

void QvNetProcess::check_orphan() {}

const char* QvNetProcess::myDCEName()
{
    return myName();
}

QvConfig* QvNetProcess::allocateConfig()
{
    // theConfig therefore stays null unless a subclass supplies an object.
    return nullptr;
}

void QvNetProcess::handleSigquit()
{
    exit(0);
}

void QvNetProcess::handleSigint()
{
    exit(0);
}

void QvNetProcess::handleSigterm()
{
    exit(0);
}

int QvNetProcess::rereadConfiguration()
{
    // On failure the names are not registered again, and handleSighup leaves the parameters as
    // they were.
    if (::config(myName(), 0) != 0)
        return -1;
    qv_net_register_config_names();
    return 0;
}

void QvNetProcess::handleSighup()
{
    // Only the parameters are applied again. The log file, the daemon account, the listeners and
    // the port of the central manager's queue keep their start-up values.
    if (rereadConfiguration() == 0)
        init_params();
}

void QvNetProcess::reset_cm_queues(QvMachine* cm)
{
    // Null before init_queues has run; a change of central manager is then remembered in
    // active_cm_name alone.
    if (negotiator_queue != nullptr)
        negotiator_queue->reset(cm);
}

void QvNetProcess::cmChange(const string& name)
{
    active_cm_name = name;
    // Set before the reset, which passes this machine to the queue; queueNegotiator hands the same
    // pointer over with each transaction.
    current_cm = qv_net_qvmachine(name);
    dprintfx(D_DAEMON, "%s: central manager is now %s.\n", myName(), name.data());
    reset_cm_queues(current_cm);
}
