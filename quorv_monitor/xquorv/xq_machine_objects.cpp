// The xq_ helpers over the machine query's objects.
#include "xq_machine_objects.h"

#include <cstring>

#include "gui_utils.h"
#include "qvapi/api.h"
#include "qvapi/commands.h"
#include "qvapi/machine_query.h"
#include "xq_print.h"

// Turns the objects of a machine query into the plain fields and lists that xquorv displays. The
// resource and class helpers both test details.execution first, since the run policy values count
// only when it is set. The administrator helper works on the query itself, not on one machine.
void xq_get_machine(const QvMachineStatus* machine, XqMachineFields* line)
{
    line->free_disk = machine->free_disk;
    line->memory = machine->physical_memory;
    line->swap = machine->free_virtual_memory;
    line->custom = machine->custom_metric;
    line->max_starters = machine->details.execution ? machine->details.max_starters : -1;
    line->nfw = -1;
}

// The strings appended are strdup copies, so they belong to the caller's list. A run policy whose
// classes all fail the mode test still gives 0, with nothing appended.
int xq_GetClasses(const QvMachineStatus* machine, const char* machine_name, char mode, char*** list, int* count,
                  int* capacity)
{
    if (!machine->details.execution) {
        xquorv_dprintf(XQ_D_FULLDEBUG, 0, "QvMachine object associated with %s does not contain QvRunpolicy object.\n",
                       machine_name);
        return 4;
    }
    if (machine->details.classes.empty()) {
        xquorv_dprintf(XQ_D_FULLDEBUG, 0,
                       "QvRunpolicy object associated with %s does not contain any QvRunclass object.\n", machine_name);
        return 4;
    }
    for (const ClassStatusWire& c : machine->details.classes) {
        bool drained = c.drained != 0;
        // Any mode other than 't' keeps the classes that are not drained: with 's', a drained
        // class compares false != true and is skipped.
        if ((mode == 't') != drained)
            continue;
        if (*list == nullptr || *count >= *capacity) {
            void* a = *list;
            gui_list_realloc(&a, *count, capacity, 10, sizeof(char*));
            *list = static_cast<char**>(a);
        }
        (*list)[(*count)++] = strdup(c.name.data());
    }
    return 0;
}

int xq_get_administrator(void* query)
{
    return qv_query_administrator(query) == 1 ? 1 : 0;
}
