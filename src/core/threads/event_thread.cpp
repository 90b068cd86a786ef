/*
 * Runs queued items one at a time on a worker thread. Producers append to FList and raise
 * FSignalled under FLock; Execute sleeps on FWake, consumes the flag and calls Drain, which works
 * until the list is empty, so one signal can cover many items. The hooks run outside FLock,
 * leaving producers free to add meanwhile. Shutdown stops the worker before it frees what is left.
 */
#include "core/threads/event_thread.h"

#include <cstdlib>

#include "core/debug_log.h"
#include "core/exception.h"
#include "core/threads/clock_wait.h"

namespace vq {

TVqEventThread::TVqEventThread(std::string AThreadName, int32_t AMaxItemCount, uint32_t ATimeOut)
    : FThreadName(std::move(AThreadName)), FMaxItemCount(AMaxItemCount), FTimeOut(ATimeOut) {}

// By now a descendant's part is already destroyed, so a FreeItem call made from here reaches the
// std::free version.
TVqEventThread::~TVqEventThread() { Shutdown(); }

void TVqEventThread::FreeItem(void* Item) { std::free(Item); }

int32_t TVqEventThread::GetCount() {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int32_t>(FList.size());
}

bool TVqEventThread::AddItem(void* Item) {
  int32_t count;
  bool accepted;
  {
    std::lock_guard<std::mutex> guard(FLock);
    count = static_cast<int32_t>(FList.size());
    // The count is taken before the addition: with a maximum of 10, an item that finds 10 queued
    // is accepted as the 11th, and the next one is refused.
    accepted = Item != nullptr && count <= FMaxItemCount && !FShutDown;
    if (accepted) {
      FList.push_back(Item);
      FSignalled = true;
      FWake.notify_one();
    }
  }
  if (!accepted) {
    if (Item == nullptr) {
      DebugPrintFmt("%s: Item is nil", FThreadName.c_str());
      return false;
    }
    try {
      FreeItem(Item);
    } catch (...) {
      DebugPrintProcLnException();
    }
    FWarnings.Dropped(FThreadName, count);
    return false;
  }
  if (threads::QueueWarnings::IsAlmostFull(count, FMaxItemCount)) FWarnings.AlmostFull(FThreadName, count);
  return true;
}

void* TVqEventThread::AddItemAndRemoveFirstIfFull(void* Item) {
  void* oldest = nullptr;
  std::lock_guard<std::mutex> guard(FLock);
  FList.push_back(Item);
  if (static_cast<int32_t>(FList.size()) > FMaxItemCount) {
    oldest = FList.front();
    FList.pop_front();
  }
  FSignalled = true;
  FWake.notify_one();
  return oldest;
}

void TVqEventThread::TerminatedSet() {
  // Holding FLock keeps the wake from falling between the worker's test of Terminated() and its
  // sleep, where it would be lost.
  std::lock_guard<std::mutex> guard(FLock);
  FWake.notify_all();
}

void TVqEventThread::Execute() {
  SetCurrentThreadName(FThreadName, ThreadNameFlags({tnDontDebugPrintName}));
  while (!Terminated()) {
    try {
      bool signalled;
      {
        std::unique_lock<std::mutex> lock(FLock);
        signalled = threads::WaitUntil(lock, FWake, threads::Deadline::After(FTimeOut),
                                       [this] { return FSignalled || Terminated(); });
        // Termination also ends the wait with true, so only a raised FSignalled counts as work.
        if (signalled && FSignalled) {
          FSignalled = false;
        } else {
          signalled = false;
        }
      }
      if (Terminated()) break;
      if (signalled) {
        Drain();
      } else {
        IdleTimeOut();
      }
    } catch (...) {
      DebugPrintProcLnException();
    }
  }
}

void TVqEventThread::Drain() {
  while (!Terminated()) {
    void* item;
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FList.empty()) return;
      item = FList.front();
      FList.pop_front();
    }
    try {
      ProcessItem(item);
    } catch (...) {
      DebugPrintProcLnException();
    }
    FreeItem(item);  // an exception here ends the drain; the loop logs it
  }
}

void TVqEventThread::Shutdown() noexcept {
  StopThread();
  std::deque<void*> left;
  {
    // Setting FShutDown and emptying FList in one hold of FLock means an AddItem either lands in
    // `left` or is refused.
    std::lock_guard<std::mutex> guard(FLock);
    if (FShutDown) return;
    FShutDown = true;
    left.swap(FList);
  }
  for (void* item : left) {
    try {
      FreeItem(item);
    } catch (...) {
      DebugPrintProcLnException();
    }
  }
}

}  // namespace vq
