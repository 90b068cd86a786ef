#include "core/memory_return.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace vq {
namespace {

constexpr size_t kMB = 1u << 20;

// The heap in use as a test sets it; every release is counted and leaves `after` in use.
struct FakeHeap {
  size_t in_use = 0;
  size_t after = 0;
  int releases = 0;
  TVqMemoryReturn Checker() {
    return TVqMemoryReturn([this] { return TVqHeapUse{in_use, 0}; },
                           [this] {
                             ++releases;
                             in_use = after;
                           });
  }
};

TEST(MemoryReturnTest, ReleasesOnlyWhenTheHeapInUseFellWellBelowItsPeak) {
  struct Step {
    size_t in_use_mb;
    size_t after_mb;  // in use after a release (the pools' idle blocks went)
    bool releases;
  };
  const std::vector<Step> steps = {
      {60, 0, false},    {40, 0, false},   // a small process: a third down, but only 20 MB
      {400, 0, false},   {380, 0, false},  // load grows; a few per cent down is no drop
      {320, 0, false},                     // a fifth down
      {290, 250, true},                    // more than a quarter and 32 MB: released
      {230, 0, false},                     // the peak starts again from what was left (250)
      {400, 0, false},   {290, 270, true}, // a new peak, and down again
      {20, 15, true},    {10, 0, false},   // every phone left; then only small swings
  };
  FakeHeap heap;
  TVqMemoryReturn check = heap.Checker();
  int expected_releases = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    heap.in_use = steps[i].in_use_mb * kMB;
    heap.after = steps[i].after_mb * kMB;
    EXPECT_EQ(check.Check(), steps[i].releases);
    expected_releases += steps[i].releases ? 1 : 0;
    EXPECT_EQ(heap.releases, expected_releases);
    if (steps[i].releases) {
      EXPECT_EQ(check.GetPeak(), heap.after);
    }
  }
}

// The thread checks once a period of the process clock, and only then.
TEST(MemoryReturnTest, TheThreadChecksOncePerPeriodOfTheClock) {
  ScopedManualClock clock;
  std::mutex lock;
  std::condition_variable changed;
  int reads = 0;
  auto read = [&] {
    std::lock_guard<std::mutex> g(lock);
    ++reads;
    changed.notify_all();
    return TVqHeapUse{};
  };
  auto wait_reads = [&](int n) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(30), [&] { return reads >= n; });
  };
  auto wait_asleep = [&] {
    for (int i = 0; i < 30000 && clock->WaiterCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return clock->WaiterCount() == 1;
  };
  TVqMemoryReturnThread thread(10000, TVqMemoryReturn(read, [] {}));
  ASSERT_TRUE(wait_asleep());
  clock->Advance(9999);
  ASSERT_TRUE(wait_asleep());
  {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(reads, 0);
  }
  clock->Advance(1);
  EXPECT_TRUE(wait_reads(1));
  ASSERT_TRUE(wait_asleep());
  clock->Advance(10000);
  EXPECT_TRUE(wait_reads(2));
}

}  // namespace
}  // namespace vq
