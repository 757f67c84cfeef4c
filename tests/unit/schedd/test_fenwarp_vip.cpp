// The virtual addresses of a parallel Fenwarp step over step fixtures, with the address
// servers answered in the test: the addresses obtained per network and machine, the
// ".ckpt_vip.dat" lines, the restart reading them back and the release.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/config_reader.h"
#include "qvapi/paths.h"
#include "qvapi/records.h"
#include "qvapi/step_parts.h"
#include "qvapi/vip_client.h"
#include "qvtest/capture_printer.h"
#include "qvtest/temp_tree.h"
#include "task_placement.h"

namespace {

// The pools of the networks the test serves, and what was asked of them.
struct Pools {
    std::map<std::string, std::vector<std::string>> free;       // network -> free addresses, lowest first
    std::map<std::string, std::map<std::string, std::string>> held;   // network -> address -> step
    std::vector<std::string> calls;                             // "op network addresses"
};
// find_fake receives nothing but a network name, so it and the clients it makes reach the
// fixture's pools through this pointer. It is valid only between SetUp and TearDown.
Pools* pools = nullptr;

std::string joined(const SimpleVector<string>& v)
{
    std::string out;
    for (int i = 0; i < v.size(); i++)
        out += (i ? "," : "") + std::string(v[i].data());
    return out;
}

// Replaces the exchange with an address server by changes to the shared Pools. Overriding call()
// is enough, since the operation, step id and address lists all arrive there as arguments. A
// client keeps no state of its own, so several clients for one network see the same pool.
class FakeVip : public TyrolixVipClient {
public:
    explicit FakeVip(const string& network) : TyrolixVipClient(network, "m9", "127.0.0.1", 1) {}

protected:
    void call(int op, const char* stepId, int count, const SimpleVector<string>* list, string* netmask, int*,
              SimpleVector<string>* out) override
    {
        std::string net = network().data();
        auto& free = pools->free[net];
        auto& held = pools->held[net];
        // Refusal is an exception, so it leaves call() at once and whatever follows in that case
        // of the switch is not done.
        auto refuse = [&](const char* why) {
            throw QvError::fromText(D_ALWAYS, 1, nullptr, ("vipserver " + net + ": " + why + "\n").c_str());
        };
        switch (op) {
        case QV_VIP_STATUS: return;
        case QV_VIP_NETMASK: *netmask = string(net == "fw" ? "255.255.0.0" : "255.255.255.0"); return;
        case QV_VIP_GET:
            // Checked before the first address is taken, so a refused request leaves the pool as
            // it was and adds nothing to the calls.
            if (static_cast<int>(free.size()) < count)
                refuse("pool too small");
            for (int i = 0; i < count; i++) {
                out->insert(string(free.front().c_str()));
                // The address has to be copied to out and to held before the erase, because the
                // next free address then moves to the front.
                held[free.front()] = stepId;
                free.erase(free.begin());
            }
            pools->calls.push_back("get " + net + " " + joined(*out));
            return;
        case QV_VIP_USE:
        case QV_VIP_RELEASE:
            // Recorded before the addresses are looked at, so a use that is refused below still
            // appears in the calls.
            pools->calls.push_back(std::string(op == QV_VIP_USE ? "use " : "release ") + net + " " + joined(*list));
            for (int i = 0; i < list->size(); i++) {
                std::string a = (*list)[i].data();
                auto f = std::find(free.begin(), free.end(), a);
                if (op == QV_VIP_USE) {
                    // An address that is not free may be used again only by the step that holds
                    // it. For an address unknown to the network, held[a] yields an empty string,
                    // which does not match the step id either, so it is refused too.
                    if (f == free.end() && held[a] != stepId)
                        refuse("held by another step");
                    if (f != free.end())
                        free.erase(f);
                    held[a] = stepId;
                } else if (held.erase(a) > 0) {
                    // Only an address that was held returns to the pool, so releasing it twice
                    // does not list it twice. The step id is not compared here.
                    free.push_back(a);
                }
            }
            std::sort(free.begin(), free.end());
            return;
        }
    }
};

// A network without a pool gives nullptr, which is how the tests produce the case of a step whose
// network has no server.
TyrolixVipClient* find_fake(const string& network)
{
    std::string n = network.data();
    return pools->free.count(n) ? new FakeVip(network) : nullptr;
}

class FenwarpVip : public ::testing::Test {
protected:
    void SetUp() override
    {
        pools = &pools_;
        for (int i = 1; i <= 6; i++)
            pools_.free["fw"].push_back("10.1.0." + std::to_string(i));
        for (int i = 1; i <= 4; i++)
            pools_.free["eth"].push_back("10.2.0." + std::to_string(i));
        for (int i = 1; i <= 4; i++)
            pools_.free["ib"].push_back("10.3.0." + std::to_string(i));
        // A static hook that outlives the fixture, so TearDown has to put the real lookup back.
        QmStep::findVipserverFcn = find_fake;
        ::mkdir(QV_PATH_TMP, 01777);   // the step's file is made there (in the build tree)
        configure("8");
        cap_ = new qvtest::CapturePrinter(nullptr, true);
        // D_CKPT is in the mask beside D_ALWAYS so that messages of both kinds can reach the
        // capture the tests search.
        Printer::setDefPrinter(new Printer(cap_, D_ALWAYS | D_CKPT));
    }
    void TearDown() override
    {
        Printer::setDefPrinter(nullptr);
        QmStep::findVipserverFcn = QvCluster::findVipserver;
        // The variable names a file in this fixture's temporary tree, so it must not stay set for
        // later tests.
        unsetenv("QUORV_CONFIG");
        pools = nullptr;
    }
    // m1..m3 with one adapter each on eth; m4's adapter is on ib.
    void configure(const std::string& port)
    {
        // a2 names its network with network_type where a1 and a3 use physnet, and the tests expect
        // all three on eth, so both keywords are covered. In each machine's list the ordinary
        // adapter comes before the fw one; the order of the adapters in the written file and the
        // use of first() in a test depend on that.
        std::string admin = tree_.writeFile(
            "admin",
            "m1: type = machine\n adapter_stanzas = a1 fw1\n"
            "m2: type = machine\n adapter_stanzas = a2 fw2\n"
            "m3: type = machine\n adapter_stanzas = a3 fw3\n"
            "m4: type = machine\n adapter_stanzas = a4 fw4\n"
            "a1: type = adapter\n adapter_name = eth0\n interface_address = 192.168.0.1\n"
            " interface_netmask = 255.255.255.0\n physnet = eth\n"
            "a2: type = adapter\n adapter_name = eth0\n interface_address = 192.168.0.2\n"
            " interface_netmask = 255.255.255.0\n network_type = eth\n"
            "a3: type = adapter\n adapter_name = eth0\n interface_address = 192.168.0.3\n"
            " interface_netmask = 255.255.255.0\n physnet = eth\n"
            "a4: type = adapter\n adapter_name = ib0\n interface_address = 192.168.1.4\n"
            " interface_netmask = 255.255.255.0\n physnet = ib\n"
            "fw1: type = adapter\n adapter_name = fw0\n"
            "fw2: type = adapter\n adapter_name = fw0\n"
            "fw3: type = adapter\n adapter_name = fw0\n"
            "fw4: type = adapter\n adapter_name = fw0\n");
        std::string file = tree_.writeFile("Quorv_config", "ADMIN_FILE = " + admin +
                                                               "\nFENWARP_VIPSERVER_PORT = " + port + "\n");
        setenv("QUORV_CONFIG", file.c_str(), 1);
        // A failing ASSERT returns from configure only, not from the test that called it.
        ASSERT_TRUE(ConfigReader::process().load(file.c_str())) << ConfigReader::process().errorText();
    }

    // A parallel Fenwarp step on the machines with a master task and one task of count
    // instances, placed as at dispatch.
    QmStep* placed(const std::vector<std::string>& machines, int count)
    {
        QmStep* st = bare(machines);
        Node* node = st->nodes.list.first();
        add_task(node, 0, 1, 1);
        add_task(node, 1, 2, count);
        // Placement comes last because it works on the tasks just added to the node.
        qm_place_task_instances(st);
        return st;
    }
    // The same with the instances on the given machines in that order (a task each).
    QmStep* laid_out(const std::vector<std::string>& machines, const std::vector<std::string>& instances)
    {
        QmStep* st = bare(machines);
        Node* node = st->nodes.list.first();
        add_task(node, 0, 1, 1);
        Task* t = add_task(node, 1, 2, static_cast<int>(instances.size()));
        qm_place_task_instances(st);   // the node's machine usages and the adapters
        // Drops only the instances of the second task; the master keeps the one it was given by
        // the placement.
        t->instances.clearList();
        AttributedList<QvMachine, NodeMachineUsage>::cursor_t cur = nullptr;
        // The placement has already counted its own instances, so the counts start again from zero
        // and are raised below for each instance laid out here. For m1, m2, m1 the ids are 0, 1, 2
        // and the counts end as 2 for m1 and 1 for m2.
        while (auto* a = node->machines.associations.next(cur))
            a->attribute->count = 0;
        int id = 0;
        for (const std::string& m : instances) {
            TaskInstance* i = new TaskInstance();
            i->index = id++;
            i->machine_name = m.c_str();
            // The result is used without a check, so the machine must be one of those written by
            // configure.
            const ConfigStanza* s = ConfigReader::process().findStanza("machine", m.c_str());
            for (const string& a : s->getList("adapter_stanzas")) {
                AdapterUsageList::cursor_t c = nullptr;
                i->adapter_usages.insert_last(QvAdapterUsage::fromStanza(a), c);
            }
            ContextList<TaskInstance>::cursor_t c = nullptr;
            t->instances.insert_last(i, c);
            AttributedList<QvMachine, NodeMachineUsage>::cursor_t uc = nullptr;
            while (auto* a = node->machines.associations.next(uc))
                if (a->object->name == m.c_str())
                    a->attribute->count++;
        }
        return st;
    }
    // Builds the step without any tasks: one empty node and the given machines. The callers fetch
    // that node and add tasks before the placement.
    QmStep* bare(const std::vector<std::string>& machines)
    {
        QmStep* st = new QmStep();
        // The process id and a counter make each step's id different, for example m1.12341.0 for
        // process 1234 and its first step. FakeVip compares these ids to decide who holds an
        // address.
        st->step_id = ("m1." + std::to_string(getpid()) + std::to_string(++steps_) + ".0").c_str();
        st->job_type = 1;
        st->fenwarp_network = "fw";
        st->stepVars().checkpoint_flags = 0x100;
        job_.owner = "root";   // the restart reads only the owner's file (the test runs as root)
        // The step is given the address of a fixture member, shared by all steps of a test; each
        // test deletes its steps before the fixture goes.
        st->setJob(&job_);
        for (const std::string& name : machines) {
            QvMachine* m = new QvMachine();
            m->name = name.c_str();
            // The reference taken here covers the machine while it is handed to the step and is
            // dropped right after.
            m->get_ref(nullptr);
            st->addMachine(m, 1);
            m->rel_ref(nullptr);
        }
        Node* node = new Node();
        ContextList<Node>::cursor_t nc = nullptr;
        st->nodes.insert_last(node, nc);
        return st;
    }
    // Tasks keep the order in which they are added. Type 1 is the master task and type 2 the one
    // whose instances get addresses.
    static Task* add_task(Node* node, int index, int type, int count)
    {
        Task* t = new Task();
        t->index = index;
        t->type = type;
        t->instance_count = count;
        ContextList<Task>::cursor_t c = nullptr;
        node->tasks.insert_last(t, c);
        return t;
    }
    // A file that cannot be opened gives an empty string, so a missing file shows up as a
    // difference in the text.
    static std::string read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The fresh start's file, removed once read.
    std::string fresh(QmStep* st, int expected = 0)
    {
        string file;
        // EXPECT lets the function go on after a wrong result, so the file is still read and
        // removed.
        EXPECT_EQ(st->addFenwarpVirtualInfo(file), expected);
        std::string text = read(file.data());
        unlink(file.data());
        return text;
    }
    // operator[] creates an entry for an unknown network, and find_fake would then treat that
    // network as served. Use it only with networks that SetUp filled.
    size_t freeCount(const char* net) { return pools_.free[net].size(); }

    Pools pools_;
    Job job_;
    qvtest::TempTree tree_{"fenwarp"};
    qvtest::CapturePrinter* cap_ = nullptr;
    int steps_ = 0;
};

TEST_F(FenwarpVip, AFreshStartGetsAnAddressPerMachineAndNetworkAndWritesThemDown)
{
    QmStep* st = placed({"m1", "m2", "m3"}, 3);
    std::string text = fresh(st);
    // Network 0: one per machine and the launcher's master last; eth one per machine.
    EXPECT_EQ(pools_.calls[0], "get fw 10.1.0.1,10.1.0.2,10.1.0.3,10.1.0.4");
    // The launcher takes no eth address, so three machines need three here against four on fw.
    EXPECT_EQ(pools_.calls[1], "get eth 10.2.0.1,10.2.0.2,10.2.0.3");
    EXPECT_EQ(st->trl_virtual_address, "10.1.0.4");
    EXPECT_EQ(st->virtual_netmask, "255.255.0.0");
    // Each machine has a STEP_TAVO line with its fw address, followed by its task instances. An
    // instance lists its eth address first and then the machine's fw address again, hence an
    // adapter count of 2.
    EXPECT_EQ(text,
              "QV_API_VERSION::version=340\n"
              "STEP_TRL::virtual_ip=10.1.0.4\n"
              "STEP::step_tavo_count=3\n"
              "STEP_TAVO::virtual_ip=10.1.0.1:task_instance_count=1\n"
              "TASK_INSTANCE::task_id=0:task_instance_adapter_count=2\n"
              "TASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.1\n"
              "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.1\n"
              "STEP_TAVO::virtual_ip=10.1.0.2:task_instance_count=1\n"
              "TASK_INSTANCE::task_id=1:task_instance_adapter_count=2\n"
              "TASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.2\n"
              "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.2\n"
              "STEP_TAVO::virtual_ip=10.1.0.3:task_instance_count=1\n"
              "TASK_INSTANCE::task_id=2:task_instance_adapter_count=2\n"
              "TASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.3\n"
              "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.3\n");
    EXPECT_TRUE(cap_->has("2 networks: fw eth")) << cap_->text();

    // Everything goes back, once: a second release finds nothing to give.
    st->releaseVirtualAddresses();
    EXPECT_EQ(freeCount("fw"), 6u);
    EXPECT_EQ(freeCount("eth"), 4u);
    EXPECT_TRUE(cap_->has("Released 4 addresses on network fw.")) << cap_->text();
    EXPECT_TRUE(cap_->has("Released 3 addresses on network eth."));
    size_t calls = pools_.calls.size();
    st->releaseVirtualAddresses();
    // Comparing the number of calls shows that the second release does not contact a server at
    // all, not merely that the pools stay the same.
    EXPECT_EQ(pools_.calls.size(), calls);
    delete st;
}

TEST_F(FenwarpVip, InstancesOfOneMachineShareItsAddresses)
{
    struct Row {
        const char* what;
        std::vector<std::string> machines, instances;
        std::vector<std::string> tavoLines;
    };
    // Both rows give m1 two instances and m2 one. In the second they are not next to each other,
    // so counting changes of machine along the list would give three entries instead of two.
    const Row rows[] = {
        {"A, A, B", {"m1", "m2"}, {"m1", "m1", "m2"},
         {"STEP_TAVO::virtual_ip=10.1.0.1:task_instance_count=2", "STEP_TAVO::virtual_ip=10.1.0.2:task_instance_count=1"}},
        {"A, B, A counts two machines", {"m1", "m2"}, {"m1", "m2", "m1"},
         {"STEP_TAVO::virtual_ip=10.1.0.1:task_instance_count=2", "STEP_TAVO::virtual_ip=10.1.0.2:task_instance_count=1"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        QmStep* st = laid_out(r.machines, r.instances);
        std::string text = fresh(st);
        std::vector<std::string> tavo;
        std::istringstream in(text);
        std::string line;
        std::map<std::string, std::set<std::string>> byMachine;   // machine -> its adapter addresses
        while (std::getline(in, line))
            if (line.rfind("STEP_TAVO::", 0) == 0)
                tavo.push_back(line);
        EXPECT_EQ(tavo, r.tavoLines);
        EXPECT_NE(text.find("STEP::step_tavo_count=2\n"), std::string::npos);
        EXPECT_EQ(text.find("task_id=-1"), std::string::npos);   // the master task has no line
        ContextList<Task>::cursor_t tc = nullptr;
        Node* node = st->nodes.list.first();
        for (Task* t = node->tasks.list.next(tc); t != nullptr; t = node->tasks.list.next(tc)) {
            ContextList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* i = t->instances.list.next(ic); i != nullptr; i = t->instances.list.next(ic)) {
                // The master's instance has no address of its own to compare.
                if (t->type == 1)
                    continue;
                EXPECT_EQ(i->tavo_virtual_address, i->machine_name == "m1" ? "10.1.0.1" : "10.1.0.2");
                // first() is the eth adapter, because adapter_stanzas lists it before the fw one.
                byMachine[i->machine_name.data()].insert(i->adapter_usages.list.first()->virtualInterfaceAddress().data());
            }
        }
        // The set merges equal addresses, so a single element proves that both instances on m1
        // were given the same one.
        EXPECT_EQ(byMachine["m1"], std::set<std::string>{"10.2.0.1"});
        EXPECT_EQ(byMachine["m2"], std::set<std::string>{"10.2.0.2"});
        // Returning the addresses inside the loop lets the next row start from full pools and
        // expect the same lowest addresses.
        st->releaseVirtualAddresses();
        EXPECT_EQ(freeCount("fw"), 6u);
        EXPECT_EQ(freeCount("eth"), 4u);
        delete st;
    }
}

TEST_F(FenwarpVip, FailedFreshStartsGiveBackWhatTheyGot)
{
    struct Row {
        const char* what;
        std::vector<std::string> machines;
        int fwPool;   // addresses left in fw's pool
        const char* message;
    };
    // In the first row m1 is on eth and m4 on ib, so the tasks disagree about their network. In
    // the second, three machines and the launcher need four fw addresses and the pool has three.
    const Row rows[] = {
        {"a physnet not on the first machine", {"m1", "m4"}, 6,
         "Physnet for task 1 is inconsistent with the rest of the step."},
        {"a pool too small", {"m1", "m2", "m3"}, 3, "pool too small"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The sizes must not grow from row to row: the pool is only cut, from 6 to 6 and then to
        // 3, while a larger size would add empty strings as addresses.
        pools_.free["fw"].resize(static_cast<size_t>(r.fwPool));
        // Taken after the cut and before the start, so the comparison below shows that the failed
        // start left both pools as it found them.
        size_t fw = freeCount("fw"), eth = freeCount("eth");
        QmStep* st = placed(r.machines, static_cast<int>(r.machines.size()));
        string file;
        EXPECT_EQ(st->addFenwarpVirtualInfo(file), -1);
        EXPECT_TRUE(cap_->has(r.message)) << cap_->text();
        EXPECT_TRUE(cap_->has("releasing virtual addresses and returning -1."));
        EXPECT_EQ(freeCount("fw"), fw);
        EXPECT_EQ(freeCount("eth"), eth);
        EXPECT_TRUE(st->trl_virtual_address.empty());
        // Whether a file name was set depends on how far the start got, so it is removed only if
        // there is one.
        if (!file.empty())
            unlink(file.data());
        delete st;
        // Both rows expect the same closing message, so the text of the first must not satisfy the
        // check of the second.
        cap_->clear();
    }
    // No server for the step's network.
    QmStep* st = placed({"m1"}, 1);
    // SetUp makes no pool of this name, so find_fake returns nullptr for it.
    st->fenwarp_network = "nowhere";
    string file;
    EXPECT_EQ(st->addFenwarpVirtualInfo(file), -1);
    EXPECT_TRUE(cap_->has("No vipserver found for network nowhere.")) << cap_->text();
    delete st;
}

TEST_F(FenwarpVip, ARestartTakesTheFileBackAndMarksTheAddressesUsed)
{
    // The file of a fresh start on m1, m4 and m2 where m4's ib is a network of its own: a
    // fresh start refuses it, so the file is written as it would be from such a step.
    QmStep* st = placed({"m1", "m2"}, 2);
    std::string text = fresh(st);
    // The restart has to find the addresses free again, and the cleared calls then show only what
    // the restart itself asks for.
    st->releaseVirtualAddresses();
    pools_.calls.clear();
    std::string dir = tree_.mkdir("ck/a");
    // ckpt_file is the directory here; the restart looks for .ckpt_vip.dat inside it.
    st->ckpt_file = dir.c_str();
    struct Row {
        const char* what;
        std::string content;
        int rc;
        const char* message;
    };
    std::string v339 = text;
    // The first 340 in the text is the one in the version line at its top.
    v339.replace(v339.find("340"), 3, "339");
    std::string badAddress = text;
    // The first match is the eth address of the second machine's instance, which is why the
    // expected message names TASK_INSTANCE_ADAPTER.
    badAddress.replace(badAddress.find("10.2.0.2"), 8, "10.2.0.x");
    const Row rows[] = {
        {"version 339", v339, -1, "was created with QV_API_VERSION 339.  This Schedd is running 340."},
        {"an address that is none", badAddress, -1, "Error reading TASK_INSTANCE_ADAPTER from file"},
        {"cut short", text.substr(0, text.size() - 10), -1, "Error reading line from file"},
        {"the file as written", text, 0, "Re-using addresses on network eth on restart."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        tree_.writeFile("ck/a/.ckpt_vip.dat", r.content);
        // The bit is set before each attempt so that a row does not depend on what the previous
        // one left in the flags.
        st->stepVars().checkpoint_flags |= 0x2;
        EXPECT_EQ(st->addFenwarpVirtualRestartInfo(), r.rc);
        EXPECT_TRUE(cap_->has(r.message)) << cap_->text();
        cap_->clear();
    }
    EXPECT_EQ(st->trl_virtual_address, "10.1.0.3");
    // The list is complete: the three refused files led to no call. The launcher's address comes
    // first here, whereas a fresh start obtains it last.
    EXPECT_EQ(pools_.calls, (std::vector<std::string>{"use fw 10.1.0.3,10.1.0.1,10.1.0.2", "use eth 10.2.0.1,10.2.0.2"}));
    EXPECT_EQ(freeCount("fw"), 3u);
    st->releaseVirtualAddresses();
    // Addresses taken over from the file are given back in the same way as those obtained by a
    // fresh start.
    EXPECT_EQ(freeCount("fw"), 6u);

    // Without the server port the restart refuses.
    configure("0");
    EXPECT_EQ(st->addFenwarpVirtualRestartInfo(), -1);
    EXPECT_TRUE(cap_->has("ERROR: The configuration keyword FENWARP_VIPSERVER_PORT must be used")) << cap_->text();
    st->releaseVirtualAddresses();
    delete st;
}

// A fresh start refuses m1 with m4 because their networks differ, so this file is written by hand.
// The restart accepts the mixture and treats ib as a third network.
TEST_F(FenwarpVip, ARestartAndTheReleaseTakeANewPhysnetAsANetwork)
{
    QmStep* st = placed({"m1", "m4"}, 2);
    std::string dir = tree_.mkdir("ck/b");
    st->ckpt_file = dir.c_str();
    tree_.writeFile("ck/b/.ckpt_vip.dat",
                    "QV_API_VERSION::version=340\nSTEP_TRL::virtual_ip=10.1.0.3\nSTEP::step_tavo_count=2\n"
                    "STEP_TAVO::virtual_ip=10.1.0.1:task_instance_count=1\n"
                    "TASK_INSTANCE::task_id=0:task_instance_adapter_count=2\n"
                    "TASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.1\nTASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.1\n"
                    "STEP_TAVO::virtual_ip=10.1.0.2:task_instance_count=1\n"
                    "TASK_INSTANCE::task_id=1:task_instance_adapter_count=2\n"
                    "TASK_INSTANCE_ADAPTER::virtual_ip=10.3.0.2\nTASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.2\n");
    st->stepVars().checkpoint_flags |= 0x2;
    EXPECT_EQ(st->addFenwarpVirtualRestartInfo(), 0) << cap_->text();
    // Three networks, each with its own call: fw for the launcher and both machines, then eth and
    // ib with one address each.
    EXPECT_EQ(pools_.calls, (std::vector<std::string>{"use fw 10.1.0.3,10.1.0.1,10.1.0.2", "use eth 10.2.0.1",
                                                      "use ib 10.3.0.2"}));
    st->releaseVirtualAddresses();
    EXPECT_TRUE(cap_->has("Released 1 addresses on network ib.")) << cap_->text();
    // The release covers the network that came in with the file, so ib's pool is back to its four
    // addresses.
    EXPECT_EQ(freeCount("ib"), 4u);
    delete st;
}

}  // namespace
