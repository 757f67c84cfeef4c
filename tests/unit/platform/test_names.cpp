/*
 * Checks how host names are turned into official names and addresses, first through a registry
 * kept in the process and then through the system resolver. The registry and the local host name
 * are process-wide state, so the fixture resets both after every test. Tests register machines,
 * resolve or normalise names against them, and call the refresh function after changing
 * QUORV_HOSTNAME, because that is when the override is picked up.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "qvapi/base/names.h"

namespace {
struct BaseNames : ::testing::Test {
    // The refresh has to come last: run before unsetenv, it would read the override again and
    // leave the simulated name for the next test.
    void TearDown() override {
        qv_names_clear();
        unsetenv("QUORV_HOSTNAME");
        qv_names_refresh();
    }
};
}  // namespace

TEST_F(BaseNames, LocalNameFromEnvironmentOverride) {
    setenv("QUORV_HOSTNAME", "sim-node-3.cluster.test", 1);
    qv_names_refresh();
    EXPECT_STREQ(qv_local_hostname(), "sim-node-3.cluster.test");
    EXPECT_STREQ(OfficialHostname, "sim-node-3.cluster.test");

    unsetenv("QUORV_HOSTNAME");
    qv_names_refresh();
    char host[256];
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    // The system name, possibly completed with its domain.
    EXPECT_EQ(std::strncmp(qv_local_hostname(), host, std::strlen(host)), 0) << qv_local_hostname();
}

TEST_F(BaseNames, RegisteredMachinesResolveBeforeTheSystem) {
    qv_names_register("nodea.cluster.test", "127.0.0.21", "nodea-alias, na");
    qv_names_register("nodeb.cluster.test", nullptr, "");
    qv_names_register("localhost-twin.cluster.test", "", "localhost");  // shadows the system name

    struct Case {
        const char* in;
        int rc;
        const char* official;
        const char* address;  // null: not checked
    } cases[] = {
        {"nodea.cluster.test", 0, "nodea.cluster.test", "127.0.0.21"},
        {"NodeA.Cluster.Test", 0, "nodea.cluster.test", "127.0.0.21"},
        {"nodea", 0, "nodea.cluster.test", "127.0.0.21"},        // short name
        {"nodea-alias", 0, "nodea.cluster.test", "127.0.0.21"},  // alias
        {"na", 0, "nodea.cluster.test", "127.0.0.21"},
        {"nodeb", 0, "nodeb.cluster.test", nullptr},  // no address: not resolvable, name still known
        {"localhost", 0, "localhost-twin.cluster.test", nullptr},
        {"no-such-host.invalid", -1, "no-such-host.invalid", ""},
    };
    // A name nobody knows returns -1, yet the official name is still filled in with the input and
    // the address is emptied.
    for (const Case& c : cases) {
        string official, address;
        EXPECT_EQ(qv_names_resolve(c.in, official, address), c.rc) << c.in;
        EXPECT_STREQ(official.data(), c.official) << c.in;
        if (c.address) {
            EXPECT_STREQ(address.data(), c.address) << c.in;
        }
    }

    string n("nodea");
    formFullHostname(n);
    EXPECT_STREQ(n.data(), "nodea.cluster.test");
    // Surrounding blanks, the trailing dot and the letter case are all dropped before the alias
    // "na" is looked up.
    string m("  NA. ");
    adjustHostName(m);
    EXPECT_STREQ(m.data(), "nodea.cluster.test");
    string u("no-such-host.invalid");
    formFullHostname(u);
    EXPECT_STREQ(u.data(), "no-such-host.invalid");

    EXPECT_EQ(qv_hostname_compare("nodea", "NODEA.cluster.test"), 0);
    EXPECT_EQ(qv_hostname_compare("na", "nodea-alias"), 0);
    EXPECT_NE(qv_hostname_compare("nodea", "nodeb"), 0);
    // For unregistered names, a short name equals a full one with the same first label, but two
    // full names with different domains stay different.
    EXPECT_EQ(qv_hostname_compare("x1", "x1.other.domain"), 0);
    EXPECT_NE(qv_hostname_compare("x1.a.domain", "x1.other.domain"), 0);

    qv_names_clear();
    string o, a;
    EXPECT_EQ(qv_names_resolve("nodea", o, a), -1);
}

TEST_F(BaseNames, SystemResolverAfterRegistry) {
    string official, address;
    ASSERT_EQ(qv_names_resolve("localhost", official, address), 0);
    EXPECT_FALSE(official.empty());
    // Either loopback form is accepted, because the system's own configuration decides which one
    // localhost yields.
    EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address.data();
}
