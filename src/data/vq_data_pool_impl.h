// The document pool classes behind vq_data_pool.h. Internal to src/data.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "data/vq_data_pool.h"

namespace vq {

class TVqData;

// A short spin lock for the idle lists: held for one push or pop only.
class SpinLock {
 public:
  void lock() noexcept {
    while (flag_.test_and_set(std::memory_order_acquire)) {
      while (flag_.test(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};
using SpinGuard = std::lock_guard<SpinLock>;

class TVqDataPool final : public IVqDataPool, public std::enable_shared_from_this<TVqDataPool> {
 public:
  explicit TVqDataPool(int max_capacity);
  ~TVqDataPool() override;

  IVqDataPtr GetVqData() override { return Take(); }
  // GetVqData without the virtual call.
  IVqDataPtr Take();
  void Shutdown() override;
  bool IsShutdown() const override { return shutdown_.load(std::memory_order_acquire); }
  int MaxCapacity() const override { return max_capacity_; }
  size_t IdleCount() const override;

  // Takes a document whose last reference went: cleared, then kept idle or destroyed.
  // Destroying it may drop the last reference to this pool: nothing of the pool is touched
  // after that.
  void ReturnObject(TVqData* doc) noexcept;

 private:
  const int max_capacity_;
  std::atomic<bool> shutdown_{false};
  mutable SpinLock lock_;
  std::vector<TVqData*> idle_;
};

}  // namespace vq
