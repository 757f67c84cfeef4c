// Loopback addresses for the simulated machines of one fixture.
//
// Every range is 127.<F>.0.0/16; Linux routes all of 127/8 to the loopback device, so each
// address can be bound without configuration. F (1-254) is claimed with a lock file under
// $QV_TEST_TMPDIR or /tmp (flock, released when the process ends), starting from a number
// derived from the pid, so test programs that ctest runs in parallel never share a range.
#ifndef QVTEST_LOOPBACK_H
#define QVTEST_LOOPBACK_H

#include <string>

namespace qvtest {

class LoopbackRange {
public:
    LoopbackRange();           // claims a free fixture number; fixture() is 0 when none was free
    ~LoopbackRange();          // releases it
    LoopbackRange(const LoopbackRange&) = delete;
    LoopbackRange& operator=(const LoopbackRange&) = delete;

    int fixture() const { return fixture_; }
    // "127.F.0.n", n in 1..254.
    std::string address(int n) const;
    // The next unused address of this range (1, 2, ...).
    std::string next();
    // "127.F.0.0/16"
    std::string cidr() const;

private:
    int fixture_ = 0;
    int lockFd_ = -1;
    int nextHost_ = 1;
};

// A TCP port free on addr at the moment of the call (bind to port 0); 0 on failure.
int freePort(const std::string& addr);

}  // namespace qvtest

#endif
