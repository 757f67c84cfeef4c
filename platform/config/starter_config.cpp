// The starter's configuration entries and its configuration record.
#include "qvapi/starter_config.h"

#include "qvapi/config_reader.h"

// Fills the starter's settings from the process-wide ConfigReader, with a fallback for most
// keywords; the machine argument is ignored.
QvStarterSettings qv_machine_starter_settings(QvMachine*)
{
    ConfigReader& c = ConfigReader::process();
    QvStarterSettings s;
    s.log = c.get("STARTER_LOG", "");
    s.debug = c.get("STARTER_DEBUG", "");
    // The product is 67108864, which fits a 32-bit int.
    s.max_log = c.getInt("MAX_STARTER_LOG", 64 * 1024 * 1024);
    s.log_buffer = c.getInt("STARTER_LOG_BUFFER", 0);
    s.trunc_on_open = c.getBool("TRUNC_STARTER_LOG_ON_OPEN", false) ? 1 : 0;
    s.comm = c.get("COMM", "");
    s.polling_frequency = c.getInt("POLLING_FEQUENCY", 0);
    s.admins = c.getList("QUORV_ADMIN");
    s.user = c.get("QUORV_USER", "");
    return s;
}

// Uses no state of this object: the shared reader decides, and its answer becomes 1 or 0.
int QvConfigStart::isUptoDate()
{
    return ConfigReader::process().isUptoDate() ? 1 : 0;
}
