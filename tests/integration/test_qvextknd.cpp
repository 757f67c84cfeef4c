// qvextKND over the real binary and the fake cluster technology layer (peers/clmx_fake): the
// stanzas of a fixture peer domain, the options, the derivation of the stanza values, every
// failure status, the loading of the layer from its fixed paths only, and the safe forms of
// the layer's texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "qvtest/support.h"

namespace {

// One run of the command as run() collects it: exit status, both output streams and the call log
// of the fake layer. The log lets a test tell a command that failed before it reached the layer
// (empty log) from one that failed in the middle of a session. rc starts at -1, so a Result that
// was never filled cannot pass for a success.
struct Result {
    int rc = -1;
    std::string out, err, log;
};

// The fake layer sits beside the test binaries under the same tail, usr/sbin/clmx/lib, as the
// system path below. A new location has to be changed here as well, or SetUp finds no layer and
// every QvextKND test is skipped rather than failed.
const std::string kFakeLayer = std::string(QV_TEST_BIN_DIR) + "/../usr/sbin/clmx/lib/libnm_mc.so";
const char kSystemLayer[] = "/usr/sbin/clmx/lib/libnm_mc.so";

// The host name of an IPv4 address as the command looks it up; "" when there is none.
std::string hostOf(const std::string& address)
{
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    char host[257];
    if (getnameinfo(reinterpret_cast<struct sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return "";
    return host;
}

std::string localHost()
{
    // The buffer is zeroed and gethostname is told it is one byte shorter, because a name that is
    // cut may come back without its terminator. The last byte therefore stays zero and the
    // conversion to a string stops inside the array.
    char h[257] = {};
    gethostname(h, sizeof h - 1);
    return h;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Addresses of the documentation range: no host name.
const char kNoName1[] = "192.0.2.30";
const char kNoName2[] = "192.0.2.31";
const char kNoName3[] = "192.0.2.32";

// Cluster "c1": n1 with en0 (ethernet), ml0 and two switch adapters of unlisted subtypes, n2
// with en0.
const char kTwoNodes[] =
    "cluster c1 abc\n"
    "node n1\n"
    "node n2\n"
    "interface n1 Name=en0 IPAddress=127.0.0.1 SubnetMask=255.0.0.0 DeviceName=ent0 DeviceSubType=1 LogicalID=2 "
    "NetworkID=1\n"
    "interface n1 Name=ml0 IPAddress=192.0.2.30 SubnetMask=255.255.255.0 DeviceName=ml0\n"
    "interface n1 Name=sn0 IPAddress=192.0.2.31 SubnetMask=255.255.255.0 DeviceName=sni0 DeviceSubType=4000 "
    "NetworkID64=0x100000007\n"
    "interface n1 Name=sn1 IPAddress=192.0.2.32 SubnetMask=255.255.255.0 DeviceName=sni1 DeviceSubType=4001\n"
    "interface n2 Name=en0 IPAddress=127.0.0.1 SubnetMask=255.0.0.0 DeviceName=ent0 DeviceSubType=1\n";

// googletest builds a new fixture object for each test, so tree_ and runs_ start afresh every time
// and file names cannot clash between tests. Within one test, run() may be called as often as
// needed.
class QvextKND : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvextKND"));
        struct stat st;
        if (stat(kFakeLayer.c_str(), &st) != 0)
            GTEST_SKIP() << "needs the fake layer " << kFakeLayer << " (a QV_TEST_PATHS build)";
        loopName_ = hostOf("127.0.0.1");
        if (loopName_.empty() || !hostOf(kNoName1).empty() || !hostOf(kNoName2).empty() || !hostOf(kNoName3).empty())
            GTEST_SKIP() << "needs a name for 127.0.0.1 and none for 192.0.2.30-32";
    }

    // Launches the program once and gathers everything it left behind. The fixture text becomes a
    // file that the fake layer is pointed to; fail is a comma-separated list of failures, some
    // with a node behind a colon, as in "interface_call:n1". The program parameter lets two tests
    // start differently built commands with the same surroundings.
    Result run(const std::vector<std::string>& args, const std::string& fixture, const std::string& fail = "",
            const std::string& program = "qvextKND", const std::map<std::string, std::string>& extraEnv = {})
    {
        // The counter is raised before use, so the first run writes fixture1, calls1, out1 and
        // err1, the next one fixture2 and so on. Tests that loop over cases thus read only what
        // the current run wrote, and the files of an earlier case stay apart from it.
        std::string tag = std::to_string(++runs_);
        qvtest::LaunchOptions o;
        o.argv = {qvtest::binPath(program)};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        // The extra variables go in first. The assignments that follow overwrite equal names, so a
        // caller cannot by accident replace the fixture, the log path or the language that the
        // comparisons rely on.
        o.env = extraEnv;
        o.env["QV_CLMX_FIXTURE"] = tree_.writeFile("fixture" + tag, fixture);
        o.env["QV_CLMX_LOG"] = tree_.sub("calls" + tag);
        o.env["LANG"] = "C";
        // With no failure asked for, the variable is removed explicitly and not just left unset
        // here, since a value inherited from the shell that started the tests would otherwise make
        // the fake layer fail in cases that expect success.
        if (!fail.empty())
            o.env["QV_CLMX_FAIL"] = fail;
        else
            o.unsetEnv.push_back("QV_CLMX_FAIL");
        o.stdoutPath = tree_.sub("out" + tag);
        o.stderrPath = tree_.sub("err" + tag);
        Result r;
        r.rc = qvtest::runProgram(o, std::chrono::seconds(30));
        r.out = qvtest::readFile(o.stdoutPath);
        r.err = qvtest::readFile(o.stderrPath);
        r.log = qvtest::readFile(o.env["QV_CLMX_LOG"]);
        return r;
    }

    qvtest::TempTree tree_{"qvextknd"};
    std::string loopName_;
    int runs_ = 0;
};

// The stanzas after the comment line.
std::string stanzas(const std::string& out)
{
    // The output opens with an empty line, so the search starts at 1 to pass over that first
    // newline and find the one ending the comment line. For "\n#c\n\nn1: ..." it finds index 3 and
    // returns "\nn1: ...", which is why expected stanzas begin with a newline. Empty output, or
    // output holding no second newline, gives an empty string.
    size_t nl = out.find('\n', 1);
    return nl == std::string::npos ? std::string() : out.substr(nl + 1);
}

TEST_F(QvextKND, WritesTheStanzasOfThePeerDomain)
{
    Result r = run({}, kTwoNodes);
    ASSERT_EQ(r.rc, 0) << r.err;
    std::smatch m;
    // The date is checked by shape only, because it changes with each run: weekday, month, a day
    // that may be padded with a blank, time and year. The cluster name and ID are fixed by the
    // fixture and are matched literally.
    EXPECT_TRUE(std::regex_search(r.out, m,
                                  std::regex("^\n#qvextKND: Cluster = \"c1\" ID = \"abc\" on "
                                             "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\n")))
        << r.out;
    const std::string& L = loopName_;
    // adapter_stanzas lists all adapters of a node, while alias leaves out the sn ones. The ml and
    // sn adapters point at each other: multilink_list holds the names sn0,sn1, and each sn stanza
    // holds ml0's address. NetworkID64=0x100000007 is 4294967296 + 7, printed as 4294967303.
    // Attributes absent from the fixture, such as sn1's network ID, give no line at all.
    std::string expected = "\n"
                           "n1: type = machine\n"
                           "\tadapter_stanzas = " + L + " 192.0.2.30 192.0.2.31 192.0.2.32\n"
                           "\talias = " + L + " 192.0.2.30\n"
                           "\n" + L + ": type = adapter\n"
                           "\tadapter_name = en0\n"
                           "\tnetwork_type = ethernet\n"
                           "\tinterface_address = 127.0.0.1\n"
                           "\tinterface_netmask = 255.0.0.0\n"
                           "\tinterface_name = " + L + "\n"
                           "\tlogical_id = 2\n"
                           "\tdevice_driver_name = ent0\n"
                           "\tnetwork_id = 1\n"
                           "\n192.0.2.30: type = adapter\n"
                           "\tadapter_name = ml0\n"
                           "\tnetwork_type = multilink\n"
                           "\tinterface_address = 192.0.2.30\n"
                           "\tinterface_netmask = 255.255.255.0\n"
                           "\tinterface_name = 192.0.2.30\n"
                           "\tmultilink_list = sn0,sn1\n"
                           "\tdevice_driver_name = ml0\n"
                           "\n192.0.2.31: type = adapter\n"
                           "\tadapter_name = sn0\n"
                           "\tnetwork_type = switch\n"
                           "\tinterface_address = 192.0.2.31\n"
                           "\tinterface_netmask = 255.255.255.0\n"
                           "\tinterface_name = 192.0.2.31\n"
                           "\tmultilink_address = 192.0.2.30\n"
                           "\tdevice_driver_name = sni0\n"
                           "\tnetwork_id = 4294967303\n"
                           "\n192.0.2.32: type = adapter\n"
                           "\tadapter_name = sn1\n"
                           "\tnetwork_type = switch\n"
                           "\tinterface_address = 192.0.2.32\n"
                           "\tinterface_netmask = 255.255.255.0\n"
                           "\tinterface_name = 192.0.2.32\n"
                           "\tmultilink_address = 192.0.2.30\n"
                           "\tdevice_driver_name = sni1\n"
                           "\n"
                           "n2: type = machine\n"
                           "\tadapter_stanzas = " + L + "\n"
                           "\talias = " + L + "\n"
                           "\n" + L + ": type = adapter\n"
                           "\tadapter_name = en0\n"
                           "\tnetwork_type = ethernet\n"
                           "\tinterface_address = 127.0.0.1\n"
                           "\tinterface_netmask = 255.0.0.0\n"
                           "\tinterface_name = " + L + "\n"
                           "\tdevice_driver_name = ent0\n";
    // The whole text is compared, not fragments, so this one test also pins the order of the
    // lines, the blank lines between stanzas and the absence of extra lines. A change to the
    // stanza layout has to be made in the expected text too.
    EXPECT_EQ(stanzas(r.out), expected);
    // The calls: domain scope, the node query, one interface query per node with the full
    // list, every response freed, the session ended.
    EXPECT_EQ(r.log,
              "cu_get_cluster_info\n"
              "mc_start_session scope=16\n"
              "query Brennix.PeerNode selection=(null) attrs=Name\n"
              "mc_free_response\n"
              "query Brennix.NetworkInterface selection=NodeNameList == \"n1\" attrs=IPAddress,SubnetMask,Name,"
              "DeviceName,DevicePathName,DeviceSubType,LogicalID,NetworkID,NetworkID64,PortID\n"
              "mc_free_response\n"
              "query Brennix.NetworkInterface selection=NodeNameList == \"n2\" attrs=IPAddress,SubnetMask,Name,"
              "DeviceName,DevicePathName,DeviceSubType,LogicalID,NetworkID,NetworkID64,PortID\n"
              "mc_free_response\n"
              "mc_end_session\n");
}

// Only n1 has an en1, so one run with "-a en1" covers both the renamed stanza and the fallback.
// en1 is the second adapter of n1 and has a different address from the first, so a command that
// simply took the first adapter would give the wrong name.
const char kAdapterOption[] =
    "cluster c1 abc\n"
    "node n1\n"
    "node n2\n"
    "interface n1 Name=en0 IPAddress=192.0.2.30 SubnetMask=255.255.255.0 DeviceSubType=1\n"
    "interface n1 Name=en1 IPAddress=127.0.0.1 SubnetMask=255.0.0.0 DeviceSubType=1\n"
    "interface n2 Name=en0 IPAddress=192.0.2.31 SubnetMask=255.255.255.0 DeviceSubType=1\n";

TEST_F(QvextKND, AdapterOptionNamesTheMachineStanza)
{
    Result r = run({"-a", "en1"}, kAdapterOption);
    ASSERT_EQ(r.rc, 0) << r.err;
    std::string s = stanzas(r.out);
    // n1's stanza is now named after the host name of en1's address. That name stays in
    // adapter_stanzas but drops out of alias, which keeps only 192.0.2.30. Comparing the position
    // with 0 demands that this is the very first stanza, not merely one found somewhere in the
    // output.
    EXPECT_EQ(s.find("\n" + loopName_ + ": type = machine\n\tadapter_stanzas = 192.0.2.30 " + loopName_ +
                     "\n\talias = 192.0.2.30\n"),
              0u)
        << s;
    EXPECT_TRUE(contains(s, "\nn2: type = machine\n\tadapter_stanzas = 192.0.2.31\n\talias = 192.0.2.31\n")) << s;
    // Standard error is searched and not compared as a whole, because the addresses without a host
    // name produce their own 2512-685 messages in the same run. Falling back to the node name is a
    // warning only: the exit status checked above is still 0.
    EXPECT_TRUE(contains(r.err, "qvextKND: 2512-688 The \"-a\" parameter was specified but no adapters of type "
                                "\"en1\" could be found for the OSI (machine) \"n2\". The Brennix.PeerNode name is "
                                "used for this machine stanza name.\n"))
        << r.err;
    // The word "(machine)" matters in this search. The message about an unconverted address also
    // names OSI "n1", but without that word, so only the fallback message for n1 would trip the
    // check.
    EXPECT_FALSE(contains(r.err, "(machine) \"n1\"")) << r.err;
}

TEST_F(QvextKND, MachineStanzasOnly)
{
    // The alias line is still expected with -m, and its names come from the interface data, so the
    // option does not spare the interface queries. What disappears is the adapter_stanzas line and
    // the adapter stanzas themselves.
    Result r = run({"-m"}, kTwoNodes);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(stanzas(r.out), "\nn1: type = machine\n\talias = " + loopName_ + " 192.0.2.30\n" +
                                  "\nn2: type = machine\n\talias = " + loopName_ + "\n");
}

// -h: the terms match whole names, one term of several is enough, and only the kept nodes
// are asked for their interfaces.
TEST_F(QvextKND, HostListKeepsTheMatchingNodes)
{
    // n10 is there to catch a term that matches only the start of a name: "n1" must not keep it,
    // while "n[0-9]+" must. The nodes have no interfaces, so each machine stanza is reduced to its
    // heading line and the expected text can be built from the names alone.
    const std::string fixture = "cluster c1 abc\nnode n1\nnode n10\nnode n2\n";
    // hosts is passed as the single argument of -h, with terms parted by a blank or a comma. kept
    // is in fixture order, since both the stanzas and the queries are compared in sequence. An
    // empty list, as for "m.*", is still a successful run: status 0 and no stanzas.
    struct Case {
        std::string hosts;
        std::vector<std::string> kept;
    } cases[] = {
        {"n1", {"n1"}},
        {"n1 n2", {"n1", "n2"}},
        {"n1,n2", {"n1", "n2"}},
        {"n[0-9]+", {"n1", "n10", "n2"}},
        {"m.*", {}},
    };
    for (const Case& c : cases) {
        Result r = run({"-h", c.hosts}, fixture);
        ASSERT_EQ(r.rc, 0) << c.hosts << ": " << r.err;
        std::string machines, queried;
        for (const std::string& n : c.kept) {
            machines += "\n" + n + ": type = machine\n";
            queried += "NodeNameList == \"" + n + "\" ";
        }
        EXPECT_EQ(stanzas(r.out), machines) << c.hosts;
        std::string got;
        // Collects the selections of the interface queries in the order they were made. The node
        // query is logged with selection=(null), which the pattern does not match, so only queries
        // for single nodes end up in got.
        std::regex q("selection=(NodeNameList == \"[^\"]*\") ");
        for (std::sregex_iterator it(r.log.begin(), r.log.end(), q), end; it != end; ++it)
            got += (*it)[1].str() + " ";
        EXPECT_EQ(got, queried) << c.hosts;
    }
}

TEST_F(QvextKND, HostPatternThatDoesNotCompile)
{
    // An unclosed group, an unclosed bracket and a repetition with nothing before it. The empty
    // log shows that the host list is compiled before the layer gets its first call, and the exit
    // status equals the error number given in the message.
    for (const char* pattern : {"(", "n[1", "*n"}) {
        Result r = run({"-h", pattern}, kTwoNodes);
        EXPECT_EQ(r.rc, 22) << pattern;
        EXPECT_EQ(r.err, "qvextKND: 2512-693 An error 22 occurred while processing the host list. Error is "
                         "\"Invalid argument.\"  Unable to continue.\n")
            << pattern;
        EXPECT_EQ(r.out, "") << pattern;
        EXPECT_EQ(r.log, "") << pattern;
    }
}

TEST_F(QvextKND, HelpVersionAndBadOptions)
{
    // The same usage text is expected in two places: on standard output with status 0 when asked
    // for by -?, and on standard error with status 1 after a bad option. The long help starts with
    // it as well, so it is built from this string.
    const std::string usage =
        "qvextKND: Usage: qvextKND [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]\n";
    const std::string help = usage +
                             "\t -H : display long help information.\n"
                             "\t -? : display usage.\n"
                             "\t -v : display version number.\n"
                             "\t -m : generate only machine stanzas.\n"
                             "\t -a : the adapter name to use for the machine stanza\n"
                             "\t -h : specify one or more host match terms.\n"
                             "\tThis command extracts information for the machine and adapter stanzas from the\n"
                             "\tcurrently active CLMX Peer Domain.\n\n";
    // The leading '^' is also the mark by which the loop below chooses a pattern over an exact
    // comparison. The middle fields are matched loosely, while the program name and the closing
    // 194 are fixed.
    const std::string version = "^qvextKND +[^ ]+  [^ ]+  [^ ]+  .*  194\n$";
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out;   // exact, or a regular expression when it starts with '^'
        std::string err;
    } cases[] = {
        {{"-?"}, 0, usage, ""},
        {{"-m", "-v", "-?x"}, 0, usage, ""},   // any word starting with -? wins, wherever it is
        {{"-H"}, 0, help, ""},
        {{"-v"}, 0, version, ""},
        {{"-m", "-v"}, 0, version, ""},
        {{"-v", "-x"}, 0, version, ""},
        {{"-x", "-v"}, 1, "", usage},   // options are taken in order
        {{"-x"}, 1, "", usage},
        {{"-a"}, 1, "", usage},
        {{"-h"}, 1, "", usage},
        {{"-m-"}, 1, "", usage},
    };
    for (const Case& c : cases) {
        Result r = run(c.args, kTwoNodes);
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.rc, c.rc) << what;
        // regex_match must cover the complete output, so text before or after the version line
        // fails too. All other cases are compared exactly, including those that expect nothing on
        // standard output.
        if (!c.out.empty() && c.out[0] == '^')
            EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << what << ": " << r.out;
        else
            EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.log, "") << what << ": the layer is not loaded";
    }
}

// The texts come from the message catalog "quorv.cat" when there is one: set 40 for the
// command's own messages, set 1 number 1 for the version line.
TEST_F(QvextKND, ReadsItsTextsFromTheCatalog)
{
    // The doubled backslash leaves the two characters \n in the source file, which gencat turns
    // into a newline inside the message, while the plain newline ends the message's line. The %1$s
    // forms pick arguments by position: the version text uses only the first and the sixth, and
    // the expected output shows that the sixth is 194.
    std::string msg = tree_.writeFile("quorv.msg", "$set 40\n"
                                                   "20 %1$s: catalogue usage\\n\n"
                                                   "19 %1$s: catalogue host list error %2$d\\n\n"
                                                   "$set 1\n"
                                                   "1 %1$s: catalogue version %6$d\\n\n");
    qvtest::LaunchOptions g;
    g.argv = {"gencat", tree_.sub("quorv.cat"), msg};
    if (qvtest::runProgram(g) != 0)
        GTEST_SKIP() << "needs gencat";
    // In NLSPATH, %N stands for the name of the catalogue being opened, so this leads the command
    // to the quorv.cat just built in the test's directory. The texts differ from the built-in
    // ones, so a command that ignored the catalogue would fail every case.
    std::map<std::string, std::string> env = {{"NLSPATH", tree_.path() + "/%N"}};
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string out, err;
    } cases[] = {
        {{"-?"}, 0, "qvextKND: catalogue usage\n", ""},
        {{"-x"}, 1, "", "qvextKND: catalogue usage\n"},
        {{"-v"}, 0, "qvextKND: catalogue version 194\n", ""},
        {{"-h", "("}, 22, "", "qvextKND: catalogue host list error 22\n"},
    };
    for (const Case& c : cases) {
        Result r = run(c.args, kTwoNodes, "", "qvextKND", env);
        EXPECT_EQ(r.rc, c.rc) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

// One adapter of node n1 per case: the derived lines that must and must not appear, and a
// message expected on standard error.
TEST_F(QvextKND, DerivesTheAdapterStanzaValues)
{
    struct Case {
        std::string what;
        // The same number can come out differently by adapter type. LogicalID=0x00050003 is 5 *
        // 65536 + 3, so ethernet prints 327683, but InfiniBand keeps the low 16 bits and prints 3.
        // On ethernet 0xfffffffe is read as a signed 32-bit value and becomes -2.
        std::string iface;   // attributes of n1's one interface
        // "full_list" makes the fake layer refuse the long attribute list, so the command works
        // from the short one. For hp0 the 64-bit ID 0x100000005 (4294967301) is then not asked for
        // and NetworkID=5 is printed instead, the port number falls to 0, and the driver line
        // vanishes because that type takes it from DevicePathName. Ethernet uses DeviceName and
        // keeps its line.
        std::string fail;
        // Each entry carries its leading tab and closing newline, so it must match a whole line:
        // "\tlogical_id = 3\n" is not satisfied by a value of 327683 or 30.
        std::vector<std::string> lines;
        // These are bare fragments, usually just a key, so that the line is caught whatever value
        // it might have been given.
        std::vector<std::string> absent;
        // Compared with the complete standard error. An empty string therefore demands silence,
        // and a new warning from the command would show up in every case that does not list it.
        // The cases with a message still expect status 0.
        std::string err;
    } cases[] = {
        {"ethernet, whole logical id",
         "Name=en0 IPAddress=127.0.0.1 DeviceSubType=1 LogicalID=0x00050003 PortID=4",
         "",
         {"\tnetwork_type = ethernet\n", "\tlogical_id = 327683\n"},
         {"adapter_type", "port_number", "network_id"},
         ""},
        {"InfiniBand, low 16 bits of the logical id",
         "Name=ib0 IPAddress=127.0.0.1 DeviceName=iba0 DeviceSubType=32 LogicalID=0x00050003 PortID=4 NetworkID=9",
         "",
         {"\tnetwork_type = InfiniBand\n", "\tadapter_type = InfiniBand\n", "\tlogical_id = 3\n",
          "\tport_number = 4\n", "\tdevice_driver_name = iba0\n", "\tnetwork_id = 9\n"},
         {},
         ""},
        {"negative logical id on ethernet", "Name=en0 IPAddress=127.0.0.1 DeviceSubType=1 LogicalID=0xfffffffe", "",
         {"\tlogical_id = -2\n"}, {}, ""},
        {"no logical id", "Name=en0 IPAddress=127.0.0.1 DeviceSubType=1", "", {}, {"logical_id"}, ""},
        {"KMUX", "Name=km0 IPAddress=127.0.0.1 DeviceName=km DevicePathName=/dev/km0 DeviceSubType=9314 "
                 "LogicalID=0x00070001 PortID=2",
         "",
         {"\tnetwork_type = KMUX\n", "\tadapter_type = KMUX\n", "\tlogical_id = 1\n",
          "\tdevice_driver_name = /dev/km0\n", "\tport_number = 2\n"},
         {},
         ""},
        {"HPCEthernet", "Name=hp0 IPAddress=127.0.0.1 DeviceName=hpce DevicePathName=/dev/hpce0 DeviceSubType=9315 "
                        "NetworkID=5 NetworkID64=0x100000005 PortID=3",
         "",
         {"\tnetwork_type = HPCEthernet\n", "\tdevice_driver_name = /dev/hpce0\n", "\tnetwork_id = 4294967301\n",
          "\tport_number = 3\n"},
         {},
         ""},
        {"older layer: the short list after 0x30025",
         "Name=hp0 IPAddress=127.0.0.1 DeviceName=hpce DevicePathName=/dev/hpce0 DeviceSubType=9315 NetworkID=5 "
         "NetworkID64=0x100000005 PortID=3",
         "full_list",
         {"\tadapter_name = hp0\n", "\tnetwork_type = HPCEthernet\n", "\tnetwork_id = 5\n", "\tport_number = 0\n"},
         {"device_driver_name", "4294967301", "port_number = 3"},
         ""},
        {"older layer, ethernet keeps DeviceName", "Name=en0 IPAddress=127.0.0.1 DeviceName=ent0 DeviceSubType=1",
         "full_list", {"\tdevice_driver_name = ent0\n"}, {}, ""},
        {"fddi", "Name=fd0 IPAddress=127.0.0.1 DeviceSubType=774", "", {"\tnetwork_type = fddi\n"}, {"adapter_type"},
         ""},
        {"token ring", "Name=tr0 IPAddress=127.0.0.1 DeviceSubType=800", "", {"\tnetwork_type = token_ring\n"}, {},
         ""},
        {"ZNT switch", "Name=zs0 IPAddress=127.0.0.1 DeviceSubType=9697", "",
         {"\tnetwork_type = Switch_Network_Interface_For_ZNT\n", "\tadapter_type = Switch_Network_Interface_For_ZNT\n"},
         {}, ""},
        {"listed subtype wins over the name", "Name=sn0 IPAddress=127.0.0.1 DeviceName=s DeviceSubType=1", "",
         {"\tnetwork_type = ethernet\n"}, {}, ""},
        {"en name, unlisted subtype", "Name=en5 IPAddress=127.0.0.1 DeviceSubType=77", "",
         {"\tnetwork_type = ethernet\n"}, {}, ""},
        {"unknown", "Name=xx0 IPAddress=127.0.0.1 DeviceSubType=77", "", {"\tnetwork_type = unknown\n"}, {}, ""},
        {"address without a host name", "Name=en0 IPAddress=192.0.2.30 SubnetMask=255.255.255.0 DeviceSubType=1", "",
         {"\n192.0.2.30: type = adapter\n", "\tinterface_name = 192.0.2.30\n"},
         {},
         "qvextKND: 2512-685 Unable to convert interface address \"192.0.2.30\" to name in OSI \"n1\". Using "
         "unconverted interface address as the name.\n"},
        {"hsa", "Name=hsa0 IPAddress=127.0.0.1 DeviceName=hsad", "",
         {"\tnetwork_type = switch\n", "\thsa_type = unknown_hsa_type\n"},
         {},
         "qvextKND: 2512-687 Unable to process adapters of type \"HSA\". The adapter stanza for adapter \"hsa0\" in "
         "OSI \"n1\" will be generated with hsa_type=unknown_hsa_type.\n"},
        {"sn without DeviceName", "Name=sn0 IPAddress=127.0.0.1 DeviceSubType=4000", "",
         {"\tnetwork_type = switch\n"},
         {"device_driver_name", "multilink_address"},
         "qvextKND: 2512-689 The DeviceName is missing from the returned QDX data from the Brennix.NetworkInterface "
         "for adapter \"" + loopName_ + "\" with address \"127.0.0.1\" for the OSI (machine) \"n1\". This may cause "
         "errors when attempting to use the adapter or load the switch table.\n"},
    };
    for (const Case& c : cases) {
        Result r = run({}, "cluster c1 abc\nnode n1\ninterface n1 " + c.iface + "\n", c.fail);
        ASSERT_EQ(r.rc, 0) << c.what << ": " << r.err;
        std::string s = stanzas(r.out);
        for (const std::string& l : c.lines)
            EXPECT_TRUE(contains(s, l)) << c.what << ": " << l << " in\n" << s;
        for (const std::string& a : c.absent)
            EXPECT_FALSE(contains(s, a)) << c.what << ": " << a << " in\n" << s;
        EXPECT_EQ(r.err, c.err) << c.what;
        // Most cases give no SubnetMask, and some lack other attributes too. The line for such a
        // value has to be left out entirely, and this search finds a key that was printed with
        // nothing behind the equals sign.
        EXPECT_FALSE(std::regex_search(s, std::regex("= \n"))) << c.what << ": an empty value printed\n" << s;
    }
}

TEST_F(QvextKND, OlderLayerIsAskedAgainWithTheShortList)
{
    Result r = run({}, "cluster c1 abc\nnode n1\ninterface n1 Name=en0 IPAddress=127.0.0.1\n", "full_list");
    ASSERT_EQ(r.rc, 0) << r.err;
    // The refused response is freed before the second query goes out, so the retry must not lose
    // it. The short list has seven attributes instead of ten: DevicePathName, NetworkID64 and
    // PortID are dropped. A retry that succeeds leaves the exit status at 0.
    EXPECT_TRUE(contains(r.log,
                         "query Brennix.NetworkInterface selection=NodeNameList == \"n1\" attrs=IPAddress,SubnetMask,"
                         "Name,DeviceName,DevicePathName,DeviceSubType,LogicalID,NetworkID,NetworkID64,PortID\n"
                         "mc_free_response\n"
                         "query Brennix.NetworkInterface selection=NodeNameList == \"n1\" attrs=IPAddress,SubnetMask,"
                         "Name,DeviceName,DeviceSubType,LogicalID,NetworkID\n"
                         "mc_free_response\n"))
        << r.log;
}

// Every failure the fake layer can be told to make: the status, the message, and what is
// still printed.
TEST_F(QvextKND, FailureStatuses)
{
    const std::string host = localHost();
    // The cluster name IW is what selects the workstation path. There is no node line because the
    // command then takes the local host name instead of querying the peer nodes, so the interface
    // has to belong to that very name. The entry for n1 must play no part.
    const std::string workstation = "cluster IW iw-id\n"
                                    "interface " + host + " Name=en0 IPAddress=127.0.0.1 DeviceSubType=1\n"
                                    "interface n1 Name=en9 IPAddress=127.0.0.1 DeviceSubType=1\n";
    const std::string errText = "fake layer: mc_query_p_select_bp failed as asked";
    // Failures up to the node list (16 to 19) end the run with nothing on standard output.
    // Interface failures (5 for the call, 6 for the response) let the remaining nodes go on. Where
    // several meet, an interface status replaces the workstation's 10, a later one replaces an
    // earlier one (6 for n1, then 5 for n2, gives 5), and a failed session end yields 1 only if no
    // interface failure came before it.
    struct Case {
        std::string what;
        std::string fixture;
        std::string fail;
        int rc;
        // Fragments searched for in standard error. The combined cases give just the message
        // numbers, as their full wording is checked by the single ones. Response codes appear in
        // decimal in the message, so 0x30004 is expected as 196612.
        std::vector<std::string> err;
        std::vector<std::string> machines;   // machine stanza names printed; none: nothing on stdout
        // Searched as plain fragments, so a closing newline can matter: "mc_start_session
        // scope=1\n" would also match the domain's scope=16 if the newline were taken away.
        std::vector<std::string> calls;      // in the call log
        std::vector<std::string> noCalls;
    } cases[] = {
        {"cluster info", kTwoNodes, "cu_get_cluster_info", 16,
         {"qvextKND: 2512-677 Unable to obtain machine and adapter information for the current CLMX Peer Domain.\n"
          "cu_get_cluster_info utility returned an error code of 7 when trying to determine the active cluster.\n"},
         {}, {}, {"mc_start_session"}},
        {"independent workstation", workstation, "", 10,
         {"qvextKND: 2512-678 Unable to obtain machine and adapter information for the current CLMX Peer Domain.\n"
          "cu_get_cluster_info utility returned a cluster name of IW indicating that this is an Independent "
          "Workstation and that no cluster has been started.\nExtracted data will contain information only for the "
          "local machine \"" + host + "\".\n"},
         {host}, {"mc_start_session scope=1\n", "selection=NodeNameList == \"" + host + "\""},
         {"Brennix.PeerNode", "en9"}},
        {"session start", kTwoNodes, "mc_start_session", 17,
         {"qvextKND: 2512-679 Unable to start qdx session. mc_start_session returned error code = 11 and error "
          "message:\nfake layer: mc_start_session failed as asked\n"},
         {}, {}, {"query"}},
        {"node query", kTwoNodes, "peernode_call", 18,
         {"qvextKND: 2512-680 Unable to query the active cluster for Brennix.PeerNode data. mc_query_p_select_bp "
          "returned error code = 21 and error message:\n" + errText + "\n"},
         {}, {"mc_end_session"}, {"Brennix.NetworkInterface"}},
        {"node response", kTwoNodes, "peernode_response", 19,
         {"qvextKND: 2512-681 Unable to query the active cluster for Brennix.PeerNode data. mc_query_p_select_bp "
          "returned successfully but retrieved data contains error code = " + std::to_string(0x30004) +
          " and error message:\nfake layer: Brennix.PeerNode response error as asked\n"},
         {}, {"mc_free_response", "mc_end_session"}, {"Brennix.NetworkInterface"}},
        {"interface query", kTwoNodes, "interface_call:n1", 5,
         {"qvextKND: 2512-682 Unable to query OSI \"n1\" for Brennix.NetworkInterface data. mc_query_p_select_bp "
          "returned error code = 22 and error message:\n" + errText + "\n"},
         {"n1", "n2"}, {"NodeNameList == \"n2\""}, {}},
        {"interface response", kTwoNodes, "interface_response:n1", 6,
         {"qvextKND: 2512-683 Unable to query OSI \"n1\" for Brennix.NetworkInterface data. mc_query_p_select_bp "
          "returned successfully but retrieved data contains error code = " + std::to_string(0x30008) +
          " and error message:\nfake layer: Brennix.NetworkInterface response error as asked\n"},
         {"n1", "n2"}, {}, {}},
        {"session end", kTwoNodes, "mc_end_session", 1,
         {"qvextKND: 2512-684 Unable to end qdx session. mc_end_session returned error code = 13 and error "
          "message:\nfake layer: mc_end_session failed as asked\n"},
         {"n1", "n2"}, {}, {}},
        {"session end after an interface failure", kTwoNodes, "mc_end_session,interface_response:n2", 6,
         {"2512-683", "2512-684"}, {"n1", "n2"}, {}, {}},
        {"interface failure after the workstation", workstation, "interface_call:" + host, 5,
         {"2512-678", "2512-682"}, {host}, {}, {}},
        {"the later interface failure counts", kTwoNodes, "interface_response:n1,interface_call:n2", 5,
         {"2512-683", "2512-682"}, {"n1", "n2"}, {}, {}},
    };
    for (const Case& c : cases) {
        Result r = run({}, c.fixture, c.fail);
        EXPECT_EQ(r.rc, c.rc) << c.what << ": " << r.err;
        for (const std::string& e : c.err)
            EXPECT_TRUE(contains(r.err, e)) << c.what << ": " << e << " in\n" << r.err;
        // No machine names means no output whatsoever: even the comment line with the cluster name
        // must be held back when the run ends before the node list is known.
        if (c.machines.empty()) {
            EXPECT_EQ(r.out, "") << c.what;
        } else {
            std::string names;
            // Matches do not overlap, and each one uses up the newline at the end of its heading.
            // A following stanza is still found because the blank line before it supplies the
            // newline its own match starts with. Adapter stanzas end in "adapter" and are passed
            // over.
            std::regex m("\n([^\n]*): type = machine\n");
            for (std::sregex_iterator it(r.out.begin(), r.out.end(), m), end; it != end; ++it)
                names += (*it)[1].str() + " ";
            std::string want;
            for (const std::string& n : c.machines)
                want += n + " ";
            EXPECT_EQ(names, want) << c.what << ":\n" << r.out;
        }
        for (const std::string& call : c.calls)
            EXPECT_TRUE(contains(r.log, call)) << c.what << ": " << call << " in\n" << r.log;
        for (const std::string& call : c.noCalls)
            EXPECT_FALSE(contains(r.log, call)) << c.what << ": " << call << " in\n" << r.log;
    }
}

// A machine whose interface query failed keeps its machine stanza, without adapters.
TEST_F(QvextKND, FailedMachineKeepsNoAdapters)
{
    Result r = run({}, kTwoNodes, "interface_call:n1");
    ASSERT_EQ(r.rc, 5);
    // n1's heading is followed directly by the blank line and n2's heading, so neither
    // adapter_stanzas nor alias may be printed with an empty value. Only the beginning is
    // compared, since n2's own lines come after it.
    EXPECT_EQ(stanzas(r.out).find("\nn1: type = machine\n\nn2: type = machine\n"), 0u) << r.out;
}

// The layer is loaded only from its two fixed paths: a command built without the test-path
// redirection looks at the system's path (absent here) whatever the environment says.
TEST_F(QvextKND, ProductPathsReportTheLayerMissing)
{
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvextKND-system-paths"));
    struct stat st;
    // With a real layer at the system path the command would load it, and the missing-file message
    // could not be produced, so the test steps aside.
    if (stat(kSystemLayer, &st) == 0)
        GTEST_SKIP() << "a cluster technology layer is installed at " << kSystemLayer;
    // The directory of the fake layer is offered through LD_LIBRARY_PATH. A command that loaded
    // the library by its bare name would find the fake there and leave calls in the log, which the
    // empty log below rules out.
    std::string fakeDir = kFakeLayer.substr(0, kFakeLayer.rfind('/'));
    Result r = run({}, kTwoNodes, "", "qvextKND-system-paths",
                {{"LD_LIBRARY_PATH", fakeDir}, {"NLSPATH", fakeDir + "/%N"}});
    EXPECT_EQ(r.rc, 20);
    // The path is expected twice: once in the command's own words and once in the reason reported
    // by the system's loader. The wording around the second one differs between systems, hence the
    // wildcards.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("qvextKND: 2512-690 Unable to open the file "
                                                   "/usr/sbin/clmx/lib/libnm_mc.so for processing: .*"
                                                   "/usr/sbin/clmx/lib/libnm_mc.so.*\\. Verify that CLMX is "
                                                   "installed\\.\n")))
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.log, "");
}

TEST_F(QvextKND, MissingSymbol)
{
    // Uses a command of its own whose layer lacks cu_rel_errmsg_1. The status is 21, apart from
    // the 20 given when the library file cannot be opened at all, and the message names
    // libnm_cu.so, the library in which the symbol was sought.
    QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvextKND-partial-layer"));
    Result r = run({}, kTwoNodes, "", "qvextKND-partial-layer");
    EXPECT_EQ(r.rc, 21);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("qvextKND: 2512-691 Unable to obtain address of "
                                                   "\"cu_rel_errmsg_1\" symbol in CLMX library "
                                                   "/.*/usr/sbin/clmx/lib/libnm_cu\\.so: .*cu_rel_errmsg_1.*\\.\n")))
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.log, "") << "nothing is called before all nine symbols are found";
}

// Node names travel inside the selection with '"' and '\' escaped, and the layer's texts are
// printed as arguments, never as formats; long names are not cut.
TEST_F(QvextKND, LayerTextsCannotChangeTheQueryOrTheOutput)
{
    const std::string longName(600, 'x');
    // After C++ unescaping the first node is a"b\c, which has to reach the query as a\"b\\c, or
    // the quote would end the selection early. The other names hold %n and %s: taken as a format,
    // %s would read an argument that was not passed and %n would write through one.
    const std::string fixture = "cluster c%n%s id%s\n"
                                "node a\"b\\c\n"
                                "node %s%n\n"
                                "node " + longName + "\n"
                                "interface a\"b\\c Name=en0 IPAddress=127.0.0.1 DeviceSubType=1\n"
                                "interface %s%n Name=%n%s IPAddress=127.0.0.1 DeviceName=%s%s%s\n"
                                "interface " + longName + " Name=en0 IPAddress=127.0.0.1 DeviceSubType=1\n";
    // With -a en0 the first and the last node have the adapter and are named by its host name. The
    // node %s%n has only an adapter called %n%s, so its name also travels through the fallback
    // message on standard error.
    Result r = run({"-a", "en0"}, fixture);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(contains(r.log, "selection=NodeNameList == \"a\\\"b\\\\c\" ")) << r.log;
    EXPECT_TRUE(contains(r.out, "Cluster = \"c%n%s\" ID = \"id%s\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "\n" + loopName_ + ": type = machine\n\tadapter_stanzas = " + loopName_ + "\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\n%s%n: type = machine\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\tadapter_name = %n%s\n\tnetwork_type = unknown\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\tdevice_driver_name = %s%s%s\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "for the OSI (machine) \"%s%n\"")) << r.err;
    EXPECT_TRUE(contains(r.log, "selection=NodeNameList == \"" + longName + "\" ")) << r.log;
    // The first node does have en0, so it must not appear in a fallback message. Searching for the
    // opening quote and first letter is enough, as no other node name begins with "a".
    EXPECT_EQ(r.err.find("(machine) \"a"), std::string::npos) << r.err;
}

}  // namespace
