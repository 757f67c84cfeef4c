// The xq_ helpers over the machine query's objects: the Machines list's resource columns,
// the classes of a machine's run policy, and the administrator flag the query reports.
#ifndef XQ_MACHINE_OBJECTS_H
#define XQ_MACHINE_OBJECTS_H

class QvMachineStatus;
class QvQueryMachines;

// The columns FreeDisk, Memory, Swap, Custom, Max and #W of a machine line.
struct XqMachineFields {
    long long free_disk;
    long long memory;
    long long swap;
    int custom;
    int max_starters;   // -1 without run policy
    int nfw;            // always -1 (shown blank)
};
void xq_get_machine(const QvMachineStatus* machine, XqMachineFields* line);

// Appends to *list (capacity *capacity, *count used; grown by 10) the classes of the machine's
// run policy: mode 't' those drained, 's' the others. 0, or 4 when the machine has no run
// policy or its run policy holds no class (traced under D_FULLDEBUG).
int xq_GetClasses(const QvMachineStatus* machine, const char* machine_name, char mode, char*** list, int* count,
                  int* capacity);

// The administrator flag of the caller as the central manager gave it in the answer of a
// finished machine query (a qv_query(MACHINES) object): 1 or 0 (0 also without an answer).
int xq_get_administrator(void* query);

#endif
