// The cluster list of a scale-across step: its operations, the attribute record's forms, and
// what the step writes for the spool, the central manager and querying clients.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qm_job.h"
#include "qv/context_list.h"
#include "qv_machine.h"
#include "qvapi/node_machine_usage.h"
#include "qvapi/records.h"
#include "qvapi/step_cluster_view.h"
#include "qvapi/step_parts.h"
#include "qvapi/xdr_stream.h"

namespace {

datum* mapOf(const char* text)
{
    datum d;
    d.dptr = const_cast<char*>(text);
    d.dsize = static_cast<int>(strlen(text));
    return QmClusterAttribute::copyMap(&d);
}

std::string bytesOf(const datum* m)
{
    return m == nullptr ? std::string("(none)") : std::string(m->dptr, static_cast<size_t>(m->dsize));
}

std::vector<std::string> namesOf(QmStep& s)
{
    std::vector<std::string> out;
    QmStepClusterCursor cur = nullptr;
    for (QvMCluster* c = s.firstStepCluster(cur); c != nullptr; c = s.nextStepCluster(cur))
        out.push_back(c->id().data());
    return out;
}

QmClusterAttribute* attrOf(QmStep& s, const char* name)
{
    QmStepClusterCursor cur = nullptr;
    return s.stepCluster(string(name), cur) != nullptr ? s.clusterAttribute(cur) : nullptr;
}

// A scale-across step QmStep reads back as the daemon's factory makes it.
class StepClusters : public ::testing::Test {
protected:
    void SetUp() override
    {
        Step::_allocFcn = &QmStep::createQmStep;
        context_factory()->add_context_allocator(QV_SUBTYPE_CLUSTER_ATTRIBUTE, &QmClusterAttribute::createNew);
        beta_ = QvMCluster::add(string("beta"));
        gamma_ = QvMCluster::add(string("gamma"));
        step_ = static_cast<QmStep*>(Step::allocate());
        step_->get_ref("test");
        step_->step_id = "as1.3.0";
        step_->stepVars().sv_flags |= QV_SV_SCALE_ACROSS;
    }
    void TearDown() override
    {
        step_->rel_ref("test");
        Step::_allocFcn = nullptr;
        QvMCluster::clear_registry();
    }

    // The step written with flag and read back into a new step.
    QmStep* roundTrip(unsigned int flag)
    {
        QvMemoryStream out;
        out.route_flag = flag;
        Element* e = step_;
        EXPECT_TRUE(out.route(e));
        EXPECT_TRUE(out.endofrecord(TRUE));
        QvMemoryStream in(out.data(), out.size());
        in.route_flag = flag;
        Element* got = nullptr;
        EXPECT_TRUE(Element::route_decode(in, got));
        QmStep* s = dynamic_cast<QmStep*>(got);
        if (s != nullptr)
            s->get_ref("test");
        return s;
    }

    QvMCluster* beta_ = nullptr;
    QvMCluster* gamma_ = nullptr;
    QmStep* step_ = nullptr;
};

TEST_F(StepClusters, ListOperations)
{
    // No list: nothing is found and nothing happens.
    QmStepClusterCursor cur = nullptr;
    EXPECT_EQ(step_->firstStepCluster(cur), nullptr);
    EXPECT_EQ(step_->clusterAttribute(cur), nullptr);
    step_->markClusterStates(4);
    step_->removeAllStepClusters();
    step_->prepareStepClusters();
    step_->removeStepClusters(std::vector<string>{string("beta")});
    EXPECT_EQ(step_->cluster_list, nullptr);

    int before = beta_->display_ref();
    step_->addStepClusters(std::vector<QvMCluster*>{beta_, gamma_, beta_});
    // Without a multicluster view of this cluster a name adds nothing.
    step_->addStepCluster(string("delta"));
    EXPECT_EQ(namesOf(*step_), (std::vector<std::string>{"beta", "gamma"}));
    EXPECT_EQ(beta_->display_ref(), before + 1);
    QmClusterAttribute* a = attrOf(*step_, "gamma");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->state, 0);
    EXPECT_EQ(a->machines.associations.count, 0);
    EXPECT_EQ(attrOf(*step_, "Gamma"), nullptr);   // names compare exactly

    step_->markClusterStates(4);
    EXPECT_EQ(attrOf(*step_, "beta")->state, 4);
    EXPECT_EQ(a->state, 4);

    // The state comes in under 40006 only; the dispatch time under 41505; every element is taken.
    EXPECT_EQ(a->insert(QM_CLATTR_STATE, Element::allocate_int(9)), 1);
    EXPECT_EQ(a->state, 4);
    EXPECT_EQ(a->insert(QM_CLATTR_STATE_IN, Element::allocate_int(9)), 1);
    EXPECT_EQ(a->state, 9);
    EXPECT_EQ(a->insert(QM_CLATTR_DISPATCH_TIME, Element::allocate_int(1234)), 1);
    EXPECT_EQ(a->dispatch_time, 1234);
    EXPECT_EQ(a->fetch(QM_CLATTR_JOB_MAP), nullptr);

    // Only clusters with a job map survive the preparation.
    a->replaceJobMap(mapOf("gamma-map"));
    step_->prepareStepClusters();
    EXPECT_EQ(namesOf(*step_), std::vector<std::string>{"gamma"});
    EXPECT_EQ(beta_->display_ref(), before);

    step_->addStepCluster(beta_);
    step_->removeStepCluster(string("gamma"));
    EXPECT_EQ(namesOf(*step_), std::vector<std::string>{"beta"});
    step_->removeStepCluster(gamma_);   // not listed: nothing
    step_->removeAllStepClusters();
    EXPECT_NE(step_->cluster_list, nullptr);
    EXPECT_TRUE(namesOf(*step_).empty());
    EXPECT_EQ(beta_->display_ref(), before);
}

// The spool keeps each cluster's state, machines, dispatch time and maps; a cluster that has
// not sent its job map is gone when the spool is read back; a step that is not scale-across
// writes no list.
TEST_F(StepClusters, SpoolRoundTrip)
{
    step_->addStepClusters(std::vector<QvMCluster*>{beta_, gamma_});
    QmClusterAttribute* b = attrOf(*step_, "beta");
    b->state = 5;
    b->dispatch_time = 77;
    b->replaceJobMap(mapOf("job map of beta"));
    b->replaceCredentialMap(mapOf("cred map"));
    Element* k = Element::allocate_string(string("bm1"));
    QvMachine* m = QvMachine::allocate(*k);
    Element::discard(k);
    b->machines.associations.insert_last(new AttributedList<QvMachine, Status>::AttributedAssociation(*m));
    attrOf(*step_, "gamma")->state = 3;

    QmStep* back = roundTrip(QV_ROUTE_FLAG_SPOOL);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(namesOf(*back), std::vector<std::string>{"beta"});
    QmClusterAttribute* got = attrOf(*back, "beta");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->state, 5);
    EXPECT_EQ(got->dispatch_time, 77);
    EXPECT_EQ(bytesOf(got->job_map), "job map of beta");
    EXPECT_EQ(bytesOf(got->credential_map), "cred map");
    ASSERT_EQ(got->machines.associations.count, 1);
    EXPECT_STREQ(got->machines.associations.first()->object->getMyName().data(), "bm1");
    back->rel_ref("test");

    step_->stepVars().sv_flags &= ~QV_SV_SCALE_ACROSS;
    back = roundTrip(QV_ROUTE_FLAG_SPOOL);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->cluster_list, nullptr);
    back->rel_ref("test");
}

// A step that reads back what the step adds for the central manager and for a query.
class ReadingStep : public QmStep {
public:
    int decode(QV_Specification code, QvStream& s) override
    {
        if (code == 40120) {
            Element* e = &clusters;
            return Element::route_decode(s, e);
        }
        if (code == 40126) {
            Element* e = &attrs;
            return Element::route_decode(s, e);
        }
        if (code == 40123 || code == 40124) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e))
                return 0;
            int v = -1;
            e->to_int(v);
            Element::discard(e);
            (code == 40123 ? machineCount : initiators) = v;
            return 1;
        }
        return QmStep::decode(code, s);
    }
    std::vector<std::string> clusterNames()
    {
        std::vector<std::string> out;
        UiLink<QvMCluster>* c = nullptr;
        while (QvMCluster* m = clusters.list.next(c))
            out.push_back(m->id().data());
        return out;
    }
    ContextList<QvMCluster> clusters;
    ContextList<QmClusterAttribute> attrs;
    int machineCount = -1;
    int initiators = -1;
};

TEST_F(StepClusters, CentralManagerAndQueryForms)
{
    const unsigned int toCM = 0x23000000u | 25u;
    struct Case {
        const char* what;
        unsigned int flag;
        bool jobMap;       // beta sent its job map
        bool machines;     // the step's node has machines
        std::vector<std::string> clusters;
        int machineCount, initiators, attrs;
    } cases[] = {
        {"no job map yet, central manager", toCM, false, true, {}, -1, -1, 0},
        {"no job map yet, query", QM_ROUTE_QUERY_ANSWER, false, true, {}, -1, -1, 0},
        {"job map, no machines", toCM, true, false, {"beta"}, -1, -1, 0},
        {"job map and machines", toCM, true, true, {"beta"}, 2, 6, 0},
        {"query", QM_ROUTE_QUERY_ANSWER, true, true, {"beta"}, -1, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QmStep* s = static_cast<QmStep*>(Step::allocate());
        s->get_ref("case");
        s->step_id = "as1.3.0";
        s->stepVars().sv_flags |= QV_SV_SCALE_ACROSS;
        s->addStepClusters(std::vector<QvMCluster*>{beta_, gamma_});
        if (c.jobMap)
            attrOf(*s, "beta")->replaceJobMap(mapOf("m"));
        // One node: a master task and a parallel task of three instances, on two machines
        // holding one instance of the node each.
        Node* n = new Node();
        Task* master = new Task();
        master->type = 1;
        Task* par = new Task();
        par->type = 2;
        par->instance_count = 3;
        UiLink<Task>* tc = nullptr;
        n->tasks.insert_last(master, tc);
        n->tasks.insert_last(par, tc);
        if (c.machines) {
            for (const char* name : {"am1", "bm1"}) {
                Element* k = Element::allocate_string(string(name));
                QvMachine* m = QvMachine::allocate(*k);
                Element::discard(k);
                auto* a = new AttributedList<QvMachine, NodeMachineUsage>::AttributedAssociation(*m);
                a->attribute->count = 1;
                n->machines.associations.insert_last(a);
            }
        }
        UiLink<Node>* nc = nullptr;
        s->nodes.insert_last(n, nc);

        QvMemoryStream out;
        out.route_flag = c.flag;
        Element* e = s;
        ASSERT_TRUE(out.route(e));
        ASSERT_TRUE(out.endofrecord(TRUE));
        QvMemoryStream in(out.data(), out.size());
        in.route_flag = c.flag;
        ReadingStep* r = new ReadingStep();
        r->get_ref("case");
        Element* re = r;
        EXPECT_TRUE(Element::route_decode(in, re));
        EXPECT_EQ(r->clusterNames(), c.clusters);
        EXPECT_EQ(r->machineCount, c.machineCount);
        EXPECT_EQ(r->initiators, c.initiators);
        EXPECT_EQ(r->attrs.list.count, c.attrs);
        r->rel_ref("case");
        s->rel_ref("case");
    }
}


// A cluster that the configuration no longer names is read past when the spool comes back;
// the other clusters and the rest of the step are kept.
TEST_F(StepClusters, SpoolNamingAClusterNoLongerConfigured)
{
    step_->addStepClusters(std::vector<QvMCluster*>{gamma_, beta_});
    attrOf(*step_, "gamma")->replaceJobMap(mapOf("job map of gamma"));
    attrOf(*step_, "beta")->replaceJobMap(mapOf("job map of beta"));
    step_->step_class = "small";
    QvMCluster::clear_registry();
    QvMCluster::add(string("beta"));

    QmStep* back = roundTrip(QV_ROUTE_FLAG_SPOOL);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(namesOf(*back), std::vector<std::string>{"beta"});
    EXPECT_EQ(bytesOf(attrOf(*back, "beta")->job_map), "job map of beta");
    EXPECT_TRUE(back->cluster_list->skipped.empty());
    EXPECT_STREQ(back->step_class.data(), "small");
    back->rel_ref("test");
}

// The library's own step (what central managers and clients decode) reads the clusters,
// the machine count and initiators, and each cluster's machines.
TEST_F(StepClusters, LibraryStepReadsTheClusterForms)
{
    Element* k = Element::allocate_string(string("bm1"));
    QvMachine* m = QvMachine::allocate(*k);
    Element::discard(k);
    step_->addStepClusters(std::vector<QvMCluster*>{beta_, gamma_});
    QmClusterAttribute* b = attrOf(*step_, "beta");
    b->replaceJobMap(mapOf("m"));
    b->machines.associations.insert_last(new AttributedList<QvMachine, Status>::AttributedAssociation(*m));
    attrOf(*step_, "gamma")->replaceJobMap(mapOf("m"));
    Node* n = new Node();
    Task* t = new Task();
    t->instance_count = 2;
    UiLink<Task>* tc = nullptr;
    n->tasks.insert_last(t, tc);
    auto* a = new AttributedList<QvMachine, NodeMachineUsage>::AttributedAssociation(*m);
    a->attribute->count = 1;
    n->machines.associations.insert_last(a);
    UiLink<Node>* nc = nullptr;
    step_->nodes.insert_last(n, nc);

    struct Case {
        const char* what;
        unsigned int flag;
        int machineCount, initiators, betaMachines;
    } cases[] = {
        {"central manager", 0x23000000u | 25u, 1, 2, -1},
        {"query", QM_ROUTE_QUERY_ANSWER, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QvMemoryStream out;
        out.route_flag = c.flag;
        Element* e = step_;
        ASSERT_TRUE(out.route(e));
        ASSERT_TRUE(out.endofrecord(TRUE));
        // Read as a client reads it: library steps and the library's attribute records.
        Step::_allocFcn = nullptr;
        context_factory()->add_context_allocator(QV_SUBTYPE_CLUSTER_ATTRIBUTE,
                                                 []() -> Context* { return new QvClusterAttributeView(); });
        QvMemoryStream in(out.data(), out.size());
        in.route_flag = c.flag;
        Element* got = nullptr;
        ASSERT_TRUE(Element::route_decode(in, got));
        Step* s = dynamic_cast<Step*>(got);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(dynamic_cast<QmStep*>(s), nullptr);
        s->get_ref("case");
        QvStepClusterView* v = qv_step_cluster_view(s);
        ASSERT_NE(v, nullptr);
        std::vector<std::string> names;
        for (const string& x : v->names())
            names.push_back(x.data());
        EXPECT_EQ(names, (std::vector<std::string>{"beta", "gamma"}));
        EXPECT_EQ(v->machine_count, c.machineCount);
        EXPECT_EQ(v->initiators, c.initiators);
        EXPECT_EQ(v->machinesOf(0), c.betaMachines);
        EXPECT_EQ(v->machinesOf(1), c.betaMachines < 0 ? -1 : 0);
        s->rel_ref("case");
        EXPECT_EQ(qv_step_cluster_view(s), nullptr);   // s is gone and its view with it
        Step::_allocFcn = &QmStep::createQmStep;
        context_factory()->add_context_allocator(QV_SUBTYPE_CLUSTER_ATTRIBUTE, &QmClusterAttribute::createNew);
    }
}

}  // namespace

namespace {

QvMachine* machineNamed(const char* name)
{
    Element* key = Element::allocate_string(string(name));
    QvMachine* m = QvMachine::allocate(*key);
    Element::discard(key);
    return m;
}

void give(QmClusterAttribute* a, QvMachine* m, int dispatchTime)
{
    AttributedList<QvMachine, Status>::cursor_t end = nullptr;
    a->machines.associations.insert_last(new AttributedList<QvMachine, Status>::AttributedAssociation(*m), end);
    a->dispatch_time = dispatchTime;
    a->state = 1;
}

}  // namespace

// What the start of the step checks of its clusters' resources, the master machine's cluster
// moved to the front, and the resources dropped with the dispatch data.
TEST_F(StepClusters, ResourcesOfTheClusters)
{
    EXPECT_TRUE(step_->allClustersHaveMachines());   // no list at all
    EXPECT_TRUE(step_->matchingDispatchTimes());
    step_->addStepClusters(std::vector<QvMCluster*>{beta_, gamma_});
    EXPECT_FALSE(step_->allClustersHaveMachines());
    QvMachine* bm1 = machineNamed("bm1");
    QvMachine* gm1 = machineNamed("gm1");
    ASSERT_NE(bm1, nullptr);
    ASSERT_NE(gm1, nullptr);
    step_->dispatch_time = 1000;
    give(attrOf(*step_, "beta"), bm1, 1000);
    EXPECT_FALSE(step_->allClustersHaveMachines());
    give(attrOf(*step_, "gamma"), gm1, 1001);
    EXPECT_TRUE(step_->allClustersHaveMachines());
    EXPECT_FALSE(step_->matchingDispatchTimes());
    attrOf(*step_, "gamma")->dispatch_time = 1000;
    EXPECT_TRUE(step_->matchingDispatchTimes());

    // gm1 is the master's machine: gamma comes first.
    step_->addMachine(gm1, 0);
    step_->addMachine(bm1, 0);
    step_->moveMasterMachineToFront();
    EXPECT_EQ(namesOf(*step_), (std::vector<std::string>{"gamma", "beta"}));
    EXPECT_TRUE(attrOf(*step_, "gamma")->moveMachineToFront(gm1));
    EXPECT_FALSE(attrOf(*step_, "gamma")->moveMachineToFront(bm1));

    step_->removeDispatchData();
    EXPECT_EQ(step_->machineCount(), 0);
    for (const char* c : {"beta", "gamma"}) {
        QmClusterAttribute* a = attrOf(*step_, c);
        EXPECT_EQ(a->machines.associations.count, 0) << c;
        EXPECT_EQ(a->dispatch_time, 0) << c;
        EXPECT_EQ(a->state, 0) << c;
    }
    EXPECT_FALSE(step_->allClustersHaveMachines());
    bm1->rel_ref("test");
    gm1->rel_ref("test");
}
