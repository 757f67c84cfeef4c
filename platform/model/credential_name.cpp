// A credential built from a user name in the local password database.
#include <grp.h>
#include <pwd.h>

#include <vector>

#include "qvapi/credential.h"

// Fills the credential's ids and names from the local password and group databases; it returns 0
// on success, or 1 with the fields untouched when the name is empty or has no entry.
int Credential::getCredentials(const string& name)
{
    if (name.empty())
        return 1;
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* pwp = nullptr;
    if (getpwnam_r(name.data(), &pw, buf.data(), buf.size(), &pwp) != 0 || pwp == nullptr)
        return 1;
    uid = static_cast<int>(pw.pw_uid);
    gid = static_cast<int>(pw.pw_gid);
    user_name = pw.pw_name;
    // A gid without a group entry still succeeds and leaves the group name empty.
    group_name = string();
    struct group gr;
    struct group* grp = nullptr;
    std::vector<char> gbuf(16384);
    if (getgrgid_r(pw.pw_gid, &gr, gbuf.data(), gbuf.size(), &grp) == 0 && grp != nullptr)
        group_name = grp->gr_name;
    return 0;
}
