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

// While items are handled quickly on the whole the adding thread handles them itself, in
// order: one that takes just under the limit (as a transcoding subscriber's frame does) is
// quick, and a slow one now and then keeps the next on the adder while what the slow ones took
// beyond the limit stays under the slack, less what quick ones took less. Past the slack the
// next item goes to the worker, a single item that slow included, and a quick one there brings
// them back to the adder.
TEST(EcoEventThreadTest, QuickItemsRunOnTheAddingThreadAndSlowOnesSendTheNextToTheWorker) {
  using Thread = TVqEcoEventThread<int>;
  constexpr uint64_t kQuick = Thread::kQuickItemMs;
  constexpr uint64_t kSlack = Thread::kQuickItemSlackMs;
  struct Step {
    uint64_t took_ms;
    bool on_adder;
  };
  std::vector<Step> steps{
      {kQuick + kSlack, true},  // one item past the slack alone
      {0, false},               // the worker's; quick: kQuick back
      {0, true},                // the adder's again
  };
  // Quick ones until nothing of the slow one is left.
  steps.insert(steps.end(), kSlack / kQuick - 2, Step{0, true});
  steps.insert(steps.end(), {
                                {kQuick - 1, true},              // as slow as a quick one gets
                                {kQuick + kSlack / 2, true},     // slow: half the slack taken
                                {kQuick + kSlack / 2 - 1, true},  // slow again: all of it but 1 ms
                                {kQuick - 2, true},              // quick: 2 ms of it back
                                {kQuick + 3, true},              // the slack used up
                                {0, false},                      // the worker's
                                {0, true},
                            });
  ScopedManualClock clock;
  const uint32_t adder = platform::CurrentThreadId();
  std::mutex lock;
  std::vector<bool> on_adder;
  auto t = Thread::Create(
      "Intake",
      [&](const int& i) {
        clock->Advance(steps[static_cast<size_t>(i)].took_ms);
        std::lock_guard<std::mutex> g(lock);
        on_adder.push_back(platform::CurrentThreadId() == adder);
      },
      nullptr, 150);
  for (size_t i = 0; i < steps.size(); ++i) {
    t->AddItemOrRunHere(static_cast<int>(i));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> g(lock);
      return on_adder.size() == i + 1;
    }));
    // The worker's pass done with its item, back to waiting for more.
    if (!steps[i].on_adder) {
      ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() == 1; }));
    }
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(on_adder[i], steps[i].on_adder) << "item " << i;
  }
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

// While the process's CPUs are full a pass that has run out of items gives its worker back at
// once, without waiting on the clock; otherwise it lingers as before.
TEST(EcoEventThreadTest, WhileTheCpusAreFullAPassGivesItsWorkerBackAtOnce) {
  ScopedManualClock clock;
  struct Restore {
    ~Restore() { TVqThreadPool::SetProcessCpusFull(std::nullopt); }
  } restore;
  ASSERT_TRUE(Eventually([] { return TVqThreadPool::GetIdleThreadCount() == TVqThreadPool::GetThreadCount(); }));
  std::atomic<int> processed{0};
  auto t = TVqEcoEventThread<int>::Create("Full", [&](const int&) { processed.fetch_add(1); }, nullptr, 150);
  TVqThreadPool::SetProcessCpusFull(true);
  t->AddItem(1);
  ASSERT_TRUE(Eventually([&] { return processed.load() == 1; }));
  EXPECT_TRUE(Eventually([] { return TVqThreadPool::GetIdleThreadCount() == TVqThreadPool::GetThreadCount(); }))
      << "the pass kept its worker";
  EXPECT_EQ(clock->WaiterCount(), 0u);
  TVqThreadPool::SetProcessCpusFull(false);
  t->AddItem(2);
  ASSERT_TRUE(Eventually([&] { return processed.load() == 2; }));
  EXPECT_TRUE(Eventually([&] { return clock->WaiterCount() == 1; }));  // lingering
  EXPECT_EQ(TVqThreadPool::GetIdleThreadCount(), TVqThreadPool::GetThreadCount() - 1);
  t.reset();
}

}  // namespace
}  // namespace vq
