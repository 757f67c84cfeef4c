// Writes the seed corpus of fuzz_context: encoded elements, nested contexts and arrays, each
// file one mode byte and the record stream.
#include <cstdio>
#include <string>

#include "context.h"
#include "element.h"
#include "qv/vector.h"
#include "qvapi/base/string.h"
#include "qvapi/xdr_stream.h"

namespace {

void save(const std::string& dir, const char* name, unsigned char mode, QvMemoryStream& s)
{
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    fputc(mode, f);
    if (s.size() != 0)
        fwrite(s.data(), 1, s.size(), f);
    fclose(f);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir = argc > 1 ? argv[1] : ".";
    {
        QvMemoryStream s;
        Element* es[] = {Element::allocate_int(7), Element::allocate_int64(1LL << 40),
                         Element::allocate_float(0.5), Element::allocate_string("text")};
        for (Element* e : es) {
            s.route(e);
            e->deallocate();
        }
        s.endofrecord(TRUE);
        save(dir, "scalars", 0, s);
    }
    {
        QvMemoryStream s;
        Context* outer = new Context();
        outer->get_ref(nullptr);
        Context* inner = new Context();
        inner->insert(5, Element::allocate_string("inner"));
        SimpleVector<int> iv(0, 5);
        iv[0] = 1;
        iv[1] = 2;
        inner->insert(6, Element::allocate_int_vector(iv));
        outer->insert(1, inner);
        SimpleVector<string> sv(0, 5);
        sv[0] = string("a");
        sv[1] = string("bb");
        outer->insert(2, Element::allocate_string_vector(sv));
        Element* const e = outer;
        s.route(e);
        s.endofrecord(TRUE);
        save(dir, "nested_context", 0, s);
        outer->rel_ref(nullptr);
    }
    {
        QvMemoryStream s;
        Context* c = new Context();
        c->get_ref(nullptr);
        c->insert(3, Element::allocate_int(3));
        Element* const e = c;
        s.route(e);
        s.endofrecord(TRUE);
        s.route(e);
        s.endofrecord(TRUE);
        save(dir, "two_records", 1, s);
        c->rel_ref(nullptr);
    }
    {
        QvMemoryStream s;
        int type = 17;
        int sub = 50;
        int code = 419;
        int end = -1;
        s.route(type);
        s.route(sub);
        s.route(code);
        Element* id = Element::allocate_string("host.1.0");
        s.route(id);
        id->deallocate();
        s.route(end);
        s.endofrecord(TRUE);
        save(dir, "step_record", 2, s);
    }
    {
        QvMemoryStream s;
        Vector<string> strs(0, 5);
        strs[0] = string("one");
        strs[1] = string("three");
        Vector<int> ints(0, 5);
        ints[0] = 9;
        s.route(strs);
        s.route(ints);
        s.endofrecord(TRUE);
        save(dir, "vectors", 3, s);
    }
    return 0;
}
