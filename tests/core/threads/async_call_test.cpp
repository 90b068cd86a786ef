/*
 * Exercises queuing work on the worker pool and the counter that tracks it. A counter is raised
 * for a call in flight and lowered when the call ends, fails or is refused, so an owner can block
 * in WaitFor until nothing uses it any more. The tests share one process-wide pool and its global
 * worker counts, so a test that shuts the pool down has to start it again before it ends. Results
 * that arrive after a call has finished are polled with Eventually instead of being read once.
 */
#include "core/threads/async_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/threads/thread_pool.h"
#include "platform/os_thread.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::LogCapture;

// An owner that must not be freed while its work runs: it waits on its counter.
class Owner {
 public:
  ~Owner() {
    // Waiting in the destructor body keeps the members alive meanwhile, since they are destroyed
    // only after the body ends; Work can still touch done.
    counter_->WaitFor(0);
    freed_after_work = done.load() == queued.load();
  }
  void Work(int) { done.fetch_add(1); }
  IVqAsyncMethodCounterPtr counter_ = CreateAsyncMethodCounter();
  std::atomic<int> queued{0};
  std::atomic<int> done{0};
  // Static because the test reads it after the object is gone.
  static inline bool freed_after_work = false;
};

TEST(AsyncCallTest, EightProducersTenThousandItemsOwnerWaits) {
  auto owner = std::make_unique<Owner>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 8; ++p) {
    producers.emplace_back([&, p] {
      SetCurrentThreadName("Producer" + std::to_string(p), ThreadNameFlags({tnDontDebugPrintName}));
      for (int i = 0; i < 1250; ++i) {
        TVqAsyncCallOptions options;
        options.Counter = owner->counter_;
        // Counted before the call is queued, so done can catch up with queued but not pass it;
        // both end at 8 * 1250 = 10000.
        owner->queued.fetch_add(1);
        Owner* o = owner.get();
        // The lambda holds a bare pointer and does not keep the owner alive; only the counter in
        // the options does that.
        CallMethodAsync([o, i] { o->Work(i); }, options);
      }
    });
  }
  // Joining must come before the reset: a producer still looping would use the owner while it is
  // destroyed, and the counter may touch zero between two calls.
  for (auto& t : producers) t.join();
  owner.reset();  // waits for every call in flight
  EXPECT_TRUE(Owner::freed_after_work);
  EXPECT_LE(TVqThreadPool::GetIdleThreadCount(), 33);
  EXPECT_TRUE(Eventually([] { return GetWorkerThreadCount() == 0 && GetWorkerThreadPendingCount() == 0; }));
}

TEST(AsyncCallTest, ThreadNamesTellWhereWorkCameFrom) {
  SetCurrentThreadName("Main", ThreadNameFlags({tnDontDebugPrintName}));
  std::promise<std::string> name;
  CallProcedureAsync([&] { name.set_value(GetCurrentThreadName()); });
  EXPECT_EQ(name.get_future().get(), "WT-Main");

  class TVqTestProcessor final : public TVqAsyncProcessor {
   public:
    explicit TVqTestProcessor(std::promise<std::string>* out) : out_(out) {}
    void AsyncProcess() override { out_->set_value(GetCurrentThreadName()); }
    std::promise<std::string>* out_;
  };
  std::promise<std::string> processor_name;
  std::thread unnamed([&] {
    SetCurrentThreadName("", ThreadNameFlags({tnDontDebugPrintName}));
    // Built on the calling thread, because the name carries the caller's id and not the worker's:
    // id 4242 gives "WT-4242 on TVqTestProcessor".
    const std::string expected = "WT-" + std::to_string(platform::CurrentThreadId()) + " on TVqTestProcessor";
    CallAsyncProcessor(std::make_shared<TVqTestProcessor>(&processor_name));
    EXPECT_EQ(processor_name.get_future().get(), expected);
  });
  unnamed.join();

  // After the work the pool thread is unnamed again, then the pool names it idle.
  std::promise<uint32_t> tid;
  CallProcedureAsync([&] { tid.set_value(platform::CurrentThreadId()); });
  const uint32_t worker = tid.get_future().get();
  EXPECT_TRUE(Eventually([&] { return TVqThreadPool::GetIdleThreadCount() > 0; }));
  (void)worker;
}

TEST(AsyncCallTest, FailingWorkIsLoggedContextFreedCounterLowered) {
  LogCapture log;
  auto counter = CreateAsyncMethodCounter();
  auto context = std::make_shared<int>(7);
  std::weak_ptr<int> watch = context;
  TVqAsyncCallOptions options;
  options.Counter = counter;
  // Moving the context gives up the test's only strong reference, so the weak pointer shows when
  // the call lets go of it.
  CallMethodAsync([](const TVqAsyncContext&) { throw EConvertError("bad value"); }, std::move(context), options);
  counter->WaitFor(0);
  EXPECT_EQ(counter->GetCount(), 0);
  // Checked without polling: the context has to be released before the counter is lowered, or this
  // could fail just after the wait.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(Eventually([] { return LogCapture::Count("EConvertError: bad value") == 1; }));
  EXPECT_EQ(LogCapture::Count("Error in "), 1);
}

// A refused call gives back its counter and its context, so the owner's wait cannot hang.
TEST(AsyncCallTest, RefusedCallReleasesCounterAndContext) {
  TVqThreadPool::Finalize();
  auto counter = CreateAsyncMethodCounter();
  auto context = std::make_shared<int>(1);
  std::weak_ptr<int> watch = context;
  std::atomic<bool> ran{false};
  TVqAsyncCallOptions options;
  options.Counter = counter;
  EXPECT_THROW(CallMethodAsync([&](const TVqAsyncContext&) { ran = true; }, std::move(context), options),
               EVqThreadPoolShutDown);
  EXPECT_EQ(counter->GetCount(), 0);
  EXPECT_TRUE(watch.expired());

  // The same when the caller raised the counter itself (as the delayed-procedure thread does).
  counter->Acquire();
  // The call must not raise the counter again, yet a refusal still lowers it: Acquire makes it 1
  // and the refused call brings it back to 0.
  options.AcquireCounter = false;
  try {
    CallMethodAsync([&] { ran = true; }, options);
    ADD_FAILURE() << "the pool accepted work after Finalize";
  } catch (const EVqThreadPoolShutDown& e) {
    // rfind with position 0 matches only at the start, so the text after "Task=" is left open.
    EXPECT_EQ(e.Message().rfind("TVqThreadPool.DoQueueTask failed because ThreadPool has already shut down: Task=", 0),
              0u);
  }
  EXPECT_EQ(counter->GetCount(), 0);
  counter->WaitFor(0);  // returns at once
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(GetWorkerThreadPendingCount(), 0);
  // Later tests need a running pool, so the checks above must stay non-fatal; an ASSERT would
  // return before this line.
  TVqThreadPool::Reinitialize();
  std::promise<void> again;
  CallProcedureAsync([&] { again.set_value(); });
  again.get_future().get();
}

TEST(AsyncCallTest, CounterWaitEndsAtTheLastReleaseOrAfterOneQuietTimeout) {
  ScopedManualClock clock;
  LogCapture log;
  {
    // Without a time-out the wait returns only after the second release.
    TVqAsyncMethodCounter counter;
    counter.Acquire();
    counter.Acquire();
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      counter.WaitFor(0);
      returned = true;
    });
    counter.Release();
    EXPECT_FALSE(returned.load());
    counter.Release();
    waiter.join();
    EXPECT_TRUE(returned.load());
  }
  {
    TVqAsyncMethodCounter counter(1000);
    counter.Acquire();
    counter.Acquire();
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      counter.WaitFor(0);  // the counter's own 1000 ms
      returned = true;
    });
    // The waiter must be on the clock before it moves; otherwise its 1000 ms would start from a
    // later tick and the steps of 999 and 1 would not end the wait.
    ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() == 1; }));
    clock->Advance(999);
    EXPECT_FALSE(returned.load());
    clock->Advance(1);
    waiter.join();
    EXPECT_TRUE(returned.load());
    // A time-out ends the wait without lowering the count.
    EXPECT_EQ(counter.GetCount(), 2);
    counter.Release();
    // The destructor blocks this thread, so another one has to move the clock. One release has
    // left the count at 1, which is the number the log reports.
    std::thread advancer([&] {
      Eventually([&] { return clock->WaiterCount() == 1; });
      clock->Advance(1000);
    });
    advancer.detach();
  }  // the destructor waits one time-out, then reports the unfinished call
  EXPECT_EQ(LogCapture::Count("Unfinished work items: 1"), 1);
}

}  // namespace
}  // namespace vq
