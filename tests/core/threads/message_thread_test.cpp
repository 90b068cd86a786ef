/*
 * Checks threads that run handlers for sent and posted messages, and window objects whose queued
 * procedures run on the thread that serves them. A sent message returns the handler's result, so
 * the tests also use it as a barrier: once it returns, earlier posts have run and what they wrote
 * can be read. Other cases cover handlers that throw, messages to an ended thread, an object
 * released on its own thread, and the stop and restart of the shared window thread.
 */
#include "core/threads/message_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "core/debug_log.h"
#include "core/exception.h"
#include "platform/os_thread.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::LogCapture;

constexpr uint32_t kAdd = WM_USER + 1;
constexpr uint32_t kRecord = WM_USER + 2;
constexpr uint32_t kFail = WM_USER + 3;

class Calculator final : public TVqWindowThread {
 public:
  explicit Calculator(bool wait = true) : TVqWindowThread("Calculator", wait) {
    RegisterHandler(kAdd, [this](TMessage& m) {
      EXPECT_TRUE(IsCurrentThread());
      m.Result = static_cast<intptr_t>(m.WParam) + m.LParam;
    });
    RegisterHandler(kRecord, [this](TMessage& m) { recorded.push_back(static_cast<int>(m.WParam)); });
    RegisterHandler(kFail, [](TMessage&) { throw EConvertError("handler failed"); });
  }
  std::vector<int> recorded;  // touched on the thread only
  std::atomic<int> defaults{0};

 protected:
  void DefaultHandler(TMessage&) override { defaults.fetch_add(1); }
};

TEST(MessageThreadTest, SendMessageRoundTripsFromEightThreads) {
  auto calc = TVqInterfacedThread::Create<Calculator>();
  std::vector<std::thread> senders;
  std::atomic<int> wrong{0};
  for (int s = 0; s < 8; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < 500; ++i) {
        // The index stays below 1000, so sums of different senders cannot coincide: sender 2 with
        // i = 7 expects 2007. A reply delivered to the wrong sender therefore counts as wrong.
        if (calc->SendMessage(kAdd, static_cast<uintptr_t>(s * 1000), i) != s * 1000 + i) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(MessageThreadTest, PostedMessagesRunInOrderAndSurviveFailures) {
  LogCapture log;
  auto calc = TVqInterfacedThread::Create<Calculator>();
  for (int i = 0; i < 100; ++i) {
    if (i == 50) {
      // Posted between 49 and 50, so the complete sequence checked below shows that the loop went
      // on after the exception.
      ASSERT_TRUE(calc->PostMessage(kFail, 0, 0));
    }
    ASSERT_TRUE(calc->PostMessage(kRecord, static_cast<uintptr_t>(i), 0));
  }
  ASSERT_TRUE(calc->PostMessage(WM_USER + 99, 0, 0));  // no handler: default handler
  EXPECT_EQ(calc->SendMessage(kAdd, 1, 1), 2);         // after the posts
  EXPECT_EQ(calc->defaults.load(), 1);
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(calc->recorded, expected);
  EXPECT_EQ(LogCapture::Count("EConvertError: handler failed"), 1);
  calc->Terminate();
  EXPECT_FALSE(calc->PostMessage(kRecord, 1, 0));
  calc->WaitFor();
  EXPECT_EQ(calc->SendMessage(kAdd, 1, 1), 0);  // an ended thread never hangs a sender
}

TEST(MessageThreadTest, LastReferenceOnItsOwnThreadDetaches) {
  std::promise<void> released;
  struct SelfOwned final : public TVqMessageThread {
    explicit SelfOwned(std::promise<void>* done) : TVqMessageThread("SelfOwned"), done_(done) {
      RegisterHandler(kRecord, [this](TMessage&) {
        self_.reset();  // the last reference goes here, on the thread itself
      });
    }
    ~SelfOwned() override { done_->set_value(); }
    std::shared_ptr<TVqMessageThread> self_;
    std::promise<void>* done_;
  };
  {
    auto t = TVqInterfacedThread::Create<SelfOwned>(&released);
    // The object now holds a reference to itself and outlives the block until the handler resets
    // self_. This must be set before the post, as the handler may run at once on the other thread.
    t->self_ = t;
    ASSERT_TRUE(t->PostMessage(kRecord, 0, 0));
  }
  EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

class QueueOwner final : public TVqWindowBase {
 public:
  ~QueueOwner() override { DeallocateWindow(); }
};

TEST(WindowBaseTest, QueuedProceduresRunInOrderOnTheOwningThread) {
  LogCapture log;
  auto host = TVqInterfacedThread::Create<Calculator>();
  std::shared_ptr<QueueOwner> owner;
  std::promise<uint32_t> owner_tid;
  // Made on the host's thread, so its procedures run there.
  host->SendMessage(kAdd, 0, 0);
  // Creates the window inside a handler, and so on a thread that has a message loop. tid records
  // that thread for comparison with the one the procedures run on.
  struct Maker final : public TVqWindowThread {
    Maker() : TVqWindowThread("Maker", true) {
      RegisterHandler(kAdd, [this](TMessage&) {
        made = std::make_shared<QueueOwner>();
        tid = platform::CurrentThreadId();
      });
    }
    std::shared_ptr<QueueOwner> made;
    uint32_t tid = 0;
  };
  auto maker = TVqInterfacedThread::Create<Maker>();
  maker->SendMessage(kAdd, 0, 0);
  owner = maker->made;
  std::vector<int> order;
  std::atomic<bool> wrong_thread{false};
  std::promise<void> done;
  for (int i = 0; i < 10; ++i) {
    owner->Queue([&, i] {
      if (platform::CurrentThreadId() != maker->tid) wrong_thread = true;
      order.push_back(i);
      if (i == 3) throw EConvertError("procedure failed");
      // Queued behind the ten procedures, so when done is set order is complete. Procedure 3
      // throws after its push_back, which is why 3 is still in the list.
      if (i == 9) owner->Queue([&] { done.set_value(); });  // queued by a queued procedure
    });
  }
  done.get_future().get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_FALSE(wrong_thread.load());
  EXPECT_EQ(LogCapture::Count("EConvertError: procedure failed"), 1);
  // Two references exist, as the lambdas captured owner by reference. Dropping this one leaves
  // maker->made as the last, so the next line destroys the window on the test's thread.
  owner.reset();
  maker->made.reset();  // destroyed on a foreign thread: logged, not fatal
  EXPECT_EQ(LogCapture::Count("WARNING! DeallocateWindow called from a foreign thread"), 1);
}

TEST(WindowBaseTest, WithoutAMessageLoopProceduresRunOnTheSharedWindowThread) {
  auto owner = std::make_shared<QueueOwner>();
  std::promise<std::string> name;
  owner->Queue([&] { name.set_value(GetCurrentThreadName()); });
  EXPECT_EQ(name.get_future().get(), "VqWindowThread");
}

// The shared window thread is joined by its stop (a program's runtime stop calls it), and a
// window made after it starts another that serves it.
TEST(WindowBaseTest, TheSharedWindowThreadEndsAtItsStopAndALaterWindowStartsAnother) {
  auto served_by = [](const std::shared_ptr<QueueOwner>& owner) {
    std::promise<uint32_t> tid;
    // Capturing the local promise by reference works because get() below blocks until the
    // procedure has set it.
    owner->Queue([&] { tid.set_value(platform::CurrentThreadId()); });
    return tid.get_future().get();
  };
  auto first = std::make_shared<QueueOwner>();
  const uint32_t first_tid = served_by(first);
  // Linux lists a process's live threads under this directory, so the entry shows whether the
  // thread still exists.
  const std::string task = "/proc/self/task/" + std::to_string(first_tid);
  ASSERT_TRUE(std::filesystem::exists(task));
  first.reset();
  StopSharedWindowThread();
  EXPECT_FALSE(std::filesystem::exists(task)) << "the shared window thread still runs";
  auto second = std::make_shared<QueueOwner>();
  EXPECT_NE(served_by(second), first_tid);
}

}  // namespace
}  // namespace vq
