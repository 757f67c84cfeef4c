// The schedd's report to the central manager: updateQvMachine copies the step counters and
// the run state into the local machine record, SendQvMachine (19) buffers the record with
// them, and they travel to the central manager and to clients but not to a starter or into
// the spool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cm_contact.h"
#include "fair_share_hashtable.h"
#include "qm_daemon.h"
#include "qv_machine.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/fair_share_release.h"

namespace {

// Every schedd field of the record, in one place, so that a test can poison and compare them.
struct Report {
    int run_state, total, idle, running, held, completed, notrun, pending, remove_pending, removed,
        starting, unexpanded;
};

Report reportOf(const QvMachine& m)
{
    return {m.schedd_run_state,       m.total_jobs,           m.idle_jobs,
            m.running_jobs,           m.held_jobs,            m.schedd_completed_steps,
            m.schedd_notrun_steps,    m.schedd_pending_steps, m.schedd_remove_pending_steps,
            m.schedd_removed_steps,   m.schedd_starting_steps, m.schedd_unexpanded_steps};
}

void setReport(QvMachine& m, const Report& r)
{
    m.schedd_run_state = r.run_state;
    m.total_jobs = r.total;
    m.idle_jobs = r.idle;
    m.running_jobs = r.running;
    m.held_jobs = r.held;
    m.schedd_completed_steps = r.completed;
    m.schedd_notrun_steps = r.notrun;
    m.schedd_pending_steps = r.pending;
    m.schedd_remove_pending_steps = r.remove_pending;
    m.schedd_removed_steps = r.removed;
    m.schedd_starting_steps = r.starting;
    m.schedd_unexpanded_steps = r.unexpanded;
}

std::string show(const Report& r)
{
    const int* v = &r.run_state;
    std::string s;
    for (size_t i = 0; i < sizeof r / sizeof(int); i++)
        s += std::to_string(v[i]) + " ";
    return s;
}

bool same(const Report& a, const Report& b)
{
    return show(a) == show(b);
}

const Report kPoison = {-7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7, -7};

// Decodes one machine element from d into m (the decoder may hand back m itself when it
// finds the machine by name, or a new record); returns the report that arrived.
bool decodeReport(const datum& d, QvMachine& m, Report& out)
{
    setReport(m, kPoison);
    QvMemoryStream in(d);
    QvMachine* got = &m;
    if (!Element::route_decode(in, got) || got == nullptr)
        return false;
    out = reportOf(*got);
    if (got != &m)
        Element::discard(got);
    return true;
}

class CmReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon_ = new QmDaemon(1);
        daemon_->host_name = "node1";
        machine_ = new QvMachine();
        machine_->name = "cmreport-node";
        daemon_->local_machine = machine_;
    }
    void TearDown() override
    {
        daemon_->local_machine = nullptr;
        delete machine_;
        qvtest::releaseFairShareTable(daemon_->fairShareTable);
        delete daemon_;
    }
    void setCounters()
    {
        QmDaemon& d = *daemon_;
        d.running_steps = 3;
        d.starting_steps = 2;
        d.pending_steps = 1;
        d.idle_steps = 10;
        d.state15_steps = 15;
        d.held_steps = 4;
        d.removed_steps = 11;
        d.remove_pending_steps = 6;
        d.completed_steps = 8;
        d.notrun_steps = 13;
    }
    // What updateQvMachine must put into the record for the counters above (the step tree is
    // empty).
    static Report expected(int runState) { return {runState, 0, 10, 3, 4, 8, 13, 1, 6, 11, 2, 15}; }

    QmDaemon* daemon_ = nullptr;
    QvMachine* machine_ = nullptr;
};

TEST_F(CmReport, UpdateQvMachineCopiesTheCountersAndTheRunState)
{
    setCounters();
    for (int state : {0, 1, 2, 3, 4}) {
        daemon_->runState = state;
        setReport(*machine_, kPoison);
        daemon_->updateQvMachine();
        EXPECT_TRUE(same(reportOf(*machine_), expected(state))) << show(reportOf(*machine_));
    }
    // Without a local machine record there is nothing to fill.
    daemon_->local_machine = nullptr;
    daemon_->updateQvMachine();
}

// The record is encoded when the transaction is made: a later change of the run state is not
// in this transaction's buffer but in the next one.
TEST_F(CmReport, SendQvMachineBuffersTheRunStateOfItsMoment)
{
    setCounters();
    daemon_->runState = 2;
    daemon_->updateQvMachine();
    SendQvMachineOutboundTransaction* t = new SendQvMachineOutboundTransaction(machine_);
    t->get_ref(nullptr);
    daemon_->runState = 0;
    daemon_->updateQvMachine();
    SendQvMachineOutboundTransaction* t2 = new SendQvMachineOutboundTransaction(machine_);
    t2->get_ref(nullptr);

    Report got{};
    ASSERT_NE(t->buffer.dptr, nullptr);
    ASSERT_TRUE(decodeReport(t->buffer, *machine_, got));
    EXPECT_TRUE(same(got, expected(2))) << show(got);
    ASSERT_TRUE(decodeReport(t2->buffer, *machine_, got));
    EXPECT_TRUE(same(got, expected(0))) << show(got);
    t->rel_ref(nullptr);
    t2->rel_ref(nullptr);
}

// Receiver kinds of the route flag: the central manager (3) and clients (1, 8) get the
// schedd's report; a starter (5), another daemon (4) and the spool (6) do not.
TEST_F(CmReport, TheReportTravelsToTheCentralManagerAndClientsOnly)
{
    setCounters();
    daemon_->runState = 1;
    daemon_->updateQvMachine();
    struct Row {
        unsigned kind;
        bool carried;
    } rows[] = {{3, true}, {1, true}, {8, true}, {5, false}, {4, false}, {6, false}};
    for (const Row& r : rows) {
        setReport(*machine_, expected(1));
        QvMemoryStream out;
        out.setRouteFlag((r.kind << 24) | 19u);
        Element* e = machine_;
        ASSERT_TRUE(out.route(e)) << r.kind;
        out.endofrecord(TRUE);
        datum d = out.take_buffer();
        ASSERT_NE(d.dptr, nullptr) << r.kind;
        Report got{};
        ASSERT_TRUE(decodeReport(d, *machine_, got)) << r.kind;
        free(d.dptr);
        if (r.carried)
            EXPECT_TRUE(same(got, expected(1))) << r.kind << ": " << show(got);
        else
            EXPECT_EQ(got.run_state, kPoison.run_state) << r.kind;
    }
}

}  // namespace
