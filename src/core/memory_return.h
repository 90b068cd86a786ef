// Giving memory back to the system once the load drops. Under load the heap and the pools keep
// what a frame or a watch freed, so the next one finds it without a page fault; once the load
// has gone that memory would stay resident for nothing. A periodic check reads the heap and,
// when what is in use has fallen well below its peak, releases the pools' idle objects and
// hands the heap's free pages back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/pool.h"

namespace vq {

struct TVqHeapUse {
  size_t in_use = 0;  // handed out (the pools' kept blocks among them)
  size_t free = 0;    // free in the heap, resident or not
  size_t resident = 0;  // the whole process's resident memory
};

// The process heap's figures (glibc's; zeros where the allocator gives none) and the process's
// resident memory.
TVqHeapUse ReadHeapUse() noexcept;
// Hands the heap's free pages back to the system (malloc_trim where there is one).
void TrimHeap() noexcept;
// The pool's ReleaseIdle when it is one of ours; 0 otherwise.
size_t ReleaseIdle(const IVqInterfacePoolPtr& pool) noexcept;
// The pool's ReleaseStale when it is one of ours; 0 otherwise.
size_t ReleaseStale(const IVqInterfacePoolPtr& pool) noexcept;

// When to release: the heap in use has dropped by a quarter of its peak since the last
// release, and by at least kMinDrop (a small process's ups and downs are not worth it). The
// peak then starts again from what is left. A release while a load is still leaving misses what
// is freed after it: the next check releases again, and so on for as long as a release gives
// back at least kMinGain of resident memory. Not thread-safe: one checker.
class TVqMemoryReturn {
 public:
  static constexpr size_t kMinDrop = 32u << 20;
  static constexpr size_t kMinGain = 8u << 20;

  // read gives the heap's figures; release frees the idle memory (pools, then the heap);
  // stale, when given, runs first at every check and frees what the pools kept idle since the
  // one before (the pools may keep a burst far larger than a release's drop would notice).
  TVqMemoryReturn(std::function<TVqHeapUse()> read, std::function<void()> release,
                  std::function<void()> stale = nullptr)
      : FRead(std::move(read)), FRelease(std::move(release)), FStale(std::move(stale)) {}
  // One check; true when it released.
  bool Check();
  size_t GetPeak() const { return FPeak; }
  // The resident memory before and after the last release.
  size_t GetResidentBefore() const { return FResidentBefore; }
  size_t GetResidentAfter() const { return FResidentAfter; }

 private:
  std::function<TVqHeapUse()> FRead;
  std::function<void()> FRelease;
  std::function<void()> FStale;
  size_t FPeak = 0;
  bool FFollowUp = false;
  size_t FResidentBefore = 0;
  size_t FResidentAfter = 0;
};

// Runs a TVqMemoryReturn's check every period_ms of the process clock on a thread of its own,
// until destroyed (the destructor wakes and joins it). A release is logged with the figures.
class TVqMemoryReturnThread {
 public:
  TVqMemoryReturnThread(uint64_t period_ms, TVqMemoryReturn check);
  ~TVqMemoryReturnThread();
  TVqMemoryReturnThread(const TVqMemoryReturnThread&) = delete;
  TVqMemoryReturnThread& operator=(const TVqMemoryReturnThread&) = delete;

 private:
  void Run();

  const uint64_t FPeriodMs;
  TVqMemoryReturn FCheck;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStopping = false;
  std::thread FThread;
};

}  // namespace vq
