// Task placement at dispatch: a parallel step's task instances are put on its assigned
// machines (the master task's one instance, id -1, on the first machine; the other tasks'
// ids in blocks over the machines), replace what an earlier dispatch placed, and go with the
// step's dispatch data; a serial step is left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/step_parts.h"
#include "task_placement.h"

namespace {

Task* add_task(Node* node, int index, int type, int count)
{
    Task* t = new Task();
    t->index = index;
    t->type = type;
    t->instance_count = count;
    ContextList<Task>::cursor_t c = nullptr;
    node->tasks.insert_last(t, c);
    return t;
}

// A step of job type jobType on the machines, with a master task (when asked) and tasks of
// the given instance counts, on one node.
QmStep* make_step(int jobType, const std::vector<std::string>& machines, bool master, const std::vector<int>& tasks)
{
    QmStep* st = new QmStep();
    st->step_id = "node1.3.0";
    st->job_type = jobType;
    for (const std::string& name : machines) {
        QvMachine* m = new QvMachine();
        m->name = name.c_str();
        m->get_ref(nullptr);
        st->addMachine(m, 1);
        m->rel_ref(nullptr);
    }
    Node* node = new Node();
    ContextList<Node>::cursor_t nc = nullptr;
    st->nodes.insert_last(node, nc);
    int index = 0;
    if (master)
        add_task(node, index++, 1, 1);
    for (int count : tasks)
        add_task(node, index++, 2, count);
    return st;
}

// "id@machine" of every instance, in tree order.
std::string placement(Step* st)
{
    std::string out;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = st->nodes.list.next(nc); n != nullptr; n = st->nodes.list.next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.list.next(tc); t != nullptr; t = n->tasks.list.next(tc)) {
            ContextList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* i = t->instances.list.next(ic); i != nullptr; i = t->instances.list.next(ic))
                out += (out.empty() ? "" : " ") + std::to_string(i->index) + "@" + i->machine_name.data();
        }
    }
    return out;
}

TEST(TaskPlacement, InstancesGoToTheStepsMachinesInBlocks)
{
    struct Row {
        const char* what;
        std::vector<std::string> machines;
        bool master;
        std::vector<int> tasks;
        const char* expected;
    };
    const Row rows[] = {
        {"one task per machine", {"node1", "node2"}, true, {2}, "-1@node1 0@node1 1@node2"},
        {"the first machines take one more", {"a", "b", "c"}, true, {5}, "-1@a 0@a 1@a 2@b 3@b 4@c"},
        {"fewer tasks than machines", {"a", "b", "c"}, true, {2}, "-1@a 0@a 1@b"},
        {"task ids run on across tasks", {"a", "b"}, true, {2, 3}, "-1@a 0@a 1@b 2@a 3@a 4@b"},
        {"no master task", {"a", "b"}, false, {2}, "0@a 1@b"},
        {"one machine", {"a"}, true, {3}, "-1@a 0@a 1@a 2@a"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        QmStep* st = make_step(1, r.machines, r.master, r.tasks);
        int count = r.master ? 1 : 0;
        for (int c : r.tasks)
            count += c;
        EXPECT_EQ(qm_place_task_instances(st), count);
        EXPECT_EQ(placement(st), r.expected);
        delete st;
    }
}

TEST(TaskPlacement, ANewDispatchReplacesThePlacementAndDroppingDispatchDataClearsIt)
{
    QmStep* st = make_step(1, {"node1", "node2"}, true, {2});
    qm_place_task_instances(st);
    qm_place_task_instances(st);   // dispatched again: placed once, not twice
    EXPECT_EQ(placement(st), "-1@node1 0@node1 1@node2");
    st->removeDispatchData();
    EXPECT_EQ(st->machineCount(), 0);
    EXPECT_EQ(placement(st), "");
    EXPECT_EQ(qm_place_task_instances(st), 0);   // no machines: nothing placed
    EXPECT_EQ(placement(st), "");
    delete st;
}

TEST(TaskPlacement, SerialStepsAreLeftAlone)
{
    QmStep* st = make_step(0, {"node1"}, false, {2});
    EXPECT_EQ(qm_place_task_instances(st), 0);
    EXPECT_EQ(placement(st), "");
    delete st;
}

}  // namespace
