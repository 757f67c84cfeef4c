// Reading a child's standard output and standard error together, so that a child writing much
// on the one not being read cannot stall the schedd's thread.
#ifndef QV_SCHEDD_CHILD_STREAMS_H
#define QV_SCHEDD_CHILD_STREAMS_H

#include <cstddef>
#include <string>

// Reads out and err until both end, keeping at most outLimit and errLimit bytes of each (the
// rest is read and dropped). The control token is given up meanwhile. *outFailed (when given)
// is set when reading standard output failed.
void qm_read_child_streams(int out, int err, std::string& outText, size_t outLimit, std::string& errText,
                           size_t errLimit, bool* outFailed = nullptr);

#endif
