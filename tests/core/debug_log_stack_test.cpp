#include "core/debug_log_stack.h"

#include <gtest/gtest.h>

#include <regex>

#include "data/vq_data.h"

namespace vq {
namespace {

TEST(DebugLogStackTest, StackDocumentHasTimeThreadAndFrames) {
  const TVqCallStackLocationInfoArray stack = GetCallStackInfoArray();
  ASSERT_GT(stack.size(), 2u);
  for (const auto& frame : stack) EXPECT_NE(frame.Address, 0u);
  // The test runner's own routines are exported from the shared gtest library or named.
  bool some_named = false;
  for (const auto& frame : stack) some_named |= frame.ProcedureName != "Invalid proc location";
  EXPECT_TRUE(some_named);

  IVqDataPtr doc = DumpSimpleCallStackToVqData();
  ASSERT_GT(doc->GetCount(), 2);
  EXPECT_EQ(doc->GetName(0), "Time|TID|TName");
  EXPECT_TRUE(std::regex_match(doc->ReadText(0), std::regex(R"(\d\d:\d\d:\d\d\.\d{3}\|\[\d+\]\|Main)")))
      << doc->ReadText(0);
  EXPECT_EQ(doc->GetName(1), "1");
  const std::regex frame(R"(\[[0-9a-f]+\] .* \(ln: 0\) \{ofpn: -?\d+\} \[ofln: 0\]|Invalid proc location)");
  for (int i = 1; i < doc->GetCount(); ++i) {
    EXPECT_TRUE(std::regex_match(doc->ReadText(i), frame)) << doc->ReadText(i);
  }
}

}  // namespace
}  // namespace vq
