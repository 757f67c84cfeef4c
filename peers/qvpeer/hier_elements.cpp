// qvpeer's fixtures of the fan-out payloads:
//   qvpeer mkelem hier-cmd --id ID --code N [--dispatch T] [--passive a,b,...]
// (a HierJobCmd, 150, as a schedd sends it to a startd or a startd returns it in a failure
// report).
//   qvpeer mkelem hier-start --id ID --job FILE [--first N] [--job-map TEXT] [--cred-map TEXT]
// (a JobStartOrder, 149, with the job of FILE, made by qvpeer mkjob --route 0x240000c8, and
// the bytes of TEXT as a cluster's job map (111004) and credential map (111005)).
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "hier_data.h"
#include "qvpeer_elements.h"
#include "stream.h"

namespace {

// The job goes as the bytes of its fixture file; the maps after it.
class FixtureStartOrder : public JobStartOrder {
public:
    int encode(QvStream& s) override
    {
        if (!JobStartOrder::encode(s))
            return 0;
        int code = 111002;
        if (!job.empty() && !(s.route(code) && xdr_opaque(s.xdr(), const_cast<char*>(job.data()),
                                                          static_cast<u_int>(job.size()))))
            return 0;
        return routeMap(s, 111004, hasJobMap, jobMap) && routeMap(s, 111005, hasCredMap, credMap);
    }
    std::string job;
    bool hasJobMap = false, hasCredMap = false;
    std::string jobMap, credMap;

private:
    static int routeMap(QvStream& s, int code, bool has, std::string& bytes)
    {
        if (!has)
            return 1;
        datum d;
        d.dptr = const_cast<char*>(bytes.data());
        d.dsize = static_cast<int>(bytes.size());
        return s.route(code) && s.route(&d);
    }
};

Element* start_order(int argc, char** argv)
{
    FixtureStartOrder* o = new FixtureStartOrder();
    o->first = 1;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = v != nullptr;
        if (ok && a == "--id") {
            o->step_id = v;
        } else if (ok && a == "--first") {
            ok = qvpeer_number(v, o->first);
        } else if (ok && a == "--job") {
            std::ifstream in(v, std::ios::binary);
            o->job.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            ok = in.good() || in.eof();
            ok = ok && !o->job.empty() && o->job.size() % 4 == 0;
        } else if (ok && a == "--job-map") {
            o->hasJobMap = true;
            o->jobMap = v;
        } else if (ok && a == "--cred-map") {
            o->hasCredMap = true;
            o->credMap = v;
        } else {
            ok = false;
        }
        if (!ok) {
            delete o;
            return nullptr;
        }
        i++;
    }
    return o;
}

}  // namespace

Element* qvpeer_mkelem_hier(const std::string& kind, int argc, char** argv)
{
    if (kind == "hier-start")
        return start_order(argc, argv);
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
