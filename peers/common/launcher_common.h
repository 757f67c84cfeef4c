// Pieces shared by the parallel launcher's stand-ins (qvtrl, qvtavo, qvmpichpm): shell
// quoting of task words, the machine file of a step, the launcher's configuration, and the
// descriptor passing to a starter's ".<pid>_pos_sun" socket.
#ifndef PEERS_LAUNCHER_COMMON_H
#define PEERS_LAUNCHER_COMMON_H

#include <string>
#include <vector>

#include "qvapi/net_framework.h"

// A word for /bin/sh: kept as it is when it holds only safe characters, else single-quoted.
std::string launcher_quoted(const std::string& w);

// The host names of the machine file (one per line, empty lines skipped). On failure the
// reason, prefixed by "<prog>: ", is on standard error and the list is empty.
std::vector<std::string> launcher_read_hosts(const char* prog, const char* hostfile);

// Loads the configuration: registers the machines' addresses, points MUNGE at its socket and
// makes this process a client sender, its identity in *id. TAVO_STREAM_PORT (default 9620).
int launcher_setup(QvSenderIdentity* id);

// Connects to the starter's descriptor-passing socket at path, writes the 4-byte command and
// passes one end of a new socket pair; our end, or -1.
int launcher_pass_socket(const std::string& path, int command);

#endif
