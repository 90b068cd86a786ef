// TVqTypedEventThread<T>: the event thread with items of type T and hooks given as procedures
// (see event_thread.h for the queue rules). Adds AddItemPriorNew (a full queue replaces its
// newest item) and WaitForProcessItems (waits until the thread found the queue empty).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/debug_log.h"
#include "core/threads/clock_wait.h"
#include "core/threads/queue_warnings.h"
#include "core/threads/thread.h"

namespace vq {

template <class T>
class TVqTypedEventThread : public TVqThread {
 public:
  using TVqEventThreadItemProc = std::function<void(T&)>;

  // Either procedure may be empty. The thread runs once Start() is called (Create does both).
  TVqTypedEventThread(std::string AThreadName, int32_t AMaxItemCount, TVqEventThreadItemProc AOnProcessItem,
                      TVqEventThreadItemProc AOnFreeItem = nullptr)
      : FThreadName(std::move(AThreadName)),
        FMaxItemCount(AMaxItemCount),
        FProcessItemProc(std::move(AOnProcessItem)),
        FFreeItemProc(std::move(AOnFreeItem)) {}

  // Made and started.
  static std::unique_ptr<TVqTypedEventThread> Create(std::string AThreadName, int32_t AMaxItemCount,
                                                     TVqEventThreadItemProc AOnProcessItem,
                                                     TVqEventThreadItemProc AOnFreeItem = nullptr) {
    auto t = std::make_unique<TVqTypedEventThread>(std::move(AThreadName), AMaxItemCount, std::move(AOnProcessItem),
                                                   std::move(AOnFreeItem));
    t->Start();
    return t;
  }

  ~TVqTypedEventThread() override { Shutdown(); }

  // Queues the item or, when more than the maximum wait already, frees it (on this thread,
  // outside the queue's lock). Any thread; never blocks on a full queue.
  void AddItem(T AItem) {
    int32_t count;
    bool accepted;
    {
      std::lock_guard<std::mutex> guard(FListLock);
      count = static_cast<int32_t>(FList.size());
      accepted = count <= FMaxItemCount && !FShutDown;
      if (accepted) {
        FListIsEmpty = false;
        FList.push_back(std::move(AItem));
        FSignalled = true;
        FWake.notify_one();
      }
    }
    if (!accepted) {
      Free(AItem);
      FWarnings.Dropped(FThreadName, count);
      return;
    }
    if (threads::QueueWarnings::IsAlmostFull(count, FMaxItemCount) && FWarnings.AlmostFull(FThreadName, count)) {
      std::this_thread::yield();  // give the event thread a chance to catch up
    }
  }

  // Always queues AItem; when the queue is over its limit the most recently queued item is
  // removed and freed first, so the count does not grow.
  void AddItemPriorNew(T AItem) {
    int32_t count;
    bool removed = false;
    T newest{};
    {
      std::lock_guard<std::mutex> guard(FListLock);
      count = static_cast<int32_t>(FList.size());
      if (count > FMaxItemCount && !FList.empty()) {
        newest = std::move(FList.back());
        FList.pop_back();
        removed = true;
      }
      FListIsEmpty = false;
      FList.push_back(std::move(AItem));
      FSignalled = true;
      FWake.notify_one();
    }
    if (removed) Free(newest);
    if (threads::QueueWarnings::IsAlmostFull(count, FMaxItemCount)) FWarnings.AlmostFull(FThreadName, count);
    if (removed) FWarnings.Dropped(FThreadName, count);
  }

  // Waits without limit until the thread has found the queue empty after processing, or has
  // ended; at once when nothing was queued since the queue was last found empty.
  void WaitForProcessItems() {
    std::unique_lock<std::mutex> lock(FListLock);
    FEmptied.wait(lock, [this] { return FListIsEmpty || FThreadEnded || FShutDown; });
  }

  // Terminate, wait for the thread, then free every queued item from the back to the front.
  // Idempotent.
  void Shutdown() noexcept {
    StopThread();
    std::deque<T> left;
    {
      std::lock_guard<std::mutex> guard(FListLock);
      if (FShutDown) return;
      FShutDown = true;
      left.swap(FList);
      FEmptied.notify_all();
    }
    while (!left.empty()) {
      Free(left.back());
      left.pop_back();
    }
  }

  int32_t GetCount() {
    std::lock_guard<std::mutex> guard(FListLock);
    return static_cast<int32_t>(FList.size());
  }
  const std::string& ThreadName() const { return FThreadName; }

 protected:
  // Called on the thread before its loop starts / after it has ended.
  virtual void BeforeProcessing() {}
  virtual void AfterProcessing() {}

  void TerminatedSet() override {
    std::lock_guard<std::mutex> guard(FListLock);
    FWake.notify_all();
  }

  void Execute() override {
    SetCurrentThreadName(FThreadName, ThreadNameFlags({tnDontDebugPrintName}));
    try {
      BeforeProcessing();
      while (!Terminated()) {
        try {
          {
            std::unique_lock<std::mutex> lock(FListLock);
            FWake.wait(lock, [this] { return FSignalled || Terminated(); });
            if (Terminated()) break;
            FSignalled = false;
          }
          Drain();
        } catch (...) {
          DebugPrintProcLnException();
        }
      }
    } catch (...) {
      DebugPrintProcLnException();
    }
    try {
      AfterProcessing();
    } catch (...) {
      DebugPrintProcLnException();
    }
    std::lock_guard<std::mutex> guard(FListLock);
    FThreadEnded = true;
    FEmptied.notify_all();  // WaitForProcessItems also ends when the thread does
  }

 private:
  void Drain() {
    while (!Terminated()) {
      T item;
      {
        std::lock_guard<std::mutex> guard(FListLock);
        if (FList.empty()) {
          FListIsEmpty = true;
          FEmptied.notify_all();
          return;
        }
        item = std::move(FList.front());
        FList.pop_front();
      }
      try {
        if (FProcessItemProc) FProcessItemProc(item);
      } catch (...) {
        DebugPrintProcLnException();
      }
      Free(item);
    }
  }

  void Free(T& item) noexcept {
    if (!FFreeItemProc) return;
    try {
      FFreeItemProc(item);
    } catch (...) {
      DebugPrintProcLnException();
    }
  }

  const std::string FThreadName;
  const int32_t FMaxItemCount;
  const TVqEventThreadItemProc FProcessItemProc;
  const TVqEventThreadItemProc FFreeItemProc;
  std::mutex FListLock;
  std::condition_variable FWake;
  std::condition_variable FEmptied;
  std::deque<T> FList;
  bool FSignalled = false;
  bool FListIsEmpty = true;
  bool FShutDown = false;
  bool FThreadEnded = false;
  threads::QueueWarnings FWarnings;
};

}  // namespace vq
