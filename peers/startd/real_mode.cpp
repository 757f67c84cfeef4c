// The real-mode startd: its commands on both listeners, its directories and the starter
// socket (real_mode.h).
#include "real_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "command_driver.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/hier_communique.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "real_steps.h"
#include "spare_starter.h"
#include "stream.h"
#include "transaction.h"

namespace {

// Receives the commands of the real startd and sets up what its starters need.
// real_register_commands ties both code tables to RealCommand, which passes an arrival to
// real_order or real_starter_command according to the listener it came by, or refuses it.
// real_start checks the directories, opens the starter socket in COMM and starts the spare
// starters, in that order. The two counting functions read the step table under its lock.
const int kOrders[] = {QV_HIERARCHICAL_CMD, 64, 89, 95, 96, 35, 56, 94};
// A code added to either table also needs a name in command_name and support in the handler behind
// it.
const int kStarterCommands[] = {88, 129, 63, 117, 92, 93};

template <size_t N>
bool one_of(const int (&codes)[N], int code)
{
    for (int c : codes)
        if (c == code)
            return true;
    return false;
}

const PeerIdentity* caller()
{
    if (Thread::origin_thread == nullptr)
        return nullptr;
    Thread* t = Thread::origin_thread->current();
    return t != nullptr ? t->identity : nullptr;
}

class RealCommand : public InboundTransAction {
public:
    RealCommand(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~RealCommand() override {}
    void do_command() override
    {
        if (stream == nullptr)
            return;
        int code = arrivalCode();
        const PeerIdentity* who = caller();
        status = 1;
        // A caller without an identity counts as a stream peer; real_order's handlers then turn
        // its order down, since they require an authenticated schedd.
        bool onUnix = who != nullptr && who->transport == PEER_TRANSPORT_UNIX;
        if (onUnix && one_of(kStarterCommands, code)) {
            real_starter_command(code, *stream, status);
        } else if (!onUnix && one_of(kOrders, code)) {
            real_order(code, *stream, who, status);
        } else {
            // The starters' commands come only on the starter socket, the orders only on the
            // stream port.
            dprintfx(D_ALWAYS, "STARTD: command %d on the %s listener refused.\n", code, onUnix ? "starter" : "stream");
            status = 0;
            stream->close_descriptor();
        }
    }
};

const char* command_name(int code)
{
    switch (code) {
    case QV_HIERARCHICAL_CMD: return "HierarchicalCmd";
    case 64: return "InitiateExecutable";
    case 89: return "CompleteJob";
    case 95: return "StartdPreempt";
    case 96: return "StartdResume";
    case 35: return "ExtendWallClockLimits";
    case 56: return "StartdVacate";
    case 88: return "SendJobStep";
    case 129: return "AvailableStarter";
    case 63: return "StarterStatus";
    case 117: return "UserTasksTerminated";
    case 92: return "SwitchTableFailure";
    case 94: return "CkptOrder";
    case 93: return "CkptUpdate";
    default: return "StartdCommand";
    }
}

// Makes dir with mode and the daemon account as owner when it is missing; then checks it.
bool check_dir(const char* keyword, int mode, uid_t uid, gid_t gid)
{
    std::string dir = ConfigReader::process().get(keyword, "").data();
    if (dir.empty()) {
        dprintfx(D_ALWAYS, "STARTD: %s is not configured; not starting.\n", keyword);
        return false;
    }
    struct stat st;
    // lstat does not follow links, so a symbolic link in this place fails the directory check
    // below. Errors other than ENOENT end there too.
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        // The directory stays closed to others until it has its owner. chmod comes last and sets
        // the exact mode, because the umask trims the mode given to mkdir but not the one given to
        // chmod.
        if (mkdir(dir.c_str(), 0700) != 0 || chown(dir.c_str(), uid, gid) != 0 ||
            chmod(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
            dprintfx(D_ALWAYS, "STARTD: %s %s cannot be made: %s; not starting.\n", keyword, dir.c_str(),
                     strerror(errno));
            return false;
        }
        dprintfx(D_ALWAYS, "STARTD: made %s %s (mode %04o).\n", keyword, dir.c_str(), mode);
    }
    // Read again, since the first call did not fill st when the directory was missing.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        dprintfx(D_ALWAYS, "STARTD: %s %s is not a directory; not starting.\n", keyword, dir.c_str());
        return false;
    }
    // The sticky bit in mode picks the test: COMM (0711) must not be writable by others, while
    // EXECUTE (01777) may be but must have the bit.
    if ((mode & S_ISVTX) == 0 && (st.st_mode & S_IWOTH) != 0) {
        dprintfx(D_ALWAYS, "STARTD: %s %s can be written by others; not starting.\n", keyword, dir.c_str());
        return false;
    }
    if ((mode & S_ISVTX) != 0 && (st.st_mode & S_ISVTX) == 0) {
        dprintfx(D_ALWAYS, "STARTD: %s %s lacks the sticky bit; not starting.\n", keyword, dir.c_str());
        return false;
    }
    return true;
}

UnixListenInfo& starter_listener()
{
    // Never deleted, so the address given to enableUnixConnection stays valid until the process
    // ends.
    static UnixListenInfo* info = new UnixListenInfo;
    return *info;
}

}  // namespace

void real_register_commands(QvNetProcess* p)
{
    for (int code : kOrders)
        p->registerCommand(code, command_name(code), CommandDriver<RealCommand>::run);
    for (int code : kStarterCommands)
        p->registerCommand(code, command_name(code), CommandDriver<RealCommand>::run);
}

bool real_start(NetProcess* np)
{
    QvNetProcess* p = dynamic_cast<QvNetProcess*>(np);
    if (p == nullptr)
        return false;
    uid_t uid = p->daemon_uid;
    gid_t gid = p->daemon_gid;
    if (!check_dir("COMM", 0711, uid, gid) || !check_dir("EXECUTE", 01777, uid, gid))
        return false;
    UnixListenInfo& info = starter_listener();
    info.path = (std::string(ConfigReader::process().get("COMM", "").data()) + "/.startd_sun").c_str();
    info.owner_uid = uid;
    info.owner_gid = gid;
    info.mode = 0600;
    if (p->enableUnixConnection(&info) <= 0) {
        dprintfx(D_ALWAYS, "STARTD: cannot listen on %s; not starting.\n", info.path.data());
        return false;
    }
    dprintfx(D_ALWAYS, "STARTD: listening for starters on %s.\n", info.path.data());
    // Comes last because starters announce themselves with AvailableStarter (129), which is
    // accepted only on the socket just opened.
    spare_start();
    return true;
}

int real_running_starters()
{
    // The mutex is not recursive, so the caller must not hold it already; the same goes for
    // real_running_in_class.
    std::lock_guard<std::mutex> g(real_steps_lock());
    return real_running();
}

int real_running_in_class(const char* name)
{
    std::lock_guard<std::mutex> g(real_steps_lock());
    int n = 0;
    for (const auto& kv : real_steps())
        if (kv.second.starter > 0 && kv.second.stepClass == name)
            n++;
    return n;
}
