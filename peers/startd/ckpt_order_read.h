// Reading a CkptOrder (94) off a startd connection, for both modes of the startd stand-in.
#pragma once

#include <string>

#include "ckpt_parms.h"
#include "qvapi/base/dprintf.h"
#include "stream.h"

// The order of the record on s; nullptr (logged, the connection closed, status 0) when the
// record does not decode as one. The caller discards the order it gets.
inline CkptParms* read_ckpt_order(QvStream& s, const std::string& from, int& status)
{
    s.decode();
    Element* e = nullptr;
    CkptParms* order = Element::route_decode(s, e) ? dynamic_cast<CkptParms*>(e) : nullptr;
    if (order == nullptr || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "STARTD: cannot receive CkptOrder (94) from %s.\n", from.c_str());
        if (e != nullptr)
            Element::discard(e);
        status = 0;
        s.close_descriptor();
        return nullptr;
    }
    return order;
}
