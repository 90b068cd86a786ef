// Statistics that the diagnostic locks keep about their users: who entered from where, how
// often, for how long, who had to wait, and how much of its life a lock was free. Each object
// writes itself into a VqData document for dumps. Times are performance-counter ticks.
//
// A statistic is changed by its own thread while it uses the lock and read by other threads
// that log collisions or write documents: counters are relaxed atomics, and the call stack and
// thread name sit behind a small mutex so those reads are safe, if momentary.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/sync/call_site.h"
#include "data/vq_data_fwd.h"

namespace vq {

class TVqThreadItem {
 public:
  // Stores the calling thread's ID and name and the call stack (entry 0: the routine that used
  // the lock, entry 1: its caller).
  explicit TVqThreadItem(TVqCallStackPtr ACallStack);
  virtual ~TVqThreadItem() = default;

  // ProcedureName of entry ALevel; empty outside the stack.
  std::string LongProcName(int ALevel) const;
  // The same cut after its last "." / "::".
  std::string ShortProcName(int ALevel) const;
  uint32_t GetThreadID() const { return FThreadID; }
  // "{<id>|<thread name>}<ShortProcName(1)> -> <LongProcName(0)>".
  std::string GetDebugText() const;
  // "ThreadID", "ThreadName", "CallStack" ("1", "2", ...: "<proc> (ln=<line>)").
  virtual IVqDataPtr SaveToVqData() const;

 protected:
  void Replace(TVqCallStackPtr ACallStack);

  const uint32_t FThreadID;
  mutable std::mutex FMutex;  // guards the two below
  std::string FThreadName;
  TVqCallStackPtr FCallStack;
};
using IVqThreadItemPtr = std::shared_ptr<TVqThreadItem>;

class TVqWaitQueueThreadItem final : public TVqThreadItem {
 public:
  explicit TVqWaitQueueThreadItem(TVqCallStackPtr ACallStack);
  // Adds "WaitSince" (ticks) and "ElapsedMiliSec" (seconds waited, despite the name).
  IVqDataPtr SaveToVqData() const override;

 private:
  const int64_t FWaitSince;
};

class TVqCSThreadStat final : public TVqThreadItem {
 public:
  // Made on the thread's first enter, which it counts.
  explicit TVqCSThreadStat(TVqCallStackPtr ACallStack);
  void Entered(TVqCallStackPtr ACallStack);
  void Leaved();
  // Another thread had to wait while this one held the lock.
  void Collided();
  IVqDataPtr SaveToVqData() const override;

  uint32_t Enters() const { return FEnters.load(std::memory_order_relaxed); }
  uint32_t Collisions() const { return FCollisions.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> FEnters{1}, FLeaves{0}, FCollisions{0}, FSessionCollisions{0}, FMaxSessionCollisions{0};
  std::atomic<int64_t> FTotalOwnedTime{0}, FLastEnteringTime;
};
using TVqCSThreadStatPtr = std::shared_ptr<TVqCSThreadStat>;

class TVqMREWThreadStat final : public TVqThreadItem {
 public:
  TVqMREWThreadStat();
  void BeginRead(TVqCallStackPtr ACallStack);
  void EndRead();
  void BeginWrite(TVqCallStackPtr ACallStack);
  void EndWrite();
  void CollidedWithRead();
  void CollidedWithWrite();
  int GetCurrentReads() const;
  int GetCurrentWrites() const;
  IVqDataPtr SaveToVqData() const override;

  uint32_t ReadCollisions() const { return FReadCollisions.load(std::memory_order_relaxed); }
  uint32_t WriteCollisions() const { return FWriteCollisions.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> FBeginReads{0}, FEndReads{0}, FBeginWrites{0}, FEndWrites{0};
  std::atomic<uint32_t> FReadCollisions{0}, FWriteCollisions{0};
  std::atomic<uint32_t> FSessionReadCollisions{0}, FMaxSessionReadCollisions{0};
  std::atomic<uint32_t> FSessionWriteCollisions{0}, FMaxSessionWriteCollisions{0};
  std::atomic<int64_t> FTotalOwnedReadTime{0}, FTotalOwnedWriteTime{0};
  std::atomic<int64_t> FLastReadEnteringTime{0}, FLastWriteEnteringTime{0};
};
using TVqMREWThreadStatPtr = std::shared_ptr<TVqMREWThreadStat>;

// How long a lock has been held since it was last taken from free, and how much of its life
// it spent free.
class TVqFreeTimeMgr {
 public:
  TVqFreeTimeMgr();
  void BeginBlocked();
  void EndBlocked();
  // Seconds since the lock was last taken from free; meaningful only while it is held.
  double BlockedTimeInSec() const;
  IVqDataPtr SaveToVqData() const;
  int BlockCount() const { return FBlockCount.load(); }

 private:
  std::atomic<int> FBlockCount{0};
  const int64_t FCreateTime;
  std::atomic<int64_t> FLockedSince{0};
  std::atomic<int64_t> FFreeSince;
  std::atomic<int64_t> FCollectedFreeTime{0};
};
using IVqFreeTimeMgrPtr = std::shared_ptr<TVqFreeTimeMgr>;

// Seconds for a count of performance-counter ticks.
double TicksToSeconds(int64_t ticks);

// ---- What the critical section and the read/write synchronizer share -------------------------

// "<routine> (from <caller>)" as the log lines name a lock's user: the routine that used the
// lock (stack entry 0) and its caller cut to its last name (entry 1); empty parts outside the
// stack.
std::string LockUserText(const TVqCallStackPtr& AStack);

// The names of a flag set's members in ordinal order, joined by ", " (the create log line).
std::string JoinLogFlagNames(uint32_t AFlags, const std::vector<const char*>& ANames);

// A wait queue: the threads waiting for a lock, each with the call stack it waits from. Enqueue
// raises AMaxLength to the new length; Dequeue of null does nothing. Both lock AMutex.
using TVqWaitQueue = std::vector<std::shared_ptr<TVqWaitQueueThreadItem>>;
std::shared_ptr<TVqWaitQueueThreadItem> EnqueueWaiter(std::mutex& AMutex, TVqWaitQueue& AQueue,
                                                      std::atomic<int>& AMaxLength, const TVqCallStackPtr& ANames);
void DequeueWaiter(std::mutex& AMutex, TVqWaitQueue& AQueue, const std::shared_ptr<TVqWaitQueueThreadItem>& AItem);

// Writes "<ACountName>" and, when there are items, "<AListName>" with each item's document
// under its thread name; of several items with one thread name the first listed remains.
void WriteThreadItemsByName(IVqData& AData, const char* ACountName, const char* AListName,
                            const std::vector<const TVqThreadItem*>& AItems);
template <class Items>
void WriteItemsByThreadName(IVqData& AData, const char* ACountName, const char* AListName, const Items& AItems) {
  std::vector<const TVqThreadItem*> items;
  items.reserve(AItems.size());
  for (const auto& item : AItems) items.push_back(item.get());
  WriteThreadItemsByName(AData, ACountName, AListName, items);
}

}  // namespace vq
