// The administrator security pre-check in process: the commands' variants of the steps with
// injected security settings, DCE identity, administrator test, credential lifetime, dcecp
// status and verifyConfig verdict; the dcecp runner and the growing password look-up for real.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "admin_precheck.h"
#include "qvapi/api.h"
#include "qvapi/base/printer.h"
#include "qvtest/capture_printer.h"
#include "qvtest/temp_tree.h"

namespace {

// Answers for the injected calls, which reach the steps through the one global g. The defaults
// describe a user who passes: DCE off, an identity found (0), an administrator (1), 3600 seconds
// of credentials, an existing group (0) and a configuration verdict of 0. A case therefore sets
// just the values that make it differ.
struct Injected {
    int dce = 0;
    const char* mech = "";
    const char* dceAdmin = "";
    const char* dceServices = "";
    const char* secAdmin = "";
    const char* secServices = "";
    int identity = 0;
    int admin = 1;
    int life = 3600;
    int group = 0;
    int verdict = 0;
} g;

// Builds a new settings object from g at each call, so a case takes effect by assigning g; the
// calls need not be installed again.
QvSecuritySettings settings(ApiProcess*)
{
    QvSecuritySettings s;
    s.dce_flag = g.dce;
    s.mechanism = g.mech;
    s.dce_admin_group = g.dceAdmin;
    s.dce_services_group = g.dceServices;
    s.sec_admin_group = g.secAdmin;
    s.sec_services_group = g.secServices;
    return s;
}
// This answer and the group look-up report success as 0, whereas the administrator test reports a
// member as 1. Mixing up the two conventions would turn passing cases into refusals.
int identity(ApiProcess*, string&, string&) { return g.identity; }
int admin(ApiProcess*) { return g.admin; }
int life(ApiProcess*) { return g.life; }
int group(const char*) { return g.group; }

// Takes verifyConfig's verdict from g, so the cases can go through codes such as -2, -5 and -8
// without a configuration that produces them.
class FakeCommand : public ControlCommand {
public:
    FakeCommand() : ControlCommand(string("qvctl")) {}
    int verifyConfig() override { return g.verdict; }
};

// One run of the steps: the variant, the injected answers, qvctl's keyword (null for the other
// commands), and the result and text expected. The Injected is held by value, so editing a local
// after the table is built changes no case.
struct Case {
    const char* what;
    PreCheckVariant variant;
    Injected in;
    const char* keyword;
    int rc;                // 0 pass, 1 fail
    const char* message;   // the one message printed ("" none)
};

// DCE switched on with the services group already filled in, so an empty adminGroup is the first
// missing keyword. The SEC_ groups stay empty: messages that name SEC_ADMIN_GROUP still have to
// show the group "admins" from the DCE_ setting.
Injected dce(const char* mech, const char* adminGroup)
{
    Injected i;
    i.dce = 1;
    i.mech = mech;
    i.dceAdmin = adminGroup;
    i.dceServices = "svc";
    return i;
}
// Works on its own copy and returns it, so calls can be nested to change two fields:
// with(with(unixUser, &Injected::admin, 0), &Injected::verdict, -3) leaves unixUser as it was.
Injected with(Injected i, int Injected::*field, int v)
{
    i.*field = v;
    return i;
}
// DCE stays 0 here, which is what makes the steps take the NMSEC keywords from the SEC_ groups.
Injected nmsec(const char* adminGroup, const char* services)
{
    Injected i;
    i.mech = "NMSEC";
    i.secAdmin = adminGroup;
    i.secServices = services;
    return i;
}


// Runs each row of the table through the real steps and compares both the return value and the
// printed text. Rows often come in pairs that differ in one value or in the variant, which pins a
// limit or a difference between two commands.
TEST(AdminPreCheck, VariantsOfTheSteps)
{
    // Done before the command object is built, so that a configuration named in the caller's
    // environment plays no part in the cases.
    unsetenv("QUORV_CONFIG");
    PreCheckCalls calls;
    calls.settings = settings;
    calls.dceIdentity = identity;
    calls.isAdministrator = admin;
    calls.credentialLife = life;
    calls.groupShow = group;
    // The calls are installed for the whole process, not for one command object, so the end of the
    // test has to put the defaults back.
    adminPreCheckSetCalls(calls);
    FakeCommand cmd;

    Injected unixUser;
    unixUser.mech = "UNIX";
    // The admin group is kept, so the steps get past that keyword and stop at the services keyword
    // instead.
    Injected dceSvcEmpty = dce("dce", "admins");
    dceSvcEmpty.dceServices = "";
    Injected dceSvcEmptyUnix = dceSvcEmpty;
    dceSvcEmptyUnix.mech = "UNIX";
    // Both SEC_ groups are empty, which would stop qvhold if the NMSEC keywords were tested. The
    // row using it expects 0 because DCE is on; the row with DCE off and an empty admin group
    // expects 1.
    Injected dceNmsec = dce("NMSEC", "admins");

    // The mechanism chooses the keyword prefix under DCE: "dce" and "DCE" give SEC_, "UNIX" gives
    // DCE_. Double blanks in some texts are part of the expected output and differ by command, so
    // they must not be tidied up. The lifetime rows fix the limit at 300 seconds: 299 is refused,
    // 300 passes. The verdict rows show that one code can mean different things: -3 passes for
    // "start" but not for "stop", and -5 and -8 stop qvctl but not qvacctmrg.
    const Case cases[] = {
        {"lower-case dce names the SEC_ keywords", PRECHECK_QVACCTMRG, dce("dce", ""), nullptr, 1,
         "qvacctmrg: 2512-191 DCE is enabled for this Quorvane cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"UNIX with DCE names the DCE_ keywords", PRECHECK_QVHOLD, dce("UNIX", ""), nullptr, 1,
         "qvhold: 2512-191 DCE is enabled for this Quorvane cluster. The DCE_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"services keyword under dce", PRECHECK_QVCTL, dceSvcEmpty, "stop", 1,
         "qvctl: 2512-191 DCE is enabled for this Quorvane cluster. The SEC_SERVICES_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"services keyword under UNIX", PRECHECK_QVCTL, dceSvcEmptyUnix, "stop", 1,
         "qvctl: 2512-191 DCE is enabled for this Quorvane cluster. The DCE_SERVICES_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"qvctl's two-blank 2512-191", PRECHECK_QVCTL, dce("DCE", ""), "stop", 1,
         "qvctl: 2512-191 DCE is enabled for this Quorvane cluster. The  SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"no identity", PRECHECK_QVFAVORJOB, with(dce("DCE", "admins"), &Injected::identity, 1), nullptr, 1,
         "qvfavorjob: 2512-190 DCE is enabled for this Quorvane cluster. However, qvfavorjob is unable to determine "
         "your DCE identity. Your DCE credentials may have expired.\n"},
        {"qvhold has no identity step", PRECHECK_QVHOLD, with(dce("DCE", "admins"), &Injected::identity, 1),
         nullptr, 0, ""},
        {"dcecp finds no admin group", PRECHECK_QVCTL, with(dce("DCE", "admins"), &Injected::group, 1), "stop", 1,
         "qvctl: 2512-195 Unable to determine the existence of the DCE group admins associated with the "
         "SEC_ADMIN_GROUP keyword.\n"},
        {"not in the DCE admin group", PRECHECK_QVFAVORJOB, with(dce("DCE", "admins"), &Injected::admin, 0), nullptr,
         1,
         "qvfavorjob: 2512-193 DCE is enabled for this Quorvane cluster. Only members of the DCE group admins are "
         "permitted to issue this command.\n"},
        {"qvfavoruser's two-blank 2512-193", PRECHECK_QVFAVORUSER, with(dce("DCE", "admins"), &Injected::admin, 0),
         nullptr, 1,
         "qvfavoruser: 2512-193  DCE is enabled for this Quorvane cluster. Only members of the  DCE group admins "
         "are permitted to issue this command.\n"},
        {"lifetime 299 fails", PRECHECK_QVFAVORJOB, with(dce("DCE", "admins"), &Injected::life, 299), nullptr, 1,
         "qvfavorjob: 2512-194 The requested operation did not complete since the remaining lifetimes of your DCE "
         "credentials are less than 5 minutes.\n"},
        {"lifetime 300 passes", PRECHECK_QVFAVORJOB, with(dce("DCE", "admins"), &Injected::life, 300), nullptr, 0,
         ""},
        {"NMSEC services empty: qvctl", PRECHECK_QVCTL, nmsec("secadm", ""), "stop", 1,
         "qvctl: 2512-191 NMSEC is enabled for this Quorvane cluster. The SEC_SERVICES_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"NMSEC services empty: qvacctmrg", PRECHECK_QVACCTMRG, nmsec("secadm", ""), nullptr, 0, ""},
        {"NMSEC admin empty: qvhold", PRECHECK_QVHOLD, nmsec("", "svc"), nullptr, 1,
         "qvhold: 2512-191 NMSEC is enabled for this Quorvane cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"qvhold skips NMSEC under DCE", PRECHECK_QVHOLD, dceNmsec, nullptr, 0, ""},
        {"Unix non-administrator", PRECHECK_QVFAVORJOB, with(unixUser, &Injected::admin, 0), nullptr, 1,
         "qvfavorjob: 2512-025 Only the Quorvane administrator is permitted to issue this command.\n"},
        {"qvhold: plain Unix passes untested", PRECHECK_QVHOLD, with(with(unixUser, &Injected::admin, 0),
                                                                     &Injected::verdict, -3),
         nullptr, 0, ""},
        {"qvctl start passes -3", PRECHECK_QVCTL, with(unixUser, &Injected::verdict, -3), "start", 0, ""},
        {"qvctl stop with -3", PRECHECK_QVCTL, with(unixUser, &Injected::verdict, -3), "stop", 1,
         "qvctl: 2512-025 Only the Quorvane administrator is permitted to issue this command.\n"},
        {"qvacctmrg goes on at -5", PRECHECK_QVACCTMRG, with(unixUser, &Injected::verdict, -5), nullptr, 0, ""},
        {"qvctl ends silently at -5", PRECHECK_QVCTL, with(unixUser, &Injected::verdict, -5), "stop", 1, ""},
        {"no configuration", PRECHECK_QVACCTMRG, with(unixUser, &Injected::verdict, -1), nullptr, 1,
         "qvacctmrg: 2512-023 Could not obtain configuration data.\n"},
        {"no QUORV_ADMIN", PRECHECK_QVCTL, with(unixUser, &Injected::verdict, -2), "stop", 1,
         "qvctl: 2512-007 QUORV_ADMIN not specified in configuration file!\nNo administrator commands are "
         "permitted.\n"},
        {"no master program", PRECHECK_QVCTL, with(unixUser, &Injected::verdict, -8), "stop", 1,
         "qvctl: 2512-034 File  not found.\n"},
        {"-8 is qvctl's only", PRECHECK_QVACCTMRG, with(unixUser, &Injected::verdict, -8), nullptr, 0, ""},
    };
    // A new capture for each case keeps an earlier message from being counted against a later one.
    for (const Case& c : cases) {
        qvtest::CapturePrinter* cap = new qvtest::CapturePrinter;
        Printer* printer = new Printer(cap, D_ALWAYS);
        Printer::setDefPrinter(printer);
        // Must come before the steps run, since the injected functions read g at the time they are
        // called.
        g = c.in;
        // Indexed by the variant, so the order has to follow the values of PreCheckVariant. A
        // wrong order would show in the program name that begins each message.
        static const char* const names[] = {"qvctl", "qvacctmrg", "qvhold", "qvfavorjob", "qvfavoruser"};
        int rc = adminSecurityPreCheckSteps(names[c.variant], &cmd, c.variant, c.keyword);
        EXPECT_EQ(rc, c.rc) << c.what;
        std::vector<std::string> lines = cap->lines();
        // An empty expected text means that nothing at all may be printed. This separates qvctl's
        // silent end at -5, which returns 1, from a refusal with a message.
        if (*c.message == '\0') {
            EXPECT_TRUE(lines.empty()) << c.what << ": " << cap->text();
        } else {
            // Exactly one message is required, and the assertion also guards lines[0] below
            // against an empty list.
            ASSERT_EQ(lines.size(), 1u) << c.what << ": " << cap->text();
            EXPECT_EQ(lines[0], c.message) << c.what;
        }
        // The captured lines are read above, while the printer is still the default one; the next
        // case then sets its own.
        Printer::setDefPrinter(nullptr);
    }
    // A default PreCheckCalls takes the injected functions out again, so later tests do not get
    // answers from g.
    adminPreCheckSetCalls(PreCheckCalls());
}

// The kept group of the pre-check goes into qvhold's refusal; qvctl's refusal is 2512-025
// outside NMSEC.
TEST(AdminPreCheck, RefusalTexts)
{
    // Just the settings are replaced; the other members keep what PreCheckCalls starts with, so
    // g.admin, g.life and the like have no effect on these rows.
    PreCheckCalls calls;
    calls.settings = settings;
    adminPreCheckSetCalls(calls);
    FakeCommand cmd;
    // The first row has no group at all, hence the two blanks in "UNIX group  are". The same
    // mechanism is worded "UNIX group" for qvhold and "NMSEC group" for qvacctmrg.
    struct R {
        PreCheckVariant variant;
        const char* name;
        Injected in;
        const char* message;
    } rows[] = {
        {PRECHECK_QVHOLD, "qvhold", Injected(),
         "qvhold: 2512-193 NMSEC is enabled for this Quorvane cluster. Only members of the UNIX group  are "
         "permitted to issue this command.\n"},
        {PRECHECK_QVHOLD, "qvhold", nmsec("secadm", "svc"),
         "qvhold: 2512-193 NMSEC is enabled for this Quorvane cluster. Only members of the UNIX group secadm are "
         "permitted to issue this command.\n"},
        {PRECHECK_QVCTL, "qvctl", Injected(),
         "qvctl: 2512-025 Only the Quorvane administrator is permitted to issue this command.\n"},
        {PRECHECK_QVACCTMRG, "qvacctmrg", nmsec("secadm", "svc"),
         "qvacctmrg: 2512-193 NMSEC is enabled for this Quorvane cluster. Only members of the NMSEC group secadm "
         "are permitted to issue this command.\n"},
    };
    for (const R& r : rows) {
        g = r.in;
        g.verdict = 0;
        qvtest::CapturePrinter* cap = new qvtest::CapturePrinter;
        Printer* printer = new Printer(cap, D_ALWAYS);
        Printer::setDefPrinter(printer);
        // The steps have to run first, because they keep the group that the refusal prints. They
        // return 0 here: the refusal is then asked for separately.
        EXPECT_EQ(adminSecurityPreCheckSteps(r.name, &cmd, r.variant, "stop"), 0) << r.name;
        adminRefusalMessage(r.name, r.variant);
        // Compares the whole captured text, so the passing steps must also have printed nothing of
        // their own.
        EXPECT_EQ(cap->text(), r.message) << r.name;
        Printer::setDefPrinter(nullptr);
    }
    adminPreCheckSetCalls(PreCheckCalls());
}

// Without a configuration every command object's verifyConfig answers -1.
TEST(AdminPreCheck, VerifyConfigWithoutConfiguration)
{
    unsetenv("QUORV_CONFIG");
    QvHoldCommand hold{string("qvhold")};
    QvCancelCommand cancel{string("qvcancel")};
    ControlCommand ctl{string("qvctl")};
    AcctMrgCommand acct{string("qvacctmrg")};
    // If a configuration had been found after all, the -1 answers below would not be testing this
    // case, so the test stops here.
    ASSERT_EQ(hold.process()->configured(), 0);
    EXPECT_EQ(hold.verifyConfig(), -1);
    EXPECT_EQ(cancel.verifyConfig(), -1);
    EXPECT_EQ(ctl.verifyConfig(), -1);
    EXPECT_EQ(acct.verifyConfig(), -1);
    // With no configuration to name administrators the answer is "not an administrator" (0),
    // rather than an error code.
    EXPECT_EQ(user_is_qv_administrator(hold.process()), 0);
}

// dcecp runs without a shell with {"dcecp", "-c", "group show <group>"}; a group text with
// other characters is a missing group without a run, as is a dcecp that is not there.
TEST(AdminPreCheck, DcecpRunner)
{
    qvtest::TempTree tree("dcecp");
    std::string log = tree.sub("calls");
    tree.writeFile("bin/dcecp",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> " + log +
                       "\necho >> " + log + "\n[ \"$2\" = \"group show admins\" ]\n",
                   0755);
    // Copied into a string before setenv, because the pointer from getenv may no longer hold the
    // old value afterwards.
    std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
    // PATH holds just this directory, so a dcecp installed on the machine cannot be run by
    // mistake.
    setenv("PATH", tree.sub("bin").c_str(), 1);
    EXPECT_EQ(qv_dcecp_group_show("admins"), 0);
    EXPECT_NE(qv_dcecp_group_show("others"), 0);
    // A semicolon, a blank and an empty text are each refused before a run. The result alone
    // cannot show this, since the script would fail for them too; the log at the end does.
    EXPECT_NE(qv_dcecp_group_show("a;touch x"), 0);
    EXPECT_NE(qv_dcecp_group_show("a b"), 0);
    EXPECT_NE(qv_dcecp_group_show(""), 0);
    setenv("PATH", tree.sub("nowhere").c_str(), 1);
    EXPECT_NE(qv_dcecp_group_show("admins"), 0);
    setenv("PATH", oldPath.c_str(), 1);
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two lines for six calls: "admins" and "others" reached the script, the three unusable texts
    // and the call with the other PATH did not. The group text arrives as one argument together
    // with "group show".
    EXPECT_EQ(all, "[-c][group show admins]\n[-c][group show others]\n");
}

// getpwuid_qv with a heap buffer grows it until the entry fits.
TEST(AdminPreCheck, PasswordLookupGrowsItsBuffer)
{
    struct passwd pw;
    char* buf = static_cast<char*>(malloc(1));
    // One byte cannot hold root's entry, so success means the buffer was enlarged. Its address is
    // passed because growing may move it, and buf must then hold the new block.
    ASSERT_EQ(getpwuid_qv(0, &pw, &buf, 1), 0);
    // The entry's strings lie in the buffer, so the name is compared before the buffer is freed.
    EXPECT_STREQ(pw.pw_name, "root");
    free(buf);
}

}  // namespace
