#include "core/pool.h"

#include <algorithm>
#include <thread>

#include "core/debug_log.h"

namespace vq {

// ---- TVqInterfacedPoolObject ----

void TVqInterfacedPoolObject::LastReferenceGone() noexcept {
  if (IVqInterfacePool* pool = pool_.get()) {
    pool->ReturnObject(this);
  } else {
    Destroy(this);
  }
}

void TVqInterfacedPoolObject::Destroy(TVqInterfacedPoolObject* object) noexcept {
  try {
    object->DoRelease();
  } catch (const std::exception& e) {
    DebugPrintException("Pooled object release: ", e);
  } catch (...) {
  }
  delete object;
}

// ---- TVqInterfacePool ----

void TVqInterfacePool::SpinLock::lock() noexcept {
  for (int spins = 0;; ++spins) {
    if (try_lock()) return;
    if (spins >= 64) std::this_thread::yield();
  }
}

TVqInterfacePool::TVqInterfacePool(IVqHeapPtr heap, size_t max_capacity)
    : heap_(heap ? std::move(heap) : GetDefaultHeap()), max_capacity_(max_capacity) {
  const size_t reserve = std::min<size_t>(max_capacity, 1024);
  for (auto& shard : shards_) shard.idle.reserve(reserve);
}

TVqInterfacePool::~TVqInterfacePool() { Shutdown(); }

TVqInterfacePool::Shard& TVqInterfacePool::MyShard() const {
  static std::atomic<size_t> next_thread{0};
  thread_local const size_t index = next_thread.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[index];
}

TVqInterfacedPoolObject* TVqInterfacePool::PopFrom(Shard& shard, bool wait) {
  if (wait) {
    shard.lock.lock();
  } else if (!shard.lock.try_lock()) {
    return nullptr;
  }
  TVqInterfacedPoolObject* object = nullptr;
  if (!shard.idle.empty()) {
    object = shard.idle.back();
    shard.idle.pop_back();
  }
  shard.lock.unlock();
  if (object) kept_.fetch_sub(1, std::memory_order_relaxed);
  return object;
}

TVqInterfacedPoolObject* TVqInterfacePool::Get(bool call_acquire_hook) {
  if (shutdown_.load(std::memory_order_acquire) || kept_.load(std::memory_order_relaxed) == 0) return nullptr;
  Shard& mine = MyShard();
  TVqInterfacedPoolObject* object = PopFrom(mine, true);
  // Buffers made on one thread are often released on another: look in the other shards
  // before giving up.
  for (size_t i = 0; !object && i < kShards; ++i) {
    if (&shards_[i] != &mine) object = PopFrom(shards_[i], false);
  }
  if (!object) return nullptr;
  object->home_ = nullptr;
  object->pool_ = shared_from_this();
  if (call_acquire_hook) {
    try {
      object->DoAcquire();
    } catch (...) {
      object->pool_.reset();
      TVqInterfacedPoolObject::Destroy(object);
      throw;
    }
  }
  return object;
}

void TVqInterfacePool::ReturnObject(TVqInterfacedPoolObject* object) noexcept {
  // Holding the object's pool reference here keeps this pool alive to the end of the call
  // even when the object was its last user.
  IVqInterfacePoolPtr keep = std::move(object->pool_);
  try {
    object->DoRelease();
  } catch (const std::exception& e) {
    DebugPrintException("Pooled object release: ", e);
    TVqInterfacedPoolObject::Destroy(object);
    return;
  } catch (...) {
    TVqInterfacedPoolObject::Destroy(object);
    return;
  }
  bool kept = false;
  if (!shutdown_.load(std::memory_order_acquire)) {
    if (kept_.fetch_add(1, std::memory_order_relaxed) < max_capacity_) {
      Shard& shard = MyShard();
      shard.lock.lock();
      // Checked again under the lock: Shutdown sets the flag before it empties the shards.
      if (!shutdown_.load(std::memory_order_acquire)) {
        object->home_ = this;
        try {
          shard.idle.push_back(object);
          kept = true;
        } catch (...) {
        }
      }
      shard.lock.unlock();
    }
    if (!kept) kept_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (!kept) TVqInterfacedPoolObject::Destroy(object);
}

void TVqInterfacePool::Shutdown() {
  shutdown_.exchange(true, std::memory_order_acq_rel);
  std::vector<TVqInterfacedPoolObject*> doomed;
  for (auto& shard : shards_) {
    shard.lock.lock();
    doomed.insert(doomed.end(), shard.idle.begin(), shard.idle.end());
    shard.idle.clear();
    shard.lock.unlock();
  }
  kept_.store(0, std::memory_order_relaxed);
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) TVqInterfacedPoolObject::Destroy(*it);
}

size_t TVqInterfacePool::IdleCount() const {
  size_t n = 0;
  for (auto& shard : shards_) {
    shard.lock.lock();
    n += shard.idle.size();
    shard.lock.unlock();
  }
  return n;
}

}  // namespace vq
