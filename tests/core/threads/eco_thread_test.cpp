#include "core/threads/eco_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/threads/thread_pool.h"
#include "platform/os_thread.h"
#include "support/eventually.h"
#include "support/test_clock.h"

namespace vq {
namespace {

using testing::Eventually;

// Execute blocks on a gate the first time, so wake-ups can arrive during a pass.
class GatedWorker final : public TVqEcoThread {
 public:
  explicit GatedWorker(bool suspended) : TVqEcoThread(suspended, "Gated", true) {}
  ~GatedWorker() override {
    Open();
    Shutdown();
  }
  void Open() {
    if (!opened_.exchange(true)) gate_.set_value();
  }
  std::atomic<int> passes{0};
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  std::set<uint32_t> threads;  // written by passes, one at a time

 protected:
  void Execute() override {
    if (running.fetch_add(1) != 0) overlap.fetch_add(1);
    threads.insert(platform::CurrentThreadId());
    if (passes.fetch_add(1) == 0) future_.wait();
    running.fetch_sub(1);
  }

 private:
  std::promise<void> gate_;
  std::shared_future<void> future_{gate_.get_future().share()};
  std::atomic<bool> opened_{false};
};

TEST(EcoThreadTest, WakeUpsDuringAPassCauseExactlyOneMoreExecute) {
  auto w = TVqEcoThread::Create<GatedWorker>(false);  // first pass starts at once
  ASSERT_TRUE(Eventually([&] { return w->running.load() == 1; }));
  for (int i = 0; i < 3; ++i) w->WakeUp();
  w->Open();
  ASSERT_TRUE(Eventually([&] { return w->passes.load() == 2 && w->running.load() == 0; }));
  EXPECT_EQ(w->threads.size(), 1u);  // the same pass, no new pool request
  w->WakeUp();                       // idle again: a new pass
  ASSERT_TRUE(Eventually([&] { return w->passes.load() == 3; }));
  EXPECT_EQ(w->overlap.load(), 0);
  w->Terminate();
  w->WaitFor();
  w->WakeUp();  // terminated: nothing runs
  EXPECT_EQ(w->passes.load(), 3);
}

TEST(EcoThreadTest, SuspendedRunsNothingAndTerminateReleasesWaitFor) {
  auto w = TVqEcoThread::Create<GatedWorker>(true);
  EXPECT_EQ(w->passes.load(), 0);
  w->Terminate();
  w->WaitFor();  // idle: returns at once
  EXPECT_EQ(w->passes.load(), 0);
}

TEST(EcoThreadTest, ManyWakersNeverRunTwoPassesAtOnce) {
  struct Counting final : public TVqEcoThread {
    Counting() : TVqEcoThread(true, "Counting", true) {}
    ~Counting() override { Shutdown(); }
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    std::atomic<int> runs{0};
    void Execute() override {
      if (running.fetch_add(1) != 0) overlap.fetch_add(1);
      runs.fetch_add(1);
      running.fetch_sub(1);
    }
  };
  auto w = std::make_shared<Counting>();
  std::vector<std::thread> wakers;
  for (int i = 0; i < 4; ++i) {
    wakers.emplace_back([&] {
      for (int j = 0; j < 2000; ++j) w->WakeUp();
    });
  }
  for (auto& t : wakers) t.join();
  // The last pass may still be on its way to a pool thread.
  EXPECT_TRUE(Eventually([&] { return w->runs.load() >= 1 && w->running.load() == 0; }));
  EXPECT_EQ(w->overlap.load(), 0);
}

TEST(EcoEventThreadTest, AcceptsMaxPlusOneWhileBlockedAndLingers) {
  ScopedManualClock clock;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> processed{0};
  std::atomic<int> freed{0};
  auto t = TVqEcoEventThread<int>::Create(
      "Readers",
      [&](const int& v) {
        if (v == -1) opened.wait();
        processed.fetch_add(1);
      },
      [&](const int&) { freed.fetch_add(1); }, 150);
  t->AddItem(-1);
  ASSERT_TRUE(Eventually([&] { return t->GetCount() == 0; }));  // the pass took the blocker
  for (int i = 0; i < 151; ++i) t->AddItem(i);
  EXPECT_EQ(t->GetCount(), 151);
  t->AddItem(999);  // the 152nd: freed at once
  EXPECT_EQ(freed.load(), 1);
  gate.set_value();
  ASSERT_TRUE(Eventually([&] { return processed.load() == 152 && freed.load() == 153; }));
  // The pass lingers 2000 ms for more items, then gives its thread back. The item's wake-up
  // came during the pass, which therefore runs once more and lingers anew from where the clock
  // then stands: the clock goes on until no pass waits on it. (A waiter on the manual clock
  // leaves its wait every 2 ms, so a single advance followed by a look for no waiter only
  // passed when a look fell between two of those waits, up to a minute on a loaded machine.)
  t->AddItem(5);
  ASSERT_TRUE(Eventually([&] { return processed.load() == 153; }));
  ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() == 1; }));
  ASSERT_TRUE(testing::AdvanceUntil(clock.clock(), 60000, [&] { return clock->WaiterCount() == 0; }));
  t->AddItem(6);  // a new pass
  ASSERT_TRUE(Eventually([&] { return processed.load() == 154; }));
  t.reset();
  EXPECT_EQ(freed.load(), 155);
}

// Passes linger on their workers for items to come; more lingering passes than the pool's
// ceiling must neither wait for a worker themselves nor keep work queued under the ceiling
// from running (a thousand phones' frame readers once stopped every pool call of a gateway).
TEST(EcoEventThreadTest, LingeringPassesBeyondThePoolsCeilingHoldUpNoOtherWork) {
  ScopedManualClock clock;
  const int32_t ceiling = TVqThreadPool::GetMaxThreadCount();
  struct RestoreCeiling {
    int32_t was;
    ~RestoreCeiling() { TVqThreadPool::SetMaxThreadCount(was); }
  } restore{ceiling};
  TVqThreadPool::SetMaxThreadCount(2);
  std::atomic<int> processed{0};
  std::vector<std::shared_ptr<TVqEcoEventThread<int>>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(
        TVqEcoEventThread<int>::Create("Lingering", [&](const int&) { processed.fetch_add(1); }, nullptr, 150));
    readers.back()->AddItem(i);  // a pass on a worker, lingering once the item is done
  }
  ASSERT_TRUE(Eventually([&] { return processed.load() == 4; })) << "passes waited for a worker";
  ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() >= 4; }));
  std::atomic<bool> ran{false};
  TVqThreadPool::QueueWorkItem([&] { ran = true; }, "Under the ceiling");
  EXPECT_TRUE(Eventually([&] { return ran.load(); })) << "work under the ceiling waited for lingering passes";
  readers.clear();
}

// An item (a frame and what it holds) is let go as soon as it has been processed, not kept by
// the lingering pass until more items come; the next items are processed as before.
TEST(EcoEventThreadTest, ProcessedItemsAreLetGoWhileThePassLingers) {
  ScopedManualClock clock;
  std::atomic<int> processed{0};
  auto t = TVqEcoEventThread<std::shared_ptr<int>>::Create(
      "Holders", [&](const std::shared_ptr<int>&) { processed.fetch_add(1); }, nullptr, 150);
  for (int round = 0; round < 3; ++round) {
    auto item = std::make_shared<int>(round);
    std::weak_ptr<int> watch = item;
    t->AddItem(std::move(item));
    ASSERT_TRUE(Eventually([&] { return processed.load() == round + 1; }));
    EXPECT_TRUE(Eventually([&] { return watch.expired(); })) << round;
    ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() == 1; }));  // lingering, no new item
  }
  t.reset();
}

// While items are handled quickly the adding thread handles them itself, in order (one that
// takes just under the limit, as a transcoding subscriber's frame does, included); an item
// that took the limit or more of the clock sends the next one to the worker, and a quick one
// there brings them back to the adder.
TEST(EcoEventThreadTest, QuickItemsRunOnTheAddingThreadAndASlowOneSendsTheNextToTheWorker) {
  ScopedManualClock clock;
  const uint32_t adder = platform::CurrentThreadId();
  std::mutex lock;
  std::vector<std::pair<int, bool>> runs;  // item, handled by the adder
  auto t = TVqEcoEventThread<int>::Create(
      "Intake",
      [&](const int& v) {
        using Thread = TVqEcoEventThread<int>;
        if (v < 0) clock->Advance(Thread::kQuickItemMs);  // a slow handler
        if (v >= 100) clock->Advance(Thread::kQuickItemMs - 1);  // as slow as a quick one gets
        std::lock_guard<std::mutex> g(lock);
        runs.emplace_back(v, platform::CurrentThreadId() == adder);
      },
      nullptr, 150);
  const auto ran = [&](size_t n) {
    return Eventually([&] {
      std::lock_guard<std::mutex> g(lock);
      return runs.size() == n;
    });
  };
  t->AddItemOrRunHere(1);
  t->AddItemOrRunHere(100);
  t->AddItemOrRunHere(2);  // 100 was still quick: the adder's
  t->AddItemOrRunHere(-3);
  ASSERT_TRUE(ran(4));
  t->AddItemOrRunHere(4);  // after the slow one: the worker's
  ASSERT_TRUE(ran(5));
  ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() == 1; }));  // the worker is done with it
  t->AddItemOrRunHere(5);  // 4 was quick: the adder's again
  ASSERT_TRUE(ran(6));
  const std::vector<std::pair<int, bool>> expected{{1, true},   {100, true}, {2, true},
                                                   {-3, true},  {4, false},  {5, true}};
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(runs, expected);
}

// Items queued by other threads while the adder handles one (a lost link's marker behind the
// last frame) wait for it and come after it, also when the worker's pass has given up waiting
// for them meanwhile.
TEST(EcoEventThreadTest, ItemsQueuedWhileTheAdderHandlesOneComeAfterIt) {
  ScopedManualClock clock;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> blocked{false};
  std::mutex lock;
  std::vector<int> order;
  auto t = TVqEcoEventThread<int>::Create(
      "Intake",
      [&](const int& v) {
        if (v == 1) {
          blocked = true;
          opened.wait();
        }
        std::lock_guard<std::mutex> g(lock);
        order.push_back(v);
      },
      nullptr, 150);
  auto adder = std::async(std::launch::async, [&] { t->AddItemOrRunHere(1); });
  ASSERT_TRUE(Eventually([&] { return blocked.load(); }));
  t->AddItemOrRunHere(2);  // finds one in progress: queued, and a pass started for it
  EXPECT_EQ(t->GetCount(), 1);
  // The pass waits for the adder; let it give up before the adder is done.
  ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() == 1; }));
  clock->Advance(TVqEcoEventThread<int>::kLingerMs);
  ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() == 0; }));
  gate.set_value();
  adder.get();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(lock);
    return order.size() == 2;
  }));
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vq
