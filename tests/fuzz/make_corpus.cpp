// Writes the seed corpora of the fuzz targets from the real encoders, each into
// <top>/corpus_<target>/ (make_corpus <top>, normally tests/fuzz):
//   context       encoded elements, nested contexts and arrays (one mode byte, the stream)
//   trans_header  transaction headers as a client and a daemon write them
//   munge_payload credential payloads
//   records       the schedd's job, step, list, machine and query records to several
//                 receivers (one selector byte, the stream)
//   spool_record  job queue values: a framed job record, job and step bodies
//   jcf           job command files
//   machine_status the cluster and machine query answers and a startd's update data (one
//                 selector byte, the record)
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "context.h"
#include "element.h"
#include "job_step.h"
#include "qm_daemon.h"
#include "qm_job.h"
#include "qv/attributed_list.h"
#include "qv/context_list.h"
#include "qv/vector.h"
#include "qv_machine.h"
#include "qvapi/base/string.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/credential.h"
#include "qvapi/job_queue.h"
#include "qvapi/machine_status_wire.h"
#include "qvapi/meshvale.h"
#include "qvapi/munge_auth.h"
#include "qvapi/net_framework.h"
#include "qvapi/status.h"
#include "qvapi/step_parts.h"
#include "qvapi/xdr_stream.h"
#include "spool_db.h"

namespace {

void save_bytes(const std::string& dir, const char* name, const std::string& bytes)
{
    // Only the last directory level is made, so its parent has to exist. The result is ignored
    // because the directory is usually there already from the file saved before.
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    // Empty content still leaves an empty file behind, as the open has already created or
    // truncated it.
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::string bytes_of(QvMemoryStream& s)
{
    // The bytes are copied out and the stream is left as it was, so a caller may save it again
    // under another name or go on writing to it. data() is not asked for when nothing was written.
    return s.size() != 0 ? std::string(s.data(), s.size()) : std::string();
}

void save(const std::string& dir, const char* name, unsigned char mode, QvMemoryStream& s)
{
    // The mode byte stands in front of the first record mark, outside the stream: the fuzz target
    // takes it off and builds its stream from the second byte on.
    save_bytes(dir, name, std::string(1, static_cast<char>(mode)) + bytes_of(s));
}

void context_seeds(const std::string& dir)
{
    {
        QvMemoryStream s;
        // The 64-bit value is 2 to the power 40, which does not fit in 32 bits, so a decoder that
        // dropped the upper half would lose it entirely.
        Element* es[] = {Element::allocate_int(7), Element::allocate_int64(1LL << 40),
                         Element::allocate_float(0.5), Element::allocate_string("text")};
        for (Element* e : es) {
            s.route(e);
            e->deallocate();
        }
        // All four elements share one record, which suits mode 0: it decodes one element after
        // another without skipping to a new record.
        s.endofrecord(TRUE);
        save(dir, "scalars", 0, s);
    }
    {
        QvMemoryStream s;
        Context* outer = new Context();
        // The reference keeps outer alive through the encoding and is given back at the end of the
        // block. inner takes none of its own, as it is handed over to outer by insert.
        outer->get_ref(nullptr);
        Context* inner = new Context();
        inner->insert(5, Element::allocate_string("inner"));
        SimpleVector<int> iv(0, 5);
        iv[0] = 1;
        iv[1] = 2;
        inner->insert(6, Element::allocate_int_vector(iv));
        outer->insert(1, inner);
        SimpleVector<string> sv(0, 5);
        sv[0] = string("a");
        sv[1] = string("bb");
        outer->insert(2, Element::allocate_string_vector(sv));
        Element* const e = outer;
        s.route(e);
        s.endofrecord(TRUE);
        save(dir, "nested_context", 0, s);
        outer->rel_ref(nullptr);
    }
    {
        QvMemoryStream s;
        Context* c = new Context();
        c->get_ref(nullptr);
        c->insert(3, Element::allocate_int(3));
        Element* const e = c;
        s.route(e);
        s.endofrecord(TRUE);
        // The same element goes out again as a record of its own. Mode 1 skips to the next record
        // after each element, so it finds the second copy there.
        s.route(e);
        s.endofrecord(TRUE);
        save(dir, "two_records", 1, s);
        c->rel_ref(nullptr);
    }
    {
        QvMemoryStream s;
        // The record is spelled out by hand, as no class in this program has these members: the
        // type and subtype, then a member code with its value, then -1 to close the list. Subtype
        // 50 and code 419 are the ones FuzzRecord in fuzz_context.cpp answers to, so the string
        // ends up in its id.
        int type = 17;
        int sub = 50;
        int code = 419;
        int end = -1;
        s.route(type);
        s.route(sub);
        s.route(code);
        Element* id = Element::allocate_string("host.1.0");
        s.route(id);
        id->deallocate();
        s.route(end);
        s.endofrecord(TRUE);
        save(dir, "step_record", 2, s);
    }
    {
        // The same record with a context where the id's string belongs.
        QvMemoryStream s;
        int type = 17;
        int sub = 50;
        int code = 419;
        int end = -1;
        s.route(type);
        s.route(sub);
        s.route(code);
        // An empty context takes the place of the string. It leads the target into the branch of
        // FuzzRecord::insert where the value is discarded, because deallocate() would leave a
        // context alone.
        Context* c = new Context();
        c->get_ref(nullptr);
        Element* const ce = c;
        s.route(ce);
        c->rel_ref(nullptr);
        s.route(end);
        s.endofrecord(TRUE);
        save(dir, "step_record_context_id", 2, s);
    }
    {
        QvMemoryStream s;
        Vector<string> strs(0, 5);
        strs[0] = string("one");
        strs[1] = string("three");
        Vector<int> ints(0, 5);
        ints[0] = 9;
        // Mode 3 reads the strings first and goes on to the integers only if that worked, so the
        // two arrays have to be written in this order.
        s.route(strs);
        s.route(ints);
        s.endofrecord(TRUE);
        save(dir, "vectors", 3, s);
    }
}

// A two-step job of the schedd's classes: credential, step variables, a node with a task,
// a machine with its status, as a client sends it.
Job* sample_job()
{
    // The object is made by the factory installed in main, which therefore has to be set before
    // this call. The caller inherits the reference taken here and must release it under the same
    // name.
    Job* job = Job::allocate();
    job->get_ref("make_corpus");
    Credential* cred = new Credential;
    cred->uid = 1000;
    cred->gid = 1000;
    cred->user_name = "alice";
    cred->group_name = "users";
    cred->submitting_host = "node1";
    job->credential(*cred);
    job->number = 7;
    job->schedd_host = "node1";
    job->id = "node1.7";
    job->job_name = "sample";
    job->submit_host = "node1";
    job->executables.insert(string("/bin/true"));
    for (int i = 0; i < 2; i++) {
        Step* s = Step::allocate();
        s->number = i;
        s->step_name = string::format("%d", i);
        StepVars& v = s->stepVars();
        v.initial_dir = "/tmp";
        v.std_out = "/dev/null";
        Node* node = new Node;
        Task* t = new Task;
        t->type = 2;
        t->task_vars.executable = "/bin/true";
        // The list hands back its position through this cursor; it starts at null and is not
        // needed again after the insertion.
        UiLink<Task>* tc = nullptr;
        node->tasks.insert_last(t, tc);
        UiLink<Node>* nc = nullptr;
        s->nodes.insert_last(node, nc);
        job->addStep(s);
        // The id is made once the step has its number and has been added to the job.
        s->createId();
        Element* key = Element::allocate_string("node1");
        // Both steps ask for the same name, node1. The machine goes into the registry, where
        // record_seeds later finds it by that name and which main clears at the end. The key
        // serves only for the lookup and is freed straight after.
        QvMachine* m = QvMachine::allocate(*key);
        key->deallocate();
        if (m != nullptr)
            s->addMachine(m, 2);
    }
    return job;
}

// Selector byte of fuzz_records: route flag index in the high nibble, what in the low one.
unsigned char selector(int flag, int what) { return static_cast<unsigned char>((flag << 4) | what); }

void record_seeds(const std::string& dir, Job* job)
{
    Element* e = job;
    const int flags[] = {0, 1, 3, 5};   // wire, client JobArrived, spool, central manager
    // The order has to follow kFlags in fuzz_records.cpp, because the same index picks the flag
    // used for encoding here and goes into the selector byte for the target. Index 3, for example,
    // is the spool flag 0x26000000 in both tables.
    const unsigned values[] = {0u, 0x12000022u, 0x1200001fu, 0x26000000u, 0x27000000u, 0x32000000u};
    for (int f : flags) {
        QvMemoryStream s;
        s.route_flag = values[f];
        s.route(e);
        s.endofrecord(TRUE);
        // One encoding serves two seeds that differ only in the selector byte and the file name.
        save(dir, string::format("job_new_%d", f).data(), selector(f, 0), s);
        save(dir, string::format("job_in_place_%d", f).data(), selector(f, 2), s);
    }
    UiLink<Step>* cur = nullptr;
    // A null cursor makes next return the first step, which the seeds below use; sample_job puts
    // two steps in the job, so there is one.
    Step* step = job->steps.list.next(cur);
    {
        QvMemoryStream s;
        s.route_flag = 0x26000000u;
        Element* se = step;
        s.route(se);
        s.endofrecord(TRUE);
        save(dir, "step_spool", selector(3, 3), s);
    }
    {
        ContextList<Job> list;
        // The list is a local that ends with its block, so this reference is taken and not
        // released, unlike that of the heap-allocated query further down.
        list.get_ref(nullptr);
        UiLink<Job>* jc = nullptr;
        list.insert_last(job, jc);
        QvMemoryStream s;
        Element* le = &list;
        s.route(le);
        s.endofrecord(TRUE);
        save(dir, "job_list", selector(0, 4), s);
        // The list is emptied before it goes out of scope. The job itself is still held by the
        // reference from sample_job and is needed afterwards for the spool seeds.
        list.clearList();
    }
    {
        QvMemoryStream s;
        // The fast form is written by the list itself rather than through route, and the target
        // reads it back with decodeFastPath on a list of the same kind.
        step->machines.encodeFastPath(s);
        s.endofrecord(TRUE);
        save(dir, "step_machines_fast", selector(0, 7), s);
    }
    {
        ContextList<QvMachine> list;
        list.get_ref(nullptr);
        // The machines belong to the registry, so the list must not treat them as its own; the
        // target sets the same switch on its lists.
        list.ownsElements = 0;
        Element* key = Element::allocate_string("node1");
        QvMachine* m = QvMachine::locate(*key);
        key->deallocate();
        UiLink<QvMachine>* mc = nullptr;
        if (m != nullptr) {
            list.insert_last(m, mc);
            // This gives back the reference that came with locate. m is still used below, which
            // works because the registry is not cleared until the end of main.
            m->rel_ref(nullptr);
        }
        QvMemoryStream tagged;
        Element* le = &list;
        tagged.route(le);
        tagged.endofrecord(TRUE);
        save(dir, "machine_list", selector(0, 5), tagged);
        QvMemoryStream fast;
        // The same list is written a second time in the fast form, so the two seeds carry the same
        // machine in both encodings. If node1 was not found, both lists are empty and the
        // single-machine seed is left out.
        list.encodeFastPath(fast);
        fast.endofrecord(TRUE);
        save(dir, "machine_list_fast", selector(0, 6), fast);
        if (m != nullptr) {
            QvMemoryStream one;
            Element* me = m;
            one.route(me);
            one.endofrecord(TRUE);
            save(dir, "machine", selector(0, 8), one);
        }
        list.clearList();
    }
    {
        QueryParms* q = new QueryParms();
        q->get_ref(nullptr);
        q->query_type = 1;
        q->lists[0].insert(string("node1.7"));
        q->lists[1].insert(string("alice"));
        QvMemoryStream s;
        // This is entry 2 of the flag table, the client's query, and matches the 2 passed to
        // selector below.
        s.route_flag = 0x1200001fu;
        Element* qe = q;
        s.route(qe);
        s.endofrecord(TRUE);
        save(dir, "query", selector(2, 9), s);
        q->rel_ref(nullptr);
    }
}

std::string spool_body(Element* e, bool jobOnly)
{
    QvMemoryStream s;
    s.route_flag = 0x26000000u;
    if (jobOnly) {
        // The object acts on the stream for as long as it lives, so the braces limit it to this
        // one route call and it is gone before the record is ended.
        JobQueueJobOnly only(s);
        s.route(e);
    } else {
        s.route(e);
    }
    s.endofrecord(TRUE);
    return bytes_of(s);
}

std::string piece(const std::string& body)
{
    std::string out;
    // The length goes out high byte first, as next_piece in fuzz_spool_record.cpp reads it: a body
    // of 300 bytes gets 1 and 44, and 1 * 256 + 44 is 300 again. Two bytes hold at most 65535, so
    // a longer body does not fit this form.
    out += static_cast<char>((body.size() >> 8) & 0xff);
    out += static_cast<char>(body.size() & 0xff);
    return out + body;
}

void spool_seeds(const std::string& dir, Job* job)
{
    std::string jobBody = spool_body(job, true);
    // The count form of the constructor is needed for a zero byte; a string built from the literal
    // "\0" would be empty and the selector would be lost.
    save_bytes(dir, "framed_job", std::string(1, '\0') + qvspool::frame(jobBody));
    // Job and step bodies go in without a frame here, since the target frames each of them itself;
    // the length words only show where one piece ends.
    std::string withSteps = std::string(1, '\1') + piece(jobBody);
    UiLink<Step>* cur = nullptr;
    std::string firstStep;
    // The steps follow in list order, because the target attaches them to the job in the order it
    // reads them. The loop ends when next returns null.
    while (Step* s = job->steps.list.next(cur)) {
        std::string b = spool_body(s, false);
        if (firstStep.empty())
            firstStep = b;
        withSteps += piece(b);
    }
    save_bytes(dir, "job_and_steps", withSteps);
    // No length word is written, as the target takes everything after the selector as one body and
    // decodes it twice, into a scratch step and then into a step of a job.
    save_bytes(dir, "step_fetch", std::string(1, '\2') + firstStep);
}

void header_seeds(const std::string& dir)
{
    TransHeader first;
    first.code = 34;
    first.route_flag = 0x12000022u;
    first.sender_kind = 1;
    first.sender_machine = "node1";
    first.auth_type = 1;
    // The credential is filler of a plausible length, 6 + 200 + 1 = 207 characters. The header
    // target only carries the text through encoding and decoding and does not check it.
    first.auth_data = "MUNGE:" + std::string(200, 'A') + ":";
    // The second header starts as a copy, so the sender fields stay the same, while the code, flag
    // and authentication fields are replaced and the credential text is dropped.
    TransHeader later = first;
    later.code = 30;
    later.route_flag = 0x1200001eu;
    later.auth_type = 2;
    later.auth_data.clear();
    {
        QvMemoryStream s;
        qv_header_encode(s, first);
        s.endofrecord(TRUE);
        save_bytes(dir, "client_first", bytes_of(s));
        // The stream is continued, not restarted: client_first holds one record, and client_two
        // holds that record and this one, as when two transactions arrive on one connection.
        qv_header_encode(s, later);
        s.endofrecord(TRUE);
        save_bytes(dir, "client_two", bytes_of(s));
    }
    {
        TransHeader d;
        d.code = 58;
        d.route_flag = 0x32000000u;
        d.sender_kind = 3;
        d.sender_machine = "cm.example";
        QvMemoryStream s;
        qv_header_encode(s, d);
        s.endofrecord(TRUE);
        save_bytes(dir, "daemon", bytes_of(s));
    }
}

void payload_seeds(const std::string& dir)
{
    struct { int kind; const char* machine; int level; const char* receiver; int rkind; int rport; } rows[] = {
        {1, "node1", 194, "node1", 2, 9605}, {3, "cm.example", 194, "node2.example", 2, 9605},
        {0, "", 0, "", 0, 0}};
    int n = 0;
    for (const auto& r : rows) {
        MungePayload p;
        p.kind = r.kind;
        p.machine = r.machine;
        p.level = r.level;
        p.receiver = r.receiver;
        p.receiverKind = r.rkind;
        p.receiverPort = r.rport;
        std::string bytes;
        // The number advances only when a payload was packed, so the file names have no gaps: if
        // the second row were refused, the third would become payload_1.
        if (MungeAuth::packPayload(p, bytes))
            save_bytes(dir, string::format("payload_%d", n++).data(), bytes);
    }
}

void jcf_seeds(const std::string& dir)
{
    // Two queue statements give two steps. The last line is ordinary script text, which the parser
    // meets after the final queue.
    save_bytes(dir, "two_steps",
               "#!/bin/sh\n"
               "# @ job_name = twostep\n"
               "# @ executable = exe1.sh\n"
               "# @ class = small\n"
               "# @ queue\n"
               "# @ executable = exe2.sh\n"
               "# @ step_name = second\n"
               "# @ dependency = (0 == 0)\n"
               "# @ queue\n"
               "echo the script\n");
    // This seed uses the "#@" spelling without a space, value pairs separated by a comma, a
    // $(jobid) variable, and a statement continued on the next line: the escaped backslash puts a
    // real one before the newline.
    save_bytes(dir, "parallel",
               "#@ job_type = parallel\n"
               "#@ node = 2,4\n"
               "#@ tasks_per_node = 2\n"
               "#@ wall_clock_limit = 1:30:00,1:00:00\n"
               "#@ input = /dev/null\n"
               "#@ output = out.$(jobid)\n"
               "#@ environment = A=1; \\\n"
               "#@   B=2\n"
               "#@ queue\n");
    // The edge cases here are a keyword with an empty value, a limit given as a word, and a
    // keyword that comes after the last queue.
    save_bytes(dir, "total_tasks",
               "# @ job_type = MPICH\n"
               "# @ total_tasks = 8\n"
               "# @ wall_clock_limit = unlimited\n"
               "# @ input =\n"
               "# @ queue\n"
               "# @ executable = after\n");
}

void machine_status_seeds(const std::string& dir)
{
    {
        ClusterStatusWire c;
        c.central_managers = {"node1", "node2"};
        c.active_cm = "node1";
        c.machine_list = {"node1", "node2", "node3"};
        c.submit_only = {"node4"};
        c.scheduler_type = "QV_DEFAULT";
        c.schedule_by_resources = {"ConsumableCpus"};
        c.floating_resources = {{"licA", 8, 10}};
        QvMemoryStream s;
        qv_route_cluster_status(s, c);
        s.endofrecord(TRUE);
        save_bytes(dir, "cluster", std::string(1, '\0') + bytes_of(s));
    }
    {
        MachineStatusWire m;
        m.name = "node2";
        m.architecture = "x86_64";
        m.opsys = "Linux6";
        m.startd_state = "Busy";
        m.total_jobs = 3;
        m.running_tasks = 1;
        m.load_average = 0.5;
        ResourceStatusWire r;
        r.name = "licA";
        r.available = 1;
        r.total = 2;
        m.resources = {r};
        m.adapters = {"node2-lo"};
        QvMemoryStream s;
        qv_route_machine_status(s, m);
        s.endofrecord(TRUE);
        save_bytes(dir, "machine", std::string(1, '\1') + bytes_of(s));
    }
    {
        StartdReportWire r;
        r.architecture = "x86_64";
        r.opsys = "Linux6";
        r.free_swap = 1024;
        r.cpus = 4;
        QvMemoryStream s;
        qv_route_startd_report(s, r);
        s.endofrecord(TRUE);
        // Selector 2 has no case label in the target and reaches the startd report through the
        // default branch.
        save_bytes(dir, "startd", std::string(1, '\2') + bytes_of(s));
    }
    {
        MvMachine m;
        m.name = "MVA1";
        // The sizes describe a 2 x 1 x 1 machine, and each base unit measures 8 in all three
        // directions.
        m.size[0] = 2, m.size[1] = m.size[2] = 1;
        m.bp_size[0] = m.bp_size[1] = m.bp_size[2] = 8;
        MvBP b;
        b.id = "R0000";
        b.partition = "P1";
        MvNodeCard c;
        c.id = "N00";
        c.ionodes.push_back(MvIONode{"I0", "10.0.0.1", "", 0});
        b.node_cards.push_back(c);
        m.bps.push_back(b);
        MvSwitch sw;
        sw.id = "S0000";
        sw.connections.push_back(MvPortConnection{0, 1, "P1", 2});
        m.switches.push_back(sw);
        m.wires.push_back(MvWire{"W1", 0, "R0000", 0, "R0010", 1, "P1", 2});
        // The partition and the entries above refer to each other by id: the BP, the port
        // connection and the wire name P1, and P1 lists R0000 in turn.
        MvPartition p;
        p.id = "P1";
        p.users = {"alice", "bob"};
        p.bps = {"R0000"};
        m.partitions.push_back(p);
        QvMemoryStream s;
        qv_route_mv_machine(s, m);
        s.endofrecord(TRUE);
        save_bytes(dir, "meshvale", std::string(1, '\3') + bytes_of(s));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string top = argc > 1 ? argv[1] : ".";
    // The factories come before sample_job, so that its job, steps and machine are of the schedd's
    // classes, the same ones the fuzz targets install.
    Machine::_allocFcn = &QmDaemon::allocateMachine;
    Job::_allocFcn = &QmJob::createQmJob;
    Step::_allocFcn = &QmStep::createQmStep;
    context_seeds(top + "/corpus_context");
    header_seeds(top + "/corpus_trans_header");
    payload_seeds(top + "/corpus_munge_payload");
    jcf_seeds(top + "/corpus_jcf");
    machine_status_seeds(top + "/corpus_machine_status");
    Job* job = sample_job();
    record_seeds(top + "/corpus_records", job);
    spool_seeds(top + "/corpus_spool_record", job);
    // The job goes first and the registry after it, as the job's steps refer to the registered
    // machine.
    job->rel_ref("make_corpus");
    QvMachine::clear_registry();
    return 0;
}
