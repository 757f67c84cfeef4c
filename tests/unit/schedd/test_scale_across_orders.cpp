// The start of a scale-across step on its clusters: each cluster's start order carries that
// cluster's job map and credential map, and the machine lists come one per cluster.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hier_data.h"
#include "qm_cluster_attribute.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/records.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "qvapi/xdr_stream.h"
#include "schedd_payloads.h"
#include "schedd_step.h"
#include "qvtest/fair_share_release.h"

namespace {

// Builds a map from the text without its terminating zero, so "beta creds" becomes 10 bytes.
// Callers pass the result straight to a replace method and do not free it.
datum* mapOf(const char* text)
{
    datum d;
    d.dptr = const_cast<char*>(text);
    d.dsize = static_cast<int>(strlen(text));
    return QmClusterAttribute::copyMap(&d);
}

// A start order as a startd reads it: the maps' bytes kept.
class ReadOrder : public JobStartOrder {
public:
    // Takes the two map items out of the stream itself and leaves every other code to the base
    // class. It returns 0 when the bytes cannot be read and 1 once they are stored.
    int decode(QV_Specification code, QvStream& s) override
    {
        if (code != 111004 && code != 111005)
            return JobStartOrder::decode(code, s);
        datum d;
        d.dptr = nullptr;
        d.dsize = 0;
        if (!s.route(&d))
            return 0;
        (code == 111004 ? jobMap : credMap) = std::string(d.dptr, static_cast<size_t>(d.dsize));
        free(d.dptr);
        return 1;
    }
    // The text "(none)" survives only if the item never arrives, which tells a map that was not
    // sent from one that was sent empty.
    std::string jobMap = "(none)", credMap = "(none)";
};

class ScaleAcrossOrders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be set before Step::allocate below, since the static_cast is valid only if the
        // factory really makes a QmStep. It is static state, so TearDown puts it back to null.
        Step::_allocFcn = &QmStep::createQmStep;
        beta_ = QvMCluster::add(string("beta"));
        gamma_ = QvMCluster::add(string("gamma"));
        step_ = static_cast<QmStep*>(Step::allocate());
        step_->get_ref("test");
        step_->step_id = "as1.3.0";
        step_->stepVars().sv_flags |= QV_SV_SCALE_ACROSS;
        // The clusters have to be listed before attr is used: attr returns null for a cluster the
        // step does not list, and the calls below use its result unchecked.
        step_->addStepClusters(std::vector<QvMCluster*>{beta_, gamma_});
        attr("beta")->replaceJobMap(mapOf("beta job map"));
        attr("beta")->replaceCredentialMap(mapOf("beta creds"));
        attr("gamma")->replaceJobMap(mapOf("gamma job map"));
        addMachine("beta", "bm1");
        addMachine("beta", "bm2");
        addMachine("gamma", "gm1");
    }
    void TearDown() override
    {
        // The step goes first, while the clusters it refers to are still registered.
        step_->rel_ref("test");
        Step::_allocFcn = nullptr;
        QvMCluster::clear_registry();
    }

    QmClusterAttribute* attr(const char* name)
    {
        QmStepClusterCursor cur = nullptr;
        return step_->stepCluster(string(name), cur) != nullptr ? step_->clusterAttribute(cur) : nullptr;
    }
    void addMachine(const char* cluster, const char* name)
    {
        Element* k = Element::allocate_string(string(name));
        QvMachine* m = QvMachine::allocate(*k);
        Element::discard(k);
        Status* st = new Status();
        attr(cluster)->machines.associations.insert_last(
            new AttributedList<QvMachine, Status>::AttributedAssociation(*m, st));
    }
    // The order for cluster (first), written as the schedd sends it and read as a startd.
    void sendAndRead(const char* cluster, int first, ReadOrder& got)
    {
        ScheddJobStartOrder* o = ScheddJobStartOrder::allocScheddJobStartOrder(first);
        o->get_ref("test");
        // The order gets no maps from the test directly. They have to be found through this step
        // and the cluster name set below.
        o->setStep(step_);
        o->step_id = step_->step_id;
        o->clusterName = cluster;
        QvMemoryStream out;
        out.encode();
        // Writer and reader set the same flag, so both sides treat the items of the order alike.
        out.setRouteFlag(0x240000c8u);
        Element* e = o;
        ASSERT_TRUE(out.route(e));
        ASSERT_TRUE(out.endofrecord(TRUE));
        o->rel_ref("test");
        QvMemoryStream in(out.data(), out.size());
        in.decode();
        in.setRouteFlag(0x240000c8u);
        // Pointing at an existing object makes the decode fill got in place, so its overridden
        // decode sees the map items. got belongs to the caller and must not be discarded here.
        Element* into = &got;
        ASSERT_TRUE(Element::route_decode(in, into));
    }

    QvMCluster* beta_ = nullptr;
    QvMCluster* gamma_ = nullptr;
    QmStep* step_ = nullptr;
};

TEST_F(ScaleAcrossOrders, EachClustersOrderCarriesItsOwnMaps)
{
    struct Case {
        const char* cluster;
        int first;
        bool scaleAcross;
        const char* jobMap;
        const char* credMap;
    } cases[] = {
        {"beta", 1, true, "beta job map", "beta creds"},
        {"gamma", 0, true, "gamma job map", "(none)"},
        {"", 1, true, "(none)", "(none)"},        // an order for no cluster
        {"delta", 0, true, "(none)", "(none)"},   // a cluster the step does not list
        {"beta", 1, false, "(none)", "(none)"},   // not a scale-across step
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cluster) + (c.scaleAcross ? "" : " not scale-across"));
        // The flag is not set again within the test, so the row that clears it must stay last; any
        // row after it would run on a step that is no longer scale-across.
        if (!c.scaleAcross)
            step_->stepVars().sv_flags &= ~QV_SV_SCALE_ACROSS;
        ReadOrder got;
        sendAndRead(c.cluster, c.first, got);
        EXPECT_EQ(got.step_id, string("as1.3.0"));
        EXPECT_EQ(got.first, c.first);
        EXPECT_EQ(got.jobMap, c.jobMap);
        EXPECT_EQ(got.credMap, c.credMap);
    }
}

// The lists carry no cluster names, so only their position tells them apart: beta was added first
// and gives bm1 and bm2, gamma follows with gm1.
TEST_F(ScaleAcrossOrders, MachineListsComeOnePerCluster)
{
    Vector<Vector<string> > lists;
    step_->getStartdNodes(lists);
    ASSERT_EQ(lists.size(), 2);
    ASSERT_EQ(lists[0].size(), 2);
    EXPECT_EQ(lists[0][0], string("bm1"));
    EXPECT_EQ(lists[0][1], string("bm2"));
    ASSERT_EQ(lists[1].size(), 1);
    EXPECT_EQ(lists[1][0], string("gm1"));
    // A cluster without an attribute gives no list.
    QmStepClusterCursor cur = nullptr;
    ASSERT_NE(step_->stepCluster(string("gamma"), cur), nullptr);
    QmClusterAttribute* a = cur->element->attribute;
    // Detaches gamma's attribute for one call only. It is put back before the next assertion, so
    // that a failure there cannot leave the step without it when TearDown releases the step.
    cur->element->attribute = nullptr;
    Vector<Vector<string> > fewer;
    step_->getStartdNodes(fewer);
    cur->element->attribute = a;
    // Gamma is skipped altogether instead of leaving an empty list, so the one list that remains
    // is beta's with its two machines.
    ASSERT_EQ(fewer.size(), 1);
    EXPECT_EQ(fewer[0].size(), 2);
}

}  // namespace
