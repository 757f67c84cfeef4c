// A Meshvale machine for tests: Quorv_negotiator --meshvale-fixture FILE loads one machine
// from FILE, reports Meshvale support on and active in the cluster query, and answers the
// Meshvale query (150). Without the option there is no Meshvale machine and support is off.
#ifndef QV_NEGOTIATOR_MESHVALE_FIXTURE_H
#define QV_NEGOTIATOR_MESHVALE_FIXTURE_H

#include <string>

class QvNetProcess;

// Loads the machine of file; false with why when the file cannot be read or a line is bad.
bool negotiator_meshvale_load(const char* file, std::string& why);
// 1 and 1 once a machine is loaded, else 0 and 0.
void negotiator_meshvale_flags(int& configured, int& active);
void negotiator_register_meshvale(QvNetProcess* p);

#endif
