// The schedd's installation exits of the multicluster code (the cluster user mapper; the
// metric exit reuses it): a QuorvProcess (the administrator account) whose program runs
// through "/bin/sh -c" with every argument after the path single-quoted, so that names from
// another cluster reach the exit as single arguments, unchanged.
#ifndef QV_SCHEDD_TESSEL_PROCESS_H
#define QV_SCHEDD_TESSEL_PROCESS_H

#include <string>
#include <vector>

#include "schedd_process.h"

class TesselQuorvProcess : public QuorvProcess {
public:
    TesselQuorvProcess() {}
    ~TesselQuorvProcess() override {}
    // execv("/bin/sh", {"sh", "-c", "exec <path> '<arg1>' '<arg2>' ..."}); an embedded
    // quote becomes '\''.
    int execIt() override;
    // The shell command line for path and the arguments after argv[0].
    static std::string commandLine(const char* path, char* const* argv);
};

#endif
