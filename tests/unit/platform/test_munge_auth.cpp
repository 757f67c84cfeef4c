// MUNGE credentials and the acceptance rules for the first header of a connection, against
// a private munged.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvapi/munge_auth.h"
#include "qvapi/peer_auth.h"
#include "qvapi/peer_identity.h"
#include "qvtest/support.h"

namespace {

// Rows that must agree use this level in both the credential and the header; the mismatch rows use
// 180 instead, so any other value works as long as it isn't 180.
const int kLevel = 194;
const char* kHere = "cm1";   // the receiving daemon's machine
const int kHereKind = 3;     // ... its kind (central manager)
const int kHerePort = 9614;  // ... and the port the connection came in on

// The two defaulted arguments address the payload to the daemon described by the constants above,
// so a test passes them only when the wrong receiver kind or port is the point of the case.
MungePayload payload(int kind, const char* machine, int level, const char* receiver,
                     int receiverKind = kHereKind, int receiverPort = kHerePort)
{
    MungePayload p;
    p.kind = kind;
    p.machine = machine;
    p.level = level;
    p.receiver = receiver;
    p.receiverKind = receiverKind;
    p.receiverPort = receiverPort;
    return p;
}

// Bridges the project's string type to std::string. It copies by explicit length instead of
// stopping at the first NUL.
std::string s(const string& v)
{
    return std::string(v.data(), (size_t)v.length());
}

class MungeAuthTest : public ::testing::Test {
protected:
    // Each test starts with MUNGE_SOCKET pointing at the fixture's munged. A failed ASSERT in
    // SetUp keeps the test body from running, so the bodies may use munge_ without a null check.
    void SetUp() override
    {
        QV_SKIP_UNLESS_MUNGED();
        std::string why;
        munge_ = qvtest::MungeFixture::shared(&why);
        ASSERT_NE(munge_, nullptr) << why;
        // The variable belongs to the whole process and is inherited by a forked child, so both
        // encode helpers reach the same munged. A test that changes it has to set it back before
        // it decodes or probes through the shared daemon.
        setenv("MUNGE_SOCKET", munge_->socket().c_str(), 1);
    }

    // A credential made by this process.
    static std::string encodeHere(int kind, const char* machine, int level, const char* receiver,
                                  int receiverKind = kHereKind, int receiverPort = kHerePort)
    {
        string error;
        string c = MungeAuth::encode(
            payload(kind, machine, level, receiver, receiverKind, receiverPort), &error);
        // An ASSERT can't be used in a function that returns a value, so a failure is recorded
        // here and an empty string goes back. Callers that depend on the credential check for that
        // themselves.
        EXPECT_FALSE(c.empty()) << error.data();
        return s(c);
    }

    // A credential made by the unprivileged test user in a forked child; "" when that failed.
    static std::string encodeAsTestUser(int kind, const char* machine, int level,
                                        const char* receiver)
    {
        std::string out;
        // The child reports through one text channel: the credential with exit code 0, or the
        // error message with exit code 1.
        int rc = qvtest::runAsTestUser(
            [&](std::string& text) {
                string error;
                string c = MungeAuth::encode(payload(kind, machine, level, receiver), &error);
                text = c.empty() ? s(error) : s(c);
                return c.empty() ? 1 : 0;
            },
            out);
        EXPECT_EQ(rc, 0) << out;
        // On failure the text holds an error message, not a credential. Returning an empty string
        // keeps a caller from presenting that message as if it were one.
        return rc == 0 ? out : std::string();
    }

    // Set by SetUp and not deleted by this class. Tests that redirect MUNGE_SOCKET read the socket
    // path from here to restore it.
    qvtest::MungeFixture* munge_ = nullptr;
};

// The administration file of the decision tests: two daemon machines with addresses, one
// without whose name resolves, one without that resolves to nothing, and the receiving
// central manager itself.
struct AdminFile {
    struct Row {
        const char* name;
        const char* address;
        const char* resolved;   // what the name resolves to when the stanza has no address
        const char* cluster;    // "" for a machine of this cluster
    };
    // The rows drive the expected reasons below: "named" can be checked only through its resolved
    // address, "noaddr" is found by name yet offers no address at all, and "rcm.remote" is the
    // only entry belonging to another cluster.
    std::vector<Row> rows = {{"cm1", "127.9.0.1", "", ""},
                             {"node1", "127.9.0.2", "", ""},
                             {"node2", "127.9.0.3", "", ""},
                             {"named", "", "127.50.0.7", ""},
                             {"noaddr", "", "", ""},
                             {"rcm.remote", "127.9.0.40", "", "remote"}};

    // Builds the receiving daemon's view of itself plus two lookups over the rows. Both lambdas
    // capture this object by pointer, so the AdminFile must outlive every use of the returned
    // context; the tests keep it in a local variable for that reason.
    PeerAuthContext context(uid_t daemonUid) const
    {
        PeerAuthContext c;
        c.localMachine = kHere;
        c.localKind = kHereKind;
        c.localPort = kHerePort;
        c.daemonUid = daemonUid;
        c.machineByName = [this](const string& name, PeerMachineInfo& out) {
            for (const Row& r : rows)
                if (strcasecmp(r.name, name.data()) == 0) {
                    // The name is handed back in the file's spelling, not the caller's. A header
                    // saying "NODE1" therefore ends up with the identity "node1".
                    out.name = r.name;
                    out.address = r.address;
                    out.cluster = r.cluster;
                    // The list is rebuilt from scratch: the stanza's own address wins, the
                    // resolved one counts only without it, and with neither the list stays empty
                    // while the lookup still succeeds. That is how "noaddr" gets "no address to
                    // check" rather than "not in the administration file".
                    out.addresses.clear();
                    if (*r.address)
                        out.addresses.push_back(string(r.address));
                    else if (*r.resolved)
                        out.addresses.push_back(string(r.resolved));
                    return true;
                }
            return false;
        };
        c.machineByAddress = [this](const string& addr, PeerMachineInfo& out) {
            for (const Row& r : rows)
                if (*r.address && peerSameAddress(r.address, addr)) {
                    out.name = r.name;
                    out.address = r.address;
                    out.cluster = r.cluster;
                    return true;
                }
            return false;
        };
        return c;
    }
};

// ---------------------------------------------------------------------------------------
// Payload codec

TEST(MungePayload, RoundTripAndMalformedBytes)
{
    MungePayload p;
    p.kind = 3;
    p.machine = "node1.example";
    p.level = kLevel;
    p.receiver = "cm1";
    p.receiverKind = 3;
    p.receiverPort = 9614;
    std::string bytes;
    ASSERT_TRUE(MungeAuth::packPayload(p, bytes));
    // The encoding is made of four-byte units. The damaged cases below rely on this when they cut
    // or append whole words.
    EXPECT_EQ(bytes.size() % 4, 0u);

    MungePayload q;
    ASSERT_TRUE(MungeAuth::unpackPayload(bytes.data(), (int)bytes.size(), q));
    EXPECT_EQ(q.kind, 3);
    EXPECT_STREQ(q.machine.data(), "node1.example");
    EXPECT_EQ(q.level, kLevel);
    EXPECT_STREQ(q.receiver.data(), "cm1");
    EXPECT_EQ(q.receiverKind, 3);
    EXPECT_EQ(q.receiverPort, 9614);

    // Dropping the last 4 bytes removes the receiver port, and dropping 8 removes the receiver
    // kind as well, so a payload lacking the receiver fields isn't accepted as a shorter form. The
    // last case needs its explicit length of 8 because the literal starts with NUL bytes; its
    // second word, all ones, claims a name far longer than the input.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", std::string()},
        {"truncated in the receiver port", bytes.substr(0, bytes.size() - 4)},
        {"without the receiver kind and port", bytes.substr(0, bytes.size() - 8)},
        {"one word only", bytes.substr(0, 4)},
        {"trailing bytes", bytes + std::string(4, '\0')},
        {"name length beyond the bytes", std::string("\0\0\0\1\xff\xff\xff\xff", 8)},
    };
    for (const Case& c : cases) {
        MungePayload r;
        EXPECT_FALSE(MungeAuth::unpackPayload(c.bytes.data(), (int)c.bytes.size(), r)) << c.name;
    }

    // Packing has its own limit on names: 300 characters are refused on the sending side, before
    // there are any bytes to unpack.
    MungePayload longName = p;
    longName.machine = string(std::string(300, 'x').c_str());
    EXPECT_FALSE(MungeAuth::packPayload(longName, bytes));
}

// ---------------------------------------------------------------------------------------
// Encode and decode through munged

TEST_F(MungeAuthTest, RoundTripYieldsPayloadAndCallerIds)
{
    // Kind, machine, level and receiver come back as the sender wrote them, while uid and gid
    // aren't part of what the helper fills in. MUNGE attaches the ids of the encoding process,
    // which is why they are compared with this process's effective ids.
    std::string cred = encodeHere(2, "node1", kLevel, kHere);
    ASSERT_FALSE(cred.empty());
    EXPECT_LE(cred.size(), (size_t)MungeAuth::MAX_CREDENTIAL);
    MungeIdentity id;
    string error;
    ASSERT_TRUE(MungeAuth::decode(cred.c_str(), id, &error)) << error.data();
    EXPECT_EQ(id.payload.kind, 2);
    EXPECT_STREQ(id.payload.machine.data(), "node1");
    EXPECT_EQ(id.payload.level, kLevel);
    EXPECT_STREQ(id.payload.receiver.data(), kHere);
    EXPECT_EQ(id.uid, geteuid());
    EXPECT_EQ(id.gid, getegid());
}

TEST_F(MungeAuthTest, SecondDecodeIsReplayed)
{
    // munged remembers the credentials it has decoded, so the same text succeeds once and then
    // fails. For this reason the other tests make a new credential for each case instead of
    // sharing one.
    std::string cred = encodeHere(1, "node1", kLevel, kHere);
    MungeIdentity id;
    string error;
    ASSERT_TRUE(MungeAuth::decode(cred.c_str(), id, &error)) << error.data();
    EXPECT_FALSE(MungeAuth::decode(cred.c_str(), id, &error));
    EXPECT_NE(std::string(error.data()).find("Replayed"), std::string::npos) << error.data();
}

TEST_F(MungeAuthTest, ForgedCredentialsAreRefused)
{
    // This credential is only raw material for the damaged copies and is never decoded itself, so
    // none of the failures below can be a replay. The length check keeps the index and substring
    // arithmetic in range.
    std::string good = encodeHere(1, "node1", kLevel, kHere);
    ASSERT_GT(good.size(), 40u);

    // a credential of another munged, with a key of its own
    std::string foreign;
    {
        qvtest::MungeFixture other;
        ASSERT_TRUE(other.start("", false)) << other.error();
        // encodeHere goes to whichever munged the variable names, so it points at the second
        // daemon for just one call. It must be back on the fixture's socket before the loop, or
        // the decodes would ask the daemon that made the foreign credential.
        setenv("MUNGE_SOCKET", other.socket().c_str(), 1);
        foreign = encodeHere(1, "node1", kLevel, kHere);
        setenv("MUNGE_SOCKET", munge_->socket().c_str(), 1);
    }

    std::string flipped = good;
    size_t mid = flipped.size() / 2;
    // Picking 'B' when the character is already 'A' guarantees that the text really changes.
    flipped[mid] = flipped[mid] == 'A' ? 'B' : 'A';
    // Removes nine characters just before the last one and keeps the final character, so the text
    // still ends like a credential and the damage lies inside it.
    std::string cut = good.substr(0, good.size() - 10) + good.substr(good.size() - 1);

    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"one character changed", flipped},
        {"characters cut out", cut},
        {"not a credential", "MUNGE:hello:"},
        {"empty", ""},
        {"made with another key", foreign},
    };
    // Besides returning false, every refusal has to leave an error text, since that text is what a
    // caller can report.
    for (const Case& c : cases) {
        MungeIdentity id;
        string error;
        EXPECT_FALSE(MungeAuth::decode(c.text.c_str(), id, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST_F(MungeAuthTest, UnreachableMungedFailsTheEncode)
{
    qvtest::TempTree t("nomunge");
    setenv("MUNGE_SOCKET", t.sub("absent.socket").c_str(), 1);
    string error;
    string c = MungeAuth::encode(payload(2, "node1", kLevel, kHere), &error);
    // Restored before the checks, because the probe at the end has to reach the fixture's munged
    // again.
    setenv("MUNGE_SOCKET", munge_->socket().c_str(), 1);
    EXPECT_TRUE(c.empty());
    // rfind with position 0 tests for a prefix: the message must begin with this text, and
    // whatever follows is left open.
    EXPECT_EQ(std::string(error.data()).rfind("MUNGE: cannot encode credential: ", 0), 0u)
        << error.data();
    EXPECT_TRUE(MungeAuth::probe(nullptr)) << "the fixture's munged answers again";
}

TEST_F(MungeAuthTest, EnvironmentWinsOverConfiguredSocket)
{
    // Both sources are set at this point, so the first check shows the environment taking
    // priority, and removing the variable then uncovers the configured path. The configured path
    // is emptied and the variable set again afterwards, because both outlive this test within the
    // process. The checks are EXPECTs, so a mismatch doesn't skip that restoring.
    MungeAuth::setSocket("/nonexistent/munge.socket");
    EXPECT_STREQ(MungeAuth::socket().data(), munge_->socket().c_str());
    unsetenv("MUNGE_SOCKET");
    EXPECT_STREQ(MungeAuth::socket().data(), "/nonexistent/munge.socket");
    MungeAuth::setSocket("");
    EXPECT_TRUE(MungeAuth::socket().empty());
    setenv("MUNGE_SOCKET", munge_->socket().c_str(), 1);
}

// ---------------------------------------------------------------------------------------
// First header over TCP: credentials made for real, then the acceptance rules.

// SELF: this process (root in CI; otherwise it stands for the daemon account).
enum Who { SELF, TEST_USER };

// One connection attempt: who made the credential, what it says, what the header says, and where
// the connection comes from. Payload and header values are separate fields so that a row can make
// exactly one of them disagree. reasonPart matters only for refused rows, peerMachine and
// transient only for accepted ones.
struct TcpCase {
    const char* name;
    Who who;                  // who makes the credential
    int payloadKind;          // what the credential says ...
    const char* payloadMachine;
    int payloadLevel;
    const char* payloadReceiver;
    int headerKind;           // ... and what the header says
    const char* headerMachine;
    const char* source;       // connection's source address
    bool testUserIsDaemonAccount;
    bool accepted;
    const char* reasonPart;   // refusal reason contains this
    const char* peerMachine;  // accepted: the peer machine
    bool transient;
};

const TcpCase kTcpCases[] = {
    {"schedd from root with its address", SELF, 2, "node1", kLevel, kHere, 2, "node1",
     "127.9.0.2", false, true, "", "node1", false},
    {"startd name compared ignoring case", SELF, 4, "NODE1", kLevel, kHere, 4, "NODE1",
     "127.9.0.2", false, true, "", "node1", false},
    {"master of a machine whose name resolves to its address", SELF, 9, "named", kLevel, kHere,
     9, "named", "127.50.0.7", false, true, "", "named", false},
    {"master of a machine whose name resolves elsewhere", SELF, 9, "named", kLevel, kHere, 9,
     "named", "127.50.0.8", false, false, "connects from 127.50.0.8", "", false},
    {"master of a machine without any address", SELF, 9, "noaddr", kLevel, kHere, 9, "noaddr",
     "127.50.0.7", false, false, "no address to check", "", false},
    {"IPv4-mapped source address", SELF, 3, "node2", kLevel, kHere, 3, "node2",
     "::ffff:127.9.0.3", false, true, "", "node2", false},
    {"daemon kind from an unknown machine", SELF, 2, "intruder", kLevel, kHere, 2,
     "intruder", "127.9.0.2", false, false, "not in the administration file", "", false},
    {"daemon kind from another machine's address", SELF, 2, "node1", kLevel, kHere, 2,
     "node1", "127.9.0.3", false, false, "connects from 127.9.0.3", "", false},
    {"credential made for another receiver", SELF, 2, "node1", kLevel, "node2", 2, "node1",
     "127.9.0.2", false, false, "made for machine node2", "", false},
    {"credential kind differs from the header", SELF, 1, "node1", kLevel, kHere, 2,
     "node1", "127.9.0.2", false, false, "sender kind 1", "", false},
    {"credential machine differs from the header", SELF, 2, "node2", kLevel, kHere, 2,
     "node1", "127.9.0.2", false, false, "names machine node2", "", false},
    {"credential level differs from the header", SELF, 2, "node1", 180, kHere, 2, "node1",
     "127.9.0.2", false, false, "protocol level 180", "", false},
    {"client from a configured address", SELF, 1, "whatever", kLevel, kHere, 1, "whatever",
     "127.9.0.3", false, true, "", "node2", false},
    {"kind 0 from an unknown address is transient", SELF, 0, "cm1", kLevel, kHere, 0,
     "cm1", "127.77.0.9", false, true, "", "127.77.0.9", true},
    {"daemon kind claimed by an unprivileged user", TEST_USER, 3, "node1", kLevel, kHere, 3,
     "node1", "127.9.0.2", false, false, "neither root nor the daemon account", "", false},
    {"daemon kind from the daemon account", TEST_USER, 3, "node1", kLevel, kHere, 3, "node1",
     "127.9.0.2", true, true, "", "node1", false},
    {"unprivileged client keeps its uid", TEST_USER, 1, "node1", kLevel, kHere, 1, "node1",
     "127.9.0.2", false, true, "", "node1", false},
    {"waiting API from an unknown address", TEST_USER, 8, "node1", kLevel, kHere, 8, "node1",
     "127.78.0.1", false, true, "", "127.78.0.1", true},
};

// Inherits the munged setup of the base fixture, so each row runs as a test of its own with
// MUNGE_SOCKET already in place.
class TcpHeaderTest : public MungeAuthTest, public ::testing::WithParamInterface<TcpCase> {};

TEST_P(TcpHeaderTest, Decision)
{
    const TcpCase& c = GetParam();
    qvtest::TestUser user;
    // Only rows that need a second account depend on the test user; the SELF rows still run where
    // that account is missing.
    if (c.who == TEST_USER) {
        QV_SKIP_UNLESS_TEST_USER();
        ASSERT_TRUE(qvtest::testUser(user));
    }
    std::string cred = c.who == TEST_USER
                           ? encodeAsTestUser(c.payloadKind, c.payloadMachine, c.payloadLevel,
                                              c.payloadReceiver)
                           : encodeHere(c.payloadKind, c.payloadMachine, c.payloadLevel,
                                        c.payloadReceiver);
    // Stops here because an empty credential would be refused as well, and a row expecting a
    // refusal would then fail with a misleading reason or prove nothing.
    ASSERT_FALSE(cred.empty());

    PeerHeaderFields h;
    h.level = kLevel;
    h.kind = c.headerKind;
    h.machine = c.headerMachine;
    h.authType = PEER_AUTH_MUNGE;
    h.authData = cred.c_str();
    PeerConnection conn;
    conn.transport = PEER_TRANSPORT_TCP;
    conn.sourceAddress = c.source;
    AdminFile admin;
    // Chooses which account counts as the daemon's. A row can give that role to the test user.
    // Otherwise, when running as root, 4242 is used so that SELF passes for being root and not for
    // matching the daemon uid; without root, the process's own uid takes the role so that SELF
    // rows can still pass.
    uid_t daemonUid = c.testUserIsDaemonAccount ? user.uid
                      : geteuid() == 0              ? (uid_t)4242
                                                    : geteuid();
    PeerAuthResult r = peerAuthenticate(h, conn, admin.context(daemonUid));

    // Fatal on a mismatch, since the checks below read either the reason or the identity, and only
    // one of them is meaningful for a given outcome.
    ASSERT_EQ(r.accepted, c.accepted) << r.reason.data();
    if (!c.accepted) {
        EXPECT_NE(std::string(r.reason.data()).find(c.reasonPart), std::string::npos)
            << r.reason.data();
        return;
    }
    const PeerIdentity& id = r.identity;
    EXPECT_TRUE(id.authenticated);
    EXPECT_EQ(id.kind, c.headerKind);
    // The two names are kept apart: machine is what the rules established, claimedMachine is the
    // header's text unchanged. For the "NODE1" row these are "node1" and "NODE1".
    EXPECT_STREQ(id.machine.data(), c.peerMachine);
    EXPECT_STREQ(id.claimedMachine.data(), c.headerMachine);
    EXPECT_EQ(id.transient, c.transient);
    EXPECT_EQ(id.transport, PEER_TRANSPORT_TCP);
    // The address is kept as the connection gave it. The IPv4-mapped row matches node2, but its
    // identity still says ::ffff:127.9.0.3.
    EXPECT_STREQ(id.address.data(), c.source);
    EXPECT_EQ(id.level, kLevel);
    uid_t wantUid = c.who == TEST_USER ? user.uid : geteuid();
    gid_t wantGid = c.who == TEST_USER ? user.gid : getegid();
    EXPECT_EQ(id.uid, wantUid);
    EXPECT_EQ(id.gid, wantGid);
    EXPECT_TRUE(id.userMatches(wantUid));
    EXPECT_FALSE(id.userMatches(wantUid + 1));

    // The credential was used up by the check: offering it again is a replay.
    PeerAuthResult again = peerAuthenticate(h, conn, admin.context(daemonUid));
    // Nothing but the earlier use differs between the two calls, so the refusal can't come from
    // the header, the address or the account.
    EXPECT_FALSE(again.accepted);
    EXPECT_NE(std::string(again.reason.data()).find("Replayed"), std::string::npos)
        << again.reason.data();
}

// Test names in GoogleTest may hold only letters, digits and underscores, so every other character
// becomes an underscore: "kind 0 from an unknown address is transient" turns into
// kind_0_from_an_unknown_address_is_transient. Row names must stay distinct after this
// replacement.
INSTANTIATE_TEST_SUITE_P(Cases, TcpHeaderTest, ::testing::ValuesIn(kTcpCases),
                         [](const ::testing::TestParamInfo<TcpCase>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p; ++p)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

// A credential made for another daemon of this machine (its central manager's credential
// shown to the schedd, a credential collected on a port that daemon does not listen on) is
// refused, whoever holds it.
TEST_F(MungeAuthTest, CredentialForAnotherDaemonOrPortIsRefused)
{
    // The first row is the control that shows the rest of the setup is acceptable. The others
    // change the receiver kind, the port or both; with both wrong, as for kind 4 on 9611, the
    // reason names the kind. Zeros aren't a wildcard: a credential that names no daemon is refused
    // like one for a different daemon.
    struct Case {
        const char* name;
        int receiverKind;
        int receiverPort;
        const char* reasonPart;   // "" = accepted
    } cases[] = {
        {"this daemon on its port", kHereKind, kHerePort, ""},
        {"the schedd of this machine", 2, kHerePort, "made for daemon kind 2, this is kind 3"},
        {"the startd of this machine", 4, 9611, "made for daemon kind 4"},
        {"this kind on another port", kHereKind, 9605, "made for port 9605"},
        {"no daemon named", 0, 0, "made for daemon kind 0"},
    };
    AdminFile admin;
    for (const Case& c : cases) {
        std::string cred = encodeHere(2, "node1", kLevel, kHere, c.receiverKind, c.receiverPort);
        PeerHeaderFields h;
        h.level = kLevel;
        h.kind = 2;
        h.machine = "node1";
        h.authType = PEER_AUTH_MUNGE;
        h.authData = cred.c_str();
        PeerConnection conn;
        conn.sourceAddress = "127.9.0.2";
        PeerAuthResult r = peerAuthenticate(h, conn, admin.context(0));
        // An empty reasonPart doubles as the expected outcome, so a refusal row must always carry
        // some text.
        EXPECT_EQ(r.accepted, *c.reasonPart == '\0') << c.name << ": " << r.reason.data();
        if (*c.reasonPart)
            EXPECT_NE(std::string(r.reason.data()).find(c.reasonPart), std::string::npos)
                << c.name << ": " << r.reason.data();
    }
}

// Refusals that need no decode leave the credential unused, so nothing is decoded twice
// and a refused header cannot burn a credential meant for a later, correct header.
TEST_F(MungeAuthTest, RefusalsBeforeTheDecode)
{
    // The kind or the auth type alone decides each of these rows. The credential is genuine and
    // carries the same kind as the header, so it would still be usable if the check never touched
    // it.
    struct Case {
        const char* name;
        int kind;
        int authType;
        const char* reasonPart;
    } cases[] = {
        {"spool file kind", 6, PEER_AUTH_MUNGE, "sender kind 6 never connects"},
        {"history file kind", 7, PEER_AUTH_MUNGE, "sender kind 7 never connects"},
        {"unknown kind", 12, PEER_AUTH_MUNGE, "unknown sender kind 12"},
        {"negative kind", -1, PEER_AUTH_MUNGE, "unknown sender kind -1"},
        {"no credential on the first header", 2, PEER_AUTH_ESTABLISHED, "auth type 0"},
        {"certificate identity over plain TCP", 2, PEER_AUTH_TLS, "auth type 2"},
    };
    AdminFile admin;
    for (const Case& c : cases) {
        std::string cred = encodeHere(c.kind, "node1", kLevel, kHere);
        PeerHeaderFields h;
        h.level = kLevel;
        h.kind = c.kind;
        h.machine = "node1";
        h.authType = c.authType;
        h.authData = cred.c_str();
        PeerConnection conn;
        conn.sourceAddress = "127.9.0.2";
        PeerAuthResult r = peerAuthenticate(h, conn, admin.context(0));
        EXPECT_FALSE(r.accepted) << c.name;
        EXPECT_NE(std::string(r.reason.data()).find(c.reasonPart), std::string::npos)
            << c.name << ": " << r.reason.data();
        MungeIdentity id;
        // This decode is the actual proof: a credential can be decoded only once, so success here
        // means that peerAuthenticate refused the header without spending it.
        EXPECT_TRUE(MungeAuth::decode(cred.c_str(), id, nullptr)) << c.name << ": was consumed";
    }

    // The counterpart to the loop: kind and auth type are in order, so the check gets as far as
    // the credential itself. The fixed prefix separates a failed decode from the refusals above.
    PeerHeaderFields h;
    h.level = kLevel;
    h.kind = 2;
    h.machine = "node1";
    h.authType = PEER_AUTH_MUNGE;
    h.authData = "MUNGE:garbage:";
    PeerConnection conn;
    conn.sourceAddress = "127.9.0.2";
    PeerAuthResult r = peerAuthenticate(h, conn, admin.context(0));
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(std::string(r.reason.data()).rfind("credential refused: ", 0), 0u) << r.reason.data();
}

// ---------------------------------------------------------------------------------------
// Pure decisions: Unix-domain sockets, TLS, later headers, user comparisons.

TEST(PeerAuthDecide, UnixSocketOwners)
{
    // The owner list alone decides who may connect. uid 1001 is refused against {0, 500} and
    // accepted once it is listed, and with an empty list even root is refused. An auth type other
    // than "established" or a kind that never connects is refused even for a listed owner, and uid
    // -1 stands for a peer whose ids are not known.
    struct Case {
        const char* name;
        uid_t peer;
        std::vector<uid_t> owners;
        int authType;
        int kind;
        bool accepted;
        const char* reasonPart;
    } cases[] = {
        {"root on a daemon socket", 0, {0, 500}, PEER_AUTH_ESTABLISHED, 5, true, ""},
        {"daemon account", 500, {0, 500}, PEER_AUTH_ESTABLISHED, 5, true, ""},
        {"job owner not listed", 1001, {0, 500}, PEER_AUTH_ESTABLISHED, 5, false, "uid 1001"},
        {"job owner listed", 1001, {0, 500, 1001}, PEER_AUTH_ESTABLISHED, 1, true, ""},
        {"no owners at all", 0, {}, PEER_AUTH_ESTABLISHED, 5, false, "uid 0"},
        {"credential on a Unix socket", 0, {0}, PEER_AUTH_MUNGE, 5, false, "auth type 1"},
        {"history file kind", 0, {0}, PEER_AUTH_ESTABLISHED, 7, false, "never connects"},
        {"no peer credentials", (uid_t)-1, {0}, PEER_AUTH_ESTABLISHED, 5, false,
         "no peer credentials"},
    };
    AdminFile admin;
    for (const Case& c : cases) {
        PeerHeaderFields h;
        h.level = kLevel;
        h.kind = c.kind;
        h.machine = "node1";
        h.authType = c.authType;
        PeerConnection conn;
        conn.transport = PEER_TRANSPORT_UNIX;
        conn.unixUid = c.peer;
        // An arbitrary gid that no other part of the setup uses, so finding 77 in the identity
        // shows that it was taken from the connection.
        conn.unixGid = 77;
        conn.owners = c.owners;
        PeerAuthResult r = peerAuthenticate(h, conn, admin.context(500));
        ASSERT_EQ(r.accepted, c.accepted) << c.name << ": " << r.reason.data();
        if (c.accepted) {
            EXPECT_EQ(r.identity.uid, c.peer) << c.name;
            EXPECT_EQ(r.identity.gid, 77u) << c.name;
            // A Unix-domain peer is on this machine by definition, so the identity names cm1
            // although the header claims node1.
            EXPECT_STREQ(r.identity.machine.data(), kHere) << c.name;
            EXPECT_EQ(r.identity.transport, PEER_TRANSPORT_UNIX) << c.name;
        } else {
            EXPECT_NE(std::string(r.reason.data()).find(c.reasonPart), std::string::npos)
                << c.name << ": " << r.reason.data();
        }
    }
}

TEST(PeerAuthDecide, KernelReportsUnixPeer)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Starting values that the call has to overwrite. Both ends of the pair belong to this
    // process, so the kernel must report its own ids and pid.
    uid_t uid = 12345;
    gid_t gid = 12345;
    pid_t pid = 0;
    EXPECT_TRUE(peerUnixCredentials(sv[0], uid, gid, &pid));
    EXPECT_EQ(uid, geteuid());
    EXPECT_EQ(gid, getegid());
    EXPECT_EQ(pid, getpid());
    close(sv[0]);
    close(sv[1]);
    EXPECT_FALSE(peerUnixCredentials(-1, uid, gid));
}

TEST(PeerAuthDecide, TlsCertificateMachine)
{
    // Acceptance needs several things at once: a certificate machine, a header naming that same
    // machine, the TLS auth type, an entry in the administration file with a cluster set, and a
    // sender kind that the listener serves. "node1" is in the file but has an empty cluster, and
    // "stray" isn't in it.
    struct Case {
        const char* name;
        int authType;
        const char* header;
        const char* cert;
        bool accepted;
    } cases[] = {
        {"header names the certificate's machine", PEER_AUTH_TLS, "rcm.remote", "rcm.remote",
         true},
        {"header names another machine", PEER_AUTH_TLS, "cm1", "rcm.remote", false},
        {"no verified certificate", PEER_AUTH_TLS, "rcm.remote", "", false},
        {"MUNGE credential across clusters", PEER_AUTH_MUNGE, "rcm.remote", "rcm.remote", false},
        {"certificate of a machine of this cluster", PEER_AUTH_TLS, "node1", "node1", false},
        {"certificate of no configured machine", PEER_AUTH_TLS, "stray", "stray", false},
        {"a kind the listener does not serve", PEER_AUTH_TLS, "rcm.remote", "rcm.remote", false},
    };
    AdminFile admin;
    for (const Case& c : cases) {
        PeerHeaderFields h;
        h.level = kLevel;
        h.kind = 2;
        h.machine = c.header;
        h.authType = c.authType;
        PeerConnection conn;
        conn.transport = PEER_TRANSPORT_TLS;
        conn.sourceAddress = "127.9.0.40";
        conn.tlsMachine = c.cert;
        // The case name selects the data: a name containing "kind" gets a listener that serves
        // only kind 3, while the header always sends kind 2. Renaming a case so that it gains or
        // loses that word changes what it tests.
        conn.tlsKinds = {strstr(c.name, "kind") != nullptr ? 3 : 2};
        PeerAuthResult r = peerAuthenticate(h, conn, admin.context(0));
        EXPECT_EQ(r.accepted, c.accepted) << c.name << ": " << r.reason.data();
        if (r.accepted) {
            EXPECT_STREQ(r.identity.machine.data(), c.cert);
            EXPECT_STREQ(r.identity.cluster.data(), "remote");
            // The peer is known as a machine only, so a user comparison must fail even for root's
            // uid.
            EXPECT_FALSE(r.identity.userMatches((uid_t)0)) << "no user identity across clusters";
        }
    }
}

TEST(PeerAuthDecide, LaterHeadersKeepTheIdentity)
{
    // The identity as the first header left it: a client from an unlisted address, so the
    // established machine and the claimed one differ. Later headers are compared with the claim,
    // which is why "laptop" passes although machine holds an address.
    PeerIdentity e;
    e.kind = 1;
    e.level = kLevel;
    e.machine = "127.77.0.9";
    e.claimedMachine = "laptop";
    e.authenticated = true;
    struct Case {
        const char* name;
        int authType;
        int kind;
        int level;
        const char* machine;
        bool ok;
    } cases[] = {
        {"same identity", 0, 1, kLevel, "laptop", true},
        {"a second credential", 1, 1, kLevel, "laptop", false},
        {"kind changes to a daemon kind", 0, 3, kLevel, "laptop", false},
        {"level changes", 0, 1, 180, "laptop", false},
        {"machine changes", 0, 1, kLevel, "cm1", false},
    };
    for (const Case& c : cases) {
        PeerHeaderFields h;
        h.authType = c.authType;
        h.kind = c.kind;
        h.level = c.level;
        h.machine = c.machine;
        string why;
        EXPECT_EQ(peerLaterHeaderOk(h, e, &why), c.ok) << c.name;
        // The reason must be set exactly when the header is refused; an accepted header leaves it
        // empty.
        EXPECT_EQ(why.empty(), c.ok) << c.name << ": " << why.data();
    }
}

TEST(PeerIdentityTest, UserMatches)
{
    // Both objects have uid 0 and differ in the authenticated flag. A match needs that flag, so a
    // uid that happens to be 0 in an identity nobody established gives no root rights.
    PeerIdentity root;
    root.uid = 0;
    root.gid = 0;
    root.authenticated = true;
    PeerIdentity unknown;   // nothing established
    unknown.uid = 0;

    EXPECT_TRUE(root.userMatches((uid_t)0));
    EXPECT_FALSE(root.userMatches((uid_t)1001));
    EXPECT_FALSE(root.userMatches((uid_t)-1));
    // The name form compares the account behind the name with the uid. A name without an account,
    // or an empty one, matches nobody, root included.
    EXPECT_TRUE(root.userMatches(string("root")));
    EXPECT_FALSE(root.userMatches(string("no-such-user-qv")));
    EXPECT_FALSE(root.userMatches(string("")));
    EXPECT_FALSE(unknown.userMatches((uid_t)0));
    EXPECT_FALSE(unknown.userMatches(string("root")));

    qvtest::TestUser u;
    // Runs only where the test account exists; without it the checks above still count and the
    // test isn't skipped.
    if (qvtest::testUser(u)) {
        EXPECT_FALSE(root.userMatches(string("qvtest")));
        PeerIdentity t;
        t.uid = u.uid;
        t.authenticated = true;
        EXPECT_TRUE(t.userMatches(string("qvtest")));
        EXPECT_FALSE(t.userMatches(string("root")));
    }
}

}  // namespace
