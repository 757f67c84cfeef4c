// Task placement of a parallel step at dispatch: every task instance of the step is put on
// one of the step's assigned machines and names it, so that the start orders to the startds
// and the full job served to the master's starter (SendJobStep) carry the same placement.
//
// The master task (type 1) gets one instance, task id -1, on the step's first machine. The
// instances of every other task get task ids that run on across the step's tasks and nodes;
// they are spread over the machines in blocks, in the order of the machine list, the first
// (count % machines) machines taking one more. A step with two machines and two tasks thus
// runs task 0 on the first machine and task 1 on the second.
//
// Every node also gets one machine usage per machine its instances run on (the number of
// them there), and every usage and every instance one adapter usage per adapter stanza of
// its machine in the administration file.
//
// Serial steps are left alone: their instances are made by the startd of each machine.
// The placement is dispatch data: it is dropped with the assigned machines.
#include "task_placement.h"

#include <vector>

#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/config_reader.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"

namespace {

void add_adapters(AdapterUsageList& list, const string& machine)
{
    const ConfigStanza* m = ConfigReader::process().findStanza("machine", machine.data());
    if (m == nullptr)
        return;
    for (const string& a : m->getList("adapter_stanzas")) {
        AdapterUsageList::cursor_t c = nullptr;
        list.insert_last(QvAdapterUsage::fromStanza(a), c);
    }
}

TaskInstance* add_instance(Task* t, int id, const string& machine)
{
    TaskInstance* i = new TaskInstance();
    i->index = id;
    i->machine_name = machine;
    ContextList<TaskInstance>::cursor_t c = nullptr;
    t->instances.insert_last(i, c);
    return i;
}

// The node's usage of machine m, made on first use.
NodeMachineUsage* usage_of(Node* node, QvMachine* m)
{
    AttributedList<QvMachine, NodeMachineUsage>::cursor_t cur = nullptr;
    if (node->machines.find(*m, cur))
        return cur->element->attribute;
    auto* a = new AttributedList<QvMachine, NodeMachineUsage>::AttributedAssociation(*m);
    add_adapters(a->attribute->adapter_usages, m->name);
    node->machines.associations.insert_last(a);
    return a->attribute;
}

}  // namespace

int qm_place_task_instances(Step* st)
{
    if (st == nullptr || st->job_type != 1)
        return 0;
    std::vector<string> machines;
    std::vector<QvMachine*> objects;
    AttributedList<QvMachine, Status>::cursor_t mc = nullptr;
    while (auto* a = st->machines.associations.next(mc))
        if (a->object != nullptr) {
            machines.push_back(a->object->name);
            objects.push_back(a->object);
        }
    qm_clear_task_instances(st);
    if (machines.empty())
        return 0;
    const int n = static_cast<int>(machines.size());
    int placed = 0, nextId = 0;
    string text;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* node = st->nodes.list.next(nc); node != nullptr; node = st->nodes.list.next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = node->tasks.list.next(tc); t != nullptr; t = node->tasks.list.next(tc)) {
            if (t->type == 1) {
                add_instance(t, -1, machines[0]);
                text += string::format(" -1@%s", machines[0].data());
                placed++;
                continue;
            }
            int count = t->instance_count > 0 ? t->instance_count : 1;
            int base = count / n, extra = count % n, id = nextId;
            for (int k = 0; k < n; k++) {
                int mine = base + (k < extra ? 1 : 0);
                for (int j = 0; j < mine; j++, id++) {
                    TaskInstance* i = add_instance(t, id, machines[k]);
                    add_adapters(i->adapter_usages, machines[k]);
                    usage_of(node, objects[k])->count++;
                    text += string::format(" %d@%s", id, machines[k].data());
                    placed++;
                }
            }
            nextId += count;
        }
    }
    dprintfx(D_ALWAYS, "JOB_START: Step %s task instances:%s\n", st->step_id.data(), text.data());
    return placed;
}

void qm_clear_task_instances(Step* st)
{
    if (st == nullptr)
        return;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* node = st->nodes.list.next(nc); node != nullptr; node = st->nodes.list.next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = node->tasks.list.next(tc); t != nullptr; t = node->tasks.list.next(tc))
            t->instances.clearList();
        while (node->machines.associations.count > 0)
            delete node->machines.associations.delete_first();
        node->machines.associations.destroy();
    }
}
