// Communication tasks and their manager on the process-wide pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm_test_util.h"
#include "comm/tasks/comm_thread_task.h"
#include "comm/tasks/link_poller.h"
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
  // A link closed between its reader's creation and its start: the late start must not leave
  // the ended task registered, where it and the manager would hold each other for ever.
  task->Start();
  EXPECT_TRUE(manager->GetTasks().empty());
  EXPECT_FALSE(ran.load());
  std::weak_ptr<IVqCommunicationThreadTaskManager> gone = manager;
  manager.reset();
  task.reset();
  EXPECT_TRUE(gone.expired());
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

// A parked task holds no thread: the poller watches its socket, and the input that comes
// resumes it on a worker as the same task, whose socket knows it has input until it reads it,
// and whose end runs the actions the stints left, newest first, still as the task.
TEST(CommunicationTasks, AParkedTaskResumesAsItselfWhenItsSocketHasInputAndEndsWithItsActions) {
  auto manager = CreateCommunicationThreadTaskManager();
  auto poller = TVqLinkPoller::Shared();
  const size_t watched_before = poller->GetWatchCount();
  auto sockets = testing::MakeSocketPair();
  std::mutex mutex;
  std::vector<std::string> trace;  // under mutex
  auto note = [&](const std::string& what, bool is_task) {
    std::lock_guard<std::mutex> g(mutex);
    trace.push_back(what + (is_task ? "" : " (not as the task)"));
  };
  IVqSocketPtr server = sockets.server;
  auto task = manager->CreateTask(
      [&, server](const IVqCommunicationThreadTaskPtr& self) {
        note("first", self->GetCurrentThreadIsTaskThread());
        self->AtEnd([&, self] { note("first's end", self->GetCurrentThreadIsTaskThread()); });
        ASSERT_FALSE(server->HasInput(0));
        ASSERT_TRUE(self->Park(server, [&, server](const IVqCommunicationThreadTaskPtr& again) {
          // The watch that fired said there is input; once it is read, the socket asks the
          // system again (a stale answer would send a reader with nothing to read into a read
          // that waits for the peer).
          if (!server->HasInput(0)) note("no input when resumed", true);
          char byte = 0;
          server->Read(&byte, 1);
          if (server->HasInput(0)) note("input left after the only byte was read", true);
          note(std::string("resumed with ") + byte, again->GetCurrentThreadIsTaskThread());
          again->AtEnd([&, again] { note("resume's end", again->GetCurrentThreadIsTaskThread()); });
        }));
      },
      "Parker");
  task->Start();
  ASSERT_TRUE(testing::Eventually([&] { return poller->GetWatchCount() == watched_before + 1; }));
  EXPECT_FALSE(task->WaitFor(0));
  EXPECT_EQ(manager->WaitForTasksFor(0), std::vector<std::string>{"Parker"});
  {
    std::lock_guard<std::mutex> g(mutex);
    EXPECT_EQ(trace, std::vector<std::string>{"first"});
  }
  sockets.client->Write("x", 1);
  ASSERT_TRUE(task->WaitFor(60000));
  EXPECT_TRUE(manager->GetTasks().empty());
  EXPECT_EQ(poller->GetWatchCount(), watched_before);
  std::lock_guard<std::mutex> g(mutex);
  EXPECT_EQ(trace, (std::vector<std::string>{"first", "resumed with x", "resume's end", "first's end"}));
}

// A closed link wakes its parked task, whose resumed reader meets the end; a link closed
// before the park resumes at once, without a watch.
TEST(CommunicationTasks, AClosedLinkEndsItsParkedTask) {
  auto manager = CreateCommunicationThreadTaskManager();
  auto poller = TVqLinkPoller::Shared();
  for (const bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "closed before the park" : "closed while parked");
    const size_t watched_before = poller->GetWatchCount();
    auto sockets = testing::MakeSocketPair();
    IVqSocketPtr server = sockets.server;
    std::atomic<bool> read_failed{false};
    auto task = manager->CreateTask(
        [&, server, close_first](const IVqCommunicationThreadTaskPtr& self) {
          if (close_first) server->Disconnect();
          self->Park(server, [&, server](const IVqCommunicationThreadTaskPtr&) {
            char byte = 0;
            try {
              server->Read(&byte, 1);
            } catch (const std::exception&) {
              read_failed = true;
            }
          });
        },
        "Closing");
    task->Start();
    if (!close_first) {
      ASSERT_TRUE(testing::Eventually([&] { return poller->GetWatchCount() == watched_before + 1; }));
      server->Disconnect();
    }
    ASSERT_TRUE(task->WaitFor(60000));
    EXPECT_TRUE(read_failed.load());
    EXPECT_EQ(poller->GetWatchCount(), watched_before);
  }
  EXPECT_TRUE(manager->GetTasks().empty());
}

// A reader that keeps its resume and hands the same one to every park, as a video link that
// parks once a frame: each park resumes it once, on a poller thread (which re-arms it there),
// in order; a cancel while parked changes nothing; and once the task ends nothing of it holds
// the resume.
TEST(CommunicationTasks, AResumeKeptByItsReaderServesEveryParkInOrderAndIsLetGoAtTheEnd) {
  struct KeptResume final : IVqCommunicationThreadTaskResume, std::enable_shared_from_this<KeptResume> {
    IVqSocketPtr socket;
    std::string read;  // the resumed stints' alone (one at a time)
    std::atomic<int> resumes{0}, not_as_task{0};
    void Resume(const IVqCommunicationThreadTaskPtr& task) override {
      if (!task->GetCurrentThreadIsTaskThread()) ++not_as_task;
      char byte = 0;
      socket->Read(&byte, 1);
      read += byte;
      ++resumes;
      if (byte != '.' && !task->Park(socket, shared_from_this())) ++not_as_task;
    }
  };
  auto manager = CreateCommunicationThreadTaskManager();
  auto poller = TVqLinkPoller::Shared();
  const size_t watched_before = poller->GetWatchCount();
  auto sockets = testing::MakeSocketPair();
  auto resume = std::make_shared<KeptResume>();
  resume->socket = sockets.server;
  auto task = manager->CreateTask(
      [resume](const IVqCommunicationThreadTaskPtr& self) { ASSERT_TRUE(self->Park(resume->socket, resume)); }, "Kept");
  task->Start();
  const std::string sent = "abcdefghijklmnopqrst.";
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(testing::Eventually([&] {
      return resume->resumes.load() == int(i) && poller->GetWatchCount() == watched_before + 1;
    })) << "byte " << i;
    EXPECT_FALSE(task->Cancel()) << "a parked task is running, not waiting to start";
    sockets.client->Write(&sent[i], 1);
  }
  ASSERT_TRUE(task->WaitFor(60000));
  EXPECT_EQ(resume->read, sent);
  EXPECT_EQ(resume->not_as_task.load(), 0);
  EXPECT_EQ(poller->GetWatchCount(), watched_before);
  EXPECT_EQ(resume.use_count(), 1) << "the ended task still holds its last resume";
}

}  // namespace
}  // namespace vq
