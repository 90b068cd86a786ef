// A thread's message queue: the stand-in for a Windows message queue with hidden windows.
// Messages go to the thread (no window) or to a window of the thread (a handle from
// AllocateWindow); PostMessage queues, SendMessage queues and waits for the handler's result.
// Handlers run on the owning thread, one message at a time, in posting order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/threads/clock_wait.h"
#include "core/threads/event.h"

namespace vq {

// A window message.
struct TMessage {
  uint32_t Msg = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
  intptr_t Result = 0;
};

constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_USER = 0x0400;

using TWindowHandle = uint64_t;  // 0: none (a thread message)
using TWindowProc = std::function<void(TMessage&)>;

class TMessageLoop {
 public:
  TMessageLoop();
  ~TMessageLoop();

  // The loop of the calling thread (set while a message thread runs its loop), or null.
  static TMessageLoop* Current();
  // Binds this loop to the calling thread (the thread that will run it).
  void BindToCurrentThread();
  bool IsLoopThread() const;

  // A window of this loop; its procedure runs on the loop's thread. Any thread.
  TWindowHandle AllocateWindow(TWindowProc AProc);
  // Later messages to the window are dropped. Any thread; off the loop thread it also waits
  // until a handler of the window that is running now has returned.
  void DeallocateWindow(TWindowHandle AWindow);

  // Queues a message; false once the loop has been closed or the window is unknown.
  bool PostMessage(TWindowHandle AWindow, uint32_t AMsg, uintptr_t AWParam, intptr_t ALParam);
  // Runs the window's procedure on the loop thread and returns its result; on the loop thread
  // itself the procedure is called directly. Returns 0 when the loop is closed (also while
  // waiting) or the window is unknown: a sender never hangs on a loop that ended.
  intptr_t SendMessage(TWindowHandle AWindow, uint32_t AMsg, uintptr_t AWParam, intptr_t ALParam);

  // Waits for the next message and handles it: window messages go to their window, thread
  // messages to AThreadHandler. Returns false when the message was WM_QUIT. Loop thread only.
  bool ProcessNextMessage(const std::function<void(TMessage&)>& AThreadHandler);
  // Refuses further messages and answers waiting senders with 0.
  void Close();

  // For a handler that must wait without leaving the thread's windows unserved (the modal wait
  // of a long operation): handles the window messages queued now, sent ones included, without
  // waiting; thread messages and WM_QUIT stay queued, in their order, for the loop itself (a
  // nested loop does not know the thread's handler, and must not end the thread's loop).
  // Messages queued by the handlers it runs wait for the next call. Returns how many it
  // handled. Loop thread only.
  size_t ProcessPendingWindowMessages();
  // Waits until one of AEvents is signalled (returned; an automatic-reset event is cleared),
  // a window message is queued (nullptr, AMessage true), or the deadline of the injectable
  // clock passes (nullptr, AMessage false). AEvents may be empty; at most 62 events. Loop
  // thread only.
  IEventPtr WaitForEventsOrMessage(const std::vector<IEventPtr>& AEvents, const threads::Deadline& ADeadline,
                                   bool& AMessage);

 private:
  struct SendState;
  struct Queued {
    TWindowHandle Window = 0;
    TMessage Message;
    std::shared_ptr<SendState> Reply;
  };
  TWindowProc FindWindow(TWindowHandle AWindow);
  // Runs a dequeued message: its window's procedure, or AThreadHandler for a thread message.
  void Handle(Queued& q, const std::function<void(TMessage&)>& AThreadHandler);
  bool HasWindowMessageLocked() const;

  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::deque<Queued> FQueue;
  std::unordered_map<TWindowHandle, TWindowProc> FWindows;
  TWindowHandle FNextWindow = 1;
  // The windows whose procedures run now: more than one while a handler waits modally.
  std::vector<TWindowHandle> FDispatching;
  std::condition_variable FDispatchDone;
  bool FClosed = false;
  std::atomic<uint32_t> FThreadId{0};
  // Set whenever a window message is queued: what a modal wait wakes on.
  const IEventPtr FWindowMessageQueued = CreateEvent(false, false);
};

}  // namespace vq
