// Serving starters in the process: SendExecutable (59) and SendCredentials (81) on a socket
// pair, with the caller's identity in the thread's origin record. Only an authenticated
// daemon on one of the step's machines is answered; the executable arrives byte for byte; a
// missing executable gives status 0; unknown steps and other callers get nothing at all.
// A credential that needs a proxy process gets one per step, however many starters ask; it
// lives as long as the step, and the job's proxies are purged when the job ends. A starter's
// transfer of one job's executable does not hold up the spool clean-up of another job; an
// interactive job's record takes its "API" queue with it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include "fair_share_hashtable.h"
#include "inbound_transactions.h"
#include "job_arrival.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv_machine.h"
#include "qvapi/credential.h"
#include "qvapi/get_dce_process.h"
#include "qvapi/net_file.h"
#include "qvapi/peer_identity.h"
#include "qvapi/step_parts.h"
#include "qvapi/thread.h"
#include "schedd_job.h"
#include "schedd_step.h"
#include "spool.h"
#include "serve_starter.h"
#include "stream.h"
#include "qvtest/fair_share_release.h"

namespace {

std::string readAll(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "<missing>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

void writeAll(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Is there something to read on fd right now?
bool readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// A proxy process that says when it goes.
struct ProxyDouble : GetDceProcess {
    explicit ProxyDouble(bool* gone) : gone_(gone) {}
    ~ProxyDouble() override { *gone_ = true; }
    bool* gone_;
};

// The library's credential with proxies: startProxy makes a ProxyDouble (or none), and the
// calls are counted.
struct ProxyCredential : Credential {
    GetDceProcess* startProxy(Step*) override
    {
        starts++;
        if (!canStart)
            return nullptr;
        last = new ProxyDouble(&proxyGone);
        last->get_ref("ProxyCredential::startProxy");   // the reference handed to the caller
        return last;
    }
    void proxyPurge() override { purges++; }
    bool canStart = true;
    int starts = 0;
    int purges = 0;
    GetDceProcess* last = nullptr;
    bool proxyGone = false;
};

// A transaction that is never sent (the queue it waits on is dropped first).
struct EventlessTransaction : OutboundTransAction {
    EventlessTransaction() : OutboundTransAction(29, 1) {}
    void do_command() override { status = 0; }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
};

class ServeStarter : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvserveXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        daemon_ = new QmDaemon(1);
        daemon_->spool_dir = dir_.c_str();
        daemon_->host_name = "node1";

        job_ = new QmJob;
        job_->get_ref("test");
        Credential* c = new Credential;
        c->fromUid(static_cast<int>(getuid()));
        job_->credential(*c);
        job_->number = 7;
        job_->queue_key = 7;
        job_->schedd_host = "node1";
        job_->id = "node1.7";
        job_->executables.insert(string("/bin/true"));
        QmStep* st = new QmStep;
        st->number = 0;
        job_->addStep(st);
        st->createId();
        Node* n = new Node;
        Task* t = new Task;
        t->type = 1;
        t->task_vars.executable_index = 0;
        UiLink<Task>* tc = nullptr;
        n->tasks.insert_last(t, tc);
        UiLink<Node>* nc = nullptr;
        st->nodes.insert_last(n, nc);
        machine_ = new QvMachine;
        machine_->name = "node1";
        machine_->get_ref("test");
        st->addMachine(machine_, 0);
        ASSERT_EQ(daemon_->insertJob(job_, 0), 0);
        exe_ = dir_ + "/job000007.ickpt.0";
        writeAll(exe_, std::string("#!/bin/sh\necho served\n") + std::string(5000, 'q'));
    }

    void TearDown() override
    {
        Thread::self()->clear_origin();
        if (daemon_ != nullptr) {
            daemon_->globalScheddTreeLock.p();
            daemon_->doDeleteJob(job_);
            daemon_->globalScheddTreeLock.v();
            job_->rel_ref("test");
            machine_->rel_ref("test");
            qvtest::releaseFairShareTable(daemon_->fairShareTable);
            delete daemon_;
        }
        std::string cmd = "rm -rf " + dir_;
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }

    // Runs a request for stepId as caller; the client's end stays open in client/fd.
    template <class T>
    void request(const char* stepId, const PeerIdentity& caller, QvStream*& server, QvStream*& client)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        server = new QvStream(new FileDesc(sv[0]));
        client = new QvStream(new FileDesc(sv[1]));
        client->timeout_interval(5);
        server->timeout_interval(5);
        client->encode();
        string id(stepId);
        ASSERT_TRUE(client->route(id));
        ASSERT_TRUE(client->endofrecord(1));
        Thread::self()->set_origin(nullptr, nullptr, &caller);
        T t(server, nullptr);
        t.do_command();
        Thread::self()->clear_origin();
    }

    static PeerIdentity identity(int kind, const char* machine)
    {
        PeerIdentity id;
        id.kind = kind;
        id.machine = machine;
        id.uid = 0;
        id.gid = 0;
        id.transport = PEER_TRANSPORT_TCP;
        id.authenticated = true;
        return id;
    }

    std::string dir_;
    std::string exe_;
    QmDaemon* daemon_ = nullptr;
    QmJob* job_ = nullptr;
    QvMachine* machine_ = nullptr;
};

TEST_F(ServeStarter, ExecutableGoesToADaemonOfTheStepOnly)
{
    struct Case {
        const char* what;
        const char* step;
        int kind;
        const char* machine;
        bool answered;
    } cases[] = {
        {"starter on the step's machine", "node1.7.0", PEER_KIND_STARTER, "node1", true},
        {"client on the step's machine", "node1.7.0", PEER_KIND_CLIENT, "node1", false},
        {"starter elsewhere", "node1.7.0", PEER_KIND_STARTER, "node2", false},
        {"unknown step", "node1.7.9", PEER_KIND_STARTER, "node1", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        QvStream* server = nullptr;
        QvStream* client = nullptr;
        request<SendExecutableInboundTransaction>(k.step, identity(k.kind, k.machine), server, client);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(readable(client->get_fd()), k.answered);
        if (k.answered) {
            client->decode();
            int code = -1;
            ASSERT_TRUE(xdr_int(client->xdr(), &code));
            EXPECT_EQ(code, 1);
            client->skiprecord();
            std::string got = dir_ + "/received";
            EXPECT_EQ(NetFile::receive_file(*client, got.c_str()), static_cast<long long>(readAll(exe_).size()));
            EXPECT_EQ(readAll(got), readAll(exe_));
        }
        delete server;
        delete client;
    }
}

TEST_F(ServeStarter, RemovedExecutableAnswersZero)
{
    ASSERT_EQ(unlink(exe_.c_str()), 0);
    QvStream* server = nullptr;
    QvStream* client = nullptr;
    request<SendExecutableInboundTransaction>("node1.7.0", identity(PEER_KIND_STARTER, "node1"), server, client);
    ASSERT_NE(client, nullptr);
    client->decode();
    int code = -1;
    ASSERT_TRUE(xdr_int(client->xdr(), &code));
    EXPECT_EQ(code, 0);
    delete server;
    delete client;
}

TEST_F(ServeStarter, CredentialGoesToADaemonOfTheStepOnly)
{
    struct Case {
        const char* what;
        int kind;
        const char* machine;
        bool answered;
    } cases[] = {
        {"starter on the step's machine", PEER_KIND_STARTER, "node1", true},
        {"client", PEER_KIND_CLIENT, "node1", false},
        {"startd elsewhere", PEER_KIND_STARTD, "node2", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        QvStream* server = nullptr;
        QvStream* client = nullptr;
        request<SendCredentialsInboundTransaction>("node1.7.0", identity(k.kind, k.machine), server, client);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(readable(client->get_fd()), k.answered);
        if (k.answered) {
            client->decode();
            client->setRouteFlag(0x25000051u);
            Credential* c = nullptr;
            ASSERT_TRUE(Element::route_decode(*client, c));
            EXPECT_EQ(std::string(c->user_name.data()), std::string(job_->credential()->user_name.data()));
            EXPECT_EQ(c->uid, static_cast<int>(getuid()));
            Element::discard(c);
        }
        delete server;
        delete client;
    }
}

TEST_F(ServeStarter, CredentialProxyIsOnePerStepAndGoesWithTheStep)
{
    struct Case {
        const char* what;
        int proxyFlag;
        bool canStart;
        int starts;      // calls of Credential::startProxy after three requests
        bool answered;   // each request gets the credential
    } cases[] = {
        {"credential without the proxy flag", 0, true, 0, true},
        {"proxy started on the first request only", 1, true, 1, true},
        {"proxy cannot be started", 1, false, 3, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ProxyCredential* cred = new ProxyCredential;
        cred->fromUid(static_cast<int>(getuid()));
        cred->proxy_flag = k.proxyFlag;
        cred->canStart = k.canStart;
        cred->get_ref("test");
        job_->credential(*cred);
        for (int i = 0; i < 3; i++) {
            QvStream* server = nullptr;
            QvStream* client = nullptr;
            request<SendCredentialsInboundTransaction>("node1.7.0", identity(PEER_KIND_STARTER, "node1"), server,
                                                       client);
            ASSERT_NE(client, nullptr);
            EXPECT_EQ(readable(client->get_fd()), k.answered);
            delete server;
            delete client;
        }
        EXPECT_EQ(cred->starts, k.starts);
        ScheddStep* ss = daemon_->findStep(string("node1.7.0"), "test");
        ASSERT_NE(ss, nullptr);
        GetDceProcess* p = ss->proxy();
        if (k.starts == 1 && k.canStart) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p, cred->last);
            EXPECT_EQ(p->ref_count(), 2);   // the step's and the one proxy() just took
            p->rel_ref("test");
        } else {
            EXPECT_EQ(p, nullptr);
        }
        ss->rel_stepRef("test");

        // The step goes (with the job, out of the trees): its reference on the process goes
        // and the process with it. The job's end purges the credential's proxies.
        qm_arrival_services().terminateJob(daemon_, job_, 1);
        EXPECT_EQ(cred->proxyGone, k.starts == 1 && k.canStart);
        EXPECT_EQ(cred->purges, 1);
        ASSERT_EQ(daemon_->insertJob(job_, 0), 0);
        cred->rel_ref("test");
    }
}

TEST_F(ServeStarter, CleanUpOfOneJobDoesNotWaitForAnotherJobsTransfer)
{
    QmJob* other = new QmJob;
    other->get_ref("test");
    other->number = 8;
    other->queue_key = 8;
    other->schedd_host = "node1";
    other->id = "node1.8";
    QmStep* st = new QmStep;
    other->addStep(st);
    st->createId();
    ASSERT_EQ(daemon_->insertJob(other, 0), 0);
    std::string otherExe = dir_ + "/job000008.ickpt.0";
    writeAll(otherExe, "#!/bin/sh\n");

    // A transfer of job 7's executable is under way (SendExecutable's shared hold).
    UiLink<Step>* cur = nullptr;
    QmStep* sending = dynamic_cast<QmStep*>(job_->firstStep(cur));
    ASSERT_NE(sending, nullptr);
    sending->executable_lock.pr();
    std::future<void> clear = std::async(std::launch::async, [&] { qm_clear_spool_directory(daemon_, other, 1); });
    bool finished = clear.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    sending->executable_lock.v();
    clear.wait();
    EXPECT_TRUE(finished) << "the clean-up of job 8 waited for the transfer of job 7";
    EXPECT_EQ(readAll(otherExe), "<missing>");
    EXPECT_NE(readAll(exe_), "<missing>");

    daemon_->globalScheddTreeLock.p();
    daemon_->doDeleteJob(other);
    daemon_->globalScheddTreeLock.v();
    other->rel_ref("test");
}

TEST_F(ServeStarter, InteractiveJobRecordTakesItsApiQueueWithIt)
{
    Element* key = Element::allocate_string("submitter");
    QvMachine* submitter = QvMachine::allocate(*key);
    key->deallocate();
    ASSERT_NE(submitter, nullptr);
    submitter->address = "127.0.0.1";   // nothing listens at port 1: a send fails at once
    struct Case {
        int jobType;
        bool queueStays;
    } cases[] = {{1, false}, {0, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.jobType);
        QmJob* j = new QmJob;
        j->get_ref("test");
        j->id = "node1.9";
        j->job_type = k.jobType;
        j->submit_host = "submitter";
        j->api_port = 1;
        EventlessTransaction* t = new EventlessTransaction;
        ASSERT_EQ(submitter->queueTransaction("API", 1, t, 1, 0), 1);
        ASSERT_TRUE(submitter->hasQueue("API", 1));
        ScheddJob* sj = new ScheddJob(j);
        sj->get_ref("test");
        sj->rel_ref("test");   // the last reference: the record goes
        EXPECT_EQ(submitter->hasQueue("API", 1) != 0, k.queueStays);
        submitter->deleteQueue("API", 1, 1);
        j->rel_ref("test");
    }
}

TEST_F(ServeStarter, MasterTaskNamesTheExecutable)
{
    UiLink<Step>* cur = nullptr;
    Step* st = job_->firstStep(cur);
    EXPECT_EQ(qm_step_executable_index(st), 0);
    EXPECT_EQ(qm_step_executable_index(nullptr), 0);
}

}  // namespace
