/*
 * Measures heap and resident memory, decides when a fall in use merits a release, and repeats that
 * decision on a timer thread. A check frees stale pool memory first, then reads the heap, compares
 * it with the remembered peak and, when due, releases and reads again. The peak and the follow-up
 * flag carry over from one check to the next.
 */
#include "core/memory_return.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "core/clock.h"
#include "core/debug_log.h"

namespace vq {

TVqHeapUse ReadHeapUse() noexcept {
  TVqHeapUse use;
#ifdef __GLIBC__
  const struct mallinfo2 info = mallinfo2();
  // Blocks that malloc maps directly are counted apart from the arena's, hence the sum.
  use.in_use = info.uordblks + info.hblkhd;
  use.free = info.fordblks;
#endif
  // statm's second field: resident pages.
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long long size = 0, pages = 0;
    if (std::fscanf(f, "%llu %llu", &size, &pages) == 2) use.resident = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::fclose(f);
  }
  return use;
}

void TrimHeap() noexcept {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

namespace {

// The pool's release when it is one of ours; 0 otherwise.
size_t ReleaseOurs(const IVqInterfacePoolPtr& pool, size_t (TVqInterfacePool::*release)() noexcept) noexcept {
  // A null pool or one of another type casts to nullptr and counts as 0.
  auto* ours = dynamic_cast<TVqInterfacePool*>(pool.get());
  return ours != nullptr ? (ours->*release)() : 0;
}

}  // namespace

size_t ReleaseIdle(const IVqInterfacePoolPtr& pool) noexcept {
  return ReleaseOurs(pool, &TVqInterfacePool::ReleaseIdle);
}

size_t ReleaseStale(const IVqInterfacePoolPtr& pool) noexcept {
  return ReleaseOurs(pool, &TVqInterfacePool::ReleaseStale);
}

bool TVqMemoryReturn::Check() {
  if (FStale) FStale();
  const TVqHeapUse before = FRead();
  FPeak = std::max(FPeak, before.in_use);
  const size_t drop = FPeak - before.in_use;
  // With a peak of 200 MB, a fall to 160 MB passes kMinDrop but not the quarter (50 MB); a fall to
  // 150 MB releases. A pending follow-up skips both tests.
  if (!FFollowUp && (drop < kMinDrop || drop < FPeak / 4)) return false;
  FRelease();
  const TVqHeapUse after = FRead();
  FPeak = after.in_use;
  FResidentBefore = before.resident;
  FResidentAfter = after.resident;
  // Adding on the right avoids an unsigned wrap when resident memory grew during the release.
  FFollowUp = before.resident >= after.resident + kMinGain;
  return true;
}

// FThread is declared last, so everything Run uses is built before the thread starts.
TVqMemoryReturnThread::TVqMemoryReturnThread(uint64_t period_ms, TVqMemoryReturn check)
    : FPeriodMs(std::max<uint64_t>(period_ms, 1)), FCheck(std::move(check)), FThread([this] { Run(); }) {}

TVqMemoryReturnThread::~TVqMemoryReturnThread() {
  {
    std::lock_guard<std::mutex> g(FLock);
    // Set under the lock so Run cannot miss the wake-up between testing the flag and going to
    // sleep.
    FStopping = true;
  }
  FWake.notify_all();
  FThread.join();
}

void TVqMemoryReturnThread::Run() {
  SetCurrentThreadName("memory return");
  std::unique_lock<std::mutex> g(FLock);
  for (;;) {
    if (Clock().WaitFor(FWake, g, FPeriodMs, [this] { return FStopping; })) return;
    // The check runs unlocked, so the destructor can set the flag meanwhile; its join still waits
    // for a running check to end.
    g.unlock();
    try {
      const size_t peak = FCheck.GetPeak();
      if (FCheck.Check()) {
        DebugPrintFmt("Memory: idle pool memory released and the heap trimmed (heap in use: %zu MB at its peak, "
                      "%zu MB now; resident: %zu MB before, %zu MB after)",
                      peak >> 20, FCheck.GetPeak() >> 20, FCheck.GetResidentBefore() >> 20,
                      FCheck.GetResidentAfter() >> 20);
      }
    } catch (const std::exception& e) {
      DebugPrintFmt("Memory: the check failed (%s)", e.what());
    }
    g.lock();
  }
}

}  // namespace vq
