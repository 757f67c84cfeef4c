// Environment: the lists the starter builds the children's environments from. So far the
// epilog list with the prologs' exit statuses, kept in the status file (103).
#ifndef QV_STARTER_ENVIRONMENT_H
#define QV_STARTER_ENVIRONMENT_H

#include "qv/simple_vector.h"
#include "qvapi/base/string.h"

class StatusFile;

class Environment {
public:
    Environment() : epilogVars(0, 5) {}
    virtual ~Environment() {}

    // "QUORV_PROLOG_EXIT_CODE=<w>" / "QUORV_USER_PROLOG_EXIT_CODE=<w>" into the epilog list
    // with the raw wait status w, saved under 103.
    void setPrologExitStatus(int w, StatusFile* file) { addEpilogVar("QUORV_PROLOG_EXIT_CODE=", w, file); }
    void setUePrologExitStatus(int w, StatusFile* file) { addEpilogVar("QUORV_USER_PROLOG_EXIT_CODE=", w, file); }

    SimpleVector<string> epilogVars;

private:
    void addEpilogVar(const char* name, int w, StatusFile* file);
};

#endif
