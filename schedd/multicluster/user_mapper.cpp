// The cluster user mapper exit and its use for the commands of another cluster's users: the
// record's user, and the users a cancel or hold selects.
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_streams.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/cancel_parms.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/hold_parms.h"
#include "qvapi/mcluster_config.h"
#include "qvapi/records.h"
#include "qvapi/remote_cmd_parms.h"
#include "qvapi/thread.h"
#include "remote_cmd_transactions.h"
#include "tessel_process.h"

namespace {

const char* kFn = "int QmDaemon::userMapperProcess(string&, string&, string&, string&)";

// Copies of the two settings, so the stanza's reference can be given back at once. Without a local
// stanza the defaults hold: no mapper, and root refused.
struct LocalSettings {
    string mapper;
    bool allowRoot = false;
};

LocalSettings local_settings()
{
    LocalSettings s;
    QvMCluster* local = qv_local_mcluster();
    if (local != nullptr) {
        s.mapper = local->cluster_user_mapper;
        s.allowRoot = local->allow_remote_root != 0;
        local->rel_ref("local_settings");
    }
    return s;
}

// Looks the name up in the password database and sets *uid only when it returns true; an empty
// name is refused without a lookup.
bool local_user(const string& name, uid_t* uid)
{
    if (name.empty())
        return false;
    struct passwd pw;
    struct passwd* res = nullptr;
    size_t size = 128;
    char* buf = nullptr;
    int rc = 0;
    for (;;) {
        buf = static_cast<char*>(realloc(buf, size));
        rc = buf != nullptr ? getpwnam_r(name.data(), &pw, buf, size, &res) : ENOMEM;
        // ERANGE means that the buffer was too small for the entry, so it doubles from 128 bytes
        // (256, 512 and so on) and the lookup is repeated. Any other result, or a buffer that has
        // reached 1 MiB, ends the loop.
        if (rc != ERANGE || size >= (1u << 20))
            break;
        size *= 2;
    }
    // getpwnam_r reports an unknown name as rc 0 with a null res, so both have to be tested.
    bool ok = rc == 0 && res != nullptr;
    if (ok)
        *uid = pw.pw_uid;
    free(buf);
    return ok;
}

void failed_line(const char* fn, RemoteCmdParms* r, bool list)
{
    dprintfx(D_ALWAYS, "(TESSEL)ScheddRemoteCmdInboundTransaction::%s: User %smapper failed, send return data to the "
                       "local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
             fn, list ? "list " : "", r->origcmdhost.data(), r->socketport, r->origcluster.data());
}

void answer(RemoteCmdParms* r, const string& text)
{
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    if (p != nullptr)
        p->sendCmdReturnData(r, 0, 1, 135, -9, text);
}

}  // namespace

// Runs the exit once for one user and takes the mapped name from its standard output. Returns 0
// with mapped set, or -1 with message filled in. mapped may already be set when the exit's status
// then turns the call into a failure, so callers use it only after 0.
int qm_user_mapper_process(const string& path, const string& user, const string& cluster, string& mapped,
                           string& message)
{
    // Existence, read and execute permission are tested one after the other, so the errno in the
    // message belongs to the first test that failed.
    int modes[3] = {F_OK, R_OK, X_OK};
    for (int m : modes) {
        if (access(path.data(), m) == 0)
            continue;
        // errno is saved first because the formatting and logging calls may change it.
        int e = errno;
        dprintfToBuf(message, D_NOHEADER | D_NLS, 56, 1,
                     "%s2539-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n", "",
                     "cluster_user_mapper", path.data(), e, strerror(e));
        dprintfx(D_ALWAYS, "(TESSEL) %s: %s", kFn, message.data());
        return -1;
    }
    char* argv[] = {const_cast<char*>(path.data()), const_cast<char*>(user.data()),
                    const_cast<char*>(cluster.data()), const_cast<char*>("1"), nullptr};
    TesselQuorvProcess proc;
    if (proc.set_args(path.data(), argv, nullptr) != 0) {
        dprintfToBuf(message, D_NOHEADER, "%s Cannot prepare arguments for user mapper installation exit %s.\n", "",
                     path.data());
        dprintfx(D_ALWAYS, "%s", message.data());
        return -1;
    }
    dprintfx(D_TESSEL, "(TESSEL) userMapperProcess: Invoking user mapper installation exit: %s \n",
             TesselQuorvProcess::commandLine(path.data(), argv).c_str());
    int pipes[3] = {-1, -1, -1};
    if (proc.open(nullptr, pipes, path.data(), argv) < 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "(TESSEL) %s: Process::open failed to spawn %s, errno=%d [%s].\n", kFn, path.data(), e,
                 strerror(e));
        dprintfToBuf(message, D_NOHEADER | D_NLS, 56, 5,
                     "%s2539-830 User mapping was requested for user name %s on cluster %s, but an error occurred "
                     "invoking the user mapper installation exit.\n",
                     "", user.data(), cluster.data());
        return -1;
    }
    // The exit gets no input: with this end closed, a read of its standard input meets end of file
    // instead of waiting.
    close(pipes[0]);
    std::string out, err;
    bool outFailed = false;
    // Both outputs are read before the wait below. An exit blocked on a full pipe could not
    // finish, and the wait for it would not return.
    qm_read_child_streams(pipes[1], pipes[2], out, 8192, err, static_cast<size_t>(-1), &outFailed);
    close(pipes[1]);
    close(pipes[2]);
    bool failed = false;
    // The failure is only remembered here, because the exit's error output still has to be logged
    // and the child still has to be waited for.
    if (out.empty() || outFailed) {
        dprintfToBuf(message, D_NOHEADER | D_NLS, 56, 6,
                     "%s2539-831 The Schedd did not receive the mapped user name from the user mapper program %s.\n",
                     "", path.data());
        dprintfx(D_ALWAYS, "%s", message.data());
        failed = true;
    } else {
        // Only the first line counts: "ann\nmore" gives "ann", and output without a newline is
        // taken whole.
        mapped = out.substr(0, out.find('\n')).c_str();
        dprintfx(D_TESSEL, "(TESSEL) userMapperProcess: User mapper exit mapped user name %s from cluster %s to user "
                           "name %s.\n",
                 user.data(), cluster.data(), mapped.data());
    }
    // Each line of the exit's error output gets a log line of its own, whether or not the mapping
    // worked.
    size_t at = 0;
    while (at < err.size()) {
        size_t nl = err.find('\n', at);
        std::string line = err.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        dprintfx(D_ALWAYS, "Cluster User Mapper: %s\n", line.c_str());
        at = nl == std::string::npos ? err.size() : nl + 1;
    }
    int status = proc.wait_for_child();
    // The wait status holds the signal in its low seven bits, the core flag in the next bit and
    // the exit code in the byte above.
    int termsig = status & 0x7f;
    int core = status & 0x80;
    int rc = (status >> 8) & 0xff;
    // Exit codes above 128 are read as negative numbers, so 255 becomes -1 and 129 becomes -127,
    // while 128 stays positive.
    if (rc > 128)
        rc -= 256;
    dprintfx(D_TESSEL, "(TESSEL) User Mapper program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
             path.data(), termsig, core, rc);
    if (failed)
        return -1;
    // A negative code or a signal rejects the mapping. A positive code such as 3 does not, and the
    // name read above stands.
    if (rc < 0 || termsig != 0) {
        // An end by signal is shown as a negative number: an exit killed by signal 9 is reported
        // with rc = -9.
        dprintfToBuf(message, D_NOHEADER | D_NLS, 56, 7, "%s2539-832 The user mapper program %s failed with rc = %d.\n",
                     "", path.data(), termsig != 0 ? -termsig : rc);
        dprintfx(D_ALWAYS, "%s", message.data());
        return -1;
    }
    return 0;
}

// Replaces the user in p by the mapped local user and its uid, or just looks the name up when no
// mapper is configured. p changes only after every check has passed. On failure the reply has
// already gone out through answer(), so the caller of this method has only to stop.
// p->remote_parms must be set.
int ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper(CmdParms* p)
{
    RemoteCmdParms* r = p->remote_parms;
    LocalSettings local = local_settings();
    string name = p->user_name;
    if (!local.mapper.empty()) {
        string mapped, message;
        int rc = qm_user_mapper_process(local.mapper, p->user_name, r->origcluster, mapped, message);
        dprintfx(D_TESSEL, "(TESSEL) ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: user name is %s, mapped "
                           "user name is %s, message is %s, rc = %d\n",
                 p->user_name.data(), mapped.data(), message.data(), rc);
        if (rc != 0) {
            failed_line("RemoteCmdUserMapper", r, false);
            string text;
            dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 7, "%s2539-832 The user mapper program %s failed with rc = %d.\n",
                         "RemoteCmd: ", local.mapper.data(), -1);
            dprintfx(D_ALWAYS, "(TESSEL) %s: %s", "int ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper(CmdParms*)",
                     text.data());
            answer(r, text);
            return -1;
        }
        name = mapped;
    }
    // The user is resolved here by name, whatever uid the other cluster gave.
    uid_t uid = static_cast<uid_t>(-1);
    // Root is recognised by uid, not by name, so another account name with uid 0 is refused as
    // well unless the local stanza allows remote root.
    if (!local_user(name, &uid) || (uid == 0 && !local.allowRoot)) {
        string text;
        dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 22,
                     "%s2539-847 The mapped user name %s is not a valid user in cluster %s. The user mapping "
                     "failed.\n",
                     "", name.data(), r->remotecluster.data());
        dprintfx(D_ALWAYS, "%s", text.data());
        failed_line("RemoteCmdUserMapper", r, false);
        answer(r, text);
        return -1;
    }
    p->user_name = name;
    p->uid = static_cast<int>(uid);
    return 0;
}

// Maps the user names that a command selects, running the exit once for each. Returns 0 when all
// were mapped or there was nothing to map, and -1 after a failure that has already been answered.
int ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper(CmdParms* p)
{
    LocalSettings local = local_settings();
    if (local.mapper.empty())
        return 0;
    RemoteCmdParms* r = p->remote_parms;
    dprintfx(D_TESSEL, "(TESSEL) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: sub_type in CmdParms is "
                       "%d\n",
             p->sub_type());
    // The place of the list depends on the command's type; a command of another type has no list
    // to map and passes unchanged.
    Vector<string>* users = nullptr;
    if (QvCancelParms* c = dynamic_cast<QvCancelParms*>(p))
        users = &c->users;
    else if (QvHoldParms* h = dynamic_cast<QvHoldParms*>(p))
        users = &h->users;
    else if (QueryParms* q = dynamic_cast<QueryParms*>(p))
        users = &q->lists[0];
    if (users == nullptr)
        return 0;
    // The names are mapped in a copy, so a failure half way leaves the command's own list as it
    // was instead of part mapped. The first failure ends the loop.
    Vector<string> copy = *users;
    bool ok = true;
    for (int i = 0; i < copy.size() && ok; i++) {
        string mapped, message;
        int rc = qm_user_mapper_process(local.mapper, copy[i], r->origcluster, mapped, message);
        dprintfx(D_TESSEL, "(TESSEL) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: user name is %s, "
                           "mapped user name is %s, message is %s, rc = %d\n",
                 copy[i].data(), mapped.data(), message.data(), rc);
        if (rc != 0)
            ok = false;
        else
            copy[i] = mapped;
    }
    if (ok) {
        *users = copy;
        return 0;
    }
    failed_line("RemoteCmdUserListMapper", r, true);
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 56, 23, "%s2539-848 The user list mapper failed in cluster %s.\n",
                 "RemoteCmd: ", r->remotecluster.data());
    dprintfx(D_ALWAYS, "%s", text.data());
    answer(r, text);
    return -1;
}
