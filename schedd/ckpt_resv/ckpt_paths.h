// Where a step's checkpoint goes: `ckpt_file` when it is absolute, else `ckpt_dir` (taken
// relative to the initial directory when it is relative itself), "/" and `ckpt_file`. An
// empty `ckpt_file` gives an empty path.
#ifndef QV_SCHEDD_CKPT_PATHS_H
#define QV_SCHEDD_CKPT_PATHS_H

#include "job_step.h"
#include "qvapi/step_parts.h"

inline string qm_ckpt_subdir(Step* step)
{
    if (step->ckpt_file.empty())
        return string();
    if (step->ckpt_file.data()[0] == '/')
        return step->ckpt_file;
    StepVars& v = step->stepVars();
    string dir = v.ckpt_dir;
    if (dir.empty() || dir.data()[0] != '/')
        dir = dir.empty() ? v.initial_dir : v.initial_dir + "/" + dir;
    return dir + "/" + step->ckpt_file;
}

#endif
