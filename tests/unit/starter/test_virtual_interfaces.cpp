// Mounting a step's virtual address with the interface-configuration program (the zobr-ifcfg
// stand-in of the test build) and taking the interface down, as root, each case in a forked
// child with a network namespace of its own (the interfaces go with it).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"
#include "qvapi/paths.h"
#include "qvtest/capture_printer.h"
#include "qvtest/temp_tree.h"
#include "virtual_interfaces.h"

namespace {

// Runs the command through the shell, so pipes work, and returns its standard output. The exit
// status from pclose is dropped, and a failed popen gives an empty string, so callers judge a
// command by its text alone.
std::string shell(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

class VirtualInterfaces : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp also keeps the test body from running, so the cases below may rely on
    // being root and on the program being there.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "interfaces need root";
        if (access(QV_PATH_ZOBR_IFCFG, X_OK) != 0)
            GTEST_SKIP() << "no " << QV_PATH_ZOBR_IFCFG;
    }

    // Runs body in a child in a new network namespace with its log captured; what the body
    // reports, then "log:" and the log.
    std::string inOwnNetwork(const std::function<std::string()>& body)
    {
        // Chosen before the fork, so parent and child agree on the path. The file is the only way
        // the child's text gets back.
        std::string file = tree_.sub("report.txt");
        pid_t pid = fork();
        if (pid == 0) {
            // Called after the fork, so only the child changes its namespace and the test process
            // keeps its own network.
            if (unshare(CLONE_NEWNET) != 0)
                _exit(2);
            // D_CKPT has to be in the mask, because the cases look for CKPT lines in the log.
            // Nothing is freed here, since the child ends with _exit.
            auto* cap = new qvtest::CapturePrinter;
            Printer::setDefPrinter(new Printer(cap, D_ALWAYS | D_CKPT));
            std::string text = body();
            text += "log:\n" + cap->text();
            FILE* f = fopen(file.c_str(), "w");
            // Closing is checked too, because buffered data may fail to reach the file only at
            // that point.
            if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
                _exit(3);
            // Unlike exit or a return, _exit runs no destructors or exit handlers, so the child
            // neither tears down its copy of the fixture nor goes on with the remaining tests.
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        // The raw wait status is printed on failure: exit code 2 (no namespace) shows as 512, 3
        // (report not written) as 768.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return qvtest::readFile(file);
    }

    // Turns both outcomes into text that can be searched. vip_mount fills in name on success and
    // throws a QvError pointer on failure, which the catcher must delete after copying its text.
    // The error text brings its own newline, so only the success branch adds one.
    static std::string mount(const std::string& physnet, const std::string& address, const std::string& mask)
    {
        string name;
        try {
            vip_mount("Quorv_starter", "node1", string(physnet.c_str()), string(address.c_str()),
                      string(mask.c_str()), name);
        } catch (QvError* e) {
            std::string t = std::string("error: ") + e->text().data();
            delete e;
            return t;
        }
        return std::string("mounted ") + name.data() + "\n";
    }

    qvtest::TempTree tree_{"vip"};
};

TEST_F(VirtualInterfaces, MountAndUnmount)
{
    std::string text = inOwnNetwork([] {
        // Set in the child only. The mount is still expected to succeed: a non-zero exit status of
        // the program is logged, while the name it printed decides.
        setenv("QV_ZOBR_IFCFG_EXIT", "3", 1);
        std::string out = mount("physnet0", "10.9.0.5", "255.255.255.0");
        out += "addr: " + shell("ip -o addr show dev qvvip0");
        out += "unmount " + std::to_string(vip_unmount(string("qvvip0"))) + "\n";
        out += "link: " + shell("ip -o link show dev qvvip0");
        return out;
    });
    EXPECT_NE(text.find("mounted qvvip0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("CKPT: Invoking \"" QV_PATH_ZOBR_IFCFG " physnet0 10.9.0.5 255.255.255.0 " QV_PATH_KEL_IVP_LOCK
                        "\"."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("CKPT: Read \"qvvip0\" from zobr-ifcfg."), std::string::npos) << text;
    EXPECT_NE(text.find("CKPT: zobr-ifcfg exited with rc=3."), std::string::npos) << text;
    EXPECT_NE(text.find("inet 10.9.0.5/24"), std::string::npos) << text;
    EXPECT_NE(text.find("unmount 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("CKPT: removeVirtualInterface successfully unmounted qvvip0."), std::string::npos) << text;
    // Searching from the last query onwards keeps the earlier address output from satisfying the
    // state checks.
    std::string link = text.substr(text.find("link: "));
    EXPECT_NE(link.find("state DOWN"), std::string::npos) << link;
    // The comma matters: it matches the flag in a list like <BROADCAST,UP> but not the tail of
    // LOWER_UP.
    EXPECT_EQ(link.find(",UP"), std::string::npos) << link;
}

// No answer, or arguments that are not simple: 2512-946 and no interface.
TEST_F(VirtualInterfaces, RefusedMounts)
{
    const std::string refused = "error: Quorv_starter: 2512-946 Unable to create interface for virtual address ";
    struct Case {
        const char* label;
        const char* physnet;
        const char* address;
        const char* mask;
        bool silent;   // the program prints nothing
        bool runs;     // the program is started
    };
    const Case cases[] = {
        {"no answer", "physnet0", "10.9.0.5", "255.255.255.0", true, true},
        {"a network name with a blank", "phys net", "10.9.0.5", "255.255.255.0", false, false},
        {"an address that is a command", "physnet0", "10.9.0.5;reboot", "255.255.255.0", false, false},
        {"a netmask that is no address", "physnet0", "10.9.0.5", "-24", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a fresh child, so the silent mode set for one does not carry over to the
        // next.
        std::string text = inOwnNetwork([&] {
            if (c.silent)
                setenv("QV_ZOBR_IFCFG_MODE", "silent", 1);
            std::string out = mount(c.physnet, c.address, c.mask);
            // With no match grep -c still prints 0, and its non-zero exit status is ignored by
            // shell().
            return out + "links: " + shell("ip -o link show | grep -c qvvip");
        });
        EXPECT_NE(text.find(refused + c.address + " on node1.\n"), std::string::npos) << text;
        EXPECT_NE(text.find("links: 0\n"), std::string::npos) << text;
        // Checked in both directions: the silent program must have been started, while bad
        // arguments must be refused before any command is run.
        EXPECT_EQ(text.find("CKPT: Invoking") != std::string::npos, c.runs) << text;
    }
    // A name that is no interface name is not handed to a command.
    std::string text = inOwnNetwork([] { return "unmount " + std::to_string(vip_unmount(string("-x"))) + "\n"; });
    EXPECT_NE(text.find("unmount 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("CKPT: removeVirtualInterface failed to unmounted -x."), std::string::npos) << text;
}

}  // namespace
