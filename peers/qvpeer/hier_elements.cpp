// qvpeer's fixtures of the fan-out payloads:
//   qvpeer mkelem hier-cmd --id ID --code N [--dispatch T] [--passive a,b,...]
// (a HierJobCmd, 150, as a schedd sends it to a startd or a startd returns it in a failure
// report).
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>

#include "hier_data.h"
#include "qvpeer_elements.h"

namespace {

}  // namespace

Element* qvpeer_mkelem_hier(const std::string& kind, int argc, char** argv)
{
    if (kind != "hier-cmd")
        return nullptr;
    HierJobCmd* c = new HierJobCmd();
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = v != nullptr;
        if (ok && a == "--id") {
            c->step_id = v;
        } else if (ok && a == "--code") {
            ok = qvpeer_number(v, c->command);
        } else if (ok && a == "--dispatch") {
            ok = qvpeer_number(v, c->dispatch_time);
        } else if (ok && a == "--passive") {
            std::stringstream words(v);
            std::string w;
            while (std::getline(words, w, ','))
                if (!w.empty())
                    c->passive.insert(string(w.c_str()));
        } else {
            ok = false;
        }
        if (!ok) {
            delete c;
            return nullptr;
        }
        i++;
    }
    return c;
}
