// A piece of a test run in a forked child of the test process, as a daemon would run it:
// the child loads the configuration file config, runs single-threaded and logs at mask into
// the file log; body's answer is its exit code.
#ifndef QVTEST_FORKED_CHILD_H
#define QVTEST_FORKED_CHILD_H

#include <sys/types.h>

#include <functional>
#include <string>

#include "qvapi/base/printer.h"

namespace qvtest {

pid_t forkLoggedChild(const std::string& log, const std::string& config, qv_mask_t mask,
                      const std::function<int()>& body);
// The child's exit code, 128 + the signal that ended it, or -1 when it cannot be waited for.
int waitChild(pid_t pid);

}  // namespace qvtest

#endif
