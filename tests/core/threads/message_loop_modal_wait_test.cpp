// A handler that waits modally on its loop's thread: window messages (posted and sent) are
// served while it waits, thread messages and the quit message wait for the loop itself, and
// the wait's deadline runs on the injectable clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/threads/event.h"
#include "core/threads/message_loop.h"
#include "support/test_clock.h"

namespace vq {
namespace {

constexpr uint32_t kModal = WM_USER + 1;
constexpr uint32_t kNote = WM_USER + 2;

// A loop on a thread of its own, run until WM_QUIT; thread messages are noted as "thread N".
class LoopThread {
 public:
  LoopThread() {
    std::promise<void> bound;
    thread_ = std::thread([this, &bound] {
      loop.BindToCurrentThread();
      bound.set_value();
      while (loop.ProcessNextMessage([this](TMessage& m) { Note("thread " + std::to_string(m.WParam)); })) {
      }
    });
    bound.get_future().wait();
  }
  ~LoopThread() {
    loop.PostMessage(0, WM_QUIT, 0, 0);
    thread_.join();
  }
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> g(lock_);
    notes_.push_back(what);
  }
  std::vector<std::string> Notes() {
    std::lock_guard<std::mutex> g(lock_);
    return notes_;
  }

  TMessageLoop loop;

 private:
  std::mutex lock_;
  std::vector<std::string> notes_;
  std::thread thread_;
};

// The modal wait of a long operation: serve the windows until the event is signalled.
void WaitServing(TMessageLoop& loop, const IEventPtr& event) {
  for (;;) {
    loop.ProcessPendingWindowMessages();
    bool message = false;
    if (loop.WaitForEventsOrMessage({event}, threads::Deadline::Never(), message) == event) return;
  }
}

TEST(MessageLoopModalWait, ServesWindowsAndKeepsThreadMessagesForTheLoop) {
  LoopThread host;
  const IEventPtr finish = CreateEvent(true, false);
  std::atomic<bool> modal_running{false};
  const TWindowHandle modal = host.loop.AllocateWindow([&](TMessage&) {
    modal_running = true;
    host.Note("modal begins");
    WaitServing(host.loop, finish);
    host.Note("modal ends");
    modal_running = false;
  });
  const TWindowHandle other = host.loop.AllocateWindow([&](TMessage& m) {
    host.Note("window " + std::to_string(m.WParam));
    m.Result = static_cast<intptr_t>(m.WParam) * 2;
  });
  ASSERT_TRUE(host.loop.PostMessage(modal, kModal, 0, 0));
  ASSERT_TRUE(host.loop.PostMessage(0, kNote, 1, 0));      // a thread message: waits for the loop
  ASSERT_TRUE(host.loop.PostMessage(other, kNote, 2, 0));  // posted to a window: served now
  // Sent while the handler waits: answered from inside the wait.
  EXPECT_EQ(host.loop.SendMessage(other, kNote, 3, 0), 6);
  EXPECT_TRUE(modal_running.load());
  // A window whose handler waits modally is still being dispatched, after the nested ones
  // ended: a foreign DeallocateWindow waits for it.
  std::future<bool> dealloc = std::async(std::launch::async, [&] {
    host.loop.DeallocateWindow(modal);
    return modal_running.load();
  });
  EXPECT_EQ(dealloc.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  finish->SetEvent();
  EXPECT_FALSE(dealloc.get()) << "the deallocation returned while the handler still ran";
  EXPECT_EQ(host.loop.SendMessage(other, kNote, 4, 0), 8);  // after the thread message
  EXPECT_EQ(host.Notes(), (std::vector<std::string>{"modal begins", "window 2", "window 3", "modal ends", "thread 1",
                                                    "window 4"}));
}

TEST(MessageLoopModalWait, AnswersTheEventTheMessageOrTheDeadlineOfTheClock) {
  ScopedManualClock clock;
  LoopThread host;
  const IEventPtr first = CreateEvent(false, false);
  const IEventPtr second = CreateEvent(true, false);
  struct Outcome {
    IEventPtr event;
    bool message = false;
    uint64_t waited = 0;
  };
  std::promise<Outcome> outcome;
  const TWindowHandle waiter = host.loop.AllocateWindow([&](TMessage& m) {
    Outcome o;
    const uint64_t start = clock->TickMs();
    o.event = host.loop.WaitForEventsOrMessage({first, second}, threads::Deadline::After(static_cast<uint32_t>(m.WParam)),
                                               o.message);
    o.waited = clock->TickMs() - start;
    outcome.set_value(o);
  });
  const TWindowHandle idle = host.loop.AllocateWindow([](TMessage&) {});
  auto run = [&](uint32_t timeout, const std::function<void()>& while_waiting, bool sleeps = true) {
    outcome = std::promise<Outcome>();
    std::future<Outcome> f = outcome.get_future();
    EXPECT_TRUE(host.loop.PostMessage(waiter, kModal, timeout, 0));
    if (sleeps) {
      EXPECT_TRUE(testing::WaitForSleepers(clock.clock(), 1));
    }
    while_waiting();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  };

  // The deadline: 99 ms are not enough, the 100th ends the wait.
  Outcome o = run(100, [&] {
    clock->Advance(99);
    EXPECT_TRUE(testing::WaitForSleepers(clock.clock(), 1));
    clock->Advance(1);
  });
  EXPECT_EQ(o.event, nullptr);
  EXPECT_FALSE(o.message);
  EXPECT_EQ(o.waited, 100u);

  // An automatic-reset event ends it and is cleared.
  o = run(1000, [&] { first->SetEvent(); });
  EXPECT_EQ(o.event, first);
  EXPECT_FALSE(o.message);
  EXPECT_EQ(o.waited, 0u);
  EXPECT_EQ(first->WaitFor(0), TWaitResult::wrTimeout);

  // A window message ends it, the message still queued; a thread message does not.
  o = run(1000, [&] {
    EXPECT_TRUE(host.loop.PostMessage(0, kNote, 7, 0));
    EXPECT_TRUE(host.loop.PostMessage(idle, kNote, 0, 0));
  });
  EXPECT_EQ(o.event, nullptr);
  EXPECT_TRUE(o.message);
  EXPECT_EQ(o.waited, 0u);
  EXPECT_EQ(host.loop.SendMessage(idle, kNote, 0, 0), 0);  // the queue drained in order
  EXPECT_EQ(host.Notes(), std::vector<std::string>{"thread 7"});

  // A manual-reset event stays signalled and answers at once.
  second->SetEvent();
  o = run(1000, [] {}, false);
  EXPECT_EQ(o.event, second);
}

}  // namespace
}  // namespace vq
