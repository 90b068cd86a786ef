// The largest single heap allocation made while a probe is armed, so a test can show that a
// refused input was refused before its declared size was allocated. Under a sanitizer the probe
// listens through the sanitizer's malloc hook; otherwise through a replaced global operator new
// (define VQ_ALLOCATION_PROBE_DEFINE_NEW in exactly one file of the test program).
//
// Threading: arm it on one thread; allocations of other threads while armed count too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "core/sanitizers.h"

#if defined(VQ_ADDRESS_SANITIZER) || defined(VQ_THREAD_SANITIZER)
#include <sanitizer/allocator_interface.h>
#define VQ_ALLOCATION_PROBE_HOOKED 1
#endif

namespace vq::testing {

inline std::atomic<bool> g_allocation_probe_armed{false};
inline std::atomic<size_t> g_allocation_probe_largest{0};

inline void NoteAllocation(size_t size) {
  if (!g_allocation_probe_armed.load(std::memory_order_relaxed)) return;
  size_t seen = g_allocation_probe_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_allocation_probe_largest.compare_exchange_weak(seen, size)) {
  }
}

// Armed for its lifetime; Largest() is the largest allocation seen since it was made.
class AllocationProbe {
 public:
  AllocationProbe() {
#ifdef VQ_ALLOCATION_PROBE_HOOKED
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks([](const volatile void*, size_t size) { NoteAllocation(size); },
                                                [](const volatile void*) {});
      return true;
    }();
    (void)installed;
#endif
    g_allocation_probe_largest = 0;
    g_allocation_probe_armed = true;
  }
  ~AllocationProbe() { g_allocation_probe_armed = false; }
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  size_t Largest() const { return g_allocation_probe_largest.load(); }
};

}  // namespace vq::testing

#if defined(VQ_ALLOCATION_PROBE_DEFINE_NEW) && !defined(VQ_ALLOCATION_PROBE_HOOKED)
// GCC sees the replaced delete free what the replaced new took from malloc: that is the pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  vq::testing::NoteAllocation(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif
