/*
 * Checks a worker thread with a bounded item queue: which items it accepts, what it logs, when it
 * reports idleness and who frees an item. Several tests first stall the worker on a blocker item
 * and wait until it is being processed, so the queue then holds exactly what the test adds.
 * Opening the gate lets the worker go on. Counters or lists filled by the process and free
 * callbacks show where an item went, and a manual clock drives the warnings and idle time-outs.
 */
#include "core/threads/event_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/threads/typed_event_thread.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::LogCapture;

// Items are ints from new; the first processed item blocks until the gate opens.
class StalledThread final : public TVqEventThread {
 public:
  StalledThread(int32_t max, uint32_t timeout = 0xFFFFFFFFu) : TVqEventThread("Stalled", max, timeout) {}
  // The gate has to open before Shutdown, or a worker still waiting inside ProcessItem could not
  // end. Both calls belong in this destructor, because the overrides and the gate are gone once it
  // has finished.
  ~StalledThread() override {
    Open();
    Shutdown();
  }

  void Open() {
    // A second set_value on a promise throws, and a test that opens the gate itself comes here
    // again from the destructor; the exchange lets just the first call through.
    if (!opened_.exchange(true)) gate_.set_value();
  }

  std::atomic<int> processing{0};
  std::atomic<int> processed{0};
  std::atomic<int> freed{0};
  std::atomic<int> idle{0};

 protected:
  void ProcessItem(void* item) override {
    processing.fetch_add(1);
    // An item of value -1 is the blocker. It is counted in processing before the wait and in
    // processed after it, so a test can tell that the worker has taken it and is held here.
    if (*static_cast<int*>(item) == -1) gate_future_.wait();
    processed.fetch_add(1);
  }
  void FreeItem(void* item) override {
    delete static_cast<int*>(item);
    freed.fetch_add(1);
  }
  void IdleTimeOut() override { idle.fetch_add(1); }

 private:
  std::promise<void> gate_;
  // Built from gate_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::shared_future<void> gate_future_{gate_.get_future().share()};
  std::atomic<bool> opened_{false};
};

// Admission and the two rate-limited warnings, step by step on the manual clock. The thread is
// stalled on a blocker item, so the queue holds exactly what the steps add.
TEST(EventThreadTest, AdmissionAndWarningsTable) {
  ScopedManualClock clock;
  LogCapture log;
  StalledThread t(10);
  t.Start();
  ASSERT_TRUE(t.AddItem(new int(-1)));
  ASSERT_TRUE(Eventually([&] { return t.processing.load() == 1; }));

  struct Step {
    uint64_t advance_ms;
    int adds;
    bool accepted;
    int almost_lines;  // new "Buffer almost full" lines after the step
    int drop_lines;    // new "Buffer TOTALLY full" lines after the step
    const char* why;
  };
  // On the clock: the almost-full line comes at 2001 ms with 10 queued, the first drop line at the
  // same tick with 11. At 4001 ms the last drop line is exactly 2000 ms old and nothing is logged;
  // at 4002 ms it is 2001 ms old and the second one comes.
  const Step steps[] = {
      {0, 9, true, 0, 0, "counts 0..8: below 80%"},
      {0, 1, true, 0, 0, "count 9 is almost full, but no warning in the first 2000 ms"},
      {2001, 1, true, 1, 0, "count 10: accepted (max + 1 can wait), warning due"},
      {0, 1, false, 0, 1, "count 11 > max: refused, freed, drop warning due"},
      {0, 1, false, 0, 0, "drop warning not due again"},
      {2000, 1, false, 0, 0, "exactly 2000 ms is not yet due"},
      {1, 1, false, 0, 1, "2001 ms after the last drop warning"},
  };
  int almost = 0;
  int drops = 0;
  int freed_expected = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    clock->Advance(s.advance_ms);
    for (int i = 0; i < s.adds; ++i) EXPECT_EQ(t.AddItem(new int(i)), s.accepted);
    if (!s.accepted) freed_expected += s.adds;
    almost += s.almost_lines;
    drops += s.drop_lines;
    EXPECT_EQ(LogCapture::Count("Stalled: Buffer almost full ("), almost);
    EXPECT_EQ(LogCapture::Count("Stalled: Buffer TOTALLY full ("), drops);
    EXPECT_EQ(t.freed.load(), freed_expected);  // refused items are freed on the producer
  }
  EXPECT_EQ(LogCapture::Count("Stalled: Buffer almost full (10)"), 1);
  EXPECT_EQ(LogCapture::Count("Stalled: Buffer TOTALLY full (11), DROP item"), 2);
  EXPECT_EQ(t.GetCount(), 11);

  // A drop warning also restarts the almost-full interval.
  t.Open();
  // Twelve is the blocker plus the 11 accepted items. An item is freed after it is processed, so
  // freeing needs its own wait: 4 refused plus 12 processed make 16.
  ASSERT_TRUE(Eventually([&] { return t.processed.load() == 12 && t.GetCount() == 0; }));
  ASSERT_TRUE(Eventually([&] { return t.freed.load() == freed_expected + 12; }));
  EXPECT_EQ(t.processing.load(), 12);
}

TEST(EventThreadTest, MaxZeroLetsOneItemWait) {
  ScopedManualClock clock;
  LogCapture log;
  StalledThread t(0);
  t.Start();
  ASSERT_TRUE(t.AddItem(new int(-1)));
  ASSERT_TRUE(Eventually([&] { return t.processing.load() == 1; }));
  clock->Advance(2001);
  EXPECT_TRUE(t.AddItem(new int(1)));   // count 0 before: accepted
  EXPECT_FALSE(t.AddItem(new int(2)));  // count 1 > 0: refused
  EXPECT_EQ(LogCapture::Count("Buffer TOTALLY full (1)"), 1);
  EXPECT_EQ(t.freed.load(), 1);
}

TEST(EventThreadTest, AddItemAndRemoveFirstIfFullReturnsTheOldest) {
  StalledThread t(3);
  t.Start();
  ASSERT_TRUE(t.AddItem(new int(-1)));
  ASSERT_TRUE(Eventually([&] { return t.processing.load() == 1; }));
  // Counts 0, 1 and 2 are below the maximum of 3, so nothing is removed. The next call finds 3
  // queued and hands back item 0, which the caller then owns and deletes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.AddItemAndRemoveFirstIfFull(new int(i)), nullptr);
  void* oldest = t.AddItemAndRemoveFirstIfFull(new int(3));
  ASSERT_NE(oldest, nullptr);
  EXPECT_EQ(*static_cast<int*>(oldest), 0);
  delete static_cast<int*>(oldest);
  EXPECT_EQ(t.GetCount(), 3);
  // With four queued (possible after AddItem), one is still removed and four remain.
  EXPECT_TRUE(t.AddItem(new int(4)));
  void* next = t.AddItemAndRemoveFirstIfFull(new int(5));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(*static_cast<int*>(next), 1);
  delete static_cast<int*>(next);
  EXPECT_EQ(t.GetCount(), 4);
}

TEST(EventThreadTest, DestroyFreesQueuedItemsOnceAndProcessesNone) {
  auto t = std::make_unique<StalledThread>(100);
  t->Start();
  ASSERT_TRUE(t->AddItem(new int(-1)));
  ASSERT_TRUE(Eventually([&] { return t->processing.load() == 1; }));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(t->AddItem(new int(i)));
  // Terminate comes before the gate opens; the other way round, the worker could go on to queued
  // items before the request. The 50 queued items are freed unprocessed and the blocker makes 51.
  t->Terminate();
  t->Open();
  t->Shutdown();
  EXPECT_EQ(t->processed.load(), 1);  // only the blocker
  EXPECT_EQ(t->freed.load(), 51);
  t.reset();
}

TEST(EventThreadTest, IdleTimeOutFollowsTheClock) {
  ScopedManualClock clock;
  StalledThread never(10);
  never.Start();
  StalledThread t(10, 500);
  t.Start();
  // The wait has to begin before the clock moves: a 500 ms time-out that started after the step
  // would not have run out.
  ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() >= 1; }));
  EXPECT_EQ(t.idle.load(), 0);
  clock->Advance(500);
  ASSERT_TRUE(Eventually([&] { return t.idle.load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() >= 1; }));  // waiting again
  clock->Advance(500);
  ASSERT_TRUE(Eventually([&] { return t.idle.load() == 2; }));
  EXPECT_EQ(never.idle.load(), 0);
}

TEST(EventThreadTest, ItemsOfOneProducerKeepTheirOrder) {
  std::vector<int> seen;
  std::mutex lock;
  auto t = TVqTypedEventThread<int>::Create("Order", 100000, [&](int& v) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(v);
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      // Packs producer and sequence into one value: 200017 is item 17 of producer 2, taken apart
      // below with / and %. This holds while a producer adds at most 100000 items.
      for (int i = 0; i < 2000; ++i) t->AddItem(p * 100000 + i);
    });
  }
  for (auto& th : producers) th.join();
  t->WaitForProcessItems();
  ASSERT_EQ(seen.size(), 8000u);
  int last[4] = {-1, -1, -1, -1};
  for (int v : seen) {
    const int p = v / 100000;
    EXPECT_GT(v % 100000, last[p]);
    last[p] = v % 100000;
  }
}

// The typed form: refused items freed, AddItemPriorNew replaces the newest, WaitForProcessItems.
TEST(TypedEventThreadTest, PriorNewReplacesTheNewestAndWaitCoversProcessing) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> processing{0};
  std::vector<int> processed;
  std::vector<int> freed;
  std::mutex lock;
  TVqTypedEventThread<int> t(
      "Typed", 3,
      [&](int& v) {
        processing.fetch_add(1);
        if (v == -1) opened.wait();
        std::lock_guard<std::mutex> guard(lock);
        processed.push_back(v);
      },
      [&](int& v) {
        std::lock_guard<std::mutex> guard(lock);
        freed.push_back(v);
      });
  t.WaitForProcessItems();  // nothing queued yet: returns at once
  t.Start();
  t.AddItem(-1);
  ASSERT_TRUE(Eventually([&] { return processing.load() == 1; }));
  for (int i = 1; i <= 4; ++i) t.AddItem(i);  // counts 0..3: all accepted (max + 1)
  t.AddItem(5);                               // count 4 > 3: freed
  t.AddItemPriorNew(6);                       // replaces 4, the newest
  EXPECT_EQ(t.GetCount(), 4);
  gate.set_value();
  t.WaitForProcessItems();
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(processed, (std::vector<int>{-1, 1, 2, 3, 6}));
  // The refused 5 is freed first, then the replaced 4, then the processed items in turn. That 6 is
  // in the list already shows that WaitForProcessItems covers the free callback too.
  EXPECT_EQ(freed, (std::vector<int>{5, 4, -1, 1, 2, 3, 6}));
}

TEST(TypedEventThreadTest, DestroyFreesFromTheBack) {
  std::vector<int> freed;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> processing{0};
  {
    TVqTypedEventThread<int> t(
        "Typed", 10,
        [&](int&) {
          processing.fetch_add(1);
          opened.wait();
        },
        [&](int& v) { freed.push_back(v); });
    t.Start();
    t.AddItem(0);
    ASSERT_TRUE(Eventually([&] { return processing.load() == 1; }));
    t.AddItem(1);
    t.AddItem(2);
    t.Terminate();
    gate.set_value();
  }
  // 0 is the blocker, freed after its processing; 1 and 2 were still queued and are freed newest
  // first.
  EXPECT_EQ(freed, (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(processing.load(), 1);
}

}  // namespace
}  // namespace vq
