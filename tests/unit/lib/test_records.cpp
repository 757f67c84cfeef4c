// Configuration, machine, job and step members: setters, currency test, lock hooks, message
// accessors, credential setters, the step graph and the hierarchical payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "mv_machine.h"
#include "qv_config.h"
#include "qv_machine.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/printer_obj.h"
#include "qvapi/records.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/capture_printer.h"

namespace {

using Capture = qvtest::CapturePrinter;

// Fixture for tests that touch process-wide state: the default printer, the machine registry and
// the stanza table. TearDown resets them, because a machine or stanza left behind would change the
// counts that a later test expects.
class RecordsTest : public ::testing::Test {
protected:
    // Installs a fresh capturing printer that records messages matching the mask. Tests call it
    // after their setup, so that traces from creating objects do not enter the counts. The printer
    // holds the returned pointer and the tests do not delete it.
    Capture* capture(qv_mask_t mask)
    {
        Capture* c = new Capture;
        Printer::setDefPrinter(new Printer(c, mask));
        return c;
    }
    void TearDown() override
    {
        Printer::setDefPrinter(nullptr);
        QvMachine::clear_registry();
        QvConfig::clear_stanzas();
    }
};

TEST_F(RecordsTest, HierarchicalLevelDelayKeepsOnlyPositiveValues)
{
    struct Case {
        double in;
        double want;
    } cases[] = {{-2.5, 0.0}, {0.0, 0.0}, {3.0, 3.0}, {NAN, 0.0}, {0.25, 0.25}};
    QvMachine m;
    for (const Case& c : cases) {
        // A marker that no case expects, so a setter that merely ignored a bad value would leave
        // 99 behind and fail. For -2.5 and for NAN the stored value has to become 0; NAN compares
        // false with any number, so a test for greater than zero rejects it too.
        m.hierarchical_level_delay = 99.0;
        m.set_hierarchical_level_delay(c.in);
        EXPECT_EQ(m.hierarchical_level_delay, c.want) << c.in;
    }
}

TEST_F(RecordsTest, PoolsAndFeaturesAreRegisteredOnce)
{
    QvMachine m;
    // The second append of 7 must change neither the machine's list nor the stanza table.
    m.append_pool(7);
    m.append_pool(7);
    ASSERT_EQ(m.pool_list.size(), 1);
    EXPECT_EQ(m.pool_list[0], 7);
    EXPECT_EQ(QvConfig::stanza_count(QV_STANZA_POOL), 1);

    m.append_feature("fast");
    m.append_feature("fast");
    m.append_feature("gpu");
    ASSERT_EQ(m.feature_list.size(), 2);
    EXPECT_EQ(QvConfig::stanza_count(QV_STANZA_FEATURE), 2);
    // The stanza was added as "fast", so finding it as "FAST" shows that the lookup ignores case.
    // The lookup also takes a reference, which has to be given back below.
    QvConfig* st = QvConfig::find_stanza("FAST", QV_STANZA_FEATURE);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->display_ref(), 2);   // the table's and ours: add_stanza's reference was dropped
    st->rel_ref(nullptr);

    // Steps are appended without a duplicate test and register nothing.
    m.append_step("h.1.0");
    m.append_step("h.1.0");
    EXPECT_EQ(m.step_list.size(), 2);

    // set_feature_list(none) empties the list and registers nothing.
    m.set_feature_list(nullptr);
    EXPECT_EQ(m.feature_list.size(), 0);
    EXPECT_EQ(QvConfig::stanza_count(QV_STANZA_FEATURE), 2);

    Vector<string> words(0, 5);
    words.insert("a");
    words.insert("fast");
    Element* e = Element::allocate_string_vector(words);
    // The element is only read here and stays with the caller, who deallocates it. The list was
    // empty, so it now holds "a" and "fast"; the table grows from 2 to 3 because "fast" is already
    // registered and only "a" is new.
    m.set_feature_list(e);
    e->deallocate();
    EXPECT_EQ(m.feature_list.size(), 2);
    EXPECT_EQ(QvConfig::stanza_count(QV_STANZA_FEATURE), 3);
}

// reInit copies from the object that default_values points to and returns 0 while there is none.
// With defaults set, max_starters goes from 9 back to 3, but the name n1 is kept, since it
// identifies the machine and is no default.
TEST_F(RecordsTest, ReInitWithoutDefaultsFails)
{
    QvMachine m;
    m.name = "n1";
    ASSERT_EQ(QvMachine::default_values, nullptr);
    EXPECT_EQ(m.reInit(), 0);
    EXPECT_EQ(m.default_is_initialized(), 0);

    QvMachine defaults;
    defaults.max_starters = 3;
    QvMachine::default_values = &defaults;
    m.max_starters = 9;
    EXPECT_EQ(m.reInit(), 1);
    EXPECT_EQ(m.max_starters, 3);
    EXPECT_EQ(m.name, "n1");
    // The pointer refers to a local object, so it has to be cleared before that object goes out of
    // scope. The assertion at the top of this test also depends on finding it null.
    QvMachine::default_values = nullptr;
}

TEST_F(RecordsTest, FindMachineTracesMachineSync)
{
    Element* key = Element::allocate_string("node1");
    // Allocated before the capture starts, so that the traces counted below come from the two
    // lookups alone.
    QvMachine* m = QvMachine::allocate(*key);
    key->deallocate();
    ASSERT_NE(m, nullptr);
    Capture* c = capture(D_LOCKING);
    EXPECT_EQ(Machine::find_machine("NODE1"), m);
    EXPECT_EQ(Machine::find_machine("other"), nullptr);
    // The traces carry the full function signature, so a changed parameter or return type of
    // find_machine changes the expected text as well.
    const char* fn = "static Machine* Machine::find_machine(const char*)";
    EXPECT_EQ(c->count((std::string("LOCK: (") + fn + ") Attempting to lock MachineSync for read.").c_str()), 2);
    EXPECT_EQ(c->count((std::string(fn) + " : Got MachineSync read lock.").c_str()), 2);
    EXPECT_EQ(c->count((std::string("LOCK: (") + fn + ") Releasing lock on MachineSync.").c_str()), 2);
    // Two lookups with three traces apiece, for the attempt, the lock and the release, make six.
    // The failed lookup has to release the lock too.
    EXPECT_EQ(c->lines().size(), 6u);
}

TEST_F(RecordsTest, IsCurrentFollowsTheGlobalCountWithLockTraces)
{
    // The count is global to the process, so it is saved here and put back at the end of the test.
    int saved = QvConfig::global_config_count;
    QvConfig::global_config_count = 5;
    // A new stanza takes over the global count of the moment, here 5. It is current while both
    // numbers agree: raising the global count to 6 makes it stale, and set_config_count(6) makes
    // it current again.
    QvConfig* c = new QvConfig();
    c->get_ref(nullptr);
    EXPECT_EQ(c->get_config_count(), 5);
    Capture* cap = capture(D_LOCKING);
    EXPECT_EQ(c->isCurrent(), 1);
    QvConfig::global_config_count = 6;
    EXPECT_EQ(c->isCurrent(), 0);
    c->set_config_count(6);
    EXPECT_EQ(c->isCurrent(), 1);
    // isCurrent ran three times and set_config_count once, which gives three read-lock traces and
    // one write-lock trace.
    EXPECT_EQ(cap->count("LOCK: (virtual bool_t QvConfig::isCurrent()) Attempting to lock config_count_lock for read."), 3);
    EXPECT_EQ(cap->count("virtual bool_t QvConfig::isCurrent() : Got config_count_lock read lock."), 3);
    EXPECT_EQ(cap->count("LOCK: (virtual bool_t QvConfig::isCurrent()) Releasing lock on config_count_lock."), 3);
    EXPECT_EQ(cap->count("LOCK: (void QvConfig::set_config_count(int)) Attempting to lock config_count_lock for write."), 1);
    EXPECT_EQ(cap->count("void QvConfig::set_config_count(int) : Got config_count_lock write lock."), 1);
    // One reference alone does not count as in use; a second one does.
    EXPECT_EQ(c->inUse(), 0);
    c->get_ref(nullptr);
    EXPECT_NE(c->inUse(), 0);
    c->rel_ref(nullptr);
    c->rel_ref(nullptr);
    QvConfig::global_config_count = saved;
}

// An element that records its deallocation.
class CountedElement : public Element {
public:
    explicit CountedElement(int* n) : n_(n) {}
    QV_Type type() const override { return QV_INTEGER; }
    int route(QvStream&) override { return 1; }
    void clear() override {}
    // Counts through a pointer to the test's own variable, which outlives the object. Because of
    // delete this, instances have to be created with new.
    void deallocate() override
    {
        ++*n_;
        delete this;
    }
    int* n_;
};

// QvConfig::insert takes over the element and deallocates it whatever do_insert answers. The bare
// ConfigContext behaves differently: it returns 0 and leaves the element with the caller, so freed
// stays at 1 until the explicit deallocate. Callers need to know which of the two they hold.
TEST_F(RecordsTest, ConfigInsertAlwaysConsumesTheElement)
{
    int freed = 0;
    QvConfig c;
    EXPECT_EQ(c.insert(1, new CountedElement(&freed)), 1);   // do_insert takes it (1)
    EXPECT_EQ(freed, 1);
    ConfigContext bare;
    CountedElement* e = new CountedElement(&freed);
    EXPECT_EQ(bare.insert(1, e), 0);   // a bare stanza refuses and the caller keeps it
    EXPECT_EQ(freed, 1);
    e->deallocate();
    Element* k = bare.key();
    string t;
    k->to_string(t);
    EXPECT_EQ(t, "");
    k->deallocate();
}

// A stanza whose store refuses every element.
class RefusingConfig : public QvConfig {
public:
    // Replaces only the storing step, so the test below runs the inherited insert and checks that
    // a refusal is passed on as 0 while the element is still freed.
    int do_insert(QV_Specification, Element*) override { return 0; }
};

TEST_F(RecordsTest, ConfigInsertConsumesTheElementEvenWhenRefused)
{
    int freed = 0;
    RefusingConfig c;
    EXPECT_EQ(c.insert(1, new CountedElement(&freed)), 0);
    EXPECT_EQ(freed, 1);
}

TEST_F(RecordsTest, TransactionDataAddsEveryMachineUnderMachineSync)
{
    const char* names[] = {"a1", "a2"};
    for (int i = 0; i < 2; i++) {
        Element* key = Element::allocate_string(names[i]);
        QvMachine* m = QvMachine::allocate(*key);
        key->deallocate();
        TransActionCounter* c = qv_machine_transaction_counter(m);
        ASSERT_NE(c, nullptr);
        // Slot 2 gets 1 for a1 and 2 for a2, so the total below is 3. A registered machine left
        // over from another test with a count in that slot would raise the sum.
        c->incrBy(2, i + 1);
    }
    Capture* cap = capture(D_LOCKING);
    TransActionCounter total;
    Machine::get_transaction_data(&total);
    EXPECT_EQ(total.getData(2), 3);
    EXPECT_EQ(cap->count("LOCK: (static void Machine::get_transaction_data(TransActionCounter*)) Attempting to lock "
                         "MachineSync for write."),
              1);
}

TEST_F(RecordsTest, BareConfigContextDefaultsAbort)
{
    ConfigContext c;
    // The statement runs in a child process, so the abort does not end the test run. The pattern
    // is a regular expression matched against the child's error output, hence the escaped
    // parentheses.
    EXPECT_DEATH(c.init_default(), "virtual void ConfigContext::init_default\\(\\)");
}

TEST_F(RecordsTest, NewMvMachineHasEmptyListsAndUnitThirdSize)
{
    MvMachine m;
    EXPECT_EQ(m.base_partitions.list.count, 0);
    EXPECT_EQ(m.partitions.ownsElements, 0);
    EXPECT_EQ(m.wires.locateOnDecode, 0);
    EXPECT_TRUE(m.switches.refcountElements);
    const Size3D* zeros[] = {&m.bp_size, &m.size2, &m.machine_size_in_bps, &m.size5};
    for (const Size3D* s : zeros)
        EXPECT_EQ(s->X + s->Y + s->Z, 0);
    // size3 starts as 1 by 1 by 1, unlike the other sizes, which start at zero; the compute node
    // count is still 0.
    EXPECT_EQ(m.size3.X, 1);
    EXPECT_EQ(m.size3.Y, 1);
    EXPECT_EQ(m.size3.Z, 1);
    EXPECT_EQ(m.compute_node_count(), 0);
}

TEST_F(RecordsTest, ClusterAttributeKeyNeverMatches)
{
    QvClusterAttribute* a = new QvClusterAttribute();
    a->get_ref(nullptr);
    EXPECT_EQ(a->sub_type(), 76);
    Element* k = a->key();
    // Starts at -1 so that reading 0 proves the conversion stored a value. The object does not
    // match even the key it hands out itself.
    int v = -1;
    EXPECT_TRUE(k->to_int(v));
    EXPECT_EQ(v, 0);
    EXPECT_EQ(a->matches(k), 0);
    k->deallocate();
    a->rel_ref(nullptr);
}

// The traced reference counts: the object as it was shown before the count changed, also for
// the release that deletes it; a missing label shows as NULL.
TEST_F(RecordsTest, StepAndJobReferenceTraces)
{
    Capture* c = capture(D_REFCOUNT);
    Step* s = new Step();
    // Set before the first get_ref, because the traces identify the step by this id.
    s->step_id = "h1.4.0";
    EXPECT_EQ(s->get_ref("take"), 1);
    EXPECT_EQ(s->get_ref(nullptr), 2);
    EXPECT_EQ(s->rel_ref(nullptr), 1);
    EXPECT_EQ(s->rel_ref("give"), 0);   // deletes the step
    EXPECT_EQ(c->count("+REF(STEP): h1.4.0: count incremented to 1, label take.\n"), 1);
    EXPECT_EQ(c->count("+REF(STEP): h1.4.0: count incremented to 2, label NULL.\n"), 1);
    EXPECT_EQ(c->count("-REF(STEP): h1.4.0: count decremented to 1, label NULL.\n"), 1);
    EXPECT_EQ(c->count("-REF(STEP): h1.4.0: count decremented to 0, label give.\n"), 1);

    Job* j = new Job();
    j->id = "h1.4";
    // Built while the job still exists, because the last rel_ref deletes it. The pointer is
    // formatted with the library's own string class, giving for example h1.4(0x55d0) for the job
    // at that address.
    const std::string shown = "h1.4(" + std::string(string::format("%p", static_cast<void*>(j)).data()) + ")";
    EXPECT_EQ(j->get_ref("j"), 1);
    EXPECT_EQ(j->rel_ref("j"), 0);
    EXPECT_EQ(c->count(("+REF(JOB): " + shown + ": count incremented to 1, label j.\n").c_str()), 1);
    EXPECT_EQ(c->count(("-REF(JOB): " + shown + ": count decremented to 0, label j.\n").c_str()), 1);
}

TEST_F(RecordsTest, StepIsItsOwnJobStep)
{
    Step* s = new Step();
    s->get_ref(nullptr);
    // The iteration has a single stop, the step itself, and leaves the cursor null from start to
    // end.
    UiLink<JobStep>* cur = nullptr;
    EXPECT_EQ(s->getFirstJobStep(cur), s);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(s->getNextJobStep(cur), nullptr);
    EXPECT_EQ(s->size(), 1);

    Step* t = new Step();
    t->get_ref(nullptr);
    Step* other = new Step();
    other->get_ref(nullptr);
    // Adding the same successor twice gives two entries, and removeSucc takes out one at a time:
    // the count goes 2, then 1. Removing a step that is not listed returns null and changes
    // nothing.
    s->addSucc(t);
    s->addSucc(t);
    EXPECT_EQ(s->successors.count, 2);
    EXPECT_EQ(s->removeSucc(other), nullptr);
    EXPECT_EQ(s->successors.count, 2);
    EXPECT_EQ(s->removeSucc(t), t);
    EXPECT_EQ(s->successors.count, 1);
    other->rel_ref(nullptr);
    t->rel_ref(nullptr);
    s->rel_ref(nullptr);
}

TEST_F(RecordsTest, MessagesAppendUnderTheMessagesLock)
{
    Step* s = new Step();
    s->get_ref(nullptr);
    Capture* c = capture(D_LOCKING);
    s->messages("a");
    s->messages("b");
    string out;
    EXPECT_EQ(s->getMessages(out), "ab");
    s->clearMessages();
    EXPECT_EQ(s->getMessages(out), "");
    EXPECT_EQ(c->count("void Step::messages(const String&): Attempting to get messages lock, value = 1"), 2);
    EXPECT_EQ(c->count("void Step::messages(const String&): Got messages lock, value = 0"), 2);
    EXPECT_EQ(c->count("const String& Step::getMessages(String&): Getting read lock of messages lock"), 2);
    EXPECT_EQ(c->count("void Step::clearMessages(): Releasing messages lock"), 1);
    // The value is 1 when the lock is free and 0 while a writer holds it, so 1 here shows that the
    // calls above released what they took.
    EXPECT_EQ(s->messages_lock.value(), 1);
    s->rel_ref(nullptr);
}

TEST_F(RecordsTest, SameCredentialTwiceSurvives)
{
    Job* j = new Job();
    j->get_ref(nullptr);
    Credential* c = new Credential();
    c->user_name = "alice";
    // This extra reference keeps c alive throughout, so its count can still be read after the job
    // has let go of it. The count runs 2 after the first setter, 2 again after the repeat, 3 as
    // submitting credential, and 2 once d replaces it.
    c->get_ref(nullptr);   // ours
    j->credential(*c);
    j->credential(*c);
    EXPECT_EQ(c->display_ref(), 2);
    j->submittingCredential(*c);
    EXPECT_EQ(c->display_ref(), 3);
    Credential* d = new Credential();
    j->credential(*d);   // replacing releases the old one
    EXPECT_EQ(c->display_ref(), 2);
    EXPECT_EQ(j->credential(), d);
    c->rel_ref(nullptr);
    j->rel_ref(nullptr);   // drops d (freed) and the submitting credential (c, freed)
}

TEST_F(RecordsTest, PayloadsReleaseTheSemaphoreOnce)
{
    HierarchicalData* payloads[] = {new JobStartOrder(), new HierJobCmd(), new HierMasterPort()};
    const char* names[] = {"JobStartOrder", "HierJobCmd", "HierMasterPort"};
    int subs[] = {149, 150, 151};
    // deliver ignores the communique; any storage stands in for it.
    alignas(16) static char communique[256];
    HierarchicalCommunique& hc = *reinterpret_cast<HierarchicalCommunique*>(communique);
    for (int i = 0; i < 3; i++) {
        // Starts at 0, so the value 1 after deliver means exactly one post: with none a waiting
        // sender would hang, and a second would release a later wait too early.
        Semaphore done(0, 0, 0);
        int status = 0;
        payloads[i]->deliver(&done, status, hc);
        EXPECT_EQ(done.value(), 1) << names[i];
        EXPECT_EQ(payloads[i]->sub_type(), subs[i]);
        EXPECT_STREQ(static_cast<const Context*>(payloads[i])->type_name(), names[i]);
        payloads[i]->destroy();
    }
    CkptUpdateData u;
    EXPECT_EQ(u.requestCkpt(nullptr), 1);
    EXPECT_EQ(u.sub_type(), 84);
    CkptParms p;
    EXPECT_EQ(p.sub_type(), 83);
}

}  // namespace

namespace {

// The answer is 1 only when the cluster's own flag is set, a multicluster object of the same name
// exists and that object has the main bit. The test adds one condition at a time, so each step but
// the last must still answer 0.
TEST(ClusterRecords, ScaleAcrossMainNeedsTheFlagAndTheMainBit)
{
    QvCluster* c = new QvCluster();
    c->get_ref(nullptr);
    c->name = "east";
    EXPECT_EQ(c->isScaleAcrossMain(), 0);   // no scale-across flag
    c->scale_across = 1;
    EXPECT_EQ(c->isScaleAcrossMain(), 0);   // no multicluster object
    QvMCluster* mc = QvMCluster::add("east");
    EXPECT_EQ(c->isScaleAcrossMain(), 0);   // not the main cluster
    mc->flags |= QvMCluster::SCALE_ACROSS_MAIN;
    EXPECT_EQ(c->isScaleAcrossMain(), 1);
    EXPECT_EQ(mc->display_ref(), 1);        // getMCluster's reference was given back
    // There is no fixture here to empty the registry, so the test does it itself.
    QvMCluster::clear_registry();
    c->rel_ref(nullptr);
}

}  // namespace
