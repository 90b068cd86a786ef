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
  // May drop the last reference to the pool: callers touch nothing of it afterwards.
  delete object;
}

// ---- TVqInterfacePool ----

void TVqInterfacePool::SpinLock::lock() noexcept {
  for (int spins = 0;; ++spins) {
    if (try_lock()) return;
    if (spins >= 64) std::this_thread::yield();
  }
}

TVqInterfacePool::TVqInterfacePool(IVqHeapPtr heap, size_t max_capacity, size_t max_idle_bytes)
    : heap_(heap ? std::move(heap) : GetDefaultHeap()), max_capacity_(max_capacity) {
  shard_count_ = max_capacity >= 64 ? kMaxShards : 1;
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& shard = shards_[i];
    shard.capacity = max_capacity / shard_count_ + (i < max_capacity % shard_count_ ? 1 : 0);
    shard.max_bytes = max_idle_bytes == SIZE_MAX ? SIZE_MAX : max_idle_bytes / shard_count_;
    // Keeping objects never allocates: each shard has room for its share from the start.
    shard.idle.reserve(std::min<size_t>(shard.capacity, 1024));
  }
}

TVqInterfacePool::~TVqInterfacePool() { Shutdown(); }

size_t TVqInterfacePool::MyShard() const {
  if (shard_count_ == 1) return 0;
  static std::atomic<size_t> next_thread{0};
  thread_local const size_t index = next_thread.fetch_add(1, std::memory_order_relaxed);
  return index % shard_count_;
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
    shard.bytes -= object->idle_bytes_;
  }
  shard.lock.unlock();
  if (object) object->idle_bytes_ = 0;
  return object;
}

TVqInterfacedPoolObject* TVqInterfacePool::Get(bool call_acquire_hook) {
  if (shutdown_.load(std::memory_order_acquire)) return nullptr;
  const size_t mine = MyShard();
  TVqInterfacedPoolObject* object = PopFrom(shards_[mine], true);
  // Objects made on one thread are often released on another: look in the other shards
  // before giving up.
  for (size_t i = 1; !object && i < shard_count_; ++i) object = PopFrom(shards_[(mine + i) % shard_count_], false);
  if (!object) return nullptr;
  if (call_acquire_hook) {
    try {
      object->DoAcquire();
    } catch (...) {
      TVqInterfacedPoolObject::Destroy(object);
      throw;
    }
  }
  return object;
}

bool TVqInterfacePool::TryKeep(Shard& shard, TVqInterfacedPoolObject* object, bool wait) noexcept {
  if (wait) {
    shard.lock.lock();
  } else if (!shard.lock.try_lock()) {
    return false;
  }
  // The flag is checked under the lock: Shutdown sets it before it empties the shards.
  bool kept = false;
  if (!shutdown_.load(std::memory_order_acquire) && shard.idle.size() < shard.capacity) {
    size_t bytes = object->IdleBytes();
    if (bytes > 0 && (bytes > shard.max_bytes || shard.bytes > shard.max_bytes - bytes)) {
      object->TrimIdle();
      bytes = object->IdleBytes();
    }
    if (bytes <= shard.max_bytes - std::min(shard.bytes, shard.max_bytes)) {
      try {
        shard.idle.push_back(object);
        object->idle_bytes_ = bytes;
        shard.bytes += bytes;
        kept = true;
      } catch (...) {
      }
    }
  }
  shard.lock.unlock();
  return kept;
}

void TVqInterfacePool::ReturnObject(TVqInterfacedPoolObject* object) noexcept {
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
  if (!shutdown_.load(std::memory_order_acquire)) {
    const size_t mine = MyShard();
    if (TryKeep(shards_[mine], object, true)) return;
    for (size_t i = 1; i < shard_count_; ++i) {
      if (TryKeep(shards_[(mine + i) % shard_count_], object, false)) return;
    }
  }
  // Last: destroying the object may free this pool.
  TVqInterfacedPoolObject::Destroy(object);
}

void TVqInterfacePool::Shutdown() {
  // Idle objects hold references to this pool; keep it alive until they are gone.
  std::shared_ptr<TVqInterfacePool> keep = weak_from_this().lock();
  shutdown_.exchange(true, std::memory_order_acq_rel);
  std::vector<TVqInterfacedPoolObject*> doomed;
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& shard = shards_[i];
    shard.lock.lock();
    doomed.insert(doomed.end(), shard.idle.begin(), shard.idle.end());
    shard.idle.clear();
    shard.bytes = 0;
    shard.lock.unlock();
  }
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) TVqInterfacedPoolObject::Destroy(*it);
}

size_t TVqInterfacePool::IdleCount() const {
  size_t n = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& shard = shards_[i];
    shard.lock.lock();
    n += shard.idle.size();
    shard.lock.unlock();
  }
  return n;
}

}  // namespace vq
