// The system's byte array: frame payloads, random bytes, raw document contents. New bytes are
// left uninitialised, because every producer (a socket read, the random source) fills them
// right away and zeroing them first would only cost time on every frame.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vq {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using TBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

}  // namespace vq
