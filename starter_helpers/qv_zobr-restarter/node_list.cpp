// The node list the zobr library is given (see zobr_library.h).
#include <cstring>
#include <string>
#include <vector>

#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/node_machine_usage.h"
#include "qvapi/step_parts.h"
#include "zobr_library.h"

namespace {

// Flattens a job's first step into two parallel arrays of heap strings, so that names[i] and
// addresses[i] describe the same entry. Entries are collected in vectors while the nodes and their
// machine associations are walked, then copied into plain arrays that need no C++ types to read.
const qv_mask_t kClasses = D_ALWAYS | D_SEVERE;

char* heap_copy(const std::string& s)
{
    char* c = new char[s.size() + 1];
    memcpy(c, s.c_str(), s.size() + 1);
    return c;
}

// Two levels of new[]: the caller frees each string with delete[] and then the array itself, using
// the count reported by buildNodeList.
char** heap_array(const std::vector<std::string>& v)
{
    char** a = new char*[v.size()];
    for (size_t i = 0; i < v.size(); i++)
        a[i] = heap_copy(v[i]);
    return a;
}

}  // namespace

void buildNodeList(Job* job, int* count, char*** names, char*** addresses)
{
    UiLink<Step>* sc = nullptr;
    Step* step = job != nullptr ? job->firstStep(sc) : nullptr;
    if (step == nullptr)
        throw QvError::fromText(kClasses, 1, nullptr, "Unable to get Step object.\n");
    // The output parameters are set only after both vectors are complete, so a throw for a machine
    // leaves them untouched. A step with two machines gives a count of 3.
    std::vector<std::string> n, a;
    n.push_back(step->id().data());
    a.push_back(step->trl_virtual_address.data());
    UiLink<Node>* nc = nullptr;
    while (Node* node = step->nodes.list.next(nc)) {
        AttributedList<QvMachine, NodeMachineUsage>::cursor_t mc = nullptr;
        while (auto* assoc = node->machines.associations.next(mc)) {
            NodeMachineUsage* u = assoc->attribute;
            if (u == nullptr || u->addresses.size() == 0)
                throw new QvError(kClasses, 1, nullptr, "NodeMachineUsage object for machine %s does not exist.\n",
                                  assoc->object->name.data());
            n.push_back(assoc->object->name.data());
            a.push_back(u->addresses[0].data());
        }
    }
    *count = static_cast<int>(n.size());
    *names = heap_array(n);
    *addresses = heap_array(a);
}
