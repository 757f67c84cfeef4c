// qvclass: lists the configured classes.
//
//   qvclass          two heading lines, one line per class with its free and maximum slots,
//                    one trailer line
//   qvclass -l [class ...]
//                    per class: a line of "=" signs, "Name:" right-aligned in 22 characters, a
//                    blank and the class name, then the class stanza's own keys
//
// The slots come from one machine query to the central manager: per machine, a class's
// maximum is its initiators (bounded by the machine's max_starters when it runs jobs), its
// free slots what is left of them and of the machine's starters, none on a machine that is
// down, drained or draining. Without an answer the slots are 0.
// Exit status: 0, or 1 when the configuration cannot be read or a named class is unknown.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qv_config.h"
#include "qvapi/api.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/btree.h"
#include "qvapi/client_config.h"
#include "qvapi/config_reader.h"
#include "qvapi/machine_query.h"

namespace {

struct Slots {
    long long free = 0;
    long long max = 0;
};

std::vector<const ConfigStanza*> classStanzas()
{
    std::vector<const ConfigStanza*> out;
    BTree* tree = select_tree(QV_STANZA_CLASS);
    if (tree == nullptr)
        return out;
    BT_Path path(tree);
    for (void* e = path.locate_first(); e != nullptr; e = path.locate_next()) {
        const ConfigStanza* st = static_cast<const ConfigStanza*>(e);
        if (!st->isDefault())
            out.push_back(st);
    }
    delete tree;
    return out;
}

// The slots per class over the machines the central manager reports.
std::map<std::string, Slots> querySlots(QvQueryMachines& q)
{
    std::map<std::string, Slots> out;
    if (q.setRequest(QUERY_ALL, nullptr, ALL_DATA, 0) < 0)
        return out;
    int count = 0, err = 0;
    for (QvMachineStatus* m = q.getObjs(QV_CM, nullptr, &count, &err); m != nullptr; m = q.nextObj()) {
        const MachineLongWire& d = m->details;
        std::string state(m->startd_state.data());
        int starters = d.max_starters < 0 ? 0 : d.max_starters;
        bool open = state != "Down" && state != "Suspend" && state != "Drain" && state != "Draining" &&
                    state != "Flush";
        long long used = 0;
        for (const ClassStatusWire& c : d.classes)
            used += c.used;
        long long machineFree = open && starters > used ? starters - used : 0;
        for (const ClassStatusWire& c : d.classes) {
            Slots& s = out[c.name.data()];
            long long max = d.execution && c.initiators > starters ? starters : c.initiators;
            s.max += max < 0 ? 0 : max;
            if (open && !c.drained) {
                long long f = static_cast<long long>(c.initiators) - c.used;
                f = f < 0 ? 0 : f;
                s.free += f < machineFree ? f : machineFree;
            }
        }
    }
    q.freeObjs();
    return out;
}

void shortListing(const std::vector<const ConfigStanza*>& classes, const std::map<std::string, Slots>& slots)
{
    if (classes.empty()) {
        printf("qvclass: There is currently no class information to report.\n");
        return;
    }
    printf("%-20s %8s %8s\n", "Name", "Free", "Max");
    printf("%-20s %8s %8s\n", "--------------------", "--------", "--------");
    for (const ConfigStanza* c : classes) {
        auto it = slots.find(c->name());
        Slots s = it != slots.end() ? it->second : Slots();
        printf("%-20s %8lld %8lld\n", c->name(), s.free, s.max);
    }
    printf("%d classes\n", static_cast<int>(classes.size()));
}

void longListing(const ConfigStanza* c)
{
    printf("=============== Class %s ===============\n", c->name());
    printf("%22s %s\n", "Name:", c->name());
    for (int i = 0; i < c->keyCount(); i++)
        printf("%22s %s\n", (std::string(c->key(i)) + ":").c_str(), c->value(i));
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    dprintf_set_command("qvclass");
    bool longForm = false;
    std::vector<std::string> names;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-l") == 0)
            longForm = true;
        else if (argv[i][0] == '-') {
            fprintf(stderr, "usage: qvclass [-l] [class ...]\n");
            return 1;
        } else
            names.push_back(argv[i]);
    }
    QvQueryMachines* q = nullptr;
    try {
        q = new QvQueryMachines;
    } catch (QvError* e) {
        qv_error(&e, 1);
        return 1;
    }
    std::vector<const ConfigStanza*> classes = classStanzas();
    int rc = 0;
    if (!longForm) {
        shortListing(classes, querySlots(*q));
    } else if (names.empty()) {
        if (classes.empty())
            printf("qvclass: There is currently no class information to report.\n");
        for (const ConfigStanza* c : classes)
            longListing(c);
    } else {
        for (const std::string& n : names) {
            const ConfigStanza* c = find_stanza(n.c_str(), QV_STANZA_CLASS);
            if (c == nullptr || c->isDefault()) {
                fprintf(stderr, "qvclass: %s is not a configured class.\n", n.c_str());
                rc = 1;
                continue;
            }
            longListing(c);
        }
    }
    delete q;
    return rc;
}
