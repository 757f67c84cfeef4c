// Environment: the lists the starter builds its children's environments from, each entry
// one NAME=value string, and the arrays each kind of child gets:
//   prolog                                       prologVars
//   epilog                                       baseVars, userVars (PWD rule), prologVars, epilogVars
//   user-environment prolog, tasks, checkpoint   baseVars, jobEnv, userVars, prologVars
//   user-environment epilog                      baseVars, jobEnv, userVars, prologVars, epilogVars
// Most entries are saved in the step's status file (103 system, 102 user) so that a
// restarted starter rebuilds the same environment.
#ifndef QV_STARTER_ENVIRONMENT_H
#define QV_STARTER_ENVIRONMENT_H

#include "qv/simple_vector.h"
#include "qvapi/base/string.h"

class Step;
class StatusFile;

class Environment {
public:
    Environment() : prologVars(0, 5), epilogVars(0, 5), userVars(0, 5), baseVars(0, 5), jobEnv(nullptr) {}
    virtual ~Environment() {}

    // The step's own environment list (not owned; may be null).
    void initEnv(SimpleVector<string>* env) { jobEnv = env; }
    // The environment list of the step's variables (made from their environment text,
    // "NAME=value" entries separated by ";", when the list is empty).
    void initEnv(Step* step);
    // The system list of the step (saved entries under 103); 0 (msg is for a failure this
    // build never has).
    int initPrologEnv(Step* step, StatusFile* file, string& msg);
    void initTaskEnv();
    // "QUORV_PROCESSOR_LIST=" and every host followed by a blank, for at most 128 hosts.
    void initResourceList(const SimpleVector<string>& hosts, StatusFile* file);

    // New null-terminated arrays pointing into the lists; the caller frees the array only.
    char** getPrologEnv();
    char** getEpilogEnv();
    char** getTaskEnv();
    char** getUeEpilogEnv();

    // "QUORV_PROLOG_EXIT_CODE=<w>" (and the others) into the epilog list with the raw wait
    // status w, saved under 103.
    void setPrologExitStatus(int w, StatusFile* file) { addEpilogVar("QUORV_PROLOG_EXIT_CODE=", w, file); }
    void setUePrologExitStatus(int w, StatusFile* file) { addEpilogVar("QUORV_USER_PROLOG_EXIT_CODE=", w, file); }
    void setMasterExitStatus(int w, StatusFile* file) { addEpilogVar("QUORV_JOB_STEP_EXIT_CODE=", w, file); }

    void addUserVar(const string* entry);
    void addUserVar(const string* entry, StatusFile* file);
    // The first entry of userVars, else of jobEnv, beginning with name and "="; null for none.
    string* findUserVar(const string& name);
    // The set rule: an entry findUserVar finds is overwritten in place, else one is added to
    // userVars. Nothing is saved.
    void setVar(const string& name, const string& value);
    void setCkptState() { setVar(string("CHECKPOINT"), string("yes")); }
    void setPwdVar(const string& dir) { setVar(string("PWD"), dir); }
    void setCkptJobID(const string& id) { setVar(string("ZOBR_JOBID"), id); }
    // QUORV_CKPT_FILE: the checkpoint file, under the checkpoint directory unless absolute.
    void setCkptFile(Step* step);
    // MP_CKPTFILE and MP_CKPTDIR: the checkpoint file as given and the directory.
    void changeCkptFile(Step* step);
    // ZOBR_PHYSNET from the configuration's default checkpoint network, unless set.
    void setZobrPhysnet();
    // The checkpoint library's log settings when D_CKPT is on.
    void setZobrDebug();
    // Eight NAME=value lines for the restart data; returns 8.
    int setRestartEnv(Step* step, string& out);

    // "SERIAL", "PARALLEL", "MPICH PARALLEL" or "MESHVALE" for the step.
    static const char* jobTypeName(Step* step);
    // The product release as four decimal numbers joined by dots.
    static string releaseNumber();

    // Reloads userVars (102) then prologVars (103) in saved order; 0 on success, else 1.
    int restore(StatusFile* file);

    // The processor ids a task of t threads uses out of ids, spread evenly: "0,2,1".
    static string processorList(int t, const SimpleVector<int>& ids);
    // Names a user list must not hand to a program that runs as the daemon account.
    static int unsafeForDaemon(const string& entry);

    SimpleVector<string> prologVars;
    SimpleVector<string> epilogVars;
    SimpleVector<string> userVars;
    SimpleVector<string> baseVars;
    SimpleVector<string>* jobEnv;

private:
    void addPrologVar(const string& entry, int save, StatusFile* file);
    void addEpilogVar(const char* name, int w, StatusFile* file);
};

#endif
