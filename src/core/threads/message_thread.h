// Message threads, window threads and the window base.
//
// TVqMessageThread: a reference-counted thread that runs a message loop; other threads post it
// messages, routed by number to handlers its class registers (RegisterHandler; a later
// registration of a number, e.g. by a descendant, replaces an earlier one), the rest to
// DefaultHandler. TVqWindowThread adds a window so other threads can SendMessage and wait for
// the result. TVqWindowBase owns a window on the message loop of the thread that created it
// and runs queued procedures there (Queue).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/threads/event.h"
#include "core/threads/interfaced_thread.h"
#include "core/threads/message_loop.h"
#include "core/threads/proc_types.h"

namespace vq {

using TMessageHandler = std::function<void(TMessage&)>;

class TVqMessageThread : public TVqInterfacedThread {
 public:
  // Create through TVqInterfacedThread::Create<T>(...): it starts the thread and returns once
  // the thread's queue exists, so messages posted right after are delivered.
  explicit TVqMessageThread(std::string AThreadName);
  ~TVqMessageThread() override;

  // False once the thread was told to terminate; otherwise queues the message.
  bool PostMessage(uint32_t Msg, uintptr_t wParam, intptr_t lParam);
  // Sets the terminated flag and posts the quit message: messages posted before it are still
  // handled.
  void Terminate() override;

  const std::string& ThreadName() const { return FThreadName; }
  // The thread's message queue (windows of other objects may live on it).
  TMessageLoop& MessageLoop() { return FLoop; }

 protected:
  // Handlers run on the thread. Register in the constructor.
  void RegisterHandler(uint32_t AMsg, TMessageHandler AHandler);
  // Thread messages without a handler are ignored.
  virtual void DefaultHandler(TMessage& Message);
  virtual void BeforeMessageLoop() {}
  virtual void AfterMessageLoop() {}

  void AfterConstruction() override;
  void Execute() override;
  void TerminatedSet() override;
  // Routes a message by number to its handler or DefaultHandler.
  void Dispatch(TMessage& Message);

  TMessageLoop& Loop() { return FLoop; }

 private:
  const std::string FThreadName;
  TMessageLoop FLoop;
  IEventPtr FStartEvent = CreateEvent(true, false);
  std::mutex FHandlersLock;
  std::unordered_map<uint32_t, TMessageHandler> FHandlers;
};

// Ends and joins the thread whose loop serves the windows made on threads that run none (it
// starts with the first such window); a later window starts another. Called by
// StopRuntimeThreads, once no window is used any more.
void StopSharedWindowThread();

class TVqWindowThread : public TVqMessageThread {
 public:
  TVqWindowThread(std::string AThreadName, bool AWaitForWindowAllocated);

  // Runs the message's handler on the thread and returns its result (0 when the thread has
  // ended or its window is gone). Any thread; on the window thread itself it calls directly.
  intptr_t SendMessage(uint32_t Msg, uintptr_t wParam, intptr_t lParam);
  // Waits without limit until the window exists.
  void WaitForHandle();
  TWindowHandle WindowHandle() const { return FWindow.load(); }

 protected:
  // Window messages without a handler get the default processing: result 0.
  virtual void WindowDefaultHandler(TMessage& Message);
  void AfterConstruction() override;
  void BeforeMessageLoop() override;
  void AfterMessageLoop() override;

 private:
  std::atomic<TWindowHandle> FWindow{0};
  IEventPtr FAllocatedEvent = CreateEvent(true, false);
  const bool FWaitForWindowAllocated;
};

// Owns a window on the message loop of the creating thread (a message thread), or, when the
// creating thread runs no loop, on the process-wide "VqWindowThread".
class TVqWindowBase : public std::enable_shared_from_this<TVqWindowBase> {
 public:
  static constexpr uint32_t kQueueMessage = 0x7400;

  TVqWindowBase();
  // DeallocateWindow, then drops procedures still queued unrun.
  virtual ~TVqWindowBase();

  // Destroys the window: no handler runs after it returns (it waits for one running on the
  // window's thread). On a foreign thread logs "WARNING! DeallocateWindow called from a foreign
  // thread (%d) instead of owner thread (%d)" and goes on. A descendant with handlers calls it
  // first in its destructor. Idempotent.
  void DeallocateWindow();

  // Runs AProc later on the window's thread, in queuing order. Any thread.
  void Queue(TProc AProc);
  // Posts a message to the window (runs WndProc on the window's thread).
  bool PostMessage(uint32_t Msg, uintptr_t wParam, intptr_t lParam);
  uint32_t OwnerThreadID() const { return FThreadID; }

 protected:
  // Routes by number to registered handlers (the queue message included), otherwise to
  // DefaultHandler. Descendants may replace it.
  virtual void WndProc(TMessage& Message);
  virtual void DefaultHandler(TMessage& Message);
  void RegisterHandler(uint32_t AMsg, TMessageHandler AHandler);

 private:
  void RunQueue();

  uint32_t FThreadID;
  std::mutex FQueueListLock;
  std::deque<TProc> FQueueList;
  TMessageLoop* FLoop;
  TWindowHandle FWindow = 0;
  std::shared_ptr<TVqMessageThread> FFallbackThread;  // keeps the shared loop alive
  std::unordered_map<uint32_t, TMessageHandler> FHandlers;
};

}  // namespace vq
