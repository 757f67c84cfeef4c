// The machine objects of the procedural client API (query type MACHINES): api.cpp hands the
// query over to these functions, which ask the central manager through QvQueryMachines.
#ifndef QV_CLIENT_MACHINE_OBJECTS_H
#define QV_CLIENT_MACHINE_OBJECTS_H

#include <cstddef>
#include <vector>

#include "qvapi/base/string.h"

struct MachineSet;

// Asks the central manager (host, or the configured ones in order) for all machines
// (hosts empty) or the machines named. 0 with *out set (possibly empty), else a QV_API_* code
// or the central manager's negative answer.
int qv_machine_objects_fetch(const char* host, const std::vector<string>& hosts, int filter, MachineSet** out);
size_t qv_machine_objects_size(const MachineSet* set);
// 1 or 0 as the central manager said of the caller, -1 without an answer.
int qv_machine_objects_administrator(const MachineSet* set);
void* qv_machine_objects_at(MachineSet* set, size_t i);
void qv_machine_objects_free(MachineSet* set);
bool qv_machine_is_object(const void* object);
int qv_machine_get_data(const void* object, int code, void* out);

#endif
