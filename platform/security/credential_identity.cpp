// The job owner's identity on the execution machine: look-ups against the local password
// and group databases and the switches of the starter and its children.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qvapi/base/dprintf.h"
#include "qvapi/credential.h"
#include "qvapi/identity.h"

namespace {
string errno_text(const char* what, int e)
{
    char buf[256];
    snprintf(buf, sizeof buf, "%s failed: errno=%d [%s]\n", what, e, strerror(e));
    return string(buf);
}

// Effective uid 0 when the process can take it back; 0 or -1.
int take_root()
{
    // Taking root back works while the real or saved uid is still 0, as it is after setUserEuid()
    // in a process started by root.
    if (geteuid() == 0)
        return 0;
    return seteuid(0);
}
}  // namespace

int Credential::isPrivileged()
{
    return uid == 0 || user_name == "root";
}

int Credential::verifyUid()
{
    struct passwd pw;
    std::vector<char> buf(16384);
    if (user_name.empty() || getpwnam_qv(user_name.data(), &pw, buf.data(), static_cast<int>(buf.size())) != 0) {
        error_text = errorMsg(CRED_USER_UNKNOWN);
        return CRED_USER_UNKNOWN;
    }
    // The name alone is not enough: if the job carries uid 501 and the same name has 502 on this
    // machine, files would be reached as the wrong user.
    if (static_cast<int>(pw.pw_uid) != uid) {
        error_text = errorMsg(CRED_UID_MISMATCH);
        return CRED_UID_MISMATCH;
    }
    return 0;
}

int Credential::verifyGid()
{
    struct passwd pw;
    std::vector<char> buf(16384);
    if (user_name.empty() || getpwnam_qv(user_name.data(), &pw, buf.data(), static_cast<int>(buf.size())) != 0) {
        error_text = errorMsg(CRED_USER_UNKNOWN);
        return CRED_USER_UNKNOWN;
    }
    if (gid < 0 || static_cast<int>(pw.pw_gid) != gid) {
        error_text = errorMsg(CRED_GID_MISMATCH);
        return CRED_GID_MISMATCH;
    }
    // The group list is kept for setGroups() and setProcessCredentials(). A failed look-up is
    // stored as -1, which makes them try again, and does not fail this check.
    int n = qv_user_groups(uid, gid, groups, static_cast<int>(sizeof groups / sizeof groups[0]));
    group_count = n < 0 ? -1 : n;
    return 0;
}

int Credential::setUserEuid()
{
    // Uid 0 is refused, so this method never switches a job to root.
    if (uid <= 0 || gid < 0) {
        error_text = errorMsg(CRED_SWITCH_FAILED);
        return CRED_SWITCH_FAILED;
    }
    // Nothing to switch, so a process without root rights succeeds here too.
    if (geteuid() == static_cast<uid_t>(uid) && getegid() == static_cast<gid_t>(gid))
        return 0;
    // The order matters: root is needed to change the group, and once seteuid has given it up,
    // setegid to a foreign group would be refused. Only the effective ids change, so take_root()
    // can undo this later.
    if (take_root() != 0 || setegid(static_cast<gid_t>(gid)) != 0 || seteuid(static_cast<uid_t>(uid)) != 0) {
        error_text = errno_text("seteuid", errno);
        return CRED_SWITCH_FAILED;
    }
    return 0;
}

int Credential::setUserRgidEgid()
{
    // Needs root, so it must run before setUserRuidEuid(), which gives root up for good.
    if (gid < 0 || take_root() != 0 || setregid(static_cast<gid_t>(gid), static_cast<gid_t>(gid)) != 0) {
        error_text = errno_text("setregid", errno);
        return CRED_SWITCH_FAILED;
    }
    return 0;
}

int Credential::setGroups()
{
    // A negative count means the list is not known yet. The look-up result is kept, so later calls
    // use it again.
    if (group_count < 0) {
        int n = qv_user_groups(uid, gid, groups, static_cast<int>(sizeof groups / sizeof groups[0]));
        if (n < 0) {
            error_text = errorMsg(CRED_USER_UNKNOWN);
            return CRED_USER_UNKNOWN;
        }
        group_count = n;
    }
    // setgroups replaces the whole supplementary list, so none of the daemon's groups stay with
    // the job. It needs root and must come before setUserRuidEuid().
    if (take_root() != 0 || setgroups(static_cast<size_t>(group_count), groups) != 0) {
        error_text = errno_text("setgroups", errno);
        return CRED_SWITCH_FAILED;
    }
    return 0;
}

int Credential::setUserRuidEuid()
{
    // Real, effective and saved uid all change, so there is no way back to root. The setuid(0)
    // proves it: it has to fail, and if it succeeds the switch counts as failed.
    if (uid <= 0 || take_root() != 0 ||
        setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0 ||
        setuid(0) == 0) {
        // When setuid(0) succeeds, no call has failed and errno may be 0; EPERM then stands in so
        // the message names an error.
        error_text = errno_text("setresuid", errno != 0 ? errno : EPERM);
        return CRED_SWITCH_FAILED;
    }
    return 0;
}

// Does in one call what setGroups(), setUserRgidEgid() and setUserRuidEuid() do in steps, with the
// same refusal of uid 0 and the same late look-up of the groups.
int Credential::setProcessCredentials(int)
{
    if (uid <= 0 || gid < 0) {
        error_text = errorMsg(CRED_SWITCH_FAILED);
        return CRED_SWITCH_FAILED;
    }
    if (group_count < 0) {
        int n = qv_user_groups(uid, gid, groups, static_cast<int>(sizeof groups / sizeof groups[0]));
        if (n < 0) {
            error_text = errorMsg(CRED_USER_UNKNOWN);
            return CRED_USER_UNKNOWN;
        }
        group_count = n;
    }
    int err = 0;
    if (take_root() != 0 || qv_apply_pcred(uid, gid, groups, group_count, &err) != 0) {
        // err holds the cause when qv_apply_pcred reported one; after a failed take_root() it is
        // still 0 and errno is used.
        error_text = errno_text("the switch to the job owner", err != 0 ? err : errno);
        return CRED_SWITCH_FAILED;
    }
    return 0;
}

int Credential::setLimitCredentials()
{
    return CRED_NO_USER_LIMITS;
}

int Credential::authorized(string& reason)
{
    reason = "";
    return 0;
}

int Credential::setCredentials()
{
    return 0;
}

void Credential::removeCredentials() {}

string Credential::errorMsg(int code)
{
    char buf[512];
    switch (code) {
    case 0: return string("");
    case CRED_USER_UNKNOWN:
        snprintf(buf, sizeof buf, "The user %s is not known on this machine.\n", user_name.data());
        break;
    case CRED_UID_MISMATCH:
        snprintf(buf, sizeof buf, "The user %s does not have the uid %d on this machine.\n", user_name.data(), uid);
        break;
    case CRED_GID_MISMATCH:
        snprintf(buf, sizeof buf, "The group id %d is not the primary group of the user %s on this machine.\n",
                 gid, user_name.data());
        break;
    case CRED_NO_USER_LIMITS: return string("No per-user process limits are kept by this build.\n");
    default:
        // The switch methods store a text with the errno of the failed call; it says more than the
        // general message, so it is preferred when present.
        if (!error_text.empty())
            return error_text;
        snprintf(buf, sizeof buf, "The identity of the user %s (uid %d, gid %d) cannot be taken.\n",
                 user_name.data(), uid, gid);
        break;
    }
    return string(buf);
}

void Credential::mailMsg(const char*, string& text)
{
    text = "";
}

string Credential::getSupplimentalMsg()
{
    return string("");
}
