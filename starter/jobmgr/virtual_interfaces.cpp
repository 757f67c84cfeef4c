// Mounting and unmounting the virtual interfaces of a step (see virtual_interfaces.h) and the
// parallel manager's operations built on them.
#include "virtual_interfaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "job_mgr_ids.h"
#include "job_step.h"
#include "qvapi/step_parts.h"
#include "parallel_mgr.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/paths.h"
#include "status_mgr.h"

namespace {

// Brings virtual network interfaces up and down by running external programs as root, and decides
// which addresses a step needs on this machine. mountVirtualInterfaces collects the addresses,
// then passes each through createVirtualInterface to vip_mount, which checks the arguments, starts
// the program through spawn and reads the interface name from its output. The names are reported
// to the status manager, whose list unmountVirtualInterfaces later walks, handing each to
// vip_unmount. Mount failures travel as thrown QvError pointers, while unmount failures are logged
// and returned as 1.
bool simple_name(const string& s)
{
    // A leading "-" is refused because these strings become program arguments, where it could be
    // read as an option.
    if (s.length() == 0 || s.length() > 64 || s.data()[0] == '-')
        return false;
    for (int i = 0; i < s.length(); i++) {
        // isalnum is undefined for negative values, which a plain char above 127 may be, hence the
        // cast.
        unsigned char c = static_cast<unsigned char>(s.data()[i]);
        if (!isalnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

bool dotted_ipv4(const string& s)
{
    struct in_addr a;
    return inet_pton(AF_INET, s.data(), &a) == 1;
}

QvError* cannot_create(const char* program, const string& address, const char* host, QvError* cause)
{
    return new QvError(D_ALWAYS | D_NLS, 1, cause, 19, 65,
                       "%1$s: 2512-946 Unable to create interface for virtual address %2$s on %3$s.\n", program,
                       address.data(), host);
}

// Effective uid root for a child that needs it, back afterwards.
struct AsRoot {
    // The effective uid found on entry; the destructor goes back to it, and does nothing if it is
    // still in force.
    uid_t saved;
    AsRoot() : saved(geteuid())
    {
        if (saved != 0 && seteuid(0) != 0)
            dprintfx(D_ALWAYS, "CKPT: Cannot take the root identity: errno=%d\n", errno);
    }
    ~AsRoot()
    {
        if (geteuid() != saved && seteuid(saved) != 0)
            dprintfx(D_ALWAYS, "CKPT: Cannot set the effective uid back to %d: errno=%d\n", static_cast<int>(saved),
                     errno);
    }
};

// Forks argv[0] with its standard descriptors given (-1: /dev/null); the pid, or -errno.
pid_t spawn(char* const argv[], int in, int out, int err)
{
    // Covers the fork, so the child starts with root as its effective uid. The parent drops back
    // when this function returns; the child never reaches the destructor, as it ends in execv or
    // _exit.
    AsRoot root;
    // On failure the value -errno is computed before the destructor of root runs, so its seteuid
    // call cannot change the reported error.
    pid_t pid = fork();
    if (pid < 0)
        return -errno;
    if (pid == 0) {
        // Full root for the program, its standard descriptors, nothing else open.
        if (setuid(0) != 0)
            _exit(127);
        int null = ::open("/dev/null", O_RDWR);
        int fds[3] = {in >= 0 ? in : null, out >= 0 ? out : null, err >= 0 ? err : null};
        // The descriptors go through 100 to 102 first so that none is overwritten before it is
        // copied. With in = 5 and out = 0, a direct dup2(5, 0) would destroy out before it reached
        // 1. Copies made by dup2 lose close-on-exec, so 0 to 2 stay open in the new program.
        for (int i = 0; i < 3; i++)
            if (dup2(fds[i], 100 + i) < 0)
                _exit(127);
        for (int i = 0; i < 3; i++)
            if (dup2(100 + i, i) < 0)
                _exit(127);
        // Where close_range fails, as on a kernel without it, the loop closes 3 to 1023 instead.
        // Both ranges include the temporary copies at 100 to 102.
        if (::close_range(3, ~0u, 0) != 0)
            for (int fd = 3; fd < 1024; fd++)
                ::close(fd);
        // execv returns only when it fails. The child then leaves with _exit, which neither runs
        // the parent's exit handlers nor flushes its copied stdio buffers, and the parent sees
        // 127.
        execv(argv[0], argv);
        _exit(127);
    }
    return pid;
}

int wait_exit(pid_t pid)
{
    // Folds both ways of ending into one number, as a shell does: exit 3 gives 3, death by signal
    // 9 gives 128 + 9 = 137. A waitpid interrupted by a signal is repeated; other failures give
    // -1.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Resetting the variable to -1 makes a second call on it harmless, so the error paths can close
// without tracking what is still open.
void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

bool vip_valid_interface_name(const string& name)
{
    // The limit of 15 matches Linux, where an interface name has 16 bytes including its
    // terminating null.
    return name.length() > 0 && name.length() < 16 && simple_name(name);
}

void vip_mount(const char* program, const char* host, const string& physnet, const string& address,
               const string& netmask, string& interfaceName)
{
    static const char* const op = "void ParallelMgr::createVirtualInterface(const string&, const string&, const "
                                  "string&, string&)";
    dprintfx(D_CKPT, "CKPT: Mount virtual address %s (physnet %s, vmask %s).\n", address.data(), physnet.data(),
             netmask.data());
    if (!simple_name(physnet) || !dotted_ipv4(address) || !dotted_ipv4(netmask))
        throw cannot_create(program, address, host, nullptr);
    string path = QV_PATH_ZOBR_IFCFG;
    string lock = QV_PATH_KEL_IVP_LOCK;
    // This joined line is for the log only; the program gets its arguments separately through
    // argv, with no shell to split them.
    string line = path + " " + physnet + " " + address + " " + netmask + " " + lock;
    dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", line.data());

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // The calls stop at the first failure. Because the arrays start as -1, the clean-up closes
    // just the pipes that were made, and errno is saved first since close may change it.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        throw new QvError(D_ALWAYS | D_NLS, 1, nullptr, 19, 18,
                          "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n", program, "zobr-ifcfg",
                          static_cast<long>(e), strerror(e));
    }
    // These pointers lead into local strings, which must stay unchanged until spawn has forked;
    // the child then has its own copy.
    char* argv[] = {const_cast<char*>(path.data()), const_cast<char*>(physnet.data()),
                    const_cast<char*>(address.data()), const_cast<char*>(netmask.data()),
                    const_cast<char*>(lock.data()), nullptr};
    pid_t pid = spawn(argv, in[0], out[1], err[1]);
    // The parent must give up its write ends of out and err, or the reads below would never see
    // end of file. Closing in[1] gives the program an immediate end of input.
    close_fd(in[0]);
    close_fd(in[1]);   // nothing is written to the program
    close_fd(out[1]);
    close_fd(err[1]);
    if (pid < 0) {
        close_fd(out[0]);
        close_fd(err[0]);
        int e = static_cast<int>(-pid);
        throw new QvError(D_ALWAYS | D_NLS, 1, nullptr, 19, 18,
                          "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n", program, "zobr-ifcfg",
                          static_cast<long>(e), strerror(e));
    }

    // Reads ask for 8191 bytes at most, which leaves the last byte of the 8192 for the null
    // written at buf[n].
    std::vector<char> buf(8192, '\0');
    string kept;
    for (;;) {
        ssize_t n = ::read(out[0], buf.data(), 8191);
        if (n < 0 && errno == EINTR)
            continue;
        dprintfx(D_STREAM, "%s: Read on stdout pipe returns %d.\n", op, static_cast<int>(n));
        if (n < 0) {
            // errno is saved before the clean-up. Both read ends are closed before waiting, so a
            // program still writing gets a broken pipe instead of blocking on a full one while the
            // parent waits for it.
            int e = errno;
            close_fd(out[0]);
            close_fd(err[0]);
            wait_exit(pid);
            char text[64];
            snprintf(text, sizeof text, "Unable to read from child process pipe: errno=%d", e);
            QvError* internal = new QvError(D_ALWAYS | D_NLS, 1, nullptr, 1, 19,
                                            "%1$s: 2512-020 Internal error: %2$s (file: %3$s line: %4$d).\n", program,
                                            text, __FILE__, __LINE__);
            throw cannot_create(program, address, host, internal);
        }
        if (n == 0)
            break;
        buf[static_cast<size_t>(n)] = '\0';
        // Text after the first newline of a read is cut off, and kept is replaced by each read:
        // one read of "eth0\nup\n" leaves "eth0".
        char* nl = static_cast<char*>(memchr(buf.data(), '\n', static_cast<size_t>(n)));
        if (nl != nullptr)
            *nl = '\0';
        kept = buf.data();
        dprintfx(D_CKPT, "CKPT: Read \"%s\" from zobr-ifcfg.\n", kept.data());
    }
    close_fd(out[0]);
    interfaceName = kept;
    // A well-formed name on standard output decides success; the exit code is only logged. The
    // child is still waited for, so that it does not remain as a zombie.
    if (interfaceName.length() > 0 && vip_valid_interface_name(interfaceName)) {
        close_fd(err[0]);
        int rc = wait_exit(pid);
        dprintfx(D_CKPT, "CKPT: zobr-ifcfg exited with rc=%d.\n", rc);
        return;
    }
    // No usable answer: what the program said on its standard error goes to the log.
    string errText;
    for (;;) {
        ssize_t n = ::read(err[0], buf.data(), 8191);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        errText += string(buf.data(), static_cast<int>(n));
    }
    close_fd(err[0]);
    int rc = wait_exit(pid);
    if (errText.length() > 0)
        dprintfx(D_ALWAYS, "zobr-ifcfg (exit %d): %s\n", rc, errText.data());
    if (interfaceName.length() > 0)
        dprintfx(D_ALWAYS, "CKPT: zobr-ifcfg answered \"%s\", which is no interface name.\n", interfaceName.data());
    // Cleared before the throw, so the caller's variable does not keep an answer that was
    // rejected.
    interfaceName = "";
    throw cannot_create(program, address, host, nullptr);
}

int vip_unmount(const string& interfaceName)
{
    if (!vip_valid_interface_name(interfaceName)) {
        dprintfx(D_ALWAYS, "CKPT: removeVirtualInterface failed to unmounted %s.\n", interfaceName.data());
        return 1;
    }
    // ifconfig where the system has it, else iproute2.
    string ifconfig = QV_PATH_IFCONFIG;
    std::vector<string> args;
    if (access(ifconfig.data(), X_OK) == 0) {
        args = {ifconfig, interfaceName, string("down")};
    } else {
        const char* ip = nullptr;
        for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (access(p, X_OK) == 0) {
                ip = p;
                break;
            }
        if (ip == nullptr) {
            dprintfx(D_ALWAYS, "CKPT: removeVirtualInterface failed to unmounted %s.\n", interfaceName.data());
            return 1;
        }
        args = {string(ip), string("link"), string("set"), string("dev"), interfaceName, string("down")};
    }
    // argv holds pointers into the strings of args, so args must not be changed from here until
    // spawn returns.
    std::vector<char*> argv;
    for (string& a : args)
        argv.push_back(const_cast<char*>(a.data()));
    argv.push_back(nullptr);
    pid_t pid = spawn(argv.data(), -1, -1, -1);
    // A failed spawn is a negative number and must not reach waitpid, which would take -11, say,
    // as a request to wait for process group 11.
    int rc = pid > 0 ? wait_exit(pid) : -1;
    if (rc == 0) {
        dprintfx(D_CKPT, "CKPT: removeVirtualInterface successfully unmounted %s.\n", interfaceName.data());
        return 0;
    }
    dprintfx(D_ALWAYS, "CKPT: removeVirtualInterface failed to unmounted %s.\n", interfaceName.data());
    return 1;
}

// ---------------------------------------------------------------------------------------
// The parallel manager's operations

void ParallelMgr::createVirtualInterface(const string& physnet, const string& address, const string& netmask,
                                         string& interfaceName)
{
    vip_mount(programName_, jobmgr_host(), physnet, address, netmask, interfaceName);
}

void ParallelMgr::removeVirtualInterface(string& interfaceName)
{
    // The result is dropped; vip_unmount has already logged a failure, and the caller goes on with
    // the next interface.
    vip_unmount(interfaceName);
}

// Works in two passes: first it gathers the distinct addresses this machine must carry, then it
// mounts them, so a walk through the nodes never mixes with running programs. Returns 0 when all
// are up, also when there were none, and 1 after reporting a step error.
int ParallelMgr::mountVirtualInterfaces()
{
    dprintfx(D_CKPT, "CKPT: This is a fenwarp job.  Mount virtual interfaces.\n");
    Job* full = fullJob_ != nullptr ? fullJob_ : job_;
    Step* step = step_;
    // Where the master task runs, the job's first step supplies the addresses, network and
    // netmask, if there is one; elsewhere this manager's own step does.
    if (masterTask_ != nullptr && full != nullptr) {
        UiLink<Step>* cur = nullptr;
        Step* first = full->firstStep(cur);
        if (first != nullptr)
            step = first;
    }
    std::vector<string> masterVIPList, appVIPList, appPhysnets;
    auto listed = [](const std::vector<string>& v, const string& a) {
        for (const string& x : v)
            if (x == a)
                return true;
        return false;
    };
    if (masterTask_ != nullptr && !step->trl_virtual_address.empty()) {
        masterVIPList.push_back(step->trl_virtual_address);
        dprintfx(D_CKPT, "CKPT: Add master virtual address %s. masterVIPList size is now %d.\n",
                 step->trl_virtual_address.data(), static_cast<int>(masterVIPList.size()));
    }
    string here = jobmgr_host();
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = step->nodes.list.next(nc); n != nullptr; n = step->nodes.list.next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.list.next(tc); t != nullptr; t = n->tasks.list.next(tc)) {
            if (t->type == 1)
                continue;
            ContextList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* i = t->instances.list.next(ic); i != nullptr; i = t->instances.list.next(ic)) {
                // Only instances placed on this host count; the names are compared as exact text,
                // so both must be written in the same form.
                if (i->machine_name != here)
                    continue;
                if (!i->tavo_virtual_address.empty() && !listed(masterVIPList, i->tavo_virtual_address)) {
                    masterVIPList.push_back(i->tavo_virtual_address);
                    dprintfx(D_CKPT, "CKPT: Add virtual address %s. masterVIPList size is now %d.\n",
                             i->tavo_virtual_address.data(), static_cast<int>(masterVIPList.size()));
                }
                AdapterUsageList::cursor_t uc = nullptr;
                while (QvAdapterUsage* u = i->adapter_usages.list.next(uc)) {
                    const string& a = u->virtualInterfaceAddress();
                    // An address already in either list is passed over, so adapters sharing one
                    // address lead to a single mount.
                    if (a.empty() || listed(masterVIPList, a) || listed(appVIPList, a))
                        continue;
                    string physnet;
                    // The two vectors run in parallel: appPhysnets[k] is the network of
                    // appVIPList[k], so every push to one needs a push to the other.
                    appVIPList.push_back(a);
                    appPhysnets.push_back(u->evaluateAdapterPhysnet(physnet));
                    dprintfx(D_CKPT, "CKPT: Add virtual address %s for adapter %s. appVIPList size is now %d.\n",
                             a.data(), u->adapter_name.data(), static_cast<int>(appVIPList.size()));
                }
            }
        }
    }
    try {
        // Bit 0x2 holds back only the master list. An address in that list was kept out of
        // appVIPList above, so with the bit set it is not mounted through either loop.
        if ((step->stepVars().checkpoint_flags & 0x2) == 0)
            for (const string& a : masterVIPList) {
                string name;
                createVirtualInterface(step->fenwarp_network, a, step->virtual_netmask, name);
                // Reported right after each mount, not at the end: if the third address fails, the
                // first two are already known to the status manager.
                statusMgr_->vipInterfaceMounted(name);
                dprintfx(D_CKPT, "CKPT: createVirtualInterface successfully mounted %s.\n", name.data());
            }
        for (size_t k = 0; k < appVIPList.size(); k++) {
            string name;
            createVirtualInterface(appPhysnets[k], appVIPList[k], step->virtual_netmask, name);
            statusMgr_->vipInterfaceMounted(name);
            dprintfx(D_CKPT, "CKPT: createVirtualInterface successfully mounted %s for application task.\n",
                     name.data());
        }
    } catch (QvError* e) {
        // The error is explained twice, once into text for the step error and once to the log. It
        // was thrown as a pointer, so it is deleted here. Interfaces mounted before the failure
        // are not taken down here.
        string text;
        e->explain(text);
        e->explain(D_ALWAYS);
        delete e;
        stepError(text, MACHINE_REJECTED);
        return 1;
    }
    return 0;
}

void ParallelMgr::unmountVirtualInterfaces()
{
    if (statusMgr_ == nullptr || !statusMgr_->vipMounted)
        return;
    dprintfx(D_CKPT, "CKPT: This is a fenwarp job.  Unmount virtual interfaces.\n");
    // The size is read on each turn, so the status manager is told of the unmounting only after
    // the loop has finished with its list.
    for (int i = 0; i < statusMgr_->vipInterfaces.size(); i++)
        removeVirtualInterface(statusMgr_->vipInterfaces[i]);
    statusMgr_->vipInterfacesUnmounted();
}
