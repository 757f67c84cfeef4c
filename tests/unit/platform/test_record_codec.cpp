// The record codec: a job with its steps, machines and statuses round-trips through the spool,
// history, client, central-manager and starter forms, each carrying what its receiver may
// see; the history form takes no step lock; older peers do not get newer attributes; and an
// administration file fills the machine registry and the stanza table.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qv_config.h"
#include "qv_machine.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/printer_obj.h"
#include "qvapi/config_reader.h"
#include "qvapi/records.h"
#include "qvapi/spec_codes.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/capture_printer.h"
#include "qvtest/config_writer.h"
#include "qvtest/support.h"
#include "qvtest/temp_tree.h"

namespace {

using Capture = qvtest::CapturePrinter;

// The schedd's rule for its two spool-only job members, as its job class applies it on top
// of the library's Job: they follow the Job's attributes only towards the spool file.
class SpoolFlagsJob : public Job {
public:
    // The base class writes its attributes first, and a failure there is returned unchanged. The
    // two extra codes follow only when the route flag equals the spool flag exactly, so other
    // forms never contain them.
    int encode(QvStream& s) override
    {
        int rc = Job::encode(s);
        if (rc == 0 || s.route_flag != QV_ROUTE_FLAG_SPOOL)
            return rc;
        return route_variable(s, 22022) && route_variable(s, 22024);
    }
    // Each call makes a new element with a copy of the value, which the receiver of the element
    // has to deallocate.
    Element* fetch(QV_Specification code) override
    {
        if (code == 22022)
            return Element::allocate_int64(flags);
        if (code == 22024)
            return Element::allocate_int(movespool);
        return Job::fetch(code);
    }
    using Job::fetch;
    // Takes over the element. For the two own codes it is deallocated here after the value has
    // been copied, while for other codes Job::insert gets it together with that duty, hence the
    // early return.
    int insert(QV_Specification code, Element* e) override
    {
        if (code == 22022)
            e->to_int64(flags);
        else if (code == 22024)
            e->to_int(movespool);
        else
            return Job::insert(code, e);
        e->deallocate();
        return 1;
    }
    // Both members start at zero, which is what the tests expect to find when a form did not carry
    // them.
    long long flags = 0;
    int movespool = 0;
};

// The key is needed only to look up or create the machine by name and is freed at once. The
// machine stays in the registry until TearDown clears it.
QvMachine* machine(const char* name)
{
    Element* key = Element::allocate_string(name);
    QvMachine* m = QvMachine::allocate(*key);
    key->deallocate();
    return m;
}

// Returns a job that holds one reference, which the caller gives back under the same label. Nearly
// every value differs from its default, so an attribute lost on the way shows up in the
// comparison.
SpoolFlagsJob* sample_job()
{
    SpoolFlagsJob* j = new SpoolFlagsJob();
    j->get_ref("sample_job");
    j->id = "node1.7";
    j->number = 7;
    j->queue_key = 70;
    j->schedd_host = "node1";
    j->job_name = "sample";
    j->submit_time = 1000;
    j->submit_host = "node2";
    j->scheduling_cluster = "east";
    j->executables.insert("/bin/true");
    j->flags = 6;
    j->movespool = 2;
    Credential* c = new Credential();
    c->user_name = "alice";
    c->uid = 1001;
    c->gid = 100;
    c->group_name = "users";
    c->submitting_host = "node2";
    // The same credential fills both roles, so one set of expected values is enough for the two.
    j->credential(*c);
    j->submittingCredential(*c);
    // The loop index makes the steps distinguishable: step 0 has state 3, message "m0" and machine
    // node2, while step 1 has state 4, message "m1" and machine node3. Mixed up or repeated steps
    // therefore fail the checks.
    for (int i = 0; i < 2; i++) {
        Step* s = new Step();
        s->number = i;
        s->step_id = string::format("node1.7.%d", i);
        s->state = 3 + i;
        s->step_class = "small";
        s->wall_clock_used = 42;
        s->messages(string::format("m%d", i));
        s->stepVars().initial_dir = "/home/alice";
        s->stepVars().notification = 1;
        s->stepVars().wall_clock_limit.hard = 600;
        Node* n = new Node();
        n->name = "n0";
        Task* t = new Task();
        t->name = "t0";
        t->task_vars.executable = "/bin/true";
        TaskInstance* ti = new TaskInstance();
        ti->machine_name = "node2";
        ti->pid = 99;
        UiLink<TaskInstance>* ic = nullptr;
        t->instances.insert_last(ti, ic);
        UiLink<Task>* tc = nullptr;
        n->tasks.insert_last(t, tc);
        UiLink<Node>* nc = nullptr;
        s->nodes.insert_last(n, nc);
        // addMachine hands back the status it made for this step and machine, so the remaining
        // fields are filled in through the pointer. The second argument is the state that is
        // checked after decoding.
        Status* st = s->addMachine(machine(i == 0 ? "node2" : "node3"), 3);
        st->message = "running";
        st->user_time_usec = 5;
        s->addMachine(machine("node1"), 2)->exit_status = i;
        j->addStep(s);
    }
    return j;
}

// Encodes j with the flag (and the peer level) and decodes a new job from the bytes.
Job* round_trip(Job* j, unsigned flag, int peerLevel = 194, std::vector<int>* topCodes = nullptr)
{
    QvMemoryStream out;
    out.route_flag = flag;
    out.set_peer_version(peerLevel);
    // route takes a reference to an Element pointer, so a variable of exactly that type is needed.
    Element* e = j;
    EXPECT_EQ(out.route(e), 1);
    EXPECT_TRUE(out.endofrecord(TRUE));
    if (topCodes != nullptr) {
        // The job's own (code, element) pairs: decode them into a plain recording context.
        struct Recorder : public SpoolFlagsJob {
            std::vector<int>* codes;
            // Called for the job's own attributes. Those of steps and credentials are decoded by
            // their own objects and do not appear in the list, so a code found there was sent at
            // job level.
            int decode(QV_Specification code, QvStream& s) override
            {
                codes->push_back(code);
                return Job::decode(code, s);
            }
        };
        QvMemoryStream in(out.data(), out.size());
        // The flag is not taken from the bytes, so the reading stream is given the same one as the
        // writer.
        in.route_flag = flag;
        Recorder* r = new Recorder();
        r->codes = topCodes;
        // Holds the object during decoding; the matching rel_ref below lets it go.
        r->get_ref(nullptr);
        Element* target = r;
        // A target that is already set is filled in place. In the second decoding the pointer is
        // null, and the job is made there through Job::_allocFcn.
        EXPECT_EQ(Element::route_decode(in, target), 1);
        r->rel_ref(nullptr);
    }
    QvMemoryStream in(out.data(), out.size());
    in.route_flag = flag;
    Job* back = nullptr;
    // Without this the decoded job would be a plain Job with nowhere to put codes 22022 and 22024.
    // The hook is static, so it is reset right after the decoding and does not reach other tests.
    Job::_allocFcn = []() -> Job* { return new SpoolFlagsJob(); };
    EXPECT_EQ(Element::route_decode(in, back), 1);
    Job::_allocFcn = nullptr;
    if (back != nullptr)
        back->get_ref("round_trip");
    // The caller owns the reference labelled "round_trip". The result is null if decoding produced
    // no job.
    return back;
}

bool has(const std::vector<int>& codes, int code)
{
    for (int c : codes)
        if (c == code)
            return true;
    return false;
}

class CodecTest : public ::testing::Test {
protected:
    // The printer, the machine registry and the stanza table are shared by the whole process. Left
    // alone, machines from one test would spoil the registry count in another.
    void TearDown() override
    {
        Printer::setDefPrinter(nullptr);
        QvMachine::clear_registry();
        QvConfig::clear_stanzas();
    }
};

TEST_F(CodecTest, EachFormCarriesWhatItsReceiverMaySee)
{
    struct Form {
        const char* what;
        unsigned flag;
        bool credential;
        bool spoolOnly;
    } forms[] = {
        {"spool", 0x26000000u, true, true},
        {"history", 0x27000000u, false, false},
        {"client", 0x21000019u, false, false},
        {"central manager", 0x23000019u, true, false},
        {"starter", 0x25000058u, true, false},
    };
    // One job is encoded for all five forms, so encoding must not change it.
    SpoolFlagsJob* j = sample_job();
    for (const Form& f : forms) {
        SCOPED_TRACE(f.what);
        std::vector<int> codes;
        Job* back = round_trip(j, f.flag, 194, &codes);
        ASSERT_NE(back, nullptr);
        SpoolFlagsJob* b = dynamic_cast<SpoolFlagsJob*>(back);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->id, "node1.7");
        EXPECT_EQ(b->job_name, "sample");
        EXPECT_EQ(b->scheduling_cluster, "east");
        EXPECT_EQ(b->owner, "alice");   // the owner's name travels as text in every form
        // The codes show what was really in the bytes, and the values below show what decoding
        // stored. A zero value alone would not prove that the attribute was held back.
        EXPECT_EQ(has(codes, 22022), f.spoolOnly);
        EXPECT_EQ(has(codes, 22024), f.spoolOnly);
        EXPECT_EQ(has(codes, 224), f.spoolOnly);   // the job-queue key
        EXPECT_EQ(b->flags, f.spoolOnly ? 6 : 0);
        EXPECT_EQ(b->movespool, f.spoolOnly ? 2 : 0);
        EXPECT_EQ(b->queue_key, f.spoolOnly ? 70 : 0);
        EXPECT_EQ(has(codes, QV_JOB_CREDENTIAL), f.credential);
        EXPECT_EQ(has(codes, QV_JOB_SUBMITTING_CREDENTIAL), f.credential);
        if (f.credential) {
            ASSERT_NE(b->credential(), nullptr);
            EXPECT_EQ(b->credential()->user_name, "alice");
            EXPECT_EQ(b->credential()->uid, 1001);
            EXPECT_EQ(b->credential()->gid, 100);
            EXPECT_EQ(b->credential()->submitting_host, "node2");
            EXPECT_NE(b->submittingCredential(), nullptr);
        } else {
            // A form without credentials leaves the pointers null rather than pointing to empty
            // objects. The owner's name checked above must therefore come from an attribute of its
            // own.
            EXPECT_EQ(b->credential(), nullptr);
            EXPECT_EQ(b->submittingCredential(), nullptr);
        }

        ASSERT_EQ(b->stepCount(), 2);
        UiLink<Step>* cur = nullptr;
        int i = 0;
        // The cursor starts at null and is moved on by nextStep. The index runs along with it,
        // which also checks that the steps keep their order.
        for (Step* s = b->firstStep(cur); s != nullptr; s = b->nextStep(cur), i++) {
            EXPECT_EQ(s->job(), b);
            EXPECT_EQ(s->step_id, string::format("node1.7.%d", i));
            EXPECT_EQ(s->state, 3 + i);
            EXPECT_EQ(s->step_class, "small");
            string m;
            EXPECT_EQ(s->getMessages(m), string::format("m%d", i));
            EXPECT_EQ(s->stepVars().initial_dir, "/home/alice");
            EXPECT_EQ(s->stepVars().wall_clock_limit.hard, 600);
            ASSERT_EQ(s->machineCount(), 2);
            Status* st = s->machineStatus(QvMachine::locate(i == 0 ? "node2" : "node3"));
            // locate handed out a reference; the registry keeps the machine alive.
            QvMachine* mm = QvMachine::locate(i == 0 ? "node2" : "node3");
            // locate was called twice, once inside the argument above and once for mm, so two
            // references are returned.
            mm->rel_ref(nullptr);
            mm->rel_ref(nullptr);
            ASSERT_NE(st, nullptr);
            EXPECT_EQ(st->state, 3);
            EXPECT_EQ(st->message, "running");
            EXPECT_EQ(st->user_time_usec, 5);
            ASSERT_EQ(s->nodes.list.count, 1);
            Node* n = s->nodes.list.head->element;
            EXPECT_EQ(n->name, "n0");
            ASSERT_EQ(n->tasks.list.count, 1);
            Task* t = n->tasks.list.head->element;
            EXPECT_EQ(t->task_vars.executable, "/bin/true");
            ASSERT_EQ(t->instances.list.count, 1);
            EXPECT_EQ(t->instances.list.head->element->pid, 99);
        }
        back->rel_ref("round_trip");
    }
    j->rel_ref("sample_job");
}

TEST_F(CodecTest, OlderPeersDoNotGetNewerAttributes)
{
    SpoolFlagsJob* j = sample_job();
    // Level 194 gets the newer attributes and 179 does not, which places the limit somewhere above
    // 179 and at most at 194. The last case has an even lower level and still gets them, as its
    // flag is the spool flag.
    struct Case {
        unsigned flag;
        int level;
        bool newer;
    } cases[] = {{0x23000019u, 194, true}, {0x23000019u, 179, false}, {0x25000058u, 170, false},
                 {0x26000000u, 170, true}};   // the spool file is not a peer
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flag << std::dec << " level " << c.level);
        std::vector<int> codes;
        Job* back = round_trip(j, c.flag, c.level, &codes);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(has(codes, QV_JOB_SCHEDULING_CLUSTER), c.newer);
        EXPECT_EQ(back->scheduling_cluster, c.newer ? "east" : "");
        EXPECT_EQ(back->id, "node1.7");   // older attributes always travel
        UiLink<Step>* cur = nullptr;
        Step* s = back->firstStep(cur);
        ASSERT_NE(s, nullptr);
        // Repeats the check one level down: the limit holds for attributes inside a step as well
        // as for those of the job.
        EXPECT_EQ(s->wall_clock_used, c.newer ? 42 : 0);
        back->rel_ref("round_trip");
    }
    j->rel_ref("sample_job");
}

TEST_F(CodecTest, HistoryWriteTakesNoStepLock)
{
    SpoolFlagsJob* j = sample_job();
    // The job has two steps, so a form that locks reports two attempts, two grants and two
    // releases.
    struct Case {
        unsigned flag;
        int locks;
    } cases[] = {{0x27000000u, 0}, {0x26000000u, 2}, {0x23000019u, 2}, {0x21000019u, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flag);
        // A fresh capture for each case starts the counts at zero. They are read while the printer
        // is still installed.
        Capture* cap = new Capture;
        Printer::setDefPrinter(new Printer(cap, D_LOCKING));
        QvMemoryStream out;
        out.route_flag = c.flag;
        Element* e = j;
        EXPECT_EQ(out.route(e), 1);
        EXPECT_EQ(cap->count("Attempting to lock Step"), c.locks);
        // The full text names step 0 alone, so it appears once when both steps are locked (2 / 2 =
        // 1) and not at all for history (0 / 2 = 0). It contains the function name and a number,
        // so changing the message breaks this check.
        EXPECT_EQ(cap->count("virtual void Step::contextReadLock(QvStream*)-1633: Attempting to lock Step node1.7.0 for read"),
                  c.locks / 2);
        EXPECT_EQ(cap->count("Got Step read lock"), c.locks);
        EXPECT_EQ(cap->count("Releasing lock on Step"), c.locks);
        Printer::setDefPrinter(nullptr);
    }
    UiLink<Step>* cur = nullptr;
    // A value of 1 means that the lock is free. After four encodings this shows that each lock
    // taken was also released.
    for (Step* s = j->firstStep(cur); s != nullptr; s = j->nextStep(cur))
        EXPECT_EQ(s->step_lock.value(), 1);
    j->rel_ref("sample_job");
}

TEST_F(CodecTest, StepLockHookSkipsOnlyTheExactHistoryFlag)
{
    Step* s = new Step();
    s->get_ref(nullptr);
    s->step_id = "h.1.0";
    QvMemoryStream history;
    history.route_flag = 0x27000000u;
    // The lock's value is 1 when free and 0 while held for reading. The two hooks must decide
    // alike for the same stream: skipping only the lock would release something never taken, and
    // skipping only the release would leave the step locked.
    s->contextLock(&history);
    EXPECT_EQ(s->step_lock.value(), 1);   // not taken
    s->contextUnLock(&history);
    EXPECT_EQ(s->step_lock.value(), 1);   // not released either
    QvMemoryStream other;
    other.route_flag = 0x27000031u;       // a history request with a code is not a history write
    s->contextLock(&other);
    EXPECT_EQ(s->step_lock.value(), 0);
    s->contextUnLock(&other);
    // Without a stream there is no flag to compare, and the lock is taken as usual.
    s->contextLock(nullptr);
    EXPECT_EQ(s->step_lock.value(), 0);
    s->contextUnLock(nullptr);
    EXPECT_EQ(s->step_lock.value(), 1);
    s->rel_ref(nullptr);
}

TEST_F(CodecTest, MachineCarriesItsAttributesToTheCentralManager)
{
    QvMachine* m = machine("node1");
    m->set_cpus(8);
    m->set_load_average(1.5);
    m->set_startd_state("Idle");
    // 2 to the power of 33 is 8589934592. Cut to 32 bits it would become 0, so a narrow transfer
    // cannot go unnoticed.
    m->set_real_memory(1LL << 33);
    m->append_feature("fast");
    m->append_pool(3);
    m->get_reservation_list().insert("r1");
    QvMemoryStream out;
    out.route_flag = 0x43000000u | 202;   // startd to central manager
    Element* e = m;
    ASSERT_EQ(out.route(e), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    // Made directly and not through the registry, so the attributes are decoded into a separate
    // object and not into m itself, which has the same name.
    QvMachine* copy = new QvMachine();
    copy->get_ref(nullptr);
    QvMemoryStream in(out.data(), out.size());
    Element* target = copy;
    ASSERT_EQ(Element::route_decode(in, target), 1);
    EXPECT_EQ(copy->name, "node1");
    EXPECT_EQ(copy->cpus, 8);
    // 1.5 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(copy->load_average, 1.5);
    EXPECT_EQ(copy->startd_state, "Idle");
    EXPECT_EQ(copy->real_memory, 1LL << 33);
    ASSERT_EQ(copy->feature_list.size(), 1);
    EXPECT_EQ(copy->feature_list[0], "fast");
    ASSERT_EQ(copy->pool_list.size(), 1);
    EXPECT_EQ(copy->pool_list[0], 3);
    EXPECT_EQ(copy->reservation_list.size(), 1);
    copy->rel_ref(nullptr);
}

TEST_F(CodecTest, UnknownAttributesAreDroppedNotLeaked)
{
    Step s;
    // An unknown code still answers 1, the same as a stored attribute, so a record with attributes
    // this side does not know can be read to its end. insert takes over the element in either
    // case, and the test must not free it.
    EXPECT_EQ(s.insert(99999, Element::allocate_string("x")), 1);
    Job j;
    EXPECT_EQ(j.insert(99999, Element::allocate_int(1)), 1);
    Status st;
    EXPECT_EQ(st.insert(6101, Element::allocate_int(9)), 1);
    EXPECT_EQ(st.state, 9);
    // fetch returns a new element that belongs to the caller, so the value is copied out before
    // the element is deallocated.
    Element* f = st.fetch(6101);
    int v = 0;
    ASSERT_NE(f, nullptr);
    f->to_int(v);
    f->deallocate();
    EXPECT_EQ(v, 9);
    EXPECT_STREQ(specification_name(QV_JOB_STEPS), "QV_JOB_STEPS");
}

TEST_F(CodecTest, AdministrationFileFillsMachinesAndStanzas)
{
    qvtest::TempTree tree("records");
    qvtest::Substitutions v = {{"TOP", tree.path()},          {"ADDR1", "127.0.1.1"},
                               {"ADDR2", "127.0.1.2"},        {"ADDR3", "127.0.1.3"},
                               {"BIN", "/nonexistent"},       {"QUORV_USER", "root"},
                               {"QUORV_ADMIN", "root"},       {"MUNGE_SOCKET", tree.sub("munge")},
                               {"SCHEDD_STREAM_PORT", "9605"}, {"SCHEDD_STATUS_PORT", "9606"},
                               {"CM_PORT", "9614"},           {"STARTD_STREAM_PORT", "9611"},
                               {"MASTER_STREAM_PORT", "9616"}};
    std::string err;
    ASSERT_TRUE(qvtest::writeConfigFromTemplate(qvtest::fixturePath("config/Quorv_config.three"),
                                                tree.sub("etc/Quorv_config"), v, true, &err))
        << err;
    std::ifstream admin(qvtest::fixturePath("config/admin.three"));
    std::stringstream text;
    text << admin.rdbuf();
    // A user of its own, over the user defaults of the file.
    std::string withUser = qvtest::substitute(text.str(), v) +
                           "\nalice:     type = user\n           default_group = g1\n";
    // The administration file has to be in place before the reader loads the configuration below.
    tree.writeFile("etc/admin", withUser);

    ConfigReader reader;
    ASSERT_TRUE(reader.load(tree.sub("etc/Quorv_config").c_str())) << reader.errorText();
    int entered = QvConfig::load(reader);
    // A lower bound of 10, since the file may hold further stanzas that also count.
    EXPECT_GE(entered, 3 + 3 + 2 + 1 + 1);   // machines, adapters, classes, group, user
    EXPECT_EQ(QvConfig::global_config_count, ConfigReader::globalConfigCount());

    // Exact only because TearDown empties the registry after each test.
    EXPECT_EQ(QvMachine::registry_size(), 3);
    QvMachine* n1 = QvMachine::locate("node1");
    ASSERT_NE(n1, nullptr);
    EXPECT_EQ(n1->address, "127.0.1.1");
    EXPECT_EQ(n1->central_manager, 1);
    EXPECT_EQ(n1->schedd_host, 1);
    EXPECT_TRUE(n1->isCurrent());
    EXPECT_GE(n1->class_list.size(), 1);
    // locate and find_stanza both hand out a reference, so each object found in this test is
    // released after its last check.
    n1->rel_ref(nullptr);

    Vector<string> classes = QvConfig::stanza_names(QV_STANZA_CLASS);
    ASSERT_EQ(classes.size(), 2);
    EXPECT_EQ(classes[0], "small");
    QvConfig* small = QvConfig::find_stanza("small", QV_STANZA_CLASS);
    ASSERT_NE(small, nullptr);
    // A stanza's own value comes before the default of its type. The class sets wall_clock_limit
    // itself and takes max_processors from the defaults.
    EXPECT_STREQ(small->value("wall_clock_limit"), "600");    // its own value
    EXPECT_STREQ(small->value("max_processors"), "4");        // the class defaults
    EXPECT_STREQ(small->value("class_comment"), "short jobs");
    EXPECT_TRUE(small->isCurrent());
    small->rel_ref(nullptr);

    // The stanza was written as "alice", so the look-up of a user must ignore case.
    QvConfig* alice = QvConfig::find_stanza("ALICE", QV_STANZA_USER);
    ASSERT_NE(alice, nullptr);
    EXPECT_STREQ(alice->value("default_class"), "small");      // from the user defaults
    // Set in the stanza appended above, whereas default_class is not and has to come from the user
    // defaults.
    EXPECT_STREQ(alice->value("default_group"), "g1");
    alice->rel_ref(nullptr);
    QvConfig* g1 = QvConfig::find_stanza("g1", QV_STANZA_GROUP);
    ASSERT_NE(g1, nullptr);
    EXPECT_STREQ(g1->value("admin"), "root");
    g1->rel_ref(nullptr);
    // An unknown name gives null, even though defaults for users exist.
    EXPECT_EQ(QvConfig::find_stanza("nobody", QV_STANZA_USER), nullptr);
    EXPECT_GE(QvConfig::stanza_count(QV_STANZA_FEATURE), 1);
}

}  // namespace
