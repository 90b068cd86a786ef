/*
 * Runs threads whose work arrives as numbered messages, and windows that live on such a thread's
 * loop. A posted or sent message passes through the loop to a lookup by number, then to the
 * registered handler or the default one. A message thread sets its start event once its loop is
 * bound, and a window thread sets a second one once its window is stored, so construction can wait
 * for either. A window base uses the loop of its creating thread, or a shared thread's if there is
 * none, and drains a locked procedure queue there.
 */
#include "core/threads/message_thread.h"

#include "core/debug_log.h"
#include "platform/os_thread.h"

namespace vq {

// ---- TVqMessageThread ----

TVqMessageThread::TVqMessageThread(std::string AThreadName) : FThreadName(std::move(AThreadName)) {}

TVqMessageThread::~TVqMessageThread() { StopThread(); }

void TVqMessageThread::AfterConstruction() {
  TVqInterfacedThread::AfterConstruction();
  // Execute sets this event right after binding FLoop, so the creator cannot post to a loop that
  // has no thread yet. If Started() is false the wait is skipped, since nothing would set the
  // event.
  if (Started()) FStartEvent->WaitForEver();
}

void TVqMessageThread::RegisterHandler(uint32_t AMsg, TMessageHandler AHandler) {
  std::lock_guard<std::mutex> guard(FHandlersLock);
  FHandlers[AMsg] = std::move(AHandler);
}

void TVqMessageThread::DefaultHandler(TMessage&) {}

void TVqMessageThread::Dispatch(TMessage& Message) {
  // The handler is copied under the lock and called after its release, so it may itself call
  // RegisterHandler without deadlock, and a slow one does not hold up other threads.
  TMessageHandler handler;
  {
    std::lock_guard<std::mutex> guard(FHandlersLock);
    auto it = FHandlers.find(Message.Msg);
    if (it != FHandlers.end()) handler = it->second;
  }
  if (handler) {
    handler(Message);
  } else {
    DefaultHandler(Message);
  }
}

bool TVqMessageThread::PostMessage(uint32_t Msg, uintptr_t wParam, intptr_t lParam) {
  if (Terminated()) return false;
  return FLoop.PostMessage(0, Msg, wParam, lParam);
}

void TVqMessageThread::Terminate() { TVqInterfacedThread::Terminate(); }

// Goes straight to FLoop because PostMessage refuses once Terminated() is true. The message also
// wakes a loop that is asleep waiting for work.
void TVqMessageThread::TerminatedSet() { FLoop.PostMessage(0, WM_QUIT, 0, 0); }

void TVqMessageThread::Execute() {
  FLoop.BindToCurrentThread();
  FStartEvent->SetEvent();
  SetCurrentThreadName(FThreadName, ThreadNameFlags({tnDontDebugPrintName}));
  try {
    BeforeMessageLoop();
    // A throwing handler leaves only the inner loop; the exception is logged and this outer loop
    // enters it again unless the thread was terminated.
    while (!Terminated()) {
      try {
        while (FLoop.ProcessNextMessage([this](TMessage& m) { Dispatch(m); })) {
        }
      } catch (...) {
        DebugPrintProcLnException();
      }
    }
  } catch (...) {
    DebugPrintProcLnException();
  }
  // Reached even when BeforeMessageLoop threw, so overrides must cope with set-up that is only
  // partly done. FLoop closes last because clean-up may still need it, as the window thread's
  // does.
  try {
    AfterMessageLoop();
  } catch (...) {
    DebugPrintProcLnException();
  }
  FLoop.Close();
}

// ---- TVqWindowThread ----

TVqWindowThread::TVqWindowThread(std::string AThreadName, bool AWaitForWindowAllocated)
    : TVqMessageThread(std::move(AThreadName)), FWaitForWindowAllocated(AWaitForWindowAllocated) {}

void TVqWindowThread::AfterConstruction() {
  TVqMessageThread::AfterConstruction();
  if (FWaitForWindowAllocated && Started()) WaitForHandle();
}

void TVqWindowThread::WindowDefaultHandler(TMessage& Message) { Message.Result = 0; }

void TVqWindowThread::BeforeMessageLoop() {
  TVqMessageThread::BeforeMessageLoop();
  FWindow.store(Loop().AllocateWindow([this](TMessage& m) {
    try {
      // Handlers registered by number serve the window as they serve thread messages.
      Dispatch(m);
    } catch (...) {
      DebugPrintProcLnException();
    }
  }));
  // The start event is set before the window is made, so it cannot stand for the window; this one
  // follows the store, and a woken waiter finds the handle in place.
  FAllocatedEvent->SetEvent();
}

void TVqWindowThread::AfterMessageLoop() {
  TVqMessageThread::AfterMessageLoop();
  // The exchange clears FWindow before the window is destroyed, so a SendMessage that starts later
  // reads 0 and returns 0.
  Loop().DeallocateWindow(FWindow.exchange(0));
}

void TVqWindowThread::WaitForHandle() { FAllocatedEvent->WaitForEver(); }

intptr_t TVqWindowThread::SendMessage(uint32_t Msg, uintptr_t wParam, intptr_t lParam) {
  const TWindowHandle window = FWindow.load();
  if (window == 0) return 0;
  return Loop().SendMessage(window, Msg, wParam, lParam);
}

// ---- TVqWindowBase ----

namespace {

class TVqSharedWindowThread final : public TVqMessageThread {
 public:
  TVqSharedWindowThread() : TVqMessageThread("VqWindowThread") {}
};

struct TSharedWindowThread {
  std::mutex Lock;
  std::shared_ptr<TVqMessageThread> Thread;  // started by the first window that needs it
};

TSharedWindowThread& SharedWindow() {
  static auto* shared = new TSharedWindowThread;  // outlives static destruction
  return *shared;
}

std::shared_ptr<TVqMessageThread> SharedWindowThread() {
  TSharedWindowThread& shared = SharedWindow();
  // Held while the thread is created, so two windows made at once on threads without a loop share
  // one thread instead of starting two.
  std::lock_guard<std::mutex> guard(shared.Lock);
  if (!shared.Thread) shared.Thread = TVqInterfacedThread::Create<TVqSharedWindowThread>();
  return shared.Thread;
}

}  // namespace

void StopSharedWindowThread() {
  std::shared_ptr<TVqMessageThread> thread;
  {
    TSharedWindowThread& shared = SharedWindow();
    std::lock_guard<std::mutex> guard(shared.Lock);
    // Emptying the slot under the lock makes a later window start a new thread, and the join below
    // then runs without blocking SharedWindowThread.
    thread = std::move(shared.Thread);
  }
  if (!thread) return;
  // Windows still on it stay valid objects; their posts are refused from now on.
  thread->Terminate();
  thread->WaitFor();
}

TVqWindowBase::TVqWindowBase() : FThreadID(platform::CurrentThreadId()), FLoop(TMessageLoop::Current()) {
  if (FLoop == nullptr) {
    // This thread runs no message loop (the service's main thread does not pump one).
    FFallbackThread = SharedWindowThread();
    FLoop = &FFallbackThread->MessageLoop();
  }
  // FHandlers has no lock, so the queue handler is registered before the window exists and
  // messages can arrive on another thread.
  RegisterHandler(kQueueMessage, [this](TMessage&) { RunQueue(); });
  FWindow = FLoop->AllocateWindow([this](TMessage& m) {
    try {
      WndProc(m);
    } catch (...) {
      DebugPrintProcLnException();
    }
  });
}

TVqWindowBase::~TVqWindowBase() {
  DeallocateWindow();
  std::lock_guard<std::mutex> guard(FQueueListLock);
  FQueueList.clear();
}

void TVqWindowBase::DeallocateWindow() {
  if (FLoop == nullptr || FWindow == 0) return;
  const uint32_t caller = platform::CurrentThreadId();
  if (caller != FThreadID) {
    DebugPrintProcMsgFmt("WARNING! DeallocateWindow called from a foreign thread (%d) instead of owner thread (%d)",
                         static_cast<int>(caller), static_cast<int>(FThreadID));
  }
  FLoop->DeallocateWindow(FWindow);
  FWindow = 0;
}

void TVqWindowBase::RegisterHandler(uint32_t AMsg, TMessageHandler AHandler) { FHandlers[AMsg] = std::move(AHandler); }

void TVqWindowBase::WndProc(TMessage& Message) {
  auto it = FHandlers.find(Message.Msg);
  if (it != FHandlers.end()) {
    it->second(Message);
  } else {
    DefaultHandler(Message);
  }
}

void TVqWindowBase::DefaultHandler(TMessage& Message) { Message.Result = 0; }

void TVqWindowBase::Queue(TProc AProc) {
  {
    std::lock_guard<std::mutex> guard(FQueueListLock);
    FQueueList.push_back(std::move(AProc));
    // Only the procedure that finds the list empty posts: with A waiting, adding B makes the size
    // 2 and returns, and the message posted for A runs both.
    if (FQueueList.size() > 1) return;  // a queue message is already on its way
  }
  PostMessage(kQueueMessage, 0, 0);
}

bool TVqWindowBase::PostMessage(uint32_t Msg, uintptr_t wParam, intptr_t lParam) {
  return FLoop != nullptr && FWindow != 0 && FLoop->PostMessage(FWindow, Msg, wParam, lParam);
}

void TVqWindowBase::RunQueue() {
  for (;;) {
    TProc proc;
    {
      std::lock_guard<std::mutex> guard(FQueueListLock);
      if (FQueueList.empty()) return;
      // Taken out before it runs, with the lock released, so a procedure may call Queue itself. If
      // that finds the list empty it posts again, although this loop already picks the new entry
      // up; the extra message then finds nothing and returns.
      proc = std::move(FQueueList.front());
      FQueueList.pop_front();
    }
    if (!proc) continue;
    try {
      proc();
    } catch (...) {
      DebugPrintProcException();
    }
  }
}

}  // namespace vq
