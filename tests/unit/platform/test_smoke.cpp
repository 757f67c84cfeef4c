/*
 * Pins the protocol level from the build header at 194.
 */
#include <gtest/gtest.h>
#include "qv_build_info.h"

TEST(BuildInfo, ProtocolLevel) { EXPECT_EQ(QV_PROTOCOL_LEVEL, 194); }
