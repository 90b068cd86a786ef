// Call-site stacks of the lock diagnostics: one entry per code address, resolved once and then
// shared, also when many threads ask for the same address at once; no address, no entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "core/sync/call_site.h"

namespace vq {
namespace {

TEST(CallSite, NoAddressGivesTheSharedEmptyStack) {
  const TVqCallStackPtr none = CallSiteStack(nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(none, EmptyCallStack());
}

TEST(CallSite, EachAddressResolvesToOneSharedEntryAcrossThreads) {
  // Addresses inside this test program's code, one apart: each its own entry.
  const auto* base = reinterpret_cast<const uint8_t*>(&CallSiteStack);
  const std::vector<const void*> addresses = {base + 1, base + 2, base + 3};
  constexpr int kThreads = 8;
  std::vector<std::vector<TVqCallStackPtr>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (const void* a : addresses) seen[size_t(t)].push_back(CallSiteStack(a));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<const TVqCallStackLocationInfoArray*> distinct;
  for (const auto& per_thread : seen) {
    ASSERT_EQ(per_thread.size(), 50 * addresses.size());
    for (size_t i = 0; i < per_thread.size(); ++i) {
      const TVqCallStackPtr& stack = per_thread[i];
      ASSERT_EQ(stack->size(), 1u);
      EXPECT_EQ((*stack)[0].Address, reinterpret_cast<uintptr_t>(addresses[i % addresses.size()]));
      EXPECT_FALSE((*stack)[0].ProcedureName.empty());
      EXPECT_EQ(stack, CallSiteStack(addresses[i % addresses.size()]));  // the cached one
      distinct.insert(stack.get());
    }
  }
  EXPECT_EQ(distinct.size(), addresses.size());
}

}  // namespace
}  // namespace vq
