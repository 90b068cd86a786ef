#include "core/pool.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "core/debug_log.h"

namespace vq {

size_t CurrentCpuShard(size_t shard_count) noexcept {
  if (shard_count <= 1) return 0;
  if (const int cpu = sched_getcpu(); cpu >= 0) return static_cast<size_t>(cpu) % shard_count;
  thread_local size_t t_choice = SIZE_MAX;
  if (t_choice == SIZE_MAX) {
    static std::atomic<size_t> next_thread{0};
    t_choice = next_thread.fetch_add(1, std::memory_order_relaxed);
  }
  return t_choice % shard_count;
}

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

// ---- Thread caches ----

// One thread's idle objects of one pool. Only its thread touches it; the reservation (slots
// and bytes of one shard) is what the shard counts for it, so everything in it fits there.
struct TVqInterfacePool::CacheEntry {
  TVqInterfacePool* pool = nullptr;  // nullptr: a free entry
  std::shared_ptr<TVqInterfacePool> keep;  // the reservation must go back to a live pool
  size_t shard = 0;
  size_t slots = 0;
  size_t max_bytes = 0;
  size_t count = 0;
  size_t bytes = 0;
  TVqInterfacedPoolObject* items[8];
};

namespace {

static_assert((TVqInterfacePool::MaxShards() & (TVqInterfacePool::MaxShards() - 1)) == 0, "shard index masks");
constexpr size_t kCacheEntries = 4;
constexpr size_t kCacheSlots = 8;
constexpr size_t kCacheMaxBytes = 1u << 20;
// A thread the pools had no room for asks again only after this many returns.
constexpr unsigned kCacheRetry = 64;

static_assert(kCacheSlots <= sizeof(TVqInterfacePool::CacheEntry::items) / sizeof(void*));

struct ThreadCache {
  TVqInterfacePool::CacheEntry entries[kCacheEntries];
  size_t next_victim = 0;
  unsigned retry_countdown = 0;
};

// Plain thread-locals: still readable by late returns while the thread (or, for the main
// thread, the program) is being torn down, after the cache itself is gone.
thread_local ThreadCache* t_cache = nullptr;
thread_local bool t_cache_gone = false;
// The entry found last: a thread mostly works with one pool.
thread_local TVqInterfacePool::CacheEntry* t_last_entry = nullptr;

struct ThreadCacheOwner {
  ~ThreadCacheOwner();
};

ThreadCache* MakeThreadCache() noexcept {
  if (t_cache_gone) return nullptr;
  thread_local ThreadCacheOwner owner;
  t_cache = new (std::nothrow) ThreadCache;
  return t_cache;
}

}  // namespace

void FlushCacheEntry(TVqInterfacePool::CacheEntry& entry) noexcept {
  if (entry.pool) entry.pool->FlushEntry(entry);
}

namespace {

ThreadCacheOwner::~ThreadCacheOwner() {
  ThreadCache* cache = t_cache;
  // Objects freed below may return others: they go straight to their pools from now on.
  t_cache = nullptr;
  t_last_entry = nullptr;
  t_cache_gone = true;
  if (!cache) return;
  for (auto& entry : cache->entries) FlushCacheEntry(entry);
  delete cache;
}

}  // namespace

inline TVqInterfacePool::CacheEntry* TVqInterfacePool::ThreadEntry(bool make) noexcept {
  if (CacheEntry* last = t_last_entry; last && last->pool == this) return last;
  return FindThreadEntry(make);
}

TVqInterfacePool::CacheEntry* TVqInterfacePool::FindThreadEntry(bool make) noexcept {
  ThreadCache* cache = t_cache;
  if (!cache) {
    if (!make || !(cache = MakeThreadCache())) return nullptr;
  }
  for (auto& entry : cache->entries) {
    if (entry.pool == this) return t_last_entry = &entry;
  }
  if (!make) return nullptr;
  if (cache->retry_countdown > 0) {
    --cache->retry_countdown;
    return nullptr;
  }
  CacheEntry* free_entry = nullptr;
  for (auto& entry : cache->entries) {
    if (!entry.pool) {
      free_entry = &entry;
      break;
    }
  }
  if (!free_entry) {
    // Room for this pool: the oldest cache goes back to its own.
    free_entry = &cache->entries[cache->next_victim];
    cache->next_victim = (cache->next_victim + 1) % kCacheEntries;
    FlushCacheEntry(*free_entry);
    if (free_entry->pool) return nullptr;  // taken again while its objects were freed
  }
  if (!TryMakeEntry(*free_entry)) {
    cache->retry_countdown = kCacheRetry;
    return nullptr;
  }
  return t_last_entry = free_entry;
}

bool TVqInterfacePool::TryMakeEntry(CacheEntry& entry) noexcept {
  std::shared_ptr<TVqInterfacePool> keep = weak_from_this().lock();
  if (!keep) return false;
  const size_t index = MyShard();
  Shard& shard = shards_[index];
  size_t slots = 0, bytes = 0;
  shard.lock.lock();
  if (!shutdown_.load(std::memory_order_acquire)) {
    // Caches get at most half of a shard, so threads that have none (a pool used by many
    // threads) still find room there.
    const size_t used = shard.idle.size() + shard.reserved_slots;
    if (used < shard.capacity && shard.reserved_slots < shard.capacity / 2) {
      slots = std::min({cache_slots_, shard.capacity - used, shard.capacity / 2 - shard.reserved_slots});
    }
    const size_t used_bytes = shard.bytes + shard.reserved_bytes;
    if (used_bytes < shard.max_bytes && shard.reserved_bytes < shard.max_bytes / 2) {
      bytes = std::min({cache_bytes_, shard.max_bytes - used_bytes, shard.max_bytes / 2 - shard.reserved_bytes});
    }
    if (slots > 0) {
      shard.reserved_slots += slots;
      shard.reserved_bytes += bytes;
    }
  }
  shard.lock.unlock();
  if (slots == 0) return false;
  entry.pool = this;
  entry.keep = std::move(keep);
  entry.shard = index;
  entry.slots = slots;
  entry.max_bytes = bytes;
  entry.count = 0;
  entry.bytes = 0;
  return true;
}

void TVqInterfacePool::FlushEntry(CacheEntry& entry) noexcept {
  // Detach first: freeing the objects or the pool may come back here.
  std::shared_ptr<TVqInterfacePool> keep = std::move(entry.keep);
  const size_t count = entry.count;
  TVqInterfacedPoolObject* items[kCacheSlots];
  std::copy(entry.items, entry.items + count, items);
  Shard& shard = shards_[entry.shard];
  const size_t slots = entry.slots, bytes = entry.max_bytes;
  entry.pool = nullptr;
  entry.count = 0;
  entry.slots = 0;
  entry.bytes = 0;
  entry.max_bytes = 0;
  shard.lock.lock();
  shard.reserved_slots -= slots;
  shard.reserved_bytes -= bytes;
  shard.lock.unlock();
  // Oldest first, so the most recently used object stays on top.
  for (size_t i = 0; i < count; ++i) {
    items[i]->idle_bytes_ = 0;
    KeepOrDestroy(items[i]);
  }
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
  if (shard_count_ > 1) {
    cache_slots_ = std::min(kCacheSlots, shards_[0].capacity / 4);
    cache_bytes_ = std::min(kCacheMaxBytes, shards_[0].max_bytes / 4);
  }
}

TVqInterfacePool::~TVqInterfacePool() { Shutdown(); }

size_t TVqInterfacePool::MyShard() const { return CurrentCpuShard(shard_count_); }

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
    shard.low_water = std::min(shard.low_water, shard.idle.size());
  }
  shard.lock.unlock();
  if (object) object->idle_bytes_ = 0;
  return object;
}

TVqInterfacedPoolObject* TVqInterfacePool::Get(bool call_acquire_hook) {
  CacheEntry* entry = cache_slots_ ? ThreadEntry(false) : nullptr;
  if (shutdown_.load(std::memory_order_acquire)) {
    if (entry) FlushEntry(*entry);
    return nullptr;
  }
  TVqInterfacedPoolObject* object = nullptr;
  if (entry && entry->count > 0) {
    object = entry->items[--entry->count];
    entry->bytes -= object->idle_bytes_;
    object->idle_bytes_ = 0;
  } else {
    const size_t mine = MyShard();
    object = PopFrom(shards_[mine], true);
    // Objects made on one thread are often released on another: look in the other shards
    // before giving up.
    for (size_t i = 1; !object && i < shard_count_; ++i) object = PopFrom(shards_[(mine + i) % shard_count_], false);
  }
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

bool TVqInterfacePool::TryKeep(Shard& shard, TVqInterfacedPoolObject* object, bool wait, bool bare) noexcept {
  // Nothing here frees memory: the allocator's own lock, taken under this one, made every
  // thread that wanted the shard spin while the holder slept in the allocator.
  const size_t bytes = bare ? 0 : object->IdleBytes();
  if (bytes == 0 && !object->KeepWithoutIdleBytes()) return false;
  if (wait) {
    shard.lock.lock();
  } else if (!shard.lock.try_lock()) {
    return false;
  }
  // The flag is checked under the lock: Shutdown sets it before it empties the shards.
  bool kept = false;
  if (!shutdown_.load(std::memory_order_acquire) && shard.idle.size() + shard.reserved_slots < shard.capacity) {
    const size_t used = std::min(shard.bytes + shard.reserved_bytes, shard.max_bytes);
    if (bytes <= shard.max_bytes - used) {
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
  if (cache_slots_) {
    if (shutdown_.load(std::memory_order_acquire)) {
      if (CacheEntry* entry = ThreadEntry(false)) FlushEntry(*entry);
    } else if (CacheEntry* entry = ThreadEntry(true)) {
      if (entry->count < entry->slots) {
        const size_t bytes = object->IdleBytes();
        if (bytes <= entry->max_bytes - entry->bytes && (bytes > 0 || object->KeepWithoutIdleBytes())) {
          entry->items[entry->count++] = object;
          object->idle_bytes_ = bytes;
          entry->bytes += bytes;
          return;
        }
      }
    }
  }
  KeepOrDestroy(object);
}

void TVqInterfacePool::KeepOrDestroy(TVqInterfacedPoolObject* object) noexcept {
  if (!shutdown_.load(std::memory_order_acquire)) {
    const size_t mine = MyShard();
    // With what it keeps where a shard has room for that, else without it (freed outside
    // the locks) where the object is worth keeping bare.
    for (bool bare : {false, true}) {
      if (bare) {
        if (object->IdleBytes() == 0 || !object->KeepWithoutIdleBytes()) break;
        object->TrimIdle();
      }
      if (TryKeep(shards_[mine], object, true, bare)) return;
      for (size_t i = 1; i < shard_count_; ++i) {
        if (TryKeep(shards_[(mine + i) % shard_count_], object, false, bare)) return;
      }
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
    shard.low_water = 0;
    shard.lock.unlock();
  }
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) TVqInterfacedPoolObject::Destroy(*it);
  // Only this thread's cache can be reached from here; other threads free theirs on their
  // next use of the pool, or when they end.
  if (cache_slots_) {
    if (CacheEntry* entry = ThreadEntry(false)) FlushEntry(*entry);
  }
}

size_t TVqInterfacePool::ReleaseIdle() noexcept {
  // Idle objects hold references to this pool: it must outlive their release.
  std::shared_ptr<TVqInterfacePool> keep = weak_from_this().lock();
  // The calling thread's cache goes back to the shards first, so it is released with them.
  if (cache_slots_) {
    if (CacheEntry* entry = ThreadEntry(false)) FlushEntry(*entry);
  }
  std::vector<TVqInterfacedPoolObject*> released;
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& shard = shards_[i];
    shard.lock.lock();
    try {
      released.insert(released.end(), shard.idle.begin(), shard.idle.end());
      shard.idle.clear();
      shard.bytes = 0;
      shard.low_water = 0;
    } catch (...) {
      // No room to list them: this shard keeps its idle objects until the next release.
    }
    shard.lock.unlock();
  }
  return DestroyReleased(released);
}

size_t TVqInterfacePool::ReleaseStale() noexcept {
  std::shared_ptr<TVqInterfacePool> keep = weak_from_this().lock();
  std::vector<TVqInterfacedPoolObject*> released;
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& shard = shards_[i];
    shard.lock.lock();
    const auto stale_end = shard.idle.begin() + static_cast<ptrdiff_t>(std::min(shard.low_water, shard.idle.size()));
    try {
      released.insert(released.end(), shard.idle.begin(), stale_end);
      for (auto it = shard.idle.begin(); it != stale_end; ++it) shard.bytes -= (*it)->idle_bytes_;
      shard.idle.erase(shard.idle.begin(), stale_end);
    } catch (...) {
      // No room to list them: this shard keeps them until the next call.
    }
    shard.low_water = shard.idle.size();
    shard.lock.unlock();
  }
  return DestroyReleased(released);
}

size_t TVqInterfacePool::DestroyReleased(const std::vector<TVqInterfacedPoolObject*>& released) noexcept {
  // Outside the locks: destroying an object may return others to this pool. Newest first.
  for (auto it = released.rbegin(); it != released.rend(); ++it) {
    (*it)->idle_bytes_ = 0;
    TVqInterfacedPoolObject::Destroy(*it);
  }
  return released.size();
}

size_t TVqInterfacePool::IdleCount() const {
  size_t n = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& shard = shards_[i];
    shard.lock.lock();
    n += shard.idle.size();
    shard.lock.unlock();
  }
  if (cache_slots_) {
    if (CacheEntry* entry = const_cast<TVqInterfacePool*>(this)->ThreadEntry(false)) n += entry->count;
  }
  return n;
}

}  // namespace vq
