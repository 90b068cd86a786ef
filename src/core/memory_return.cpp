#include "core/memory_return.h"

#include <algorithm>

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
  use.in_use = info.uordblks + info.hblkhd;
  use.free = info.fordblks;
#endif
  return use;
}

void TrimHeap() noexcept {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

size_t ReleaseIdle(const IVqInterfacePoolPtr& pool) noexcept {
  auto* ours = dynamic_cast<TVqInterfacePool*>(pool.get());
  return ours != nullptr ? ours->ReleaseIdle() : 0;
}

bool TVqMemoryReturn::Check() {
  const size_t in_use = FRead().in_use;
  FPeak = std::max(FPeak, in_use);
  const size_t drop = FPeak - in_use;
  if (drop < kMinDrop || drop < FPeak / 4) return false;
  FRelease();
  FPeak = FRead().in_use;
  return true;
}

TVqMemoryReturnThread::TVqMemoryReturnThread(uint64_t period_ms, TVqMemoryReturn check)
    : FPeriodMs(std::max<uint64_t>(period_ms, 1)), FCheck(std::move(check)), FThread([this] { Run(); }) {}

TVqMemoryReturnThread::~TVqMemoryReturnThread() {
  {
    std::lock_guard<std::mutex> g(FLock);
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
    g.unlock();
    try {
      const size_t peak = FCheck.GetPeak();
      if (FCheck.Check()) {
        DebugPrintFmt("Memory: the heap in use fell from its peak of %zu MB; idle pool memory released and the "
                      "heap trimmed, %zu MB in use now",
                      peak >> 20, FCheck.GetPeak() >> 20);
      }
    } catch (const std::exception& e) {
      DebugPrintFmt("Memory: the check failed (%s)", e.what());
    }
    g.lock();
  }
}

}  // namespace vq
