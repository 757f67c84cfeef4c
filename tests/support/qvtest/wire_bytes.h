// Expected wire bytes for routing tests: the payload a memory stream wrote (without the 4-byte
// record mark of each fragment), bytes as hex words, a builder of XDR words and Elements, and
// the calling thread's peer at a chosen protocol version (which decides some header words).
//
//   QvMemoryStream out;  ... out.endofrecord(TRUE);
//   EXPECT_EQ(qvtest::hex(qvtest::payload(out)), qvtest::Wire().i(5002).ielem(1).text());
#ifndef QVTEST_WIRE_BYTES_H
#define QVTEST_WIRE_BYTES_H

#include <cstring>
#include <string>
#include <vector>

#include "qv_machine.h"
#include "qvapi/thread.h"
#include "qvapi/xdr_stream.h"

namespace qvtest {

inline std::vector<unsigned char> payload(const QvMemoryStream& out)
{
    std::vector<unsigned char> bytes;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(out.data());
    unsigned n = out.size();
    unsigned pos = 0;
    while (pos + 4 <= n) {
        unsigned mark = (unsigned(p[pos]) << 24) | (unsigned(p[pos + 1]) << 16) |
                        (unsigned(p[pos + 2]) << 8) | unsigned(p[pos + 3]);
        unsigned len = mark & 0x7fffffffu;
        pos += 4;
        bytes.insert(bytes.end(), p + pos, p + pos + len);
        pos += len;
    }
    return bytes;
}

// Two hex digits a byte, a space after every four bytes.
inline std::string hex(const std::vector<unsigned char>& b)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); i++) {
        if (i > 0 && i % 4 == 0)
            s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// Wire words as hex, a string given as its XDR form (length, bytes, padding).
struct Wire {
    std::vector<unsigned char> b;
    Wire& i(int w)
    {
        unsigned u = static_cast<unsigned>(w);
        for (int sh = 24; sh >= 0; sh -= 8)
            b.push_back(static_cast<unsigned char>(u >> sh));
        return *this;
    }
    Wire& str(const char* s)
    {
        int n = static_cast<int>(strlen(s));
        i(n);
        for (int k = 0; k < n; k++)
            b.push_back(static_cast<unsigned char>(s[k]));
        while (b.size() % 4 != 0)
            b.push_back(0);
        return *this;
    }
    Wire& ielem(int v) { return i(QV_INTEGER).i(v); }
    Wire& selem(const char* s) { return i(QV_STRING).str(s); }
    std::string text() const { return hex(b); }
};

// The calling thread's peer, set for the lifetime of the object.
class PeerAt {
public:
    explicit PeerAt(int version)
    {
        peer_.name = "peer.example";
        peer_.setLastKnownVersion(version);
        Thread::self()->set_origin(nullptr, &peer_, nullptr);
    }
    ~PeerAt() { Thread::self()->clear_origin(); }

private:
    PeerAt(const PeerAt&) = delete;
    PeerAt& operator=(const PeerAt&) = delete;
    QvMachine peer_;
};

}  // namespace qvtest

#endif
