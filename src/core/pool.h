// Object pools: a pooled object goes back to its pool when its last std::shared_ptr goes,
// and the pool hands the most recently returned object out first (LIFO). The capacity limits
// only how many idle objects a pool keeps; live objects are unbounded.
//
// A typed pool derives from TVqInterfacePool and is made with MakeInterfacePool<P>(...); its
// objects derive from TVqInterfacedPoolObject and its getter is
// GetOrMake<T>([&] { return new T(SelfRef(), ...); }).
//
// Lifetime: every object (live or idle) holds a counted reference to its pool's core, so
// handing out and returning an object touches no reference count of the pool, and the
// shared_ptr's control block lives inside the object, so neither allocates. The handle that
// MakeInterfacePool returns shuts the pool down when its last copy goes: idle objects are
// freed then, and the core goes with the last live object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "core/heap.h"

namespace vq {

class TVqInterfacedPoolObject;

// The shard (of shard_count) of the CPU the calling thread runs on: a process with a thread or
// more a link has far more threads than shards, and threads given shards in turn met on one
// shard whenever two of them ran at once, and waited there whenever its holder was preempted.
// Threads on one CPU take turns, and meet only when one is preempted inside the lock. A thread
// the CPU cannot be read for keeps a shard of its own choosing.
size_t CurrentCpuShard(size_t shard_count) noexcept;

class IVqInterfacePool {
 public:
  virtual ~IVqInterfacePool() = default;
  // The heap the pool's objects allocate their memory from.
  virtual const IVqHeapPtr& GetHeap() const = 0;
  // Takes back an object whose last reference went: runs its release hook, then keeps it
  // (idle) or destroys it when the pool is full or shut down. Any thread; never throws (a
  // hook that raises is logged and the object destroyed).
  virtual void ReturnObject(TVqInterfacedPoolObject* object) noexcept = 0;
  // Destroys every idle object; afterwards returned objects are destroyed and nothing is
  // handed out again. Repeating it is harmless. Any thread.
  virtual void Shutdown() = 0;
};
using IVqInterfacePoolPtr = std::shared_ptr<IVqInterfacePool>;

class TVqInterfacedPoolObject {
 public:
  virtual ~TVqInterfacedPoolObject() = default;
  TVqInterfacedPoolObject(const TVqInterfacedPoolObject&) = delete;
  TVqInterfacedPoolObject& operator=(const TVqInterfacedPoolObject&) = delete;

  // The object's pool (nullptr for an object without one).
  const IVqInterfacePoolPtr& Pool() const { return pool_; }

 protected:
  explicit TVqInterfacedPoolObject(IVqInterfacePoolPtr pool) : pool_(std::move(pool)) {}

  // Runs when the object is handed out again; empty here. May raise: the object is then
  // destroyed and the exception reaches the getter.
  virtual void DoAcquire() {}
  // Runs when the object goes back to its pool and once more just before it is destroyed,
  // so it must be harmless when repeated; empty here.
  virtual void DoRelease() {}
  // Bytes of memory the object keeps while idle (a buffer's block), counted against the
  // pool's idle-bytes limit; 0 here.
  virtual size_t IdleBytes() const noexcept { return 0; }
  // Frees what IdleBytes counted, when the pool's limit has no room for it.
  virtual void TrimIdle() noexcept {}
  // False for an object worth keeping only with what IdleBytes counts (a buffer of a pool of
  // large blocks): without it, it is destroyed rather than kept, so it never lies on top of
  // the idle objects that still have theirs.
  virtual bool KeepWithoutIdleBytes() const noexcept { return true; }

 private:
  friend class TVqInterfacePool;
  template <class T>
  friend struct PoolControlBlockAllocator;

  // Last reference gone: back to the pool, or destroyed when there is none.
  void LastReferenceGone() noexcept;
  static void Destroy(TVqInterfacedPoolObject* object) noexcept;

  // Room for the shared_ptr control block of the current hand-out (see AdoptPooledObject).
  static constexpr size_t kControlBlockSize = 64;
  alignas(std::max_align_t) unsigned char control_block_[kControlBlockSize];
  IVqInterfacePoolPtr pool_;
  size_t idle_bytes_ = 0;  // what the pool counted when it kept the object
};

// The allocator that places an object's shared_ptr control block inside the object and
// returns the object to its pool when the control block is freed (after the last strong and
// weak reference).
template <class T>
struct PoolControlBlockAllocator {
  using value_type = T;
  TVqInterfacedPoolObject* object;

  explicit PoolControlBlockAllocator(TVqInterfacedPoolObject* o) noexcept : object(o) {}
  template <class U>
  PoolControlBlockAllocator(const PoolControlBlockAllocator<U>& other) noexcept : object(other.object) {}

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= TVqInterfacedPoolObject::kControlBlockSize, "control block does not fit");
    static_assert(alignof(T) <= alignof(std::max_align_t), "control block alignment");
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(object->control_block_);
  }
  void deallocate(T*, size_t) noexcept { object->LastReferenceGone(); }

  template <class U>
  bool operator==(const PoolControlBlockAllocator<U>& other) const noexcept { return object == other.object; }
};

// Wraps a live object (just made, or just taken from its pool) in its one shared_ptr.
template <class T>
std::shared_ptr<T> AdoptPooledObject(T* object) {
  struct NoDelete {
    void operator()(T*) const noexcept {}
  };
  return std::shared_ptr<T>(object, NoDelete{}, PoolControlBlockAllocator<T>(object));
}

// The pool. Idle objects are kept in up to eight shards, each with a short spin lock and its
// share of the capacity, so threads that get and return objects at a high rate do not queue
// on one lock; a thread uses its own shard first and the others when it is empty or full.
// Small pools (capacity under 64) keep one shard, so their order is strictly LIFO.
//
// Larger pools also give each thread a small cache of idle objects (a few of each of the last
// few pools it returned objects to), so the common get-use-return cycle on one thread takes no
// lock and no atomic operation. A cache holds a reservation of its shard's capacity and
// idle-bytes limit, so both limits still hold for all idle objects together. A cache goes
// back to its shard when its thread ends or needs the room for another pool. Shutdown frees
// the calling thread's cache at once; objects cached by other threads are freed when those
// threads next use the pool, or end.
class TVqInterfacePool : public virtual IVqInterfacePool, public std::enable_shared_from_this<TVqInterfacePool> {
 public:
  // max_idle_bytes limits what idle objects keep together (IdleBytes).
  TVqInterfacePool(IVqHeapPtr heap, size_t max_capacity, size_t max_idle_bytes = SIZE_MAX);
  ~TVqInterfacePool() override;

  const IVqHeapPtr& GetHeap() const override { return heap_; }
  void ReturnObject(TVqInterfacedPoolObject* object) noexcept override;
  void Shutdown() override;

  // An idle object, now live, or nullptr when none is kept or the pool is shut down. With
  // call_acquire_hook its DoAcquire runs (when it raises, the object is destroyed and the
  // exception passes on). The caller wraps it with AdoptPooledObject.
  TVqInterfacedPoolObject* Get(bool call_acquire_hook);

  // Destroys the idle objects (and what they keep) of the shards and of the calling thread's
  // cache, for a process whose load dropped and that gives its memory back; the pool goes on
  // as before. Other threads' caches (a few objects each) keep theirs. Returns how many went.
  virtual size_t ReleaseIdle() noexcept;
  // Destroys the idle objects that no one took since the previous call (the bottom of each
  // shard, below the fewest it held in between), for a process that calls it at a steady
  // period: what a burst left behind goes once the load no longer needs it, and objects the
  // load keeps taking stay. Thread caches keep theirs. Returns how many went.
  virtual size_t ReleaseStale() noexcept;

  size_t MaxCapacity() const { return max_capacity_; }
  static constexpr size_t MaxShards() { return kMaxShards; }
  // Idle objects kept now: in the shards and in the calling thread's cache.
  size_t IdleCount() const;
  bool IsShutdown() const { return shutdown_.load(std::memory_order_acquire); }

 protected:
  // The reference new objects of this pool hold.
  IVqInterfacePoolPtr SelfRef() { return shared_from_this(); }
  // No thread caches, for a pool whose objects are mostly returned on another thread than the
  // one that takes them: a cache would keep them, and their share of the pool's limits, where
  // nobody takes them again. Only from the constructor of a derived pool.
  void DisableThreadCaches() {
    cache_slots_ = 0;
    cache_bytes_ = 0;
  }
  // The typed getter: an idle object of the pool (acquire hook run) or make() -> new T bound
  // to this pool; wrapped in its shared_ptr.
  template <class T, class Make>
  std::shared_ptr<T> GetOrMake(Make make) {
    T* object = static_cast<T*>(Get(true));
    if (!object) object = make();
    return AdoptPooledObject(object);
  }

 public:
  // A thread's cache of one pool's idle objects (pool.cpp).
  struct CacheEntry;

 private:
  struct SpinLock {
    std::atomic<bool> locked{false};
    void lock() noexcept;
    bool try_lock() noexcept {
      return !locked.load(std::memory_order_relaxed) && !locked.exchange(true, std::memory_order_acquire);
    }
    void unlock() noexcept { locked.store(false, std::memory_order_release); }
  };
  struct alignas(64) Shard {
    SpinLock lock;
    std::vector<TVqInterfacedPoolObject*> idle;
    size_t capacity = 0;
    size_t bytes = 0;
    size_t max_bytes = 0;
    // Lent to thread caches: counted as kept objects and bytes.
    size_t reserved_slots = 0;
    size_t reserved_bytes = 0;
    // The fewest idle objects the shard held since the last ReleaseStale: that many at the
    // bottom of idle (LIFO) were not taken since.
    size_t low_water = 0;
  };
  static constexpr size_t kMaxShards = 8;

  size_t MyShard() const;
  TVqInterfacedPoolObject* PopFrom(Shard& shard, bool wait);
  // Keeps object in shard with its idle bytes, or with none when bare; false when there is no
  // room (or, with wait unset, the shard is busy).
  bool TryKeep(Shard& shard, TVqInterfacedPoolObject* object, bool wait, bool bare) noexcept;
  // Keeps object in the shards, or destroys it.
  void KeepOrDestroy(TVqInterfacedPoolObject* object) noexcept;
  // Destroys idle objects taken out of the shards (outside their locks); returns how many.
  static size_t DestroyReleased(const std::vector<TVqInterfacedPoolObject*>& released) noexcept;
  // The calling thread's cache of this pool, made (with a reservation) when make is set and
  // there is room; nullptr when the pool has none for this thread.
  CacheEntry* ThreadEntry(bool make) noexcept;
  CacheEntry* FindThreadEntry(bool make) noexcept;
  bool TryMakeEntry(CacheEntry& entry) noexcept;
  // Empties a cache of this pool: its reservation goes back, its objects to the shards.
  void FlushEntry(CacheEntry& entry) noexcept;
  friend void FlushCacheEntry(CacheEntry& entry) noexcept;

  IVqHeapPtr heap_;
  const size_t max_capacity_;
  size_t shard_count_ = 1;
  size_t cache_slots_ = 0;   // objects one thread's cache may keep (0: no thread caches)
  size_t cache_bytes_ = 0;   // their idle bytes together
  std::atomic<bool> shutdown_{false};
  mutable Shard shards_[kMaxShards];
};

// Makes a pool and returns the handle its owner keeps: when the last copy of the handle goes
// the pool is shut down (idle objects freed); live objects keep its core until they return.
template <class P, class... Args>
std::shared_ptr<P> MakeInterfacePool(Args&&... args) {
  std::shared_ptr<P> core = std::make_shared<P>(std::forward<Args>(args)...);
  P* raw = core.get();
  return std::shared_ptr<P>(raw, [core](P*) mutable {
    core->Shutdown();
    core.reset();
  });
}

}  // namespace vq
