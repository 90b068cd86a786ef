#include "core/threads/delayed_process_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/threads/tick_count.h"
#include "platform/os_thread.h"
#include "support/eventually.h"
#include "support/thread_state.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::KernelState;

class Recorder {
 public:
  void Int(int32_t v) { Push("int" + std::to_string(v)); }
  void Other(int32_t v) { Push("other" + std::to_string(v)); }
  void Empty() { Push("empty"); }
  void Guid(const TGUID&) { Push("guid"); }
  void Big(int64_t v) { Push("int64:" + std::to_string(v)); }
  void Ptr(void*) { Push("ptr"); }
  void Intf(std::shared_ptr<void>) { Push("intf"); }

  void Push(std::string s) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> guard(lock);
    return seen;
  }

 private:
  std::mutex lock;
  std::vector<std::string> seen;
};

std::atomic<int> g_static_runs{0};
void StaticProc() { g_static_runs.fetch_add(1); }

struct Owned {
  explicit Owned(std::atomic<int>* f) : freed(f) {}
  ~Owned() { freed->fetch_add(1); }
  std::atomic<int>* freed;
};

class DelayedTest : public ::testing::Test {
 protected:
  DelayedTest() { TVqTickCount64::InitTickCount64(); }
  ~DelayedTest() override { TVqTickCount64::InitTickCount64(); }
  // Moves the clock and waits until the thread has nothing due any more.
  void AdvanceAndSettle(TVqDelayedProcessThread& t, uint64_t ms, size_t expected_waiting) {
    clock->Advance(ms);
    ASSERT_TRUE(Eventually([&] { return static_cast<size_t>(t.GetCount()) == expected_waiting; }));
  }
  ScopedManualClock clock;
};

// Calls on the thread itself: equal due ticks run newest first; a delay of 0 runs at once.
TEST_F(DelayedTest, EqualDueTicksRunNewestFirst) {
  Recorder r;
  TVqDelayedProcessThread t("Delayed", false);
  auto m = MakeMethod(&r, &Recorder::Int);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.AddProcInteger(100, m, i));
  ASSERT_TRUE(t.AddProcInteger(0, m, 9));
  ASSERT_TRUE(Eventually([&] { return r.Seen().size() == 1; }));
  EXPECT_EQ(r.Seen().front(), "int9");
  AdvanceAndSettle(t, 100, 0);
  ASSERT_TRUE(Eventually([&] { return r.Seen().size() == 4; }));
  EXPECT_EQ(r.Seen(), (std::vector<std::string>{"int9", "int2", "int1", "int0"}));
}

// Only a call due before every waiting one wakes the thread; later ones are found when it
// wakes for the earliest, and still run in order.
TEST_F(DelayedTest, OnlyANewEarliestCallWakesTheThread) {
  Recorder r;
  TVqDelayedProcessThread t("Delayed", false);
  auto m = MakeMethod(&r, &Recorder::Int);
  const int64_t before = t.GetWakeUpCount();
  ASSERT_TRUE(t.AddProcInteger(100, m, 1));
  EXPECT_EQ(t.GetWakeUpCount(), before + 1);
  ASSERT_TRUE(t.AddProcInteger(300, m, 3));
  ASSERT_TRUE(t.AddProcInteger(200, m, 2));
  EXPECT_EQ(t.GetWakeUpCount(), before + 1);
  ASSERT_TRUE(t.AddProcInteger(100, m, 0));  // equal to the earliest: runs first, so it wakes
  EXPECT_EQ(t.GetWakeUpCount(), before + 2);
  AdvanceAndSettle(t, 300, 0);
  ASSERT_TRUE(Eventually([&] { return r.Seen().size() == 4; }));
  EXPECT_EQ(r.Seen(), (std::vector<std::string>{"int0", "int1", "int2", "int3"}));
}

// A wait begun under one clock cannot end by another's time: when a test swaps the clock in,
// the next addition still finds the waiting calls overdue, wakes the thread and they run.
TEST(DelayedClockSwapTest, AnAdditionWakesAThreadWhoseWaitBeganUnderTheOldClock) {
  TVqTickCount64::InitTickCount64();
  Recorder r;
  TVqDelayedProcessThread t("Delayed", false);
  auto m = MakeMethod(&r, &Recorder::Int);
  ASSERT_TRUE(t.AddProcInteger(60000, m, 1));
  // Asleep in its wait, for the real clock's tick.
  ASSERT_TRUE(Eventually([&] { return t.ThreadID() != 0 && KernelState(t.ThreadID()) == 'S'; }));
  {
    // Behind the real tick: the thread's wait would end only when this clock got there, but
    // the process tick steps past the wrap, so the first call is overdue.
    ScopedManualClock clock(TManualClock::kDefaultStart, 1);
    ASSERT_TRUE(t.AddProcInteger(10, m, 2));
    ASSERT_TRUE(Eventually([&] { return r.Seen().size() == 1; }));
    clock->Advance(10);
    ASSERT_TRUE(Eventually([&] { return r.Seen().size() == 2; }));
  }
  EXPECT_EQ(r.Seen(), (std::vector<std::string>{"int1", "int2"}));
  TVqTickCount64::InitTickCount64();
}

// A manual clock that moves by `step` right after the delayed thread's n-th reading of it
// since Arm: an advance that lands between two readings the thread takes to work out its
// wait, which a test's Advance may do on any machine.
class InterleavingClock final : public IClock {
 public:
  explicit InterleavingClock(uint64_t step) : step_(step) {}
  TUTCTime UTCNow() const noexcept override { return inner_.UTCNow(); }
  uint64_t TickMs() const noexcept override {
    const uint64_t tick = inner_.TickMs();
    if (platform::CurrentThreadId() == worker_.load() && reads_left_.fetch_sub(1) == 1) inner_.Advance(step_);
    return tick;
  }
  void WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadline_ms) override {
    inner_.WaitOnce(cv, lock, deadline_ms);
  }
  uint64_t AddTimeHook(std::function<void()> hook) override { return inner_.AddTimeHook(std::move(hook)); }
  void RemoveTimeHook(uint64_t id) override { inner_.RemoveTimeHook(id); }

  void Arm(uint32_t worker, int reads) {
    reads_left_.store(reads);
    worker_.store(worker);
  }
  uint64_t Tick() const { return inner_.TickMs(); }

 private:
  mutable TManualClock inner_;
  const uint64_t step_;
  std::atomic<uint32_t> worker_{0};
  mutable std::atomic<int> reads_left_{0};
};

// However the thread's readings of the clock fall around a single advance to the due tick,
// the call runs: its wait ends at the due tick and not that much later.
TEST(DelayedInterleavingTest, ACallRunsWhenTheClockReachesItsTickBetweenTheThreadsReadings) {
  for (int reads : {1, 2, 3, 4}) {
    SCOPED_TRACE("the clock moves after the thread's reading " + std::to_string(reads));
    auto clock = std::make_shared<InterleavingClock>(100);
    const IClockPtr previous = SetClock(clock);
    TVqTickCount64::InitTickCount64();
    {
      Recorder r;
      TVqDelayedProcessThread t("Delayed", false);
      // Past its start and asleep with nothing queued: it reads no clock until an addition
      // wakes it.
      ASSERT_TRUE(t.AddProcInteger(0, MakeMethod(&r, &Recorder::Int), 0));
      ASSERT_TRUE(Eventually([&] { return r.Seen().size() == 1 && KernelState(t.ThreadID()) == 'S'; }));
      const uint64_t start = clock->Tick();
      clock->Arm(t.ThreadID(), reads);
      ASSERT_TRUE(t.AddProcInteger(100, MakeMethod(&r, &Recorder::Int), 1));
      EXPECT_TRUE(Eventually([&] { return r.Seen().size() == 2; }));
      EXPECT_EQ(clock->Tick(), start + 100);  // moved once, by the thread's reading
    }
    SetClock(previous);
    TVqTickCount64::InitTickCount64();
  }
}

TEST_F(DelayedTest, AddOnceComparesMethodAndArgument) {
  Recorder r, other;
  TVqDelayedProcessThread t("Delayed", false);
  auto m = MakeMethod(&r, &Recorder::Int);
  EXPECT_TRUE(t.AddProcInteger(1000, m, 1, nullptr, true));
  EXPECT_FALSE(t.AddProcInteger(1000, m, 1, nullptr, true));   // equal call waits
  EXPECT_TRUE(t.AddProcInteger(1000, m, 2, nullptr, true));    // other value
  EXPECT_TRUE(t.AddProcInteger(1000, MakeMethod(&r, &Recorder::Other), 1, nullptr, true));  // other method
  EXPECT_TRUE(t.AddProcInteger(1000, MakeMethod(&other, &Recorder::Int), 1, nullptr, true));  // other object
  auto proc = std::make_shared<TProc>([&] { r.Push("anon"); });
  EXPECT_TRUE(t.AddAnonymProc(1000, proc, nullptr, true));
  EXPECT_FALSE(t.AddAnonymProc(1000, proc, nullptr, true));
  EXPECT_TRUE(t.AddAnonymProc(1000, std::make_shared<TProc>([&] { r.Push("anon"); }), nullptr, true));
  EXPECT_EQ(t.GetCount(), 6);
}

TEST_F(DelayedTest, RemovalByCallAndByObject) {
  Recorder r, x;
  TVqDelayedProcessThread t("Delayed", false);
  auto m = MakeMethod(&r, &Recorder::Int);
  ASSERT_TRUE(t.AddProcInteger(100, m, 5));
  ASSERT_TRUE(t.AddProcInteger(200, m, 5));
  EXPECT_TRUE(t.RemoveProcInteger(m, 5));  // the one due later
  EXPECT_FALSE(t.RemoveProcInteger(m, 6));
  AdvanceAndSettle(t, 150, 0);
  ASSERT_TRUE(Eventually([&] { return r.Seen().size() == 1; }));

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.AddStaticProc(100, &StaticProc));
  EXPECT_TRUE(t.RemoveStaticProc(&StaticProc));
  EXPECT_EQ(t.GetCount(), 2);
  EXPECT_TRUE(t.RemoveStaticProcs(&StaticProc));
  EXPECT_EQ(t.GetCount(), 0);

  // Every kind whose method belongs to x goes; calls of r and anonymous procedures stay.
  ASSERT_TRUE(t.AddProcEmpty(100, MakeMethod(&x, &Recorder::Empty)));
  ASSERT_TRUE(t.AddProcGUID(100, MakeMethod(&x, &Recorder::Guid), TGUID{}));
  ASSERT_TRUE(t.AddProcInt64(100, MakeMethod(&x, &Recorder::Big), 1));
  ASSERT_TRUE(t.AddProcPointer(100, MakeMethod(&x, &Recorder::Ptr), &x));
  ASSERT_TRUE(t.AddProcInterface(100, MakeMethod(&x, &Recorder::Intf), std::make_shared<int>(1)));
  ASSERT_TRUE(t.AddProcInteger(100, m, 7));
  ASSERT_TRUE(t.AddAnonymProc(100, [&] { r.Push("anon"); }));
  EXPECT_TRUE(t.RemoveMethodObjects(&x));
  EXPECT_EQ(t.GetCount(), 2);
  EXPECT_TRUE(t.RemoveMethodObjects(nullptr));  // the anonymous procedure
  EXPECT_EQ(t.GetCount(), 1);
  AdvanceAndSettle(t, 100, 0);
  ASSERT_TRUE(Eventually([&] { return r.Seen().size() == 2; }));
  EXPECT_EQ(r.Seen().back(), "int7");
  EXPECT_TRUE(x.Seen().empty());
  EXPECT_EQ(g_static_runs.load(), 0);
}

// An anonymous procedure is found by its holder, however it left the queue: removal takes the
// copy due latest, and once a copy has run or was removed, add-once takes the holder again.
TEST_F(DelayedTest, AnAnonymousProcedureIsFoundByItsHolderUntilItLeavesTheQueue) {
  Recorder r;
  TVqDelayedProcessThread t("Delayed", false);
  auto early = std::make_shared<TProc>([&] { r.Push("early"); });
  auto tick = std::make_shared<TProc>([&] { r.Push("tick"); });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(t.AddAnonymProc(300, [] {}));
  ASSERT_TRUE(t.AddAnonymProc(100, tick));
  ASSERT_TRUE(t.AddAnonymProc(200, tick));
  ASSERT_TRUE(t.AddAnonymProc(100, early));
  EXPECT_TRUE(t.RemoveAnonymProc(tick));  // the one due at 200
  AdvanceAndSettle(t, 150, 50);
  ASSERT_TRUE(Eventually([&] { return r.Seen().size() == 2; }));
  EXPECT_EQ(r.Seen(), (std::vector<std::string>{"early", "tick"}));
  EXPECT_FALSE(t.RemoveAnonymProc(tick)) << "a call that ran is still found by its holder";
  EXPECT_TRUE(t.AddAnonymProc(100, tick, nullptr, true)) << "add-once refused a holder whose call ran";
  EXPECT_FALSE(t.AddAnonymProc(100, tick, nullptr, true));
  EXPECT_TRUE(t.RemoveMethodObjects(nullptr));
  EXPECT_EQ(t.GetCount(), 0);
  EXPECT_TRUE(t.AddAnonymProc(100, tick, nullptr, true)) << "add-once refused a holder whose call was removed";
}

// A tick with a test of its work: while the test says there is none, the call is not run nor
// counted but waits again its period from each due tick, rounded up to a twentieth of it (idle
// ticks share the thread's wakes), still found by its holder; once the test says there is
// work, it runs at its next due tick (not before) and leaves the queue. A test that throws
// counts as work.
TEST_F(DelayedTest, ATickWithNothingToDoWaitsAgainWithoutRunning) {
  Recorder r;
  auto counter = CreateAsyncMethodCounter();
  TVqDelayedProcessThread t("Delayed", false);
  std::atomic<bool> has_work{false};
  std::atomic<int> tests{0};
  auto tick = std::make_shared<TProc>([&] {
    r.Push("tick");
    EXPECT_EQ(counter->GetCount(), 1);
  });
  auto test = [&] {
    ++tests;
    return has_work.load();
  };
  // Moves the clock to `at` by a plain call due there: once it ran, the thread has looked at
  // every call due before it.
  auto move_to = [&](int64_t at, const std::string& name) {
    const int64_t now = GetTickCount64();
    ASSERT_GT(at, now);
    const size_t seen = r.Seen().size();
    ASSERT_TRUE(t.AddAnonymProc(static_cast<uint32_t>(at - now), [&r, name] { r.Push(name); }));
    clock->Advance(static_cast<uint64_t>(at - now));
    ASSERT_TRUE(Eventually([&] { return r.Seen().size() == seen + 1; }));
  };
  const auto on_grid = [](int64_t due) { return (due + 4) / 5 * 5; };
  int64_t due = GetTickCount64() + 100;
  ASSERT_TRUE(t.AddAnonymProcWhen(100, tick, test, 100, counter));
  EXPECT_FALSE(t.AddAnonymProc(0, tick, nullptr, true)) << "add-once took the holder of a waiting tick";
  for (int n = 1; n <= 3; ++n) {
    ASSERT_NO_FATAL_FAILURE(move_to(due - 1, "before" + std::to_string(n)));
    EXPECT_EQ(tests.load(), n - 1);
    clock->Advance(1);
    ASSERT_TRUE(Eventually([&] { return tests.load() >= n; }));
    EXPECT_EQ(tests.load(), n);
    EXPECT_EQ(t.GetCount(), 1);  // the test and the wait again are one hold of the lock
    EXPECT_EQ(counter->GetCount(), 0);
    due = on_grid(due + 100);
  }
  // Work now: the tick runs at its next due tick, after a plain call due before it.
  has_work = true;
  ASSERT_NO_FATAL_FAILURE(move_to(due - 1, "half"));
  clock->Advance(1);
  ASSERT_TRUE(Eventually([&] { return r.Seen().size() == 5; }));
  EXPECT_EQ(r.Seen(), (std::vector<std::string>{"before1", "before2", "before3", "half", "tick"}));
  EXPECT_EQ(t.GetCount(), 0);
  EXPECT_EQ(counter->GetCount(), 0);

  // Waiting again, it is removed by its holder.
  has_work = false;
  ASSERT_TRUE(t.AddAnonymProcWhen(100, tick, test, 100, counter));
  clock->Advance(100);
  ASSERT_TRUE(Eventually([&] { return tests.load() == 5; }));
  EXPECT_TRUE(t.RemoveAnonymProc(tick));
  EXPECT_EQ(t.GetCount(), 0);

  ASSERT_TRUE(t.AddAnonymProcWhen(100, tick, []() -> bool { throw std::runtime_error("test failed"); }, 100, counter));
  AdvanceAndSettle(t, 100, 0);
  ASSERT_TRUE(Eventually([&] { return r.Seen().size() == 6; }));
  EXPECT_EQ(r.Seen().back(), "tick");
}

TEST_F(DelayedTest, OwnedObjectsAreFreedOnceWhateverHappens) {
  Recorder r;
  std::atomic<int> freed{0};
  TVqDelayedProcessThread t("Delayed", false);
  auto m = MakeMethod(&r, &Recorder::Ptr);
  auto o1 = std::make_unique<Owned>(&freed);
  Owned* raw1 = o1.get();
  ASSERT_TRUE(t.AddOwnedProcObject(100, m, std::move(o1)));
  EXPECT_TRUE(t.RemoveProcObject(m, raw1));  // removed: freed
  EXPECT_EQ(freed.load(), 1);
  ASSERT_TRUE(t.AddOwnedProcObject(100, m, std::make_unique<Owned>(&freed)));
  AdvanceAndSettle(t, 100, 0);
  ASSERT_TRUE(Eventually([&] { return freed.load() == 2; }));  // ran, then freed
  ASSERT_TRUE(t.AddOwnedProcObject(100, m, std::make_unique<Owned>(&freed)));
  t.TerminateAndClear();  // dropped unrun: freed
  EXPECT_EQ(freed.load(), 3);
  EXPECT_FALSE(t.AddOwnedProcObject(0, m, std::make_unique<Owned>(&freed)));  // refused: freed at once
  EXPECT_EQ(freed.load(), 4);
  EXPECT_EQ(r.Seen().size(), 1u);
}

TEST_F(DelayedTest, TerminateDropsWaitingCallsAndRefusesNewOnes) {
  Recorder r;
  auto counter = CreateAsyncMethodCounter();
  {
    TVqDelayedProcessThread t("Delayed", true);
    auto m = MakeMethod(&r, &Recorder::Int);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.AddProcInteger(500, m, i, counter));
    t.Shutdown();
    EXPECT_EQ(t.GetCount(), 0);
    EXPECT_FALSE(t.AddProcInteger(0, m, 1));
    EXPECT_FALSE(t.AddStaticProc(0, &StaticProc));
    EXPECT_FALSE(t.AddAnonymProc(0, [] {}));
    clock->Advance(1000);
  }
  EXPECT_TRUE(r.Seen().empty());
  EXPECT_EQ(counter->GetCount(), 0);  // cleared calls never touched it
}

// 10k calls with random delays up to 2000 ms on the pool, some of them add-once duplicates:
// each runs exactly once and never before it is due.
TEST_F(DelayedTest, TenThousandRandomDelaysRunOnceEach) {
  constexpr int kCalls = 10000;
  struct Target {
    std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(kCalls);
    std::vector<uint64_t> due = std::vector<uint64_t>(kCalls);
    std::atomic<int> early{0};
    void Hit(int32_t i) {
      if (Clock().TickMs() < due[static_cast<size_t>(i)]) early.fetch_add(1);
      runs[static_cast<size_t>(i)].fetch_add(1);
    }
  } target;
  auto counter = CreateAsyncMethodCounter();
  TVqDelayedProcessThread t("DelayedProcessThread", true);
  auto m = MakeMethod(&target, &Target::Hit);
  std::mt19937 rng(12345);
  const uint64_t start = Clock().TickMs();
  int refused = 0;
  for (int i = 0; i < kCalls; ++i) {
    const uint32_t delay = rng() % 2001;
    target.due[static_cast<size_t>(i)] = start + delay;
    ASSERT_TRUE(t.AddProcInteger(delay, m, i, counter, i % 7 == 0));
    if (i % 7 == 0 && !t.AddProcInteger(rng() % 2001, m, i, counter, true)) ++refused;
  }
  EXPECT_EQ(refused, (kCalls + 6) / 7);
  for (int step = 0; step < 21; ++step) clock->Advance(100);
  ASSERT_TRUE(Eventually([&] { return t.GetCount() == 0; }));
  counter->WaitFor(0);
  int wrong = 0;
  for (auto& r : target.runs) wrong += r.load() == 1 ? 0 : 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(target.early.load(), 0);
}

TEST_F(DelayedTest, PoolThreadIsNamedAfterTheDelayedThread) {
  std::promise<std::string> name;
  TVqDelayedProcessThread t("DelayedProcessThread", true);
  ASSERT_TRUE(t.AddAnonymProc(0, [&] { name.set_value(GetCurrentThreadName()); }));
  EXPECT_EQ(name.get_future().get(), "WT-DelayedProcessThread on TVqDelayedProcItem");
}

}  // namespace
}  // namespace vq
