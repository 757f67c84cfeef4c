// The qvuserproxy child driven through its pipes as the schedd drives it: the credential
// and ready flag, the modes "-rw", "-w", "-r", "-d", the declines; and the start of a
// program that cannot be executed.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process.h"
#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "qvapi/credential.h"
#include "qvapi/file_desc.h"
#include "qvapi/piped_net_file.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "stream.h"

namespace {

const std::string kProxy = std::string(QV_TEST_BIN_DIR) + "/qvuserproxy";

// Converts standard strings to the string and Vector types that the stream's route() takes.
Vector<string> list_of(const std::vector<std::string>& v)
{
    Vector<string> l;
    for (const auto& s : v) l.insert(string(s.data()));
    return l;
}

// One child with its two record streams.
class ProxyChild {
public:
    // After a failed start both stream pointers stay null, so a test must check started() before
    // it uses to(), from() or the send and read methods.
    explicit ProxyChild(const std::string& mode)
    {
        std::string path = kProxy;
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("-i"),
                        const_cast<char*>(mode.c_str()), nullptr};
        // Makes open() itself fail when the program cannot be executed, which is what started()
        // relies on.
        proc_.report_exec_failure(1);
        // pipes_[0] leads to the child's input and pipes_[1] comes from its output; the third pipe
        // is not used here.
        pid_ = proc_.open(nullptr, pipes_, path.c_str(), argv);
        if (pid_ < 0) return;
        to_ = new QvStream(new FileDesc(pipes_[0]));
        from_ = new QvStream(new FileDesc(pipes_[1]));
        // A limit on both directions keeps a silent or stuck child from hanging the whole test
        // run.
        to_->timeout_interval(60);
        from_->timeout_interval(60);
        ::close(pipes_[2]);
    }
    ~ProxyChild()
    {
        // The streams go first, then the child is told to end and waited for, so no child outlives
        // its test even when an ASSERT leaves early. Deleting null pointers after a failed start
        // is harmless.
        delete to_;
        delete from_;
        if (pid_ > 0) {
            proc_.kill(15);
            proc_.wait_for_child();
        }
    }
    bool started() const { return pid_ > 0; }
    QvStream& to() { return *to_; }
    QvStream& from() { return *from_; }

    // Must be the first thing sent: the child answers it with the ready flag, or with 0 and a
    // text. Only the user name is filled in.
    bool sendCredential(const char* user)
    {
        Credential c;
        c.user_name = user;
        Element* e = &c;
        to_->encode();
        return to_->route(e) && to_->endofrecord(TRUE);
    }
    // With end false the record stays open and the next list joins it. The copy mode uses this to
    // send sources and targets as one record; the other modes send a single list that closes its
    // own.
    bool sendList(Vector<string>& l, bool end = true)
    {
        to_->encode();
        return to_->route(l) && (!end || to_->endofrecord(TRUE));
    }
    // -99 when the child's output ended.
    int readFlag()
    {
        from_->decode();
        int v = -99;
        // Each read first moves on to the next record, so a flag and the text after it are
        // expected in separate records. Reading two values of one record this way would lose the
        // second.
        if (!from_->skiprecord() || !from_->route(v)) return -99;
        return v;
    }
    std::string readText()
    {
        from_->decode();
        string t;
        // The substitute text matches none of the expected messages, so a missing explanation
        // fails the comparison instead of looking like an empty one.
        if (!from_->skiprecord() || !from_->route(t)) return "<none>";
        return t.data();
    }

private:
    Process proc_;
    int pipes_[3] = {-1, -1, -1};
    int pid_ = -1;
    QvStream* to_ = nullptr;
    QvStream* from_ = nullptr;
};

// The file tree shared by the copy, relay and decline tests: home belongs to the test user, while
// locked and secret are out of that user's reach.
struct UserFiles {
    qvtest::TempTree tree{"uproxy"};
    uid_t uid = 0;
    gid_t gid = 0;
    UserFiles()
    {
        // The same name is sent in the credential, so the ids found here are the ones the child's
        // files should carry.
        struct passwd* pw = getpwnam("qvtest");
        if (pw) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        }
        tree.mkdir("home/w");
        tree.mkdir("home/res");
        tree.writeFile("home/in.txt", "input bytes\n");
        // Must come before locked and secret are made. Run later, it would hand them to the test
        // user too, and the permission failures the tests expect would not occur.
        tree.chownAll(uid, gid);
        tree.mkdir("locked", 0755);   // root's: qvtest cannot write here
        tree.writeFile("secret", "root only\n", 0600);
    }
    std::string at(const std::string& rel) const { return tree.sub(rel); }
};

// A missing file gives the largest uid value, which differs from the test user's, so an ownership
// check on it fails.
uid_t owner_of(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

TEST(ProcessOpen, AProgramThatCannotBeExecutedIsAFailedStartWithItsErrno)
{
    Process p;
    p.report_exec_failure(1);
    int pipes[3] = {-1, -1, -1};
    char* argv[] = {const_cast<char*>("/nonexistent/qvuserproxy"), nullptr};
    // Cleared first so that ENOENT below can only come from this open().
    errno = 0;
    EXPECT_EQ(-1, p.open(nullptr, pipes, "/nonexistent/qvuserproxy", argv));
    EXPECT_EQ(ENOENT, errno);
    // The failed start must leave the object without a child: no process id and nothing running.
    EXPECT_EQ(-1, p.pid());
    EXPECT_FALSE(p.running());
}

// The refusal follows the credential directly, before any file list is sent. Each case gets a
// fresh child and expects flag 0 and then the reason.
TEST(UserProxyChild, DeclinesUnknownUsersAndRootInEveryMode)
{
    QV_SKIP_UNLESS_PROGRAM(kProxy);
    QV_SKIP_UNLESS_ROOT();
    struct Case {
        const char* mode;
        const char* user;
        const char* text;
    } cases[] = {
        {"-rw", "no-such-user-qv", "is not known on this machine"},
        {"-rw", "root", "not handled for the user root"},
        {"-p - 1 as1 2 /bin/true 140", "root", "not handled for the user root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The mode goes to the child as one argument, even in the last case, where it contains
        // spaces.
        ProxyChild child(c.mode);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.sendCredential(c.user));
        EXPECT_EQ(0, child.readFlag());
        EXPECT_NE(std::string::npos, child.readText().find(c.text));
    }
}

TEST(UserProxyChild, CopiesAsTheOwnerAndLeavesNothingWhenACopyFails)
{
    QV_SKIP_UNLESS_PROGRAM(kProxy);
    QV_SKIP_UNLESS_TEST_USER();
    UserFiles f;
    {
        ProxyChild child("-rw");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.sendCredential("qvtest"));
        // The 1 means that the user was accepted; only then does the child expect the lists.
        ASSERT_EQ(1, child.readFlag());
        Vector<string> src = list_of({f.at("home/in.txt")});
        Vector<string> dst = list_of({f.at("home/w/in.copy")});
        // The two lists pair up by position and share one record, so only the second call closes
        // it.
        ASSERT_TRUE(child.sendList(src, false) && child.sendList(dst));
        // The flag arrives after the copying, so the target can be examined at once without
        // polling.
        EXPECT_EQ(1, child.readFlag());
        EXPECT_EQ("input bytes\n", qvtest::readFile(f.at("home/w/in.copy")));
        // The owner shows that the child wrote the file as the test user and not as the user
        // running the test.
        EXPECT_EQ(f.uid, owner_of(f.at("home/w/in.copy")));
        struct stat st;
        ASSERT_EQ(0, ::stat(f.at("home/w/in.copy").c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }
    // Besides the message, each case lists the targets that must not exist after the failure.
    struct Case {
        std::vector<std::string> src, dst;
        std::string text;
        std::vector<std::string> absent;
    } cases[] = {
        // a source qvtest cannot read: the first target made in this run goes again
        {{f.at("home/in.txt"), f.at("secret")}, {f.at("home/w/a"), f.at("home/w/b")},
         "cannot open " + f.at("secret") + ": errno = 13 [Permission denied]",
         {f.at("home/w/a"), f.at("home/w/b")}},
        {{f.at("home/in.txt")}, {f.at("locked/c")},
         "cannot create " + f.at("locked/c") + ": errno = 13 [Permission denied]", {f.at("locked/c")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ProxyChild child("-rw");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.sendCredential("qvtest"));
        ASSERT_EQ(1, child.readFlag());
        Vector<string> src = list_of(c.src), dst = list_of(c.dst);
        ASSERT_TRUE(child.sendList(src, false) && child.sendList(dst));
        // Here the credential is accepted and the copy itself is declined, so the 0 comes as the
        // second flag, followed by the text.
        EXPECT_EQ(0, child.readFlag());
        EXPECT_NE(std::string::npos, child.readText().find(c.text));
        for (const auto& a : c.absent) EXPECT_FALSE(exists(a)) << a;
    }
}

// "-w" with two files relayed from a peer's stream, then "-r" of the same two back to a
// peer's stream, then "-d" of both.
TEST(UserProxyChild, WritesReadsAndDeletesRelayedFiles)
{
    QV_SKIP_UNLESS_PROGRAM(kProxy);
    QV_SKIP_UNLESS_TEST_USER();
    UserFiles f;
    // That makes 71683 bytes, 6147 more than 64 KiB.
    const std::string big(70 * 1024 + 3, 'x');   // more than one chunk, odd length
    std::vector<std::string> names = {f.at("home/res/out.dat"), f.at("home/res/big.dat")};
    std::vector<std::string> bodies = {"out bytes\n", big};
    {
        int sv[2];
        // The socket pair plays the remote peer: what is written to peer_out is read from peer_in,
        // all within this one thread.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        QvStream peer_out(new FileDesc(sv[0])), peer_in(new FileDesc(sv[1]));
        ProxyChild child("-w");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.sendCredential("qvtest"));
        ASSERT_EQ(1, child.readFlag());
        Vector<string> l = list_of(names);
        ASSERT_TRUE(child.sendList(l));
        // With two files the child sends six flags in this mode: one for the credential, two for
        // each file and one at the end. Reading them out of step would take one answer for
        // another.
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(1, child.readFlag());   // ready to receive
            std::string src = f.tree.writeFile("peer" + std::to_string(i), bodies[i]);
            // The whole file is sent before anything reads the other end, so it has to fit in the
            // socket's buffer. A much larger body could block here.
            ASSERT_EQ(static_cast<long long>(bodies[i].size()), PipedNetFile::sendLocal(peer_out, src.c_str()));
            peer_in.decode();
            ASSERT_TRUE(peer_in.skiprecord());
            // Passes the file from the peer's stream straight to the child's input. The byte count
            // must equal the body's size, with nothing lost or added on the way.
            EXPECT_EQ(static_cast<long long>(bodies[i].size()),
                      PipedNetFile::forwardFileToPipe(peer_in, child.to()));
            EXPECT_EQ(1, child.readFlag());   // this file's acknowledgement
        }
        EXPECT_EQ(1, child.readFlag());   // final acknowledgement
        for (size_t i = 0; i < names.size(); ++i) {
            // Checked only after the final acknowledgement, when the child has reported both files
            // as done.
            EXPECT_EQ(bodies[i], qvtest::readFile(names[i]));
            EXPECT_EQ(f.uid, owner_of(names[i]));
        }
    }
    {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        QvStream peer_out(new FileDesc(sv[0])), peer_in(new FileDesc(sv[1]));
        // Reads back the files written by the block above, so the order of these blocks matters.
        // The earlier child has already been ended by its destructor.
        ProxyChild child("-r");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.sendCredential("qvtest"));
        ASSERT_EQ(1, child.readFlag());
        Vector<string> l = list_of(names);
        ASSERT_TRUE(child.sendList(l));
        // Four flags in this mode: one for the credential, one before each of the two files and
        // one at the end. There is no acknowledgement after a single file.
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(1, child.readFlag());   // ready to send
            child.from().decode();
            ASSERT_TRUE(child.from().skiprecord());
            // The opposite direction: the child's output is relayed to the peer's socket and then
            // stored from its other end, so the content passes through both steps before it is
            // compared.
            EXPECT_EQ(static_cast<long long>(bodies[i].size()),
                      PipedNetFile::forwardFileToSocket(child.from(), peer_out));
            std::string got = f.tree.sub("back" + std::to_string(i));
            peer_in.decode();
            ASSERT_TRUE(peer_in.skiprecord());
            PipedNetFile::receiveLocal(peer_in, got.c_str());
            EXPECT_EQ(bodies[i], qvtest::readFile(got));
        }
        EXPECT_EQ(1, child.readFlag());
    }
    {
        ProxyChild child("-d");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.sendCredential("qvtest"));
        ASSERT_EQ(1, child.readFlag());
        // The third name does not exist. Deleting a missing file must not count as a failure, so
        // the answer is still 1.
        Vector<string> l = list_of({names[0], names[1], f.at("home/res/never-there")});
        ASSERT_TRUE(child.sendList(l));
        // One flag answers for the whole list, unlike the modes that transfer files.
        EXPECT_EQ(1, child.readFlag());
        EXPECT_FALSE(exists(names[0]));
        EXPECT_FALSE(exists(names[1]));
    }
}

// A file the child cannot create is declined: flag 0, then that file's and the final
// acknowledgement, each 0 with the explanation; a file it cannot read likewise in "-r".
TEST(UserProxyChild, DeclinesFilesItCannotCreateOrRead)
{
    QV_SKIP_UNLESS_PROGRAM(kProxy);
    QV_SKIP_UNLESS_TEST_USER();
    UserFiles f;
    {
        ProxyChild child("-w");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.sendCredential("qvtest"));
        ASSERT_EQ(1, child.readFlag());
        // The directory can be searched but not written by the test user, so it is the creation of
        // the file that fails.
        Vector<string> l = list_of({f.at("locked/x")});
        ASSERT_TRUE(child.sendList(l));
        // Stands where the ready flag would be. After a 0 the test sends no file data and goes
        // straight on to the acknowledgements.
        EXPECT_EQ(0, child.readFlag());
        for (int ack = 0; ack < 2; ++ack) {
            EXPECT_EQ(0, child.readFlag());
            EXPECT_NE(std::string::npos, child.readText().find("cannot create " + f.at("locked/x")));
        }
    }
    {
        ProxyChild child("-r");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.sendCredential("qvtest"));
        ASSERT_EQ(1, child.readFlag());
        // The tree above this file can be searched by everyone; its own mode 0600 is what stops
        // the child from opening it.
        Vector<string> l = list_of({f.at("secret")});
        ASSERT_TRUE(child.sendList(l));
        // The first 0 is for the file and the second is the final answer. Only the second is
        // followed by a text, as this mode has no acknowledgement for each file.
        EXPECT_EQ(0, child.readFlag());
        EXPECT_EQ(0, child.readFlag());
        EXPECT_NE(std::string::npos, child.readText().find("Permission denied"));
    }
}
