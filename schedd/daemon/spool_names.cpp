// The names of a job's spool files.
#include "spool_names.h"

// Formats the spool paths of a job's files; %06d pads the key with zeros but never shortens it, so
// 1234567 keeps seven digits.
string qm_jcf_path(const string& spool, int key)
{
    return string::format("%s/job%06d.jcf", spool.data(), key);
}

string qm_executable_path(const string& spool, int key, int i)
{
    return string::format("%s/job%06d.ickpt.%d", spool.data(), key, i);
}

string qm_checkpoint_path(const string& spool, int key, int i)
{
    return string::format("%s/job%06d.ckpt.%d", spool.data(), key, i);
}
