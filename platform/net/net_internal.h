// Private helpers of the framework, the dispatcher and the queues.
#ifndef QV_PLATFORM_NET_INTERNAL_H
#define QV_PLATFORM_NET_INTERNAL_H

#include <vector>

#include "qvapi/base/string.h"

class NetProcess;
class ListenInfo;
class Machine;
class QvMachine;
class QvConfig;

// ---- configuration (config_glue.cpp) ----
// The configured address of the machine stanza matching name ("" when none).
string qv_net_configured_address(const string& machine);
// Registers every machine stanza's name, address and aliases with the name service.
void qv_net_register_config_names();
// The first machine with central_manager = true, in file order ("" when none).
string qv_net_configured_central_manager();
// The machine stanza matching name: its name and address. False when none.
bool qv_net_config_machine(const string& name, string& stanza, string& address);
// The machine stanza whose address is address. False when none.
bool qv_net_config_machine_by_address(const string& address, string& stanza);
// Names of all machine stanzas (without "default").
std::vector<string> qv_net_config_machine_names();

// ---- machine registry (machine_glue.cpp) ----
QvMachine* qv_net_local_machine();
QvMachine* qv_net_qvmachine(const string& name);
string qv_net_machine_name(Machine* m);
string qv_net_qvmachine_name(QvMachine* m);
void qv_net_set_last_version(Machine* m, int level);
int qv_net_qvmachine_last_version(QvMachine* m);   // 0 when never heard
void qv_net_count(QvMachine* m, int type);
Machine* qv_net_as_machine(QvMachine* m);

// ---- connections (trans_header.cpp) ----
class FileDesc;
// The same connection as a descriptor that gives the control token up while it waits
// (fd is consumed).
FileDesc* qv_net_yielding(FileDesc* fd);

// ---- framework (net_process.cpp) ----
int qv_sender_identity_kind();
void qv_net_stop_listener(ListenInfo* info);
void qv_net_connection_done(NetProcess* p);

#endif
