// On-demand workers. TVqEcoThread holds no thread while idle: WakeUp starts one pass of its
// job on a pool thread (or a thread of its own), and wake-ups during a pass make the pass
// repeat; at most one pass runs at a time and no wake-up is lost. TVqEcoEventThread<T> adds a
// bounded item queue with the event-thread rules; a pass drains it and gives its thread back
// after 2000 ms (injectable clock) without items, at once while the process's CPUs are full.
// Its AddItemOrRunHere lets the adding thread process the item itself while the worker has
// nothing to do and items are handled quickly on the whole, which saves the worker's wake-up
// (a context switch) per item.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/clock_wait.h"
#include "core/threads/event.h"
#include "core/threads/queue_warnings.h"
#include "core/threads/thread_pool.h"

namespace vq {

enum class TThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class IVqEcoThread {
 public:
  virtual ~IVqEcoThread() = default;
  virtual bool GetTerminated() = 0;
  virtual TThreadPriority GetPriority() = 0;
  // Stored, and applied at once to a running pass (best effort: raising needs privileges).
  virtual void SetPriority(TThreadPriority APriority) = 0;
  // No new passes; a running pass finishes its current Execute.
  virtual void Terminate() = 0;
  // Waits without limit until the worker stopped after Terminate.
  virtual void WaitFor() = 0;
};
using IVqEcoThreadPtr = std::shared_ptr<IVqEcoThread>;

class TVqEcoThread : public IVqEcoThread {
 public:
  // With ACreateSuspended false the first pass starts at AfterConstruction (Create does it).
  TVqEcoThread(bool ACreateSuspended, std::string AThreadName, bool AUseThreadPool);
  // Terminate and WaitFor. A descendant calls Shutdown() first in its own destructor; never
  // destroy the object from within its own Execute.
  ~TVqEcoThread() override;

  template <class T, class... Args>
  static std::shared_ptr<T> Create(Args&&... args) {
    auto p = std::make_shared<T>(std::forward<Args>(args)...);
    p->AfterConstruction();
    return p;
  }
  // Starts the first pass unless created suspended.
  void AfterConstruction();

  // Asks for a pass. Any thread, also from within Execute.
  void WakeUp();

  bool GetTerminated() override { return FTerminated.load(); }
  TThreadPriority GetPriority() override;
  void SetPriority(TThreadPriority APriority) override;
  void Terminate() override;
  void WaitFor() override;
  // Terminate, then WaitFor. Idempotent.
  void Shutdown() noexcept;
  // Whether the calling thread is running a pass of this worker (its Execute) now.
  bool IsCurrentThread();

  const std::string& ThreadName() const { return FThreadName; }

 protected:
  // One pass of the job; returns when there is nothing more to do (may test GetTerminated).
  virtual void Execute() = 0;

 private:
  void Run();
  void StartPass();

  const bool FCreateSuspended;
  const bool FUseThreadPool;
  const std::string FThreadName;
  std::mutex FLock;
  TThreadPriority FPriority = TThreadPriority::tpNormal;
  bool FThreadCreated = false;
  uint32_t FThreadHandle = 0;  // kernel ID of the pass's thread; 0 between passes
  std::atomic<bool> FWakeUpPending{false};
  std::atomic<bool> FTerminated{false};
  bool FTerminating = false;
  IEventPtr FTerminatedEvent = CreateEvent(true, false);
};

// Applies a priority to a thread by kernel ID (nice values; errors ignored).
void ApplyThreadPriority(uint32_t AThreadId, TThreadPriority APriority);

template <class T>
class IVqEcoEventThread : public IVqEcoThread {
 public:
  // Queues or drops the item by the event-thread rules. Any thread.
  virtual void AddItem(T AItem) = 0;
};

template <class T>
class TVqEcoEventThread final : public TVqEcoThread, public IVqEcoEventThread<T> {
 public:
  using TConstProc = std::function<void(const T&)>;

  TVqEcoEventThread(std::string AThreadName, TConstProc AProcessItemProc, TConstProc AFreeItemProc,
                    int32_t AMaxItemCount)
      : TVqEcoThread(true, std::move(AThreadName), true),
        FProcessItemProc(std::move(AProcessItemProc)),
        FFreeItemProc(std::move(AFreeItemProc)),
        FMaxItemCount(AMaxItemCount) {}

  static std::shared_ptr<TVqEcoEventThread> Create(std::string AThreadName, TConstProc AProcessItemProc,
                                                   TConstProc AFreeItemProc, int32_t AMaxItemCount) {
    return std::make_shared<TVqEcoEventThread>(std::move(AThreadName), std::move(AProcessItemProc),
                                               std::move(AFreeItemProc), AMaxItemCount);
  }

  ~TVqEcoEventThread() override {
    Shutdown();
    std::deque<T> left;
    {
      std::lock_guard<std::mutex> guard(FListLock);
      left.swap(FList);
      FQueued.store(0, std::memory_order_release);
    }
    for (const T& item : left) Free(item);
  }

  void AddItem(T AItem) override {
    int32_t count;
    bool accepted;
    {
      std::lock_guard<std::mutex> guard(FListLock);
      count = static_cast<int32_t>(FList.size());
      accepted = count <= FMaxItemCount;
      if (accepted) {
        FList.push_back(std::move(AItem));
        FQueued.store(count + 1, std::memory_order_release);
        FSignalled = true;
      }
    }
    // Notified after the lock is let go: a waiter woken under it would run only to block on
    // the lock again, two more switches for every item handed over.
    if (accepted) FWake.notify_one();
    if (!accepted) {
      Free(AItem);
      FWarnings.Dropped(ThreadName(), count);
      return;
    }
    WakeUp();
    if (threads::QueueWarnings::IsAlmostFull(count, FMaxItemCount)) FWarnings.AlmostFull(ThreadName(), count);
  }

  // Processes the item on the calling thread when nothing is queued or being processed and
  // the items before it were quick on the whole (see kQuickItemSlackMs); queues it by AddItem
  // otherwise. Items keep their order either way: an item that finds another queued or in
  // progress is queued behind it, and items queued while this one runs wait for it. So a slow
  // item handler holds the adding thread for at most kQuickItemSlackMs beyond kQuickItemMs an
  // item before items queue again, as AddItem would have them, where the queue's limit drops
  // them rather than hold the adder.
  // The caller keeps the worker alive for the call (the handler may let go the last owner).
  void AddItemOrRunHere(T AItem) {
    {
      std::unique_lock<std::mutex> lock(FListLock);
      if (!FList.empty() || FProcessing || FOverrunMs.load(std::memory_order_relaxed) >= kQuickItemSlackMs ||
          GetTerminated()) {
        lock.unlock();
        AddItem(std::move(AItem));
        return;
      }
      FProcessing = true;
    }
    Process(AItem);
    bool queued;
    {
      std::lock_guard<std::mutex> guard(FListLock);
      FProcessing = false;
      queued = FSignalled;
    }
    if (queued) {
      // The pass that AddItem started may have given up waiting meanwhile: start another.
      FWake.notify_one();
      WakeUp();
    }
  }

  // The items queued now, without the queue's lock (a count the next moment may change anyway):
  // an adder that weighs its item against the queue's length asks before every item.
  int32_t GetCount() const { return FQueued.load(std::memory_order_acquire); }

  // Takes the queued items `pred` holds for out of the queue, keeping the others' order, and
  // frees them as dropped items are freed; returns how many. Items a pass has taken already, or
  // being processed, stay where they are. `pred` runs under the queue's lock.
  template <class Pred>
  int32_t RemoveQueued(Pred pred) {
    std::deque<T> removed;
    {
      std::lock_guard<std::mutex> guard(FListLock);
      std::deque<T> kept;
      for (T& item : FList) (pred(static_cast<const T&>(item)) ? removed : kept).push_back(std::move(item));
      FList.swap(kept);
      FQueued.store(static_cast<int32_t>(FList.size()), std::memory_order_release);
    }
    for (const T& item : removed) Free(item);
    return static_cast<int32_t>(removed.size());
  }

  bool GetTerminated() override { return TVqEcoThread::GetTerminated(); }
  TThreadPriority GetPriority() override { return TVqEcoThread::GetPriority(); }
  void SetPriority(TThreadPriority APriority) override { TVqEcoThread::SetPriority(APriority); }
  void Terminate() override {
    TVqEcoThread::Terminate();
    std::lock_guard<std::mutex> guard(FListLock);
    FWake.notify_all();
  }
  void WaitFor() override { TVqEcoThread::WaitFor(); }

  static constexpr uint32_t kLingerMs = 2000;
  // An item handled in less is quick. Long enough for a frame re-encoded by its subscriber on
  // the adding thread (a few ms), whose hand-over would cost more than the thread it frees; a
  // quarter of a 25 fps camera's frame time, so the adder is back at its link long before the
  // next frame.
  static constexpr uint64_t kQuickItemMs = 10;
  // What items took beyond kQuickItemMs adds up, what quick ones took less takes off again, and
  // once it reaches this the next item goes to the worker. So an item now and then that takes
  // longer keeps the next one on the adder: of a phone's frames, one whose camera's shared
  // decode or encode fell to its subscriber, or one whose adder a busy machine preempted (a
  // 2-core gateway at 800 phones saw one item in 30 past 10 ms, a fifth of those past 40). Sent
  // to the worker each time, they kept a pool thread a phone busy (each pass lingers) and cost a
  // wake-up each. A handler that is slow on the whole still sends its items to the worker
  // within a few.
  static constexpr uint64_t kQuickItemSlackMs = 100;

 protected:
  void Execute() override {
    // One batch for the pass: swapped with the queue, it trades its storage with it, so a
    // steady stream of items allocates none.
    std::deque<T> batch;
    while (!GetTerminated()) {
      try {
        batch.clear();  // after an exception
        {
          std::unique_lock<std::mutex> lock(FListLock);
          // Items queued behind one that the adding thread runs wait until it is done.
          // While the process's CPUs are full, items are slow and go to the worker, so every
          // owner's pass would linger on a thread of its own (under saturation a gateway
          // held a pool worker a phone that way): the pass gives its worker back at once.
          const uint32_t linger = TVqThreadPool::GetProcessCpusFull() ? 0 : kLingerMs;
          const bool signalled =
              threads::WaitUntil(lock, FWake, threads::Deadline::After(linger),
                                 [this] { return (FSignalled && !FProcessing) || GetTerminated(); });
          if (!signalled || GetTerminated()) return;  // quiet for the linger, or terminated
          FSignalled = false;
          FProcessing = true;
          batch.swap(FList);
          FQueued.store(static_cast<int32_t>(FList.size()), std::memory_order_release);
        }
        // Process does not throw, so a batch taken always ends here.
        for (const T& item : batch) Process(item);
        // The items go now, not at the next wake-up.
        batch.clear();
        EndBatch();
      } catch (...) {
        // From the wait, before any batch was taken: FProcessing may be an adder's, left alone.
        DebugPrintProcLnException();
      }
    }
  }

 private:
  void Process(const T& item) noexcept {
    const uint64_t start = Clock().TickMs();
    try {
      if (FProcessItemProc) FProcessItemProc(item);
    } catch (...) {
      DebugPrintProcLnException();
    }
    Free(item);
    const uint64_t took = Clock().TickMs() - start;
    const uint64_t overrun = FOverrunMs.load(std::memory_order_relaxed) + took;
    FOverrunMs.store(overrun > kQuickItemMs ? std::min(overrun - kQuickItemMs, kQuickItemSlackMs) : 0,
                     std::memory_order_relaxed);
  }

  void EndBatch() noexcept {
    std::lock_guard<std::mutex> guard(FListLock);
    FProcessing = false;
  }

  void Free(const T& item) noexcept {
    if (!FFreeItemProc) return;
    try {
      FFreeItemProc(item);
    } catch (...) {
      DebugPrintProcLnException();
    }
  }

  const TConstProc FProcessItemProc;
  const TConstProc FFreeItemProc;
  const int32_t FMaxItemCount;
  std::mutex FListLock;
  std::condition_variable FWake;
  std::deque<T> FList;
  std::atomic<int32_t> FQueued{0};  // FList's size, written with it under FListLock
  bool FSignalled = false;
  bool FProcessing = false;  // a batch or an item run by its adder is being processed
  // The time items took beyond kQuickItemMs, less what quick ones took less, at most
  // kQuickItemSlackMs. Written by whichever thread processed the last item (one at a time,
  // FProcessing); read under FListLock after it.
  std::atomic<uint64_t> FOverrunMs{0};
  threads::QueueWarnings FWarnings;
};

}  // namespace vq
