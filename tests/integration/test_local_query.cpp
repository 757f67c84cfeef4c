// Query (31) against a real schedd on loopback: the selections (all, job and step ids, users,
// classes, reservations), the step filter, the ending integer, the user checks against the
// password file and the MUNGE caller, and qvq (the client API) against the schedd and
// through the central manager's relay.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "job_step.h"
#include "qvapi/cmd_parms.h"
#include "qvapi/net_framework.h"
#include "qvtest/cluster.h"
#include "qvtest/support.h"
#include "stream.h"

namespace {

// The route flag packs the sender kind in the top four bits, the receiver kind in the next four
// and the command number at the bottom, here 0x1200001F. rawQuery takes the receiver kind back out
// of it, so the two cannot disagree.
const unsigned int kClientToSchedd = (1u << 28) | (2u << 24) | 31u;

// The account name the schedd is expected to find for this process; request() sends it and the log
// checks build their expected lines from it.
std::string myName()
{
    return qvtest::LocalCluster::currentUser();
}

// One reply of the schedd: the jobs with the ids of the steps that came with each.
struct Reply {
    // Stays false when the stream breaks, an unexpected element comes or the integer is not 9, and
    // error then says which.
    bool ended = false;                                  // the ending integer arrived
    std::map<std::string, std::set<std::string>> jobs;   // job id -> step ids
    // Counts job elements as they arrive, not map keys: a job sent twice would leave one key in
    // jobs but a count of 2, which is how the tests catch duplicates.
    int jobCount = 0;
    std::string error;
};

struct Request {
    bool garbage = false;   // send an integer element instead of the query record
    int flags = 0;
    // No usable user id until one is set; request() fills in the effective user id and name of the
    // test process.
    int uid = -1;
    std::string user;
    // The keys used by the tests are 0 users, 1 groups, 2 hosts, 3 classes, 4 step ids, 5 job ids
    // and 7 reservations. A list takes effect together with its selection bit in flags, so a test
    // must set both.
    std::map<int, std::vector<std::string>> lists;   // list index -> names
};

// Sends one Query (31) as a client and reads the reply to the ending integer.
Reply rawQuery(const std::string& addr, int port, const Request& r, unsigned int flag = kClientToSchedd)
{
    // Failures are returned in error rather than asserted here, so a caller can print them through
    // describe() next to the name of its own case.
    Reply out;
    QvSenderIdentity id = qv_sender_identity();
    // Must agree with the sender kind in the top bits of the route flag, which is 1 in both flags
    // the tests use.
    id.kind = 1;
    id.source_addr = "";
    QvConnection conn;
    // The receiving daemon is the one the route flag names (schedd or central manager).
    QvReceiver to{"node1", static_cast<int>((flag >> 24) & 0x0Fu)};
    if (!conn.connectTcp(addr.c_str(), port, to, 5, id)) {
        out.error = std::string("connect: ") + conn.error().data();
        return out;
    }
    QvStream& s = *conn.stream();
    s.timeout_interval(60);
    QueryParms* q = new QueryParms;
    // Holds a reference across the send, so the record is still there when rel_ref gives it up
    // below, also in the garbage case where it is never routed.
    q->get_ref("test");
    q->uid = r.uid;
    q->user_name = r.user.c_str();
    q->flags = r.flags;
    for (const auto& l : r.lists)
        for (const std::string& n : l.second)
            q->lists[l.first].insert(string(n.c_str()));
    // Allocated for every request and discarded after the send, which keeps the cleanup the same
    // whichever of the two elements goes out.
    Element* garbage = Element::allocate_int(5);
    Element* e = r.garbage ? garbage : static_cast<Element*>(q);
    // The order is fixed: header first, then the route flag on the stream before the element is
    // routed, then the end of the record. The comma expression puts setRouteFlag in the chain
    // without testing a result, and a failure stops the later steps.
    bool sent = conn.writeHeader(31, flag) && (s.setRouteFlag(flag), s.route(e)) && s.endofrecord(TRUE);
    q->rel_ref("test");
    Element::discard(garbage);
    if (!sent) {
        out.error = "cannot send the request";
        return out;
    }
    // Turns the stream from sending to receiving; without it route_decode below would not read the
    // reply.
    s.decode();
    // The reply has no leading count: job elements follow one another until an integer comes, so
    // the loop ends on that integer, on a broken stream or on an element of another type.
    for (;;) {
        Element* x = nullptr;
        if (!Element::route_decode(s, x)) {
            out.error = "reply broke off";
            break;
        }
        if (x->type() == QV_INTEGER) {
            // Starts at a value that is not the ending one, so an integer that cannot be read is
            // not taken for a proper end.
            int v = -1;
            x->to_int(v);
            Element::discard(x);
            // 9 is the ending integer. Another value still stops the loop but is reported as an
            // error.
            out.ended = v == 9;
            if (!out.ended)
                out.error = "unexpected integer " + std::to_string(v);
            break;
        }
        Job* job = dynamic_cast<Job*>(x);
        if (job == nullptr) {
            Element::discard(x);
            out.error = "unexpected element";
            break;
        }
        // Keeps the job alive while its id and steps are copied out as strings; nothing in Reply
        // points into it after rel_ref.
        job->get_ref("test");
        // Indexing creates the entry even if the job carries no steps, so a job that came with an
        // empty step list shows up as a mismatch instead of vanishing.
        std::set<std::string>& steps = out.jobs[job->id.data()];
        UiLink<Step>* cur = nullptr;
        for (Step* st = job->firstStep(cur); st != nullptr; st = job->nextStep(cur))
            steps.insert(st->id().data());
        out.jobCount++;
        job->rel_ref("test");
    }
    // After a proper end the rest of the record is skipped and a closing header is sent with
    // command 0 and the same route bits, for example 0x12000000 for the schedd. After a broken
    // reply the stream position is unknown, so the connection is just closed.
    if (out.ended) {
        s.skiprecord();
        if (conn.writeHeader(0, flag & 0xFF000000u))
            s.endofrecord(TRUE);
    }
    conn.close();
    return out;
}

// Puts a whole reply on one line for failure messages, such as: ended 1 error '' jobs:
// node1.1{node1.1.0 node1.1.1 }.
std::string describe(const Reply& r)
{
    std::ostringstream o;
    o << "ended " << r.ended << " error '" << r.error << "' jobs:";
    for (const auto& j : r.jobs) {
        o << " " << j.first << "{";
        for (const std::string& s : j.second)
            o << s << " ";
        o << "}";
    }
    return o.str();
}

// GoogleTest builds a new fixture object for each test, so SetUp brings the daemons up again and
// the submit counter starts from 0. No startd is started here, which is why submitted steps stay
// IDLE.
class LocalQuery : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvsubmit"));
        QV_SKIP_UNLESS_PROGRAM(qvtest::binPath("qvq"));
        // Every port free on node1's address: stream, status and the central manager's.
        qvtest::ClusterOptions co;
        co.streamPort = co.statusPort = co.cmPort = 0;
        co.localConfig = "SCHEDD_DEBUG = D_ALWAYS D_SCHEDD D_FULLDEBUG\n";
        co.extraDirs = {"jobs"};
        std::string err;
        ASSERT_TRUE(cluster_.prepare(co, &err)) << err;
        // Read after prepare(), because the ports were given as 0 and the real numbers are known
        // only once it has chosen them.
        addr_ = cluster_.address();
        port_ = cluster_.streamPort();
        cmPort_ = cluster_.cmPort();

        // The central manager goes first so the schedd finds it at startup. Waiting for ResetCM
        // proves the two have talked, which the tests that query through the central manager
        // depend on.
        ASSERT_TRUE(cluster_.startNegotiator(&err)) << err;
        ASSERT_TRUE(cluster_.startSchedd(&err)) << err;
        ASSERT_TRUE(qvtest::waitForLog(cmLog(), "received ResetCM (22) from node1"))
            << schedd_.describe() << qvtest::tailFile(scheddLog());
    }

    qvtest::LaunchOptions options(const std::string& program, const std::string& out)
    {
        return cluster_.launch(program, out);
    }

    // Submits a two-step job (classes small and big) and returns its id.
    std::string submitTwoSteps()
    {
        // The counter gives each submission its own command file, jobs/j1.cmd, then jobs/j2.cmd,
        // so a later job does not overwrite an earlier one.
        std::string name = "jobs/j" + std::to_string(++submitted_) + ".cmd";
        tree_.writeFile(name,
                        "# @ job_name = q\n# @ step_name = a\n# @ class = small\n# @ executable = /bin/true\n"
                        "# @ queue\n# @ step_name = b\n# @ class = big\n# @ executable = /bin/true\n# @ queue\n");
        qvtest::LaunchOptions o = options("qvsubmit", "submit.out");
        o.argv.push_back(tree_.sub(name));
        std::string err;
        int rc = qvtest::runProgram(o, std::chrono::seconds(30), &err);
        std::string text = qvtest::readFile(tree_.sub("submit.out"));
        // A non-fatal check, since ASSERT macros need a function returning void. The empty string
        // returned below is what lets the calling test stop with its own ASSERT_FALSE.
        EXPECT_EQ(rc, 0) << err << text << qvtest::tailFile(scheddLog());
        size_t a = text.find("The job \"");
        if (a == std::string::npos)
            return "";
        // Skips the nine characters of the searched text including the opening quote, then takes
        // everything up to the closing quote: The job "node1.5" gives node1.5.
        a += 9;
        return text.substr(a, text.find('"', a) - a);
    }

    // qvq with args; its standard output (status in *rc).
    std::string qvq(const std::vector<std::string>& args, int* rc, bool asTestUser = false)
    {
        // The arguments are appended after those launch() already set. Output, error output and
        // any launch error are returned joined in that order, so an exact comparison of the result
        // also shows that nothing else was printed.
        qvtest::LaunchOptions o = options("qvq", "qvq.out");
        o.stderrPath = tree_.sub("qvq.err");
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.asTestUser = asTestUser;
        std::string err;
        *rc = qvtest::runProgram(o, std::chrono::seconds(60), &err);
        return qvtest::readFile(tree_.sub("qvq.out")) + qvtest::readFile(tree_.sub("qvq.err")) + err;
    }

    // A request that passes the user checks: user id and name both belong to the test process.
    // Tests for refusals start from it and change one part, so the refusal has a single cause.
    Request request(int flags) const
    {
        Request r;
        r.flags = flags;
        r.uid = static_cast<int>(geteuid());
        r.user = myName();
        return r;
    }

    std::string scheddLog() const { return cluster_.scheddLog(); }
    std::string cmLog() const { return cluster_.cmLog(); }

    // Must stay ahead of tree_ and schedd_: members are initialised in declaration order and those
    // two are references into this object.
    qvtest::LocalCluster cluster_{"local-query"};
    qvtest::TempTree& tree_ = cluster_.tree();
    qvtest::ChildProcess& schedd_ = cluster_.schedd();
    std::string addr_;
    int port_ = 0;
    int cmPort_ = 0;
    int submitted_ = 0;
};

TEST_F(LocalQuery, AllOnAnEmptyQueueIsTheEndingIntegerAlone)
{
    Reply r = rawQuery(addr_, port_, request(0x1));
    EXPECT_TRUE(r.ended) << describe(r);
    EXPECT_EQ(r.jobCount, 0) << describe(r);
    std::string done = "QUERY: Completed request from user " + myName() + ".";
    // The log line may be written after the client has its reply, so this waits for it. Once it is
    // there the starting line, logged earlier, can be checked without waiting.
    EXPECT_TRUE(qvtest::waitForLog(scheddLog(), done)) << qvtest::tailFile(scheddLog());
    EXPECT_TRUE(qvtest::fileContains(scheddLog(), "QUERY: Starting QUERY_ALL from user " +
                                                      std::to_string(geteuid()) + " (" + myName() + ")."));
    // The connection stays usable: a second query on a new connection is answered the same.
    Reply again = rawQuery(addr_, port_, request(0x1));
    EXPECT_TRUE(again.ended) << describe(again);
}

TEST_F(LocalQuery, SelectionsSendTheAskedJobsWithTheAskedStepsOnly)
{
    std::string j1 = submitTwoSteps();
    std::string j2 = submitTwoSteps();
    ASSERT_FALSE(j1.empty());
    ASSERT_FALSE(j2.empty());
    ASSERT_NE(j1, j2);
    const std::set<std::string> both1 = {j1 + ".0", j1 + ".1"}, both2 = {j2 + ".0", j2 + ".1"};
    const std::string me = myName();

    // Selections of ids add up: a whole job plus a step of another job returns both, and a step
    // named twice comes once. User and class narrow each other, so a step must match both. A
    // selection bit with an empty list matches nothing rather than everything.
    struct Row {
        const char* what;
        int flags;
        std::map<int, std::vector<std::string>> lists;
        std::map<std::string, std::set<std::string>> expected;
    } rows[] = {
        {"all", 0x1, {}, {{j1, both1}, {j2, both2}}},
        {"class with one matching step", 0x20, {{3, {"big"}}}, {{j1, {j1 + ".1"}}, {j2, {j2 + ".1"}}}},
        {"class list empty", 0x20, {}, {}},
        {"class nobody has", 0x20, {{3, {"huge"}}}, {}},
        {"user", 0x8, {{0, {me}}}, {{j1, both1}, {j2, both2}}},
        {"user list empty", 0x8, {}, {}},
        {"other user", 0x8, {{0, {"nobody"}}}, {}},
        {"user and class", 0x8 | 0x20, {{0, {me}}, {3, {"small"}}}, {{j1, {j1 + ".0"}}, {j2, {j2 + ".0"}}}},
        {"user and class of another user", 0x8 | 0x20, {{0, {"nobody"}}, {3, {"small"}}}, {}},
        {"reservation nobody is bound to", 0x800, {{7, {"node1.r.1"}}}, {}},
        {"job id", 0x2, {{5, {j2}}}, {{j2, both2}}},
        {"job id not held", 0x2, {{5, {"node1.999"}}}, {}},
        {"step id", 0x4, {{4, {j1 + ".1"}}}, {{j1, {j1 + ".1"}}}},
        {"job and step ids, the step's job also asked whole", 0x2 | 0x4,
         {{5, {j1}}, {4, {j1 + ".1", j2 + ".0"}}}, {{j1, both1}, {j2, {j2 + ".0"}}}},
        {"two steps of one job", 0x4, {{4, {j2 + ".0", j2 + ".1"}}}, {{j2, both2}}},
        {"step of a job not held", 0x4, {{4, {"node1.998.0"}}}, {}},
        {"groups only (not served)", 0x10, {{1, {"g1"}}}, {}},
        {"hosts only (not served)", 0x40, {{2, {"node1"}}}, {}},
    };
    // The map comparison checks which jobs and steps came, and the count checks that no job was
    // split over two elements. For "job and step ids" that means two elements, j1 with both steps
    // and j2 with step 0.
    for (const Row& row : rows) {
        Request q = request(row.flags);
        q.lists = row.lists;
        Reply r = rawQuery(addr_, port_, q);
        EXPECT_TRUE(r.ended) << row.what << ": " << describe(r);
        EXPECT_EQ(r.jobs, row.expected) << row.what << ": " << describe(r);
        EXPECT_EQ(r.jobCount, static_cast<int>(row.expected.size())) << row.what << ": each job once";
    }
    EXPECT_TRUE(qvtest::fileContains(scheddLog(), "QUERY: Unknown query command type."))
        << qvtest::tailFile(scheddLog());
    EXPECT_TRUE(qvtest::fileContains(scheddLog(), "QUERY: Looking for stepid node1.998."))
        << qvtest::tailFile(scheddLog());
    EXPECT_TRUE(qvtest::fileContains(scheddLog(), "QUERY: Found job " + j1 + "."));
}

TEST_F(LocalQuery, RequestsForAnotherUserGetTheEndingIntegerOnly)
{
    std::string j1 = submitTwoSteps();
    ASSERT_FALSE(j1.empty());
    struct passwd* nob = getpwnam("nobody");
    const std::string me = myName();
    int uid = static_cast<int>(geteuid());

    // The name differs from the password entry of the user id.
    Request wrongName = request(0x1);
    // Picks a name that is sure to differ from the caller's, also when the tests themselves run as
    // nobody.
    wrongName.user = me == "nobody" ? "daemon" : "nobody";
    Reply r = rawQuery(addr_, port_, wrongName);
    EXPECT_TRUE(r.ended) << describe(r);
    EXPECT_EQ(r.jobCount, 0) << describe(r);
    // For a run as root with user id 0 the line reads: QUERY: Sender nobody doesn't match userid
    // root for id 0.
    std::string refused = "QUERY: Sender " + wrongName.user + " doesn't match userid " + me + " for id " +
                          std::to_string(uid) + ".";
    EXPECT_TRUE(qvtest::waitForLog(scheddLog(), refused)) << qvtest::tailFile(scheddLog());
    EXPECT_FALSE(qvtest::fileContains(scheddLog(), "QUERY: Completed request from user " + wrongName.user + "."));

    // A consistent user id and name, but not the authenticated caller's.
    if (nob != nullptr && static_cast<int>(nob->pw_uid) != uid) {
        Request other = request(0x1);
        other.uid = static_cast<int>(nob->pw_uid);
        other.user = nob->pw_name;
        Reply o = rawQuery(addr_, port_, other);
        EXPECT_TRUE(o.ended) << describe(o);
        EXPECT_EQ(o.jobCount, 0) << describe(o);
        // The same name stands on both sides of the message because the record agrees with the
        // password file; the mismatch is with the authenticated caller.
        std::string line = std::string("QUERY: Sender ") + nob->pw_name + " doesn't match userid " + nob->pw_name +
                           " for id " + std::to_string(nob->pw_uid) + ".";
        EXPECT_TRUE(qvtest::waitForLog(scheddLog(), line)) << qvtest::tailFile(scheddLog());
    }

    // A user id the password file does not know.
    Request unknown = request(0x1);
    // The name is still the caller's own, so the lookup of the user id is what fails. The number
    // must not belong to an account on the test machine.
    unknown.uid = 3999999;
    Reply u = rawQuery(addr_, port_, unknown);
    EXPECT_TRUE(u.ended) << describe(u);
    EXPECT_EQ(u.jobCount, 0);
    EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "QUERY: Invalid userid 3999999 specified for qvq."))
        << qvtest::tailFile(scheddLog());

    // A request that is not a query record: the ending integer, then the completion line.
    Request garbage = request(0x1);
    garbage.garbage = true;
    Reply g = rawQuery(addr_, port_, garbage);
    EXPECT_TRUE(g.ended) << describe(g);
    EXPECT_EQ(g.jobCount, 0);
    EXPECT_TRUE(qvtest::waitForLog(scheddLog(), "QUERY: Cannot receive command parameters."))
        << qvtest::tailFile(scheddLog());

    // The caller's own request is still served.
    Reply mine = rawQuery(addr_, port_, request(0x1));
    // One job was submitted at the start, so a count of 1 shows that the refusals before it left
    // the schedd serving normal queries.
    EXPECT_EQ(mine.jobCount, 1) << describe(mine);

    // The central manager compares the user where the request enters and relays only the
    // caller's own requests.
    const unsigned int toCm = (1u << 28) | (3u << 24) | 31u;
    Reply viaCm = rawQuery(addr_, cmPort_, wrongName, toCm);
    EXPECT_TRUE(viaCm.ended) << describe(viaCm);
    EXPECT_EQ(viaCm.jobCount, 0) << describe(viaCm);
    // Looked for in the central manager's log, not the schedd's, to show that the refusal happens
    // before the relay.
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "(user " + wrongName.user + " refused)")) << qvtest::tailFile(cmLog());
    Reply mineViaCm = rawQuery(addr_, cmPort_, request(0x1), toCm);
    EXPECT_TRUE(mineViaCm.ended) << describe(mineViaCm);
    EXPECT_EQ(mineViaCm.jobCount, 1) << describe(mineViaCm);
}

TEST_F(LocalQuery, QvqListsOneLinePerStepFromTheScheddAndTheCentralManager)
{
    int rc = -1;
    std::string out = qvq({"-h", "node1"}, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("There is currently no job status to report."), std::string::npos) << out;

    std::string j1 = submitTwoSteps();
    std::string j2 = submitTwoSteps();
    ASSERT_FALSE(j1.empty());
    ASSERT_FALSE(j2.empty());
    // Finds the line of one step by its id and the blank after it, so node1.2.1 does not match a
    // line for node1.2.10. Returns an empty string if the step is not listed.
    auto lineOf = [](const std::string& text, const std::string& id) {
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l))
            if (l.compare(0, id.size() + 1, id + " ") == 0)
                return l;
        return std::string();
    };

    // With -h node1 the schedd is asked directly; with no arguments the query goes through the
    // central manager. Both must give the same four lines, two jobs of two steps.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h", "node1"}, std::vector<std::string>{}}) {
        out = qvq(args, &rc);
        EXPECT_EQ(rc, 0) << out;
        for (const std::string& id : {j1 + ".0", j1 + ".1", j2 + ".0", j2 + ".1"}) {
            std::string l = lineOf(out, id);
            EXPECT_FALSE(l.empty()) << id << " missing:\n" << out;
            EXPECT_NE(l.find(" " + myName() + " "), std::string::npos) << l;
            EXPECT_NE(l.find(" IDLE "), std::string::npos) << l;
            // Step 0 was submitted with class small and step 1 with class big, so the last
            // character of the id tells the expected class. There is no trailing blank in the
            // pattern, so the class may also end the line.
            EXPECT_NE(l.find(id.back() == '0' ? " small" : " big"), std::string::npos) << l;
        }
        EXPECT_NE(out.find("4 job step(s) in query."), std::string::npos) << out;
    }
    EXPECT_TRUE(qvtest::waitForLog(cmLog(), "received Query (31) from")) << qvtest::tailFile(cmLog());

    // One step, one job, a user with no jobs.
    out = qvq({"-h", "node1", j2 + ".1"}, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_FALSE(lineOf(out, j2 + ".1").empty()) << out;
    EXPECT_TRUE(lineOf(out, j2 + ".0").empty()) << out;
    EXPECT_NE(out.find("1 job step(s) in query."), std::string::npos) << out;
    out = qvq({j1}, &rc);
    EXPECT_NE(out.find("2 job step(s) in query."), std::string::npos) << out;
    out = qvq({"-h", "node1", "-u", "nobody"}, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("There is currently no job status to report."), std::string::npos) << out;

    // Another user asks: the schedd answers for the authenticated caller.
    if (qvtest::runningAsRoot()) {
        qvtest::TestUser u;
        if (qvtest::testUser(u)) {
            // The other account owns none of the jobs yet sees all four steps: a query for
            // everything is not limited to the asker's own. The log line then shows the request
            // was accounted to that user, not to the one running the tests.
            out = qvq({"-h", "node1"}, &rc, true);
            EXPECT_EQ(rc, 0) << out;
            EXPECT_NE(out.find("4 job step(s) in query."), std::string::npos) << out;
            EXPECT_TRUE(qvtest::fileContains(scheddLog(), "QUERY: Completed request from user " + u.name + "."))
                << qvtest::tailFile(scheddLog());
        }
    }

    // No schedd listening: qvq fails plainly.
    schedd_.stop();
    out = qvq({"-h", "node1"}, &rc);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("qvq: cannot get the job data"), std::string::npos) << out;
}

// The report forms: -l a block of fields per step, -x one extended line per step, -w the
// resource use (none for steps that never ran), -b refused.
TEST_F(LocalQuery, QvqReportForms)
{
    std::string j = submitTwoSteps();
    ASSERT_FALSE(j.empty());
    int rc = -1;
    std::string out = qvq({"-h", "node1", "-l", j + ".0"}, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("===== Step " + j + ".0 =====\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  step_class: small\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  owner: " + myName() + "\n"), std::string::npos) << out;
    // The other step of the same job must not appear anywhere, which shows that a step id does not
    // widen to its whole job.
    EXPECT_EQ(out.find(j + ".1"), std::string::npos) << out;

    out = qvq({"-h", "node1", "-x", j}, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Priority"), std::string::npos) << out;
    for (const std::string& id : {j + ".0", j + ".1"})
        EXPECT_NE(out.find(id + " "), std::string::npos) << out;
    EXPECT_NE(out.find(" IDLE "), std::string::npos) << out;

    out = qvq({"-h", "node1", "-w", j + ".1"}, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("===== Step " + j + ".1 =====\n  No resource use: the step has not run on a machine.\n"),
              std::string::npos)
        << out;

    // Compares the complete text, so the refusal must be the single line printed, with no report
    // before or after it.
    out = qvq({"-b"}, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "qvq: Meshvale is not supported by this build.\n");
}

}  // namespace
