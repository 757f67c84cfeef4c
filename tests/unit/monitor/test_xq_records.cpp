// The configuration, user and builder records against written configurations.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvapi/config_reader.h"
#include "qvtest/temp_tree.h"
#include "xq_job_query.h"
#include "xq_print.h"
#include "xquorv.h"

namespace {

// Copies exactly `count` entries without looking for an end marker, so a count that is too high
// reads past the array. A null entry becomes "(null)", since a std::string cannot be built from a
// null pointer and the comparison should show the gap.
std::vector<std::string> strings(char** list, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; i++)
        out.push_back(list[i] != nullptr ? list[i] : "(null)");
    return out;
}

// Configuration, user and builder records are globals of the process, so each test builds its own
// through load() and TearDown gives them up before the next one runs.
class XqRecords : public ::testing::Test {
protected:
    // Writes the global file (ADMIN_FILE added) and the administration file, then loads.
    void load(const std::string& keywords, const std::string& admin)
    {
        // Written first because the global file has to name its path.
        std::string adminFile = tree_.writeFile("admin", admin);
        std::string file = tree_.writeFile("Quorv_config", "ADMIN_FILE = " + adminFile + "\nCM_RECORD_DIR = " +
                                                               tree_.mkdir("cm") + "\n" + keywords);
        // Has to be set before config() runs, which finds the global file through this variable.
        setenv("QUORV_CONFIG", file.c_str(), 1);
        // ASSERT_EQ returns from the enclosing function on failure, which is why load() has to be
        // void.
        ASSERT_EQ(config("", 0), 0) << ConfigReader::process().errorText();
    }
    void TearDown() override
    {
        // The temporary tree goes away with the fixture, so the variable must not keep pointing
        // into it.
        unsetenv("QUORV_CONFIG");
        xq_release_records();
    }
    qvtest::TempTree tree_{"xq-records"};
};

// The alternate central manager stands before the real one, so a test can tell ranking from file
// order. The RDMA resource is spelled in two cases to check that its name is matched without
// regard to case.
const char* kMachines =
    "default: type = machine\n"
    "node0: type = machine\n   central_manager = alt\n   resources = ConsumableCpus(4) RDMA(1)\n"
    "node1: type = machine\n   central_manager = true\n   schedd_host = true\n   arch = x86_64\n   opsys = Linux\n"
    "   resources = ConsumableMemory(100 mb) rdma(2)\n";

TEST_F(XqRecords, BuilderListsFromTheStanzas)
{
    load("FLOATING_RESOURCES = lic(2) Rdma(3) ConsumableCpus(1)\n",
         std::string(kMachines) +
             "default: type = adapter\nsn0: type = adapter\nsnx: type = adapter\nen0: type = adapter\n"
             "default: type = network\nnet1: type = network\n"
             "default: type = pool\n"
             "default: type = feature\nfast: type = feature\n"
             "default: type = user\n   default_class = small big\n   default_group = g2\n"
             "default: type = group\ng1: type = group\n");
    MyUserName = "nobody-has-a-stanza";
    ASSERT_EQ(xq_get_builder_config(MyUserName.c_str()), 0);
    const BuilderConfig& b = builder_info;
    // Adapter sn0 is dropped while snx stays, so the "sn" prefix alone does not exclude a name.
    // The two fixed entries sn_all and sn_single follow the stanza names.
    EXPECT_EQ(strings(b.networks, b.network_count),
              (std::vector<std::string>{"snx", "en0", "net1", "sn_all", "sn_single"}));
    // With nothing but a default pool stanza the count is still 1 and its entry is null, so a
    // reader of the list must test the entry and not just the count.
    EXPECT_EQ(b.pool_count, 1);
    EXPECT_EQ(b.pools[0], nullptr);
    EXPECT_EQ(strings(b.features, b.feature_count), (std::vector<std::string>{"fast"}));
    ASSERT_NE(b.default_class, nullptr);
    // Just the first word of "small big" is taken.
    EXPECT_STREQ(b.default_class, "small");
    // Machine resources come first, then floating ones. Of the three floating names only lic is
    // added: Rdma is left out in any case, and ConsumableCpus is already there from node0.
    EXPECT_EQ(strings(b.resource_names, b.resource_count),
              (std::vector<std::string>{"ConsumableCpus", "ConsumableMemory", "lic"}));
    // Stops the test before the indexing below could run past a shorter array.
    ASSERT_EQ(b.resource_count, 3);
    EXPECT_EQ(b.resource_is_machine[0], 1);
    EXPECT_EQ(b.resource_is_machine[1], 1);
    EXPECT_EQ(b.resource_is_machine[2], 0);
    // g1 has a stanza; g2 comes from the default user stanza's default_group, which applies
    // because this user has no stanza. A single blank closes the list.
    EXPECT_EQ(strings(b.groups, b.group_count), (std::vector<std::string>{"g1", "g2", " "}));
    // A refill releases and reads again.
    ASSERT_EQ(xq_get_builder_config(MyUserName.c_str()), 0);
    // Still 5 and not 10, so the second fill replaces the lists instead of appending to them.
    EXPECT_EQ(builder_info.network_count, 5);
}

TEST_F(XqRecords, NoDefaultStanzaLosesNoEntry)
{
    load("", std::string(kMachines) + "p1: type = pool\np2: type = pool\ng1: type = group\n");
    ASSERT_EQ(xq_get_builder_config("someone"), 0);
    // Without a default stanza the first pool must not be taken for one and skipped: p1 has to
    // appear.
    EXPECT_EQ(strings(builder_info.pools, builder_info.pool_count), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(builder_info.default_class, nullptr);
    EXPECT_EQ(strings(builder_info.groups, builder_info.group_count), (std::vector<std::string>{"g1", " "}));
}

// The user is refused just when the second list names him and the first does not. So {bob} with an
// empty second list admits ann, {bob} with {ann} refuses her, and ann in both lists is admitted.
TEST(XqUserInList, ListsAdmitAsDocumented)
{
    using V = std::vector<std::string>;
    struct Case {
        V first, second;
        int admitted;
    } cases[] = {{{}, {}, 1},          {{"ann"}, {}, 1},         {{"bob"}, {}, 1},
                 {{"bob"}, {"ann"}, 0}, {{"bob"}, {"cid"}, 1},   {{"ann"}, {"ann"}, 1},
                 {{}, {"ann"}, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(xq_userInList("ann", c.first, c.second), c.admitted);
}

TEST(XqUserInGroup, UnixGroupAdmitsTheMembersOfARealGroup)
{
    // A group of this system with a listed member.
    std::string group, member;
    setgrent();
    while (struct group* g = getgrent())
        if (g->gr_mem != nullptr && g->gr_mem[0] != nullptr) {
            // getgrent may reuse its storage on the next call, so both names are copied into
            // strings.
            group = g->gr_name;
            member = g->gr_mem[0];
            break;
        }
    endgrent();
    if (group.empty())
        GTEST_SKIP() << "no group of this system lists a member";
    std::vector<std::string> unixGroup = {"Unix_Group"};
    // The member is excluded by name, so the result 1 below has to come from the Unix_Group entry
    // matching his membership.
    std::vector<std::string> exclude = {member};
    EXPECT_EQ(xq_userInGroup(member.c_str(), group.c_str(), unixGroup, exclude), 1);
    EXPECT_EQ(xq_userInGroup("no-such-member", group.c_str(), {"Unix_Group"}, {"no-such-member"}), 0);
    EXPECT_EQ(xq_userInGroup(member.c_str(), "no-such-group-here", unixGroup, exclude), 0);
}

TEST_F(XqRecords, CentralManagersAdministratorsAndClasses)
{
    load("QUORV_ADMIN = root admin2\nCM_PORT = 9777\nSCHEDULER_TYPE = gang\nRESOURCE_USE_REPORT = false\n"
         "MASTER = /x/Quorv_master\n",
         std::string(kMachines) +
             "default: type = class\nsmall: type = class\n   include_users = qvtest\n   admin = root\n"
             "big: type = class\n   exclude_users = root\n"
             "default: type = group\ng1: type = group\n   admin = qvtest\n");
    // init_params() takes no argument and works out the user's rights from this global, so it is
    // set first.
    MyUserName = "root";
    init_params();
    EXPECT_STREQ(config_info.central_manager, "node1");
    // node1, marked true, is ranked before the alternate node0 although node0 is written first.
    EXPECT_EQ(strings(config_info.cm_names, config_info.cm_count), (std::vector<std::string>{"node1", "node0"}));
    EXPECT_STREQ(CM_connected, "node1");
    EXPECT_EQ(config_info.cm_port, 9777);
    EXPECT_STREQ(config_info.scheduler_type, "GANG");
    EXPECT_EQ(config_info.resource_use_enabled, 0);
    EXPECT_STREQ(config_info.master_program, "/x/Quorv_master");
    EXPECT_EQ(strings(config_info.schedd_hosts, config_info.schedd_count), (std::vector<std::string>{"node1"}));
    EXPECT_EQ(config_info.cluster_count, 0);
    EXPECT_EQ(config_info.local_cluster, nullptr);
    EXPECT_EQ(Is_Gyrfal_Administrator, 1);
    EXPECT_EQ(this_user.administrator, 1);
    EXPECT_EQ(this_user.class_admin, 1);
    EXPECT_EQ(strings(this_user.admin_classes, this_user.admin_class_count), (std::vector<std::string>{"small"}));
    // Root may use small although its include_users names just qvtest, because an include list
    // without an exclude list refuses nobody. Class big excludes root by name.
    EXPECT_EQ(strings(this_user.usable_classes, this_user.usable_class_count), (std::vector<std::string>{"small"}));
    EXPECT_EQ(this_user.group_admin, 0);

    // The recorded central manager wins; a refill reads everything again.
    qvtest::writeFile(tree_.sub("cm/Quorv_CM"), "node0\n");
    // Swapping the user turns the rights around: qvtest is not in QUORV_ADMIN and administers no
    // class, but he is the admin of g1.
    MyUserName = "qvtest";
    init_params();
    EXPECT_STREQ(CM_connected, "node0");
    EXPECT_EQ(Is_Gyrfal_Administrator, 0);
    EXPECT_EQ(this_user.class_admin, 0);
    EXPECT_EQ(this_user.group_admin, 1);
    EXPECT_EQ(strings(this_user.usable_classes, this_user.usable_class_count),
              (std::vector<std::string>{"small", "big"}));
    // Both lookups hand back memory that the caller frees; an unknown machine gives null.
    char* opsys = xq_get_opsys("node1");
    char* arch = xq_get_arch("node1");
    EXPECT_STREQ(opsys, "Linux");
    EXPECT_STREQ(arch, "x86_64");
    free(opsys);
    free(arch);
    EXPECT_EQ(xq_get_opsys("node9"), nullptr);
}

TEST_F(XqRecords, UnderNmsecEveryoneStartsAsAdministrator)
{
    load("SECURITY_MECHANISM = NMSEC\nSEC_ADMIN_GROUP = admins\nSEC_SERVICES_GROUP = services\nQUORV_ADMIN = root\n",
         kMachines);
    MyUserName = "qvtest";
    init_params();
    // QUORV_ADMIN names just root, yet qvtest gets the flag under this mechanism.
    EXPECT_EQ(Is_Gyrfal_Administrator, 1);
    EXPECT_STREQ(config_info.security_mechanism, "NMSEC");
}

// The Jobs pane's default group: the user stanza's, "Unix_Group" meaning the primary group.
TEST_F(XqRecords, DefaultGroupOfTheJobSelection)
{
    struct group* primary = getgrgid(getgid());
    ASSERT_NE(primary, nullptr);
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // Copied because the passwd entry is static storage; the case table also keeps a pointer into
    // this string, so it must outlive the loop.
    std::string me = pw->pw_name;
    struct Case {
        std::string stanzas;
        const char* user;
        std::string want;   // "" = none
    };
    // The second case shows a user's own stanza overriding the default g2, with Unix_Group
    // resolved to the primary group's name. The name is copied into `want` here, before later
    // group lookups can overwrite the static entry.
    const Case cases[] = {
        {"default: type = user\n   default_group = g2\n", "someone", "g2"},
        {"default: type = user\n   default_group = g2\n" + me + ": type = user\n   default_group = Unix_Group\n",
         me.c_str(), primary->gr_name},
        {"default: type = user\n", "someone", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stanzas);
        load("", std::string(kMachines) + c.stanzas);
        char* g = cmdGetGroupDefault(c.user);
        // A null result is folded to the empty string that stands for no group in the table.
        EXPECT_EQ(g != nullptr ? std::string(g) : std::string(), c.want);
        free(g);
    }
}

}  // namespace

#include "gui_utils.h"
#include "qvapi/machine_query.h"
#include "xq_machine_objects.h"

namespace {

TEST(XqMachineObjects, ColumnsAndRunPolicyClasses)
{
    QvMachineStatus m;
    m.free_disk = 1000;
    m.physical_memory = 2048;
    m.free_virtual_memory = 512;
    m.custom_metric = 7;
    XqMachineFields f;
    xq_get_machine(&m, &f);
    EXPECT_EQ(f.max_starters, -1);   // no startd: no run policy
    EXPECT_EQ(f.nfw, -1);
    EXPECT_EQ(f.free_disk, 1000);
    EXPECT_EQ(f.memory, 2048);
    EXPECT_EQ(f.swap, 512);
    EXPECT_EQ(f.custom, 7);

    char** list = nullptr;
    int count = 0, capacity = 0;
    // The result is 4 both without a startd and, further down, with one that reports no class; 0
    // means the list was filled.
    EXPECT_EQ(xq_GetClasses(&m, "node1", 's', &list, &count, &capacity), 4);
    m.details.execution = 1;
    m.details.max_starters = 4;
    xq_get_machine(&m, &f);
    EXPECT_EQ(f.max_starters, 4);
    EXPECT_EQ(xq_GetClasses(&m, "node1", 's', &list, &count, &capacity), 4);   // no class
    for (int i = 0; i < 12; i++) {
        ClassStatusWire c;
        c.name = ("c" + std::to_string(i)).c_str();
        // Classes 0, 3, 6 and 9 are drained, which leaves 8 of the 12 undrained.
        c.drained = i % 3 == 0;
        m.details.classes.push_back(c);
    }
    EXPECT_EQ(xq_GetClasses(&m, "node1", 's', &list, &count, &capacity), 0);
    // Selector 's' leaves out the drained classes, so the list starts at c1 and ends with a null
    // after 8 entries.
    EXPECT_EQ(count, 8);
    EXPECT_STREQ(list[0], "c1");
    EXPECT_EQ(list[8], nullptr);
    EXPECT_EQ(xq_GetClasses(&m, "node1", 't', &list, &count, &capacity), 0);
    // Selector 't' gives 12 and not 20, so the call refills the same list from the start.
    // Undrained classes fill slots 0 to 7 and the drained ones follow, c0 first.
    EXPECT_EQ(count, 12);
    EXPECT_STREQ(list[8], "c0");
    EXPECT_EQ(list[12], nullptr);
    // One release is enough because the calls share and grow a single list.
    free_strings(list);
}

}  // namespace
