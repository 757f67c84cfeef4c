/*
 * Looks up users and groups in the system databases and switches the process to another user's
 * ids. The lookup wrappers turn the reentrant C library calls into a plain 0 or -1, and the
 * functions below them build on these. There are two ways to switch: qv_apply_pcred() takes a
 * group list made beforehand, for instance by qv_user_groups() before a fork, while
 * qv_linux_setpcred() looks the groups up itself. Both set groups first and user ids last, then
 * check the result.
 */
#include "qvapi/identity.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <grp.h>
#include <unistd.h>

// The strings in pw point into buf, so buf must live as long as pw is used. getpwuid_r returns 0
// with a null res when there is no entry, hence the two tests. A buffer that is too small gives
// the same -1 as a missing entry.
int getpwuid_qv(uid_t uid, struct passwd* pw, char* buf, int buflen) {
    if (!pw || !buf || buflen <= 0) return -1;
    struct passwd* res = nullptr;
    if (getpwuid_r(uid, pw, buf, static_cast<size_t>(buflen), &res) != 0 || !res) return -1;
    return 0;
}

int getpwnam_qv(const char* name, struct passwd* pw, char* buf, int buflen) {
    if (!name || !pw || !buf || buflen <= 0) return -1;
    struct passwd* res = nullptr;
    if (getpwnam_r(name, pw, buf, static_cast<size_t>(buflen), &res) != 0 || !res) return -1;
    return 0;
}

int getgrgid_qv(gid_t gid, struct group* gr, char* buf, int buflen) {
    if (!gr || !buf || buflen <= 0) return -1;
    struct group* res = nullptr;
    if (getgrgid_r(gid, gr, buf, static_cast<size_t>(buflen), &res) != 0 || !res) return -1;
    return 0;
}

int getgrnam_qv(const char* name, struct group* gr, char* buf, int buflen) {
    if (!name || !gr || !buf || buflen <= 0) return -1;
    struct group* res = nullptr;
    if (getgrnam_r(name, gr, buf, static_cast<size_t>(buflen), &res) != 0 || !res) return -1;
    return 0;
}

int qv_getUserID(const char* name, int* uid, int* gid) {
    if (uid) *uid = -1;
    if (gid) *gid = -1;
    if (!name || !*name) return -1;
    struct passwd pw;
    std::vector<char> buf(4096);
    if (getpwnam_qv(name, &pw, buf.data(), static_cast<int>(buf.size())) != 0) return -1;
    if (uid) *uid = static_cast<int>(pw.pw_uid);
    if (gid) *gid = static_cast<int>(pw.pw_gid);
    return 0;
}

// The result is dropped; the lookup is made for its side effect, that the C library loads its name
// service modules into this process.
void qv_load_group_modules() {
    gid_t groups[64];
    int n = 64;
    (void)getgrouplist("root", 0, groups, &n);
}

int qv_user_groups(int uid, int gid, gid_t* groups, int max) {
    if (uid < 0 || gid < 0 || !groups || max <= 0) return -1;
    struct passwd pw;
    std::vector<char> buf(4096);
    if (getpwuid_qv(static_cast<uid_t>(uid), &pw, buf.data(), static_cast<int>(buf.size())) != 0) {
        groups[0] = static_cast<gid_t>(gid);   // no password entry: the primary group alone
        return 1;
    }
    int n = max;
    // A list longer than max gives -1, not a shortened list.
    if (getgrouplist(pw.pw_name, static_cast<gid_t>(gid), groups, &n) < 0) return -1;
    return n;
}

static bool identity_is(int uid, int gid) {
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0) return false;
    uid_t u = static_cast<uid_t>(uid);
    gid_t g = static_cast<gid_t>(gid);
    return r == u && e == u && s == u && rg == g && eg == g && sg == g;
}

int qv_apply_pcred(int uid, int gid, const gid_t* groups, int ngroups, int* error) {
    int dummy;
    if (!error) error = &dummy;
    *error = 0;
    if (uid < 0 || gid < 0) {
        *error = EINVAL;
        return -1;
    }
    // Without root no switch is possible, so this succeeds just when all six ids already match;
    // the group list is then ignored.
    if (geteuid() != 0) {
        if (identity_is(uid, gid)) return 0;
        *error = EPERM;
        return -1;
    }
    // The order matters: once the user ids are given up, the process may no longer change its
    // groups. A failure part way leaves the earlier steps in force, so the caller should not carry
    // on as before.
    if (setgroups(static_cast<size_t>(ngroups > 0 ? ngroups : 0), groups) != 0 ||
        setresgid(static_cast<gid_t>(gid), static_cast<gid_t>(gid), static_cast<gid_t>(gid)) != 0 ||
        setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0) {
        *error = errno ? errno : EPERM;
        return -1;
    }
    // The switch must have taken hold everywhere, and a non-root user must not get root back.
    if (!identity_is(uid, gid) || (uid != 0 && setuid(0) == 0)) {
        *error = EPERM;
        return -1;
    }
    return 0;
}

int qv_linux_setpcred(int uid, int gid, int* error, int /*flags*/) {
    int dummy;
    if (!error) error = &dummy;
    if (uid < 0 || gid < 0) {
        *error = EINVAL;
        return -1;
    }
    if (geteuid() != 0) return qv_apply_pcred(uid, gid, nullptr, 0, error);
    struct passwd pw;
    std::vector<char> buf(4096);
    if (getpwuid_qv(static_cast<uid_t>(uid), &pw, buf.data(), static_cast<int>(buf.size())) == 0) {
        if (initgroups(pw.pw_name, static_cast<gid_t>(gid)) != 0) {
            *error = errno;
            return -1;
        }
    } else {
        // With no password entry there is no name for initgroups(), so the supplementary groups
        // are replaced by gid alone and root's own groups are not kept.
        gid_t g = static_cast<gid_t>(gid);
        if (setgroups(1, &g) != 0) {
            *error = errno;
            return -1;
        }
    }
    if (setresgid(static_cast<gid_t>(gid), static_cast<gid_t>(gid), static_cast<gid_t>(gid)) != 0 ||
        setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0) {
        *error = errno;
        return -1;
    }
    if (!identity_is(uid, gid) || (uid != 0 && setuid(0) == 0)) {
        *error = EPERM;
        return -1;
    }
    *error = 0;
    return 0;
}
