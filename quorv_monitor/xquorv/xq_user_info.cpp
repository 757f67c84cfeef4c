// this_user: the classes and groups the user administers and may use.
#include <grp.h>

#include <cstdlib>
#include <cstring>

#include "qv_config.h"
#include "qvapi/api.h"
#include "qvapi/btree.h"
#include "qvapi/client_config.h"
#include "qvapi/commands.h"
#include "qvapi/config_reader.h"
#include "qvapi/identity.h"
#include "xquorv.h"

// Holds what the user may administer and use, filled by set_user_info from the configuration.
// Classes and groups go through the same walk over the stanzas and differ only in the test for
// being usable. The class, group and DCE steps overwrite their pointers without freeing them, so a
// refill goes through set_user_info, which releases the earlier contents first.
UserRecord this_user;

namespace {

bool g_user_filled = false;

// Goes by the count, not by a terminating null, so list and count must stay in step.
void free_list(char** list, int count)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < count; i++)
        free(list[i]);
    free(list);
}

std::vector<std::string> words(const ConfigStanza* st, const char* key)
{
    std::vector<std::string> out;
    for (const string& w : st->getList(key))
        out.push_back(w.data());
    return out;
}

// The match is exact and case-sensitive.
bool named(const std::vector<std::string>& list, const char* user)
{
    for (const std::string& w : list)
        if (w == user)
            return true;
    return false;
}

// Walks the stanzas of a type ("default" left out); admin and usable lists sized to the count.
template <class Usable>
void fill(int type, const char* user, int& adminFlag, int& adminCount, char**& admins, int& usableCount,
          char**& usables, Usable usable)
{
    adminFlag = 0;
    adminCount = usableCount = 0;
    BTree* tree = select_tree(type);
    int n = tree != nullptr ? tree->count() : 0;
    // Either list may end up holding every stanza, so both get room for all of them. The extra
    // slot keeps the request above zero when the tree is empty or absent.
    admins = static_cast<char**>(xq_malloc(static_cast<size_t>(n) + 1, sizeof(char*)));
    usables = static_cast<char**>(xq_malloc(static_cast<size_t>(n) + 1, sizeof(char*)));
    if (tree == nullptr)
        return;
    BT_Path path(tree);
    for (void* e = path.locate_first(); e != nullptr; e = path.locate_next()) {
        const ConfigStanza* st = static_cast<const ConfigStanza*>(e);
        if (st->isDefault())
            continue;
        // Administering and using are judged separately, so one stanza can appear in both lists.
        if (named(words(st, "admin"), user)) {
            adminFlag = 1;
            // Names are duplicated because free_list later frees each one.
            admins[adminCount++] = strdup(st->name());
        }
        if (usable(st))
            usables[usableCount++] = strdup(st->name());
    }
    delete tree;
}

}  // namespace

// Being named in first wins over being named in second. A user listed in both gets 1; the result
// is 0 only for a user named in second and not in first.
int xq_userInList(const char* user, const std::vector<std::string>& first, const std::vector<std::string>& second)
{
    if (first.empty() && second.empty())
        return 1;
    if (named(first, user))
        return 1;
    return named(second, user) ? 0 : 1;
}

int xq_userInGroup(const char* user, const char* unix_group, const std::vector<std::string>& first,
                   const std::vector<std::string>& second)
{
    if (xq_userInList(user, first, second))
        return 1;
    // "Unix_Group" is looked up in the lists as if it were a user name, while unix_group is the
    // system group to search.
    if (!xq_userInList("Unix_Group", first, second) || unix_group == nullptr)
        return 0;
    struct group gr;
    char buf[1024];
    if (getgrnam_qv(unix_group, &gr, buf, sizeof buf) != 0)
        return 0;
    // gr_mem holds the members listed in the group's entry, so someone who has it only as login
    // group is not found. A failed lookup counts as not a member.
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; m++)
        if (strcmp(*m, user) == 0)
            return 1;
    return 0;
}

int xq_set_user_class(const char* user)
{
    UserRecord& u = this_user;
    fill(QV_STANZA_CLASS, user, u.class_admin, u.admin_class_count, u.admin_classes, u.usable_class_count,
         u.usable_classes, [user](const ConfigStanza* st) {
             return xq_userInList(user, words(st, "include_users"), words(st, "exclude_users")) != 0;
         });
    return 0;
}

int xq_set_user_group(const char* user)
{
    UserRecord& u = this_user;
    fill(QV_STANZA_GROUP, user, u.group_admin, u.admin_group_count, u.admin_groups, u.usable_group_count,
         u.usable_groups, [user](const ConfigStanza* st) {
             // The stanza's name doubles as the name of the system group.
             return xq_userInGroup(user, st->name(), words(st, "include_users"), words(st, "exclude_users")) != 0;
         });
    return 0;
}

// The name stays null when DCE is off, there is no API process, or the identity lookup fails or
// comes back empty.
void xq_set_user_dce_name()
{
    this_user.dce_name = nullptr;
    if (!config_info.dce_enabled || ApiProcess::theApiProcess == nullptr)
        return;
    string name, uuid;
    if (get_my_dce_identity(ApiProcess::theApiProcess, name, uuid) == 0 && !name.empty())
        this_user.dce_name = strdup(name.data());
}

void set_user_info()
{
    UserRecord& u = this_user;
    // The release must come before the memset, which wipes the pointers and the counts that
    // free_list needs.
    if (g_user_filled) {
        free(u.user_name);
        free_list(u.admin_classes, u.admin_class_count);
        free_list(u.usable_classes, u.usable_class_count);
        free_list(u.admin_groups, u.admin_group_count);
        free_list(u.usable_groups, u.usable_group_count);
        free(u.dce_name);
    }
    memset(&u, 0, sizeof u);
    g_user_filled = true;
    u.user_name = strdup(MyUserName.c_str());
    u.administrator = Is_Gyrfal_Administrator;
    xq_set_user_class(MyUserName.c_str());
    xq_set_user_group(MyUserName.c_str());
    xq_set_user_dce_name();
}

// Without an API process the remaining life is reported as 0.
int xq_get_dce_cred_life()
{
    return ApiProcess::theApiProcess != nullptr ? remaining_dce_cred_life(ApiProcess::theApiProcess) : 0;
}
