// The startd's own data in its MachineUpdate.
#include "machine_report.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "qvapi/config_reader.h"
#include "qvapi/machine_status_wire.h"
#include "stream.h"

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
    int version = 1;
    return s.route(version) && qv_route_startd_report(s, r);
}
