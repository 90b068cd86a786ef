#include "core/mem.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_stream.h"
#include "core/mem_stream.h"
#include "core/memory_return.h"
#include "core/sanitizers.h"

#if defined(VQ_ADDRESS_SANITIZER) || defined(VQ_THREAD_SANITIZER)
// The sanitizers' allocator replaces malloc's, and its own count is the one that moves.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vq {
namespace {

// Bytes the process has allocated and not freed, as the allocator in use counts them.
size_t AllocatedBytes() {
#if defined(VQ_ADDRESS_SANITIZER) || defined(VQ_THREAD_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// ---- Object pools ----

struct Counters {
  int acquired = 0;
  int released = 0;
  int destroyed = 0;
  bool fail_acquire = false;
};

class TTestObject final : public TVqInterfacedPoolObject {
 public:
  TTestObject(IVqInterfacePoolPtr pool, Counters& c, int n) : TVqInterfacedPoolObject(std::move(pool)), id(n), c_(c) {}
  ~TTestObject() override { ++c_.destroyed; }
  const int id;

 protected:
  void DoAcquire() override {
    ++c_.acquired;
    if (c_.fail_acquire) throw EVqMem("acquire failed");
  }
  void DoRelease() override { ++c_.released; }

 private:
  Counters& c_;
};

class TTestPool final : public TVqInterfacePool {
 public:
  TTestPool(size_t capacity, Counters& c) : TVqInterfacePool(nullptr, capacity), c_(c) {}
  std::shared_ptr<TTestObject> GetObject() {
    return GetOrMake<TTestObject>([this] { return new TTestObject(SelfRef(), c_, ++made_); });
  }

 private:
  Counters& c_;
  int made_ = 0;
};

TEST(PoolTest, KeepsUpToItsCapacityAndReusesTheLastReturnedFirst) {
  Counters c;
  auto pool = MakeInterfacePool<TTestPool>(2, c);
  auto a = pool->GetObject(), b = pool->GetObject(), d = pool->GetObject();
  EXPECT_EQ(a->id, 1);
  EXPECT_EQ(d->id, 3);
  a.reset();
  b.reset();
  d.reset();  // the pool is full: the third is destroyed
  EXPECT_EQ(pool->IdleCount(), 2u);
  EXPECT_EQ(c.destroyed, 1);
  EXPECT_EQ(c.released, 4);  // once per return, once more for the destroyed one
  // LIFO: b came back last.
  auto x = pool->GetObject();
  auto y = pool->GetObject();
  EXPECT_EQ(x->id, 2);
  EXPECT_EQ(y->id, 1);
  EXPECT_EQ(c.acquired, 2);
  auto z = pool->GetObject();  // empty pool: a new object
  EXPECT_EQ(z->id, 4);
  EXPECT_EQ(z->Pool(), pool);
  EXPECT_EQ(pool->Get(true), nullptr);
}

// A pool keeps at most its capacity idle, however many come back (a sharded pool with thread
// caches, as the busy ones are); a release destroys every idle object and the pool goes on.
TEST(PoolTest, KeepsAtMostItsCapacityIdleAndAReleaseDestroysThem) {
  Counters c;
  auto pool = MakeInterfacePool<TTestPool>(64, c);
  {
    std::vector<std::shared_ptr<TTestObject>> live;
    for (int i = 0; i < 100; ++i) live.push_back(pool->GetObject());
  }
  EXPECT_EQ(pool->IdleCount(), 64u);
  EXPECT_EQ(c.destroyed, 36);
  EXPECT_EQ(pool->ReleaseIdle(), 64u);
  EXPECT_EQ(pool->IdleCount(), 0u);
  EXPECT_EQ(c.destroyed, 100);
  EXPECT_EQ(pool->ReleaseIdle(), 0u);
  auto again = pool->GetObject();  // a new object, kept again when it comes back
  EXPECT_EQ(again->id, 101);
  again.reset();
  EXPECT_EQ(pool->IdleCount(), 1u);
}

// Called at a steady period, ReleaseStale destroys only what nobody took in between: the
// bottom of the stack below the fewest the pool held. What the load keeps taking stays, and
// a burst left behind goes one period after the load stopped needing it.
TEST(PoolTest, ReleaseStaleDestroysOnlyWhatStayedIdleThroughAPeriod) {
  Counters c;
  auto pool = MakeInterfacePool<TTestPool>(16, c);  // one shard: strictly LIFO
  auto take = [&](size_t n) {
    std::vector<std::shared_ptr<TTestObject>> live;
    for (size_t i = 0; i < n; ++i) live.push_back(pool->GetObject());
    return live;
  };
  take(10);  // a burst: 10 idle
  EXPECT_EQ(pool->ReleaseStale(), 0u);  // the first period starts here
  take(3);   // the load takes 3 and gives them back: 7 were never touched
  take(2);
  EXPECT_EQ(pool->ReleaseStale(), 7u);
  EXPECT_EQ(pool->IdleCount(), 3u);
  EXPECT_EQ(c.destroyed, 7);
  // The three left are the ones the load used (ids 8-10), not the burst's oldest.
  for (const auto& object : take(3)) EXPECT_GE(object->id, 8);
  take(3);
  EXPECT_EQ(pool->ReleaseStale(), 0u);  // every one was taken in this period
  EXPECT_EQ(pool->ReleaseStale(), 3u);  // and none in the next
  EXPECT_EQ(pool->IdleCount(), 0u);
  // A release in between empties the pool: nothing it keeps afterwards counts as stale.
  take(4);
  pool->ReleaseIdle();
  take(2);
  EXPECT_EQ(pool->ReleaseStale(), 0u);
  EXPECT_EQ(pool->IdleCount(), 2u);
}

TEST(PoolTest, CopiesShareOneReferenceCountAndWeakReferencesDelayTheReturn) {
  Counters c;
  auto pool = MakeInterfacePool<TTestPool>(4, c);
  auto a = pool->GetObject();
  auto copy = a;
  std::weak_ptr<TTestObject> weak = a;
  a.reset();
  EXPECT_EQ(pool->IdleCount(), 0u);
  copy.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(pool->IdleCount(), 0u);  // the control block (inside the object) is still in use
  weak.reset();
  EXPECT_EQ(pool->IdleCount(), 1u);
}

TEST(PoolTest, ShutdownDestroysIdleAndLaterReturnedObjects) {
  Counters c;
  auto pool = MakeInterfacePool<TTestPool>(8, c);
  auto a = pool->GetObject(), b = pool->GetObject();
  b.reset();
  pool->Shutdown();
  EXPECT_EQ(c.destroyed, 1);
  EXPECT_EQ(pool->IdleCount(), 0u);
  a.reset();
  EXPECT_EQ(c.destroyed, 2);
  auto d = pool->GetObject();  // nothing handed out again: a new object
  EXPECT_EQ(d->id, 3);
  d.reset();
  EXPECT_EQ(c.destroyed, 3);
  pool->Shutdown();  // harmless
  EXPECT_TRUE(pool->IsShutdown());
}

TEST(PoolTest, DroppingTheHandleShutsThePoolDownAndLiveObjectsKeepItsCore) {
  Counters c;
  std::shared_ptr<TTestObject> survivor;
  {
    auto pool = MakeInterfacePool<TTestPool>(8, c);
    auto a = pool->GetObject();
    survivor = pool->GetObject();
  }  // a went back to the pool, then the handle went: a is freed
  EXPECT_EQ(c.destroyed, 1);
  std::weak_ptr<IVqInterfacePool> core = survivor->Pool();
  EXPECT_FALSE(core.expired());
  survivor.reset();  // comes back to a shut-down pool: destroyed, and the core with it
  EXPECT_EQ(c.destroyed, 2);
  EXPECT_TRUE(core.expired());
}

TEST(PoolTest, AFailingAcquireHookDestroysTheObjectAndReachesTheGetter) {
  Counters c;
  auto pool = MakeInterfacePool<TTestPool>(8, c);
  pool->GetObject().reset();
  c.fail_acquire = true;
  EXPECT_THROW(pool->GetObject(), EVqMem);
  EXPECT_EQ(c.destroyed, 1);
  c.fail_acquire = false;
  EXPECT_EQ(pool->GetObject()->id, 2);
}

TEST(PoolTest, ManyThreadsGetAndReturnAcrossThreads) {
  auto pool = CreateVqMemPool(nullptr, 64);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<IVqMemPtr> handoff[kThreads];
  std::mutex handoff_lock;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        IVqMemPtr m = pool->GetVqMem(static_cast<size_t>(16 + (i % 7) * 100));
        std::memset(m->GetMemory(), t, m->GetSize());
        // Hand some buffers to the next thread so they come back from another thread.
        std::lock_guard<std::mutex> guard(handoff_lock);
        handoff[(t + 1) % kThreads].push_back(std::move(m));
        if (handoff[t].size() > 4) handoff[t].clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& h : handoff) h.clear();
  auto* raw = dynamic_cast<TVqInterfacePool*>(pool.get());
  ASSERT_NE(raw, nullptr);
  EXPECT_LE(raw->IdleCount(), 64u);
  EXPECT_GT(raw->IdleCount(), 0u);
}

// The memory return's stale release runs on its own thread while links' threads take and
// give back frame buffers: it takes only idle ones (no buffer in use is freed or handed out
// twice; ThreadSanitizer judges the shards' marks), and two calls once the load has stopped
// leave nothing idle.
TEST(PoolTest, StaleReleasesRunWhileThreadsTakeAndGiveBackBuffers) {
  auto pool = CreateVqMemPool(nullptr, 64);
  constexpr int kThreads = 4;
  std::atomic<bool> done{false};
  std::atomic<int> clobbered{0};
  std::thread releaser([&] {
    while (!done.load()) {
      ReleaseStale(pool);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<IVqMemPtr> held;
      for (int i = 0; i < 3000; ++i) {
        IVqMemPtr m = pool->GetVqMem(5000);
        std::memset(m->GetMemory(), t + 1, m->GetSize());
        held.push_back(std::move(m));
        if (held.size() < 30) continue;  // a group of pictures, then all of it back at once
        for (const IVqMemPtr& h : held) {
          if (h->GetMemory()[0] != t + 1 || h->GetMemory()[4999] != t + 1) ++clobbered;
        }
        held.clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  releaser.join();
  EXPECT_EQ(clobbered.load(), 0);
  IVqMemPtr probe = pool->GetVqMem(5000);
  auto* band = dynamic_cast<TVqInterfacePool*>(probe->GetPool().get());
  ASSERT_NE(band, nullptr);
  probe.reset();
  ReleaseStale(pool);
  ReleaseStale(pool);
  EXPECT_EQ(band->IdleCount(), 0u);
}

// Pools of 64 and more give each thread a small cache in front of the shards.
TEST(PoolTest, ThreadCachesStayWithinTheCapacityAndGoBackWhenTheirThreadEnds) {
  Counters c;
  auto pool = MakeInterfacePool<TTestPool>(64, c);
  size_t idle_seen_by_worker = 0;
  std::thread worker([&] {
    std::vector<std::shared_ptr<TTestObject>> objects;
    for (int i = 0; i < 70; ++i) objects.push_back(pool->GetObject());
    objects.clear();
    idle_seen_by_worker = pool->IdleCount();
  });
  worker.join();
  EXPECT_EQ(idle_seen_by_worker, 64u);
  EXPECT_EQ(c.destroyed, 6);        // the cache's room is part of the capacity, not on top of it
  EXPECT_EQ(pool->IdleCount(), 64u);  // the ended thread's cache went back to the shards
  EXPECT_EQ(c.destroyed, 6);
}

TEST(PoolTest, ShutdownFreesTheCallersCacheAtOnceAndOtherThreadsCachesWhenTheyEnd) {
  Counters c;
  auto pool = MakeInterfacePool<TTestPool>(64, c);
  std::weak_ptr<IVqInterfacePool> core;
  std::mutex lock;
  std::condition_variable changed;
  int stage = 0;
  std::thread worker([&] {
    pool->GetObject().reset();  // kept in this thread's cache
    std::unique_lock<std::mutex> guard(lock);
    stage = 1;
    changed.notify_all();
    changed.wait(guard, [&] { return stage == 2; });
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return stage == 1; });
  }
  auto survivor = pool->GetObject();
  core = survivor->Pool();
  pool->GetObject().reset();  // kept in this thread's cache
  EXPECT_EQ(c.destroyed, 0);
  pool.reset();  // the last handle: shut down
  EXPECT_EQ(c.destroyed, 1);  // this thread's cache
  {
    std::lock_guard<std::mutex> guard(lock);
    stage = 2;
    changed.notify_all();
  }
  worker.join();
  EXPECT_EQ(c.destroyed, 2);  // the worker's, when it ended
  EXPECT_FALSE(core.expired());
  survivor.reset();
  EXPECT_EQ(c.destroyed, 3);
  EXPECT_TRUE(core.expired());
}

TEST(PoolTest, AThreadUsingManyPoolsKeepsCachesForTheLatestAndReturnsTheOthers) {
  Counters c;
  std::vector<std::shared_ptr<TTestPool>> pools;
  for (int i = 0; i < 6; ++i) pools.push_back(MakeInterfacePool<TTestPool>(64, c));
  for (auto& pool : pools) pool->GetObject().reset();
  for (auto& pool : pools) {
    EXPECT_EQ(pool->IdleCount(), 1u);  // in a cache or back in the shards: kept either way
    EXPECT_EQ(pool->GetObject()->id, 1);
  }
  EXPECT_EQ(c.destroyed, 0);
  pools.clear();
  EXPECT_EQ(c.destroyed, 6);
}

// ---- Buffers ----

TEST(VqMemTest, NewBuffersAreEmpty) {
  for (const IVqMemPtr& m : {CreateVqMem(), CreateVqMem(0)}) {
    EXPECT_EQ(m->GetSize(), 0u);
    EXPECT_EQ(m->GetMemory(), nullptr);
    EXPECT_FALSE(m->IsMapped());
    EXPECT_EQ(m->GetPool(), GetDefaultVqMemPool());
  }
}

TEST(VqMemTest, ResizingKeepsTheContents) {
  IVqMemPtr m = CreateVqMem(10);
  for (int i = 0; i < 10; ++i) m->GetMemory()[i] = static_cast<uint8_t>(i);
  const uint8_t* before = m->GetMemory();
  m->SetSize(10);  // same size: nothing happens
  EXPECT_EQ(m->GetMemory(), before);
  m->SetSize(100000);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(m->GetMemory()[i], i);
  m->SetSize(4);
  EXPECT_EQ(m->GetSize(), 4u);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(m->GetMemory()[i], i);
  const TCVqMemBuffer b = m->GetMemBuffer();
  EXPECT_EQ(b.FData, m->GetMemory());
  EXPECT_EQ(b.FSize, 4u);
  m->SetSize(0);
  EXPECT_EQ(m->GetMemory(), nullptr);
  EXPECT_EQ(m->GetSize(), 0u);
}

TEST(VqMemTest, OversizedRequestsAreRefusedAndLeaveTheBufferAlone) {
  IVqMemPtr m = CreateVqMemFrom("abc", 3);
  try {
    m->SetSize(kMaxVqMemSize + 1);
    FAIL() << "no exception";
  } catch (const EVqMemOutOfMemory& e) {
    EXPECT_STREQ(e.what(), "VqMem.SetSize failed (Size=2147483648)");
  }
  EXPECT_THROW(m->SetSize(SIZE_MAX), EVqMemOutOfMemory);
  ASSERT_EQ(m->GetSize(), 3u);
  EXPECT_EQ(std::memcmp(m->GetMemory(), "abc", 3), 0);
}

TEST(VqMemTest, ViewsOfViewsRebaseOnTheRootAndKeepItAlive) {
  auto pool = CreateVqMemPool(nullptr, 8);
  auto* raw = dynamic_cast<TVqInterfacePool*>(pool.get());
  IVqMemPtr root = pool->GetVqMem(100);
  for (int i = 0; i < 100; ++i) root->GetMemory()[i] = static_cast<uint8_t>(i);
  IVqMemPtr middle = CreateVqMemMap(root, 10, 50);
  IVqMemPtr inner = CreateVqMemMap(middle, 5, 20);
  // Made from the views' part of the source's pool, as the middle view was.
  IVqMemPoolPtr views_pool = inner->GetPool();
  auto* views = dynamic_cast<TVqInterfacePool*>(views_pool.get());
  EXPECT_EQ(middle->GetPool(), views_pool);
  EXPECT_NE(views_pool, pool);
  EXPECT_TRUE(inner->IsMapped());
  EXPECT_EQ(inner->GetMemory(), root->GetMemory() + 15);
  EXPECT_EQ(inner->GetSize(), 20u);
  middle.reset();
  root.reset();
  EXPECT_EQ(views->IdleCount(), 1u);  // only the middle view went back
  EXPECT_EQ(raw->IdleCount(), 0u);
  EXPECT_EQ(inner->GetMemory()[0], 15);
  inner.reset();
  EXPECT_EQ(views->IdleCount(), 2u);  // the view, then its root
  EXPECT_EQ(raw->IdleCount(), 1u);
  pool->Shutdown();
  EXPECT_TRUE(views->IsShutdown());
}

TEST(VqMemTest, MapChecksTheRangeExactly) {
  IVqMemPtr src = CreateVqMem(10);
  IVqMemPtr view = CreateVqMemFrom("keep", 4);
  try {
    view->Map(src, 5, 6);
    FAIL() << "no exception";
  } catch (const EVqMem& e) {
    EXPECT_STREQ(e.what(), "VqMem.Map failed: Offset and Count are out of range");
  }
  EXPECT_FALSE(view->IsMapped());
  EXPECT_EQ(std::memcmp(view->GetMemory(), "keep", 4), 0);
  EXPECT_THROW(view->Map(src, SIZE_MAX, 2), EVqMem);  // no wrap-around
  EXPECT_THROW(view->Map(nullptr, 0, 0), EVqMem);
  view->Map(src, 5, 5);
  EXPECT_EQ(view->GetMemory(), src->GetMemory() + 5);
  // A buffer cannot become a view of itself or of its own view.
  IVqMemPtr self = CreateVqMem(8);
  EXPECT_THROW(self->Map(self, 0, 4), EVqMem);
  IVqMemPtr child = CreateVqMemMap(self, 0, 4);
  EXPECT_THROW(self->Map(child, 0, 2), EVqMem);
}

// Not one of the pool's buffers: nothing to take a view of.
class TForeignMem final : public IVqMem {
 public:
  IVqMemPoolPtr GetPool() const override { return GetDefaultVqMemPool(); }
  uint8_t* GetMemory() override { return bytes_; }
  const uint8_t* GetMemory() const override { return bytes_; }
  size_t GetSize() const noexcept override { return sizeof bytes_; }
  TCVqMemBuffer GetMemBuffer() override { return {bytes_, sizeof bytes_}; }
  void SetSize(size_t) override {}
  void Map(const IVqMemPtr&, size_t, size_t) override {}
  bool IsMapped() const noexcept override { return false; }
  void LoadFromFile(const std::string&) override {}
  void SaveToFile(const std::string&) const override {}

 private:
  uint8_t bytes_[16] = {};
};

TEST(VqMemTest, ViewsAreTakenOnlyOfThePoolsBuffersAndOnlyForRangesInside) {
  auto pool = CreateVqMemPool(nullptr, 8);
  auto* raw = dynamic_cast<TVqInterfacePool*>(pool.get());
  IVqMemPtr root = pool->GetVqMem(10);
  pool->GetVqMem().reset();
  // Views have a pool of their own; one idle view there.
  IVqMemPoolPtr view_pool = CreateVqMemMap(root, 0, 1)->GetPool();
  auto* views = dynamic_cast<TVqInterfacePool*>(view_pool.get());
  ASSERT_EQ(raw->IdleCount(), 1u);
  ASSERT_EQ(views->IdleCount(), 1u);
  // A refused range takes nothing from either pool.
  for (const auto& [offset, count] : {std::pair<size_t, size_t>{0, 11}, {11, 0}, {5, 6}, {SIZE_MAX, 2}, {2, SIZE_MAX}}) {
    try {
      CreateVqMemMap(root, offset, count);
      ADD_FAILURE() << offset << " " << count;
    } catch (const EVqMem& e) {
      EXPECT_STREQ(e.what(), "VqMem.Map failed: Offset and Count are out of range");
    }
  }
  EXPECT_EQ(raw->IdleCount(), 1u);
  EXPECT_EQ(views->IdleCount(), 1u);
  IVqMemPtr whole = CreateVqMemMap(root, 0, 10), empty = CreateVqMemMap(root, 10, 0);
  EXPECT_EQ(whole->GetMemory(), root->GetMemory());
  EXPECT_EQ(empty->GetSize(), 0u);
  EXPECT_EQ(views->IdleCount(), 0u);
  EXPECT_EQ(raw->IdleCount(), 1u);  // the idle buffer is not taken for a view

  auto foreign = std::make_shared<TForeignMem>();
  EXPECT_THROW(CreateVqMemMap(foreign, 0, 4), EVqMem);
  EXPECT_THROW(whole->Map(foreign, 0, 4), EVqMem);
  EXPECT_EQ(whole->GetMemory(), root->GetMemory());  // unchanged
  EXPECT_THROW(CreateVqMemMap(nullptr, 0, 0), EVqMem);
}

TEST(VqMemTest, AViewCanBeMovedWithinItsOwnRoot) {
  IVqMemPtr root = CreateVqMemFrom("0123456789", 10);
  IVqMem* root_object = root.get();
  IVqMemPtr view = CreateVqMemMap(root, 2, 6);
  root.reset();        // the view alone keeps the root now
  view->Map(view, 1, 3);  // re-based on the root: "345"
  EXPECT_EQ(std::memcmp(view->GetMemory(), "345", 3), 0);
  EXPECT_EQ(view->GetSize(), 3u);
  IVqMemPtr other = CreateVqMem(4);
  EXPECT_NE(other.get(), root_object);  // the root is still alive, not back in the pool
}

TEST(VqMemTest, ViewsOfABufferOfAShutDownPoolStillWork) {
  auto pool = CreateVqMemPool(nullptr, 64);
  IVqMemPtr root = pool->GetVqMem(8);
  std::memcpy(root->GetMemory(), "abcdefgh", 8);
  pool.reset();
  IVqMemPtr view = CreateVqMemMap(root, 4, 4);
  EXPECT_EQ(std::memcmp(view->GetMemory(), "efgh", 4), 0);
  root.reset();
  EXPECT_EQ(std::memcmp(view->GetMemory(), "efgh", 4), 0);
}

TEST(VqMemTest, ViewResizeStaysInsideTheRoot) {
  IVqMemPtr root = CreateVqMem(10);
  IVqMemPtr view = CreateVqMemMap(root, 4, 2);
  view->SetSize(6);
  EXPECT_EQ(view->GetSize(), 6u);
  try {
    view->SetSize(7);
    FAIL() << "no exception";
  } catch (const EVqMem& e) {
    EXPECT_STREQ(e.what(), "VqMem mapped SetSize failed: Value is out of range (7)");
  }
  EXPECT_EQ(view->GetSize(), 6u);
}

TEST(VqMemTest, AViewNeverReachesPastARootMadeSmaller) {
  IVqMemPtr root = CreateVqMem(100);
  IVqMemPtr view = CreateVqMemMap(root, 60, 40);
  root->SetSize(50);
  EXPECT_THROW(view->GetMemory(), EVqMem);
  EXPECT_THROW(view->GetMemBuffer(), EVqMem);
  TVqMemStream stream(view);
  uint8_t buf[8];
  EXPECT_THROW(stream.Read(buf, sizeof buf), EVqMem);
  // Grown back, the view is valid again (it follows its root's block).
  root->SetSize(100);
  EXPECT_EQ(view->GetMemory(), root->GetMemory() + 60);
}

TEST(VqMemTest, ReleasedBuffersGoBackEmptyAndReuseTheirBlock) {
  auto pool = CreateVqMemPool(nullptr, 4);
  IVqMemPtr m = pool->GetVqMem(4096);
  const uint8_t* block = m->GetMemory();
  IVqMem* object = m.get();
  m.reset();
  IVqMemPtr again = pool->GetVqMem();
  EXPECT_EQ(again.get(), object);
  EXPECT_EQ(again->GetSize(), 0u);
  EXPECT_EQ(again->GetMemory(), nullptr);
  again->SetSize(1000);
  EXPECT_EQ(again->GetMemory(), block);  // no trip to the allocator
  again.reset();
  pool->Shutdown();

  // Without a retention budget the block is freed on return.
  auto strict = CreateVqMemPool(nullptr, 4, TVqMemRetention{0, 0});
  IVqMemPtr s = strict->GetVqMem(64);
  s.reset();
  IVqMemPtr s2 = strict->GetVqMem();
  EXPECT_EQ(s2->GetMemory(), nullptr);
}

// The default heap, counting the blocks it hands out and the bytes of those not yet freed.
class TCountingHeap final : public IVqHeap {
 public:
  void* AllocMem(size_t size) override {
    ++allocations;
    asked.insert(size);
    void* p = GetDefaultHeap()->AllocMem(size);
    Track(p, size);
    return p;
  }
  void ReallocMem(void*& ptr, size_t new_size) override {
    ++allocations;
    asked.insert(new_size);
    Untrack(ptr);
    GetDefaultHeap()->ReallocMem(ptr, new_size);
    Track(ptr, new_size);
  }
  void FreeMem(void* ptr) noexcept override {
    Untrack(ptr);
    GetDefaultHeap()->FreeMem(ptr);
  }
  int allocations = 0;
  size_t live_bytes = 0;
  std::set<size_t> asked;  // every block size handed out or resized to

 private:
  void Track(void* p, size_t size) {
    if (!p) return;
    sizes_[p] = size;
    live_bytes += size;
  }
  void Untrack(void* p) noexcept {
    auto it = p ? sizes_.find(p) : sizes_.end();
    if (it == sizes_.end()) return;
    live_bytes -= it->second;
    sizes_.erase(it);
  }
  std::map<void*, size_t> sizes_;
};

// A small camera's P-frame (under 4 KiB), a frame of a few KiB and a larger one: small values in between must
// not take the frame's kept block, or nearly every frame goes to the allocator.
TEST(VqMemTest, AFrameFindsAFramesKeptBlockAfterViewsAndSmallValuesCameAndWent) {
  for (const size_t frame_size : {size_t(2500), size_t(7000), size_t(40000)}) {
    SCOPED_TRACE(frame_size);
    auto heap = std::make_shared<TCountingHeap>();
    auto pool = CreateVqMemPool(heap, 64);
    IVqMemPtr small_root = pool->GetVqMem(64), root = pool->GetVqMem(30000);
    IVqMemPtr frame = pool->GetVqMem(frame_size);
    const uint8_t* block = frame->GetMemory();
    frame.reset();  // idle, with its block
    pool->GetVqMem(100).reset();  // a small value, returned after the frame
    IVqMemPtr value = pool->GetVqMem(200);  // and one still held when the next frame comes
    // A frame's payload and its parts become views of the frame's buffer.
    std::vector<IVqMemPtr> views;
    for (size_t i = 0; i < 4; ++i) views.push_back(CreateVqMemMap(i % 2 ? root : small_root, i, 8));
    const int allocations = heap->allocations;
    IVqMemPtr next = pool->GetVqMem(frame_size - frame_size / 40);
    EXPECT_EQ(next->GetMemory(), block);
    EXPECT_EQ(heap->allocations, allocations);  // the kept block, not a new one
    // Views go back to their own pool, which shuts down with the buffers' pool.
    IVqMemPoolPtr view_pool = views[0]->GetPool();
    views.clear();
    EXPECT_GE(dynamic_cast<TVqInterfacePool*>(view_pool.get())->IdleCount(), 4u);
    pool.reset();
    EXPECT_TRUE(dynamic_cast<TVqInterfacePool*>(view_pool.get())->IsShutdown());
  }
}

// A stream's frames differ by a few per cent from one to the next. Their blocks come in a few
// sizes (eight steps to each doubling), so a freed block fits a later frame whole instead of
// leaving the heap a hole that no later block fits; each still has a quarter to spare. No block
// is kept here, so every frame takes a new one.
TEST(VqMemTest, FramesOfNearbySizesTakeBlocksOfFewSizes) {
  struct Case {
    const char* what;
    size_t first, last, step;  // the frames' sizes
    size_t grown_from;         // 0: asked for at their size; else asked for this, then set to it
    size_t most_sizes;         // the classes the blocks may span
  };
  const Case cases[] = {
      {"small camera's P-frames", 1100, 4000, 3, 0, 17},
      {"frames of 5-10 KB", 5000, 10000, 7, 0, 17},
      {"key frames read in steps", 70000, 200000, 97, 64 * 1024, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto heap = std::make_shared<TCountingHeap>();
    auto pool = CreateVqMemPool(heap, 64, TVqMemRetention{8u << 20, 0});
    size_t frames = 0;
    for (size_t size = c.first; size <= c.last; size += c.step, ++frames) {
      IVqMemPtr frame = pool->GetVqMem(c.grown_from ? c.grown_from : size);
      if (c.grown_from) frame->SetSize(size);
      ASSERT_EQ(frame->GetSize(), size);
    }
    ASSERT_GT(frames, 100u);
    EXPECT_LE(heap->asked.size(), c.most_sizes);
    const size_t off_class = std::count_if(heap->asked.begin(), heap->asked.end(),
                                           [](size_t block) { return block % (std::bit_floor(block) / 8) != 0; });
    EXPECT_EQ(off_class, 0u);
  }
  // Every block still has its quarter to spare.
  auto heap = std::make_shared<TCountingHeap>();
  auto pool = CreateVqMemPool(heap, 64, TVqMemRetention{8u << 20, 0});
  for (const size_t size : {size_t(1024), size_t(5001), size_t(8191), size_t(8192), size_t(123457)}) {
    SCOPED_TRACE(size);
    heap->asked.clear();
    IVqMemPtr frame = pool->GetVqMem(size);
    ASSERT_EQ(heap->asked.size(), 1u);
    EXPECT_GE(*heap->asked.begin(), size + size / 4);
    EXPECT_LE(*heap->asked.begin(), size + size / 4 + (size + size / 4) / 8);
  }
}

// A stream's frames come back in any order: the small ones between key frames, a key frame
// whose first read asks for only part of it, a frame larger than any key frame. Each kind of
// request finds a block of its own size, though another kind came back after it.
TEST(VqMemTest, LargeRequestsFindAKeptBlockOfTheirOwnSize) {
  struct Case {
    const char* what;
    size_t first;  // the size the buffer is asked for
    size_t grown;  // the size it is then set to (the whole frame)
    size_t again;  // the next request of its kind
  };
  const Case cases[] = {
      {"frame between key frames", 20000, 20000, 19000},
      {"key frame read in steps", 64 * 1024, 150000, 64 * 1024},
      {"frame of several hundred KiB", 400000, 400000, 380000},
  };
  auto heap = std::make_shared<TCountingHeap>();
  auto pool = CreateVqMemPool(heap, 64);
  std::vector<IVqMemPtr> buffers;
  std::vector<const uint8_t*> blocks;
  for (const Case& c : cases) {
    buffers.push_back(pool->GetVqMem(c.first));
    buffers.back()->SetSize(c.grown);
    blocks.push_back(buffers.back()->GetMemory());
  }
  buffers.clear();  // back in the order made: the largest one last
  const int allocations = heap->allocations;
  // The smallest kind first: before bands it took the most recently returned block.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    buffers.push_back(pool->GetVqMem(cases[i].again));
    buffers.back()->SetSize(cases[i].grown);
    EXPECT_EQ(buffers.back()->GetMemory(), blocks[i]);
  }
  EXPECT_EQ(heap->allocations, allocations);  // all kept blocks, none new
}

// A stream's frames may stay smaller for a long while after larger ones (a still scene after
// motion). A kept block serves requests down to a third of it, never far smaller ones: a block
// otherwise keeps the largest frame it ever held, and under phones that come and go every
// circulating block crept up to the top of its band, so the heap in use rose for as long as
// the load lasted. The smaller frames take blocks of their own size; the large ones, no longer
// taken, go stale and are given back. Any request of a band still fits every block made in it.
TEST(VqMemTest, FramesThatBecameSmallerTakeBlocksOfTheirOwnSize) {
  struct Case {
    const char* what;
    size_t before, after;  // the frames' size, then their smaller size
  };
  const Case cases[] = {
      {"small camera's P-frames", 3900, 1100},
      {"frames of a few KB", 15000, 4500},
      {"larger frames", 60000, 17000},
  };
  constexpr size_t kFrames = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto heap = std::make_shared<TCountingHeap>();
    auto pool = CreateVqMemPool(heap, 1024);
    std::vector<IVqMemPtr> frames;
    for (size_t i = 0; i < kFrames; ++i) frames.push_back(pool->GetVqMem(c.before));
    frames.clear();
    for (int round = 0; round < 3; ++round) {
      frames.clear();
      for (size_t i = 0; i < kFrames; ++i) frames.push_back(pool->GetVqMem(c.after));
      ReleaseStale(pool);
    }
    // Held: the smaller frames' blocks only (a quarter and an eighth to spare at most).
    EXPECT_LE(heap->live_bytes, kFrames * (c.after + c.after / 4) * 9 / 8);
    frames.clear();
  }
  // Within a band, a request at its floor takes the kept blocks made at its top.
  for (const auto& [top, floor] : {std::pair<size_t, size_t>{1999, 1024}, {7900, 4100}, {63000, 33000}}) {
    SCOPED_TRACE(top);
    auto heap = std::make_shared<TCountingHeap>();
    auto pool = CreateVqMemPool(heap, 1024);
    std::vector<IVqMemPtr> frames;
    for (size_t i = 0; i < kFrames; ++i) frames.push_back(pool->GetVqMem(top));
    frames.clear();
    const int allocations = heap->allocations;
    for (size_t i = 0; i < kFrames; ++i) frames.push_back(pool->GetVqMem(floor));
    EXPECT_EQ(heap->allocations, allocations);
  }
}

// The large buffers' bands share their idle-bytes limit (seven eighths of the pool's): a band
// whose frames come back while the others keep little may use most of it, and all of them
// together never keep more.
TEST(VqMemTest, TheLargeBandsShareTheirIdleBytesLimit) {
  constexpr size_t kTotal = 192 * 100000;
  constexpr size_t kLarge = kTotal - kTotal / 8;
  struct Band {
    size_t size;   // a request in the band (its block has a quarter to spare)
    size_t count;  // the band's buffers, returned together
  };
  // The first band alone returns more than the whole limit, the others less each.
  const Band bands[] = {{40000, 400}, {200000, 30}, {500000, 12}};
  auto heap = std::make_shared<TCountingHeap>();
  auto pool = CreateVqMemPool(heap, 1024, TVqMemRetention{8u << 20, kTotal});
  size_t kept_before = 0;
  for (const Band& band : bands) {
    SCOPED_TRACE(band.size);
    std::vector<IVqMemPtr> buffers;
    for (size_t i = 0; i < band.count; ++i) buffers.push_back(pool->GetVqMem(band.size));
    buffers.clear();
    if (kept_before == 0) {
      ASSERT_GT(band.count * (band.size + band.size / 4), kLarge);
      EXPECT_GE(heap->live_bytes, kLarge / 2);  // far more than a third: the others' room too
    }
    EXPECT_LE(heap->live_bytes, kLarge);
    kept_before = heap->live_bytes;
  }
  // Taken again, the kept blocks make room for the others' buffers.
  std::vector<IVqMemPtr> frames;
  for (size_t i = 0; i < bands[0].count; ++i) frames.push_back(pool->GetVqMem(bands[0].size));
  std::vector<IVqMemPtr> pictures;
  for (size_t i = 0; i < bands[2].count; ++i) pictures.push_back(pool->GetVqMem(bands[2].size));
  const size_t in_use = heap->live_bytes;
  pictures.clear();
  EXPECT_GE(heap->live_bytes, in_use - 2 * 625000);  // nearly all of them kept
  frames.clear();
  EXPECT_LE(heap->live_bytes, kLarge);
  pool.reset();
  EXPECT_EQ(heap->live_bytes, 0u);
}

// A stream's frames hold the one before them back to their key frame, so a login's group of
// pictures comes back at once: far more buffers and views than the pool's count. The large
// bands keep as many as their bytes budget has room for (at most eight times the count), the
// views as many as that, on whichever thread they came back, so the next group's frames find
// kept buffers; a release gives it all back.
TEST(VqMemTest, ABurstOfFramesBeyondThePoolsCountIsKeptWithinItsBytes) {
  constexpr size_t kCount = 64, kMostKept = 8 * kCount;
  constexpr size_t kLargeBytes = (8u << 20) - (8u << 20) / 8;
  struct Case {
    const char* what;
    size_t size;
    size_t burst;
    size_t least_kept, most_kept;
    bool other_thread;
  };
  const Case cases[] = {
      {"frames of a few KB", 5000, 400, 400, 400, false},
      {"the same, back on another thread", 5000, 400, 400, 400, true},
      {"small frames past the most kept", 1500, 700, kMostKept, kMostKept, false},
      // 50 KB blocks: the bytes budget holds about 146 of them.
      {"key frames past the bytes budget", 40000, 400, 2 * kCount, kLargeBytes / 50000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto heap = std::make_shared<TCountingHeap>();
    auto pool = CreateVqMemPool(heap, kCount, TVqMemRetention{8u << 20, 8u << 20});
    std::vector<IVqMemPtr> frames, views;
    for (size_t i = 0; i < c.burst; ++i) {
      frames.push_back(pool->GetVqMem(c.size));
      views.push_back(CreateVqMemMap(frames.back(), 1, c.size - 2));
    }
    auto* band = dynamic_cast<TVqInterfacePool*>(frames[0]->GetPool().get());
    auto* view_pool = dynamic_cast<TVqInterfacePool*>(views[0]->GetPool().get());
    ASSERT_TRUE(band && view_pool);
    if (c.other_thread) {
      std::thread([&] {
        views.clear();
        frames.clear();
      }).join();  // its cache of views goes back to the pool as it ends
    } else {
      views.clear();
      frames.clear();
    }
    const size_t kept = band->IdleCount();
    EXPECT_GE(kept, c.least_kept);
    EXPECT_LE(kept, c.most_kept);
    EXPECT_EQ(view_pool->IdleCount(), std::min(c.burst, kMostKept));
    EXPECT_LE(heap->live_bytes, kLargeBytes);
    // The next group: every kept block is used again, the rest are new.
    const int allocations = heap->allocations;
    for (size_t i = 0; i < c.burst; ++i) frames.push_back(pool->GetVqMem(c.size));
    EXPECT_EQ(static_cast<size_t>(heap->allocations - allocations), c.burst - kept);
    frames.clear();
    EXPECT_GT(ReleaseIdle(pool), kept);
    EXPECT_EQ(heap->live_bytes, 0u);
  }
}

// The process-wide pool's limits keep a burst the size of 600 phones' groups of pictures
// coming back at one key frame, so the next group finds every block kept; once the load stops
// taking them, two periods of ReleaseStale give them all back.
TEST(VqMemTest, TheDefaultPoolsLimitsKeepAViewersBurstUntilItGoesStale) {
  constexpr size_t kFrames = 16000, kSize = 5000;  // about 100 MB of blocks
  const double machine = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
  if (machine < 2.1e9) GTEST_SKIP() << "a machine with under 2 GB keeps less";
  const TVqMemRetention retention = DefaultVqMemPoolRetention();
  auto heap = std::make_shared<TCountingHeap>();
  auto pool = CreateVqMemPool(heap, kDefaultVqMemPoolCount, retention);
  std::vector<IVqMemPtr> group;
  for (size_t i = 0; i < kFrames; ++i) group.push_back(pool->GetVqMem(kSize));
  group.clear();
  const int allocations = heap->allocations;
  for (size_t i = 0; i < kFrames; ++i) group.push_back(pool->GetVqMem(kSize));
  EXPECT_EQ(heap->allocations, allocations);
  group.clear();
  EXPECT_EQ(ReleaseStale(pool), 0u);  // the period starts
  EXPECT_GT(heap->live_bytes, kFrames * kSize);
  EXPECT_EQ(ReleaseStale(pool), kFrames);  // nothing taken through it
  EXPECT_EQ(heap->live_bytes, 0u);
}

// A release frees the blocks every part of a buffer pool keeps: large bands, small values and
// views; the pool keeps buffers again afterwards.
TEST(VqMemTest, AReleaseFreesTheBlocksOfEveryPart) {
  auto heap = std::make_shared<TCountingHeap>();
  auto pool = CreateVqMemPool(heap, 1024);
  {
    std::vector<IVqMemPtr> buffers;
    for (size_t size : {100u, 40000u, 200000u, 600000u}) {
      for (int i = 0; i < 8; ++i) buffers.push_back(pool->GetVqMem(size));
    }
    buffers.push_back(CreateVqMemMap(buffers.back(), 0, 10));
  }
  ASSERT_GT(heap->live_bytes, 4u * 600000u);
  EXPECT_EQ(ReleaseIdle(pool), 33u);
  EXPECT_EQ(heap->live_bytes, 0u);
  pool->GetVqMem(40000).reset();
  EXPECT_GT(heap->live_bytes, 40000u);
  pool.reset();
  EXPECT_EQ(heap->live_bytes, 0u);
}

TEST(VqMemTest, IdleBuffersKeepBlocksOnlyWithinThePoolLimits) {
  // One idle block of up to 8 KiB in total, none above 7000 bytes.
  auto pool = CreateVqMemPool(nullptr, 8, TVqMemRetention{7000, 8192});
  IVqMemPtr first = pool->GetVqMem(6000), second = pool->GetVqMem(6000), big = pool->GetVqMem(7001);
  const uint8_t* first_block = first->GetMemory();
  first.reset();   // kept with its block (6000 of 8192)
  second.reset();  // no room left: kept without its block
  big.reset();     // above the largest block kept: freed
  IVqMemPtr a = pool->GetVqMem(), b = pool->GetVqMem(), c = pool->GetVqMem();
  // LIFO: big, second, first.
  c->SetSize(10);
  EXPECT_EQ(c->GetMemory(), first_block);
  pool.reset();
}

// A block that an idle buffer has no room to keep is freed outside the pool's locks: the
// allocator takes a lock of its own, and a thread asleep on it inside the pool's lock once
// kept every other thread of the pool spinning. Here the free itself takes from the pool.
TEST(VqMemTest, ABlockIsFreedOutsideThePoolsLocks) {
  struct ReenteringHeap final : IVqHeap {
    void* AllocMem(size_t size) override { return GetDefaultHeap()->AllocMem(size); }
    void ReallocMem(void*& ptr, size_t new_size) override { GetDefaultHeap()->ReallocMem(ptr, new_size); }
    void FreeMem(void* ptr) noexcept override {
      if (auto f = std::exchange(on_free, nullptr)) f();
      GetDefaultHeap()->FreeMem(ptr);
    }
    std::function<void()> on_free;
  };
  auto heap = std::make_shared<ReenteringHeap>();
  auto pool = CreateVqMemPool(heap, 8, TVqMemRetention{7000, 8192});
  IVqMemPtr first = pool->GetVqMem(6000), second = pool->GetVqMem(6000);
  const uint8_t* first_block = first->GetMemory();
  first.reset();  // kept with its block
  IVqMemPtr taken;
  heap->on_free = [&] { taken = pool->GetVqMem(); };
  second.reset();  // no room for its block: freed, and the free takes the idle buffer
  ASSERT_TRUE(taken);
  taken->SetSize(10);
  EXPECT_EQ(taken->GetMemory(), first_block);
  taken.reset();
  pool.reset();
}

TEST(VqMemTest, FilesRoundTripAndViewsSaveTheirRange) {
  const auto dir = std::filesystem::temp_directory_path() / ("vq_mem_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string whole = (dir / "whole.bin").string();
  const std::string part = (dir / "part.bin").string();
  IVqMemPtr m = CreateVqMemFrom("0123456789", 10);
  m->SaveToFile(whole);
  CreateVqMemMap(m, 2, 3)->SaveToFile(part);
  IVqMemPtr back = CreateVqMem();
  back->LoadFromFile(whole);
  ASSERT_EQ(back->GetSize(), 10u);
  EXPECT_EQ(std::memcmp(back->GetMemory(), "0123456789", 10), 0);
  back->LoadFromFile(part);
  ASSERT_EQ(back->GetSize(), 3u);
  EXPECT_EQ(std::memcmp(back->GetMemory(), "234", 3), 0);
  EXPECT_THROW(back->LoadFromFile((dir / "missing").string()), EFOpenError);
  EXPECT_THROW(m->SaveToFile((dir / "no" / "such" / "dir").string()), EFCreateError);
  std::filesystem::remove_all(dir);
}

TEST(VqMemTest, ImagingCallbackFillsTheBuffer) {
  DLL_IVqMemAllocator(nullptr, "x", 1);  // ignored
  IVqMemPtr m = CreateVqMemFrom("old", 3);
  DLL_IVqMemAllocator(m.get(), "hello", 5);
  ASSERT_EQ(m->GetSize(), 5u);
  EXPECT_EQ(std::memcmp(m->GetMemory(), "hello", 5), 0);
  DLL_IVqMemAllocator(m.get(), "ignored", 0);
  EXPECT_EQ(m->GetSize(), 0u);
}

// ---- Heaps ----

TEST(HeapTest, BothHeapsFollowTheAllocatorContract) {
  for (const IVqHeapPtr& heap : {GetDefaultHeap(), CreateHeap(4096)}) {
    EXPECT_EQ(heap->AllocMem(0), nullptr);
    heap->FreeMem(nullptr);
    void* p = nullptr;
    heap->ReallocMem(p, 16);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "0123456789abcdef", 16);
    heap->ReallocMem(p, 1 << 20);
    EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0);
    heap->ReallocMem(p, 0);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(GetDefaultHeap(), GetDefaultHeap());
  // A size no block can have is refused before it reaches the allocator; the old block stays.
  IVqHeapPtr heap = CreateHeap(0);
  EXPECT_THROW(heap->AllocMem(SIZE_MAX - 8), EOutOfMemory);
  void* q = heap->AllocMem(8);
  std::memcpy(q, "intact!", 8);
  EXPECT_THROW(heap->ReallocMem(q, SIZE_MAX - 8), EOutOfMemory);
  EXPECT_STREQ(static_cast<const char*>(q), "intact!");
  heap->FreeMem(q);
}

TEST(HeapTest, APrivateHeapFreesWhatIsLeftWhenItGoes) {
  constexpr size_t kBlock = 256 * 1024, kBlocks = 64;  // 16 MiB, far above anything else here
  IVqHeapPtr heap = CreateHeap(0);
  const size_t before = AllocatedBytes();
  for (size_t i = 0; i < kBlocks; ++i) heap->AllocMem(kBlock + i);  // never freed by hand
  const size_t held = AllocatedBytes();
  ASSERT_GE(held, before + kBlocks * kBlock);  // the measure sees the blocks
  heap.reset();
  EXPECT_LT(AllocatedBytes(), held - (kBlocks - 4) * kBlock);
}

TEST(HeapTest, HeapMemoryStreamGrowsExactlyAndHandsItsBlockOver) {
  TVqHeapMemoryStream s(GetDefaultHeap(), 5);
  EXPECT_EQ(s.GetSize(), 5);
  EXPECT_EQ(s.Seek(0, soEnd), 5);
  EXPECT_EQ(s.Seek(-4, soEnd), 1);
  EXPECT_EQ(s.Seek(4, soEnd), 5);  // clamped
  EXPECT_EQ(s.Seek(-9, soCurrent), 0);
  s.Seek(5, soBeginning);
  s.WriteBuffer("0123456789", 10);
  EXPECT_EQ(s.GetSize(), 15);
  s.Seek(0, soBeginning);
  s.WriteBuffer("ab", 2);
  EXPECT_EQ(s.GetSize(), 15);
  TVqByteStream out;
  s.SaveToStream(out);
  EXPECT_EQ(out.Bytes().size(), 15u);
  TVqHeapMem block = s.ReleaseMem();
  EXPECT_EQ(block.Size(), 15u);
  EXPECT_EQ(std::memcmp(static_cast<const char*>(block.Ptr()) + 5, "0123456789", 10), 0);
  EXPECT_EQ(s.GetSize(), 0);
  s.WriteBuffer("z", 1);  // the stream goes on with a block of its own
  EXPECT_EQ(block.Size(), 15u);
}

}  // namespace
}  // namespace vq
