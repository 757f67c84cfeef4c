// The restart helper's zobr library interface: the initialisation callback's line on
// standard output, the library load and its entry points (the fake library of the test
// build), the configuration record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "job_step.h"
#include "qv_machine.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"
#include "qvtest/capture_printer.h"
#include "zobr_library.h"

namespace {

// What the callback writes to descriptor 1 (a pipe meanwhile), and whether it closed it.
struct Written {
    int rc;
    std::string text;
    bool closed;
};

// Puts a pipe in place of standard output, runs the callback and collects what it wrote. The pipe
// is read only after the callback returns, so the output has to fit in the pipe's buffer.
Written callback(int mode, std::vector<const char*> args)
{
    // Kept so that the test program's own output can be put back afterwards.
    int saved = dup(1);
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    dup2(p[1], 1);
    // Leaves descriptor 1 as the only write end in this process, so closing it is what ends the
    // stream.
    close(p[1]);
    const char* nodes[] = {"node1"};
    const char* vips[] = {"10.9.0.1"};
    std::vector<char*> argv;
    for (const char* a : args)
        argv.push_back(const_cast<char*>(a));
    Written w;
    // The arguments go over as a pointer and a count, with no terminating null entry. An empty
    // list becomes a null pointer with count 0.
    w.rc = zobr_init_callback(mode, 1, nodes, "255.255.255.0", vips, static_cast<int>(argv.size()),
                              argv.empty() ? nullptr : argv.data(), nullptr);
    // Descriptor 1 still open here means the read end sees no end of file.
    bool open = fcntl(1, F_GETFD) != -1;
    // Restores standard output whether or not the callback closed it. It also drops the pipe's
    // write end if that was still open, which is why the open state is sampled before this call.
    dup2(saved, 1);
    close(saved);
    // If some other copy of the write end were still around, read would fail instead of blocking,
    // and closed would come out false.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        w.text.append(buf, static_cast<size_t>(n));
    w.closed = !open && n == 0;
    close(p[0]);
    return w;
}

TEST(ZobrLibrary, TheCallbackWritesTheHelpersCommandLine)
{
    auto* cap = new qvtest::CapturePrinter;
    Printer::setDefPrinter(new Printer(cap, D_ALWAYS | D_SEVERE));
    struct Case {
        int mode;
        std::vector<const char*> args;
        int rc;
        std::string text;
        const char* logged;
    };
    // Each argument is followed by a blank and the line by a newline, so "a" and "b" give "a b
    // \n", the 5 bytes in the log. Modes 0 and 1 are accepted; mode 2 or an empty argument list
    // returns 1 and writes nothing.
    const Case cases[] = {
        {1, {"a", "b"}, 0, "a b \n", "Wrote 5 bytes over stdout."},
        {0, {"/opt/zobr/bin/zobrs"}, 0, "/opt/zobr/bin/zobrs \n", "a_zobrs_argv[0]=/opt/zobr/bin/zobrs"},
        {2, {"a", "b"}, 1, "", "zobr_init_callback invoked with mode 2."},
        {1, {}, 1, "", "zobr_init_callback received 0 arguments for zobrs."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Without this a line logged by an earlier case could satisfy the check below.
        cap->clear();
        Written w = callback(c.mode, c.args);
        EXPECT_EQ(w.rc, c.rc);
        EXPECT_EQ(w.text, c.text);
        // Closing standard output is required only on success; the refused calls are not held to
        // it.
        if (c.rc == 0) {
            EXPECT_TRUE(w.closed) << "standard output left open";
        }
        EXPECT_TRUE(cap->has(c.logged)) << cap->text();
    }
    Printer::setDefPrinter(nullptr);
}

// The library load: none, one without zobr_restart, the fake library at the fixed path.
TEST(ZobrLibrary, LoadingTheLibrary)
{
    const std::string variant = std::string(QV_TEST_BIN_DIR) + "/../zobr_fake/libzobr_norestart.so";
    struct Case {
        const char* label;
        std::string library;   // "" = the fixed path
        std::string error;     // "" = loads
    };
    // The errors are compared as prefixes, so the second can stop at the opening quote, before the
    // loader's own wording. The case that loads comes last, so the failing ones run before any
    // case here has filled zobr_func.
    const Case cases[] = {
        {"no library", "/nonexistent/libzobr.so",
         "qv_zobr-restarter: 2512-027 Dynamic load of /nonexistent/libzobr.so from  failed. errno=0 [/nonexistent/"
         "libzobr.so: cannot open shared object file: No such file or directory]\n"},
        {"no zobr_restart", variant,
         "qv_zobr-restarter: 2512-713 Dynamic symbol zobr_restart not found in library " + variant + ". error was \""},
        {"the fake library", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The variable overrides the library path; it must be unset, not empty, to reach the fixed
        // path.
        if (c.library.empty())
            unsetenv("QV_TEST_ZOBR_LIBRARY");
        else
            setenv("QV_TEST_ZOBR_LIBRARY", c.library.c_str(), 1);
        std::string text;
        try {
            loadZobrLibrary();
        } catch (QvError* e) {
            text = e->text().data();
            EXPECT_EQ(e->code(), 0x80000082ULL);
            EXPECT_EQ(e->severity(), 1);
            delete e;
        }
        if (c.error.empty()) {
            EXPECT_EQ(text, "");
            EXPECT_NE(libzobr_handle, nullptr);
            EXPECT_NE(zobr_func.zobr_restart, nullptr);
            EXPECT_NE(zobr_func.zobr_checkpoint, nullptr);
            // Fatal, because the next line calls through this pointer.
            ASSERT_NE(zobr_func.zobr_execute, nullptr);
            EXPECT_EQ(zobr_func.zobr_execute(nullptr), 0);
        } else {
            EXPECT_EQ(text.compare(0, c.error.size(), c.error), 0) << text;
            // The lookup stops at the first missing symbol, so after the failure on zobr_restart
            // this entry must still be null.
            EXPECT_EQ(zobr_func.zobr_checkpoint, nullptr) << "a later symbol was looked up";
        }
        // Runs after failed loads as well: closing must return 0 and leave a null handle in either
        // state, and a second close must be harmless.
        EXPECT_EQ(closeZobrLibrary(), 0);
        EXPECT_EQ(libzobr_handle, nullptr);
        EXPECT_EQ(closeZobrLibrary(), 0);   // nothing loaded
    }
    unsetenv("QV_TEST_ZOBR_LIBRARY");
}

TEST(ZobrLibrary, TheConfigurationComesFromTheEnvironment)
{
    const char* names[] = {"ZOBR_LOG_FILE", "ZOBR_LOG_PRIORITY", "ZOBR_ZOBRS_LOG", "ZOBR_KEL_LOG",
                           "KEL_LOG_PRIORITY", "ZOBR_FD_RESTORESTDIO0"};
    // Clears all six variables first, so settings in the caller's environment cannot reach the
    // null checks.
    for (const char* n : names)
        unsetenv(n);
    setenv("ZOBR_LOG_FILE", "/tmp/zobr.log", 1);
    setenv("KEL_LOG_PRIORITY", "7", 1);
    setenv("ZOBR_FD_RESTORESTDIO0", "strict", 1);
    _zobr_cfg_t cfg;
    // Starts non-null to show that setupZobrConfig itself writes null here, instead of leaving the
    // field as it was.
    cfg.reserved = "x";
    setupZobrConfig(&cfg);
    EXPECT_STREQ(cfg.log_file, "/tmp/zobr.log");
    EXPECT_EQ(cfg.log_priority, nullptr);
    EXPECT_EQ(cfg.zobrs_log, nullptr);
    EXPECT_EQ(cfg.kel_log, nullptr);
    EXPECT_STREQ(cfg.kel_log_priority, "7");
    EXPECT_EQ(cfg.reserved, nullptr);
    EXPECT_STREQ(cfg.fd_restore_stdio0, "strict");
    for (const char* n : names)
        unsetenv(n);
}

// The node list: the step's master entry first, then every node's machines with the first
// address of their usage; a machine without a usage record or without an address fails.
TEST(ZobrLibrary, TheNodeListOfTheFirstStep)
{
    struct Case {
        const char* label;
        std::vector<std::vector<std::string>> usages;   // per node: one machine, its addresses ("-": no record)
        std::string error;
    };
    const Case cases[] = {
        {"two nodes of one machine each", {{"10.9.0.2", "10.9.1.2"}, {"10.9.0.3"}}, ""},
        {"a machine without its usage record", {{"10.9.0.2"}, {"-"}},
         "NodeMachineUsage object for machine m2 does not exist.\n"},
        {"a usage record without an address", {{}, {"10.9.0.3"}},
         "NodeMachineUsage object for machine m1 does not exist.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The job is held by a counted reference, given back by rel_ref with the same tag at the
        // end of each case; nothing here deletes it directly.
        Job* job = new Job();
        job->get_ref("test");
        Step* step = new Step();
        step->step_id = "node1.7.0";
        step->trl_virtual_address = "10.9.0.1";
        job->addStep(step);
        int i = 0;
        for (const std::vector<std::string>& u : c.usages) {
            Node* node = new Node();
            // The node index counts from 0 and the machine name from 1: the first node has index 0
            // and machine m1.
            node->index = i++;
            Element* key = Element::allocate_string(("m" + std::to_string(i)).c_str());
            QvMachine* m = QvMachine::allocate(*key);
            Element::discard(key);
            ASSERT_NE(m, nullptr);
            NodeMachineUsage* usage = nullptr;
            // Three shapes come out of this: "-" leaves the record null, an empty list gives a
            // record with no address, and anything else a record with its addresses in the order
            // listed.
            if (u.empty() || u[0] != "-") {
                usage = new NodeMachineUsage();
                for (const std::string& a : u)
                    usage->addresses.insert(string(a.c_str()));
            }
            node->machines.associations.insert_last(
                new AttributedList<QvMachine, NodeMachineUsage>::AttributedAssociation(*m, usage));
            UiLink<Node>* nc = nullptr;
            step->nodes.insert_last(node, nc);
        }
        // The starting values matter: a failed call must leave both arrays null, which the else
        // branch below checks.
        int count = -1;
        char** names = nullptr;
        char** addresses = nullptr;
        std::string text;
        try {
            buildNodeList(job, &count, &names, &addresses);
        } catch (QvError* e) {
            text = e->text().data();
            EXPECT_EQ(e->code(), static_cast<unsigned long long>(D_ALWAYS | D_SEVERE));
            delete e;
        }
        EXPECT_EQ(text, c.error);
        if (c.error.empty()) {
            // One entry for the step plus one for each of the two machines. Fatal, since the loop
            // below indexes the arrays by count.
            ASSERT_EQ(count, 3);
            std::vector<std::string> got;
            for (int k = 0; k < count; k++) {
                // The caller owns the result: every string and both arrays are released with
                // delete[].
                got.push_back(std::string(names[k]) + " " + addresses[k]);
                delete[] names[k];
                delete[] addresses[k];
            }
            delete[] names;
            delete[] addresses;
            EXPECT_EQ(got, (std::vector<std::string>{"node1.7.0 10.9.0.1", "m1 10.9.0.2", "m2 10.9.0.3"}));
        } else {
            EXPECT_EQ(names, nullptr);
            EXPECT_EQ(addresses, nullptr);
        }
        job->rel_ref("test");
    }
    // A job without steps must throw before giving a list; returning normally is reported as a
    // failure.
    Job empty;
    try {
        int count = 0;
        char** names = nullptr;
        char** addresses = nullptr;
        buildNodeList(&empty, &count, &names, &addresses);
        ADD_FAILURE() << "a job without a step gave a list";
    } catch (QvError* e) {
        EXPECT_EQ(std::string(e->text().data()), "Unable to get Step object.\n");
        delete e;
    }
    // Drops the machines m1 and m2 allocated above, so they do not stay registered for later tests
    // in this process.
    QvMachine::clear_registry();
}

}  // namespace
