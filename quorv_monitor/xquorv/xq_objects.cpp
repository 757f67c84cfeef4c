// The xq_ helpers over the configuration: machines, classes, reservation ids, memory.
#include <cstdlib>
#include <cstring>

#include "qv_config.h"
#include "qvapi/client_config.h"
#include "qvapi/config_reader.h"
#include "qvapi/reservation_api.h"
#include "xq_print.h"
#include "xquorv.h"

// Lookups and conversions here return heap copies that the caller must free, so a literal or a
// stanza's own string never reaches a caller directly. A null result means the stanza or value was
// not found. The reservation id helper is the exception: it works in the caller's own buffer.
// xq_malloc gives zeroed memory, returns null for a zero count or size, and ends the program when
// calloc fails.
void* xq_malloc(size_t n, size_t size)
{
    if (size == 0 || n == 0) {
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "Calling xq_malloc with size=0.\n");
        return nullptr;
    }
    void* p = calloc(n, size);
    if (p == nullptr) {
        xquorv_dprintf(XQ_MSG, 0, catd, 33, 154, "2539-043 Unable to malloc() %d bytes of memory.\n",
                       static_cast<int>(n * size));
        exit(1);
    }
    return p;
}

char* xq_ScheddStateToChar(int state)
{
    const char* s;
    switch (state) {
    case 0: s = "Avail"; break;
    case 1: s = "Drained"; break;
    case 2: s = "Draining"; break;
    case 3: s = "Flushed"; break;
    case 4: s = "Flushing"; break;
    case 7: s = "Down"; break;
    default: s = "Unknown"; break;
    }
    // The literal is copied so that the caller can free the result for any state; 5 and 6, for
    // example, both give a copy of "Unknown".
    return strdup(s);
}

namespace {

// A configured machine's stanza value ("" when the stanza does not set it), or null when
// the machine has no stanza.
char* machine_value(const char* machine, const char* key)
{
    const ConfigStanza* st = machine != nullptr ? find_stanza(machine, QV_STANZA_MACHINE) : nullptr;
    // A default stanza does not count as a match, so a machine without its own stanza gives null,
    // not inherited values.
    if (st == nullptr || st->isDefault())
        return nullptr;
    const char* v = st->get(key, "");
    return strdup(v != nullptr ? v : "");
}

}  // namespace

char* xq_get_opsys(const char* machine)
{
    return machine_value(machine, "opsys");
}

char* xq_get_arch(const char* machine)
{
    return machine_value(machine, "arch");
}

void xq_trunc_reservation_id(char* id, int length)
{
    if (id != nullptr && length > 0)
        trunc_reservation_id(id, length);
}

char* xq_get_class_ckpt_dir(const char* cls)
{
    const ConfigStanza* st = find_stanza(cls, QV_STANZA_CLASS);
    // The default class is consulted only when the named class has no stanza; a class stanza that
    // yields no ckpt_dir gives null.
    if (st == nullptr)
        st = find_stanza("default", QV_STANZA_CLASS);
    const char* v = st != nullptr ? st->get("ckpt_dir", nullptr) : nullptr;
    return v != nullptr ? strdup(v) : nullptr;
}
