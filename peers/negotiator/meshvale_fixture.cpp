// The test Meshvale machine of the central manager and its query (150).
//
// Fixture file: one record a line, words separated by blanks, "#" lines ignored. "-" for a
// partition means none (its state word is then left out). Values of enumerations by name.
//   machine NAME SX SY SZ CX CY CZ INQ RUN        size in base partitions, compute nodes of one
//   bp ID STATE X Y Z MEMORY IONODES SDB DRAINED [PARTITION PSTATE]
//   nodecard BP ID STATE QUARTER SDB [PARTITION PSTATE]
//   ionode BP CARD ID IP [PARTITION PSTATE]
//   switch ID STATE BP DIMENSION
//   connection SWITCH FROMPORT TOPORT [PARTITION PSTATE]
//   wire ID STATE FROM FROMPORT TO TOPORT [PARTITION PSTATE]
//   partition ID TYPE STATE OWNER CONNECTION SIZE SX SY SZ IONODES MODE SMALL
//   description|users|ionodes|bps|nodecards|switches|wires PARTITION WORD...
//   image PARTITION mloader|cnload|ioload|mvrts|linux|ramdisk PATH
// Log line: "NEGOTIATOR: received QueryMeshvale (150) from <machine>: <result>."
#include "meshvale_fixture.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "command_driver.h"
#include "machine.h"
#include "net_process.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/machine_status_wire.h"
#include "qvapi/meshvale.h"
#include "qvapi/peer_identity.h"
#include "qvapi/thread.h"
#include "stream.h"
#include "transaction.h"

namespace {

// Reads a text fixture into one MvMachine and serves it to Meshvale queries. The loader hands each
// record to a Parser that fills a fresh machine, and that machine replaces g_machine only once the
// whole file was accepted. QueryMeshvale later copies g_machine, trims the copy to the names asked
// for and sends it. No lock guards g_machine, so a load while queries are being answered would
// delete the machine they read. In the fixture a parent record must precede the records that refer
// to it, because each is attached by lookup as it is read.
MvMachine* g_machine = nullptr;   // set once before the threads start

// The lambda supplies the name of each number, so the fixture accepts the spellings enum_to_string
// produces. Callers treat a negative result as an unknown word. N has to grow with the
// enumeration.
template <class E, int N>
int named(const std::string& w)
{
    return mv_enum_from_string([](int v) { return enum_to_string(static_cast<E>(v)); }, N, w.c_str());
}

// Fills a machine it refers to but does not own. ok_ is cleared by the number and partition
// helpers and not set again, so one bad value fails the load and a Parser serves for a single
// file.
class Parser {
public:
    explicit Parser(MvMachine& m) : m_(m) {}

    // The keyword and the exact word count choose the branch; a known keyword with a wrong count
    // falls through and ends as false. w must hold at least one word. On false the machine may be
    // partly filled, so the loader throws it away.
    bool line(const std::vector<std::string>& w, std::string& why)
    {
        const std::string& k = w[0];
        if (k == "machine" && w.size() == 10) {
            m_.name = w[1].c_str();
            for (int d = 0; d < 3; d++) {
                m_.size[d] = num(w[2 + d]);
                m_.bp_size[d] = num(w[5 + d]);
            }
            m_.jobs_in_queue = num(w[8]);
            m_.running_jobs = num(w[9]);
            // num reports a bad value through ok_ alone, and this branch does not pass through
            // add, which checks it elsewhere.
            return ok_;
        }
        if (k == "bp" && (w.size() == 10 || w.size() == 12)) {
            MvBP b;
            b.id = w[1].c_str();
            b.state = named<MvState, 5>(w[2]);
            for (int d = 0; d < 3; d++)
                b.location[d] = num(w[3 + d]);
            b.memory = num(w[6]);
            b.ionode_count = num(w[7]);
            b.sub_divided_busy = num(w[8]);
            b.drained = num(w[9]);
            partitionOf(w, 10, b.partition, b.partition_state);
            return add(m_.bps, b, b.state, why);
        }
        if (k == "nodecard" && (w.size() == 6 || w.size() == 8)) {
            // b points into m_.bps and stays valid below because add grows the card list inside
            // *b, not m_.bps itself.
            MvBP* b = find(m_.bps, w[1]);
            MvNodeCard c;
            c.id = w[2].c_str();
            c.state = named<MvState, 5>(w[3]);
            c.quarter = named<MvQuarter, 4>(w[4]);
            c.sub_divided_busy = num(w[5]);
            partitionOf(w, 6, c.partition, c.partition_state);
            // add checks a single value, so two are folded into one: a bad state gives -1,
            // otherwise the quarter decides, itself negative when unknown.
            return b != nullptr && add(b->node_cards, c, c.state < 0 ? -1 : c.quarter, why);
        }
        if (k == "ionode" && (w.size() == 5 || w.size() == 7)) {
            MvBP* b = find(m_.bps, w[1]);
            // Cards are looked up inside the one base partition, so different base partitions may
            // use the same card id.
            MvNodeCard* c = b != nullptr ? find(b->node_cards, w[2]) : nullptr;
            MvIONode n;
            n.id = w[3].c_str();
            n.ip_address = w[4].c_str();
            partitionOf(w, 5, n.partition, n.partition_state);
            // The record has no enumeration of its own to check, hence the 0; a bad partition
            // state still fails through ok_.
            return c != nullptr && add(c->ionodes, n, 0, why);
        }
        if (k == "switch" && w.size() == 5) {
            MvSwitch s;
            s.id = w[1].c_str();
            s.state = named<MvState, 5>(w[2]);
            s.bp = w[3].c_str();
            s.dimension = named<MvDimension, 3>(w[4]);
            return add(m_.switches, s, s.state < 0 ? -1 : s.dimension, why);
        }
        if (k == "connection" && (w.size() == 4 || w.size() == 6)) {
            MvSwitch* s = find(m_.switches, w[1]);
            MvPortConnection c;
            c.from_port = named<MvPort, 12>(w[2]);
            c.to_port = named<MvPort, 12>(w[3]);
            partitionOf(w, 4, c.partition, c.partition_state);
            return s != nullptr && add(s->connections, c, c.from_port < 0 ? -1 : c.to_port, why);
        }
        if (k == "wire" && (w.size() == 7 || w.size() == 9)) {
            MvWire x;
            x.id = w[1].c_str();
            x.state = named<MvState, 5>(w[2]);
            x.from_component = w[3].c_str();
            x.from_port = named<MvPort, 12>(w[4]);
            x.to_component = w[5].c_str();
            x.to_port = named<MvPort, 12>(w[6]);
            partitionOf(w, 7, x.partition, x.partition_state);
            return add(m_.wires, x, (x.state < 0 || x.from_port < 0) ? -1 : x.to_port, why);
        }
        if (k == "partition" && w.size() == 13) {
            MvPartition p;
            p.id = w[1].c_str();
            p.type = named<MvPartitionType, 5>(w[2]);
            p.state = named<MvPartitionState, 7>(w[3]);
            p.owner = w[4].c_str();
            p.connection = named<MvConnection, 3>(w[5]);
            p.size = num(w[6]);
            for (int d = 0; d < 3; d++)
                p.shape[d] = num(w[7 + d]);
            p.ionode_count = num(w[10]);
            p.mode = named<MvMode, 2>(w[11]);
            p.small = num(w[12]);
            // The mode is missing here because it becomes the value add checks once the other
            // three are good.
            bool good = p.type >= 0 && p.state >= 0 && p.connection >= 0;
            return add(m_.partitions, p, good ? p.mode : -1, why);
        }
        // The remaining kinds name in word 1 a partition that an earlier record added. An unknown
        // keyword also gets this far and fails at the list choice.
        MvPartition* p = w.size() >= 2 ? find(m_.partitions, w[1]) : nullptr;
        if (p != nullptr && k == "image" && w.size() == 4) {
            string* to = w[2] == "mloader" ? &p->mloader_image
                         : w[2] == "cnload" ? &p->cn_load_image
                         : w[2] == "ioload" ? &p->io_load_image
                         : w[2] == "mvrts"  ? &p->mvrts_image
                         : w[2] == "linux"  ? &p->linux_image
                         : w[2] == "ramdisk" ? &p->ramdisk_image
                                             : nullptr;
            if (to != nullptr)
                *to = w[3].c_str();
            return to != nullptr;
        }
        if (p != nullptr && k == "description") {
            std::string d;
            // The words were split at blanks, so a run of blanks in the file comes back as a
            // single one.
            for (size_t i = 2; i < w.size(); i++)
                d += (i > 2 ? " " : "") + w[i];
            p->description = d.c_str();
            return true;
        }
        std::vector<string>* list = p == nullptr         ? nullptr
                                    : k == "users"      ? &p->users
                                    : k == "ionodes"    ? &p->ionodes
                                    : k == "bps"        ? &p->bps
                                    : k == "nodecards"  ? &p->node_cards
                                    : k == "switches"   ? &p->switches
                                    : k == "wires"      ? &p->wires
                                                        : nullptr;
        if (list == nullptr)
            return false;
        // Words beyond MV_MAX_ITEMS are dropped while the record still succeeds. A second line for
        // the same list appends to it.
        for (size_t i = 2; i < w.size() && list->size() < MV_MAX_ITEMS; i++)
            list->push_back(string(w[i].c_str()));
        return true;
    }

private:
    // Accepts a word only when all of it is a decimal number in range: "12x" stops at the x and
    // -2147483648 lies just below the lower limit, so both clear ok_. Callers store the result
    // regardless and leave the refusal to the later check of ok_.
    int num(const std::string& w)
    {
        char* end = nullptr;
        long v = strtol(w.c_str(), &end, 10);
        if (end == w.c_str() || *end != '\0' || v < -2147483647L || v > 2147483647L)
            ok_ = false;
        return static_cast<int>(v);
    }
    // A record that ends before word at leaves name and state as they were. The accepted word
    // counts contain both words or neither, so at + 1 is in range.
    void partitionOf(const std::vector<std::string>& w, size_t at, string& name, int& state)
    {
        if (w.size() <= at)
            return;
        name = w[at] == "-" ? "" : w[at].c_str();
        state = named<MvPartitionState, 7>(w[at + 1]);
        if (state < 0)
            ok_ = false;
    }
    // Tests ok_ as well as check, so the numbers and partition words of a record must be converted
    // before this call. Duplicate ids are accepted; find then returns the first.
    template <class T>
    bool add(std::vector<T>& v, const T& x, int check, std::string& why)
    {
        if (!ok_ || check < 0 || v.size() >= MV_MAX_ITEMS) {
            why = "a value is not valid";
            return false;
        }
        v.push_back(x);
        return true;
    }
    template <class T>
    static T* find(std::vector<T>& v, const std::string& id)
    {
        for (T& x : v)
            if (x.id == string(id.c_str()))
                return &x;
        return nullptr;
    }

    MvMachine& m_;
    bool ok_ = true;
};

// An empty list selects everything, and so does "all" anywhere in it.
bool wantedName(const std::vector<string>& names, const string& id)
{
    if (names.empty())
        return true;
    for (const string& n : names)
        if (n == id || n == "all")
            return true;
    return false;
}

const PeerIdentity* caller()
{
    if (Thread::origin_thread == nullptr)
        return nullptr;
    Thread* t = Thread::origin_thread->current();
    return t != nullptr ? t->identity : nullptr;
}

// The reply is rc, then for rc 0 a count, then for count 1 the machine. A reader must follow the
// same conditions, so changing one changes the message format.
class QueryMeshvale : public InboundTransAction {
public:
    QueryMeshvale(QvStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override
    {
        QvStream& s = *stream;
        int flags = 0;
        std::vector<string> names;
        s.decode();
        status = s.route(flags) && qv_route_names(s, names, MV_MAX_ITEMS) && s.skiprecord();
        if (!status)
            return;
        const PeerIdentity* who = caller();
        int rc = who != nullptr && who->authenticated ? 0 : -17;
        MvMachine m;
        int count = 0;
        // Without a loaded machine rc stays 0 and count 0: the caller gets an empty answer, not an
        // error.
        if (rc == 0 && g_machine != nullptr) {
            // The filters below shrink the lists, so they work on a copy and leave g_machine whole
            // for later queries.
            m = *g_machine;
            count = 1;
            // One list of names serves both filters. With both flags set, a list of just "P1"
            // keeps the base partitions and the partitions with that id; with neither flag the
            // names have no effect.
            if (flags & MV_QUERY_BPS) {
                std::vector<MvBP> keep;
                for (const MvBP& b : m.bps)
                    if (wantedName(names, b.id))
                        keep.push_back(b);
                m.bps = keep;
            }
            if (flags & MV_QUERY_PARTITIONS) {
                std::vector<MvPartition> keep;
                for (const MvPartition& p : m.partitions)
                    if (wantedName(names, p.id))
                        keep.push_back(p);
                m.partitions = keep;
            }
        }
        s.encode();
        status = s.route(rc) && (rc != 0 || (s.route(count) && (count == 0 || qv_route_mv_machine(s, m)))) &&
                 s.endofrecord(TRUE);
        dprintfx(D_ALWAYS, "NEGOTIATOR: received QueryMeshvale (150) from %s: %d.\n",
                 who != nullptr ? who->machine.data() : "(unknown)", rc);
    }
};

}  // namespace

bool negotiator_meshvale_load(const char* file, std::string& why)
{
    std::ifstream in(file);
    if (!in) {
        why = std::string("cannot read ") + file;
        return false;
    }
    // Built apart from g_machine, so a bad file leaves an earlier machine in place.
    MvMachine* m = new MvMachine;
    Parser parser(*m);
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        // Blank and comment lines count too, so the reported number matches the file.
        number++;
        std::istringstream words(text);
        std::vector<std::string> w;
        std::string x;
        while (words >> x)
            w.push_back(x);
        if (w.empty() || w[0][0] == '#')
            continue;
        std::string detail;
        if (!parser.line(w, detail)) {
            why = std::string(file) + " line " + std::to_string(number) + ": not a fixture record";
            delete m;
            return false;
        }
    }
    delete g_machine;
    g_machine = m;
    return true;
}

void negotiator_meshvale_flags(int& configured, int& active)
{
    configured = active = g_machine != nullptr ? 1 : 0;
}

void negotiator_register_meshvale(QvNetProcess* p)
{
    p->registerCommand(QV_QUERY_MESHVALE_CODE, "QueryMeshvale", CommandDriver<QueryMeshvale>::run);
}
