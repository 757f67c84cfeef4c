/*
 * Decodes an element from bytes stored without their record mark, by putting the mark back and
 * reading the result through a memory stream, either into a new pointer or into an object the
 * caller supplies.
 */
#include "qvtest/element_file.h"

#include "element.h"
#include "qvapi/xdr_stream.h"

namespace qvtest {

namespace {

// Puts the record mark back: one last fragment of the file's length.
std::string framed(const std::string& bytes)
{
    // The top bit marks the last fragment and the rest is the length, high byte first: 5 bytes
    // give 80 00 00 05.
    unsigned n = static_cast<unsigned>(bytes.size()) | 0x80000000u;
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((n >> shift) & 0xff);
    return out + bytes;
}

}  // namespace

Element* decodeElementFile(const std::string& bytes)
{
    std::string f = framed(bytes);
    QvMemoryStream in(f.data(), static_cast<unsigned>(f.size()));
    in.decode();
    Element* e = nullptr;
    return Element::route_decode(in, e) ? e : nullptr;
}

bool decodeElementFileInto(const std::string& bytes, Element* into, unsigned routeFlag)
{
    std::string f = framed(bytes);
    QvMemoryStream in(f.data(), static_cast<unsigned>(f.size()));
    in.setRouteFlag(routeFlag);
    in.decode();
    Element* target = into;
    return Element::route_decode(in, target) != 0;
}

}  // namespace qvtest
