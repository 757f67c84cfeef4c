// Fair share at the central-manager stand-in: the fair-share table the schedds feed with
// SendFairShareData (153), the query QueryFairShare (212) and the request FairShare (210).
//
// The table keeps each schedd's report apart (a report of its whole table,
// "globalScheddFairShareHashtable", replaces what that schedd reported before; any other
// table, one step's data, is added to it); the CPU of an entry is the sum over the schedds.
// A schedd's entries are named by the user, or by "group:" and the group name.
//
// 212 is answered to every authenticated caller: -40 while FAIR_SHARE_TOTAL_SHARES or
// FAIR_SHARE_INTERVAL is not above 0, -39 when SCHEDULER_TYPE is set to anything but BACKFILL,
// otherwise one object: every user and group with usage or with a fair_shares value in its
// stanza, allocated shares from that value (the default stanza's when it has none), used
// shares = total shares * the entry's CPU / the CPU of all entries of its kind, CPU decayed
// by half per interval to now.
//
// 210 only for a caller whose MUNGE user is in QUORV_ADMIN (-41 otherwise; nothing changes):
//   save (1): a snapshot of the table in a new file of an existing directory, named by the
//             central manager ("fair_share_snapshot.<time>[.<n>]"), O_EXCL|O_NOFOLLOW, 0600;
//             -38 when it cannot be written.
//   reset (0): without a file the table is cleared and FairShareOrderCmd (155) order 0 goes
//             to every schedd of the configuration; with a file the table is replaced by the
//             snapshot (read up to 16 MiB, parsed strictly: -42 unreadable, -43 malformed,
//             nothing changed) and order 1 with the restored table goes to every schedd.
// Snapshot file: "QUORVANE FAIR SHARE SNAPSHOT 1", the entry count, one line per entry
// "<time stamp> <shares> <used CPU> <name>", then "END"; names 1..1024 printable characters.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "command_driver.h"
#include "fair_share_hashtable.h"
#include "machine.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/names.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/config_reader.h"
#include "qvapi/fair_share.h"
#include "qvapi/fair_share_wire.h"
#include "qvapi/identity.h"
#include "qvapi/net_framework.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "schedds.h"
#include "stream.h"
#include "transaction.h"

namespace {

const char* kWholeTable = "globalScheddFairShareHashtable";
const char* kGroupPrefix = "group:";
const char* kSnapshotHeader = "QUORVANE FAIR SHARE SNAPSHOT 1";
const size_t kMaxSnapshot = 16u << 20;
const size_t kMaxName = 1024;

typedef std::map<std::string, FairShareData> Entries;

// Read from the configuration at each call and not cached, so entries are decayed with the
// interval in force at that moment.
int configInterval()
{
    return ConfigReader::process().getInt("FAIR_SHARE_INTERVAL", 0);
}

// Guards g_bySchedd. It is held for table work only and released before files are written or
// schedds are called, so a slow disk or peer does not hold up incoming reports.
std::mutex g_mu;
std::map<std::string, Entries> g_bySchedd;   // reporting schedd -> its entries

// Builds one table from the reports of all schedds. The caller must hold g_mu, because this walks
// g_bySchedd without taking the lock. The result is a copy, so decaying its entries leaves the
// stored reports as they were.
Entries merged()
{
    Entries all;
    for (const auto& src : g_bySchedd)
        for (const auto& e : src.second) {
            auto it = all.find(e.first);
            if (it == all.end()) {
                all[e.first] = e.second;
            } else {
                FairShareData d = e.second;
                // Two amounts of CPU can be added only when they are stated for the same moment.
                // With stamps 1000 and 4000, both sides are taken to 4000 first and then summed.
                long long t = std::max(it->second.time_stamp, d.time_stamp);
                it->second.decay_to(t, configInterval());
                d.decay_to(t, configInterval());
                it->second.used_cpu += d.used_cpu;
            }
        }
    return all;
}

const PeerIdentity* caller()
{
    if (Thread::origin_thread == nullptr)
        return nullptr;
    Thread* t = Thread::origin_thread->current();
    return t != nullptr ? t->identity : nullptr;
}

// Empty when the caller is not authenticated, has no usable user id or has no passwd entry;
// callerIsAdmin() refuses an empty name.
std::string callerUser()
{
    const PeerIdentity* who = caller();
    if (who == nullptr || !who->authenticated || who->uid == (uid_t)-1)
        return std::string();
    struct passwd pw;
    char buf[1024];
    if (getpwuid_qv(who->uid, &pw, buf, sizeof buf) != 0)
        return std::string();
    return pw.pw_name;
}

// The connection must come from a client as well as from a listed user: a daemon's identity is
// refused even when its user is in QUORV_ADMIN.
bool callerIsAdmin(const std::string& user)
{
    const PeerIdentity* who = caller();
    if (user.empty() || who == nullptr || !PeerIdentity::isClientKind(who->kind))
        return false;
    for (const string& a : ConfigReader::process().getList("QUORV_ADMIN"))
        if (user == a.data())
            return true;
    return false;
}

// -40, -39 or 0.
int fairShareState()
{
    ConfigReader& c = ConfigReader::process();
    // Tested before the scheduler type, so a cluster with fair share off and another scheduler
    // reports that it is off.
    if (c.getInt("FAIR_SHARE_TOTAL_SHARES", 0) <= 0 || c.getInt("FAIR_SHARE_INTERVAL", 0) <= 0)
        return QV_FAIR_SHARE_OFF;
    string type = c.get("SCHEDULER_TYPE", "BACKFILL");
    // Makes the comparison independent of case, so "backfill" counts as BACKFILL.
    type.toUpper();
    if (!(type == "BACKFILL"))
        return QV_FAIR_SHARE_NOT_BACKFILL;
    return 0;
}

int allocatedShares(const std::string& name, bool group)
{
    const char* v = ConfigReader::process().stanzaValue(group ? "group" : "user", name.c_str(), "fair_shares", "0");
    char* end = nullptr;
    long n = strtol(v != nullptr ? v : "0", &end, 10);
    // The whole value must be a positive number below 0x7fffffff. "10" gives 10, while "10x", "-5"
    // and an empty value all give 0, which buildReport() treats as no allocation.
    return (end != nullptr && *end == '\0' && n > 0 && n < 0x7fffffff) ? static_cast<int>(n) : 0;
}

bool listed(const Vector<string>& list, const std::string& name)
{
    for (int i = 0; i < list.size(); i++)
        if (name == const_cast<Vector<string>&>(list)[i].data())
            return true;
    return false;
}

// Collects usage by kind and name, adds those who have shares but no usage, and then turns CPU
// into shares. The caller has already checked that the interval and the total are above 0.
void buildReport(QueryParms& q, FairShareReport& r)
{
    ConfigReader& c = ConfigReader::process();
    long long now = static_cast<long long>(time(nullptr));
    int interval = c.getInt("FAIR_SHARE_INTERVAL", 0);
    r.now = now;
    r.total_shares = c.getInt("FAIR_SHARE_TOTAL_SHARES", 0);
    r.interval = interval;
    // name -> (group?, cpu)
    std::map<std::pair<int, std::string>, double> cpu;
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (auto& e : merged()) {
            FairShareData d = e.second;
            d.decay_to(now, interval);
            // The prefix becomes the first half of the key, so "group:staff" is stored as (1,
            // "staff") and stays apart from a user called staff. Users have kind 0 and so come
            // before groups in the report.
            bool group = e.first.compare(0, strlen(kGroupPrefix), kGroupPrefix) == 0;
            std::string name = group ? e.first.substr(strlen(kGroupPrefix)) : e.first;
            cpu[{group ? 1 : 0, name}] += d.used_cpu;
        }
    }
    for (int kind = 0; kind < 2; kind++)
        for (const string& n : c.stanzaNames(kind ? "group" : "user"))
            if (allocatedShares(n.data(), kind == 1) > 0)
                cpu.emplace(std::make_pair(kind, std::string(n.data())), 0.0);
    // The sums are taken over all entries before the query's filter is applied, so a user's used
    // shares are the same whether one user or everybody is asked for.
    double sum[2] = {0, 0};
    for (const auto& e : cpu)
        sum[e.first.first] += e.second;
    // A query that sets neither the user nor the group flag is treated as a query for everything.
    bool all = (q.flags & QUERY_ALL) != 0 || (q.flags & (QUERY_USER | QUERY_GROUP)) == 0;
    for (const auto& e : cpu) {
        int kind = e.first.first;
        const std::string& name = e.first.second;
        if (!all && !(kind == 0 && (q.flags & QUERY_USER) && listed(q.lists[0], name)) &&
            !(kind == 1 && (q.flags & QUERY_GROUP) && listed(q.lists[1], name)))
            continue;
        FairShareReportEntry out;
        out.name = name.c_str();
        out.type = kind;
        out.allocated = allocatedShares(name, kind == 1);
        // With 100 total shares, an entry with 30 of its kind's 120 CPU gets 100 * 30 / 120 = 25.
        // Each value is rounded by itself, so the column need not add up to the total. A kind
        // without usage gets 0 instead of a division by zero.
        out.used = sum[kind] > 0 ? static_cast<int>(std::lround(r.total_shares * e.second / sum[kind])) : 0;
        r.entries.push_back(out);
    }
    // A query for everything yields its object even when it has no entries; a filtered query that
    // matches nobody yields none.
    r.objects = (all || !r.entries.empty()) ? 1 : 0;
}

int replyInt(QvStream& s, int v)
{
    s.encode();
    return s.route(v) && s.endofrecord(TRUE);
}

// ---- the snapshot file ----

std::string formatSnapshot(const Entries& all)
{
    std::string out = std::string(kSnapshotHeader) + "\n" + std::to_string(all.size()) + "\n";
    // Large enough for the longest numbers: 20 characters for the time stamp, 11 for the shares,
    // 24 for the CPU, three spaces and the ending null make 59. The name has no such bound and is
    // appended outside this buffer.
    char line[64];
    for (const auto& e : all) {
        // Seventeen significant digits bring a double back exactly, so saving and restoring does
        // not shift the CPU values.
        snprintf(line, sizeof line, "%lld %d %.17g ", e.second.time_stamp, e.second.shares, e.second.used_cpu);
        out += line + e.first + "\n";
    }
    return out + "END\n";
}

// Stricter than strtoll, which would also take leading blanks, a plus sign and trailing text. v
// may have been written even when the result is false.
bool parseLong(const std::string& s, long long lo, long long hi, long long& v)
{
    if (s.empty() || s.size() > 19)
        return false;
    size_t i = (s[0] == '-') ? 1 : 0;
    if (i == s.size())
        return false;
    for (; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    // Nineteen digits can still exceed a long long, whose largest value is 9223372036854775807, so
    // the length test alone does not rule out overflow.
    errno = 0;
    v = strtoll(s.c_str(), nullptr, 10);
    return errno == 0 && v >= lo && v <= hi;
}

// Applied both to names that schedds report and to names read from a snapshot, so a name accepted
// into the table can be restored later. A line break, which would split a snapshot entry, is among
// the characters it refuses.
bool validName(const std::string& n)
{
    if (n.empty() || n.size() > kMaxName)
        return false;
    for (unsigned char ch : n)
        if (ch <= 0x20 || ch > 0x7e)
            return false;
    return true;
}

// Parses the whole text; false with the reason when it is not a snapshot.
bool parseSnapshot(const std::string& text, Entries& out, std::string& why)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            why = "the last line is not ended";
            return false;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    // The size test comes first because the header, count and END tests read lines[0], lines[1]
    // and the last line. An empty file has no lines and fails here.
    if (lines.size() < 3 || lines[0] != kSnapshotHeader) {
        why = "it does not begin with the snapshot header";
        return false;
    }
    long long count = 0;
    // The three extra lines are the header, the count and END, so a count of 2 needs exactly 5
    // lines. This also keeps the index i + 2 in the loop below within range.
    if (!parseLong(lines[1], 0, 1 << 20, count) || lines.size() != static_cast<size_t>(count) + 3 ||
        lines.back() != "END") {
        why = "its entry count does not match its entries";
        return false;
    }
    for (long long i = 0; i < count; i++) {
        const std::string& l = lines[static_cast<size_t>(i) + 2];
        // A missing space is passed on: when a is npos, b and c become npos too, so testing c
        // covers all three. In "900 5 12.5 group:staff" they are 3, 5 and 10, and the name starts
        // at 11. A fourth space would fall into the name, where validName() refuses it.
        size_t a = l.find(' ');
        size_t b = a == std::string::npos ? a : l.find(' ', a + 1);
        size_t c = b == std::string::npos ? b : l.find(' ', b + 1);
        long long stamp = 0, shares = 0;
        if (c == std::string::npos || !parseLong(l.substr(0, a), 0, 1LL << 40, stamp) ||
            !parseLong(l.substr(a + 1, b - a - 1), -0x7fffffffLL, 0x7fffffffLL, shares)) {
            why = "line " + std::to_string(i + 3) + " is not an entry";
            return false;
        }
        std::string cpuText = l.substr(b + 1, c - b - 1);
        char* end = nullptr;
        errno = 0;
        // Empty text skips strtod and leaves end null, which the test below refuses. That test
        // also drops infinities and NaN, which strtod accepts, and a name seen before, which would
        // otherwise replace the earlier entry without notice.
        double cpu = cpuText.empty() ? -1 : strtod(cpuText.c_str(), &end);
        std::string name = l.substr(c + 1);
        if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(cpu) || cpu < 0 || !validName(name) ||
            out.count(name) != 0) {
            why = "line " + std::to_string(i + 3) + " is not an entry";
            return false;
        }
        out[name] = FairShareData(name.c_str(), static_cast<int>(shares), cpu, stamp);
    }
    return true;
}

// 0, or -42 with the reason.
int readSnapshot(const std::string& path, std::string& text, std::string& why)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from waiting on a FIFO with no writer. The type is then checked on the open descriptor, so
    // it is the file being read that was checked and not a later one of the same name.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = std::string("cannot read the file ") + path + ": " + (fd < 0 ? strerror(errno) : "not a regular file");
        if (fd >= 0)
            close(fd);
        return QV_FAIR_SHARE_UNREADABLE;
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxSnapshot) {
        close(fd);
        why = "the file " + path + " is larger than 16 MiB";
        return QV_FAIR_SHARE_BAD_FILE;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = std::string("cannot read the file ") + path + ": " + strerror(errno);
            close(fd);
            return QV_FAIR_SHARE_UNREADABLE;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        // Checked again while reading because the file can grow after fstat. The text can pass the
        // limit by at most one buffer of 64 KiB before reading stops.
        if (text.size() > kMaxSnapshot) {
            close(fd);
            why = "the file " + path + " is larger than 16 MiB";
            return QV_FAIR_SHARE_BAD_FILE;
        }
    }
    close(fd);
    return 0;
}

// 0 with the file's path, or -38 with the reason.
int writeSnapshot(const std::string& dir, const std::string& text, std::string& result)
{
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        result = "cannot open the directory " + dir + ": " + strerror(errno);
        return QV_FAIR_SHARE_CANNOT_WRITE;
    }
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tmv);
    std::string name;
    int fd = -1;
    // Only a name already taken leads to another try; other errors end the loop at once. A second
    // save within the same second gets the suffix ".1", and after ".99" the save fails.
    for (int n = 0; n < 100 && fd < 0; n++) {
        name = std::string("fair_share_snapshot.") + stamp + (n > 0 ? "." + std::to_string(n) : "");
        // Created relative to the open directory, so the file lands in the directory that was
        // opened even if its path is renamed meanwhile.
        fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    std::string path = dir + (dir.back() == '/' ? "" : "/") + name;
    if (fd < 0) {
        result = "cannot create a file in " + dir + ": " + strerror(errno);
        close(dfd);
        return QV_FAIR_SHARE_CANNOT_WRITE;
    }
    // The mode given to openat is reduced by the process's umask; this sets it to exactly 0600.
    fchmod(fd, 0600);
    size_t done = 0;
    bool ok = true;
    // write may take only part of the text, so the loop goes on from done. A result of 0 counts as
    // a failure, which keeps the loop from running for ever.
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    int err = errno;
    // close stands first in the expression so that it runs even when ok is already false. Its own
    // failure counts too, as a write error may be reported only then.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        // Removes the partial file, so a failed save leaves no snapshot that would later be
        // refused. It needs dfd, which is therefore closed after it.
        unlinkat(dfd, name.c_str(), 0);
        result = "cannot write the file " + path + ": " + strerror(err);
        close(dfd);
        return QV_FAIR_SHARE_CANNOT_WRITE;
    }
    close(dfd);
    result = "The fair share data has been saved in the file " + path + ".";
    return 0;
}

// ---- FairShareOrderCmd (155) to the schedds ----

void sendOrder(int order, const Entries* restore)
{
    const unsigned int flag = negotiator_to_schedd(QV_FAIR_SHARE_ORDER_CODE);
    for (const string& n : negotiator_schedd_machines()) {
        Thread::ControlYield yield;
        QvConnection conn;
        int answer = -1;
        bool sent = false;
        if (negotiator_connect_schedd(n, conn, 5, 60) && conn.writeHeader(QV_FAIR_SHARE_ORDER_CODE, flag)) {
            QvStream& s = *conn.stream();
            s.encode();
            int o = order;
            sent = s.route(o);
            if (sent && order == 1) {
                FairShareHashtable table("NegotiatorFairShareRestore");
                table.lock_for_write("sendOrder");
                // The table is built anew for each schedd from copies of the entries, so restore
                // itself stays unchanged throughout the loop.
                for (const auto& e : *restore)
                    table.do_insert(string(e.first.c_str()), new FairShareData(e.second), "sendOrder");
                table.release_lock("sendOrder");
                string name = table.name;
                sent = s.route(name) && table.route(s, "sendOrder");
            }
            sent = sent && s.endofrecord(TRUE);
            if (sent) {
                s.decode();
                // The answer goes back to -1 when the reply cannot be read, so the log shows the
                // order as sent with answer -1.
                if (!s.route(answer))
                    answer = -1;
                s.skiprecord();
            }
        }
        conn.close();
        dprintfx(D_ALWAYS, "NEGOTIATOR: sent FairShareOrderCmd (155) order %d to schedd %s: %s %d.\n", order,
                 n.data(), sent ? "answer" : "not sent", answer);
    }
}

// ---- the inbound commands ----

class QueryFairShare : public InboundTransAction {
public:
    QueryFairShare(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~QueryFairShare() override {}

    void do_command() override
    {
        QvStream& s = *stream;
        QueryParms* q = new QueryParms;
        // This reference keeps q in place until the log line below has read its flags; rel_ref at
        // the end is its counterpart.
        q->get_ref("QueryFairShare");
        Element* target = q;
        s.decode();
        status = Element::route_decode(s, target) && s.skiprecord();
        int rc = 0;
        FairShareReport r;
        if (status) {
            rc = fairShareState();
            if (rc == 0)
                buildReport(*q, r);
            s.encode();
            // The report follows only a code of 0. For any other code the record ends right after
            // the code, so the reader must look at it before it expects a report.
            status = s.route(rc) && (rc != 0 || qv_route_fair_share_report(s, r)) && s.endofrecord(TRUE);
        }
        dprintfx(D_ALWAYS, "NEGOTIATOR: received QueryFairShare (212) from %s: flags %d, %d, %d entries.\n",
                 callerUser().c_str(), q->flags, rc, static_cast<int>(r.entries.size()));
        q->rel_ref("QueryFairShare");
    }
};

class FairShareRequestCommand : public InboundTransAction {
public:
    FairShareRequestCommand(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    ~FairShareRequestCommand() override {}

    void do_command() override
    {
        QvStream& s = *stream;
        FairShareRequest r;
        s.decode();
        status = qv_route_fair_share_request(s, r) && s.skiprecord();
        if (!status) {
            dprintfx(D_ALWAYS, "NEGOTIATOR: received FairShare (210): the request did not decode.\n");
            return;
        }
        std::string user = callerUser();
        std::string report;
        int rc = run(r, user, report);
        s.encode();
        string text(report.c_str());
        status = s.route(rc) && s.route(text) && s.endofrecord(TRUE);
        dprintfx(D_ALWAYS, "NEGOTIATOR: received FairShare (210) operation %d from %s: %d %s\n", r.operation,
                 user.empty() ? "(unknown)" : user.c_str(), rc, report.c_str());
    }

private:
    // The administrator check comes before all others, so a refused caller changes nothing and
    // learns nothing of the fair share state. The return value becomes the reply code and report
    // its text, which stays empty after a successful reset.
    static int run(const FairShareRequest& r, const std::string& user, std::string& report)
    {
        if (!callerIsAdmin(user)) {
            report = "The fair share request was refused: " + (user.empty() ? std::string("the caller") : user) +
                     " is not a Quorvane administrator.";
            return QV_FAIR_SHARE_NOT_ADMIN;
        }
        int state = fairShareState();
        // Only the off state ends the request here. A scheduler other than BACKFILL, which the
        // query reports as an error, stops neither a save nor a reset.
        if (state == QV_FAIR_SHARE_OFF) {
            report = "Fair share scheduling is not enabled on the central manager.";
            return state;
        }
        if (r.operation == QV_FAIR_SHARE_SAVE) {
            // The path is opened by the central manager, whose working directory is not the
            // caller's, so a relative name would mean another place.
            if (r.savedir.empty() || r.savedir.data()[0] != '/') {
                report = std::string("The directory \"") + r.savedir.data() + "\" is not a full path name.";
                return QV_FAIR_SHARE_CANNOT_WRITE;
            }
            std::string text;
            {
                std::lock_guard<std::mutex> g(g_mu);
                text = formatSnapshot(merged());
            }
            return writeSnapshot(r.savedir.data(), text, report);
        }
        if (r.operation != QV_FAIR_SHARE_RESET) {
            report = "Unknown fair share operation " + std::to_string(r.operation) + ".";
            return QV_API_BAD_ARGUMENT;
        }
        if (r.savedfile.empty()) {
            {
                std::lock_guard<std::mutex> g(g_mu);
                g_bySchedd.clear();
            }
            // Sent after the lock is released: schedds may report new data while the orders go
            // out, and storing it needs g_mu.
            sendOrder(0, nullptr);
            return 0;
        }
        std::string text, why;
        // The file is read and parsed in full before the table is touched, so a bad snapshot
        // leaves both the table and the schedds as they were.
        int rc = readSnapshot(r.savedfile.data(), text, why);
        Entries restored;
        if (rc == 0 && !parseSnapshot(text, restored, why))
            rc = QV_FAIR_SHARE_BAD_FILE;
        if (rc != 0) {
            report = std::string("The fair share data cannot be restored from ") + r.savedfile.data() + ": " + why +
                     ".";
            return rc;
        }
        {
            std::lock_guard<std::mutex> g(g_mu);
            // A snapshot holds the sums over all schedds. The separate reports must go before it
            // is stored as a single source, or merged() would count their usage twice.
            g_bySchedd.clear();
            g_bySchedd[""] = restored;
        }
        sendOrder(1, &restored);
        return 0;
    }
};

}  // namespace

// SendFairShareData (153) from a schedd: the table name and the table, each entry logged
// ("NEGOTIATOR: fair-share entry from <schedd>: <entry>."); answered with the interval in
// force here (0: fair share off), or with NEGOTIATOR_FAIR_SHARE_ANSWER when that is set (tests).
int negotiator_fair_share_data(QvStream& s, const std::string& schedd, std::string& detail)
{
    s.decode();
    string name;
    FairShareHashtable table("NegotiatorFairShareData");
    int ok = s.route(name) && table.route(s, "negotiator_fair_share_data") && s.skiprecord();
    // Nothing is stored and no answer is sent when the record does not decode.
    if (!ok)
        return 0;
    detail = std::string(" table ") + name.data() + " entries " + std::to_string(table.entries());
    for (const string& k : table.keys()) {
        string text;
        dprintfx(D_ALWAYS, "NEGOTIATOR: fair-share entry from %s: %s.\n", schedd.c_str(),
                 table.do_find(k)->to_string(text).data());
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        Entries& mine = g_bySchedd[schedd];
        // Say a schedd's whole table gives a user 50 CPU and a step's table with the same time
        // stamp adds 10: the entry is then 60. If the next whole table says 58, it becomes 58,
        // because the earlier amounts are dropped first.
        if (name == kWholeTable)
            mine.clear();
        for (const string& k : table.keys()) {
            FairShareData* d = table.do_find(k);
            // Entries with unusable names are passed over one by one; the rest of the report is
            // still stored.
            if (d == nullptr || !validName(d->name.data()))
                continue;
            auto it = mine.find(d->name.data());
            if (it == mine.end()) {
                mine[d->name.data()] = *d;
            } else {
                // The stored amount is taken to the report's time stamp before the new CPU is
                // added, as merged() does between schedds.
                it->second.decay_to(d->time_stamp, configInterval());
                it->second.used_cpu += d->used_cpu;
            }
        }
    }
    ConfigReader& c = ConfigReader::process();
    return replyInt(s, c.getInt("NEGOTIATOR_FAIR_SHARE_ANSWER", c.getInt("FAIR_SHARE_INTERVAL", 0)));
}

int negotiator_query_fair_share(QvStream& s, Machine* m, void* data)
{
    return CommandDriver<QueryFairShare>::run(s, m, data);
}

int negotiator_fair_share_request(QvStream& s, Machine* m, void* data)
{
    return CommandDriver<FairShareRequestCommand>::run(s, m, data);
}
