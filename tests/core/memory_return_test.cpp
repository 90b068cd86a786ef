#include "core/memory_return.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/sanitizers.h"

namespace vq {
namespace {

constexpr size_t kMB = 1u << 20;

// The heap in use and the resident memory as a test sets them; every release is counted and
// leaves `after` in use and `resident_after` resident.
struct FakeHeap {
  size_t in_use = 0;
  size_t after = 0;
  size_t resident = 0;
  size_t resident_after = 0;
  int releases = 0;
  TVqMemoryReturn Checker() {
    return TVqMemoryReturn([this] { return TVqHeapUse{in_use, 0, resident}; },
                           [this] {
                             ++releases;
                             in_use = after;
                             resident = resident_after;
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

// Phones that are still leaving while the heap is trimmed free their memory after it: it stays
// resident though the heap in use no longer falls. Each release that gave back memory is
// followed by another at the next check, until one gives back less than kMinGain.
TEST(MemoryReturnTest, ReleasesAgainWhileAReleaseStillGivesBackMemory) {
  struct Step {
    size_t in_use_mb, resident_mb;
    size_t after_mb, resident_after_mb;  // after a release
    bool releases;
  };
  const std::vector<Step> steps = {
      {1200, 1270, 0, 0, false},
      {600, 900, 45, 356, true},  // most phones gone: a release gives back 544 MB
      {18, 346, 18, 153, true},   // the last ones freed theirs after it: released again
      {18, 153, 18, 150, true},   // and once more, which gives back only 3 MB
      {18, 153, 0, 0, false},     // so the follow-ups end
      {20, 160, 0, 0, false},
  };
  FakeHeap heap;
  TVqMemoryReturn check = heap.Checker();
  int expected_releases = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    heap.in_use = steps[i].in_use_mb * kMB;
    heap.resident = steps[i].resident_mb * kMB;
    heap.after = steps[i].after_mb * kMB;
    heap.resident_after = steps[i].resident_after_mb * kMB;
    EXPECT_EQ(check.Check(), steps[i].releases);
    expected_releases += steps[i].releases ? 1 : 0;
    EXPECT_EQ(heap.releases, expected_releases);
    if (steps[i].releases) {
      EXPECT_EQ(check.GetResidentBefore(), steps[i].resident_mb * kMB);
      EXPECT_EQ(check.GetResidentAfter(), steps[i].resident_after_mb * kMB);
    }
  }
}

// The pools may keep a whole key frame's burst idle, so phones that leave need not lower the
// heap in use at all. The stale release runs at every check before the heap is read: what it
// frees (all a period kept idle) counts toward the drop that starts a release.
TEST(MemoryReturnTest, EachCheckFirstFreesWhatThePoolsKeptIdleThroughAPeriod) {
  struct Step {
    size_t in_use_mb;
    size_t stale_mb;  // what the stale release frees at this check
    bool releases;
  };
  const std::vector<Step> steps = {
      {400, 0, false},  // phones watching; the pools' bursts are taken again every period
      {400, 0, false},  // the phones left: their frames went idle into the pools
      {400, 300, true}, // idle through a whole period: freed, and the heap is trimmed
  };
  FakeHeap heap;
  int stale_calls = 0;
  size_t stale_mb = 0;
  TVqMemoryReturn check([&] { return TVqHeapUse{heap.in_use, 0, heap.resident}; }, [&] { ++heap.releases; },
                        [&] {
                          ++stale_calls;
                          heap.in_use -= stale_mb * kMB;
                        });
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    heap.in_use = steps[i].in_use_mb * kMB;
    stale_mb = steps[i].stale_mb;
    EXPECT_EQ(check.Check(), steps[i].releases);
    EXPECT_EQ(stale_calls, static_cast<int>(i) + 1);
  }
}

// The process's own figures are read: something is in use and resident.
TEST(MemoryReturnTest, ReadsTheProcessHeapAndResidentMemory) {
  std::vector<char> block(8 << 20, 1);
  const TVqHeapUse use = ReadHeapUse();
#if !defined(VQ_ADDRESS_SANITIZER) && !defined(VQ_THREAD_SANITIZER)
  // A sanitizer's allocator gives glibc's heap figures nothing to count.
  EXPECT_GE(use.in_use, block.size());
#endif
  EXPECT_GE(use.resident, block.size());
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
