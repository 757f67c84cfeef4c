// The command objects of the job control and administration commands, and the security
// calls of their pre-check (qvapi/commands.h).
#include "qvapi/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fair_share_client.h"
#include "qvapi/api.h"
#include "qvapi/base/names.h"
#include "qvapi/cancel_parms.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/config_reader.h"
#include "qvapi/hold_parms.h"
#include "qvapi/identity.h"
#include "qvapi/net_framework.h"
#include "qvapi/stand_in_codes.h"
#include "stream.h"

namespace {

// The invoking user's login name, "" when it has no password entry.
std::string invoking_login()
{
    struct passwd pw;
    char* buf = static_cast<char*>(malloc(1024));
    std::string name;
    // The buffer comes from malloc and goes in by address because getpwuid_qv may enlarge and move
    // it. pw_name points into it, so the name is copied before the free.
    if (buf != nullptr && getpwuid_qv(getuid(), &pw, &buf, 1024) == 0)
        name = pw.pw_name;
    free(buf);
    return name;
}

// Stamps the request with the real uid, login name and host of the caller. One byte of the zeroed
// host array is held back, so the name stays terminated even when it is cut off.
void fill_caller(CmdParms* p)
{
    p->uid = static_cast<int>(getuid());
    p->user_name = invoking_login().c_str();
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    p->host_name = host;
}

}  // namespace

QvCommandObject::QvCommandObject(const string& name) : name_(name), process_(nullptr)
{
    process_ = ApiProcess::create(1);
}

// The base of the verifyConfig methods: -1 without a usable configuration, -2 when no
// administrator is listed, 0 otherwise. The classes below add their own codes, so these values
// must stay distinct.
int QvCommandObject::configBasics()
{
    if (process_ == nullptr || !process_->configured() || QvNetProcess::theConfig == nullptr)
        return -1;
    if (ConfigReader::process().getList("QUORV_ADMIN").empty())
        return -2;
    return 0;
}

int QvCommandObject::verifyConfig()
{
    return configBasics();
}

// -3, for a user who is not an administrator, is given only once the basics have passed.
int QvAdminCommandObject::verifyConfig()
{
    int rc = configBasics();
    if (rc != 0)
        return rc;
    return user_is_qv_administrator(process_) ? 0 : -3;
}

string ControlCommand::masterPath() const
{
    return ConfigReader::process().get("MASTER", "");
}

// A -3 does not end the check: the master program is still looked for, so a missing one gives -8
// even for a user who is not an administrator. Otherwise the -3 is passed on for the caller to
// judge.
int ControlCommand::verifyConfig()
{
    int rc = QvAdminCommandObject::verifyConfig();
    if (rc != 0 && rc != -3)
        return rc;
    string master = masterPath();
    struct stat st;
    if (master.empty() || stat(master.data(), &st) != 0)
        return -8;
    return rc;
}

namespace {

// The class name of a stanza's class word: "small(2)" -> "small".
std::string class_of_word(const string& w)
{
    std::string t(w.data());
    size_t open = t.find('(');
    return open == std::string::npos ? t : t.substr(0, open);
}

}  // namespace

// Returns 1 when all classes pass, 0 when at least one fails, -1 without a configuration and -2
// for an unknown machine. Class errors are all printed before the return, while an unknown machine
// ends the check at once. The hosts count only in mode 1.
int ControlCommand::verifyClasses(CtlParms* parms, int mode, Vector<string>* hosts)
{
    if (process_ == nullptr || !process_->configured() || parms == nullptr)
        return -1;
    ConfigReader& c = ConfigReader::process();
    std::vector<string> defined = c.stanzaNames("class");
    int rc = 1;
    // The two lists run in parallel: machineNames keeps each name as the caller gave it, for the
    // messages.
    std::vector<const ConfigStanza*> machines;
    std::vector<std::string> machineNames;
    if (mode == 1 && hosts != nullptr)
        for (int i = 0; i < hosts->size(); i++) {
            const ConfigStanza* st = c.findStanza("machine", (*hosts)[i].data());
            if (st == nullptr) {
                // A full name of a configured machine: the stanza by name comparison.
                for (const string& n : c.stanzaNames("machine"))
                    if (qv_hostname_compare(n.data(), (*hosts)[i].data()) == 0)
                        st = c.findStanza("machine", n.data());
            }
            if (st == nullptr) {
                fprintf(stderr, "%s: The machine %s is not in the administration file.\n", name_.data(),
                        (*hosts)[i].data());
                return -2;
            }
            machines.push_back(st);
            machineNames.push_back((*hosts)[i].data());
        }
    for (int i = 0; i < parms->words.size(); i++) {
        const string& cls = parms->words[i];
        bool known = false;
        for (const string& d : defined)
            known = known || d == cls;
        if (!known) {
            fprintf(stderr, "%s: The class %s is not defined in the administration file.\n", name_.data(),
                    cls.data());
            rc = 0;
            continue;
        }
        // Without machines, as in a mode other than 1, this loop does nothing and a class only has
        // to be defined.
        for (size_t m = 0; m < machines.size(); m++) {
            bool runs = false;
            for (const string& w : machines[m]->getList("class"))
                runs = runs || class_of_word(w) == cls.data();
            if (!runs) {
                fprintf(stderr, "%s: The class %s is not configured on machine %s.\n", name_.data(), cls.data(),
                        machineNames[m].c_str());
                rc = 0;
            }
        }
    }
    return rc;
}

// The object owns the list until take_ptp_hostlist. A list that was not taken is deleted here, so
// the new one holds just this host.
void ControlCommand::set_ptp_hostlist(const string& host)
{
    delete ptp_hostlist;
    ptp_hostlist = new Vector<string>();
    ptp_hostlist->insert(host);
}

// Ownership passes to the caller, who must delete the list; a second call gives null until a host
// is set again.
Vector<string>* ControlCommand::take_ptp_hostlist()
{
    Vector<string>* l = ptp_hostlist;
    ptp_hostlist = nullptr;
    return l;
}

// The return value tells whether a usable answer came and status tells what it was. Answer 1 gives
// 1 with status 0, and answer -3 gives 1 with status -3. Any other answer or a failed step gives 0
// and leaves status at -1.
int ControlCommand::sendTransaction(CtlParms* parms, int daemon, const string& host)
{
    status = -1;
    if (process_ == nullptr || parms == nullptr || !process_->configured() || host.empty())
        return 0;
    if (daemon != QV_DAEMON_SCHEDD && daemon != QV_DAEMON_MASTER)
        return 0;
    fill_caller(parms);
    string name, address;
    int port = 0;
    int code = 0;
    int receiverKind = 0;
    if (daemon == QV_DAEMON_SCHEDD) {
        if (!process_->scheddContact(host.data(), name, address, port))
            return 0;
        code = 71;
        receiverKind = 2;
    } else {
        ConfigReader& c = ConfigReader::process();
        // For the master the address in the machine stanza wins over the resolved one. The name
        // falls back to the host as given, because it also identifies the receiver when
        // connecting.
        qv_names_resolve(host.data(), name, address);
        if (name.empty())
            name = host;
        const char* a = c.stanzaValue("machine", name.data(), "address", "");
        if (a != nullptr && *a)
            address = a;
        port = c.getInt("MASTER_STREAM_PORT", 9616);
        code = QV_CODE_CONTROL;
        receiverKind = 9;
    }
    std::string dest = address.empty() ? std::string(name.data()) : std::string(address.data());
    QvSenderIdentity id = qv_sender_identity();
    id.kind = 1;
    QvConnection conn;
    if (!conn.connectTcp(dest.c_str(), port, QvReceiver{name, receiverKind}, 5, id))
        return 0;
    QvStream& s = *conn.stream();
    s.timeout_interval(60);
    // The receiver kind sits above the code: for the schedd, kind 2 and code 71 (0x47) give
    // 0x12000047.
    const unsigned int flag = (1u << 28) | (static_cast<unsigned int>(receiverKind) << 24) |
                              static_cast<unsigned int>(code);
    Element* e = parms;
    if (!conn.writeHeader(code, flag) || !s.route(e) || !s.endofrecord(TRUE))
        return 0;
    s.setRouteFlag(flag);
    s.decode();
    int answer = 0;
    if (!s.route(answer) || !s.skiprecord())
        return 0;
    // The mask drops the code and keeps the upper byte, so 0x12000047 becomes 0x12000000 for the
    // closing header.
    if (conn.writeHeader(0, flag & 0xFF000000u))
        s.endofrecord(TRUE);
    conn.close();
    if (answer == -3) {
        status = -3;
        return 1;
    }
    if (answer != 1)
        return 0;
    status = 0;
    return 1;
}

// A leading dash is refused so that a name cannot be taken for an option: "node-1.site" passes,
// "-v" does not. The character ranges are spelled out, which keeps the result independent of the
// locale.
bool qv_plain_hostname(const char* name)
{
    if (name == nullptr || *name == '\0' || *name == '-')
        return false;
    for (const char* p = name; *p; p++) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Only 1 and -1 are passed on as the manager's answer. Other answers and all failures become 0,
// and just the failed connection prints a message. The code is handed to the connect call, so the
// record follows without a header written here.
int QvCommandObject::sendToCm(int code, CmdParms* parms)
{
    if (process_ == nullptr || parms == nullptr || !process_->configured())
        return 0;
    fill_caller(parms);
    QvConnection conn;
    std::string why;
    if (!qv_client_connect_cm(conn, process_, nullptr, code, why)) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s.\n", name_.data(), why.c_str());
        return 0;
    }
    QvStream& s = *conn.stream();
    Element* e = parms;
    if (!s.route(e) || !s.endofrecord(TRUE))
        return 0;
    s.decode();
    int answer = 0;
    if (!s.route(answer) || !s.skiprecord())
        return 0;
    if (conn.writeHeader(0, (1u << 28) | (3u << 24)))
        s.endofrecord(TRUE);
    conn.close();
    return answer == 1 || answer == -1 ? answer : 0;
}

// Only the central manager takes this request; for another daemon 0 is returned before anything is
// sent.
int QvCancelCommand::sendTransaction(QvCancelParms* parms, int daemon, char*)
{
    if (daemon != QV_DAEMON_CM)
        return 0;
    return sendToCm(QV_CANCEL_CODE, parms);
}

// Builds its own request from the host list, with force set. The reference taken here spans the
// send and is released whatever its result. A null or empty list sends nothing.
int QvCancelCommand::sendTransaction(Vector<string>* hosts)
{
    if (hosts == nullptr || hosts->size() == 0)
        return 0;
    QvCancelParms* p = new QvCancelParms();
    p->get_ref("QvCancelCommand::sendTransaction");
    p->force = 1;
    for (int i = 0; i < hosts->size(); i++)
        p->hosts.insert((*hosts)[i]);
    int rc = sendToCm(QV_CANCEL_CODE, p);
    p->rel_ref("QvCancelCommand::sendTransaction");
    return rc;
}

int QvHoldCommand::sendTransaction(QvHoldParms* parms, int daemon, char*)
{
    if (daemon != QV_DAEMON_CM)
        return 0;
    return sendToCm(QV_HOLD_CODE, parms);
}

// A keyword that is not configured gives 0 for the flag and an empty string for the others.
QvSecuritySettings qv_security_settings(ApiProcess*)
{
    ConfigReader& c = ConfigReader::process();
    QvSecuritySettings s;
    s.dce_flag = c.getBool("DCE_ENABLEMENT", false) ? 1 : 0;
    s.mechanism = c.get("SECURITY_MECHANISM", "");
    s.dce_admin_group = c.get("DCE_ADMIN_GROUP", "");
    s.dce_services_group = c.get("DCE_SERVICES_GROUP", "");
    s.sec_admin_group = c.get("SEC_ADMIN_GROUP", "");
    s.sec_services_group = c.get("SEC_SERVICES_GROUP", "");
    return s;
}

// Judges the real uid, so in a set-uid program the user who started it counts. Without a
// configuration or a login name the answer is 0, the same as for a user who is not listed.
int user_is_qv_administrator(ApiProcess* process)
{
    if (process == nullptr || !process->configured())
        return 0;
    std::string me = invoking_login();
    if (me.empty())
        return 0;
    for (const string& a : ConfigReader::process().getList("QUORV_ADMIN"))
        if (a == me.c_str())
            return 1;
    return 0;
}

int get_my_dce_identity(ApiProcess*, string& name, string& uuid)
{
    name = "";
    uuid = "";
    return 1;
}

int remaining_dce_cred_life(ApiProcess*)
{
    return 0;
}

// Returns the exit status of dcecp. A refused name, a failed fork or wait, and a child ended by a
// signal all give 1; 127 is the child's status when the program cannot be run.
int qv_dcecp_group_show(const char* group)
{
    if (group == nullptr || *group == '\0')
        return 1;
    // The name becomes part of a command text that dcecp parses itself, so a blank, semicolon or
    // bracket could change the command. Names with other characters than these are refused before
    // the fork.
    for (const char* p = group; *p; p++) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '/' || c == '-';
        if (!ok)
            return 1;
    }
    std::string command = std::string("group show ") + group;
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        // Only the exit status matters, so the child reads nothing from the terminal and prints
        // nothing to it.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        char* argv[] = {const_cast<char*>("dcecp"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                        nullptr};
        execvp("dcecp", argv);
        // _exit leaves the stdio buffers copied from the parent unflushed; exit could print their
        // contents twice.
        _exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait; trying again keeps the child from being left unreaped.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// *buffer must come from malloc, as it may be reallocated. The caller frees *buffer whatever the
// result, and the strings in pw are valid only until then. A uid without an entry gives -1, like
// an error.
int getpwuid_qv(uid_t uid, struct passwd* pw, char** buffer, int size)
{
    if (pw == nullptr || buffer == nullptr || *buffer == nullptr || size <= 0)
        return -1;
    size_t room = static_cast<size_t>(size);
    for (;;) {
        struct passwd* res = nullptr;
        int rc = getpwuid_r(uid, pw, *buffer, room, &res);
        if (rc == 0)
            return res != nullptr ? 0 : -1;
        // Only a buffer that is too small is worth another try. Starting from 1024 the size
        // doubles up to 1048576 bytes; if that is still too small, the lookup gives up.
        if (rc != ERANGE || room >= (1u << 20))
            return -1;
        // When realloc fails the old block stays valid and *buffer still points to it, so the
        // caller's free remains correct.
        char* bigger = static_cast<char*>(realloc(*buffer, room * 2));
        if (bigger == nullptr)
            return -1;
        *buffer = bigger;
        room *= 2;
    }
}
