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
  bool try_lock() noexcept { return !flag_.test(std::memory_order_relaxed) && !flag_.test_and_set(std::memory_order_acquire); }
  void unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};
using SpinGuard = std::lock_guard<SpinLock>;

// The idle documents are kept in shards, each with its own lock, and a thread takes from and
// returns to the shard of the CPU it runs on first: every message of every link makes and drops a few
// documents, and with one list the readers, encoders and senders of a busy process spent their
// time waiting for each other's push or pop. A thread whose shard is empty looks in the others
// (documents are mostly made on a link's reader and let go on another thread), and one whose
// shard is full leaves the document in another that has room. A pool of fewer than
// kMinShardedCapacity documents is one shard: last returned, first reused.
class TVqDataPool final : public IVqDataPool, public std::enable_shared_from_this<TVqDataPool> {
 public:
  static constexpr size_t kMaxShards = 16;
  static constexpr int kMinShardedCapacity = 64;

  explicit TVqDataPool(int max_capacity);
  ~TVqDataPool() override;

  IVqDataPtr GetVqData() override { return Take(); }
  // GetVqData without the virtual call.
  IVqDataPtr Take();
  void Shutdown() override;
  bool IsShutdown() const override { return shutdown_.load(std::memory_order_acquire); }
  int MaxCapacity() const override { return max_capacity_; }
  size_t IdleCount() const override;
  size_t ReleaseIdle() override;

  // Takes a document whose last reference went: cleared, then kept idle or destroyed.
  // Destroying it may drop the last reference to this pool: nothing of the pool is touched
  // after that.
  void ReturnObject(TVqData* doc) noexcept;

 private:
  struct alignas(64) Shard {
    mutable SpinLock lock;
    size_t capacity = 0;
    std::vector<TVqData*> idle;  // under lock
  };

  // Takes every shard's idle documents out (and, with `shrink`, their lists' room too).
  std::vector<TVqData*> TakeIdle(bool shrink);
  size_t MyShard() const noexcept;
  TVqData* PopFrom(Shard& shard, bool wait) noexcept;
  bool TryKeep(Shard& shard, TVqData* doc, bool wait) noexcept;

  const int max_capacity_;
  size_t shard_count_ = 1;
  std::atomic<bool> shutdown_{false};
  Shard shards_[kMaxShards];
};

}  // namespace vq
