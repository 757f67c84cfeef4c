// qvstatus: the adapter listing (-a), the fabric connectivity of the long listing and the
// bounded joining of texts both use.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_frame.h"
#include "qvapi/machine_query.h"
#include "qvstatus.h"

namespace {

// Turns a machine's adapter records into text: the block for the adapter listing and the
// "network:state" list for the long listing. Both walk the same vector, in which an adapter inside
// another one names its container by index in parent and a top-level one has a negative parent.
// For the listing, CreateAdapterStatusLong fills a record, DisplayAdapterLongFormat prints it and
// FreeAdapterStatusLong releases it. The strings in that record are malloc'd and belong to it.
char* copyOf(const std::string& s)
{
    char* p = strdup(s.c_str());
    if (p == nullptr)
        OutOfMemory();
    return p;
}

bool switchAdapter(const AdapterStatusWire& a)
{
    return a.type == QV_ADAPTER_SWITCH && a.type != QV_ADAPTER_SWITCH_PORTLESS;
}

}  // namespace

// Joins the texts, with a blank between them only when flag is 1, into a malloc'd string the
// caller frees. A null vector gives an empty string, not null.
char* VectorStringToChar3(Vector<string>* texts, int flag)
{
    std::string out;
    bool cut = false;
    for (int i = 0; texts != nullptr && i < texts->size(); i++) {
        const string& t = (*texts)[i];
        // Counts the separator too: with flag 1, adding "cd" to "ab" needs 3 more characters.
        size_t add = static_cast<size_t>(t.length()) + (flag == 1 && !out.empty() ? 1 : 0);
        if (out.size() + add > QV_JOINED_TEXT_MAX) {
            cut = true;
            // A text that does not fit is left out whole and the loop goes on, so a shorter one
            // behind it may still be added. A result of exactly QV_JOINED_TEXT_MAX characters is
            // allowed.
            continue;
        }
        if (flag == 1 && !out.empty())
            out += " ";
        out += t.data();
    }
    if (cut && Cmd_Debug) {
        dprintfx(D_ALWAYS | D_NOHEADER,
                 "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
        dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", out.c_str());
    }
    return copyOf(out);
}

int MachineHasAggregateAdapter(QvMachineStatus* m)
{
    for (const AdapterStatusWire& a : m->details.adapters)
        if (a.type == QV_ADAPTER_AGGREGATE)
            return 1;
    return 0;
}

// Yields one "id:state" pair per network, in order of first appearance. State is 1 if at least one
// counted adapter on that network is connected: network 1 down, 2 up, then 1 up gives "1:1,2:1".
void MachineConnectivityInfo(QvMachineStatus* m, string& out)
{
    const std::vector<AdapterStatusWire>& all = m->details.adapters;
    bool aggregate = MachineHasAggregateAdapter(m) == 1;
    std::vector<QVSTATUS_MACH_CONN> conns;
    for (const AdapterStatusWire& a : all) {
        // On a machine with an aggregate adapter only the switch adapters inside one count.
        if (aggregate && (a.parent < 0 || all[static_cast<size_t>(a.parent)].type != QV_ADAPTER_AGGREGATE))
            continue;
        // Without an aggregate adapter the rule turns round: only top-level adapters count.
        if (!aggregate && a.parent >= 0)
            continue;
        if (!switchAdapter(a))
            continue;
        bool listed = false;
        for (QVSTATUS_MACH_CONN& c : conns)
            if (c.network_id == a.network_id) {
                listed = true;
                if (a.connected)
                    c.connected = 1;
            }
        if (!listed)
            conns.push_back(QVSTATUS_MACH_CONN{a.network_id, a.connected ? 1 : 0});
    }
    std::string t;
    for (const QVSTATUS_MACH_CONN& c : conns) {
        if (!t.empty())
            t += ",";
        t += std::to_string(c.network_id) + ":" + std::to_string(c.connected);
    }
    out = t.c_str();
}

// Can be called again with the same record, as it frees the old strings first. Both pointers must
// therefore be null or malloc'd on entry.
void CreateAdapterStatusLong(QvMachineStatus* m, ADAPTER_STATUS_LONG* rec)
{
    free(rec->name);
    free(rec->adapters);
    rec->name = copyOf(m->name.data());
    const std::vector<AdapterStatusWire>& all = m->details.adapters;
    Vector<string> texts;
    std::vector<std::string> seen;
    // Keeps the first of several equal texts, so identical adapters are listed once and the order
    // stays.
    auto add = [&](const std::string& t) {
        for (const std::string& s : seen)
            if (s == t)
                return;
        seen.push_back(t);
        texts.insert(string(t.c_str()));
    };
    for (size_t i = 0; i < all.size(); i++) {
        const AdapterStatusWire& a = all[i];
        if (a.parent >= 0 || a.name.empty())
            continue;
        std::string t = std::string(QvMachineStatus::adapterText(a).data()) + "\n";
        // An aggregate and its members form one text, so duplicates are judged by the whole block.
        // parent refers to positions in the full vector, which is why i must count skipped
        // adapters as well.
        if (a.type == QV_ADAPTER_AGGREGATE)
            for (const AdapterStatusWire& inner : all)
                if (inner.parent == static_cast<int>(i))
                    t += std::string(QvMachineStatus::adapterText(inner).data()) + "\n";
        add(t);
    }
    // Flag 0, because each text already ends in its own newline.
    rec->adapters = VectorStringToChar3(&texts, 0);
}

// A null record prints only the closing rule, so a caller can end the listing with it.
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* rec)
{
    if (rec == nullptr) {
        dprintfx(CMD_MSG, 15, 74, "===============================================================================\n");
        return;
    }
    dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", rec->name != nullptr ? rec->name : "");
    dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", rec->adapters != nullptr ? rec->adapters : "");
}

// Frees the record as well as its strings, so the record itself must come from malloc or calloc.
void FreeAdapterStatusLong(ADAPTER_STATUS_LONG* rec)
{
    if (rec == nullptr)
        return;
    free(rec->name);
    free(rec->adapters);
    free(rec);
}
