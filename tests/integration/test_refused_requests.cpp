// Refused requests leave nothing behind: JobArrived (34) bodies that carry contexts where the
// records expect a number, a key or a name are undecodable, and the real schedd frees every
// context it read for them. Its resident memory stays flat over a few hundred of them, and
// the leak checker of a sanitizer build, which the schedd runs on its normal stop, finds
// nothing.
#include <gtest/gtest.h>

#include <rpc/xdr.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "qvapi/net_framework.h"
#include "qvapi/records.h"
#include "qvapi/spec_codes.h"
#include "qvtest/cluster.h"
#include "qvtest/support.h"
#include "qvtest/wire_bytes.h"
#include "stream.h"

namespace {

const char* kRefusedLine = "JOB_ARRIVED: Cannot receive job from submit process.";
// The schedd's spool-only job field of the 64-bit cluster-file flags.
const int kClusterFileFlags = 22022;
const int kUnknownCode = 7777;

// A plain context holding one string of n bytes: what the body puts where a record expects
// a number, a key or a name.
void filler(qvtest::Wire& w, const std::string& text)
{
    w.i(QV_CONTEXT).i(QV_CONTEXT).i(1).selem(text.c_str()).i(-1);
}

// The body of one refused JobArrived: a job whose schedd field, named record, step list
// (owner flag, locate flag, unknown attribute, list mode, key) and step machine list (locate
// flag, list mode, unknown attribute, key) each carry a context. The machine key matches no
// machine, which makes the whole job undecodable.
std::vector<unsigned char> refusedJob(const std::string& text)
{
    qvtest::Wire w;
    w.i(QV_CONTEXT).i(QV_SUBTYPE_JOB);
    w.i(kClusterFileFlags);
    filler(w, text);
    w.i(kUnknownCode).i(QV_CONTEXT).i(QV_SUBTYPE_MCLUSTER).i(QV_MCLUSTER_NAME_CODE);
    filler(w, text);
    w.i(-1);
    w.i(QV_JOB_STEPS).i(QV_CONTEXT).i(QV_CONTEXT);
    for (int code : {int(QV_LIST_OWNS_ELEMENTS), int(QV_LIST_LOCATE_ON_DECODE), kUnknownCode, int(QV_LIST_MODE)}) {
        w.i(code);
        filler(w, text);
    }
    w.i(QV_LIST_ITEMS);
    filler(w, text);   // the step's key
    w.i(QV_CONTEXT).i(QV_SUBTYPE_STEP);
    w.i(QV_STEP_MACHINE_LIST).i(QV_CONTEXT).i(QV_CONTEXT);
    for (int code : {int(QV_ALIST_LOCATE_ON_DECODE), int(QV_ALIST_MODE), kUnknownCode}) {
        w.i(code);
        filler(w, text);
    }
    w.i(QV_ALIST_ITEMS);
    filler(w, text);   // a machine key that is no machine name
    // The stream would go on with the machine; the schedd stops reading here.
    return w.b;
}

long residentKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

class RefusedRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_SKIP_UNLESS_LOCAL_CLUSTER();
        // A sanitizer build keeps freed memory aside for a while (its quarantine), which
        // would read as growth: the schedd of this test reuses it at once.
        const char* asan = getenv("ASAN_OPTIONS");
        std::string opts = asan != nullptr ? asan : "";
        setenv("ASAN_OPTIONS", (opts + (opts.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
        qvtest::ClusterOptions co;
        co.localConfig = "SCHEDD_DEBUG = D_ALWAYS\n";
        std::string why;
        ASSERT_TRUE(cluster_.prepare(co, &why)) << why;
        ASSERT_TRUE(cluster_.startNegotiator(&why)) << why;
        ASSERT_TRUE(cluster_.startSchedd(&why, 1)) << why;
        ASSERT_TRUE(qvtest::waitFor([&] { return qvtest::canConnect(cluster_.address(), cluster_.streamPort()); }))
            << qvtest::tailFile(cluster_.scheddLog());
    }

    // Sends one refused JobArrived on a connection of its own and closes it.
    bool sendRefused(const std::vector<unsigned char>& body)
    {
        QvSenderIdentity id;
        id.kind = 1;
        id.machine = "node1";
        id.source_addr = cluster_.address().c_str();
        QvConnection c;
        if (!c.connectTcp(cluster_.address().c_str(), cluster_.streamPort(),
                          QvReceiver{"node1", PEER_KIND_SCHEDD}, 5, id))
            return false;
        QvStream& s = *c.stream();
        if (!c.writeHeader(34, 0x12000022u))
            return false;
        std::vector<unsigned char> bytes = body;
        return xdr_opaque(s.xdr(), reinterpret_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size())) &&
               s.endofrecord(1);
    }

    // Sends n refused requests, ten at a time (so that the memory of requests in flight
    // stays small), and waits until the schedd has refused all of them.
    void refuse(int n, const std::vector<unsigned char>& body)
    {
        int done = qvtest::countInFile(cluster_.scheddLog(), kRefusedLine);
        for (int i = 0; i < n; i += 10) {
            int batch = n - i < 10 ? n - i : 10;
            for (int k = 0; k < batch; k++)
                ASSERT_TRUE(sendRefused(body)) << "request " << i + k;
            done += batch;
            ASSERT_TRUE(qvtest::waitForLog(cluster_.scheddLog(), kRefusedLine, done, std::chrono::seconds(60)))
                << qvtest::tailFile(cluster_.scheddLog());
        }
    }

    qvtest::LocalCluster cluster_{"refused"};
};

TEST_F(RefusedRequests, ContextsOfAnUndecodableJobAreFreed)
{
    // Eleven contexts of 32 KiB a request: a schedd that kept them would grow by more than
    // 100 MiB over 300 requests.
    const std::vector<unsigned char> body = refusedJob(std::string(32 * 1024, 'x'));
    refuse(30, body);   // the allocator's own warm-up
    pid_t pid = cluster_.schedd().pid();
    long before = residentKb(pid);
    ASSERT_GT(before, 0);
    refuse(300, body);
    long after = residentKb(pid);
    EXPECT_LT(after - before, 24 * 1024) << "resident " << before << " kB before, " << after << " kB after";

    // The leak checker runs on the normal stop (a report fails the test through the process
    // fixture as well).
    cluster_.stopSchedd();
    EXPECT_EQ(cluster_.schedd().stderrText().find("LeakSanitizer"), std::string::npos)
        << cluster_.schedd().stderrText().substr(0, 4000);
}

}  // namespace
