#include "core/threads/eco_thread.h"

#include <sys/resource.h>

#include <system_error>
#include <thread>

#include "core/exception.h"
#include "core/threads/thread_pool.h"
#include "platform/os_thread.h"

namespace vq {

void ApplyThreadPriority(uint32_t AThreadId, TThreadPriority APriority) {
  static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -20};
  if (AThreadId == 0) return;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(AThreadId), kNice[static_cast<int>(APriority)]);
}

TVqEcoThread::TVqEcoThread(bool ACreateSuspended, std::string AThreadName, bool AUseThreadPool)
    : FCreateSuspended(ACreateSuspended), FUseThreadPool(AUseThreadPool), FThreadName(std::move(AThreadName)) {}

TVqEcoThread::~TVqEcoThread() { Shutdown(); }

void TVqEcoThread::AfterConstruction() {
  if (!FCreateSuspended) WakeUp();
}

void TVqEcoThread::WakeUp() {
  std::lock_guard<std::mutex> guard(FLock);
  if (FThreadCreated) {
    FWakeUpPending.store(true);
    return;
  }
  if (!FTerminated.load()) {
    FThreadCreated = true;
    try {
      StartPass();
    } catch (...) {
      FThreadCreated = false;
      throw;
    }
    return;
  }
  if (!FTerminating) FTerminatedEvent->SetEvent();
}

void TVqEcoThread::StartPass() {
  if (FUseThreadPool) {
    // Outside the pool's ceiling: a pass keeps its worker for 2000 ms after its last item, so
    // a thousand workers lingering at once (a live engine's frame readers, one a watching
    // phone's camera) filled the ceiling, and every call queued under it waited, the readers'
    // own next passes among them: frames piled up in their queues and no phone got any. A
    // pass is still one a worker at most, and there are no more passes than owners.
    TVqThreadPool::QueueLongRunningTask(TVqThreadPool::CreateTask(
        [this] {
          // The worker already has the task's name in the system ("WT-" and this one).
          SetCurrentThreadName(FThreadName, ThreadNameFlags({tnDontDebugPrintName, tnDontSendNameToDebugger}));
          Run();
        },
        FThreadName));
    return;
  }
  try {
    std::thread([this] {
      SetCurrentThreadName(FThreadName, ThreadNameFlags({tnDontDebugPrintName}));
      Run();
    }).detach();
  } catch (const std::system_error& e) {
    throw EThread(std::string("Thread creation error: ") + e.what());
  }
}

void TVqEcoThread::Run() {
  // The owner may free the object as soon as the terminated event is set: keep the event.
  IEventPtr terminated_event = FTerminatedEvent;
  bool terminated = false;
  try {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FThreadHandle = platform::CurrentThreadId();
      if (FPriority != TThreadPriority::tpNormal) ApplyThreadPriority(FThreadHandle, FPriority);
    }
    for (;;) {
      FWakeUpPending.store(false);
      try {
        Execute();
      } catch (...) {
        DebugPrintProcException();
      }
      if (FWakeUpPending.load() && !FTerminated.load()) continue;
      std::lock_guard<std::mutex> guard(FLock);
      if (FWakeUpPending.load() && !FTerminated.load()) continue;
      if (FPriority != TThreadPriority::tpNormal) ApplyThreadPriority(FThreadHandle, TThreadPriority::tpNormal);
      FThreadCreated = false;
      FThreadHandle = 0;
      terminated = FTerminated.load();
      if (terminated) FTerminating = true;
      break;
    }
  } catch (...) {
    DebugPrintException();
  }
  if (terminated) terminated_event->SetEvent();
}

TThreadPriority TVqEcoThread::GetPriority() {
  std::lock_guard<std::mutex> guard(FLock);
  return FPriority;
}

void TVqEcoThread::SetPriority(TThreadPriority APriority) {
  std::lock_guard<std::mutex> guard(FLock);
  FPriority = APriority;
  if (FThreadCreated) ApplyThreadPriority(FThreadHandle, APriority);
}

void TVqEcoThread::Terminate() {
  FTerminated.store(true);
  WakeUp();
}

void TVqEcoThread::WaitFor() { FTerminatedEvent->WaitForEver(); }

bool TVqEcoThread::IsCurrentThread() {
  std::lock_guard<std::mutex> guard(FLock);
  return FThreadHandle != 0 && FThreadHandle == platform::CurrentThreadId();
}

void TVqEcoThread::Shutdown() noexcept {
  try {
    if (!FTerminated.load()) Terminate();
    WaitFor();
  } catch (...) {
    DebugPrintProcException();
  }
}

}  // namespace vq
