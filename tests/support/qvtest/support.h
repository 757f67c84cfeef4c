// Everything integration tests use: temporary trees, a private munged, child processes,
// bounded polls and log searches, loopback ranges, configuration templates, visible skips.
//
// A cluster fixture, typically in SetUpTestSuite or SetUp:
//   QV_SKIP_UNLESS_MUNGED();
//   qvtest::TempTree tree("cluster");                     // top of the machines' files
//   qvtest::MungeFixture munge;                           // its own munged, MUNGE_SOCKET set
//   ASSERT_TRUE(munge.start(tree.sub("munge"))) << munge.error();
//   qvtest::LoopbackRange net;                            // 127.F.0.0/16 for this fixture
//   qvtest::Substitutions v = {{"TOP", tree.path()}, {"ADDR1", net.address(1)},
//                              {"MUNGE_SOCKET", munge.socket()}, {"BIN", QV_TEST_BIN_DIR}, ...};
//   ASSERT_TRUE(qvtest::writeConfigFromTemplate(qvtest::fixturePath("config/admin.one"),
//                                               tree.sub("etc/admin"), v, true, &err)) << err;
//   qvtest::LaunchOptions o;
//   o.argv = {qvtest::binPath("Quorv_master"), ...};
//   o.env = {{"QUORV_HOSTNAME", "m1"}, {"QUORV_CONFIG", tree.sub("etc/Quorv_config")},
//            {"MUNGE_SOCKET", munge.socket()}};
//   o.stdoutPath = o.stderrPath = tree.sub("m1.out");
//   qvtest::ChildProcess master;
//   ASSERT_TRUE(master.start(o)) << master.error();
//   ASSERT_TRUE(qvtest::waitForLog(tree.sub("var/m1/log/MasterLog"), "started"))
//       << master.describe();
// Tests that need another identity: QV_SKIP_UNLESS_TEST_USER(), then o.asTestUser = true
// or qvtest::runAsTestUser(fn, out). Members are destroyed in reverse order: declare the
// children after the munged and the tree, so programs stop first.
#ifndef QVTEST_SUPPORT_H
#define QVTEST_SUPPORT_H

#include "qvtest/child_process.h"
#include "qvtest/config_writer.h"
#include "qvtest/loopback.h"
#include "qvtest/munge_fixture.h"
#include "qvtest/skip.h"
#include "qvtest/temp_tree.h"
#include "qvtest/wait.h"

#endif
