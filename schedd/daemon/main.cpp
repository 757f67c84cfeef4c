// Quorv_schedd: one QmDaemon driven by the framework.
#include <unistd.h>

#include "qm_daemon.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/config_reader.h"

namespace {

// The daemon object logs while it is built (the fair-share table announces itself), before
// the framework opens the log. Open the configured schedd log with its debug classes now, so
// those lines reach the same file; the framework's own log set-up replaces this printer.
void open_start_log()
{
    ConfigReader& c = ConfigReader::process();
    if (!c.isLoaded() && !c.load())
        return;
    string file = c.get("SCHEDD_LOG", "");
    if (file.empty())
        return;
    qv_mask_t mask = D_ALWAYS | dprintf_parse_flags(c.get("SCHEDD_DEBUG", "").data());
    QvLogFile* log = new QvLogFile(file.data(), c.getInt("MAX_SCHEDD_LOG", 64 * 1024 * 1024),
                                   c.getBool("TRUNC_SCHEDD_LOG_ON_OPEN", false) ? 1 : 0);
    Printer::setDefPrinter(new QvPrinter(log, mask));
}

}  // namespace

int main(int argc, char** argv)
{
    open_start_log();
    QmDaemon* daemon = new QmDaemon(1);
    daemon->main(argc, argv);
    // Once the shutdown path has begun, it ends the process itself.
    while (daemon->shuttingDown != 0)
        pause();
    delete daemon;
    return 0;
}
