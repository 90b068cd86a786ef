/*
 * Carries messages from any thread to the thread bound to the loop. PostMessage and SendMessage
 * append to FQueue under FLock; the loop thread takes entries out and passes them to Handle, which
 * runs the window's procedure without holding FLock. A sender on another thread sleeps on a shared
 * SendState until Handle or Close answers it. Window messages also set FWindowMessageQueued, so
 * that WaitForEventsOrMessage notices them while it waits on other events. BindToCurrentThread has
 * to come first, since IsLoopThread decides between a direct call and queueing.
 */
#include "core/threads/message_loop.h"

#include <algorithm>

#include "core/exception.h"
#include "platform/os_thread.h"

namespace vq {

// Owned by both the sender and the queue entry, so it outlives Answer's notification even if the
// sender has already returned. `done` covers an answer that arrives before the sender starts to
// wait.
struct TMessageLoop::SendState {
  std::mutex lock;
  std::condition_variable done_cv;
  bool done = false;
  intptr_t result = 0;

  void Answer(intptr_t r) {
    std::lock_guard<std::mutex> guard(lock);
    result = r;
    done = true;
    done_cv.notify_all();
  }
};

namespace {
// The loop bound to this thread: a hand-off from the loop (BindToCurrentThread) to the objects
// made on its thread afterwards (a window takes the loop it is made in), read by Current.
thread_local TMessageLoop* tls_current_loop = nullptr;
}

TMessageLoop::TMessageLoop() = default;

TMessageLoop::~TMessageLoop() {
  Close();
  if (tls_current_loop == this) tls_current_loop = nullptr;
}

TMessageLoop* TMessageLoop::Current() { return tls_current_loop; }

void TMessageLoop::BindToCurrentThread() {
  FThreadId.store(platform::CurrentThreadId());
  tls_current_loop = this;
}

bool TMessageLoop::IsLoopThread() const { return FThreadId.load() == platform::CurrentThreadId(); }

TWindowHandle TMessageLoop::AllocateWindow(TWindowProc AProc) {
  std::lock_guard<std::mutex> guard(FLock);
  const TWindowHandle h = FNextWindow++;
  FWindows.emplace(h, std::move(AProc));
  return h;
}

void TMessageLoop::DeallocateWindow(TWindowHandle AWindow) {
  // Destroying the procedure runs the destructors of whatever it captured; one that called back
  // into this loop would deadlock under FLock.
  TWindowProc dropped;
  std::unique_lock<std::mutex> lock(FLock);
  auto it = FWindows.find(AWindow);
  if (it == FWindows.end()) return;
  dropped = std::move(it->second);
  FWindows.erase(it);
  // A handler may remove its own window, and waiting here on the loop thread would then wait for
  // itself. Elsewhere the entry is erased before the wait, so Handle cannot start the procedure
  // again.
  if (!IsLoopThread()) {
    FDispatchDone.wait(lock, [&] {
      return std::find(FDispatching.begin(), FDispatching.end(), AWindow) == FDispatching.end();
    });
  }
  lock.unlock();
  dropped = nullptr;  // released outside the lock
}

TWindowProc TMessageLoop::FindWindow(TWindowHandle AWindow) {
  std::lock_guard<std::mutex> guard(FLock);
  auto it = FWindows.find(AWindow);
  return it == FWindows.end() ? TWindowProc() : it->second;
}

bool TMessageLoop::PostMessage(TWindowHandle AWindow, uint32_t AMsg, uintptr_t AWParam, intptr_t ALParam) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FClosed) return false;
  if (AWindow != 0 && FWindows.find(AWindow) == FWindows.end()) return false;
  FQueue.push_back({AWindow, TMessage{AMsg, AWParam, ALParam, 0}, nullptr});
  FWake.notify_one();
  if (AWindow != 0) FWindowMessageQueued->SetEvent();
  return true;
}

intptr_t TMessageLoop::SendMessage(TWindowHandle AWindow, uint32_t AMsg, uintptr_t AWParam, intptr_t ALParam) {
  // Queueing from the loop thread would block the only thread that can answer.
  if (IsLoopThread()) {
    TWindowProc proc = FindWindow(AWindow);
    TMessage m{AMsg, AWParam, ALParam, 0};
    if (proc) proc(m);
    return m.Result;
  }
  auto reply = std::make_shared<SendState>();
  {
    std::lock_guard<std::mutex> guard(FLock);
    // Handles start at 1, so a send to window 0 finds no entry and returns 0.
    if (FClosed || FWindows.find(AWindow) == FWindows.end()) return 0;
    FQueue.push_back({AWindow, TMessage{AMsg, AWParam, ALParam, 0}, reply});
    FWake.notify_one();
  }
  FWindowMessageQueued->SetEvent();
  std::unique_lock<std::mutex> lock(reply->lock);
  reply->done_cv.wait(lock, [&] { return reply->done; });
  return reply->result;
}

bool TMessageLoop::ProcessNextMessage(const std::function<void(TMessage&)>& AThreadHandler) {
  Queued q;
  {
    std::unique_lock<std::mutex> lock(FLock);
    FWake.wait(lock, [this] { return !FQueue.empty(); });
    q = std::move(FQueue.front());
    FQueue.pop_front();
  }
  if (q.Window == 0 && q.Message.Msg == WM_QUIT) return false;
  Handle(q, AThreadHandler);
  return true;
}

void TMessageLoop::Handle(Queued& q, const std::function<void(TMessage&)>& AThreadHandler) {
  // Whatever happens in the handler, a sender gets an answer.
  struct Answer {
    Queued& q;
    ~Answer() {
      if (q.Reply) q.Reply->Answer(q.Message.Result);
    }
  } answer{q};
  if (q.Window == 0) {
    if (AThreadHandler) AThreadHandler(q.Message);
    return;
  }
  TWindowProc proc;
  {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FWindows.find(q.Window);
    if (it == FWindows.end()) return;
    // The copy keeps the procedure alive if the handler deallocates its own window.
    proc = it->second;
    FDispatching.push_back(q.Window);
  }
  struct Done {
    TMessageLoop& loop;
    ~Done() {
      std::lock_guard<std::mutex> guard(loop.FLock);
      // Nested handlers finish in reverse order of starting, so the last entry is the one this
      // call pushed.
      loop.FDispatching.pop_back();
      loop.FDispatchDone.notify_all();
    }
  } done{*this};
  proc(q.Message);
}

bool TMessageLoop::HasWindowMessageLocked() const {
  return std::any_of(FQueue.begin(), FQueue.end(), [](const Queued& q) { return q.Window != 0; });
}

size_t TMessageLoop::ProcessPendingWindowMessages() {
  size_t count;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // The count is fixed before any handler runs: with two window messages queued, a third posted
    // by the first handler stays queued, so handlers that keep posting cannot hold the caller
    // here.
    count = static_cast<size_t>(
        std::count_if(FQueue.begin(), FQueue.end(), [](const Queued& q) { return q.Window != 0; }));
  }
  size_t handled = 0;
  for (; handled < count; ++handled) {
    Queued q;
    {
      std::lock_guard<std::mutex> guard(FLock);
      auto it = std::find_if(FQueue.begin(), FQueue.end(), [](const Queued& m) { return m.Window != 0; });
      if (it == FQueue.end()) break;  // closed meanwhile
      q = std::move(*it);
      FQueue.erase(it);
    }
    Handle(q, nullptr);
  }
  return handled;
}

IEventPtr TMessageLoop::WaitForEventsOrMessage(const std::vector<IEventPtr>& AEvents,
                                               const threads::Deadline& ADeadline, bool& AMessage) {
  // The loop's own event is added below, and 62 + 1 reaches the 63 that WaitForMultipleEvents
  // accepts.
  if (AEvents.size() > 62) throw EArgumentException("Assertion failure");
  AMessage = false;
  std::vector<IEventPtr> events = AEvents;
  events.push_back(FWindowMessageQueued);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (HasWindowMessageLocked()) {
        AMessage = true;
        return nullptr;
      }
    }
    // The flag may be left from a message handled since: then the queue is looked at again.
    IEventPtr signalled = WaitForMultipleEvents(events, ADeadline, false);
    // A time-out gives null, which also differs from the loop's event and is returned with
    // AMessage false. The deadline is a fixed point, so going round again does not extend the
    // wait.
    if (signalled != FWindowMessageQueued) return signalled;
  }
}

void TMessageLoop::Close() {
  std::deque<Queued> left;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FClosed = true;
    left.swap(FQueue);
  }
  // Senders are answered after FLock is released, from a list that no later message can join.
  for (Queued& q : left) {
    if (q.Reply) q.Reply->Answer(0);
  }
}

}  // namespace vq
