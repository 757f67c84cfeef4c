// The startd's own data in its MachineUpdate.
#include "machine_report.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "drain_control.h"
#include "qvapi/base/names.h"
#include "qvapi/config_reader.h"
#include "qvapi/machine_status_wire.h"
#include "real_mode.h"
#include "stream.h"

namespace {

// The first bytes of a /proc or /sys file (at most 64 KiB), "" when it cannot be read.
std::string readSmall(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string out;
    char buf[4096];
    // Files in /proc commonly report a size of 0, so the content is read until end of file instead
    // of being sized first. A read error ends the loop too and keeps what has already arrived.
    while (out.size() < 65536) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// The number after "key" at the start of a line of text, 0 when there is none.
long long field(const std::string& text, const char* key)
{
    size_t len = strlen(key);
    size_t at = 0;
    while (at < text.size()) {
        // The key must be followed by ':' or ' ', so "pgscan_direct" does not match the line
        // "pgscan_direct_throttle 7". For "MemTotal:   16384000 kB" the separator and the blanks
        // are skipped and atoll stops at " kB", giving 16384000.
        if (text.compare(at, len, key) == 0 && at + len < text.size() &&
            (text[at + len] == ':' || text[at + len] == ' '))
            return atoll(text.c_str() + at + len + 1 + strspn(text.c_str() + at + len + 1, " \t:"));
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return 0;
}

// Drops the newline that ends a /sys value, so the result can be compared directly; empty or blank
// text gives "".
std::string firstWord(const std::string& text)
{
    size_t a = 0;
    while (a < text.size() && isspace(static_cast<unsigned char>(text[a])))
        a++;
    size_t b = a;
    while (b < text.size() && !isspace(static_cast<unsigned char>(text[b])))
        b++;
    return text.substr(a, b - a);
}

// When this startd read its configuration and entered its state.
time_t startedAt()
{
    // The clock is read on the first call only, so later reports repeat the same time.
    static time_t at = time(nullptr);
    return at;
}

void fillLongData(StartdReportWire& r)
{
    std::string mem = readSmall("/proc/meminfo");
    // /proc/meminfo counts in kB, so dividing by 1024 gives MB: 16384000 becomes 16000. A missing
    // line gives 0.
    r.total_memory = field(mem, "MemTotal") / 1024;
    r.free_real_memory = field(mem, "MemAvailable") / 1024;
    // This one goes the other way, from kB to bytes: 2048 becomes 2097152.
    r.large_page_size = field(mem, "Hugepagesize") * 1024;
    r.large_pages = field(mem, "HugePages_Total");
    r.large_pages_free = field(mem, "HugePages_Free");
    std::string vm = readSmall("/proc/vmstat");
    r.pages_freed = field(vm, "pgfree");
    // Pages scanned by the background reclaimer and by allocating processes are separate counters;
    // the report carries their sum.
    r.pages_scanned = field(vm, "pgscan_kswapd") + field(vm, "pgscan_direct");
    r.pages_paged_in = field(vm, "pgpgin");
    r.pages_paged_out = field(vm, "pgpgout");
    std::string smt = firstWord(readSmall("/sys/devices/system/cpu/smt/control"));
    // 2 covers everything else, including "forceoff", "notsupported" and a file that cannot be
    // read.
    r.smt = smt == "on" ? 1 : smt == "off" ? 0 : 2;
    std::string governor = firstWord(readSmall("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"));
    r.power_policy = governor.empty() ? "off" : governor.c_str();
    std::string mode = firstWord(readSmall("/sys/devices/system/cpu/cpu0/cpufreq/energy_performance_preference"));
    r.power_mode = mode.empty() ? "unknown" : mode.c_str();
    const char* tmp = getenv("TMPDIR");
    struct statvfs fs;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so the result
    // is KiB: 1000000 blocks of 4096 bytes give 4000000. If the call fails the field keeps its
    // initial value.
    if (statvfs(tmp != nullptr && *tmp ? tmp : "/tmp", &fs) == 0)
        r.tmp_free = static_cast<long long>(fs.f_bavail * fs.f_frsize / 1024);
    // The run classes of this machine's stanza, with the starters running steps of each.
    ConfigReader& c = ConfigReader::process();
    const ConfigStanza* st = c.findStanza("machine", qv_local_hostname());
    if (st != nullptr)
        for (const string& w : st->getList("class")) {
            // Classes beyond the limit are left out of the report, in stanza order.
            if (r.classes.size() >= QV_STATUS_MAX_ITEMS)
                break;
            std::string t(w.data());
            ClassStatusWire cls;
            // An entry may carry its starter count in brackets: "small(4)" gives the name "small"
            // and 4 initiators, plain "small" gives 1. The bracket has to be cut off before the
            // two lookups below, which go by the bare name.
            cls.initiators = 1;
            size_t open = t.find('(');
            if (open != std::string::npos) {
                cls.initiators = atoi(t.c_str() + open + 1);
                t = t.substr(0, open);
            }
            cls.name = t.c_str();
            cls.used = real_running_in_class(t.c_str());
            cls.drained = startd_class_drained(t) ? 1 : 0;
            r.classes.push_back(cls);
        }
    r.config_time = static_cast<long long>(startedAt());
    r.state_time = static_cast<long long>(startedAt());
}

}  // namespace

// Collects everything into a local record first and writes it at the end. A source that fails
// leaves an initial or fallback value in its field, and the report is still sent.
int startd_route_report(NetStream& s)
{
    StartdReportWire r;
    struct utsname u;
    if (uname(&u) == 0) {
        r.architecture = u.machine;
        // "Linux" and the kernel's major number: "Linux6" for 6.1.0.
        r.opsys = (std::string("Linux") + std::to_string(atoi(u.release))).c_str();
    }
    struct sysinfo si;
    if (sysinfo(&si) == 0) {
        // sysinfo counts memory in units of mem_unit bytes; a unit of 0 is taken as 1, so the
        // figures are then plain bytes. Swap is reported in KiB, physical memory in MiB.
        unsigned long long unit = si.mem_unit != 0 ? si.mem_unit : 1;
        r.free_swap = static_cast<long long>(si.freeswap * unit / 1024);
        r.physical_memory = static_cast<long long>(si.totalram * unit / (1024 * 1024));
    }
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        r.load_average = load[0];
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    r.cpus = n > 0 ? static_cast<int>(n) : 1;
    ConfigReader& c = ConfigReader::process();
    r.custom_metric = c.getInt("CUSTOM_METRIC", 0);
    string execute = c.get("EXECUTE", "/tmp");
    struct statvfs fs;
    if (statvfs(execute.data(), &fs) == 0)
        r.free_disk = static_cast<long long>(fs.f_bavail * fs.f_frsize / 1024);
    fillLongData(r);
    // Free starters are the stanza's maximum less those running.
    const ConfigStanza* st = c.findStanza("machine", qv_local_hostname());
    int max = st != nullptr ? st->getInt("max_starters", 1) : 1;
    int running = real_running_starters();
    // With max_starters 4, three running starters give "Running" and four give "Busy"; with none
    // the record's initial state stands.
    if (running > 0)
        r.state = running >= max ? "Busy" : "Running";
    // Comes after the load-based state so that it wins: a drained startd with running steps
    // reports "Drain", not "Running". Drained classes alone do not change the state.
    std::string drain = startd_drain_state();
    if (!drain.empty())
        r.state = drain.c_str();
    int version = 2;
    return s.route(version) && qv_route_startd_report(s, r);
}
