// A per-thread object that code running while its thread ends can still ask for. The C++
// runtime destroys thread-locals when their thread ends, and on the main thread before the
// program's static destructors and exit handlers run; a destructor that logs from then on (a
// stopping service's "stopped" line, a thread-local whose destructor reports) would reach a
// dead object. Here Get() gives nullptr once the object is gone, so the caller builds in a
// local one instead.
#pragma once

namespace vq {

// Tag tells apart two users of the same T.
template <typename T, typename Tag = T>
class TVqThreadLocalOrGone {
 public:
  // The calling thread's object (made on first use), or nullptr once it has been destroyed.
  static T* Get() noexcept(noexcept(T())) {
    if (gone_) return nullptr;
    thread_local Holder holder;
    return &holder.value;
  }

 private:
  struct Holder {
    T value;
    // Set before value's members go, so a call made while they are being destroyed sees it.
    ~Holder() { gone_ = true; }
  };
  // Trivially destructible: readable up to the thread's very end.
  static inline thread_local bool gone_ = false;
};

}  // namespace vq
