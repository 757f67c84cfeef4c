// The TLS environment between clusters: key file checks, mutual verification against the
// configured CA and the names of the certificates, over a socket pair.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/opensslv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "qvapi/ssl_security.h"
#include "qvtest/support.h"

namespace {

class SslSecurityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!qvtest::needProgram("/usr/bin/openssl").empty())
            return;
        tree_ = new qvtest::TempTree("ssl");
        qvtest::LaunchOptions o;
        o.argv = {"/bin/bash", qvtest::fixturePath("make_certs.sh"), tree_->sub("pki"), "as1", "bs1"};
        o.stdoutPath = tree_->sub("make_certs.out");
        made_ = qvtest::runProgram(o, std::chrono::seconds(120)) == 0;
    }
    static void TearDownTestSuite()
    {
        delete tree_;
        tree_ = nullptr;
    }
    void SetUp() override
    {
        QV_SKIP_UNLESS_PROGRAM("/usr/bin/openssl");
        ASSERT_TRUE(made_);
    }
    static std::string pki(const std::string& f) { return tree_->sub("pki/" + f); }

    // Initialises an environment with the machine's certificate and key (a CA file of ca).
    static bool init(SslSecurity& s, const std::string& cert, const std::string& ca = "ca")
    {
        return s.initializeSsl(pki(cert + ".pem").c_str(), pki(cert + ".key").c_str(), pki(ca + ".pem").c_str()) ==
               0;
    }

    // A handshake: server with serverCert, client with clientCert dialling machine. What each
    // end reports ("" when it got a session) and the names the server saw.
    struct Result {
        std::string server, client, seen;
    };
    static Result handshake(const std::string& serverCert, const std::string& clientCert, const std::string& machine,
                            const std::string& clientCa = "ca")
    {
        SslSecurity server, client;
        Result r;
        if (!init(server, serverCert) || !init(client, clientCert, clientCa)) {
            r.server = server.error().data();
            r.client = client.error().data();
            return r;
        }
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return r;
        SslFileDesc* s = nullptr;
        string serverWhy;
        std::thread t([&] { s = server.accept(sv[0], 5, serverWhy); });
        string clientWhy;
        SslFileDesc* c = client.connect(sv[1], string(machine.c_str()), 5, clientWhy);
        if (c == nullptr)
            r.client = clientWhy.data();
        // A refused client ends the session: the server's handshake ends too.
        delete c;
        t.join();
        if (s == nullptr)
            r.server = serverWhy.data();
        else if (!s->peerNames().empty())
            r.seen = s->peerNames()[0].data();
        delete s;
        return r;
    }

    static qvtest::TempTree* tree_;
    static bool made_;
};

qvtest::TempTree* SslSecurityTest::tree_ = nullptr;
bool SslSecurityTest::made_ = false;

#define QV_TEST_STR2(x) #x
#define QV_TEST_STR(x) QV_TEST_STR2(x)

bool libsslMapped()
{
    void* h = dlopen("libssl.so." QV_TEST_STR(OPENSSL_SHLIB_VERSION), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr)
        dlclose(h);
    return h != nullptr;
}

TEST_F(SslSecurityTest, KeyFilesThatOthersCanReadOrThatAreMissingFailTheInitialisation)
{
    std::string open = tree_->writeFile("open.key", qvtest::readFile(pki("as1.key")), 0640);
    struct Case {
        const char* name;
        std::string key;
        const char* why;
    } cases[] = {
        {"readable by the group", open, "may be read by group or others"},
        {"missing", tree_->sub("none.key"), "cannot open the key file"},
        {"the certificate's own key", pki("as1.key"), nullptr},
    };
    // OpenSSL is mapped by the first initialisation that gets past the key checks, not at
    // the start (ctest runs each test in a process of its own).
    EXPECT_FALSE(libsslMapped()) << "libssl is loaded before any TLS use";
    for (const Case& c : cases) {
        SslSecurity s;
        int rc = s.initializeSsl(pki("as1.pem").c_str(), c.key.c_str(), pki("ca.pem").c_str());
        if (c.why == nullptr) {
            EXPECT_EQ(rc, 0) << c.name << ": " << s.error().data();
        } else {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_NE(std::string(s.error().data()).find(c.why), std::string::npos) << c.name << ": " << s.error().data();
        }
    }
    EXPECT_TRUE(libsslMapped()) << "a TLS environment was made without loading libssl";
}

TEST_F(SslSecurityTest, BothEndsVerifyTheOtherAndTheClientChecksTheNameItDialled)
{
    Result ok = handshake("as1", "bs1", "as1");
    EXPECT_EQ(ok.client, "");
    EXPECT_EQ(ok.server, "");
    EXPECT_EQ(ok.seen, "bs1") << "the server sees the client certificate's subjectAltName";

    Result wrongName = handshake("as1", "bs1", "am1");
    EXPECT_NE(wrongName.client.find("the certificate of am1 names as1"), std::string::npos) << wrongName.client;

    // A client of the second CA: the server refuses it; a server of the second CA: the
    // client refuses it.
    Result rogueClient = handshake("as1", "bs1.ca2", "as1");
    EXPECT_NE(rogueClient.server.find("TLS handshake failed"), std::string::npos) << rogueClient.server;
    Result rogueServer = handshake("as1.ca2", "bs1", "as1");
    EXPECT_NE(rogueServer.client.find("TLS handshake failed"), std::string::npos) << rogueServer.client;
}

}  // namespace
