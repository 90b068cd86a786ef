// Communication tasks and their manager on the process-wide pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "comm/tasks/comm_thread_task.h"
#include "core/threads/event.h"
#include "support/eventually.h"
#include "support/thread_state.h"

namespace vq {
namespace {

TEST(CommunicationTasks, RunRegisteredAndKnowTheirThread) {
  auto manager = CreateCommunicationThreadTaskManager();
  manager->WaitForTasks(true);  // nothing registered: returns at once
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::atomic<bool> inside_is_task{false};
  auto task = manager->CreateTask(
      [&](const IVqCommunicationThreadTaskPtr& self) {
        inside_is_task = self->GetCurrentThreadIsTaskThread();
        started = true;
        release.wait(false);
      },
      "Reader");
  EXPECT_FALSE(task->GetCurrentThreadIsTaskThread());
  EXPECT_TRUE(manager->GetTasks().empty());
  task->Start();
  EXPECT_EQ(manager->GetTasks().size(), 1u);
  ASSERT_TRUE(testing::Eventually([&] { return started.load(); }));
  EXPECT_FALSE(task->WaitFor(10));
  EXPECT_FALSE(task->Cancel());  // running: not affected
  release = true;
  release.notify_all();
  manager->WaitForTasks(false);
  EXPECT_TRUE(task->WaitFor(0));
  EXPECT_TRUE(inside_is_task.load());
  EXPECT_FALSE(task->GetCurrentThreadIsTaskThread());
  EXPECT_TRUE(manager->GetTasks().empty());
}

TEST(CommunicationTasks, CancelBeforeStartDropsTheProcedure) {
  auto manager = CreateCommunicationThreadTaskManager();
  std::atomic<bool> ran{false};
  auto task = manager->CreateTask([&](const IVqCommunicationThreadTaskPtr&) { ran = true; }, "Never");
  EXPECT_TRUE(task->Cancel());
  EXPECT_TRUE(task->WaitFor(0));
  EXPECT_FALSE(task->Cancel());
  EXPECT_TRUE(manager->GetTasks().empty());
  EXPECT_FALSE(ran.load());
}

TEST(CommunicationTasks, ARaisingProcedureStillUnregisters) {
  auto manager = CreateCommunicationThreadTaskManager();
  auto task = manager->CreateTask([](const IVqCommunicationThreadTaskPtr&) { throw std::runtime_error("boom"); }, "Raiser");
  task->Start();
  EXPECT_TRUE(task->WaitFor(10000));
  EXPECT_TRUE(testing::Eventually([&] { return manager->GetTasks().empty(); }));
}

TEST(CommunicationTasks, ShutdownRefusesNewStartsAndWaitsForRunningOnes) {
  auto manager = CreateCommunicationThreadTaskManager();
  std::atomic<bool> release{false};
  auto running = manager->CreateTask(
      [&](const IVqCommunicationThreadTaskPtr&) { release.wait(false); },
      "Running");
  running->Start();
  manager->Shutdown(false);  // returns at once
  auto late = manager->CreateTask([](const IVqCommunicationThreadTaskPtr&) {}, "Late");
  try {
    late->Start();
    FAIL() << "started after shutdown";
  } catch (const EVqCommunicationThreadTaskManagerShutdown& e) {
    EXPECT_STREQ(e.what(), "TVqCommunicationThreadTaskManager has shut down.");
  }
  EXPECT_EQ(manager->GetTasks().size(), 1u);
  EXPECT_TRUE(late->Cancel());
  // Released once this thread sleeps in the wait for the running task.
  std::atomic<uint32_t> waiter{testing::CurrentThreadID()};
  std::thread releaser([&] {
    EXPECT_TRUE(testing::WaitUntilBlocked(waiter));
    release = true;
    release.notify_all();
  });
  manager->WaitForTasks(false);
  EXPECT_TRUE(running->WaitFor(0));
  releaser.join();
}

// What a finished procedure held (a link, and through it its manager) is let go while the task
// is still registered, so a manager that waits for its tasks never returns while a worker
// still holds something of it.
TEST(CommunicationTasks, AProcedureReleasesWhatItHeldBeforeItLeavesTheRegistry) {
  struct Held {
    IEventPtr releasing = CreateEvent(true, false);
    IEventPtr go_on = CreateEvent(true, false);
    ~Held() {
      releasing->SetEvent();
      go_on->WaitFor(60000);
    }
  };
  auto manager = CreateCommunicationThreadTaskManager();
  auto held = std::make_shared<Held>();
  IEventPtr releasing = held->releasing;
  IEventPtr go_on = held->go_on;
  auto task = manager->CreateTask([held](const IVqCommunicationThreadTaskPtr&) {}, "Holder");
  held.reset();
  task->Start();
  ASSERT_EQ(releasing->WaitFor(60000), TWaitResult::wrSignaled);
  EXPECT_EQ(manager->GetTasks().size(), 1u) << "the task left the registry before letting go of what it held";
  go_on->SetEvent();
  EXPECT_TRUE(manager->WaitForTasksFor(60000).empty());
  EXPECT_TRUE(manager->GetTasks().empty());
}

}  // namespace
}  // namespace vq
