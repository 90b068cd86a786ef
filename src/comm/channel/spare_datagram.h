// The one datagram object a link's reader keeps and fills anew for each datagram: a video link
// takes a datagram a frame, and a new object each time cost a heap block. Reader thread only.
#pragma once

#include <atomic>
#include <memory>

namespace vq {

// T has a default constructor and Clear(), which lets go of what the last datagram held.
template <class T>
class TVqSpareDatagram {
 public:
  // The spare, or a new one while the spare is in use: taken out so that a datagram read inside
  // the handler of this one (a request from it waits on the reader) makes its own.
  std::shared_ptr<T> Take() {
    std::shared_ptr<T> taken = std::move(spare_);
    return taken ? taken : std::make_shared<T>();
  }

  // After the handler: one that a handler kept (a queue of notices) is left to it; otherwise it
  // is cleared and serves the next datagram.
  void GiveBack(std::shared_ptr<T>&& used) {
    if (used.use_count() != 1) return;
    // Pairs with the release of a keeper on another thread that let it go just now.
    std::atomic_thread_fence(std::memory_order_acquire);
    used->Clear();
    spare_ = std::move(used);
  }

 private:
  std::shared_ptr<T> spare_;
};

}  // namespace vq
