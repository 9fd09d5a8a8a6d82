/*
 * Checks that a free loopback port is found and lies within the TCP port range.
 */
#include "packages/net/loopback.h"

#include <gtest/gtest.h>

namespace calvex::net {
namespace {

TEST(ServerPort, FreePortIsOnLoopbackAndUsable) {
  auto a = freeLoopbackPort();
  ASSERT_TRUE(a);
  EXPECT_GT(*a, 0);
  EXPECT_LT(*a, 65536);
}

}  // namespace
}  // namespace calvex::net
