#include "data/vq_data_pool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "core/pool.h"
#include "data/vq_data_impl.h"
#include "data/vq_data_pool_impl.h"

namespace vq {

namespace {

// Control blocks of document references come from a small per-thread cache: a document is
// handed out (and its reference count block made) for every message, so this keeps the
// allocator off that path. Blocks freed on another thread join that thread's cache.
class BlockCache {
 public:
  static constexpr size_t kBlockSize = 64;
  static constexpr size_t kMaxCached = 256;

  static void* Get(size_t size) {
    if (size <= kBlockSize && !t_dead) {
      BlockCache& c = Local();
      if (c.count_ > 0) return c.blocks_[--c.count_];
      return ::operator new(kBlockSize);
    }
    return ::operator new(size);
  }
  static void Put(void* p, size_t size) noexcept {
    if (size <= kBlockSize && !t_dead) {
      BlockCache& c = Local();
      if (c.count_ < kMaxCached) {
        c.blocks_[c.count_++] = p;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  static BlockCache& Local() {
    thread_local BlockCache cache;
    return cache;
  }
  ~BlockCache() {
    t_dead = true;  // blocks released later in this thread's exit go straight back
    for (size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i]);
  }
  static thread_local bool t_dead;
  void* blocks_[kMaxCached];
  size_t count_ = 0;
};
thread_local bool BlockCache::t_dead = false;

template <class T>
struct ControlBlockAllocator {
  using value_type = T;
  ControlBlockAllocator() = default;
  template <class U>
  ControlBlockAllocator(const ControlBlockAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(BlockCache::Get(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { BlockCache::Put(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const ControlBlockAllocator<U>&) const noexcept { return true; }
};

// The last reference of a pooled document hands it back to its pool (which the document's
// own pool reference keeps alive until then).
struct DocumentReturner {
  void operator()(TVqData* doc) const noexcept {
    if (TVqDataPool* pool = doc->Pool()) {
      pool->ReturnObject(doc);
    } else {
      delete doc;
    }
  }
};

}  // namespace

TVqDataPool::TVqDataPool(int max_capacity) : max_capacity_(max_capacity < 0 ? 0 : max_capacity) {
  const auto capacity = static_cast<size_t>(max_capacity_);
  shard_count_ = max_capacity_ >= kMinShardedCapacity ? kMaxShards : 1;
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& shard = shards_[i];
    shard.capacity = capacity / shard_count_ + (i < capacity % shard_count_ ? 1 : 0);
    // Keeping a document never allocates: each shard has room for its share from the start.
    shard.idle.reserve(std::min<size_t>(shard.capacity, 1024));
  }
}

TVqDataPool::~TVqDataPool() { Shutdown(); }

size_t TVqDataPool::MyShard() const noexcept { return CurrentCpuShard(shard_count_); }

TVqData* TVqDataPool::PopFrom(Shard& shard, bool wait) noexcept {
  if (wait) {
    shard.lock.lock();
  } else if (!shard.lock.try_lock()) {
    return nullptr;
  }
  TVqData* doc = nullptr;
  if (!shard.idle.empty()) {
    doc = shard.idle.back();
    shard.idle.pop_back();
  }
  shard.lock.unlock();
  return doc;
}

bool TVqDataPool::TryKeep(Shard& shard, TVqData* doc, bool wait) noexcept {
  if (wait) {
    shard.lock.lock();
  } else if (!shard.lock.try_lock()) {
    return false;
  }
  // The flag is checked under the lock: Shutdown sets it before it empties the shards.
  const bool kept = !IsShutdown() && shard.idle.size() < shard.capacity;
  if (kept) shard.idle.push_back(doc);  // never allocates: reserved up to the capacity
  shard.lock.unlock();
  return kept;
}

IVqDataPtr TVqDataPool::Take() {
  TVqData* doc = nullptr;
  if (!IsShutdown()) {
    const size_t mine = MyShard();
    doc = PopFrom(shards_[mine], true);
    for (size_t i = 1; !doc && i < shard_count_; ++i) doc = PopFrom(shards_[(mine + i) % shard_count_], false);
  }
  if (!doc) {
    doc = new TVqData();
    doc->AttachPool(shared_from_this());
  }
  // Made from the TVqData pointer so that GetSelf (shared_from_this) works.
  return IVqDataPtr(doc, DocumentReturner{}, ControlBlockAllocator<TVqData>{});
}

void TVqDataPool::ReturnObject(TVqData* doc) noexcept {
  doc->ClearAll();
  if (!IsShutdown()) {
    const size_t mine = MyShard();
    if (TryKeep(shards_[mine], doc, true)) return;
    for (size_t i = 1; i < shard_count_; ++i) {
      if (TryKeep(shards_[(mine + i) % shard_count_], doc, false)) return;
    }
  }
  delete doc;  // may release this pool: return at once
}

std::vector<TVqData*> TVqDataPool::TakeIdle(bool shrink) {
  std::vector<TVqData*> idle;
  for (size_t i = 0; i < shard_count_; ++i) {
    SpinGuard lock(shards_[i].lock);
    idle.insert(idle.end(), shards_[i].idle.begin(), shards_[i].idle.end());
    shards_[i].idle.clear();
    if (shrink) shards_[i].idle.shrink_to_fit();
  }
  return idle;
}

void TVqDataPool::Shutdown() {
  shutdown_.store(true, std::memory_order_release);
  // The idle documents hold references to this pool; the caller holds one too (a user's
  // handle or a document of this pool), so the pool outlives this loop.
  for (TVqData* doc : TakeIdle(/*shrink=*/true)) delete doc;
}

size_t TVqDataPool::ReleaseIdle() {
  // The lists keep their room: keeping a returned document must never allocate.
  std::vector<TVqData*> idle = TakeIdle(/*shrink=*/false);
  for (TVqData* doc : idle) delete doc;
  return idle.size();
}

size_t TVqDataPool::IdleCount() const {
  size_t count = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    SpinGuard lock(shards_[i].lock);
    count += shards_[i].idle.size();
  }
  return count;
}

// ---- Handles and the pool of handles ----------------------------------------------------

namespace {

class TVqDataPoolFromPool final : public IVqDataPoolFromPool {
 public:
  TVqDataPoolFromPool() : pool_(CreateVqDataPool(kSessionVqDataPoolCapacity)) {}
  ~TVqDataPoolFromPool() override { pool_->Shutdown(); }
  IVqDataPoolPtr GetPool() const override { return pool_; }

 private:
  IVqDataPoolPtr pool_;
};

class TVqDataPoolPool final : public IVqDataPoolPool,
                              public std::enable_shared_from_this<TVqDataPoolPool> {
 public:
  explicit TVqDataPoolPool(int max_capacity) : max_capacity_(max_capacity) {}
  ~TVqDataPoolPool() override { Shutdown(); }

  IVqDataPoolFromPoolPtr GetVqDataPool() override {
    TVqDataPoolFromPool* handle = nullptr;
    if (!shutdown_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(lock_);
      if (!idle_.empty()) {
        handle = idle_.back();
        idle_.pop_back();
      }
    }
    if (!handle) handle = new TVqDataPoolFromPool();
    std::weak_ptr<TVqDataPoolPool> weak = weak_from_this();
    return IVqDataPoolFromPoolPtr(handle, [weak](IVqDataPoolFromPool* p) {
      auto* h = static_cast<TVqDataPoolFromPool*>(p);
      if (auto owner = weak.lock()) {
        owner->ReturnObject(h);
      } else {
        delete h;
      }
    });
  }

  void ReturnObject(TVqDataPoolFromPool* handle) noexcept {
    if (!shutdown_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(lock_);
      if (idle_.size() < static_cast<size_t>(max_capacity_)) {
        idle_.push_back(handle);
        return;
      }
    }
    delete handle;
  }

  void Shutdown() override {
    shutdown_.store(true, std::memory_order_release);
    std::vector<TVqDataPoolFromPool*> idle;
    {
      std::lock_guard<std::mutex> lock(lock_);
      idle.swap(idle_);
    }
    for (auto* h : idle) delete h;
  }

  size_t IdleCount() const override {
    std::lock_guard<std::mutex> lock(lock_);
    return idle_.size();
  }

  size_t ReleaseIdle() override {
    std::vector<TVqDataPoolFromPool*> idle;
    {
      std::lock_guard<std::mutex> lock(lock_);
      idle.swap(idle_);
    }
    for (auto* h : idle) delete h;
    return idle.size();
  }

 private:
  const int max_capacity_;
  std::atomic<bool> shutdown_{false};
  mutable std::mutex lock_;
  std::vector<TVqDataPoolFromPool*> idle_;
};

// Process-wide references, published once under the publish lock.
std::atomic<IVqDataPool*> g_default_pool_raw{nullptr};
std::atomic<IVqDataPoolPool*> g_default_pool_pool_raw{nullptr};

IVqDataPoolPtr& DefaultPoolHolder() {
  static IVqDataPoolPtr* holder = new IVqDataPoolPtr();  // lives to process end
  return *holder;
}
IVqDataPoolPoolPtr& DefaultPoolPoolHolder() {
  static IVqDataPoolPoolPtr* holder = new IVqDataPoolPoolPtr();
  return *holder;
}
std::mutex& PublishLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// Shuts the process-wide pools down at process end, after every user of them.
struct ProcessEndShutdown {
  ~ProcessEndShutdown() { ShutdownVqDataPools(); }
} g_process_end_shutdown;

}  // namespace

IVqDataPoolPtr CreateVqDataPool(int max_capacity) {
  // Documents (idle ones too) hold the pool's own reference. The users' reference is a second
  // one whose end shuts the pool down: that frees the idle documents and their references,
  // and documents still out return to a shut-down pool, which destroys them, so the pool goes
  // with the last of them.
  auto pool = std::make_shared<TVqDataPool>(max_capacity);
  TVqDataPool* raw = pool.get();
  return IVqDataPoolPtr(raw, [pool = std::move(pool)](IVqDataPool*) mutable {
    pool->Shutdown();
    pool.reset();
  });
}

IVqDataPoolPtr GetDefaultVqDataPool() {
  if (g_default_pool_raw.load(std::memory_order_acquire) == nullptr) {
    std::lock_guard<std::mutex> lock(PublishLock());
    if (!DefaultPoolHolder()) {
      DefaultPoolHolder() = CreateVqDataPool(kDefaultVqDataPoolCapacity);
      g_default_pool_raw.store(DefaultPoolHolder().get(), std::memory_order_release);
    }
  }
  std::lock_guard<std::mutex> lock(PublishLock());
  return DefaultPoolHolder();
}

IVqDataPoolPoolPtr GetDefaultVqDataPoolPool() {
  std::lock_guard<std::mutex> lock(PublishLock());
  if (!DefaultPoolPoolHolder()) {
    DefaultPoolPoolHolder() = std::make_shared<TVqDataPoolPool>(kDefaultVqDataPoolPoolCapacity);
    g_default_pool_pool_raw.store(DefaultPoolPoolHolder().get(), std::memory_order_release);
  }
  return DefaultPoolPoolHolder();
}

IVqDataPoolFromPoolPtr CreateVqDataPoolFromPool() { return GetDefaultVqDataPoolPool()->GetVqDataPool(); }

namespace {

// The process-wide pools as made so far (either may be null), held for a call outside the lock.
std::pair<IVqDataPoolPtr, IVqDataPoolPoolPtr> DefaultPools() {
  std::lock_guard<std::mutex> lock(PublishLock());
  return {DefaultPoolHolder(), DefaultPoolPoolHolder()};
}

}  // namespace

void ShutdownVqDataPools() {
  auto [pool, pool_pool] = DefaultPools();
  if (pool) pool->Shutdown();
  if (pool_pool) pool_pool->Shutdown();
}

size_t ReleaseIdleVqDataPools() {
  auto [pool, pool_pool] = DefaultPools();
  // Handles first: their pools' documents go with them, and none comes back to the default pool.
  size_t released = pool_pool ? pool_pool->ReleaseIdle() : 0;
  if (pool) released += pool->ReleaseIdle();
  return released;
}

IVqDataPtr CreateVqData() {
  // Fast path: the published default pool, no lock.
  IVqDataPool* raw = g_default_pool_raw.load(std::memory_order_acquire);
  if (raw) return static_cast<TVqDataPool*>(raw)->Take();
  return GetDefaultVqDataPool()->GetVqData();
}

IVqDataPtr CreateVqDataFromPool(const IVqDataPoolPtr& pool) {
  return pool ? pool->GetVqData() : CreateVqData();
}

}  // namespace vq
