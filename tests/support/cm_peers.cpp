// The four machines around the central manager and the senders that play them (cm_peers.h).
#include "qvtest/cm_peers.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/job_queue.h"
#include "qvtest/support.h"

namespace qvtest {

// Overwrites the admin file that prepare wrote from the template, so call it after prepare; a
// later writeConfig on the cluster would undo it. Addresses 1 to 4 go to node1, node2, cm1 and
// cm2, with cm2 as the alternate manager.
void CmPeers::writeMachines()
{
    cluster_.tree().writeFile(
        "etc/admin",
        "default:   type = machine\n           schedd_host = false\n"
        "node1:     type = machine\n           central_manager = false\n"
        "           schedd_host = true\n           address = " + addr(1) + "\n"
        "node2:     type = machine\n           address = " + addr(2) + "\n"
        "cm1:       type = machine\n           central_manager = true\n           address = " + addr(3) + "\n"
        "cm2:       type = machine\n           central_manager = alt\n           address = " + addr(4) + "\n"
        "default:   type = class\n"
        "small:     type = class\n"
        "default:   type = user\n           default_class = small\n");
}

// For node1 this replaces the local configuration given to prepare.
void CmPeers::setLocal(const std::string& machine, const std::string& text)
{
    cluster_.tree().writeFile("etc/" + machine + ".local", text);
}

// Counts the listening lines already in this manager's log and waits for one more, so a second
// start under the same name isn't satisfied by the first one's line.
bool CmPeers::startCm(ChildProcess& p, const std::string& name)
{
    LaunchOptions o = cluster_.launch("Quorv_negotiator", name + ".out");
    // launch sets the host name to node1; each manager has to run under its own name instead.
    o.env["QUORV_HOSTNAME"] = name;
    o.argv.push_back("--passive");
    int listening = countInFile(cmLog(name), "passive central manager listening");
    return p.start(o) && waitForLog(cmLog(name), "passive central manager listening", listening + 1);
}

// Zero ports make the cluster pick free ones, so programs running side by side don't share fixed
// numbers. The startd port keeps its default.
void CmPeers::prepare(const std::string& localConfig)
{
    ClusterOptions o;
    o.streamPort = o.statusPort = o.cmPort = o.masterPort = 0;
    o.extraDirs = {"jobs", "cm1/log", "cm2/log", "node1/spool"};
    o.localConfig = localConfig;
    std::string why;
    ASSERT_TRUE(cluster_.prepare(o, &why)) << why;
}

void CmPeers::startSchedd()
{
    std::string why;
    // Taken before the launch. On a second start the old banner already satisfies the wait for 1,
    // and only the extra timer line shows that the new process got this far.
    int armed = countInFile(cluster_.scheddLog(), "init_wakeup_timers");
    ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
    ASSERT_TRUE(waitForLog(cluster_.scheddLog(), "init_wakeup_timers", armed + 1))
        << tailFile(cluster_.scheddLog(), 40);
}

// Each call takes a new number, so the script and output of earlier sends stay in the tree.
// Returns the program's result code; out gets the launch error text followed by the output.
int CmPeers::send(const Sender& who, const std::string& script, std::string* out)
{
    // Readable by others, because the sender may run as the test user.
    std::string file = cluster_.tree().writeFile("peer" + std::to_string(++sent_) + ".txt", script, 0644);
    std::string outName = "peer" + std::to_string(sent_) + ".out";
    LaunchOptions o = cluster_.launch("qvpeer", outName);
    o.argv.insert(o.argv.end(), {"--kind", std::to_string(who.kind), "--name", who.name ? who.name : "node1",
                                 "--bind", addr(who.address), "--to", "node1", "--connect",
                                 cluster_.address() + ":" + std::to_string(cluster_.streamPort()), file});
    o.asTestUser = who.asTestUser;
    std::string err;
    int rc = runProgram(o, std::chrono::seconds(40), &err);
    if (out != nullptr)
        *out = err + readFile(cluster_.sub(outName));
    return rc;
}

// Writes a job with one step directly into the queue file in the spool, without a schedd. Number 7
// gives job id node1.7 and step id node1.7.0. Both the current and the recorded state are set to
// the given state.
void CmPeers::storeJob(int number, int state, int submitted)
{
    JobQueue q((cluster_.spool() + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660,
               static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
    std::string id = "node1." + std::to_string(number);
    Job* j = Job::allocate();
    j->get_ref("test");
    j->id = id.c_str();
    j->number = number;
    j->queue_key = number;
    j->schedd_host = "node1";
    j->submit_host = "node1";
    j->owner = "nobody";
    j->submit_time = submitted;
    Step* s = Step::allocate();
    s->step_id = (id + ".0").c_str();
    s->number = 0;
    s->state = state;
    s->recorded_state = state;
    // A step in state 3 also gets a dispatch time, ten seconds after submission, and node1 as its
    // machine.
    if (state == 3) {
        s->dispatch_time = submitted + 10;
        Element* k = Element::allocate_string(string("node1"));
        QvMachine* m = QvMachine::allocate(*k);
        Element::discard(k);
        ASSERT_NE(m, nullptr);
        ASSERT_NE(s->addMachine(m, state), nullptr);
    }
    j->addStep(s);
    ASSERT_EQ(q.store(j, number), 0) << JobQueue::err.text().data();
    j->rel_ref("test");
}

// The command file is the same each time, but each call has its own output file. True means that
// qvsubmit ended with 0 within 30 seconds.
bool CmPeers::submit()
{
    cluster_.tree().writeFile("jobs/j.cmd",
                              "# @ job_name = n\n# @ class = small\n# @ executable = /bin/true\n# @ queue\n");
    LaunchOptions o = cluster_.launch("qvsubmit", "submit" + std::to_string(++submits_) + ".out");
    o.argv.push_back(cluster_.sub("jobs/j.cmd"));
    return runProgram(o, std::chrono::seconds(30)) == 0;
}

// This is a total over the whole log, so a test that wants new arrivals has to compare it with an
// earlier count.
int CmPeers::received(const std::string& cm, const std::string& what) const
{
    return countInFile(cmLog(cm), "received " + what + " from node1");
}

// Root is needed to start a program as another user.
bool CmPeers::testUserAvailable() const
{
    return runningAsRoot() && needTestUser().empty();
}

}  // namespace qvtest
