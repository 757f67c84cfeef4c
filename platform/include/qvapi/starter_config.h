// What the starter reads of the configuration: the local machine record's starter entries
// and the configuration record it allocates (QvConfigStart).
//
// Keywords (merged global and local file):
//   STARTER_LOG                path of the starter log ("" = no log file)
//   STARTER_DEBUG              debug class names
//   MAX_STARTER_LOG            bytes before the log is rotated (default 64 MiB)
//   STARTER_LOG_BUFFER         bytes of the in-memory log buffer (default 0)
//   TRUNC_STARTER_LOG_ON_OPEN  true: the log is emptied when opened
//   COMM                       the communication directory shared with the startd
//   POLLING_FEQUENCY           seconds between orphan checks (0: not valid)
//   QUORV_ADMIN                the administrators (blank-separated names)
//   QUORV_USER                 the daemon account
#ifndef QVAPI_STARTER_CONFIG_H
#define QVAPI_STARTER_CONFIG_H

#include <vector>

#include "qv_config.h"
#include "qvapi/base/string.h"

class QvMachine;

struct QvStarterSettings {
    string log;
    string debug;
    int max_log = 64 * 1024 * 1024;
    int log_buffer = 0;
    int trunc_on_open = 0;
    string comm;
    int polling_frequency = 0;
    std::vector<string> admins;
    string user;
};

// The starter entries of machine m (the local machine) from the configuration now loaded.
QvStarterSettings qv_machine_starter_settings(QvMachine* m);

// The starter's configuration record: a QvConfig with one word of its own (0 at creation)
// whose isUptoDate tells whether the configuration files are unchanged since they were read.
class QvConfigStart : public QvConfig {
public:
    QvConfigStart() : start_word(0) {}
    ~QvConfigStart() override {}
    int isUptoDate() override;
    int start_word;
};

#endif
