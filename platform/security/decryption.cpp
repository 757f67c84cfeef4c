// Owner check of an arriving job against the authenticated caller.
#include "qvapi/decryption.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/credential.h"
#include "qvapi/identity.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"

namespace {

// uid of the named account, or -1.
long account_uid(const string& name)
{
    if (name.empty())
        return -1;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit; 4096 bytes are used then.
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
    struct passwd pw;
    if (getpwnam_qv(name.data(), &pw, buf.data(), static_cast<int>(buf.size())) != 0)
        return -1;
    return static_cast<long>(pw.pw_uid);
}

}  // namespace

// Returns 0 when the caller may act for the job's owner, -1 without a job or credential, -2 when
// the owner's name and uid do not agree on this machine, -4 for an unauthenticated caller and -3
// for a caller with another uid. The owner is tested first, so a job relayed by a daemon must pass
// that test too.
int deCryption(Job* job, const PeerIdentity* caller)
{
    if (job == nullptr || job->credential() == nullptr)
        return -1;
    Credential* c = job->credential();
    long uid = account_uid(c->user_name);
    // An account with uid 1001 in a credential that carries 1002 stops here.
    if (uid < 0 || c->uid < 0 || uid != static_cast<long>(c->uid)) {
        dprintfx(D_SECURITY, "deCryption: owner %s (uid %d) of job %s is not an account of this machine.\n",
                 c->user_name.data(), c->uid, job->id.data());
        return -2;
    }
    if (caller == nullptr || !caller->authenticated)
        return -4;
    // A job relayed by an authenticated daemon was checked where it entered.
    if (caller->isDaemon())
        return 0;
    if (!caller->userMatches(static_cast<uid_t>(c->uid))) {
        dprintfx(D_SECURITY, "deCryption: job %s names owner uid %d, the caller is uid %d.\n", job->id.data(),
                 c->uid, static_cast<int>(caller->uid));
        return -3;
    }
    return 0;
}

// Takes the caller from the current thread; without a thread the caller is null, and a job whose
// owner passes ends in -4.
int deCryption(Job* job)
{
    Thread* self = Thread::origin_thread != nullptr ? Thread::self() : nullptr;
    return deCryption(job, self != nullptr ? self->identity : nullptr);
}
