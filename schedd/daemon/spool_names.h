// The names of a job's files in the spool directory, built from the directory and the job's
// job queue key:
//     <spool>/job%06d.jcf          the user's job command file
//     <spool>/job%06d.ickpt.%d     executable i
//     <spool>/job%06d.ckpt.%d      checkpoint file i
// A file is received under its name with ".tmp" appended and then moved to it.
#ifndef QV_SCHEDD_SPOOL_NAMES_H
#define QV_SCHEDD_SPOOL_NAMES_H

#include "qvapi/base/string.h"

string qm_jcf_path(const string& spool, int key);
string qm_executable_path(const string& spool, int key, int i);
string qm_checkpoint_path(const string& spool, int key, int i);

#endif
