// A private munged for a test program or fixture.
//
// start() writes a key (mungekey -c, else 1024 random bytes; mode 0600) into a directory
// of mode 0755, runs `munged --foreground --key-file K --socket S --pid-file P --log-file L
// --seed-file F` as a child of the test, and polls until a credential can be made.
// stop() ends it by pid. The file names match tests/fixtures/munged.sh.
#ifndef QVTEST_MUNGE_FIXTURE_H
#define QVTEST_MUNGE_FIXTURE_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

namespace qvtest {

class TempTree;
class ChildProcess;

class MungeFixture {
public:
    MungeFixture() = default;
    ~MungeFixture();                 // stop()
    MungeFixture(const MungeFixture&) = delete;
    MungeFixture& operator=(const MungeFixture&) = delete;

    // Starts munged with its files in dir (created, mode 0755); dir "" = a temporary tree
    // of its own. setEnv: also set MUNGE_SOCKET in this process, so the test's own
    // MungeAuth calls reach it. False with error() when munged did not answer in time.
    bool start(const std::string& dir = "", bool setEnv = true);
    void stop();
    bool running() const;

    const std::string& socket() const { return socket_; }
    const std::string& dir() const { return dir_; }
    std::string keyFile() const { return dir_ + "/munge.key"; }
    std::string logFile() const { return dir_ + "/munged.log"; }
    pid_t pid() const;
    const std::string& error() const { return error_; }
    // {"MUNGE_SOCKET", socket()} for LaunchOptions::env.
    std::map<std::string, std::string> env() const;

    // One munged for the whole test program, started on first use (MUNGE_SOCKET set) and
    // stopped at exit. Returns null, with the reason in *error, when it cannot start.
    static MungeFixture* shared(std::string* error = nullptr);

private:
    std::unique_ptr<TempTree> tree_;
    std::unique_ptr<ChildProcess> child_;
    std::string dir_;
    std::string socket_;
    std::string error_;
    bool setEnv_ = false;
};

}  // namespace qvtest

#endif
