// Fuzz target: arbitrary bytes as the payload that munged hands back after munge_decode (the
// signed part of a connection credential). The payload parser must accept exactly one
// payload and refuse everything else; what it accepts must pack to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvapi/munge_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    MungePayload p;
    if (!MungeAuth::unpackPayload(data, static_cast<int>(size), p))
        return 0;
    std::string bytes;
    if (!MungeAuth::packPayload(p, bytes))
        abort();   // an accepted payload names machines of an allowed length
    MungePayload again;
    if (!MungeAuth::unpackPayload(bytes.data(), static_cast<int>(bytes.size()), again))
        abort();
    std::string twice;
    if (!MungeAuth::packPayload(again, twice) || twice != bytes)
        abort();
    return 0;
}
