#include "core/debug_log_stack.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

TEST(DebugLogStackTest, FramesHaveAddressesAndModules) {
  const TVqCallStackLocationInfoArray stack = GetCallStackInfoArray();
  ASSERT_GT(stack.size(), 2u);
  bool some_named = false;
  for (const auto& frame : stack) {
    EXPECT_NE(frame.Address, 0u);
    EXPECT_FALSE(frame.ProcedureName.empty());
    some_named |= frame.ProcedureName != "Invalid proc location";
  }
  // The C library's start routine at the bottom is always exported.
  EXPECT_TRUE(some_named);
  EXPECT_EQ(GetCallStackInfoArray(1).size(), stack.size() - 1);
}

}  // namespace
}  // namespace vq
