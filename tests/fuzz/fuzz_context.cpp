// Fuzz target: arbitrary bytes as an XDR record stream, decoded as elements, contexts and
// routable arrays. The first byte chooses what is read; the rest is the stream (record marks
// included). Every decode must fail or succeed cleanly: no crash, no leak, no overflow, and no
// allocation larger than the bounds of the wire.
#include <cstddef>
#include <cstdint>

#include "context.h"
#include "element.h"
#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "qvapi/xdr_stream.h"

namespace {

// A record class with members of its own, so that decode reaches a subclass's insert.
class FuzzRecord : public Context {
public:
    int sub_type() const override { return 50; }
    int insert(QV_Specification code, Element* e) override
    {
        if (code == 419) {
            e->to_string(id);
            // The value may be a context, which deallocate() leaves alone: discard frees
            // any element nobody holds.
            Element::discard(e);
            return 1;
        }
        return Context::insert(code, e);
    }
    string id;
};

Context* make_record() { return new FuzzRecord(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        context_factory()->add_context_allocator(50, make_record);
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    int mode = data[0] % 4;
    QvMemoryStream s(reinterpret_cast<const char*>(data + 1), static_cast<unsigned>(size - 1));
    switch (mode) {
    case 0:
    case 1:   // elements one after another, with a skip between records in mode 1
        for (int i = 0; i < 8; i++) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e))
                break;
            Element::discard(e);
            if (mode == 1)
                s.skiprecord();
        }
        break;
    case 2: {   // into an existing record
        FuzzRecord target;
        FuzzRecord* p = &target;
        Element::route_decode(s, p);
        break;
    }
    case 3: {   // routable arrays
        Vector<string> strs(0, 5);
        Vector<int> ints(0, 5);
        if (s.route(strs))
            s.route(ints);
        break;
    }
    }
    return 0;
}
