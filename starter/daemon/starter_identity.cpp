// The starter's identities: the daemon account as effective identity, and the full switch to
// it that the job manager asks for before the administrator's prolog and epilog.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/identity.h"
#include "starter.h"

void Starter::init_userid()
{
    // QUORV_USER comes from the configuration, which the framework reads after this hook.
    ConfigReader& c = ConfigReader::process();
    if (!c.isLoaded())
        c.load();
    QvNetProcess::init_userid();
    daemon_user_name = GyrfalUidName;
    daemon_group_name = GyrfalGidName;
    daemon_uid = GyrfalUid;
    daemon_gid = GyrfalGid;
    daemon_home = GyrfalHome;
    if (setegid(daemon_gid) != 0)
        dprintfx(D_ALWAYS | D_NLS, 28, 68,
                 "%1$s: 2539-442 Attention: Cannot set groupid to %2$d(%3$s). Attempting to "
                 "continue...\n",
                 dprintf_command(), (int)daemon_gid, daemon_group_name.data());
    if (seteuid(daemon_uid) != 0)
        dprintfx(D_ALWAYS | D_NLS, 28, 67,
                 "%1$s: 2539-441 Attention: Cannot set userid to %2$d(%3$s). Attempting to "
                 "continue...\n",
                 dprintf_command(), (int)daemon_uid, daemon_user_name.data());
}

int Starter::setQuorvUid()
{
    if (geteuid() != 0) {
        int rc = seteuid(0);
        if (rc < 0)
            return rc;
    }
    int uid = -1;
    int gid = -1;
    int err = 0;
    // The account the configuration names (QUORV_USER, else the environment's), not the
    // process's own identity that the framework falls back to when that name does not
    // resolve. An account that cannot be looked up is a failure: the process never goes on
    // as root believing it is the daemon account.
    const char* configured = ConfigReader::process().value("QUORV_USER");
    if (configured == nullptr || *configured == '\0')
        configured = getenv("QUORV_USER");
    string name = configured != nullptr && *configured != '\0' ? string(configured) : daemon_user_name;
    if (qv_getUserID(name.data(), &uid, &gid) != 0 || uid <= 0 || gid < 0 ||
        qv_linux_setpcred(uid, gid, &err, 0) != 0) {
        dprintfx(D_ALWAYS | D_NLS, 28, 118, "%1$s: 2539-493 Unable to set_user_ruid(%2$d)\n",
                 dprintf_command(), (int)GyrfalUid);
        return -1;
    }
    return 0;
}
