// TVqCriticalSection: a reentrant critical section that, by its option set, logs enters,
// leaves and collisions, keeps per-thread statistics and a wait queue, measures how long it is
// held and registers itself for dead-lock detection. With an empty set it costs nothing beyond
// the mutex: its enter and leave are the mutex's own, reached through a method pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/debug_log_location.h"
#include "core/sync/thread_method.h"
#include "diag/sync/lock_stats.h"
#include "diag/sync/synchron_object.h"

namespace vq {

enum TVqCriticalSectionLogFlag : unsigned {
  csDontRegister,
  csGenerateStats,
  csLogEnter,
  csLogLeave,
  csLogCollision,
  csLogCreate,
  csLogDestroy,
};
using TVqCriticalSectionLogFlagsSet = uint32_t;
inline constexpr TVqCriticalSectionLogFlagsSet CsFlags(std::initializer_list<TVqCriticalSectionLogFlag> f) {
  return MakeFlagSet(f);
}
// The flag names in ordinal order, as documents and log lines show them.
const std::vector<const char*>& CriticalSectionLogFlagNames();

class IVqCriticalSection : public virtual IVqSynchronObject {
 public:
  // The section's enter and leave. The only way in and out; keep a reference to the section.
  virtual TThreadMethod GetEnter() = 0;
  virtual TThreadMethod GetLeave() = 0;
  virtual void GetSynchMethods(TThreadMethod& AEnter, TThreadMethod& ALeave) = 0;
  // True when another thread holds the section (the owner itself gets false).
  virtual bool IsLocked() = 0;
  // The last thread that entered (also after it left); 0 / empty when unknown.
  virtual uint32_t LockingThreadID() = 0;
  virtual std::string GetLockerDebugText() = 0;
  // Current nesting of enters (0 when uninstrumented).
  virtual int LockCount() = 0;
};
using IVqCriticalSectionPtr = std::shared_ptr<IVqCriticalSection>;

class TVqCriticalSection final : public TVqSynchronObject, public IVqCriticalSection {
 public:
  explicit TVqCriticalSection(TVqCriticalSectionLogFlagsSet ALogOptions = 0,
                              SourceLocation ACreator = SourceLocation::current());
  ~TVqCriticalSection() override;

  TThreadMethod GetEnter() override { return FAcquireProc; }
  TThreadMethod GetLeave() override { return FReleaseProc; }
  void GetSynchMethods(TThreadMethod& AEnter, TThreadMethod& ALeave) override {
    AEnter = FAcquireProc;
    ALeave = FReleaseProc;
  }
  bool IsLocked() override;
  uint32_t LockingThreadID() override;
  std::string GetLockerDebugText() override;
  int LockCount() override { return FLockCounter.load(std::memory_order_relaxed); }
  double LockTimeInSec() override;
  IVqDataPtr SaveToVqData() override;

  // Statistics read by tests and documents.
  uint32_t Enters() const { return FEnters.load(); }
  uint32_t Collisions() const { return FCollisions.load(); }
  int MaxQueueLength() const { return FMaxQueueLength.load(); }
  int WaitQueueLength() const;
  int ThreadStatsCount() const;
  bool IsInstrumented() const { return FInstrumented; }

 private:
  static void LogEnter(void* self);
  static void LogLeave(void* self);
  static void StatsEnter(void* self);
  static void StatsLeave(void* self);
  void DoLogEnter(TVqCallStackPtr stack);
  void DoStatsEnter(TVqCallStackPtr stack, TVqCallStackPtr full);
  IVqThreadItemPtr LogCollisionThread() const;

  TThreadMethod FAcquireProc, FReleaseProc;
  std::recursive_mutex FSection;
  std::atomic<int> FLockCounter{0};
  const TVqCriticalSectionLogFlagsSet FLogFlags;
  bool FInstrumented = false;
  bool FRegistered = false;
  std::unique_ptr<TVqFreeTimeMgr> FFreeTimeMgr;
  mutable std::mutex FListsMutex;  // guards FThreadStats and FWaitQueue (never held while waiting)
  std::vector<TVqCSThreadStatPtr> FThreadStats;
  TVqWaitQueue FWaitQueue;
  std::atomic<int> FMaxQueueLength{0};
  std::atomic<uint32_t> FEnters{0}, FLeaves{0}, FCollisions{0};
  std::atomic<TVqCSThreadStat*> FLockingThreadStat{nullptr};  // owned by FThreadStats
  mutable std::mutex FCollisionThreadMutex;
  IVqThreadItemPtr FLogCollisionThread;
};

}  // namespace vq
