// Files on streams, stream I/O without a descriptor, sockets and time-outs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qvapi/base/string.h"
#include "qvapi/file_desc.h"
#include "qvapi/net_file.h"
#include "qvapi/socket.h"
#include "qvapi/xdr_stream.h"
#include "listen.h"
#include "stream.h"

namespace {

// Sends files and values through record streams and checks what comes out at the other end, along
// with raw stream calls, time-outs, sockets, listen information and datums. The two ends are
// joined by a socket pair, a local socket or a memory stream: one encodes and flushes with
// endofrecord, the other decodes. Where both ends must run at once, one of them gets a thread, and
// its results are read only after the join. The helpers supply a scratch directory that is removed
// at scope exit and a repeatable byte pattern.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp fills in the six X in place, so the template has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/qvnfXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf " + path;
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    std::string file(const char* name) const { return path + "/" + name; }
    std::string path;
};

// Byte i is (i * 131 + 7) mod 256, which gives 7, 138, 13 and so on. As 131 is odd, the values
// repeat only after 256 bytes, so data shifted by fewer bytes than that compares as different.
std::vector<char> pattern(size_t n)
{
    std::vector<char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return v;
}

// A failed ASSERT leaves only this helper, not the calling test. An empty vector still creates the
// file, because fopen does that before the write is skipped.
void write_file(const std::string& path, const std::vector<char>& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!data.empty()) {
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    fclose(f);
}

// A file that cannot be opened gives an empty vector, the same result as an empty file.
std::vector<char> read_file(const std::string& path)
{
    std::vector<char> v;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return v;
    // Has to be an int: in a char, the byte 0xff could not be told from EOF.
    int c;
    while ((c = fgetc(f)) != EOF)
        v.push_back(static_cast<char>(c));
    fclose(f);
    return v;
}

TEST(NetFile, RoundTripsAtChunkBoundaries)
{
    // The middle sizes straddle 64 KiB by one byte. 200000 is three such blocks (196608) plus 3392
    // bytes, and 0 is a file with no content at all.
    const size_t sizes[] = {0, 1, 3, 65535, 65536, 65537, 200000};
    for (size_t n : sizes) {
        TempDir dir;
        std::vector<char> data = pattern(n);
        write_file(dir.file("src"), data);
        FileDesc* fa = nullptr;
        FileDesc* fb = nullptr;
        ASSERT_EQ(Socket::socket_pair(fa, fb), 0);
        long long sent = -99;
        // The sender needs its own thread, since a large file can fill the socket buffer and block
        // until the other end reads. The start value -99 makes a result that was never stored fail
        // the comparison.
        std::thread t([&] {
            QvStream a(fa, QV_SOCKET_UNIX);
            sent = NetFile::send_file(a, dir.file("src").c_str());
        });
        QvStream b(fb, QV_SOCKET_UNIX);
        long long got = NetFile::receive_file(b, dir.file("dst").c_str());
        t.join();
        EXPECT_EQ(sent, static_cast<long long>(n));
        EXPECT_EQ(got, static_cast<long long>(n));
        EXPECT_EQ(read_file(dir.file("dst")), data) << n;
    }
}

TEST(NetFile, ErrorsAreNegative)
{
    TempDir dir;
    QvMemoryStream out;
    EXPECT_EQ(NetFile::send_file(out, dir.file("missing").c_str()), NetFile::ERR_FILE);

    // A peer that closes in the middle of a file.
    std::vector<char> data = pattern(150000);
    write_file(dir.file("src"), data);
    QvMemoryStream full;
    ASSERT_EQ(NetFile::send_file(full, dir.file("src").c_str()), 150000);
    FileDesc* fa = nullptr;
    FileDesc* fb = nullptr;
    ASSERT_EQ(Socket::socket_pair(fa, fb), 0);
    // Only the first half of a valid transfer goes out before the descriptor is deleted, so the
    // receiver meets the end of the stream while file data is still due.
    ASSERT_EQ(fa->write(full.data(), full.size() / 2, -1), static_cast<int>(full.size() / 2));
    delete fa;
    QvStream b(fb, QV_SOCKET_UNIX);
    EXPECT_EQ(NetFile::receive_file(b, dir.file("dst").c_str()), NetFile::ERR_STREAM);

    // A negative size on the wire.
    QvMemoryStream neg;
    // Encoded where a receiver expects the size, so the transfer has to be turned down before any
    // content is read.
    long long size = -5;
    ASSERT_TRUE(neg.route(size));
    ASSERT_TRUE(neg.endofrecord(TRUE));
    QvMemoryStream in(neg.data(), neg.size());
    EXPECT_EQ(NetFile::receive_file(in, dir.file("neg").c_str()), NetFile::ERR_FORMAT);

    // A destination that cannot be created.
    QvMemoryStream in2(full.data(), full.size());
    // The bytes are the complete transfer recorded above, which leaves the destination path as the
    // only cause of failure.
    EXPECT_EQ(NetFile::receive_file(in2, (dir.path + "/no/such/dir").c_str()), NetFile::ERR_FILE);
}

TEST(StreamIo, WithoutDescriptorEveryCallAnswersMinusOne)
{
    QvStream s;
    char buf[8] = {0};
    EXPECT_EQ(s.get_fd(), -1);
    EXPECT_EQ(s.read(buf, sizeof buf), -1);
    EXPECT_EQ(s.write(buf, sizeof buf), -1);
    EXPECT_EQ(s.send(buf, sizeof buf), -1);
    EXPECT_EQ(s.recvfrom(buf, sizeof buf), -1);
    EXPECT_EQ(s.sendto(buf, sizeof buf), -1);
    // Records cannot be flushed or read either.
    int v = 1;
    EXPECT_TRUE(xdr_int(s.xdrs, &v));          // buffered
    EXPECT_FALSE(s.endofrecord(TRUE));         // the flush fails
    s.decode();
    EXPECT_FALSE(xdr_int(s.xdrs, &v));
    NetStream base;
    EXPECT_EQ(base.get_fd(), -1);
}

TEST(StreamIo, NewStreamState)
{
    QvStream s;
    EXPECT_EQ(s.listMode, 1);
    EXPECT_EQ(s.listLocateFlag, 2);
    EXPECT_EQ(s.listOwnsFlag, 2);
    EXPECT_EQ(s.route_flag, 0u);
    EXPECT_EQ(s.peer_version(), 194);
    EXPECT_TRUE(s.isEncoding());
}

TEST(StreamIo, DescriptorErrorsPassThrough)
{
    FileDesc* fa = nullptr;
    FileDesc* fb = nullptr;
    ASSERT_EQ(Socket::socket_pair(fa, fb), 0);
    delete fb;
    QvStream s(fa, QV_SOCKET_UNIX);
    char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(s.write(buf, 4), -1);      // peer gone: EPIPE, no signal
    // errno belongs to the write just made, so it is checked before the next stream call can
    // change it.
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(s.read(buf, 4), 0);        // end of file
    s.close_descriptor();
    EXPECT_EQ(s.get_fd(), -1);
    EXPECT_EQ(s.read(buf, 4), -1);
}

// The peer descriptor stays open until the end. Deleting it earlier would give the read an end of
// file instead of silence, and no time-out would occur.
TEST(StreamIo, ReadTimeOut)
{
    FileDesc* fa = nullptr;
    FileDesc* fb = nullptr;
    ASSERT_EQ(Socket::socket_pair(fa, fb), 0);
    QvStream s(fa, QV_SOCKET_UNIX);
    s.timeout_interval(1);
    s.decode();
    int v = 0;
    // Cleared so that ETIMEDOUT can only come from the read below.
    errno = 0;
    EXPECT_FALSE(xdr_int(s.xdrs, &v));   // a silent peer: the read gives up
    EXPECT_EQ(errno, ETIMEDOUT);
    delete fb;
}

TEST(Sockets, TcpRecordExchangeOnLoopback)
{
    InetSocket listener;
    // Port 0 lets the system pick a free port, which port() then reports to the client.
    ASSERT_EQ(listener.listen(0, "127.0.0.1"), 0);
    int port = listener.port();
    ASSERT_GT(port, 0);
    int answer = 0;
    // The client sends one record (31, "hello") and then reads one integer back. Afterwards answer
    // tells how far it got: 0 if it never reached the read, -1 if the read failed, 1 if the
    // server's value arrived.
    std::thread client([&] {
        FileDesc* c = InetSocket::connect("127.0.0.1", port, 5, "127.0.0.1");
        if (c == nullptr)
            return;
        QvStream s(c, QV_SOCKET_STREAM);
        s.timeout_interval(20);
        string text("hello");
        int code = 31;
        s.encode();
        if (!s.route(code) || !s.route(text) || !s.endofrecord(TRUE))
            return;
        s.decode();
        if (!s.route(answer))
            answer = -1;
        s.skiprecord();
    });
    FileDesc* conn = listener.accept(20);
    ASSERT_NE(conn, nullptr);
    string peer;
    EXPECT_EQ(Socket::peer_address(conn, peer), 0);
    EXPECT_STREQ(peer.data(), "127.0.0.1");
    QvStream s(conn, QV_SOCKET_STREAM);
    s.timeout_interval(20);
    s.decode();
    // Called before anything has been read, this must not lose the client's record: both fields
    // are still expected below.
    s.skiprecord();
    int code = 0;
    string text;
    EXPECT_TRUE(s.route(code));
    EXPECT_TRUE(s.route(text));
    EXPECT_EQ(code, 31);
    EXPECT_STREQ(text.data(), "hello");
    int one = 1;
    s.encode();
    EXPECT_TRUE(s.route(one));
    EXPECT_TRUE(s.endofrecord(TRUE));
    client.join();
    EXPECT_EQ(answer, 1);
}

TEST(Sockets, UnixListenerOwnerAndPeerCredentials)
{
    TempDir dir;
    std::string path = dir.file("sock");
    UnixSocket listener;
    ASSERT_EQ(listener.listen(path.c_str(), 0600), 0);
    EXPECT_EQ(listener.owner_uid(), static_cast<int>(getuid()));
    EXPECT_EQ(listener.owner_gid(), static_cast<int>(getgid()));
    // Connecting before accept works in a single thread because the listening socket queues the
    // connection.
    FileDesc* c = UnixSocket::connect(path.c_str(), 5);
    ASSERT_NE(c, nullptr);
    FileDesc* conn = listener.accept(5);
    ASSERT_NE(conn, nullptr);
    uid_t uid = 12345;
    gid_t gid = 12345;
    pid_t pid = 0;
    EXPECT_EQ(Socket::peer_credentials(conn, &uid, &gid, &pid), 0);
    EXPECT_EQ(uid, getuid());
    EXPECT_EQ(gid, getgid());
    // Both ends belong to this process, so the peer's credentials are its own.
    EXPECT_EQ(pid, getpid());
    delete c;
    delete conn;
}

TEST(Listen, InetIdentityIsBuiltOnceAndCloseWithoutSocket)
{
    InetListenInfo li;
    EXPECT_EQ(li.state, 1);
    EXPECT_EQ(li.lib_word1, -1);
    li.port = 9606;
    EXPECT_STREQ(li.identity().data(), "port 9606");
    li.port = 1;
    EXPECT_STREQ(li.identity().data(), "port 9606");   // kept from the first call
    li.close();                                         // no socket: nothing happens
    InetListenInfo named;
    // A name set beforehand wins over the text built from the port.
    named.ident = "schedd stream";
    EXPECT_STREQ(named.identity().data(), "schedd stream");
}

TEST(Datum, RoundTripAndFree)
{
    std::vector<char> data = pattern(5000);
    datum d;
    d.dptr = data.data();
    d.dsize = static_cast<int>(data.size());
    QvMemoryStream out;
    ASSERT_TRUE(out.route(&d));
    ASSERT_TRUE(out.endofrecord(TRUE));
    // The test owns this buffer from here on and frees it with free. The stream below reads from
    // it, so it has to stay until the last route.
    datum buf = out.take_buffer();
    ASSERT_NE(buf.dptr, nullptr);
    QvMemoryStream in(buf);
    datum got;
    // A null pointer makes the decoding allocate the storage itself.
    got.dptr = nullptr;
    got.dsize = 0;
    ASSERT_TRUE(in.route(&got));
    ASSERT_EQ(got.dsize, 5000);
    EXPECT_EQ(std::vector<char>(got.dptr, got.dptr + got.dsize), data);
    // In free mode the same route call releases what decoding allocated and clears the pointer
    // instead of reading data.
    in.set_free();
    EXPECT_TRUE(in.route(&got));
    EXPECT_EQ(got.dptr, nullptr);
    free(buf.dptr);
}

}  // namespace
