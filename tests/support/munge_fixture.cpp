// A private munged for tests.
#include "qvtest/munge_fixture.h"

#include <munge.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "qvtest/child_process.h"
#include "qvtest/temp_tree.h"
#include "qvtest/wait.h"

namespace qvtest {

namespace {

// Runs a private munged with its own key, socket and log, so tests need no system-wide MUNGE
// service. start() stops any earlier child, prepares directory and key, launches the daemon in the
// foreground and succeeds only once a credential can be made through the socket. stop() ends the
// daemon and takes back the environment variable if start() had set it. shared() keeps one fixture
// for the whole process.
const char* kMunged = "/usr/sbin/munged";
const char* kMungekey = "/usr/sbin/mungekey";

// Can a credential be made through this socket?
bool answers(const std::string& socket)
{
    munge_ctx_t ctx = munge_ctx_create();
    if (ctx == nullptr)
        return false;
    bool ok = false;
    if (munge_ctx_set(ctx, MUNGE_OPT_SOCKET, socket.c_str()) == EMUNGE_SUCCESS) {
        char* cred = nullptr;
        // An empty payload is enough: encoding needs a reply from the daemon, whereas the mere
        // presence of a socket file would not prove that it is listening.
        ok = munge_encode(&cred, ctx, nullptr, 0) == EMUNGE_SUCCESS;
        free(cred);
    }
    munge_ctx_destroy(ctx);
    return ok;
}

bool makeKey(const std::string& path, std::string& error)
{
    LaunchOptions o;
    o.argv = {kMungekey, "-c", "-f", "-k", path};
    std::string why;
    if (access(kMungekey, X_OK) == 0 && runProgram(o, std::chrono::seconds(20), &why) == 0) {
        chmod(path.c_str(), 0600);
        return true;
    }
    // 1024 random bytes serve as well.
    unsigned char key[1024];
    size_t got = 0;
    while (got < sizeof key) {
        // getrandom() may deliver fewer bytes than asked for, hence the loop.
        ssize_t n = getrandom(key + got, sizeof key - got, 0);
        if (n <= 0) {
            error = "cannot make a MUNGE key";
            return false;
        }
        got += (size_t)n;
    }
    if (!writeFile(path, std::string((const char*)key, sizeof key), 0600)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace

MungeFixture::~MungeFixture()
{
    stop();
}

std::map<std::string, std::string> MungeFixture::env() const
{
    return {{"MUNGE_SOCKET", socket_}};
}

bool MungeFixture::running() const
{
    return child_ != nullptr && child_->running();
}

pid_t MungeFixture::pid() const
{
    return child_ ? child_->pid() : -1;
}

bool MungeFixture::start(const std::string& dir, bool setEnv)
{
    // Has to come before socket_ changes, since stop() compares MUNGE_SOCKET with the old path.
    stop();
    error_.clear();
    if (access(kMunged, X_OK) != 0) {
        error_ = std::string(kMunged) + " is not installed";
        return false;
    }
    if (dir.empty()) {
        tree_.reset(new TempTree("munge"));
        dir_ = tree_->path();
    } else {
        dir_ = dir;
        // Creates each parent in turn: /a/b gives /a, then /a/b. mkdir() failing on a directory
        // that already exists does no harm.
        for (size_t i = 1; i <= dir_.size(); ++i)
            if (i == dir_.size() || dir_[i] == '/')
                ::mkdir(dir_.substr(0, i).c_str(), 0755);
    }
    chmod(dir_.c_str(), 0755);   // munged: "execute permissions for all required"
    socket_ = dir_ + "/munge.socket";
    std::string key = keyFile();
    struct stat st;
    // An existing key file is kept, so a restart in the same directory uses the same key.
    if (stat(key.c_str(), &st) != 0 && !makeKey(key, error_))
        return false;
    chmod(key.c_str(), 0600);

    LaunchOptions o;
    o.argv = {kMunged,
              "--foreground",
              "--key-file=" + key,
              "--socket=" + socket_,
              "--pid-file=" + dir_ + "/munged.pid",
              "--log-file=" + logFile(),
              "--seed-file=" + dir_ + "/munged.seed"};
    o.stdoutPath = dir_ + "/munged.out";
    o.stderrPath = dir_ + "/munged.out";
    child_.reset(new ChildProcess());
    if (!child_->start(o)) {
        error_ = "munged: " + child_->error();
        child_.reset();
        return false;
    }
    ChildProcess* c = child_.get();
    // The wait also ends when munged exits early, so a bad start need not use up the timeout; the
    // check that follows tells the two outcomes apart.
    bool up = waitFor([&] { return !c->running() || answers(socket_); });
    if (!up || !c->running()) {
        error_ = "munged did not answer on " + socket_ + ": " + c->describe() +
                 "\n--- munged.log:\n" + tailFile(logFile());
        child_->stop();
        child_.reset();
        return false;
    }
    setEnv_ = setEnv;
    if (setEnv)
        setenv("MUNGE_SOCKET", socket_.c_str(), 1);
    return true;
}

void MungeFixture::stop()
{
    if (child_) {
        child_->stop();
        child_.reset();
    }
    if (setEnv_) {
        const char* now = getenv("MUNGE_SOCKET");
        // Other code may have changed the variable since; only a value that still names this
        // socket is removed.
        if (now && socket_ == now)
            unsetenv("MUNGE_SOCKET");
        setEnv_ = false;
    }
}

MungeFixture* MungeFixture::shared(std::string* error)
{
    static std::unique_ptr<MungeFixture> one;
    static std::string failure;
    static bool tried = false;
    // One attempt per process: after a failure, each later call returns null and the first error
    // text again, without another launch.
    if (!tried) {
        tried = true;
        one.reset(new MungeFixture());
        if (!one->start()) {
            failure = one->error();
            one.reset();
        }
    }
    if (!one && error)
        *error = failure;
    return one.get();
}

}  // namespace qvtest
