// The long data of a machine that the machine query (32) carries with data filter 0: the
// startd's report, the machine stanza, the scheduler's placements and the global
// expressions (machine_details.cpp).
#ifndef QV_NEGOTIATOR_MACHINE_DETAILS_H
#define QV_NEGOTIATOR_MACHINE_DETAILS_H

#include <ctime>
#include <string>

#include "qvapi/machine_status_wire.h"

class ConfigStanza;

// received: when the last MachineUpdate arrived (0: never); st may be NULL.
void negotiator_machine_details(MachineLongWire& out, const std::string& name, const StartdReportWire& report,
                                time_t received, const ConfigStanza* st);

#endif
