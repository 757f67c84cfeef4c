// What the stand-ins that turn a parsed job command file into job steps (qvsubmit, the
// reparse of qvuserproxy) do alike.
#ifndef QV_PEERS_JCF_STEP_H
#define QV_PEERS_JCF_STEP_H

#include <string>

#include "jcf_parse.h"

class Step;

std::string jcf_lowered(std::string v);
// path when absolute or empty, else dir/path.
std::string jcf_absolute_path(const std::string& path, const std::string& dir);
// The notification keyword's code: always 0, error 1, start 2, never 3, complete (the default) 4.
int jcf_notification_code(const std::string& v);

// The fields a command file's step gives every job step alike: its type (serial 0, parallel
// and MPICH 1, MPICH marked in the step variables), class, requirements, initial directory
// (relative to base), standard streams (/dev/null by default), account, wall clock limit,
// notification, notify user, environment, the restart ("restart = no": not run again once
// vacated) and coschedule marks, and the checkpoint file and directory. Returns the initial
// directory.
std::string jcf_fill_step(Step* s, const JcfStep& js, const std::string& base);
// The consumable resources the step's file names, once its nodes and tasks are there:
// "node_resources" for every node, "resources" for every task but a parallel step's master.
void jcf_fill_resources(Step* s, const JcfStep& js);

#endif
