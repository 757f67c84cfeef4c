/*
 * Sends one integer as a record; if routing fails, the record is not ended or traced.
 */
#include "reply.h"

#include "qvapi/base/dprintf.h"
#include "stream.h"

int qm_reply_int_traced(QvStream& s, int value)
{
    s.encode();
    int ok = s.route(value);
    if (ok) {
        ok = s.endofrecord(TRUE);
        dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    }
    return ok;
}
