// The CRC-32 of the spool's frames and journal records: the standard check value, a frame
// as every existing spool holds it, continuation over pieces, and agreement with the
// one-byte-at-a-time definition at every length and alignment (the table walks eight bytes
// a step; a mistake there makes every stored record unreadable).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "../../../platform/spool/spool_db.h"

namespace {

uint32_t bitwise(const unsigned char* p, size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (0xEDB88320u ^ (crc >> 1)) : (crc >> 1);
    }
    return ~crc;
}

TEST(SpoolCrc, CheckValueAndFrame) {
    EXPECT_EQ(qvspool::crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(qvspool::crc32("", 0), 0u);
    EXPECT_EQ(qvspool::frame("123456789"),
              std::string("\x00\x00\x00\x01\x00\x00\x00\x09\xCB\xF4\x39\x26", 12) + "123456789");
}

TEST(SpoolCrc, EveryLengthAlignmentAndSplit) {
    std::mt19937 r(20);
    std::string data(200, '\0');
    for (char& c : data) c = static_cast<char>(r());
    const unsigned char* base = reinterpret_cast<const unsigned char*>(data.data());
    for (size_t off = 0; off < 8; ++off)
        for (size_t len = 0; off + len <= data.size(); ++len)
            ASSERT_EQ(qvspool::crc32(base + off, len), bitwise(base + off, len)) << off << " " << len;
    for (size_t cut = 0; cut <= 40; ++cut) {
        uint32_t first = qvspool::crc32(base, cut);
        EXPECT_EQ(qvspool::crc32(base + cut, 40 - cut, first), bitwise(base, 40)) << cut;
    }
}

}  // namespace
