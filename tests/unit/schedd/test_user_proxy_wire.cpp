// The pipe protocol between the schedd and its qvuserproxy child, pinned byte for byte: one
// "-w" exchange of two relayed files and one "-rw" copy. Each side is checked against the same
// hand-built bytes on its own — the real qvuserproxy fed the schedd's bytes must answer the
// child's bytes, and UserProxyProcess, facing a stand-in child that plays the child's bytes,
// must write the schedd's bytes — so a change on one side cannot be matched by the other.
//
// The stand-in child is this test program itself, started through a link named qvuserproxy:
// it writes the bytes of the file "reply" next to the link, collects what arrives on its
// standard input into "got" and ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "qm_job.h"
#include "qvapi/credential.h"
#include "qvapi/file_desc.h"
#include "qvapi/thread.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/skip.h"
#include "qvtest/support.h"
#include "qvtest/temp_tree.h"
#include "qvtest/wire_bytes.h"
#include "stream.h"
#include "user_proxy_process.h"

namespace {

using Bytes = std::string;

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stand-in child: runs before main when this program is started as ".../qvuserproxy -i M".
struct StandInChild {
    StandInChild()
    {
        std::string cmd = slurp("/proc/self/cmdline");
        std::vector<std::string> argv;
        for (size_t a = 0; a < cmd.size();) {
            size_t z = cmd.find('\0', a);
            argv.push_back(cmd.substr(a, z - a));
            a = z == std::string::npos ? cmd.size() : z + 1;
        }
        if (argv.size() != 3 || argv[1] != "-i")
            return;
        std::string dir = argv[0].substr(0, argv[0].rfind('/'));
        if (argv[0].substr(dir.size()) != "/qvuserproxy")
            return;
        signal(SIGTERM, SIG_IGN);   // everything the schedd wrote is collected first
        alarm(60);
        std::string reply = slurp(dir + "/reply");
        size_t want = static_cast<size_t>(std::atol(slurp(dir + "/want").c_str()));
        if (!reply.empty() && ::write(1, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
            _exit(3);
        std::string got;
        char buf[4096];
        for (;;) {
            // Once the expected amount is in, anything more must follow soon.
            struct pollfd p = {0, POLLIN, 0};
            if (got.size() >= want && ::poll(&p, 1, 300) <= 0)
                break;
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        std::ofstream(dir + "/got.part", std::ios::binary) << got;
        ::rename((dir + "/got.part").c_str(), (dir + "/got").c_str());
        _exit(0);
    }
} g_stand_in;

// One record: the record mark (last fragment) and the payload.
Bytes record(const qvtest::Wire& w)
{
    unsigned mark = 0x80000000u | static_cast<unsigned>(w.b.size());
    Bytes out;
    for (int sh = 24; sh >= 0; sh -= 8)
        out += static_cast<char>((mark >> sh) & 0xff);
    out.append(reinterpret_cast<const char*>(w.b.data()), w.b.size());
    return out;
}

Bytes flag(int v)
{
    return record(qvtest::Wire().i(v));
}

// A file list: count, the array's growth step, the names.
qvtest::Wire& names(qvtest::Wire& w, const std::vector<std::string>& files)
{
    w.i(static_cast<int>(files.size())).i(5);
    for (const auto& f : files) w.str(f.c_str());
    return w;
}

// A file's frame: its size as a hyper, the bytes padded to four.
Bytes frame(const std::string& body)
{
    qvtest::Wire w;
    w.i(0).i(static_cast<int>(body.size()));
    for (char c : body) w.b.push_back(static_cast<unsigned char>(c));
    while (w.b.size() % 4 != 0) w.b.push_back(0);
    return record(w);
}

// The credential record as the library writes it (its form is the library's own).
Bytes credential_record(Credential& c)
{
    QvMemoryStream out;
    out.setRouteFlag(0);
    Element* e = &c;
    EXPECT_TRUE(out.route(e) && out.endofrecord(TRUE));
    std::vector<unsigned char> p = qvtest::payload(out);
    qvtest::Wire w;
    w.b = p;
    return record(w);
}

std::string hexOf(const Bytes& b)
{
    return qvtest::hex(std::vector<unsigned char>(b.begin(), b.end()));
}

// One exchange as both sides see it.
struct Exchange {
    const char* mode;
    Bytes toChild, fromChild, fromPeer, toPeer;
    std::vector<std::string> files;                               // "-w": the targets
    std::vector<std::string> sources, targets;                    // "-rw"
    std::vector<std::pair<std::string, std::string>> afterwards;  // path, bytes (real child)
};

class UserProxyWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_TEST_USER();
        struct passwd* pw = getpwnam("qvtest");
        ASSERT_NE(pw, nullptr);
        tree_.mkdir("u");
        tree_.writeFile("u/src1", "ab\n");
        tree_.writeFile("u/src2", "hello");
        ASSERT_TRUE(tree_.chownAll(pw->pw_uid, pw->pw_gid));
        cred_ = new Credential();
        cred_->user_name = "qvtest";
        job_.credential(*cred_);
        Bytes cred = credential_record(*cred_);
        const std::string f1 = tree_.sub("u/out1"), f2 = tree_.sub("u/out2");
        const std::string s1 = tree_.sub("u/src1"), s2 = tree_.sub("u/src2");
        const std::string t1 = tree_.sub("u/copy1"), t2 = tree_.sub("u/copy2");
        {
            Exchange w;
            w.mode = "-w";
            qvtest::Wire list;
            w.toChild = cred + record(names(list, {f1, f2})) + frame("ab\n") + frame("hello");
            w.fromChild = flag(1) + flag(1) + flag(1) + flag(1) + flag(1) + flag(1);
            w.fromPeer = flag(1) + frame("ab\n") + flag(1) + frame("hello");
            w.toPeer = flag(1) + flag(1);
            w.files = {f1, f2};
            w.afterwards = {{f1, "ab\n"}, {f2, "hello"}};
            cases_.push_back(w);
        }
        {
            Exchange c;
            c.mode = "-rw";
            qvtest::Wire lists;
            names(lists, {s1, s2});
            names(lists, {t1, t2});
            c.toChild = cred + record(lists);
            c.fromChild = flag(1) + flag(1);
            c.sources = {s1, s2};
            c.targets = {t1, t2};
            c.afterwards = {{t1, "ab\n"}, {t2, "hello"}};
            cases_.push_back(c);
        }
    }
    static Vector<string> list_of(const std::vector<std::string>& v)
    {
        Vector<string> l;
        for (const auto& s : v) l.insert(string(s.c_str()));
        return l;
    }
    qvtest::TempTree tree_{"proxywire"};
    QmJob job_;
    Credential* cred_ = nullptr;
    std::vector<Exchange> cases_;
};

// The real child given the schedd's bytes answers exactly the child's bytes.
TEST_F(UserProxyWire, TheChildAnswersTheSchedulersBytes)
{
    const std::string proxy = qvtest::binPath("qvuserproxy");
    QV_SKIP_UNLESS_PROGRAM(proxy);
    for (const Exchange& x : cases_) {
        SCOPED_TRACE(x.mode);
        Process p;
        p.report_exec_failure(1);
        int pipes[3] = {-1, -1, -1};
        char* argv[] = {const_cast<char*>(proxy.c_str()), const_cast<char*>("-i"), const_cast<char*>(x.mode), nullptr};
        ASSERT_GT(p.open(nullptr, pipes, proxy.c_str(), argv), 0);
        ASSERT_EQ(::write(pipes[0], x.toChild.data(), x.toChild.size()), static_cast<ssize_t>(x.toChild.size()));
        ::close(pipes[0]);
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipes[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        ::close(pipes[1]);
        std::string err;
        while ((n = ::read(pipes[2], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
        ::close(pipes[2]);
        EXPECT_EQ(p.wait_for_child(), 0) << err;
        EXPECT_EQ(hexOf(got), hexOf(x.fromChild)) << err;
        for (const auto& f : x.afterwards) EXPECT_EQ(qvtest::readFile(f.first), f.second) << f.first;
    }
}

// UserProxyProcess facing a child that plays the child's bytes writes exactly the schedd's
// bytes to it, and relays the child's flags to the peer.
TEST_F(UserProxyWire, TheSchedulerWritesItsBytesToAChildThatPlaysTheChilds)
{
    const int threads = Thread::active_thread_count();
    for (size_t i = 0; i < cases_.size(); ++i) {
        const Exchange& x = cases_[i];
        SCOPED_TRACE(x.mode);
        std::string bin = tree_.mkdir("bin" + std::to_string(i));
        char self[4096];
        ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(len, 0);
        self[len] = '\0';
        ASSERT_EQ(::symlink(self, (bin + "/qvuserproxy").c_str()), 0);
        qvtest::writeFile(bin + "/reply", x.fromChild);
        qvtest::writeFile(bin + "/want", std::to_string(x.toChild.size()));
        UserProxyProcess::setLocalMachine(string("as1"), string(bin.c_str()));

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(::write(sv[1], x.fromPeer.data(), x.fromPeer.size()), static_cast<ssize_t>(x.fromPeer.size()));
        QvStream peer(new FileDesc(sv[0]));
        peer.timeout_interval(60);
        string error;
        UserProxyProcess* p = new UserProxyProcess(error, &job_, string(x.mode), x.files.empty() ? 0 : -1,
                                                   x.files.empty() ? nullptr : &peer);
        p->get_ref("test");
        int rc = 0;
        if (!x.files.empty()) {
            Vector<string> files = list_of(x.files);
            rc = p->receiveFiles(files, 1);
        } else {
            Vector<string> s = list_of(x.sources), t = list_of(x.targets);
            rc = p->copyLocalFiles(s, t, 1);
        }
        p->rel_ref("test");
        EXPECT_EQ(rc, 0) << error.data();
        ASSERT_TRUE(qvtest::waitFor([&] { return ::access((bin + "/got").c_str(), F_OK) == 0; },
                                    std::chrono::seconds(60)));
        EXPECT_EQ(hexOf(slurp(bin + "/got")), hexOf(x.toChild));
        std::string relayed;
        ::shutdown(sv[0], SHUT_WR);
        char buf[256];
        struct pollfd pf = {sv[1], POLLIN, 0};
        while (::poll(&pf, 1, 500) > 0) {
            ssize_t n = ::read(sv[1], buf, sizeof buf);
            if (n <= 0) break;
            relayed.append(buf, static_cast<size_t>(n));
        }
        ::close(sv[1]);
        EXPECT_EQ(hexOf(relayed), hexOf(x.toPeer));
    }
    // The children's own threads give up the last references.
    EXPECT_TRUE(qvtest::waitFor([&] { return Thread::active_thread_count() <= threads; }));
}

}  // namespace

namespace {

// A peer that declines the first file, with the real child: the exchange ends with -1 and
// leaves no file behind, and the next record read from the child is never mistaken for an
// acknowledgement.
TEST_F(UserProxyWire, APeerThatDeclinesAFileEndsTheExchangeWithMinusOne)
{
    const std::string proxy = qvtest::binPath("qvuserproxy");
    QV_SKIP_UNLESS_PROGRAM(proxy);
    const int threads = Thread::active_thread_count();
    UserProxyProcess::setLocalMachine(string("as1"), string(QV_TEST_BIN_DIR));
    struct Case {
        const char* mode;
        std::string file;
    } cases[] = {
        {"-w", tree_.sub("u/never")},   // the sender is not ready
        {"-r", tree_.sub("u/src1")},    // the receiver is not ready
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Bytes no = flag(0);
        ASSERT_EQ(::write(sv[1], no.data(), no.size()), static_cast<ssize_t>(no.size()));
        QvStream peer(new FileDesc(sv[0]));
        peer.timeout_interval(60);
        string error;
        UserProxyProcess* p = new UserProxyProcess(error, &job_, string(c.mode), -1, &peer);
        p->get_ref("test");
        Vector<string> files = list_of({c.file});
        int rc = std::string(c.mode) == "-w" ? p->receiveFiles(files, 1) : p->sendFiles(files);
        p->rel_ref("test");
        EXPECT_EQ(rc, -1) << error.data();
        EXPECT_EQ(std::string(error.data()).find("2539-"), std::string::npos) << error.data();
        ::close(sv[1]);
    }
    EXPECT_TRUE(qvtest::waitFor([&] { return Thread::active_thread_count() <= threads; }));
    EXPECT_NE(::access(tree_.sub("u/never").c_str(), F_OK), 0);
}

}  // namespace
