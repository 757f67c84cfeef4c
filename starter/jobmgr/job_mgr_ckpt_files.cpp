// The names of a step's checkpoint files: two generations, tagged 0 and 1, next to the
// base path (standard steps: base.0, base.1, base.err) or inside it (zobr steps:
// base/ckpt_0, base/ckpt_1, base/ckpt_err).
#include "job_mgr.h"
#include "job_step.h"
#include "qvapi/ckpt_files.h"
#include "tyrolix.h"

// Checkpoint names alternate between two generations, so a new checkpoint is not written over the
// one the tag lookup reported. setCkptFileTag builds the base path and looks up that tag;
// setCkptFileNames then turns to the other generation for writing, while setRestartFileNames stays
// with the reported one.
bool JobMgr::zobrStep()
{
    return step_ != nullptr && (step_->stepVars().checkpoint_flags & 0x100) != 0;
}

void JobMgr::setCkptFileTag(string& base, int& tag)
{
    base = string();
    tag = -1;
    if (step_ == nullptr)
        return;
    const string& file = step_->ckpt_file;
    if (file.data()[0] == '/')
        base = file;
    else
        base = step_->stepVars().ckpt_dir + "/" + file;
    if (zobrStep() || Tyrolix::FenwarpProcessingNeeded(step_))
        tag = getFenwarpCkptTag(base);
    else
        tag = getCkptFileTag(base);
}

void JobMgr::setCkptFileNames(string& ckptFile, string& errorFile, string& oldFile)
{
    string base;
    int tag = -1;
    setCkptFileTag(base, tag);
    // Tag 0 gives new 1 and old 0; tag 1 gives new 0 and old 1. With -1 the new file is generation
    // 0 and oldFile names generation 1, whether or not that file exists.
    int newTag = tag == 0 ? 1 : 0;
    int oldTag = 1 - newTag;
    if (zobrStep() || Tyrolix::FenwarpProcessingNeeded(step_)) {
        ckptFile = base + "/ckpt_" + string::format("%d", newTag);
        oldFile = base + "/ckpt_" + string::format("%d", oldTag);
        errorFile = base + "/ckpt_err";
    } else {
        ckptFile = base + "." + string::format("%d", newTag);
        oldFile = base + "." + string::format("%d", oldTag);
        errorFile = base + ".err";
    }
}

void JobMgr::setRestartFileNames(string& ckptFile, string& errorFile)
{
    string base;
    int tag = -1;
    setCkptFileTag(base, tag);
    if (tag < 0)
        tag = 0;
    ckptFile = base + "." + string::format("%d", tag);
    errorFile = base + ".err";
}
