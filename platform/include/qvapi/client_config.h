// What the graphical client reads of the configuration: the login name, the recorded central
// manager, the stanza trees and the cluster settings, all from the process-wide reader that
// config() loaded.
#ifndef QVAPI_CLIENT_CONFIG_H
#define QVAPI_CLIENT_CONFIG_H

#include <vector>

#include "qvapi/base/string.h"

class BTree;
class ConfigStanza;

// The login name of the real user ("" when it has no password entry).
string get_userid();

// The host recorded in the central-manager record file (its first line, blanks trimmed), as
// a malloc'd copy, or null when the file cannot be read or is empty.
char* read_cm_rec(const char* file);

// The stanzas of one type (QvStanzaType, "default" included) in file order, as a tree of
// const ConfigStanza* walked with BT_Path::locate_first/locate_next. The caller deletes the
// tree; the stanzas belong to the reader. Null when no configuration is loaded.
BTree* select_tree(int stanzaType);
// The stanza named name of that type, or null.
const ConfigStanza* find_stanza(const char* name, int stanzaType);

// The user's default group: the user stanza's default_group, else the default user
// stanza's, else "". 0 when a value was found, -1 otherwise.
int get_user_group(const char* user, string& group);

// The cluster settings the graphical client uses.
struct QvClientCluster {
    std::vector<string> central_managers;   // central_manager = true first, then the alt ones
    int cm_port = 9614;                     // CM_PORT
    string master;                          // MASTER
    string scheduler_type;                  // "GANG", "BACKFILL", "API" or "QV_DEFAULT"
    int resource_use_report = 1;            // RESOURCE_USE_REPORT (false turns it off)
    int consumable_cpus_mode = 0;           // CONSUMABLE_CPUS_MODE (0, 1 or 2)
    string security_mechanism;              // SECURITY_MECHANISM
    int dce_enabled = 0;                    // DCE_ENABLEMENT
    string cm_record_file;                  // <CM_RECORD_DIR>/Quorv_CM, "" without the keyword
    std::vector<string> machines;           // machine stanzas in file order (no "default")
    std::vector<string> schedd_hosts;       // those with schedd_host = true
    std::vector<string> machine_resources;  // names of the machines' "resources" values
    std::vector<string> floating_resources; // names of FLOATING_RESOURCES
    std::vector<string> administrators;     // QUORV_ADMIN
};
// Null-free copy of the settings; false when no configuration is loaded.
bool qv_client_cluster(QvClientCluster& out);

#endif
