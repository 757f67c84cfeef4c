// qvctl on each target machine: purge at the schedd, the master's version, the start of a
// master (here directly, elsewhere through the remote shell running qvctl there) and every
// other operation as a Control request to the machine's master.
//
// Nothing goes through a local shell: programs are started by execv with their words. The
// remote shell gets {shell, host, "-n", command}, every word of the command quoted as one
// shell word, and only for a host name that is a plain name.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin_precheck.h"
#include "cmd_frame.h"
#include "qvapi/base/names.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/commands.h"
#include "qvapi/config_reader.h"
#include "qvctl.h"

namespace {

const char* const MyName = "qvctl";
const qv_mask_t kMsg = CMD_MSG;

// One shell word: 'text', each ' written '\''.
std::string quoted(const std::string& w)
{
    std::string out = "'";
    for (char c : w) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

void pause100ms()
{
    struct timespec t = {0, 100000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Starts argv[0] with argv (descriptors 3-255 closed first) and waits for it: -1 when it
// could not be started, else its wait status.
int spawnAndWait(const std::vector<std::string>& words)
{
    if (words.empty())
        return -1;
    fflush(nullptr);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        for (int fd = 3; fd < 256; fd++)
            if (fd != pipefd[1])
                close(fd);
        signal(SIGINT, SIG_DFL);
        std::vector<char*> argv;
        for (const std::string& w : words)
            argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        int e = errno;
        ssize_t n = write(pipefd[1], &e, sizeof e);
        (void)n;
        _exit(127);
    }
    close(pipefd[1]);
    int e = 0;
    ssize_t n;
    while ((n = read(pipefd[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return n == static_cast<ssize_t>(sizeof e) ? -1 : status;
}

bool isLocal(const CtlRun& run, const string& name)
{
    return qv_hostname_compare(name.data(), run.localHost.data()) == 0;
}

void sentLine(const CtlRun& run, const string& host)
{
    if (!silent)
        dprintfx(kMsg, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", MyName, run.keyword.data(), host.data());
}

void errorLine(const CtlRun& run, const string& host)
{
    dprintfx(kMsg, 8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n", MyName, run.keyword.data(),
             host.data());
}

void notStarting(const string& host)
{
    dprintfx(kMsg, 8, 6, "%s: Not starting Quorvane on %s.\n", MyName, host.data());
}

// Purge (operation 9) at the schedd of host; false when the machine failed.
bool purge(CtlRun& run, const string& host)
{
    if (run.cmd->sendTransaction(run.parms, QV_DAEMON_SCHEDD, host) != 0 && run.cmd->status == 0) {
        sentLine(run, host);
        return true;
    }
    errorLine(run, host);
    run.cmd->status = 0;
    return false;
}

// Version (operation 16): never a failure, except a host name the remote shell must not see.
bool version(CtlRun& run, const string& host)
{
    string master = run.cmd->masterPath();
    if (isLocal(run, host)) {
        spawnAndWait({master.data(), "-V"});
        return true;
    }
    if (!qv_plain_hostname(host.data())) {
        errorLine(run, host);
        return false;
    }
    const char* lang = getenv("LANG");
    std::string remote = "LANG=" + quoted(lang != nullptr ? lang : "") + " " + quoted(master.data()) + " -V";
    spawnAndWait({run.remoteShell.data(), host.data(), "-n", remote});
    return true;
}

// Is host one of MACHINE_LIST (when only those may be started)?
bool inMachineList(const string& host)
{
    ConfigReader& c = ConfigReader::process();
    if (!c.getBool("MACHINE_LIST_ONLY", false))
        return true;
    for (const string& m : c.getList("MACHINE_LIST"))
        if (qv_hostname_compare(m.data(), host.data()) == 0)
            return true;
    dprintfx(kMsg, 8, 5, "%s: Host name %s not in machine list.\n", MyName, host.data());
    notStarting(host);
    return false;
}

// Start (operations 0 and 18); false when the machine failed.
bool start(CtlRun& run, const string& host)
{
    if (!inMachineList(host))
        return true;
    ConfigReader& c = ConfigReader::process();
    if (isLocal(run, host)) {
        if (!silent)
            dprintfx(kMsg, 8, 2, "%1$s: Attempting to start Quorvane on host %2$s\n", MyName, host.data());
        std::vector<std::string> words = {run.cmd->masterPath().data()};
        if (!run.quiet.empty())
            words.push_back(run.quiet.data());
        if (!run.drained.empty())
            words.push_back(run.drained.data());
        string core = c.get("CORE_DIR", "");
        if (!core.empty() && !(core == "/tmp")) {
            words.push_back("-C");
            words.push_back(core.data());
        }
        if (spawnAndWait(words) == -1)
            notStarting(host);
        return true;
    }
    if (!qv_plain_hostname(host.data())) {
        errorLine(run, host);
        return false;
    }
    std::string remote = quoted(std::string(c.get("BIN", "").data()) + "/qvctl");
    for (int i = 1; i < run.argc; i++)
        if (std::string(run.argv[i]) != "-g")
            remote += " " + quoted(run.argv[i]);
    if (spawnAndWait({run.remoteShell.data(), host.data(), "-n", remote}) == -1)
        notStarting(host);
    pause100ms();
    return true;
}

// Every other operation: Control (203) to the master of host; false when the machine failed.
bool control(CtlRun& run, const string& host)
{
    int sent = run.cmd->sendTransaction(run.parms, QV_DAEMON_MASTER, host);
    bool ok = false;
    if (sent != 0 && run.cmd->status == -3) {
        adminRefusalMessage(MyName, PRECHECK_QVCTL);
        run.cmd->status = 0;
    } else if (sent == 0 || run.cmd->status != 0) {
        errorLine(run, host);
        run.cmd->status = 0;
    } else {
        sentLine(run, host);
        ok = true;
    }
    int op = run.parms->operation;
    if (op == QV_CTL_STOP || op == QV_CTL_RECYCLE)
        pause100ms();
    return ok;
}

}  // namespace

int ctl_run_targets(CtlRun& run)
{
    int failures = 0;
    for (int i = 0; i < run.targets.size(); i++) {
        const string host = run.targets[i];
        bool ok;
        switch (run.parms->operation) {
        case QV_CTL_PURGE:
            ok = purge(run, host);
            break;
        case QV_CTL_VERSION:
            ok = version(run, host);
            break;
        case QV_CTL_START:
        case QV_CTL_START_DRAINED:
            ok = start(run, host);
            break;
        default:
            ok = control(run, host);
            break;
        }
        if (!ok)
            failures++;
    }
    return failures != 0 ? 1 : 0;
}
