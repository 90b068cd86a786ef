// The pool's rule for CPUs that are short: while the busy workers are runnable and wait for a
// CPU, a task that finds no idle worker waits for one; workers blocked in a wait let others
// start, so tasks that wait on held-back tasks still finish. The pool's tests say themselves
// which of their workers are runnable; the kernel's figures are the look's own test below.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "core/threads/thread_pool.h"
#include "core/threads/thread_pool_cpu_look.h"
#include "platform/os_thread.h"
#include "support/cpu_spinners.h"
#include "support/eventually.h"
#include "support/thread_state.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::KernelState;

// The workers a test declares runnable (as if each waited for a CPU); the pool's look counts
// them among the busy workers it is shown.
class DeclaredRunnable {
 public:
  DeclaredRunnable() {
    TVqThreadPool::SetCpuLook(
        [this](const std::vector<pid_t>& tids, size_t enough) {
          std::lock_guard<std::mutex> g(mutex_);
          size_t runnable = 0;
          for (const pid_t tid : tids) runnable += runnable_.count(tid);
          return runnable >= enough;
        },
        kCpus);
  }
  ~DeclaredRunnable() { TVqThreadPool::SetCpuLook({}, 0); }

  static constexpr int32_t kCpus = 2;

  // Every declared worker blocks in its wait (as the kernel would show once they wait).
  void BlockAll() {
    std::lock_guard<std::mutex> g(mutex_);
    runnable_.clear();
  }

  void Set(bool runnable) {
    const auto tid = static_cast<pid_t>(platform::CurrentThreadId());
    std::lock_guard<std::mutex> g(mutex_);
    if (runnable) {
      runnable_.insert(tid);
    } else {
      runnable_.erase(tid);
    }
  }

 private:
  std::mutex mutex_;
  std::set<pid_t> runnable_;
};

// A pool task that waits for the test's word, declared runnable or blocked meanwhile. It
// outlives its task: the test opens it before it goes, at the latest here.
struct Held {
  std::promise<void> open;
  std::shared_future<void> opened{open.get_future().share()};
  std::atomic<bool> queued{false};
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> is_open{false};

  ~Held() {
    Open();
    if (queued) {
      EXPECT_TRUE(Eventually([&] { return finished.load(); }));
    }
  }
  void Open() {
    if (!is_open.exchange(true)) open.set_value();
  }

  void Queue(DeclaredRunnable* declared, bool runnable) {
    queued = true;
    TVqThreadPool::QueueWorkItem(
        [this, declared, runnable, f = opened] {
          if (runnable) declared->Set(true);
          started = true;
          f.wait();
          if (runnable) declared->Set(false);
          finished = true;
        },
        runnable ? "Runnable" : "Blocked");
  }
};

// Keeps every idle worker busy (blocked) until the test ends, so that the next tasks find
// none idle.
class NoIdleWorkers {
 public:
  explicit NoIdleWorkers(DeclaredRunnable* declared) {
    EXPECT_TRUE(Eventually([] { return TVqThreadPool::GetIdleThreadCount() == TVqThreadPool::GetThreadCount(); }));
    const int idle = TVqThreadPool::GetIdleThreadCount();
    for (int i = 0; i < idle; ++i) {
      held_.push_back(std::make_unique<Held>());
      held_.back()->Queue(declared, false);
    }
    EXPECT_TRUE(Eventually([&] {
      for (auto& h : held_) {
        if (!h->started) return false;
      }
      return TVqThreadPool::GetIdleThreadCount() == 0;
    }));
  }
  int Count() const { return static_cast<int>(held_.size()); }

 private:
  std::vector<std::unique_ptr<Held>> held_;
};

// Two runnable workers, as many as the CPUs: once one more task has asked, the watch finds the
// CPUs short. The asker itself may find them short already and wait: `waiting` is then the
// backlog.
struct CpusShort {
  Held runnable[2];
  Held asker;
  int waiting = 0;

  explicit CpusShort(DeclaredRunnable* declared) {
    for (Held& h : runnable) h.Queue(declared, true);
    EXPECT_TRUE(Eventually([&] { return runnable[0].started && runnable[1].started; }));
    asker.Queue(declared, false);
    EXPECT_TRUE(Eventually([] { return TVqThreadPool::GetCpusShort(); }));
    waiting = TVqThreadPool::GetBacklogCount();
  }
};

TEST(ThreadPoolCpuTest, RunnableWorkersAsManyAsTheCpusHoldNewTasksBack) {
  DeclaredRunnable declared;
  NoIdleWorkers no_idle(&declared);
  CpusShort cpus_short(&declared);
  const int threads = TVqThreadPool::GetThreadCount();
  std::atomic<int> later{0};
  for (int i = 0; i < 5; ++i) TVqThreadPool::QueueWorkItem([&] { later.fetch_add(1); }, "Later");
  EXPECT_EQ(TVqThreadPool::GetBacklogCount(), cpus_short.waiting + 5);
  EXPECT_EQ(TVqThreadPool::GetThreadCount(), threads);
  EXPECT_EQ(later.load(), 0);
  // A long-running task is no part of the rule: it gets a worker at once.
  std::atomic<bool> reader{false};
  TVqThreadPool::QueueLongRunningTask(TVqThreadPool::CreateTask([&] { reader = true; }, "Reader"));
  EXPECT_TRUE(Eventually([&] { return reader.load(); }));
  // The runnable workers finish and take the waiting tasks.
  cpus_short.runnable[0].Open();
  cpus_short.runnable[1].Open();
  EXPECT_TRUE(Eventually([&] { return later.load() == 5; }));
  EXPECT_EQ(TVqThreadPool::GetBacklogCount(), 0);
}

TEST(ThreadPoolCpuTest, FewerBusyWorkersThanCpusAlwaysLetAnotherStart) {
  struct LookScope {
    ~LookScope() { TVqThreadPool::SetCpuLook({}, 0); }
  } look_scope;
  NoIdleWorkers no_idle(nullptr);
  // A look that always finds the CPUs short: only the count of busy workers decides.
  TVqThreadPool::SetCpuLook([](const std::vector<pid_t>&, size_t) { return true; }, no_idle.Count() + 2);
  Held first, second, asker, next;
  first.Queue(nullptr, false);
  second.Queue(nullptr, false);
  EXPECT_EQ(TVqThreadPool::GetBacklogCount(), 0);
  ASSERT_TRUE(Eventually([&] { return first.started && second.started; }));
  // As many busy workers as CPUs: the next task asks the watch, which finds them short.
  asker.Queue(nullptr, false);
  ASSERT_TRUE(Eventually([] { return TVqThreadPool::GetCpusShort(); }));
  next.Queue(nullptr, false);
  EXPECT_EQ(TVqThreadPool::GetBacklogCount(), 1);
  EXPECT_FALSE(next.started.load());
  first.Open();  // its worker takes the task that waits
  EXPECT_TRUE(Eventually([&] { return next.started.load(); }));
}

TEST(ThreadPoolCpuTest, TasksThatWaitOnHeldBackTasksStillFinish) {
  DeclaredRunnable declared;
  NoIdleWorkers no_idle(&declared);
  // Each parent queues a child while the CPUs are short and then waits for it: no worker
  // finishes, so only a worker started for the backlog can run the children.
  std::atomic<int> queued{0};
  std::atomic<int> children{0};
  std::atomic<int> parents_done{0};
  std::promise<void> wait_for_children;
  std::shared_future<void> waiting{wait_for_children.get_future().share()};
  std::promise<void> queue_children;
  std::shared_future<void> queueing{queue_children.get_future().share()};
  std::atomic<int> parents_started{0};
  for (int i = 0; i < 2; ++i) {
    TVqThreadPool::QueueWorkItem(
        [&, queueing, waiting] {
          declared.Set(true);
          ++parents_started;
          queueing.wait();
          IVqThreadPoolTaskPtr child = TVqThreadPool::CreateTask([&] { ++children; }, "Child");
          TVqThreadPool::QueueTask(child);
          ++queued;
          waiting.wait();
          declared.Set(false);  // blocked in its wait from here on
          child->WaitFor(0xFFFFFFFFu);
          ++parents_done;
        },
        "Parent");
  }
  ASSERT_TRUE(Eventually([&] { return parents_started.load() == 2; }));
  Held asker;
  asker.Queue(&declared, false);
  ASSERT_TRUE(Eventually([] { return TVqThreadPool::GetCpusShort(); }));
  const int held = TVqThreadPool::GetBacklogCount();  // the asker, if it found them short
  queue_children.set_value();
  ASSERT_TRUE(Eventually([&] { return queued.load() == 2; }));
  EXPECT_EQ(TVqThreadPool::GetBacklogCount(), held + 2);  // the children wait: the parents keep the CPUs
  EXPECT_EQ(children.load(), 0);
  wait_for_children.set_value();
  EXPECT_TRUE(Eventually([&] { return parents_done.load() == 2; }));
  EXPECT_EQ(children.load(), 2);
}

TEST(ThreadPoolCpuTest, WorkersThatBlockLetThePoolGrowAgain) {
  DeclaredRunnable declared;
  NoIdleWorkers no_idle(&declared);
  CpusShort cpus_short(&declared);
  std::atomic<int> later{0};
  TVqThreadPool::QueueWorkItem([&] { later.fetch_add(1); }, "Later");
  EXPECT_EQ(TVqThreadPool::GetBacklogCount(), cpus_short.waiting + 1);
  // The runnable workers block in a wait and stay busy: the watch starts a worker for the task.
  declared.BlockAll();
  EXPECT_TRUE(Eventually([&] { return later.load() == 1; }));
  EXPECT_TRUE(Eventually([] { return !TVqThreadPool::GetCpusShort(); }));
  // Every new task gets a worker at once again (each stays blocked, so each has its own).
  std::vector<std::unique_ptr<Held>> more;
  for (int i = 0; i < 5; ++i) {
    more.push_back(std::make_unique<Held>());
    more.back()->Queue(&declared, false);
  }
  EXPECT_EQ(TVqThreadPool::GetBacklogCount(), 0);
  EXPECT_TRUE(Eventually([&] {
    for (auto& h : more) {
      if (!h->started) return false;
    }
    return true;
  }));
}

// A worker whose thread the system refuses leaves everything as it was: the caller gets the
// error and its task back (cancelled), the task held back that the worker would have run waits
// on, and once threads can be made again every task that waits runs.
TEST(ThreadPoolCpuTest, AWorkerThatCannotStartRaisesAndLeavesTheTasksThatWait) {
  DeclaredRunnable declared;
  NoIdleWorkers no_idle(&declared);
  CpusShort cpus_short(&declared);
  std::atomic<int> later{0};
  for (int i = 0; i < 3; ++i) TVqThreadPool::QueueWorkItem([&] { later.fetch_add(1); }, "Later");
  struct HookScope {
    ~HookScope() { TVqThreadPool::SetThreadStartHook({}); }
  } hook_scope;
  std::atomic<int> refused{0};
  TVqThreadPool::SetThreadStartHook([&] {
    ++refused;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  const int threads = TVqThreadPool::GetThreadCount();
  const int waiting = TVqThreadPool::GetBacklogCount();
  ASSERT_EQ(waiting, cpus_short.waiting + 3);
  // The CPUs have room again: the watch's starts for the backlog are refused too.
  declared.BlockAll();
  ASSERT_TRUE(Eventually([] { return !TVqThreadPool::GetCpusShort(); }));
  ASSERT_TRUE(Eventually([&] { return refused.load() > 0; }));
  std::atomic<bool> own_ran{false};
  IVqThreadPoolTaskPtr own = TVqThreadPool::CreateTask([&] { own_ran = true; }, "Own");
  try {
    TVqThreadPool::QueueTask(own);
    ADD_FAILURE() << "a refused start raised nothing";
  } catch (const EThread& e) {
    EXPECT_NE(std::string(e.what()).find("Thread creation error"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(own->WaitFor(0)) << "the caller's task is cancelled";
  // The watch's own refused starts take tasks out and put them back meanwhile: at rest, the
  // same tasks wait and the same workers live.
  EXPECT_TRUE(Eventually([&] { return TVqThreadPool::GetBacklogCount() == waiting; }))
      << TVqThreadPool::GetBacklogCount() << " wait, " << waiting << " before";
  EXPECT_TRUE(Eventually([&] { return TVqThreadPool::GetThreadCount() == threads; }))
      << TVqThreadPool::GetThreadCount() << " workers, " << threads << " before";
  TVqThreadPool::SetThreadStartHook({});
  EXPECT_TRUE(Eventually([&] { return later.load() == 3; }));
  EXPECT_TRUE(Eventually([] { return TVqThreadPool::GetBacklogCount() == 0; }));
  EXPECT_FALSE(own_ran.load());
}

// The kernel's figures: threads that share one CPU wait for it, a blocked one does not, and
// fewer runnable threads than asked for are not short.
TEST(PoolCpuLookTest, ThreadsSharingOneCpuAreShortAndABlockedOneIsNoneOfThem) {
  testing::OneCpuSpinners threads;
  ASSERT_TRUE(Eventually([&] { return threads.Started(); }));
  ASSERT_TRUE(testing::WaitUntilBlocked(threads.BlockedTid()));
  const std::vector<pid_t> spinning = threads.Spinning();
  // The blocked thread first: a look reads past it.
  std::vector<pid_t> all{threads.Blocked(), spinning[0], spinning[1]};

  TVqPoolCpuLook look;
  const auto answers = [&](size_t enough, bool want) {
    return Eventually([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      return look.CpusShort(all, enough, testing::SteadyNowUs()) == want;
    });
  };
  EXPECT_TRUE(answers(2, true)) << "two threads on one CPU";
  // Three are asked for, two are runnable: never short, however long they wait.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(look.CpusShort(all, 3, testing::SteadyNowUs())) << "look " << i;
  }
  EXPECT_FALSE(look.CpusShort(all, 0, testing::SteadyNowUs()));
  EXPECT_FALSE(look.CpusShort({threads.Blocked()}, 1, testing::SteadyNowUs()));
  threads.Stop();
  // Threads that are gone: nothing to read, no reason to hold back.
  EXPECT_FALSE(look.CpusShort(spinning, 1, testing::SteadyNowUs()));
  EXPECT_FALSE(look.CpusShort({}, 1, testing::SteadyNowUs()));
}

}  // namespace
}  // namespace vq
