#include "core/threads/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/debug_log.h"
#include "platform/os_thread.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_gate.h"
#include "support/thread_state.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::KernelState;
using testing::LogCapture;

std::string KernelName(uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A task that blocks until released and records its thread.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened{open.get_future().share()};
  std::atomic<uint32_t> tid{0};
  std::atomic<bool> started{false};
  // The gate outlives the task's wait: the task keeps its own copy of the future.
  TProc Proc() {
    return [this, f = opened] {
      tid.store(platform::CurrentThreadId());
      started.store(true);
      f.wait();
    };
  }
};

TEST(ThreadPoolTest, TaskLifecycle) {
  // Cancelled before it runs: never runs, counts as finished; Cancel on a finished task fails.
  std::atomic<bool> ran{false};
  IVqThreadPoolTaskPtr cancelled = TVqThreadPool::CreateTask([&] { ran = true; }, "Cancelled");
  EXPECT_TRUE(cancelled->Cancel());
  EXPECT_TRUE(cancelled->WaitFor(0));
  TVqThreadPool::QueueTask(cancelled);  // runs empty: only the events are set
  EXPECT_FALSE(cancelled->Cancel());

  // Inside its procedure a task knows its thread; outside it does not.
  std::atomic<bool> inside{false};
  IVqThreadPoolTaskPtr task;
  task = TVqThreadPool::CreateTask(
      [&](const IVqThreadPoolTaskPtr& self) { inside = self->GetCurrentThreadIsTaskThread(); }, "Inside");
  EXPECT_FALSE(task->GetCurrentThreadIsTaskThread());
  TVqThreadPool::QueueTask(task);
  EXPECT_TRUE(task->WaitFor(0xFFFFFFFFu));
  EXPECT_TRUE(inside.load());
  EXPECT_FALSE(task->GetCurrentThreadIsTaskThread());
  EXPECT_FALSE(task->Cancel());
  EXPECT_FALSE(ran.load());

  // A second run of the same task is refused and logged by the worker.
  LogCapture log;
  TVqThreadPool::QueueTask(task);
  EXPECT_TRUE(Eventually([] { return LogCapture::Count("ThreadPool task already started (Inside)") == 1; }));
}

TEST(ThreadPoolTest, TaskNamesReachTheLogAndTheKernel) {
  LogCapture log;
  std::promise<std::pair<std::string, std::string>> names;
  TVqThreadPool::QueueWorkItem(
      [&] {
        DebugPrint("hello from a task");
        names.set_value({GetCurrentThreadName(), KernelName(platform::CurrentThreadId())});
      },
      "NameCheck");
  auto [log_name, kernel_name] = names.get_future().get();
  EXPECT_EQ(log_name, "WT-NameCheck");
  EXPECT_EQ(kernel_name, "WT-NameCheck");
  EXPECT_EQ(LogCapture::Count("; WT-NameCheck; hello from a task"), 1);

  std::promise<std::string> unnamed;
  TVqThreadPool::QueueWorkItem([&] { unnamed.set_value(GetCurrentThreadName()); }, "");
  EXPECT_EQ(unnamed.get_future().get(), "WT-Thread");
}

// A worker is named for every task: the name it already has costs no system call, so a name
// given meanwhile by other means stays until the thread is named otherwise.
TEST(ThreadPoolTest, TheSystemNameAThreadHasIsNotSetAgain) {
  std::thread([] {
    const uint32_t tid = platform::CurrentThreadId();
    platform::SetOsThreadName("WT-Same task");
    std::ofstream("/proc/self/task/" + std::to_string(tid) + "/comm") << "by hand";
    platform::SetOsThreadName("WT-Same task");
    EXPECT_EQ(KernelName(tid), "by hand");
    platform::SetOsThreadName("WT-Other task");
    EXPECT_EQ(KernelName(tid), "WT-Other task");
  }).join();
}

TEST(ThreadPoolTest, IdleWorkersAreReusedLastInFirstOut) {
  // Let workers of earlier tests finish first, so every live worker is idle.
  ASSERT_TRUE(Eventually([] { return TVqThreadPool::GetIdleThreadCount() == TVqThreadPool::GetThreadCount(); }));
  const int idle_before = TVqThreadPool::GetIdleThreadCount();
  Gate a, b, c;
  // Exhaust the idle workers first so the three gates get their own threads.
  std::vector<std::unique_ptr<Gate>> fillers;
  for (int i = 0; i < idle_before; ++i) {
    fillers.push_back(std::make_unique<Gate>());
    TVqThreadPool::QueueWorkItem(fillers.back()->Proc(), "Filler");
  }
  for (Gate* g : {&a, &b, &c}) TVqThreadPool::QueueWorkItem(g->Proc(), "Gate");
  ASSERT_TRUE(Eventually([&] { return a.started && b.started && c.started; }));
  // The fillers stay busy until the end, so the idle stack is empty (never full) here.
  ASSERT_EQ(TVqThreadPool::GetIdleThreadCount(), 0);
  for (Gate* g : {&a, &b, &c}) {
    const int idle = TVqThreadPool::GetIdleThreadCount();
    g->open.set_value();
    ASSERT_TRUE(Eventually([&] { return TVqThreadPool::GetIdleThreadCount() == idle + 1; }));
  }
  std::promise<uint32_t> next;
  TVqThreadPool::QueueWorkItem([&] { next.set_value(platform::CurrentThreadId()); }, "Next");
  EXPECT_EQ(next.get_future().get(), c.tid.load());  // c went idle last
  ASSERT_TRUE(Eventually([&] {
    return KernelName(c.tid.load()) == "WT-Idle " + std::to_string(c.tid.load()).substr(0, 7);
  }));
  // Each filler must have started before its gate goes with the test.
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(fillers.begin(), fillers.end(), [](const auto& f) { return f->started.load(); });
  }));
  for (auto& f : fillers) f->open.set_value();
}

TEST(ThreadPoolTest, IdleWorkersSleepAndWakeForNewWork) {
  // Many workers go idle at once; none may stay spinning: each ends asleep in its wait.
  // Workers of earlier tests that go idle meanwhile could fill the idle stack and end these.
  ASSERT_TRUE(Eventually([] { return TVqThreadPool::GetIdleThreadCount() == TVqThreadPool::GetThreadCount(); }));
  std::vector<std::unique_ptr<Gate>> gates;
  for (int i = 0; i < 8; ++i) {
    gates.push_back(std::make_unique<Gate>());
    TVqThreadPool::QueueWorkItem(gates.back()->Proc(), "Sleeper");
  }
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(gates.begin(), gates.end(), [](const auto& g) { return g->started.load(); });
  }));
  for (auto& g : gates) g->open.set_value();
  ASSERT_TRUE(Eventually([] {
    return TVqThreadPool::GetIdleThreadCount() == TVqThreadPool::GetThreadCount() &&
           TVqThreadPool::GetSleepingThreadCount() == TVqThreadPool::GetIdleThreadCount();
  }));
  for (auto& g : gates) {
    ASSERT_TRUE(Eventually([&] { return KernelState(g->tid.load()) == 'S'; })) << KernelState(g->tid.load());
  }
  // The worker that went idle last is asleep, and new work wakes it.
  std::promise<uint32_t> ran_on;
  TVqThreadPool::QueueWorkItem([&] { ran_on.set_value(platform::CurrentThreadId()); }, "Wake");
  const uint32_t tid = ran_on.get_future().get();
  EXPECT_TRUE(std::any_of(gates.begin(), gates.end(), [&](const auto& g) { return g->tid.load() == tid; }));
  ASSERT_TRUE(Eventually([] { return TVqThreadPool::GetSleepingThreadCount() == TVqThreadPool::GetThreadCount(); }));
}

TEST(ThreadPoolTest, AtMost33WorkersStayIdle) {
  std::vector<std::unique_ptr<Gate>> gates;
  for (int i = 0; i < 40 + TVqThreadPool::GetIdleThreadCount(); ++i) gates.push_back(std::make_unique<Gate>());
  for (auto& g : gates) TVqThreadPool::QueueWorkItem(g->Proc(), "Burst");
  ASSERT_TRUE(Eventually([&] {
    for (auto& g : gates) {
      if (!g->started) return false;
    }
    return true;
  }));
  std::set<uint32_t> tids;
  for (auto& g : gates) tids.insert(g->tid);
  EXPECT_EQ(tids.size(), gates.size());  // no queue: one thread per concurrent task
  for (auto& g : gates) g->open.set_value();
  EXPECT_TRUE(Eventually([] { return TVqThreadPool::GetThreadCount() == 33; }));
  EXPECT_EQ(TVqThreadPool::GetIdleThreadCount(), 33);
}

// A task that records its worker and waits for the test's word.
struct Ender {
  std::promise<void> open;
  std::shared_future<void> opened{open.get_future().share()};
  std::atomic<uint32_t> tid{0};
  std::atomic<bool> done{false};
  TProc Proc(std::function<void()> then = {}) {
    return [this, f = opened, then] {
      tid = platform::CurrentThreadId();
      f.wait();
      if (then) then();
      done = true;
    };
  }
};

// Holds its thread's exit (a thread_local's destructor runs after the pool is done with the
// thread) until opened.
struct ExitGate {
  std::promise<void> open;
  std::shared_future<void> opened{open.get_future().share()};
  std::atomic<bool> reached{false};
};
struct HoldExit {
  ExitGate* gate;
  ~HoldExit() {
    gate->reached = true;
    gate->opened.wait();
  }
};

bool ThreadGone(uint32_t tid) { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

TEST(ThreadPoolTest, AnEndingWorkerDoesNotWaitOnOneStillJoiningAnother) {
  ASSERT_TRUE(Eventually([] { return TVqThreadPool::GetIdleThreadCount() == TVqThreadPool::GetThreadCount(); }));
  ExitGate exit_gate;
  Ender z, y, x;
  TVqThreadPool::QueueWorkItem(z.Proc([&] { thread_local HoldExit hold{&exit_gate}; }), "Z");
  TVqThreadPool::QueueWorkItem(y.Proc(), "Y");
  TVqThreadPool::QueueWorkItem(x.Proc(), "X");
  // Enough others that, let go, they fill the idle stack: z, y and x then end.
  std::vector<std::unique_ptr<Gate>> others;
  for (int i = 0; i < 33; ++i) {
    others.push_back(std::make_unique<Gate>());
    TVqThreadPool::QueueWorkItem(others.back()->Proc(), "Other");
  }
  ASSERT_TRUE(Eventually([&] {
    return z.tid && y.tid && x.tid &&
           std::all_of(others.begin(), others.end(), [](const auto& g) { return g->started.load(); });
  }));
  for (auto& g : others) g->open.set_value();
  ASSERT_TRUE(Eventually([] { return TVqThreadPool::GetIdleThreadCount() == 33; }));
  // z ends and its thread holds in its exit; y ends and joins z, which holds it there.
  z.open.set_value();
  ASSERT_TRUE(Eventually([&] { return exit_gate.reached.load(); }));
  y.open.set_value();
  ASSERT_TRUE(Eventually([&] { return y.done && testing::KernelState(y.tid) == 'S'; }));
  // x ends: joined y, it would wait for z's exit too.
  x.open.set_value();
  EXPECT_TRUE(Eventually([&] { return ThreadGone(x.tid); })) << "the ending worker waited on a join";
  exit_gate.open.set_value();
  EXPECT_TRUE(Eventually([&] { return ThreadGone(y.tid) && ThreadGone(z.tid); }));
}

TEST(ThreadPoolTest, CeilingQueuesBeyondTheLimitAndLogsOnce) {
  LogCapture log;
  const int32_t saved = TVqThreadPool::GetMaxThreadCount();
  const int32_t limit = TVqThreadPool::GetThreadCount() + 2;
  TVqThreadPool::SetMaxThreadCount(limit);
  std::vector<std::unique_ptr<Gate>> busy;
  for (int i = 0; i < limit; ++i) {
    busy.push_back(std::make_unique<Gate>());
    TVqThreadPool::QueueWorkItem(busy.back()->Proc(), "Busy");
  }
  ASSERT_TRUE(Eventually([&] {
    for (auto& g : busy) {
      if (!g->started) return false;
    }
    return true;
  }));
  std::atomic<int> later{0};
  for (int i = 0; i < 5; ++i) TVqThreadPool::QueueWorkItem([&] { later.fetch_add(1); }, "Later");
  EXPECT_EQ(TVqThreadPool::GetBacklogCount(), 5);
  EXPECT_EQ(TVqThreadPool::GetThreadCount(), limit);
  EXPECT_EQ(LogCapture::Count("thread limit (" + std::to_string(limit) + ") reached"), 1);
  EXPECT_EQ(later.load(), 0);
  busy.front()->open.set_value();  // one finishing worker drains the whole backlog
  EXPECT_TRUE(Eventually([&] { return later.load() == 5; }));
  EXPECT_EQ(TVqThreadPool::GetBacklogCount(), 0);
  for (size_t i = 1; i < busy.size(); ++i) busy[i]->open.set_value();
  TVqThreadPool::SetMaxThreadCount(saved);
}

TEST(ThreadPoolTest, LongRunningTasksAreOutsideTheCeiling) {
  const int32_t saved = TVqThreadPool::GetMaxThreadCount();
  // No more workers than exist now may be made for ordinary tasks; at most 33 of them idle.
  TVqThreadPool::SetMaxThreadCount(std::max(1, TVqThreadPool::GetThreadCount()));
  std::vector<std::unique_ptr<Gate>> links;
  for (int i = 0; i < 40; ++i) {
    links.push_back(std::make_unique<Gate>());
    TVqThreadPool::QueueLongRunningTask(TVqThreadPool::CreateTask(links.back()->Proc(), "Link"));
  }
  EXPECT_EQ(TVqThreadPool::GetBacklogCount(), 0);
  EXPECT_TRUE(Eventually([&] {
    for (auto& g : links) {
      if (!g->started) return false;
    }
    return true;
  }));
  // Long-lived tasks hold no slot of the ceiling: short work still runs beside them.
  std::atomic<bool> ran{false};
  TVqThreadPool::QueueWorkItem([&] { ran.store(true); }, "Short");
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  for (auto& g : links) g->open.set_value();
  TVqThreadPool::SetMaxThreadCount(saved);
}

// A worker's thread is made outside the pool's lock, which every caller of the pool takes (link
// readers queuing their passes): while one start is held back, other calls go on, and the
// worker being made is counted already.
TEST(ThreadPoolTest, AWorkerStartHoldsNotThePoolsLock) {
  testing::TestGate start_gate;
  std::atomic<bool> start_held{false};
  std::atomic<int> starts{0};
  struct HookScope {
    ~HookScope() { TVqThreadPool::SetThreadStartHook({}); }
  } hook_scope;
  testing::TestGate::OpenAtEnd open_at_end{start_gate};
  TVqThreadPool::SetThreadStartHook([&] {
    if (++starts > 1) return;
    start_held = true;
    start_gate.Wait();
  });
  // Long-running tasks take the idle workers first, then one needs a new worker: its start is
  // held.
  std::vector<std::unique_ptr<Gate>> readers;
  for (int i = 0; i < 40; ++i) readers.push_back(std::make_unique<Gate>());
  std::atomic<int> queued{0};
  std::thread queuer([&] {
    for (auto& r : readers) {
      if (start_held) break;
      TVqThreadPool::QueueLongRunningTask(TVqThreadPool::CreateTask(r->Proc(), "Reader"));
      ++queued;
    }
  });
  ASSERT_TRUE(Eventually([&] { return start_held.load(); }));
  const int before = queued.load();
  std::atomic<bool> answered{false}, ran{false};
  std::atomic<int32_t> live{0};
  std::thread other([&] {
    live = TVqThreadPool::GetThreadCount();
    TVqThreadPool::QueueLongRunningTask(TVqThreadPool::CreateTask([&] { ran = true; }, "Other"));
    answered = true;
  });
  EXPECT_TRUE(Eventually([&] { return answered.load(); })) << "a held start held the pool's lock";
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_EQ(queued.load(), before) << "the held start's caller waits for it";
  EXPECT_GT(live.load(), before) << "the worker being made counts";
  start_gate.Open();
  queuer.join();
  other.join();
  for (int i = 0; i < queued.load(); ++i) {
    EXPECT_TRUE(Eventually([&] { return readers[size_t(i)]->started.load(); })) << "reader " << i;
  }
  for (auto& r : readers) r->open.set_value();
}

TEST(LimitedThreadPoolTest, PendingItemsRunLastInFirstOut) {
  auto pool = TVqLimitedThreadPool::Create(1, "Limited");
  Gate a;
  std::vector<std::string> order;
  std::mutex lock;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard<std::mutex> guard(lock);
      order.push_back(name + "@" + GetCurrentThreadName());
    };
  };
  pool->QueueWorkItem(a.Proc(), "A");
  ASSERT_TRUE(Eventually([&] { return a.started.load(); }));
  pool->QueueWorkItem(record("B"), "ItemB");
  pool->QueueWorkItem(record("C"), "ItemC");
  EXPECT_EQ(pool->WaitFor(0), TVqThreadPoolWaitResult::wrTimeout);
  a.open.set_value();
  EXPECT_EQ(pool->WaitFor(0xFFFFFFFFu), TVqThreadPoolWaitResult::wrSignaled);
  EXPECT_EQ(order, (std::vector<std::string>{"C@WT-ItemC", "B@WT-ItemB"}));  // same slot, renamed
}

TEST(LimitedThreadPoolTest, LimitZeroRunsOneAtATimeAndShutdownStillRunsPending) {
  auto pool = TVqLimitedThreadPool::Create(0, "Zero");
  EXPECT_EQ(pool->WaitFor(0), TVqThreadPoolWaitResult::wrSignaled);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  Gate first;
  pool->QueueWorkItem(first.Proc(), "First");
  ASSERT_TRUE(Eventually([&] { return first.started.load(); }));
  LogCapture log;
  for (int i = 0; i < 20; ++i) {
    pool->QueueWorkItem(
        [&, i] {
          const int now = running.fetch_add(1) + 1;
          int p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          running.fetch_sub(1);
          done.fetch_add(1);
          if (i == 7) throw EVqThreadPool("item 7 fails");
        },
        "Item");
  }
  pool->Shutdown(false);
  EXPECT_THROW(pool->QueueWorkItem([] {}, "Late"), EVqThreadPoolShutDown);
  first.open.set_value();
  EXPECT_EQ(pool->WaitFor(0xFFFFFFFFu), TVqThreadPoolWaitResult::wrSignaled);
  EXPECT_EQ(done.load(), 20);  // the failing item did not stop the slot
  EXPECT_EQ(peak.load(), 1);
  EXPECT_EQ(LogCapture::Count("EVqThreadPool: item 7 fails"), 1);
}

TEST(LimitedThreadPoolTest, ManySlotsRunInParallel) {
  auto pool = TVqLimitedThreadPool::Create(4, "Four");
  std::vector<std::unique_ptr<Gate>> gates;
  for (int i = 0; i < 6; ++i) {
    gates.push_back(std::make_unique<Gate>());
    pool->QueueWorkItem(gates.back()->Proc(), "G");
  }
  ASSERT_TRUE(Eventually([&] { return pool->GetActiveThreadCount() == 4; }));
  int started = 0;
  for (auto& g : gates) started += g->started ? 1 : 0;
  EXPECT_LE(started, 4);
  for (auto& g : gates) g->open.set_value();
  EXPECT_EQ(pool->WaitFor(0xFFFFFFFFu), TVqThreadPoolWaitResult::wrSignaled);
  EXPECT_EQ(pool->GetActiveThreadCount(), 0);
}

}  // namespace
}  // namespace vq
