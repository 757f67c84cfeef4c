// Query classes (119) from a schedd asking for this cluster's classes on behalf of another
// cluster's user: the query record, then the answer: the class stanzas' names with, per class,
// the slots of the scheduled machines, the free ones (slots minus those in use) and the
// class's job limit (maxjobs, -1 for none).
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "command_driver.h"
#include "element.h"
#include "machine_status.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "qvapi/query_return_data.h"
#include "sched_model.h"
#include "stream.h"
#include "transaction.h"

namespace {

// Gives null when no origin thread is set, when it has no current thread or when that thread
// carries no identity, so both helpers below test the result before they read it.
const PeerIdentity* caller()
{
    Thread* t = Thread::origin_thread != nullptr ? Thread::origin_thread->current() : nullptr;
    return t != nullptr ? t->identity : nullptr;
}

// The name serves the log lines only and is given for an identity that is not authenticated too;
// the decision to answer rests on authenticatedCaller().
std::string callerName()
{
    const PeerIdentity* who = caller();
    return who != nullptr ? std::string(who->machine.data()) : std::string("(unknown)");
}

bool authenticatedCaller()
{
    const PeerIdentity* who = caller();
    return who != nullptr && who->authenticated;
}

class QueryClasses : public InboundTransAction {
public:
    QueryClasses(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        QvStream& s = *stream;
        s.decode();
        Element* e = nullptr;
        status = Element::route_decode(s, e) && s.skiprecord();
        Element::discard(e);
        if (!status) {
            dprintfx(D_ALWAYS, "NEGOTIATOR: received QueryClasses (119) from %s: the request did not decode.\n",
                     callerName().c_str());
            return;
        }
        std::vector<string> names;
        std::vector<int> maximum, free, constraints;
        // An unauthenticated caller still gets a well-formed answer, but with four empty lists,
        // and the log line then shows 0 classes.
        if (authenticatedCaller())
            collect(names, maximum, free, constraints);
        s.encode();
        status = qv_route_class_lists(s, names, maximum, free, constraints) && s.endofrecord(TRUE);
        dprintfx(D_ALWAYS, "NEGOTIATOR: received QueryClasses (119) from %s: %d class(es).\n", callerName().c_str(),
                 static_cast<int>(names.size()));
    }

private:
    // The four vectors are parallel: each reported class appends one value to each of them, so
    // index i means the same class in all. The scheduling lock covers only the tally over the
    // machines; the configuration is read after it is released.
    static void collect(std::vector<string>& names, std::vector<int>& maximum, std::vector<int>& free,
                        std::vector<int>& constraints)
    {
        ConfigReader& c = ConfigReader::process();
        std::map<std::string, std::pair<int, int>> slots;   // class -> slots, in use
        {
            std::lock_guard<std::mutex> g(sched_lock());
            for (const auto& kv : sched_machines()) {
                for (const auto& cs : kv.second.slots)
                    slots[cs.first].first += cs.second;
                for (const auto& cb : kv.second.busy)
                    slots[cb.first].second += cb.second;
            }
        }
        // The stanzas decide what is reported. A class that machines offer but that has no stanza
        // is left out, while a stanza no machine serves is reported with 0 slots, because slots[]
        // creates a zero pair for it.
        for (const string& n : c.stanzaNames("class")) {
            if (n == "default")
                continue;
            const ConfigStanza* st = c.findStanza("class", n.data());
            const auto& sb = slots[n.data()];
            names.push_back(n);
            maximum.push_back(sb.first);
            // The difference is held at 0: 6 slots with 2 in use give 4 free, but 2 slots with 3
            // in use give 0, not -1.
            free.push_back(sb.first > sb.second ? sb.first - sb.second : 0);
            constraints.push_back(st != nullptr ? st->getInt("maxjobs", -1) : -1);
        }
    }
};

}  // namespace

void negotiator_register_class_query(QvNetProcess* p)
{
    p->registerCommand(119, "QueryClasses", CommandDriver<QueryClasses>::run);
}
