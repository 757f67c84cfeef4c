// Virtual addresses of a Fenwarp-checkpointed parallel step: obtained from each network's
// server before a fresh start and recorded in ".ckpt_vip.dat", read back and marked used
// again on a restart from the checkpoint, given back when the step ends.
//
// The step is walked node by node, task by task (the master task has no instances in the
// file) and instance by instance. Machines are numbered by their first appearance in that
// walk; every node machine usage gets one "STEP_TAVO::" line when the walk first meets it,
// every instance one "TASK_INSTANCE::" line and one "TASK_INSTANCE_ADAPTER::" line per
// adapter usage. Network 0 (the step's Fenwarp network) has one address per machine and the
// launcher's master address last; every other network one address per machine, shared by
// the adapters of that machine's instances.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ckpt_paths.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/identity.h"
#include "qvapi/paths.h"
#include "qvapi/records.h"
#include "qvapi/step_parts.h"
#include "qvapi/vip_client.h"
#include "schedd_process.h"
#include "user_notify.h"

// Keeps a step's virtual addresses in agreement between the address servers, the step's objects
// and a text file. addFenwarpVirtualInfo gets addresses, sets them on the objects and writes the
// file, which writeVipFile copies as the owner. addFenwarpVirtualRestartInfo reads it back, and
// releaseVirtualAddresses collects from the objects what to return. The file names no machines, so
// its lines fit the step by order alone: writer and reader must use the same walk and change
// together. Server lookups go through this pointer, so another function can be put in its place.
TyrolixVipClient* (*QmStep::findVipserverFcn)(const string& network) = QvCluster::findVipserver;

namespace {

// Written as the first line of the file and compared for equality on restart, so a change of this
// number makes the files already written unusable.
const int kApiVersion = 340;
const int kRestarting = 0x2;
const int kZobr = 0x100;
const char* const kFileName = ".ckpt_vip.dat";
// 1048576 bytes. The restart code applies the limit twice, to the size fstat reports and to the
// bytes really read.
const off_t kMaxFile = 1 << 20;

typedef QmStep::VipNetwork Net;

const char* const kFresh = "int QmStep::addFenwarpVirtualInfo(string&)";
const char* const kRestart = "int QmStep::addFenwarpVirtualRestartInfo()";
const char* const kRelease = "void QmStep::releaseVirtualAddresses()";

// The directory of the step's file before it is copied into the checkpoint subdirectory.
string vip_tmp_dir()
{
#ifdef QV_TEST_PATHS
    // Test builds only: QV_TEST_VIP_TMPDIR gives a test's schedd a directory of its own (the
    // first step of every test's schedd has the same id, so the file names would meet).
    const char* dir = getenv("QV_TEST_VIP_TMPDIR");
    if (dir != nullptr && dir[0] == '/')
        return string(dir);
#endif
    return string(QV_PATH_TMP);
}

// Placed around the server calls to show in the log how long they take. When a call throws, its
// "after" line is missing, which tells where the exchange stopped.
void vip_time(const char* when)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    dprintfx(D_CKPT, "CKPT_VIP: %d.%d %s.\n", static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec), when);
}

// Gives -1 for an unknown name, so callers must test the result before they index with it. Index 0
// is the step's Fenwarp network, because the callers append that one first.
int net_index(const std::vector<Net>& nets, const string& name)
{
    for (size_t i = 0; i < nets.size(); i++)
        if (nets[i].network == name)
            return static_cast<int>(i);
    return -1;
}

// Makes no check for duplicates: apart from the first network, callers ask net_index beforehand. A
// second entry of the same name would never be found and its addresses would go to the server
// separately.
int append_net(std::vector<Net>& nets, const string& name)
{
    nets.push_back(Net());
    nets.back().network = name;
    return static_cast<int>(nets.size()) - 1;
}

// Instances on one machine share their addresses, so the walk meets the same one repeatedly; this
// keeps it once in the list that goes to the server and into the count.
void add_unique(SimpleVector<string>& list, const string& a)
{
    for (int i = 0; i < list.size(); i++)
        if (list[i] == a)
            return;
    list.insert(a);
}

// inet_pton takes just the full form of four decimal numbers, so host names, shortened forms and
// empty text from the file are turned down before they reach an object or a server.
bool dotted_ipv4(const string& s)
{
    struct in_addr a;
    return inet_pton(AF_INET, s.data(), &a) == 1;
}

// A reference on the network's server for one use, labelled with the caller.
struct Server {
    TyrolixVipClient* c;
    const char* label;
    Server(const string& network, const char* fn) : c(QmStep::findVipserverFcn(network)), label(fn)
    {
        if (c != nullptr)
            c->get_ref(label);
    }
    ~Server()
    {
        if (c != nullptr)
            c->rel_ref(label);
    }
    // A copy would drop the same reference a second time in its destructor.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
};

// Runs f; a QvError it throws is explained and gives false.
template <class F>
bool served(F f)
{
    // The error is thrown as a pointer, so the handler owns it and must delete it. Exceptions of
    // other types pass through to the caller.
    try {
        f();
        return true;
    } catch (QvError* e) {
        e->explain(D_ALWAYS);
        delete e;
        return false;
    }
}

// The node's usage of the machine named name, or null.
NodeMachineUsage* usage_of(Node* node, const string& name)
{
    AttributedList<QvMachine, NodeMachineUsage>::cursor_t cur = nullptr;
    while (auto* a = node->machines.associations.next(cur))
        if (a->object != nullptr && a->object->name == name)
            return a->attribute;
    return nullptr;
}

// One instance of the walk.
struct Place {
    Node* node;
    Task* task;
    TaskInstance* instance;
};

// Every instance of the step's tasks other than the master task, in walk order.
std::vector<Place> walk(Step* st, bool withMaster)
{
    std::vector<Place> out;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = st->nodes.list.next(nc); n != nullptr; n = st->nodes.list.next(nc)) {
        ContextList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.list.next(tc); t != nullptr; t = n->tasks.list.next(tc)) {
            // Writing and reading the file pass false, so both skip the same tasks. Clearing and
            // releasing pass true, so that an address on a master instance is not left behind.
            if (t->type == 1 && !withMaster)
                continue;
            ContextList<TaskInstance>::cursor_t ic = nullptr;
            for (TaskInstance* i = t->instances.list.next(ic); i != nullptr; i = t->instances.list.next(ic))
                out.push_back(Place{n, t, i});
        }
    }
    return out;
}

// Adds up the machines node by node, so a machine used by two nodes counts twice: nodes with 3 and
// 2 machines give 5 even if one is shared. The result is therefore an upper bound for the numbers
// that addFenwarpVirtualInfo gives to distinct names.
int machine_count(Step* st)
{
    int n = 0;
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* node = st->nodes.list.next(nc); node != nullptr; node = st->nodes.list.next(nc))
        n += node->machines.associations.count;
    return n;
}

bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // write may take just part of the text: if 12 of 30 bytes go out, the next round starts at
        // byte 12 with 18 left. An interrupted call is repeated, while a return of 0 counts as an
        // error and so cannot loop forever.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Forgets every address the step holds.
void clear_addresses(QmStep* st)
{
    // Touches only the step's own objects and tells no server. The addresses must have been
    // collected and given back before this runs, since afterwards nothing on the step names them.
    st->trl_virtual_address = "";
    for (const Place& p : walk(st, true)) {
        p.instance->tavo_virtual_address = "";
        AdapterUsageList::cursor_t ac = nullptr;
        while (QvAdapterUsage* u = p.instance->adapter_usages.list.next(ac))
            u->setVirtualInterfaceAddress(string());
    }
    ContextList<Node>::cursor_t nc = nullptr;
    for (Node* n = st->nodes.list.next(nc); n != nullptr; n = st->nodes.list.next(nc)) {
        AttributedList<QvMachine, NodeMachineUsage>::cursor_t cur = nullptr;
        while (auto* a = n->machines.associations.next(cur))
            if (a->attribute != nullptr)
                a->attribute->addresses.clear();
    }
    st->vip_address_count = 0;
}

int count_addresses(const std::vector<Net>& nets)
{
    int n = 0;
    for (const Net& net : nets)
        n += net.addresses.size();
    return n;
}

// Runs argv as owner (uid, gid) with its standard error reported under title: the exit
// status, or -1 when it could not start.
int run_as_owner(const string& owner, std::vector<std::string> args, const char* title)
{
    // An owner whose user or group id is negative after construction ends the call before anything
    // is started.
    TrackerProcess p(owner);
    if (p.user_id < 0 || p.group_id < 0)
        return -1;
    // The pointers lead into the strings of args, which is this function's own copy and stays
    // unchanged until the child has been started. The null entry at the end is what marks the end
    // of an argument vector.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipes[3] = {-1, -1, -1};
    if (p.open(nullptr, pipes, args[0].c_str(), argv.data()) < 0)
        return -1;
    ::close(pipes[0]);
    ::close(pipes[1]);
    // Standard error is taken in before the wait. A child that wrote more than the pipe holds
    // would otherwise block on it while this side waited for its exit.
    string text;
    Process::reportStdErr(pipes[2], title, 0, text);
    ::close(pipes[2]);
    int status = p.wait_for_child();
    // A normal exit gives its own status, death by a signal gives 128 plus the signal number, so
    // signal 9 becomes 137, and a failed wait gives -1 like a failed start.
    int rc = status < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (rc != 0 && !text.empty())
        dprintfx(D_ALWAYS, "%s: %s", title, text.data());
    return rc;
}

}  // namespace

int QmStep::addFenwarpVirtualInfo(string& file)
{
    const char* fn = kFresh;
    const char* id = step_id.data();
    StepVars& v = stepVars();
    // Steps that need no fresh addresses leave with 0, the same value as success, and with file
    // untouched. A restarting step is among them, as its addresses come from the checkpoint's
    // file.
    if (v.ckpt_mode == 2 || (v.checkpoint_flags & kRestarting) != 0 || job_type != 1 ||
        (v.checkpoint_flags & kZobr) == 0)
        return 0;

    std::vector<Net> nets;
    // Must come first: the code below takes index 0 for the network that also supplies the
    // launcher's address and the machines' tavo addresses.
    append_net(nets, fenwarp_network);
    Node* first = nodes.list.first();
    if (first == nullptr) {
        dprintfx(D_ALWAYS, "Step %s doesn't have any Node objects.\n", id);
        return -1;
    }
    auto* firstMachine = first->machines.associations.first();
    if (firstMachine == nullptr || firstMachine->attribute == nullptr) {
        dprintfx(D_ALWAYS, "Step %s doesn't have a machine list.\n", id);
        return -1;
    }
    AdapterUsageList::cursor_t ac = nullptr;
    // The networks are taken from the adapters of the first node's first machine alone. An
    // instance whose adapter lies on a network not found here is refused later in the walk.
    // Adapters without an interface are passed over, because they use network 0.
    while (QvAdapterUsage* u = firstMachine->attribute->adapter_usages.list.next(ac)) {
        if (!u->hasInterface())
            continue;
        string physnet;
        u->evaluateAdapterPhysnet(physnet);
        dprintfx(D_CKPT, "CKPT: %s: %s: %s: address is \"%s\", netmask is \"%s\", physnet is \"%s\".\n", fn, id,
                 u->adapter_name.data(), u->interface_address.data(), u->interface_netmask.data(), physnet.data());
        if (physnet.empty()) {
            dprintfx(D_ALWAYS, "%s: %s: Cannot determine physical network of adapter %s.\n", fn, id,
                     u->adapter_name.data());
            return -1;
        }
        if (net_index(nets, physnet) < 0)
            append_net(nets, physnet);
    }
    if (dprintf_flag_is_set(D_CKPT)) {
        string names;
        for (const Net& n : nets)
            names += string(" ") + n.network;
        dprintfx(D_CKPT, "CKPT: %s: %s: %d networks:%s\n", fn, id, static_cast<int>(nets.size()), names.data());
    }
    const int machines = machine_count(this);
    dprintfx(D_CKPT, "CKPT: %s: %s: machine_count is %d.\n", fn, id, machines);

    int fd = -1;
    // Every failure from here on must leave through this lambda, since addresses may already be
    // held. It returns what the lists contain, closes the file and clears the step; a network not
    // reached yet has an empty list and is skipped. A server that is missing or fails does not
    // keep the others from being called.
    auto fail = [&]() {
        dprintfx(D_ALWAYS, "%s: %s: releasing virtual addresses and returning %d.\n", fn, id, -1);
        for (Net& n : nets) {
            if (n.addresses.size() == 0)
                continue;
            Server server(n.network, fn);
            if (server.c == nullptr) {
                dprintfx(D_ALWAYS, "CKPT: %s: %s: No vipserver found for network %s.\n", fn, id, n.network.data());
                continue;
            }
            served([&]() {
                vip_time("before release");
                server.c->release(n.addresses);
                vip_time("after release");
            });
        }
        if (fd >= 0)
            ::close(fd);
        clear_addresses(this);
        return -1;
    };

    // 4. The addresses.
    for (size_t k = 0; k < nets.size(); k++) {
        Net& n = nets[k];
        Server server(n.network, fn);
        if (server.c == nullptr) {
            dprintfx(D_ALWAYS, "CKPT: %s: %s: No vipserver found for network %s.\n", fn, id, n.network.data());
            return fail();
        }
        bool ok = served([&]() {
            vip_time("before status");
            server.c->status(nullptr, nullptr);
            vip_time("after status");
            // For 3 machines network 0 is asked for 4 addresses, the fourth being for the
            // launcher, and each other network for 3. The step's netmask comes from network 0.
            int want = machines;
            if (k == 0) {
                server.c->getVipserverNetmask(virtual_netmask);
                want = machines + 1;
            }
            vip_time("before get");
            server.c->get(want, n.addresses, id);
            vip_time("after get");
        });
        if (!ok)
            return fail();
        dprintfx(D_CKPT, "CKPT: %s: %s: Got %d virtual addresses for network %s.\n", fn, id, n.addresses.size(),
                 n.network.data());
    }

    // 5. The file.
    file = vip_tmp_dir() + "/" + kFileName + step_id;
    // The id becomes part of the file name, so a slash in it would lead to another directory. In
    // that case nothing is opened, fd stays -1 and the test below fails the step.
    if (strchr(id, '/') == nullptr) {
        ::unlink(file.data());
        // A leftover file of the same name has just been unlinked. O_EXCL and O_NOFOLLOW make the
        // open fail if a file or link has appeared there since, instead of writing into it.
        fd = ::open(file.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // The process umask can take bits away from the mode given to open; setting it again on
        // the descriptor makes the file readable to the step's owner, under whose id writeVipFile
        // runs the copy.
        if (fd >= 0)
            fchmod(fd, 0644);
    }
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: %s: Unable to create the file %s.\n", fn, id, file.data());
        return fail();
    }
    auto put = [&](const std::string& line, const char* record) {
        if (write_all(fd, line))
            return true;
        dprintfx(D_ALWAYS, "%s: Error writing %s record to the file %s.\n", fn, record, file.data());
        return false;
    };

    // 6.
    SimpleVector<string>& net0 = nets[0].addresses;
    // The list is indexed by machine number and by its last element, so a short answer has to be
    // caught first. With 3 machines it needs 4 entries: 0 to 2 serve the machines and the last one
    // the launcher.
    if (net0.size() < machines + 1)
        return fail();
    trl_virtual_address = net0[net0.size() - 1];
    if (!put("QV_API_VERSION::version=" + std::to_string(kApiVersion) + "\n", "QV_API_VERSION") ||
        !put(std::string("STEP_TRL::virtual_ip=") + trl_virtual_address.data() + "\n", "STEP_TRL") ||
        !put("STEP::step_tavo_count=" + std::to_string(machines) + "\n", "STEP"))
        return fail();

    // 7.
    std::map<std::string, int> index;   // machine name -> its number
    // Numbers go by machine name, STEP_TAVO lines by usage object. A machine used by two nodes has
    // two usages and so two lines, but one number and therefore the same address in both.
    std::set<NodeMachineUsage*> met;
    for (const Place& p : walk(this, false)) {
        const char* machine = p.instance->machine_name.data();
        if (p.instance->machine_name.empty()) {
            dprintfx(D_ALWAYS, "Step %s task %d has a NULL machine.\n", id, p.instance->index);
            return fail();
        }
        NodeMachineUsage* u = usage_of(p.node, p.instance->machine_name);
        if (u == nullptr) {
            dprintfx(D_ALWAYS, "Step %s has a NULL NodeMachineUsage object for machine %s.\n", id, machine);
            return fail();
        }
        // The size is evaluated before the insertion, so the first name gets 0, the next new one
        // 1, and so on. For a name already present emplace changes nothing and returns the number
        // it has.
        int m = index.emplace(machine, static_cast<int>(index.size())).first->second;
        if (m >= machines)
            return fail();
        // True just at the first meeting of this usage, so the STEP_TAVO line stands directly
        // before the first instance line that belongs to it. The restart code expects it at that
        // place.
        if (met.insert(u).second) {
            u->setTavoVirtualAddress(net0[m]);
            if (!put(std::string("STEP_TAVO::virtual_ip=") + net0[m].data() +
                         ":task_instance_count=" + std::to_string(u->count) + "\n",
                     "STEP_TAVO"))
                return fail();
        }
        TaskInstance* in = p.instance;
        in->tavo_virtual_address = u->tavoVirtualAddress();
        if (!put("TASK_INSTANCE::task_id=" + std::to_string(in->index) +
                     ":task_instance_adapter_count=" + std::to_string(in->adapter_usages.list.count) + "\n",
                 "TASK_INSTANCE"))
            return fail();
        AdapterUsageList::cursor_t uc = nullptr;
        while (QvAdapterUsage* a = in->adapter_usages.list.next(uc)) {
            // An adapter without an interface stays on network 0 and so gets the same address as
            // its machine's tavo address.
            int k = 0;
            if (a->hasInterface()) {
                string physnet;
                a->evaluateAdapterPhysnet(physnet);
                if (physnet.empty()) {
                    dprintfx(D_ALWAYS, "%s: %s: Cannot determine physnet for task %d.\n", fn, id, in->index);
                    return fail();
                }
                k = net_index(nets, physnet);
                if (k < 0) {
                    dprintfx(D_ALWAYS, "%s: %s: Physnet for task %d is inconsistent with the rest of the step.\n",
                             fn, id, in->index);
                    return fail();
                }
            }
            // Only network 0 had its list size checked before the walk; another server may have
            // delivered fewer addresses than were asked for.
            if (m >= nets[k].addresses.size())
                return fail();
            // Indexed by machine and not by task: two tasks on machine 1 both get entry 1 of the
            // network's list.
            a->setVirtualInterfaceAddress(nets[k].addresses[m]);
            if (!put(std::string("TASK_INSTANCE_ADAPTER::virtual_ip=") + nets[k].addresses[m].data() + "\n",
                     "TASK_INSTANCE_ADAPTER"))
                return fail();
        }
    }
    ::close(fd);
    // Set only when everything succeeded. With 3 machines and one further network the count is 4 +
    // 3 = 7; on failure clear_addresses has made it 0.
    vip_address_count = count_addresses(nets);
    return 0;
}

// Returns 0, -1 when a command could not be run, or the command's own nonzero status. The
// temporary file is removed only after a successful copy, so after a failure it is still there.
int QmStep::writeVipFile(const string& file, const string& dir, const string& owner)
{
    if (file.empty()) {
        dprintfx(D_ALWAYS, "CKPT: %s: received an empty file name.\n",
                 "static int QmStep::writeVipFile(const string&, const string&, const string&)");
        return -1;
    }
    dprintfx(D_CKPT, "CKPT: Creating ckpt_subdir %s.\n", dir.data());
    // Both commands run under the owner's id, so the directories and the copy are created as that
    // user. The restart code depends on this, because it rejects a file whose owner is not the
    // step's. The "--" keeps a path that begins with a dash from being read as an option.
    int rc = run_as_owner(owner, {"/bin/mkdir", "-p", "--", dir.data()}, "Create ckpt_subdir");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "CKPT: Unable to create ckpt_subdir, %s.\n", dir.data());
        return rc;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "CKPT: Unable to create ckpt_subdir, %s, rc=%d.\n", dir.data(), rc);
        return rc;
    }
    string target = dir + "/" + kFileName;
    dprintfx(D_CKPT, "CKPT: copying .ckpt_vip.dat to user's ckpt_subdir.\n");
    rc = run_as_owner(owner, {"/bin/cp", "--", file.data(), target.data()}, "Copy .ckpt_vip.dat");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "CKPT: Unable to copy %s to %s.\n", file.data(), target.data());
        return rc;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "CKPT: Unable to copy %s to %s, rc=%d.\n", file.data(), target.data(), rc);
        return rc;
    }
    ::unlink(file.data());
    return 0;
}

// Works in three stages: read the whole file into memory, match its lines against the walk while
// setting the addresses, then tell the servers. The order matters, because a file that fails a
// check in the middle must not have caused any address to be marked as used.
int QmStep::addFenwarpVirtualRestartInfo()
{
    const char* fn = kRestart;
    const char* id = step_id.data();
    string path = qm_ckpt_subdir(this) + "/" + kFileName;

    // 1. The owner's regular file, not too big.
    std::string content;
    {
        // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps
        // the schedd from hanging if the name turns out to be a pipe that nobody writes to.
        int fd = ::open(path.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        int err = fd < 0 ? errno : 0;
        struct stat sb;
        int uid = -1, gid = -1;
        string owner = qm_step_owner(job());
        // The checks use the open descriptor and not the path, so they concern the very file that
        // is read afterwards. The first test also fills sb for the two that follow it, so their
        // order must stay.
        if (fd >= 0 && (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)))
            err = EINVAL;
        else if (fd >= 0 && (qv_getUserID(owner.data(), &uid, &gid) != 0 || sb.st_uid != static_cast<uid_t>(uid)))
            err = EPERM;
        else if (fd >= 0 && sb.st_size > kMaxFile)
            err = EFBIG;
        if (err == 0) {
            char buf[8192];
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    err = errno;
                if (n <= 0)
                    break;
                content.append(buf, static_cast<size_t>(n));
                // The file can grow after fstat, so the limit is checked again on what has really
                // arrived.
                if (content.size() > static_cast<size_t>(kMaxFile)) {
                    err = EFBIG;
                    break;
                }
            }
        }
        if (fd >= 0)
            ::close(fd);
        if (err != 0) {
            dprintfx(D_ALWAYS, "%s: %s: Unable to open file %s for reading, errno=%d (%s).\n", fn, id, path.data(),
                     err, strerror(err));
            return -1;
        }
    }

    // 2. Lines and their values.
    size_t at = 0;
    auto next_line = [&](std::string& line) {
        if (at >= content.size())
            return false;
        size_t nl = content.find('\n', at);
        if (nl == std::string::npos)
            return false;   // a line without its end is not a whole line
        line = content.substr(at, nl - at);
        at = nl + 1;
        return true;
    };
    // The record's values: one, or two when second is given.
    auto read_record = [&](const char* key, const char* what, std::string& first, std::string* second) {
        std::string line;
        if (!next_line(line)) {
            dprintfx(D_ALWAYS, "%s: %s: Error reading line from file %s.\n", fn, id, path.data());
            return false;
        }
        // The text up to the colons must match, while the field names behind them are not
        // compared. "TASK_INSTANCE::task_id=3:task_instance_adapter_count=2" is cut after its
        // first "=" into "3:task_instance_adapter_count=2"; the "=" behind the next colon then
        // gives "2" as second, and what stands before that colon, "3", remains as first.
        size_t eq = line.find('=');
        bool ok = line.compare(0, strlen(key), key) == 0 && eq != std::string::npos;
        if (ok) {
            first = line.substr(eq + 1);
            if (second != nullptr) {
                size_t colon = first.find(':');
                size_t eq2 = colon == std::string::npos ? std::string::npos : first.find('=', colon);
                ok = eq2 != std::string::npos;
                if (ok) {
                    *second = first.substr(eq2 + 1);
                    first = first.substr(0, colon);
                }
            }
        }
        if (!ok)
            dprintfx(D_ALWAYS, "%s: %s: Error reading %s from file %s.\n", fn, id, what, path.data());
        return ok;
    };
    auto number = [](const std::string& s, int& out) {
        // Digits only, so signs and blanks fail. Nine digits reach at most 999999999, which fits
        // an int, so atoi cannot overflow.
        if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out = atoi(s.c_str());
        return true;
    };
    auto bad = [&](const char* what) {
        dprintfx(D_ALWAYS, "%s: %s: Error reading %s from file %s.\n", fn, id, what, path.data());
        return -1;
    };

    // 3.
    std::string value, value2;
    int version = 0, fileMachines = 0;
    if (!read_record("QV_API_VERSION::", "QV_API_VERSION", value, nullptr))
        return -1;
    if (!number(value, version))
        return bad("QV_API_VERSION");
    if (version != kApiVersion) {
        dprintfx(D_ALWAYS, "%s: %s: File %s was created with QV_API_VERSION %d.  This Schedd is running %d.\n", fn,
                 id, path.data(), version, kApiVersion);
        return -1;
    }
    if (!read_record("STEP_TRL::", "STEP_TRL", value, nullptr))
        return -1;
    if (!dotted_ipv4(value.c_str()))
        return bad("STEP_TRL");
    std::vector<Net> nets;
    append_net(nets, fenwarp_network);
    // The launcher's address enters the list first here, while a fresh start has it last. That
    // does no harm, since this method never picks an address by its position and hands the server
    // the whole list.
    trl_virtual_address = value.c_str();
    nets[0].addresses.insert(trl_virtual_address);
    if (!read_record("STEP::", "step tavo count", value, nullptr))
        return -1;
    if (!number(value, fileMachines))
        return bad("step tavo count");

    // 4, 5. The walk.
    std::set<NodeMachineUsage*> met;
    for (const Place& p : walk(this, false)) {
        TaskInstance* in = p.instance;
        NodeMachineUsage* u = usage_of(p.node, in->machine_name);
        if (u == nullptr) {
            dprintfx(D_ALWAYS, "Step %s has a NULL NodeMachineUsage object for machine %s.\n", id,
                     in->machine_name.data());
            return -1;
        }
        if (met.insert(u).second) {
            // Counts usages, just as the writer does when it puts out these lines. With a count of
            // 2 in the file, the third usage met ends the restart before another line is read for
            // it.
            int seen = static_cast<int>(met.size());
            if (seen > fileMachines) {
                dprintfx(D_ALWAYS, "%s: %s: File %s has tavo count of %d, but this job step has at least %d machines.\n",
                         fn, id, path.data(), fileMachines, seen);
                return -1;
            }
            int count = 0;
            if (!read_record("STEP_TAVO::", "STEP_TAVO", value, &value2))
                return -1;
            if (!dotted_ipv4(value.c_str()) || !number(value2, count))
                return bad("STEP_TAVO");
            u->setTavoVirtualAddress(value.c_str());
            add_unique(nets[0].addresses, value.c_str());
            // A different number of instances on the machine means that the step is laid out
            // differently from the one that was checkpointed, so the lines that follow would be
            // matched to the wrong tasks.
            if (count != u->count) {
                dprintfx(D_ALWAYS,
                         "%s: %s: File %s has a task instance count of %d for machine %s, but this job step has %d.\n",
                         fn, id, path.data(), count, in->machine_name.data(), u->count);
                return -1;
            }
        }
        in->tavo_virtual_address = u->tavoVirtualAddress();
        int taskId = 0, adapters = 0;
        if (!read_record("TASK_INSTANCE::", "TASK_INSTANCE", value, &value2))
            return -1;
        // number takes no sign, so a task id such as -1 is read as 1 and negated afterwards. The
        // adapter count gets no such treatment, and a sign there is an error.
        bool negative = !value.empty() && value[0] == '-';
        if (!number(negative ? value.substr(1) : value, taskId) || !number(value2, adapters))
            return bad("TASK_INSTANCE");
        if (negative)
            taskId = -taskId;
        if (taskId != in->index) {
            dprintfx(D_ALWAYS, "%s: %s: Error reading file %s. Task ID mismatch encountered.\n", fn, id, path.data());
            return -1;
        }
        // Checked before the loop, because the loop reads one line for every adapter of the step;
        // a different count would shift all later lines.
        if (adapters != in->adapter_usages.list.count) {
            dprintfx(D_ALWAYS, "%s: %s: File %s has an adapter usage count of %d for task %d, but this job step has %d.\n",
                     fn, id, path.data(), adapters, taskId, in->adapter_usages.list.count);
            return -1;
        }
        AdapterUsageList::cursor_t uc = nullptr;
        while (QvAdapterUsage* a = in->adapter_usages.list.next(uc)) {
            if (!read_record("TASK_INSTANCE_ADAPTER::", "TASK_INSTANCE_ADAPTER", value, nullptr))
                return -1;
            if (!dotted_ipv4(value.c_str()))
                return bad("TASK_INSTANCE_ADAPTER");
            a->setVirtualInterfaceAddress(value.c_str());
            int k = 0;
            if (a->hasInterface()) {
                string physnet;
                a->evaluateAdapterPhysnet(physnet);
                if (physnet.empty()) {
                    dprintfx(D_ALWAYS, "%s: %s: Cannot determine physnet for task %d.\n", fn, id, in->index);
                    return -1;
                }
                // Networks are added as the walk meets them, unlike on a fresh start, where the
                // list is fixed beforehand and an unknown network is an error.
                k = net_index(nets, physnet);
                if (k < 0)
                    k = append_net(nets, physnet);
            }
            // For an adapter without an interface this is network 0, where the machine's address
            // usually stands already and is not entered again.
            add_unique(nets[k].addresses, value.c_str());
        }
    }

    // 6.
    if (qm_cluster_int("FENWARP_VIPSERVER_PORT", 0) <= 0) {
        dprintfx(D_ALWAYS,
                 "%s: ERROR: The configuration keyword FENWARP_VIPSERVER_PORT must be used to specify a the port "
                 "number used by the Fenwarp vipserver program.\n",
                 fn);
        return -1;
    }
    // 7.
    for (Net& n : nets) {
        Server server(n.network, fn);
        if (server.c == nullptr) {
            dprintfx(D_ALWAYS, "CKPT: %s: %s: No vipserver found for network %s.\n", fn, id, n.network.data());
            return -1;
        }
        bool ok = served([&]() {
            vip_time("before status");
            server.c->status(nullptr, nullptr);
            vip_time("after status");
            server.c->getVipserverNetmask(virtual_netmask);
            vip_time("before use");
            server.c->use(n.addresses, id);
            vip_time("after use");
        });
        if (!ok)
            return -1;
        dprintfx(D_CKPT, "CKPT: %s: %s: Re-using addresses on network %s on restart.\n", fn, id, n.network.data());
    }
    vip_address_count = count_addresses(nets);
    return 0;
}

void QmStep::releaseVirtualAddresses()
{
    const char* fn = kRelease;
    const char* id = step_id.data();
    // The lists are rebuilt from the objects and not from the file, so the same code serves a
    // fresh step and a restarted one and does not need the checkpoint directory.
    std::vector<Net> nets;
    append_net(nets, fenwarp_network);
    if (!trl_virtual_address.empty())
        nets[0].addresses.insert(trl_virtual_address);
    for (const Place& p : walk(this, true)) {
        TaskInstance* in = p.instance;
        if (!in->tavo_virtual_address.empty())
            add_unique(nets[0].addresses, in->tavo_virtual_address);
        AdapterUsageList::cursor_t uc = nullptr;
        while (QvAdapterUsage* a = in->adapter_usages.list.next(uc)) {
            if (a->virtualInterfaceAddress().empty())
                continue;
            // Chooses the network by the same rule as when the address was set, so that it goes
            // back to the server it belongs to. An adapter whose network cannot be determined is
            // logged and left out.
            int k = 0;
            if (a->hasInterface()) {
                string physnet;
                a->evaluateAdapterPhysnet(physnet);
                if (physnet.empty()) {
                    dprintfx(D_ALWAYS, "%s: %s: Cannot determine physnet for task %d.\n", fn, id, in->index);
                    continue;
                }
                k = net_index(nets, physnet);
                if (k < 0)
                    k = append_net(nets, physnet);
            }
            add_unique(nets[k].addresses, a->virtualInterfaceAddress());
        }
    }
    // A server that is missing or throws is logged, and the loop goes on with the next network, so
    // one failure does not hold back the rest.
    for (Net& n : nets) {
        if (n.addresses.size() == 0)
            continue;
        Server server(n.network, fn);
        if (server.c == nullptr) {
            dprintfx(D_ALWAYS, "CKPT: %s: %s: No vipserver found for network %s.\n", fn, id, n.network.data());
            continue;
        }
        bool ok = served([&]() {
            vip_time("before status");
            server.c->status(nullptr, nullptr);
            vip_time("after status");
            vip_time("before release");
            server.c->release(n.addresses);
            vip_time("after release");
        });
        if (ok)
            dprintfx(D_CKPT, "CKPT: %s: %s: Released %d addresses on network %s.\n", fn, id, n.addresses.size(),
                     n.network.data());
    }
    // The step forgets its addresses whatever the servers answered. A second call then finds empty
    // lists, skips every network and releases nothing twice.
    clear_addresses(this);
}

void qm_release_fenwarp(Step* step)
{
    // A null step or one of another class gives a null pointer here and nothing happens. The job
    // type and flag tests match those of addFenwarpVirtualInfo, but the restarting flag is not
    // looked at, so a restarted step gives its addresses back too.
    QmStep* qs = dynamic_cast<QmStep*>(step);
    if (qs != nullptr && qs->job_type == 1 && (qs->stepVars().checkpoint_flags & kZobr) != 0)
        qs->releaseVirtualAddresses();
}
