// RemoteSendAllJobs (181): the machine filter of the transaction while a job is routed, and
// the layout of one selected job (the job, then the job-map and credential-map tags with
// their maps), with stub views of a scale-across step's cluster attribute.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "inbound_transactions.h"
#include "job_step.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/records.h"
#include "qvapi/step_parts.h"
#include "schedd_job.h"
#include "qvapi/thread.h"
#include "qvapi/xdr_stream.h"
#include "send_all_jobs.h"

namespace {

// A job with one step on node1, node2 and node3.
Job* makeJob()
{
    Job* j = Job::allocate();
    // The reference taken here under the tag "test" is the one TearDown drops, so whoever calls
    // makeJob holds the job until rel_ref is called with that same tag.
    j->get_ref("test");
    j->id = "node1.7";
    j->number = 7;
    j->owner = "nobody";
    j->schedd_host = "node1";
    j->submit_host = "node1";
    Step* s = Step::allocate();
    s->step_id = "node1.7.0";
    s->state = 0;
    for (const char* name : {"node1", "node2", "node3"}) {
        Element* k = Element::allocate_string(string(name));
        QvMachine* m = QvMachine::allocate(*k);
        // The key is needed only while the machine is allocated, so each turn discards its own key
        // and hands just the machine to the step.
        Element::discard(k);
        s->addMachine(m, 0);
    }
    j->addStep(s);
    return j;
}

// Reads the first step only. A job without steps and a step without machines both give an empty
// set, and a set hides the order of the machines and any duplicates.
std::set<std::string> machinesOf(Job* j)
{
    std::set<std::string> out;
    UiLink<Step>* cur = nullptr;
    Step* s = j->firstStep(cur);
    if (s == nullptr)
        return out;
    AttributedList<QvMachine, Status>::cursor_t c = nullptr;
    while (auto* a = s->machines.associations.next(c))
        out.insert(a->object->getMyName().data());
    return out;
}

class RemoteSendAllJobs : public ::testing::Test {
protected:
    void SetUp() override { job_ = makeJob(); }
    void TearDown() override
    {
        // An assertion that fails inside routeAs returns before its own clear_origin, which would
        // leave the thread pointing at a transaction that has gone out of scope. Clearing again
        // here keeps that pointer from reaching the next test.
        Thread::self()->clear_origin();
        job_->rel_ref("test");
    }

    // Routes the job as the running transaction that arrived under code does it.
    void routeAs(int code, const QmRemoteClusterView& view, QvMemoryStream& out)
    {
        // The transaction code sits in the low bits of the flag: 181 gives 0x230000b5 and 25 gives
        // 0x23000019.
        out.setRouteFlag(0x23000000u | static_cast<unsigned int>(code));
        SendAllJobsInboundTransaction t(&out, nullptr);
        // t is a local of this method, so it may be the thread's origin only while the job is
        // being routed and has to be cleared before the method returns.
        Thread::self()->set_origin(&t, nullptr, nullptr);
        // Only the 181 branch hands over the view and can write the map tags. Any other code
        // routes the bare job through the stream.
        if (code == 181) {
            ASSERT_TRUE(qm_route_remote_job(out, &t, job_, view, "east"));
        } else {
            Element* e = job_;
            ASSERT_TRUE(out.route(e));
        }
        Thread::self()->clear_origin();
        ASSERT_TRUE(out.endofrecord(TRUE));
    }

    Job* job_ = nullptr;
};

// Under 181 only the machines of the asking cluster go out with the job; under 25 all do,
// whatever the filter holds.
TEST_F(RemoteSendAllJobs, MachineFilter)
{
    // The job always holds node1, node2 and node3. With node1 and node3 in the view, node2 is
    // dropped; with only "elsewhere" nothing matches, yet the job itself must still arrive, with
    // an empty machine set.
    struct Case {
        const char* what;
        int code;
        std::vector<string> cluster;
        std::set<std::string> sent;
    } cases[] = {
        {"181, two of the three", 181, {"node1", "node3"}, {"node1", "node3"}},
        {"181, none of them", 181, {"elsewhere"}, {}},
        {"25 ignores the filter", 25, {"node1"}, {"node1", "node2", "node3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QmRemoteClusterView view;
        view.machines = c.cluster;
        QvMemoryStream out;
        // A failed ASSERT in routeAs ends only routeAs, so the wrapper is needed to stop this test
        // before it decodes an incomplete stream.
        ASSERT_NO_FATAL_FAILURE(routeAs(c.code, view, out));
        QvMemoryStream in(out.data(), out.size());
        // Starting from null, e receives a newly decoded object, which the test must discard
        // itself.
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(in, e));
        Job* got = dynamic_cast<Job*>(e);
        // This has to stop the test on a wrong type, because machinesOf dereferences its argument
        // without a check.
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(machinesOf(got), c.sent);
        Element::discard(e);
    }

    // Elements other than machines are never filtered.
    QvMemoryStream s;
    s.setRouteFlag(0x23000000u | 181u);
    SendAllJobsInboundTransaction t(&s, nullptr);
    Element* n = Element::allocate_int(3);
    EXPECT_EQ(t.enableRoute(n), 1);
    Element::discard(n);
}

// The tags follow the job: 41503 and the job map or 0, then 41504 and the credential map or 0.
TEST_F(RemoteSendAllJobs, MapTagsAfterTheJob)
{
    struct Case {
        const char* what;
        bool jobMap, credMap;
    } cases[] = {{"both maps", true, true},
                 {"a job map, no credential map", true, false},
                 {"a credential map only", false, true},
                 {"no map", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QmRemoteClusterView view;
        view.machines = {"node2"};
        // The map bytes below are filled in even when the flags are false, so a tag of 0 must come
        // from the flag and not from an empty map.
        view.has_job_map = c.jobMap;
        // The explicit length counts 15 characters, the embedded zero and the 3 characters after
        // it. Without it the string would end at the zero, and the test could not show that a map
        // travels by length.
        view.job_map = std::string("task 0 -> node2\0end", 19);
        view.has_credential_map = c.credMap;
        view.credential_map = "cred:east";
        QvMemoryStream out;
        ASSERT_NO_FATAL_FAILURE(routeAs(181, view, out));

        QvMemoryStream in(out.data(), out.size());
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(in, e));
        ASSERT_NE(dynamic_cast<Job*>(e), nullptr);
        EXPECT_EQ(machinesOf(dynamic_cast<Job*>(e)), std::set<std::string>{"node2"});
        Element::discard(e);
        struct Map {
            bool present;
            int tag;
            std::string bytes;
        } maps[] = {{c.jobMap, QM_JOB_MAP_TAG, view.job_map}, {c.credMap, QM_CREDENTIAL_MAP_TAG, view.credential_map}};
        // The items have no names in the stream, so they must be read in the order they were
        // written. With a credential map only, the reads give 0, then 41504, then the bytes; a 0
        // tag has no bytes behind it, hence the continue.
        for (const Map& m : maps) {
            int tag = -1;
            ASSERT_TRUE(xdr_int(in.xdr(), &tag));
            EXPECT_EQ(tag, m.present ? m.tag : 0);
            if (!m.present)
                continue;
            // A null dptr makes the stream supply the buffer, which the reader then releases with
            // free.
            datum d;
            d.dptr = nullptr;
            d.dsize = 0;
            ASSERT_TRUE(in.route(&d));
            EXPECT_EQ(std::string(d.dptr, static_cast<size_t>(d.dsize)), m.bytes);
            free(d.dptr);
        }
        int more = 0;
        EXPECT_FALSE(xdr_int(in.xdr(), &more)) << "nothing follows the credential-map item";
    }
}

// The view a cluster gets of a job: only from a first step that is a scale-across step
// listing that cluster, and only that cluster's machines and maps.
TEST(RemoteClusterView, OnlyTheAskingClustersPart)
{
    QvMCluster* beta = QvMCluster::add(string("beta"));
    QvMCluster* gamma = QvMCluster::add(string("gamma"));
    // Both steps of a job list beta and gamma with the same machines and maps, so the scale-across
    // flag is the only thing besides the id that can make them differ.
    auto scaleAcrossStep = [&](const char* id, bool scaleAcross) {
        QmStep* s = new QmStep();
        s->step_id = id;
        if (scaleAcross)
            s->stepVars().sv_flags |= QV_SV_SCALE_ACROSS;
        s->addStepClusters(std::vector<QvMCluster*>{beta, gamma});
        struct Part {
            const char* cluster;
            const char* machine;
            const char* jobMap;
            const char* credMap;
        } parts[] = {{"beta", "bm1", "job map of beta", "cred of beta"}, {"gamma", "gm1", "job map of gamma", nullptr}};
        for (const Part& p : parts) {
            QmStepClusterCursor cur = nullptr;
            // Positions cur on the named cluster, and clusterAttribute then reads through that
            // cursor. The clusters must already have been added to the step for this to find them.
            s->stepCluster(string(p.cluster), cur);
            QmClusterAttribute* a = s->clusterAttribute(cur);
            Element* k = Element::allocate_string(string(p.machine));
            QvMachine* m = QvMachine::allocate(*k);
            Element::discard(k);
            a->machines.associations.insert_last(new AttributedList<QvMachine, Status>::AttributedAssociation(*m));
            // Pairs each map field of the attribute with its text so that one loop fills both. A
            // null text skips the assignment, which is how gamma ends up without a credential map.
            for (auto mp : {std::make_pair(&a->job_map, p.jobMap), std::make_pair(&a->credential_map, p.credMap)}) {
                if (mp.second == nullptr)
                    continue;
                datum d;
                d.dptr = const_cast<char*>(mp.second);
                // The terminating zero is left out of the map: "cred of beta" is stored as 12
                // bytes, which is what the view's string is compared with below.
                d.dsize = static_cast<int>(strlen(mp.second));
                *mp.first = QmClusterAttribute::copyMap(&d);
            }
        }
        return s;
    };
    // For beta the view must hold bm1 and not gm1, although the step has both. In the last row the
    // second step is scale-across and lists beta, but the answer is still false because only the
    // first step counts.
    struct Case {
        const char* what;
        bool firstScaleAcross, secondScaleAcross;
        const char* cluster;
        bool found;
        std::vector<string> machines;
        const char* jobMap;   // null: none
        const char* credMap;
    } cases[] = {
        {"beta", true, false, "beta", true, {"bm1"}, "job map of beta", "cred of beta"},
        {"gamma, no credential map", true, false, "gamma", true, {"gm1"}, "job map of gamma", nullptr},
        {"a cluster the step does not list", true, false, "delta", false, {}, nullptr, nullptr},
        {"only the second step is scale-across", false, true, "beta", false, {}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QmJob* job = new QmJob();
        job->id = "as1.4";
        job->addStep(scaleAcrossStep("as1.4.0", c.firstScaleAcross));
        job->addStep(scaleAcrossStep("as1.4.1", c.secondScaleAcross));
        ScheddJob* sj = new ScheddJob(job);
        sj->get_ref("test");
        // A fresh view for each case means that when nothing is found, the checks below also prove
        // that the call left no machines, flags or bytes in it.
        QmRemoteClusterView view;
        EXPECT_EQ(qm_remote_cluster_view(sj, string(c.cluster), view), c.found);
        EXPECT_EQ(view.machines, c.machines);
        EXPECT_EQ(view.has_job_map, c.jobMap != nullptr);
        EXPECT_EQ(view.job_map, c.jobMap != nullptr ? c.jobMap : "");
        EXPECT_EQ(view.has_credential_map, c.credMap != nullptr);
        EXPECT_EQ(view.credential_map, c.credMap != nullptr ? c.credMap : "");
        sj->rel_ref("test");
    }
    // The registry outlives a single test, so it is emptied here, after the last job whose steps
    // refer to these clusters has been released.
    QvMCluster::clear_registry();
}

}  // namespace
