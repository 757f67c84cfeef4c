// Fuzz target: arbitrary bytes as the record stream of an inbound connection, read the way
// the dispatcher reads it: up to four transaction headers, each at the start of a record.
// A header that decodes is written again and must decode to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qvapi/net_framework.h"
#include "qvapi/xdr_stream.h"

namespace {

bool same(const TransHeader& a, const TransHeader& b)
{
    return a.magic == b.magic && a.code == b.code && a.route_flag == b.route_flag && a.level == b.level &&
           a.sender_kind == b.sender_kind && a.sender_machine == b.sender_machine &&
           a.auth_type == b.auth_type && a.auth_data == b.auth_data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QvMemoryStream s(reinterpret_cast<const char*>(data), static_cast<unsigned>(size));
    for (int i = 0; i < 4; i++) {
        s.decode();
        s.skiprecord();
        TransHeader h;
        if (!qv_header_decode(s, h) || h.magic != QV_HEADER_MAGIC)
            break;
        QvMemoryStream out;
        if (!qv_header_encode(out, h) || !out.endofrecord(TRUE))
            abort();   // what was read must be writable
        QvMemoryStream back(out.data(), out.size());
        back.decode();
        back.skiprecord();
        TransHeader again;
        if (!qv_header_decode(back, again) || !same(h, again))
            abort();
    }
    return 0;
}
