// Which machines of a step receive a job command: every row of the sort (the machine's new
// state, destination or passive list, the row's result), and the payloads' wire form with
// the failure report around them.
#include <gtest/gtest.h>

#include <string>

#include "hier_data.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/hier_communique.h"
#include "qvapi/hier_failure.h"
#include "qvapi/status.h"
#include "qvapi/xdr_stream.h"
#include "schedd_machine.h"
#include "schedd_payloads.h"
#include "schedd_step.h"
#include "qvtest/fair_share_release.h"

namespace {

// Runs getDestinationNodes over a table of command codes and machine states, then sends a job
// command payload through the hierarchical failure codec. Each row builds its own step, machine
// and Status, makes one call, and compares the Status, the two name lists and the machine's queue
// with the expected outcome. The wire test writes a report to a memory stream, reads it back
// through the same routing function, and ends with a record whose first element is a Status, which
// must be refused.
enum Where { NONE, DEST, PASSIVE };

class HierSort : public ::testing::Test {
protected:
    void SetUp() override { d_ = new QmDaemon(1); }
    void TearDown() override
    {
        // The table is reached through the daemon, so it has to be released while the daemon still
        // exists.
        qvtest::releaseFairShareTable(d_->fairShareTable);
        delete d_;
    }
    QmDaemon* d_ = nullptr;
};

TEST_F(HierSort, EveryRowOfTheTable)
{
    // The first four fields are the input and the rest is the expected outcome; result is the
    // return value of getDestinationNodes, and where names the one list that receives the machine,
    // or neither.
    struct Row {
        int code;
        int state;
        int flags;          // the machine's flag word
        bool noAllocate;
        int newState;
        Where where;
        int result;
        int vacateEvents;
    };
    // State 14 shows how the code decides: a remove (53) moves the machine to 13, a vacate (56)
    // moves it to 0, and both put it on the passive list, return 1 and count one vacate event.
    const Row rows[] = {
        // remove
        {53, 0, 0, false, 13, PASSIVE, 1, 0},
        {53, 11, 0, false, 11, PASSIVE, 1, 0},
        {53, 13, 0, false, 13, PASSIVE, 1, 0},
        {53, 14, 0, false, 13, PASSIVE, 1, 1},
        {53, 3, 0, true, 3, NONE, 1, 0},
        {53, 1, 0, false, 8, DEST, 0, 0},
        {53, 2, 0, false, 8, DEST, 0, 0},
        {53, 3, 0, false, 8, DEST, 0, 0},
        {53, 4, 0, false, 8, DEST, 0, 0},
        {53, 18, 0, false, 8, DEST, 0, 0},
        {53, 20, 0, false, 8, DEST, 0, 0},
        {53, 12, 0, false, 12, NONE, 0, 0},
        {53, 15, 0, false, 15, NONE, 0, 0},
        // verify
        {55, 3, 0x4, false, 3, NONE, 1, 0},
        {55, 3, 0x10, false, 3, NONE, 1, 0},
        {55, 0, 0, false, 0, PASSIVE, 1, 0},
        {55, 11, 0, false, 11, PASSIVE, 1, 0},
        {55, 13, 0, false, 13, PASSIVE, 1, 0},
        {55, 1, 0, false, 1, DEST, 1, 0},
        {55, 3, 0, false, 3, DEST, 1, 0},
        {55, 8, 0, false, 8, DEST, 1, 0},
        // vacate
        {56, 0, 0, false, 0, PASSIVE, 1, 0},
        {56, 11, 0, false, 0, PASSIVE, 1, 0},
        {56, 14, 0, false, 0, PASSIVE, 1, 1},
        {56, 1, 0, false, 10, DEST, 0, 0},
        {56, 4, 0, false, 10, DEST, 0, 0},
        {56, 19, 0, false, 10, DEST, 0, 0},
        {56, 12, 0, false, 12, PASSIVE, 0, 0},
        {56, 15, 0, false, 15, PASSIVE, 0, 0},
        {56, 13, 0, false, 13, NONE, 0, 0},
        // complete job
        {89, 0, 0, false, 11, NONE, 1, 0},
        {89, 13, 0, false, 11, NONE, 1, 0},
        {89, 11, 0, false, 11, NONE, 1, 0},
        {89, 3, 0, false, 3, DEST, 0, 0},
        {89, 12, 0, false, 12, DEST, 0, 0},
        // any other code
        {17, 3, 0, false, 3, NONE, 1, 0},
        {95, 0, 0, false, 0, NONE, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("code " + std::to_string(r.code) + " state " + std::to_string(r.state) + " flags " +
                     std::to_string(r.flags) + (r.noAllocate ? " no-allocate" : ""));
        // New records for each row keep the state, vacate count and queue entries of one row from
        // reaching the next.
        QmStep* qs = new QmStep();
        qs->get_ref("test");
        qs->step_id = "node1.1.0";
        if (r.noAllocate)
            qs->flags |= 0x20000;
        ScheddMachine* m = new ScheddMachine();
        m->get_ref("test");
        m->init(string("m1"));
        Status* st = qs->addMachine(m, r.state);
        ASSERT_NE(st, nullptr);
        ScheddStep* ss = new ScheddStep(qs);
        ss->get_stepRef("test");
        ASSERT_EQ(ss->machineCount(), 1);
        // machineFlags is indexed by the machine's position in the step, so slot 0 belongs to m1,
        // the only machine; the count is asserted first to keep this write in range.
        ss->machineFlags[0] = r.flags;
        // Setting the state again after the ScheddStep is built makes the row start from r.state,
        // independent of what the construction does with the Status.
        st->state = r.state;

        Vector<string> dest, passive;
        EXPECT_EQ(d_->getDestinationNodes(r.code, ss, m, st, dest, passive), r.result);
        EXPECT_EQ(st->state, r.newState);
        EXPECT_EQ(dest.size(), r.where == DEST ? 1 : 0);
        EXPECT_EQ(passive.size(), r.where == PASSIVE ? 1 : 0);
        EXPECT_EQ(st->vacate_events, r.vacateEvents);
        // A machine moved to Remove Pending or Vacate Pending lists the step; one moved to
        // Idle, Completed or Removed does not.
        if (r.newState == 8 || r.newState == 10)
            EXPECT_TRUE(m->isQueued(ss));
        // Rows that keep their state are left out, such as 53 with state 11, because the rule
        // concerns only a machine that was moved.
        if (r.newState != r.state && (r.newState == 0 || r.newState == 11 || r.newState == 13))
            EXPECT_FALSE(m->isQueued(ss));

        // Rows ending in state 8 or 10 leave the step listed on the machine, so it is taken off
        // before the references are dropped.
        ss->unqueueFromMachines();
        ss->rel_stepRef("test");
        qs->rel_ref("test");
        m->rel_ref("test");
    }
}

// The three payloads keep their fields across the wire; a failure report carries its
// payload and machines; an element of another class is not taken as a payload.
TEST_F(HierSort, PayloadsAndFailureReportOnTheWire)
{
    HierJobCmd* cmd = new HierJobCmd();
    cmd->get_ref("test");
    cmd->step_id = "node1.4.0";
    cmd->command = 56;
    cmd->dispatch_time = 1234;
    cmd->passive.insert(string("m2"));
    std::vector<std::pair<string, int> > errors = {{string("m1"), 0x8}, {string("m3"), 0x4}};
    QvMemoryStream out;
    out.encode();
    out.setRouteFlag(0x42000066u);
    // The routing function takes the pointer by reference, because on decode it stores the new
    // object there; encoding therefore needs a variable of the base type too.
    HierarchicalData* p = cmd;
    ASSERT_TRUE(qv_route_hier_failure(out, p, errors));
    ASSERT_TRUE(out.endofrecord(TRUE));

    QvMemoryStream in(out.data(), out.size());
    in.decode();
    HierarchicalData* got = nullptr;
    std::vector<std::pair<string, int> > gotErrors;
    ASSERT_TRUE(qv_route_hier_failure(in, got, gotErrors));
    ASSERT_NE(got, nullptr);
    ScheddJobCmd* back = dynamic_cast<ScheddJobCmd*>(got);   // the schedd's class
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->step_id, string("node1.4.0"));
    EXPECT_EQ(back->command, 56);
    EXPECT_EQ(back->dispatch_time, 1234);
    ASSERT_EQ(back->passive.size(), 1);
    EXPECT_EQ(back->passive[0], string("m2"));
    ASSERT_EQ(gotErrors.size(), 2u);
    EXPECT_EQ(gotErrors[1].first, string("m3"));
    EXPECT_EQ(gotErrors[1].second, 0x4);
    // The decoded payload arrives with a reference already held for the caller, which is given
    // back here without a get_ref in this test.
    got->rel_ref("HierarchicalData* qv_decode_hier_payload(QvStream&)");

    // A status where a payload belongs.
    Status* st = new Status();
    st->get_ref("test");
    QvMemoryStream bad;
    bad.encode();
    Element* e = st;
    ASSERT_TRUE(bad.route(e));
    int n = 0;
    ASSERT_TRUE(bad.route(n));
    ASSERT_TRUE(bad.endofrecord(TRUE));
    QvMemoryStream badIn(bad.data(), bad.size());
    badIn.decode();
    // The pointer still holds the payload released above; without this reset the null check after
    // the refusal would prove nothing.
    got = nullptr;
    EXPECT_FALSE(qv_route_hier_failure(badIn, got, gotErrors));
    EXPECT_EQ(got, nullptr);
    st->rel_ref("test");
    cmd->rel_ref("test");
}

}  // namespace
