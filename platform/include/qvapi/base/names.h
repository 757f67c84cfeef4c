// Host name service: the local host name, full names, and the machine addresses the
// configuration registers before the resolver is asked.
#ifndef QVAPI_BASE_NAMES_H
#define QVAPI_BASE_NAMES_H

#include "qvapi/base/string.h"

// The local host name: the environment variable QUORV_HOSTNAME when set (several simulated
// machines on one host), otherwise gethostname() completed to its full name.
extern char OfficialHostname[256];
const char* qv_local_hostname();  // fills OfficialHostname on first use and returns it
void qv_names_refresh();          // read QUORV_HOSTNAME / gethostname again

// Registry of machine names from the administration file, asked before getaddrinfo.
// address may be null or empty (then the name is resolved by the system); aliases is a
// blank- or comma-separated list of other names of the same machine.
void qv_names_register(const char* name, const char* address, const char* aliases);
void qv_names_clear();

// Resolve name: registered names and aliases first, then getaddrinfo (AI_CANONNAME).
// official gets the full name, address the first IPv4 (else IPv6) address text.
// 0 on success, -1 when the name is unknown (official = name, address empty).
int qv_names_resolve(const char* name, string& official, string& address);

// Complete name to its full (official) name; unchanged when it cannot be resolved.
void formFullHostname(string& name);
string formFullHostname(const char* name);
// Normalise a host name: blanks and a trailing '.' removed, lower case, completed.
void adjustHostName(string& name);

// 0 when a and b name the same machine (case-insensitive; after completion, or equal
// first components when one of them has no domain); nonzero otherwise.
int qv_hostname_compare(const char* a, const char* b);

#endif
