// Job and Step records in the job queue: a job is stored as one job record without its steps
// plus one record per step, scanned back through the factories, updated step by step,
// terminated, and a job with a torn step record is skipped and named.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <ndbm.h>
}

#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/printer_obj.h"
#include "qvapi/credential.h"
#include "qvapi/job_queue.h"
#include "qvapi/step_parts.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/temp_tree.h"

namespace {

// Exercises the job queue's stored records against real database files in a temporary directory.
// Typically a sample job is stored, the queue is closed and opened again, and a scan hands each
// decoded job to a collector whose catch is compared with the original. The collector, the error
// callback and the factories are plain functions, so they work on globals that the fixture points
// at its own members before a test and clears afterwards. Jobs are reference counted, and the
// fixture releases those that tests create and scans collect. This sink gathers log lines so that
// tests can count them.
class CaptureSink : public PrinterObj {
public:
    // The vector is borrowed and must outlive the printer that uses this sink.
    explicit CaptureSink(std::vector<std::string>* out) : out_(out) {}
    int open(char*) override { return 0; }
    // The sink disposes of the message it is handed, so the length is taken before the delete.
    int dprintfx(string* msg) override {
        int n = msg->length();
        out_->push_back(msg->data());
        delete msg;
        return n;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }

private:
    std::vector<std::string>* out_;
};

// The schedd's records derive from Job and Step and are made through the factories; these
// stand for them, so a scan that bypasses the factories shows.
struct FactoryJob : public Job {};
struct FactoryStep : public Step {};
// sampleJob uses plain new, so these counters see decoded objects and not the samples.
int g_jobsMade = 0;
int g_stepsMade = 0;
Job* makeJob() {
    ++g_jobsMade;
    return new FactoryJob();
}
Step* makeStep() {
    ++g_stepsMade;
    return new FactoryStep();
}

// Null outside a running test, which is why onError checks it first.
std::vector<std::string>* g_failures = nullptr;
void onError(void*, const char* function) {
    if (g_failures != nullptr) g_failures->push_back(function);
}

// Scan collector: keeps every job it is handed (one reference each).
std::vector<Job*>* g_scanned = nullptr;
// A limit applies only when positive; -1 lets the scan run to its end.
int g_stopAfter = -1;
// What the collector returns while it is not stopping. Zero would end the scan, any other value
// continues it.
int g_result = 1;
int collect(Job* j) {
    // Balanced by the release in dropScanned, so a kept job outlives the scan that produced it.
    j->get_ref("collect");
    g_scanned->push_back(j);
    // The job that reaches the limit has already been kept, so a limit of 2 leaves two jobs in the
    // list.
    if (g_stopAfter > 0 && static_cast<int>(g_scanned->size()) >= g_stopAfter) return 0;
    return g_result;
}

// Makes a machine that statusOn can later locate by name. The string element serves as the key for
// the call and is given back right after it.
QvMachine* machine(const char* name) {
    Element* key = Element::allocate_string(name);
    QvMachine* m = QvMachine::allocate(*key);
    key->deallocate();
    return m;
}

// Builds a job whose fields derive from key, so records of different jobs cannot be confused: key
// 5 gives id "node1.5", name "job-5", submit time 1005 and a first step "node1.5.0". The caller
// receives one reference and must release it; the fixture's job() does this by way of TearDown.
Job* sampleJob(int key, int steps) {
    Job* j = new Job();
    j->get_ref("sampleJob");
    j->id = string::format("node1.%d", key);
    j->number = key;
    j->queue_key = key;
    j->schedd_host = "node1";
    j->job_name = string::format("job-%d", key);
    j->submit_time = 1000 + key;
    j->submit_host = "node2";
    j->executables.insert("/bin/true");
    Credential* c = new Credential();
    c->user_name = "alice";
    c->uid = 1001;
    c->gid = 100;
    c->group_name = "users";
    j->credential(*c);
    for (int i = 0; i < steps; i++) {
        Step* s = new Step();
        s->number = i;
        s->step_id = string::format("node1.%d.%d", key, i);
        s->step_name = string::format("step%d", i);
        s->state = i == 0 ? 3 : 0;          // running, idle
        s->prev_state = i == 0 ? 2 : 0;
        s->dispatch_time = i == 0 ? 5000 : 0;
        s->step_class = i == 0 ? "small" : "large";
        s->user_priority = 40 + i;
        // 2 to the power of 40 does not fit in 32 bits, so a field cut to that width on its way
        // through the record would show.
        s->ckpt_hard_limit = 1LL << 40;
        s->messages(string::format("msg%d", i));
        s->stepVars().initial_dir = "/home/alice";
        // Just the first step gets machines, so the comparison also covers a step whose machine
        // list is empty.
        if (i == 0) {
            // A running step with a status update that arrived but was not applied yet.
            s->addMachine(machine("nodeA"), 3)->pending_update = 1;
            // No pending update on this one, so the flag is seen to be kept per machine.
            s->addMachine(machine("nodeB"), 3);
        }
        j->addStep(s);
    }
    return j;
}

// Returns borrowed pointers in the job's own step order; they are good only while the job is held.
std::vector<Step*> stepsOf(Job* j) {
    std::vector<Step*> out;
    UiLink<Step>* cur = nullptr;
    for (Step* s = j->firstStep(cur); s != nullptr; s = j->nextStep(cur)) out.push_back(s);
    return out;
}

// The status the step's machine list holds for the named machine, or none.
Status* statusOn(Step* s, const char* name) {
    QvMachine* m = QvMachine::locate(name);
    if (m == nullptr) return nullptr;
    Status* st = s->machineStatus(m);
    // Balances the reference obtained from locate.
    m->rel_ref("statusOn");
    return st;
}

// Compares a decoded job with its source. User, uid and initial directory are checked against the
// constants of sampleJob, so both jobs must stem from there. A failed ASSERT leaves this function
// but not the test that called it.
void expectSameJob(Job* want, Job* got) {
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->id.data(), want->id.data());
    EXPECT_EQ(got->number, want->number);
    EXPECT_EQ(got->queue_key, want->queue_key);
    EXPECT_STREQ(got->job_name.data(), want->job_name.data());
    EXPECT_STREQ(got->submit_host.data(), want->submit_host.data());
    EXPECT_EQ(got->submit_time, want->submit_time);
    ASSERT_NE(got->credential(), nullptr);
    EXPECT_STREQ(got->credential()->user_name.data(), "alice");
    EXPECT_EQ(got->credential()->uid, 1001);
    std::vector<Step*> w = stepsOf(want), g = stepsOf(got);
    ASSERT_EQ(g.size(), w.size());
    for (size_t i = 0; i < w.size(); i++) {
        SCOPED_TRACE(w[i]->step_id.data());
        EXPECT_EQ(g[i]->number, w[i]->number);
        EXPECT_STREQ(g[i]->step_id.data(), w[i]->step_id.data());
        EXPECT_STREQ(g[i]->step_name.data(), w[i]->step_name.data());
        EXPECT_EQ(g[i]->state, w[i]->state);
        EXPECT_EQ(g[i]->prev_state, w[i]->prev_state);
        EXPECT_EQ(g[i]->dispatch_time, w[i]->dispatch_time);
        EXPECT_STREQ(g[i]->step_class.data(), w[i]->step_class.data());
        EXPECT_EQ(g[i]->user_priority, w[i]->user_priority);
        EXPECT_EQ(g[i]->ckpt_hard_limit, w[i]->ckpt_hard_limit);
        // Two buffers, so that both message texts exist side by side during the comparison.
        string a, b;
        EXPECT_STREQ(g[i]->getMessages(a).data(), w[i]->getMessages(b).data());
        EXPECT_STREQ(g[i]->stepVars().initial_dir.data(), "/home/alice");
        // The decoded step must point to the decoded job it sits in, not to the original.
        EXPECT_EQ(g[i]->job(), got);
        ASSERT_EQ(g[i]->machineCount(), w[i]->machineCount());
        for (const char* name : {"nodeA", "nodeB"}) {
            Status* ws = statusOn(w[i], name);
            Status* gs = statusOn(g[i], name);
            // A machine has to be present on both sides or on neither; when absent on both there
            // is no status to compare.
            ASSERT_EQ(gs == nullptr, ws == nullptr) << name;
            if (ws == nullptr) continue;
            EXPECT_EQ(gs->state, ws->state) << name;
            EXPECT_EQ(gs->pending_update, ws->pending_update) << name;
        }
    }
}

class JobQueueRecords : public ::testing::Test {
protected:
    void SetUp() override {
        printer_ = new Printer(new CaptureSink(&lines_), D_ALWAYS);
        Printer::setDefPrinter(printer_);
        path_ = tree_.sub("job_queue");
        g_failures = &failures_;
        g_scanned = &scanned_;
        // These globals outlive a test, so each test starts by undoing what an earlier one may
        // have set.
        g_stopAfter = -1;
        g_result = 1;
        // The factories must be in place before a scan, as decoding creates its jobs and steps
        // through them.
        Job::_allocFcn = makeJob;
        Step::_allocFcn = makeStep;
        g_jobsMade = g_stepsMade = 0;
    }
    void TearDown() override {
        // Jobs from scans and from job() are released first, while the machine registry is still
        // filled.
        dropScanned();
        for (Job* j : jobs_) j->rel_ref("test");
        Job::_allocFcn = nullptr;
        Step::_allocFcn = nullptr;
        g_failures = nullptr;
        g_scanned = nullptr;
        QvMachine::clear_registry();
        dprintf_clear();
    }

    // Each call opens the same path. The first creates the files and later ones find the earlier
    // records, so dropping the queue and calling this again is how tests reopen it.
    std::unique_ptr<JobQueue> open() {
        return std::unique_ptr<JobQueue>(new JobQueue(path_.c_str(), O_RDWR | O_CREAT, 0660, &onError, nullptr));
    }
    // The fixture keeps the reference and the test gets a borrowed pointer. Position in jobs_
    // follows the order of the calls.
    Job* job(int key, int steps) {
        jobs_.push_back(sampleJob(key, steps));
        return jobs_.back();
    }
    // Drops the previous catch first, so scanned_ holds the result of the latest scan alone.
    int scan(JobQueue& q) {
        dropScanned();
        return q.scan(&collect);
    }
    void dropScanned() {
        for (Job* j : scanned_) j->rel_ref("collect");
        scanned_.clear();
    }
    // Counts lines that contain the text, not occurrences; two hits in one line count once.
    int countLines(const std::string& text) const {
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                              [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    // Writes a raw value under key straight into the database files (no queue open).
    void writeRaw(const std::string& key, const std::string& value) {
        DBM* db = dbm_open(const_cast<char*>(path_.c_str()), O_RDWR, 0660);
        ASSERT_NE(db, nullptr);
        datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
        datum v{const_cast<char*>(value.data()), static_cast<int>(value.size())};
        // DBM_REPLACE overwrites the stored value, where DBM_INSERT would keep the old one and
        // return 1.
        EXPECT_EQ(dbm_store(db, k, v, DBM_REPLACE), 0);
        dbm_close(db);
    }
    std::string readRaw(const std::string& key) {
        DBM* db = dbm_open(const_cast<char*>(path_.c_str()), O_RDONLY, 0660);
        // A database that cannot be opened and a missing key both read as an empty string.
        if (db == nullptr) return std::string();
        datum k{const_cast<char*>(key.data()), static_cast<int>(key.size())};
        datum v = dbm_fetch(db, k);
        // The fetched bytes belong to the database handle, so they are copied out before it is
        // closed.
        std::string out = v.dptr != nullptr ? std::string(v.dptr, v.dsize) : std::string();
        dbm_close(db);
        return out;
    }

    qvtest::TempTree tree_{"jqrec"};
    std::string path_;
    std::vector<std::string> failures_;
    std::vector<std::string> lines_;
    std::vector<Job*> jobs_;
    std::vector<Job*> scanned_;
    Printer* printer_ = nullptr;
};

TEST_F(JobQueueRecords, TwoStepJobIsScannedBackEqualThroughTheFactories) {
    Job* j = job(5, 2);
    {
        // The block closes the queue, so the scan below reads what reached the files and not
        // something the first object still remembered.
        auto q = open();
        ASSERT_EQ(q->store(*j, 1), 0);
    }
    auto q = open();
    ASSERT_EQ(scan(*q), 1);
    ASSERT_EQ(scanned_.size(), 1u);
    expectSameJob(j, scanned_[0]);
    EXPECT_NE(dynamic_cast<FactoryJob*>(scanned_[0]), nullptr);
    for (Step* s : stepsOf(scanned_[0])) EXPECT_NE(dynamic_cast<FactoryStep*>(s), nullptr);
    Step* first = stepsOf(scanned_[0])[0];
    EXPECT_EQ(first->machineCount(), 2);
    ASSERT_NE(statusOn(first, "nodeA"), nullptr);
    EXPECT_EQ(statusOn(first, "nodeA")->pending_update, 1);
    EXPECT_EQ(statusOn(first, "nodeB")->pending_update, 0);
    // Exact counts: one job and two steps, with no spare object made along the way.
    EXPECT_EQ(g_jobsMade, 1);
    EXPECT_EQ(g_stepsMade, 2);
    EXPECT_TRUE(q->skippedKeys().empty());
    EXPECT_TRUE(failures_.empty());
}

TEST_F(JobQueueRecords, JobRecordLeavesTheStepsToTheirOwnRecords) {
    Job* j = job(6, 2);
    auto q = open();
    ASSERT_EQ(q->store(*j, 1), 0);
    std::string body;
    ASSERT_EQ(q->fetchJob(6, body), JobQueue::RECORD_OK);
    QvMemoryStream in(body.data(), static_cast<unsigned>(body.size()));
    // The same route_flag value is used wherever records are encoded or decoded by hand here.
    in.route_flag = 0x26000000u;
    Job* back = nullptr;
    ASSERT_EQ(Element::route_decode(in, back), 1);
    // Taken before the job is used; the matching release below gives it up again.
    back->get_ref("test");
    EXPECT_STREQ(back->id.data(), "node1.6");
    EXPECT_EQ(back->stepCount(), 0);
    back->rel_ref("test");
    // Strings are readable in the encoded bytes, so a step inside the job record would show by its
    // id. The whole encoding at the end of this test proves that the search can find one.
    EXPECT_EQ(body.find("node1.6.0"), std::string::npos);
    for (int n = 0; n < 2; n++) EXPECT_EQ(q->fetchStep(6, n, body), JobQueue::RECORD_OK) << n;
    // Steps are numbered from 0, so 2 is the first number without a record.
    EXPECT_EQ(q->fetchStep(6, 2, body), JobQueue::RECORD_MISSING);
    // The job is encoded whole everywhere else.
    QvMemoryStream out;
    out.route_flag = 0x26000000u;
    Element* e = j;
    ASSERT_EQ(out.route(e), 1);
    ASSERT_TRUE(out.endofrecord(TRUE));
    EXPECT_NE(std::string(out.data(), out.size()).find("node1.6.0"), std::string::npos);
}

TEST_F(JobQueueRecords, StoreWithoutStepsWritesOnlyTheJobRecord) {
    Job* j = job(7, 2);
    auto q = open();
    // A second argument of 0 leaves the steps out; the other tests pass 1 to store the job with
    // its steps.
    ASSERT_EQ(q->store(j, 0), 0);
    std::string body;
    EXPECT_EQ(q->fetchJob(7, body), JobQueue::RECORD_OK);
    EXPECT_EQ(q->fetchStep(7, 0, body), JobQueue::RECORD_MISSING);
    // Step::addToQueue adds them one by one.
    for (Step* s : stepsOf(j)) ASSERT_EQ(s->addToQueue(*q), 0);
    ASSERT_EQ(scan(*q), 1);
    expectSameJob(j, scanned_[0]);
}

TEST_F(JobQueueRecords, StepAndJobUpdatesAreVisibleAfterReopen) {
    Job* j = job(8, 2);
    {
        auto q = open();
        ASSERT_EQ(q->store(*j, 1), 0);
        // Step and job are changed in memory and written by separate calls, each to its own
        // record. The scan is later compared with the changed job, so a missed write shows as a
        // difference.
        Step* s1 = stepsOf(j)[1];
        s1->state = 8;           // completed
        s1->completion_code = 3;
        s1->messages(string("-done"));
        ASSERT_EQ(q->update(s1), 0);
        j->job_name = "renamed";
        ASSERT_EQ(q->update(*j), 0);
    }
    auto q = open();
    ASSERT_EQ(scan(*q), 1);
    Job* back = scanned_[0];
    expectSameJob(j, back);
    EXPECT_STREQ(back->job_name.data(), "renamed");
    EXPECT_EQ(stepsOf(back)[1]->completion_code, 3);
    EXPECT_EQ(stepsOf(back)[0]->state, 3);   // the other step kept its record

    // Step::getFromQueue reads one step record into a step of the same job.
    Job* holder = job(8, 0);
    Step* fresh = new Step();
    fresh->number = 1;
    holder->addStep(fresh);
    ASSERT_EQ(fresh->getFromQueue(*q), 0);
    EXPECT_STREQ(fresh->step_id.data(), "node1.8.1");
    EXPECT_EQ(fresh->state, 8);
    EXPECT_EQ(fresh->job(), holder);
    fresh->number = 9;
    // A missing record gives 1, unlike the -1 for a refused call, and leaves the step's contents
    // as they were.
    EXPECT_EQ(q->fetch(*fresh), 1);           // no such record
    EXPECT_STREQ(fresh->step_id.data(), "node1.8.1");
}

TEST_F(JobQueueRecords, TerminateRemovesTheJobAndStepRecords) {
    Job* a = job(10, 2);
    Job* b = job(11, 2);
    {
        auto q = open();
        ASSERT_EQ(q->store(*a, 1), 0);
        ASSERT_EQ(q->store(*b, 1), 0);
        ASSERT_EQ(q->terminate(a), 0);
        std::string body;
        EXPECT_EQ(q->fetchJob(10, body), JobQueue::RECORD_MISSING);
        EXPECT_EQ(q->fetchStep(10, 0, body), JobQueue::RECORD_MISSING);
        EXPECT_EQ(q->fetchStep(10, 1, body), JobQueue::RECORD_MISSING);
        // The neighbouring job must keep its records when the other one is terminated.
        EXPECT_EQ(q->fetchStep(11, 1, body), JobQueue::RECORD_OK);
    }
    // Keys are "J" plus the job key, and "S" plus job key, dot and step number. Reading the files
    // with the queue closed shows that the records are really gone from disk.
    EXPECT_TRUE(readRaw("J10").empty());
    EXPECT_TRUE(readRaw("S10.0").empty());
    EXPECT_TRUE(readRaw("S10.1").empty());
    auto q = open();
    ASSERT_EQ(scan(*q), 1);
    expectSameJob(b, scanned_[0]);
}

// Encodes a lone step as a record body, for planting a well-formed step where it does not belong.
// Returns an empty string if the encoding fails.
std::string encodedStep(int number, const char* id) {
    Step* s = new Step();
    s->get_ref("encodedStep");
    s->number = number;
    s->step_id = id;
    QvMemoryStream out;
    out.route_flag = 0x26000000u;
    Element* e = s;
    std::string body;
    // The record has to be ended before its bytes are taken, or the stream may not hold it in
    // full.
    if (out.route(e) && out.endofrecord(TRUE)) body.assign(out.data(), out.size());
    s->rel_ref("encodedStep");
    return body;
}

TEST_F(JobQueueRecords, BadStepRecordSkipsItsJobAndNamesTheKey) {
    struct Case {
        const char* name;
        int mode;   // 0 truncated value, 1 framed text, 2 framed step with another number, 3 framed job
        const char* reason;
    };
    const Case cases[] = {
        {"torn value", 0, "cannot be decoded ("},
        {"body is no record", 1, "(the body is not a step)"},
        {"step record of another number", 2, "(the record holds step number 7)"},
        {"job body in a step record", 3, "(the body is not a step)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((path_ + ".dir").c_str());
        ::unlink((path_ + ".pag").c_str());
        // Each case starts with new files, an empty log and an empty job list. jobs_ must be
        // emptied too, since the checks below take index 0 for job 1 and index 2 for job 3.
        lines_.clear();
        for (Job* j : jobs_) j->rel_ref("test");
        jobs_.clear();
        {
            auto q = open();
            for (int k = 1; k <= 3; k++) ASSERT_EQ(q->store(*job(k, 2), 1), 0);
            if (c.mode == 1) {
                // Going through the queue keeps the outer framing intact, so the body alone is
                // wrong. Mode 0 instead cuts the raw value in the file.
                ASSERT_EQ(q->updateStep(2, 1, "not an xdr record"), 0);
            }
            if (c.mode == 2) {
                // This step decodes without trouble; what gives it away is number 7 stored under
                // the key for step 1.
                ASSERT_EQ(q->updateStep(2, 1, encodedStep(7, "node1.2.7")), 0);
            }
            if (c.mode == 3) {
                std::string jb;
                // The body of a good job, so the decoding yields an object, but of the wrong type.
                ASSERT_EQ(q->fetchJob(3, jb), JobQueue::RECORD_OK);
                ASSERT_EQ(q->updateStep(2, 1, jb), 0);
            }
        }
        // Read after the queue is closed. In mode 0 the variable is then shortened along with the
        // file, so the last comparison holds for all four modes.
        std::string before = readRaw("S2.1");
        if (c.mode == 0) {
            // Ensures that cutting 9 bytes leaves a damaged value and not an empty one.
            ASSERT_GT(before.size(), 20u);
            before.resize(before.size() - 9);
            writeRaw("S2.1", before);
        }
        auto q = open();
        // Of three jobs two arrive. Job 2 is dropped as a whole although its job record and its
        // first step are intact.
        ASSERT_EQ(scan(*q), 2);
        ASSERT_EQ(scanned_.size(), 2u);
        expectSameJob(jobs_[0], scanned_[0]);
        expectSameJob(jobs_[2], scanned_[1]);
        EXPECT_EQ(q->skippedKeys(), std::vector<int>{2});
        EXPECT_EQ(countLines("JobQueue: record S2.1 cannot be decoded ("), 1);
        EXPECT_EQ(countLines(c.reason), 1);
        EXPECT_EQ(countLines("; job skipped."), 1);
        // The record stays as it was, for an administrator to look at.
        q.reset();
        EXPECT_EQ(readRaw("S2.1"), before);
        EXPECT_FALSE(readRaw("J2").empty());
        // An undecodable record is logged and listed as skipped, but does not count as a spool
        // error.
        EXPECT_TRUE(failures_.empty());
    }
}

TEST_F(JobQueueRecords, BadJobRecordIsNamedByKey) {
    {
        auto q = open();
        ASSERT_EQ(q->store(*job(1, 1), 1), 0);
        ASSERT_EQ(q->store(*job(2, 1), 1), 0);
        // The step is well formed, so the type of the object and not a decoding error has to
        // reveal the mix-up.
        ASSERT_EQ(q->updateJob(2, encodedStep(0, "node1.2.0")), 0);   // a step where the job belongs
    }
    auto q = open();
    ASSERT_EQ(scan(*q), 1);
    EXPECT_EQ(q->skippedKeys(), std::vector<int>{2});
    EXPECT_EQ(countLines("JobQueue: record J2 cannot be decoded (the body is not a job); job skipped."), 1);
}

TEST_F(JobQueueRecords, ScanHandsEachJobOverAndStopsOnZero) {
    auto q = open();
    for (int k = 1; k <= 4; k++) ASSERT_EQ(q->store(*job(k, 1), 1), 0);
    g_stopAfter = 2;
    // The job on which the collector returned 0 is included in the count.
    EXPECT_EQ(scan(*q), 2);
    ASSERT_EQ(scanned_.size(), 2u);
    // Jobs arrive in ascending key order, so stopping after two yields keys 1 and 2.
    EXPECT_EQ(scanned_[0]->queue_key, 1);
    EXPECT_EQ(scanned_[1]->queue_key, 2);
    // A negative result is "go on" as any other nonzero one, never "undecodable".
    g_stopAfter = -1;
    g_result = -1;
    EXPECT_EQ(scan(*q), 4);
    EXPECT_TRUE(q->skippedKeys().empty());
    EXPECT_EQ(countLines("cannot be decoded"), 0);
}

TEST_F(JobQueueRecords, RecordsWithoutAKeyAreRefusedWithoutASpoolError) {
    auto q = open();
    Job* nokey = job(3, 1);
    // A queue key of 0 means the job has none.
    nokey->queue_key = 0;
    EXPECT_EQ(q->store(*nokey, 1), -1);
    EXPECT_EQ(q->update(nokey), -1);
    EXPECT_EQ(q->terminate(nokey), -1);
    // Without a job there is no key to build the step's record name from.
    Step* orphan = new Step();
    orphan->get_ref("test");
    orphan->step_id = "node1.3.0";
    EXPECT_EQ(q->store(orphan), -1);
    EXPECT_EQ(q->update(*orphan), -1);
    EXPECT_EQ(q->fetch(*orphan), -1);
    orphan->rel_ref("test");
    EXPECT_EQ(q->store(static_cast<Job*>(nullptr), 1), -1);
    // update takes a pointer to either a job or a step, so a bare nullptr would be ambiguous.
    EXPECT_EQ(q->update(static_cast<Step*>(nullptr)), -1);
    EXPECT_EQ(q->scan(nullptr), -1);
    // A refused call returns -1 just as a spool error does; the callback staying silent is what
    // tells them apart.
    EXPECT_TRUE(failures_.empty());
    EXPECT_EQ(q->dataSize(), 0);
    // The refused calls used up no job number, so the first one handed out is still 1.
    EXPECT_EQ(q->getCluster(), 1);
}

TEST_F(JobQueueRecords, SpoolErrorRunsTheCallbackWithTheOperation) {
#ifndef QV_TEST_PATHS
    GTEST_SKIP() << "needs the test hooks of a test build (QV_TEST_PATHS)";
#else
    auto q = open();
    Job* j = job(4, 2);
    q->testFailAfter(1);   // the first step record goes in, the second fails
    EXPECT_EQ(q->store(*j, 1), -1);
    q->testFailAfter(-1);
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0], "JobQueue::store");
    // The step records are written before the job record. A store that breaks off in between
    // leaves steps without a job, and the scan does not report them as one.
    EXPECT_EQ(scan(*q), 0);   // no job record: nothing was acknowledged
    // With 0 the very next write fails, while -1 turns the failures off again.
    q->testFailAfter(0);
    EXPECT_EQ(q->update(stepsOf(j)[0]), -1);
    EXPECT_EQ(q->terminate(*j), -1);
    q->testFailAfter(-1);
    // Each failed call ran the callback once: the store from before plus the two here.
    ASSERT_EQ(failures_.size(), 3u);
    EXPECT_EQ(failures_[1], "JobQueue::update");
    EXPECT_EQ(failures_[2], "JobQueue::terminate");
#endif
}

TEST_F(JobQueueRecords, JobNumbersSurviveReopen) {
    int first, second;
    {
        auto q = open();
        first = q->getCluster();
        second = q->getCluster();
        EXPECT_GT(first, 0);
        EXPECT_EQ(second, first + 1);
    }
    {
        auto q = open();
        int third = q->getCluster();
        // The counter continues from the stored state; a number given out before the reopen is not
        // given out again.
        EXPECT_EQ(third, second + 1);
        // A job stored under a higher key pushes the numbers past it.
        ASSERT_EQ(q->store(*job(40, 1), 1), 0);
    }
    auto q = open();
    // The stored key 40 is above the numbers used so far, so the next one is 40 + 1.
    EXPECT_EQ(q->getCluster(), 41);
}

}  // namespace
