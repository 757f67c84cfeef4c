// The master's side of the central-manager switch: CMtimeout (66) from its schedd,
// MasterCmChange (204) from an administrator, the probe of the other central managers, the
// Quorv_CM record and CM_Notify (67) to the schedd.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "command_driver.h"
#include "machine.h"
#include "machine_queue.h"
#include "master.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/identity.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/stand_in_codes.h"
#include "qvapi/thread.h"
#include "stream.h"
#include "transaction.h"

namespace {

// Tracks which machine is the current central manager and moves to another when that one is
// reported silent. Both inbound commands read a name, check the caller and end in
// master_cm_timeout, which probes the other configured managers, writes the record, changes
// g_current and queues the notice to the schedd. g_cm_mu is held through that whole sequence,
// probes included, so switches run one at a time: a second report naming the old manager waits,
// then finds g_current changed and is ignored. master_init_cm has to run first, because a name is
// compared with the g_current it sets.
std::mutex g_cm_mu;
std::string g_current;                 // the current central manager
// Made by notify_schedd at its first call and kept from then on; g_cm_mu guards it, since
// master_cm_timeout holds that lock when it calls.
MachineStreamQueue* g_schedd_queue = nullptr;

// CM_Notify (67): the new central manager's name; no reply.
class CMNotifyOutbound : public OutboundTransAction {
public:
    explicit CMNotifyOutbound(const std::string& n) : OutboundTransAction(67, 1), cm(n.c_str())
    {
        receiver_kind = PEER_KIND_SCHEDD;
    }
    void do_command() override
    {
        if (stream == nullptr) {
            status = 0;
            return;
        }
        stream->encode();
        status = stream->route(cm);
        if (status)
            status = stream->endofrecord(TRUE);
    }
    // The object's own string, so the notice does not depend on the caller's name once it is
    // queued.
    string cm;
};

// Can a TCP connection to address:port be made within timeout_ms?
bool answers(const std::string& address, int port, int timeout_ms)
{
    // Non-blocking, because a blocking connect to a dead machine could wait far longer than
    // timeout_ms.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = false;
    // Takes only a numeric IPv4 address. When address_of finds no address it returns the machine
    // name, which fails here, so such a machine counts as not answering.
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1) {
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (rc == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, timeout_ms) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                // POLLOUT also comes when the connection was refused; only SO_ERROR being 0 shows
                // that it was made. A poll that times out leaves ok false.
                ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
        }
    }
    close(fd);
    return ok;
}

// The stanza's address comes first, then the resolver's, and last the name as given.
std::string address_of(const std::string& machine)
{
    const char* a = ConfigReader::process().stanzaValue("machine", machine.c_str(), "address", "");
    if (a != nullptr && *a)
        return a;
    string official, address;
    qv_names_resolve(machine.c_str(), official, address);
    return address.empty() ? machine : std::string(address.data());
}

// Writes the name into the record file: a temporary file renamed over it, mode 0644.
bool write_record(const std::string& name)
{
    string path = qv_net_cm_record_path();
    if (path.empty()) {
        dprintfx(D_ALWAYS, "MASTER: CM_RECORD_DIR is not set; Quorv_CM not written.\n");
        return false;
    }
    // The temporary file lies beside the record, so the rename stays within one directory and
    // replaces it in one step: a reader sees the old name or the new one, never half a line.
    std::string tmp = std::string(path.data()) + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "MASTER: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
        return false;
    }
    std::string text = name + "\n";
    // The mode given to open is cut by the umask (077 would leave 0600), so fchmod sets it
    // outright for other users to read. fsync puts the text on disk before the rename makes it the
    // record.
    bool ok = fchmod(fd, 0644) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    // close stands first so that it runs even when an earlier step failed; with ok in front, the
    // descriptor would stay open.
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.data()) != 0) {
        dprintfx(D_ALWAYS, "MASTER: cannot write %s: %s\n", path.data(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Called with g_cm_mu held. Without a QvNetProcess nothing is sent.
void notify_schedd(const std::string& cm)
{
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    if (p == nullptr)
        return;
    if (g_schedd_queue == nullptr) {
        int port = ConfigReader::process().getInt("SCHEDD_STREAM_PORT", 9605);
        g_schedd_queue = new MachineStreamQueue(qv_local_hostname(), port, QV_SOCKET_STREAM);
        g_schedd_queue->setReceiverKind(PEER_KIND_SCHEDD);
    }
    g_schedd_queue->enQueue(new CMNotifyOutbound(cm), nullptr);
}

// The identity attached to the thread that runs the command; null when there is none, which both
// commands treat as a refusal.
const PeerIdentity* caller()
{
    if (Thread::origin_thread == nullptr)
        return nullptr;
    Thread* t = Thread::origin_thread->current();
    return t != nullptr ? t->identity : nullptr;
}

// Reads the name both commands carry. False when it cannot be read.
bool read_name(QvStream& s, string& name)
{
    s.decode();
    return s.route(name) && s.skiprecord();
}

// CMtimeout (66): from this machine's schedd only.
class CMtimeoutInbound : public InboundTransAction {
public:
    CMtimeoutInbound(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string name;
        if (!read_name(*stream, name)) {
            dprintfx(D_ALWAYS, "MASTER: CMtimeout: the name could not be read.\n");
            status = 0;
            stream->close_descriptor();
            return;
        }
        const PeerIdentity* who = caller();
        // Both tests are needed: the kind alone would let in the schedd of another machine, the
        // host name alone any other peer on this one.
        if (who == nullptr || who->kind != PEER_KIND_SCHEDD ||
            qv_hostname_compare(who->machine.data(), qv_local_hostname()) != 0) {
            dprintfx(D_ALWAYS, "MASTER: CMtimeout (%s) refused: not from the schedd of this machine (%s).\n",
                     name.data(), who != nullptr ? who->describe().data() : "unknown peer");
            return;
        }
        master_cm_timeout(name.data(), "CMtimeout");
    }
};

// MasterCmChange (204): as CMtimeout, from an administrator; one int back.
class MasterCmChangeInbound : public InboundTransAction {
public:
    MasterCmChangeInbound(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        string name;
        if (!read_name(*stream, name)) {
            status = 0;
            stream->close_descriptor();
            return;
        }
        // 1 says that the caller was allowed, not that a switch took place: master_cm_timeout
        // returns nothing, and a name it ignores is answered with 1 as well.
        int answer = 1;
        if (!isAdministrator(caller())) {
            dprintfx(D_ALWAYS, "MASTER: MasterCmChange (%s) refused: the caller is not an administrator.\n",
                     name.data());
            answer = -3;
        } else {
            master_cm_timeout(name.data(), "MasterCmChange");
        }
        stream->encode();
        if (!stream->route(answer) || !stream->endofrecord(TRUE))
            status = 0;
    }

private:
    static bool isAdministrator(const PeerIdentity* who)
    {
        if (who == nullptr || who->uid == (uid_t)-1)
            return false;
        // Root passes before the password lookup, so it need not be listed in QUORV_ADMIN. For
        // others a failed lookup means refusal.
        if (who->uid == 0)
            return true;
        struct passwd pw;
        char buf[1024];
        if (getpwuid_qv(who->uid, &pw, buf, sizeof buf) != 0)
            return false;
        for (const string& a : ConfigReader::process().getList("QUORV_ADMIN"))
            if (a == pw.pw_name)
                return true;
        return false;
    }
};

}  // namespace

bool master_port_answers(const std::string& machine, int port, int timeout_ms)
{
    return answers(address_of(machine), port, timeout_ms);
}

void master_register_commands()
{
    // The QvNetProcess must exist before this is called; the pointer is used without a test.
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    p->registerCommand(66, "CMtimeout", CommandDriver<CMtimeoutInbound>::run);
    p->registerCommand(QV_CODE_MASTER_CM_CHANGE, "MasterCmChange", CommandDriver<MasterCmChangeInbound>::run);
}

void master_init_cm()
{
    string cm = qv_net_recorded_central_manager();
    // Without a usable record the first configured manager is taken; with none configured
    // g_current stays empty.
    if (cm.empty()) {
        std::vector<string> all = qv_net_configured_central_managers();
        if (!all.empty())
            cm = all.front();
    }
    std::lock_guard<std::mutex> lock(g_cm_mu);
    g_current = cm.data();
    dprintfx(D_ALWAYS, "MASTER: the central manager is %s.\n", g_current.empty() ? "(none)" : g_current.c_str());
}

void master_cm_timeout(const std::string& silent, const char* why)
{
    std::lock_guard<std::mutex> lock(g_cm_mu);
    if (silent != g_current) {
        dprintfx(D_ALWAYS, "MASTER: %s for %s, which is not the current central manager (%s); ignored.\n", why,
                 silent.c_str(), g_current.c_str());
        return;
    }
    std::vector<string> all = qv_net_configured_central_managers();
    int n = static_cast<int>(all.size());
    // Stays -1 when the current manager is no longer among the configured ones; the search below
    // then begins at the first entry.
    int at = -1;
    for (int i = 0; i < n; i++)
        if (silent == all[i].data())
            at = i;
    int port = ConfigReader::process().getInt("CM_PORT", 9614);
    Thread::ControlYield yield;
    for (int k = 1; k <= n; k++) {
        // Adding n keeps the index from going negative and % n wraps it round. With n = 3 and at =
        // 2 the order is 0, 1, 2, and 2 is the silent one, skipped below; with at = -1 it is 0, 1,
        // 2 as well, starting from (-1 + 1 + 3) % 3 = 0.
        std::string next = all[(at + k + n) % n].data();
        if (next == silent)
            continue;
        if (!answers(address_of(next), port, 1000))
            continue;
        // A failed write is logged in write_record and does not hold up the switch.
        write_record(next);
        dprintfx(D_ALWAYS, "MASTER: central manager %s timed out; switching to %s.\n", silent.c_str(), next.c_str());
        g_current = next;
        notify_schedd(next);
        return;
    }
    dprintfx(D_ALWAYS, "MASTER: no other central manager answers; keeping %s.\n", silent.c_str());
}
