// The administrator check of control requests: the caller's authenticated user against the
// QUORV_ADMIN list.
#include <pwd.h>
#include <strings.h>

#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/identity.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"

int QvNetProcess::verify_sec_admin(QvStream&)
{
    // The identity the dispatcher established for the connection this thread serves.
    const PeerIdentity* who = nullptr;
    if (Thread::origin_thread != nullptr) {
        Thread* t = Thread::origin_thread->current();
        who = t != nullptr ? t->identity : nullptr;
    }
    string mech = ConfigReader::process().get("SECURITY_MECHANISM", "NONE");
    if (strcasecmp(mech.data(), "DCE") == 0 || strcasecmp(mech.data(), "NMSEC") == 0) {
        dprintfx(D_ALWAYS, "verify_sec_admin: the %s administrator group check is not supported by this build.\n",
                 mech.data());
        return 0;
    }
    if (who == nullptr || !who->authenticated || !PeerIdentity::isClientKind(who->kind) ||
        who->uid == (uid_t)-1)
        return 0;
    struct passwd pw;
    char buf[1024];
    if (getpwuid_qv(who->uid, &pw, buf, sizeof buf) != 0)
        return 0;
    for (const string& a : ConfigReader::process().getList("QUORV_ADMIN"))
        if (a == pw.pw_name)
            return 1;
    return 0;
}
