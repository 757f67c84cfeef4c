// Record positioning of the record streams, as a table of two-sided exchanges.
//
// Each row gives a script for each end of a connection. Tokens:
//   C encode()          D decode()          E endofrecord(TRUE)     S skiprecord()
//   wN write the int N  rN read an int and expect N
//   fN send a file of N bytes (NetFile)     gN receive a file and expect N bytes
// Side A runs in a thread, side B in the test; both run over a socket pair and, for rows
// whose data flows one way only, also over a memory buffer (A writes it, B reads it).
//
// Without the positioning wrapper (plain xdrrec_skiprecord for S, D only switching x_op, no
// positioning before the first read) every row but fresh_stream_skip_then_read and
// handler_reads_without_skipping fails; checked once with the wrapper switched off:
//   read_then_skip_then_skip       the second S throws record B away; r3 finds nothing
//   fresh_stream_first_read        a fresh libtirpc stream refuses reads before its first skip
//   skip_after_whole_record_read   the S S after r2 is harmless only when positioned is known
//   reply_after_request_client     the reply after a request is read before the stream moved
//   reply_after_request_server     on to the peer's new record, or lost behind an extra skip
//   three_files_three_records      file 2 disappears with the S after file 1 was read whole
//   decode_twice_after_write, reply_with_partly_read_request: as for the replies
// The rows pass because S on a positioned stream does nothing, and the first read and the
// read (or D) after a written record position the stream themselves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qvapi/file_desc.h"
#include "qvapi/net_file.h"
#include "qvapi/socket.h"
#include "qvapi/xdr_stream.h"
#include "stream.h"

namespace {

struct Row {
    const char* name;
    const char* a;      // side A (thread)
    const char* b;      // side B
    bool one_way;       // data flows from A to B only: also run over a memory buffer
};

const Row kRows[] = {
    {"read_then_skip_then_skip", "C w1 w2 E w3 E", "D r1 S S r3", true},
    {"fresh_stream_first_read", "C w7 E", "D r7", true},
    {"fresh_stream_skip_then_read", "C w7 E", "D S r7", true},
    {"skip_after_whole_record_read", "C w1 E w2 E", "D r1 S r2 S S", true},
    {"reply_after_request_client", "C w10 E D r11 S C w12 E D r13 S", "D S r10 C w11 E D r12 C w13 E", false},
    {"reply_after_request_server", "D S r10 C w11 E D S r12 C w13 E", "C w10 E D r11 S C w12 E D r13", false},
    {"three_files_three_records", "C f10 f70000 f0", "g10 S g70000 S g0", true},
    {"handler_reads_without_skipping", "C w1 w2 w3 E w4 w5 E", "D S r1 r2 S r4 S", true},
    {"decode_twice_after_write", "D S r1 C w2 E", "C w1 E D D r2", false},
    {"reply_with_partly_read_request", "C w1 w2 w3 E D r9", "D r1 C w9 E", false},
};

std::string temp_dir()
{
    char tmpl[] = "/tmp/qvposXXXXXX";
    char* d = mkdtemp(tmpl);
    return d != nullptr ? d : "/tmp";
}

// Runs one script on s; returns "" or the first failure.
std::string run_script(QvStream& s, const char* script, const std::string& dir, const char* side)
{
    std::istringstream in(script);
    std::string tok;
    int fileNo = 0;
    while (in >> tok) {
        char op = tok[0];
        long n = tok.size() > 1 ? strtol(tok.c_str() + 1, nullptr, 10) : 0;
        bool ok = true;
        switch (op) {
        case 'C': ok = s.encode(); break;
        case 'D': ok = s.decode(); break;
        case 'E': ok = s.endofrecord(TRUE); break;
        case 'S': ok = s.skiprecord(); break;
        case 'w': {
            int v = static_cast<int>(n);
            ok = xdr_int(s.xdrs, &v);
            break;
        }
        case 'r': {
            int v = -12345;
            ok = xdr_int(s.xdrs, &v) && v == n;
            if (!ok)
                return std::string(side) + ": " + tok + " read " + std::to_string(v);
            break;
        }
        case 'f': {
            std::string path = dir + "/" + side + "_out" + std::to_string(fileNo++);
            FILE* f = fopen(path.c_str(), "w");
            for (long i = 0; i < n; i++)
                fputc(static_cast<int>('a' + i % 26), f);
            fclose(f);
            ok = NetFile::send_file(s, path.c_str()) == n;
            break;
        }
        case 'g': {
            std::string path = dir + "/" + side + "_in" + std::to_string(fileNo++);
            long long got = NetFile::receive_file(s, path.c_str());
            ok = got == n;
            if (ok) {
                FILE* f = fopen(path.c_str(), "r");
                for (long i = 0; ok && i < n; i++)
                    ok = fgetc(f) == static_cast<int>('a' + i % 26);
                fclose(f);
            }
            break;
        }
        default:
            return std::string("bad token ") + tok;
        }
        if (!ok)
            return std::string(side) + ": " + tok + " failed";
    }
    return "";
}

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class Positioning : public ::testing::TestWithParam<Row> {};
class PositioningMemory : public ::testing::TestWithParam<Row> {};

std::vector<Row> one_way_rows()
{
    std::vector<Row> rows;
    for (const Row& r : kRows) {
        if (r.one_way)
            rows.push_back(r);
    }
    return rows;
}

TEST_P(Positioning, SocketPair)
{
    const Row& row = GetParam();
    std::string dir = temp_dir();
    FileDesc* fa = nullptr;
    FileDesc* fb = nullptr;
    ASSERT_EQ(Socket::socket_pair(fa, fb), 0);
    QvStream* a = new QvStream(fa, QV_SOCKET_UNIX);
    QvStream b(fb, QV_SOCKET_UNIX);
    a->timeout_interval(20);
    b.timeout_interval(20);
    std::string errA;
    std::thread t([&] {
        errA = run_script(*a, row.a, dir, "A");
        delete a;   // closes A's end: B sees end of file instead of waiting
    });
    std::string errB = run_script(b, row.b, dir, "B");
    b.close_descriptor();
    t.join();
    EXPECT_EQ(errA, "") << row.name;
    EXPECT_EQ(errB, "") << row.name;
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_P(PositioningMemory, MemoryBuffer)
{
    const Row& row = GetParam();
    std::string dir = temp_dir();
    QvMemoryStream out;
    ASSERT_EQ(run_script(out, row.a, dir, "A"), "");
    QvMemoryStream in(out.data(), out.size());
    EXPECT_EQ(run_script(in, row.b, dir, "B"), "") << row.name;
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

std::string row_name(const ::testing::TestParamInfo<Row>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Rows, Positioning, ::testing::ValuesIn(kRows), row_name);
INSTANTIATE_TEST_SUITE_P(Rows, PositioningMemory, ::testing::ValuesIn(one_way_rows()), row_name);

TEST(PositioningState, FreshStreamReadsAndSkipStates)
{
    QvMemoryStream out;
    int v = 5;
    ASSERT_TRUE(xdr_int(out.xdrs, &v));
    ASSERT_TRUE(out.endofrecord(TRUE));
    QvMemoryStream in(out.data(), out.size());
    EXPECT_EQ(qv_stream_position(in), QV_POS_READING);
    EXPECT_TRUE(in.skiprecord());
    EXPECT_EQ(qv_stream_position(in), QV_POS_POSITIONED);
    EXPECT_TRUE(in.skiprecord());   // no-op: stays in front of the record
    int got = 0;
    EXPECT_TRUE(xdr_int(in.xdrs, &got));
    EXPECT_EQ(got, 5);
    EXPECT_EQ(qv_stream_position(in), QV_POS_READING);
    EXPECT_TRUE(in.skiprecord());
    EXPECT_FALSE(xdr_int(in.xdrs, &got));   // nothing after the only record
}

}  // namespace
