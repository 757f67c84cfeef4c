// What the central manager shows of its machines: the startds' MachineUpdate (202) and the
// schedds' SendQvMachine (19) and ScheddShutdown (24), merged with the machine stanzas, and
// the cluster query (18) and machine query (32) that qvstatus makes (machine_status.cpp).
#ifndef QV_NEGOTIATOR_MACHINE_STATUS_H
#define QV_NEGOTIATOR_MACHINE_STATUS_H

#include <set>
#include <string>

class NetStream;
class QvMachine;
class QvNetProcess;

// Registers 18 and 32 on p.
void negotiator_register_status(QvNetProcess* p);
// Query classes (119, class_query.cpp).
void negotiator_register_class_query(QvNetProcess* p);
// MachineUpdate: reads the startd's data that follow the machine name in the record (none
// from an older startd) and stores it under the sending machine, when a startd
// authenticated as a daemon sent it. detail gets a note for the log line. When it was stored
// and held the startd's data, *drained and *classes get its drain state (the whole startd
// "Drain" or "Flush"; the classes marked drained) and the result is true.
bool negotiator_status_startd(NetStream& s, const std::string& claimed, std::string& detail, bool* drained = nullptr,
                              std::set<std::string>* classes = nullptr);
// SendQvMachine: the schedd's run state and counts, stored under the sending machine when
// an authenticated schedd sent them.
void negotiator_status_schedd(QvMachine* m);
// ScheddShutdown: the sending schedd is down.
void negotiator_status_schedd_down();
// The startd of machine shows "Down" until its next MachineUpdate (qvcancel -f).
void negotiator_status_startd_down(const std::string& machine);

#endif
