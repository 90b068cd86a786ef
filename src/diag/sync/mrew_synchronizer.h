// TVqMREWSynchronizer: the multi-reader, exclusive-writer lock with the diagnostic options of
// the critical section for reads and writes. Uninstrumented it hands out the base lock's own
// operations; with rwGenerateStats it keeps per-thread statistics, wait queues and free-time
// managers and registers for dead-lock detection (the gateway server's lock runs this way, so
// the statistics path is kept cheap: call sites are named by cached return addresses).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/debug_log_location.h"
#include "core/sync/mrew_lock.h"
#include "core/sync/read_write_synchronizer.h"
#include "core/sync/thread_method.h"
#include "diag/sync/lock_stats.h"
#include "diag/sync/synchron_object.h"

namespace vq {

enum TVqMREWLogFlag : unsigned {
  rwDontRegister,
  rwGenerateStats,
  rwLogBeginRead,
  rwLogEndRead,
  rwLogBeginWrite,
  rwLogEndWrite,
  rwLogSimultanReads,
  rwLogCollidedReadWithWrite,
  rwLogCollidedWriteWithRead,
  rwLogCollidedWriteWithWrite,
  rwLogCreate,
  rwLogDestroy,
};
using TVqMREWLogFlagsSet = uint32_t;
inline constexpr TVqMREWLogFlagsSet RwFlags(std::initializer_list<TVqMREWLogFlag> f) { return MakeFlagSet(f); }
const std::vector<const char*>& MREWLogFlagNames();

class IVqMREWSynchronizer : public virtual IVqSynchronObject, public IVqReadWriteSynchronizer {
 public:
  using IVqReadWriteSynchronizer::GetSynchMethods;
  // The chosen operations; keep a reference to the lock while holding them. EndRead/EndWrite
  // must pair a begin of the same thread.
  virtual TThreadMethod GetBeginRead() = 0;
  virtual TThreadMethod GetEndRead() = 0;
  virtual TVqMREWBeginWriteMethod GetBeginWrite() = 0;
  virtual TThreadMethod GetEndWrite() = 0;
  virtual void GetSynchMethods(TThreadMethod& ABeginRead, TThreadMethod& AEndRead,
                               TVqMREWBeginWriteMethod& ABeginWrite, TThreadMethod& AEndWrite) = 0;
  // Momentary answers from the instrumented counters (false / 0 when uninstrumented).
  virtual bool IsReading() = 0;
  virtual bool IsWriting() = 0;
  virtual bool IsReadingOrWriting() = 0;
  virtual uint32_t WritingThreadID() = 0;
  virtual std::string GetWriterDebugText() = 0;
  virtual int ReadCount() = 0;
  virtual int WriteCount() = 0;
};
using IVqMREWSynchronizerPtr = std::shared_ptr<IVqMREWSynchronizer>;

class TVqMREWSynchronizer final : public TVqSynchronObject, public IVqMREWSynchronizer {
 public:
  explicit TVqMREWSynchronizer(TVqMREWLogFlagsSet ALogOptions = 0, SourceLocation ACreator = SourceLocation::current());
  ~TVqMREWSynchronizer() override;

  TThreadMethod GetBeginRead() override { return FBeginReadProc; }
  TThreadMethod GetEndRead() override { return FEndReadProc; }
  TVqMREWBeginWriteMethod GetBeginWrite() override { return FBeginWriteFunc; }
  TThreadMethod GetEndWrite() override { return FEndWriteProc; }
  void GetSynchMethods(TThreadMethod& ABeginRead, TThreadMethod& AEndRead, TVqMREWBeginWriteMethod& ABeginWrite,
                       TThreadMethod& AEndWrite) override;
  // The read/write interface; its begin-write drops the "no other writer came between" answer.
  void BeginRead() override { FBeginReadProc(); }
  void EndRead() override { FEndReadProc(); }
  void BeginWrite() override { FBeginWriteFunc(); }
  void EndWrite() override { FEndWriteProc(); }
  void GetSynchMethods(TThreadMethod& ABeginRead, TThreadMethod& AEndRead, TThreadMethod& ABeginWrite,
                       TThreadMethod& AEndWrite) override;
  bool IsReading() override { return ReadCount() > 0; }
  bool IsWriting() override { return WriteCount() > 0; }
  bool IsReadingOrWriting() override { return IsReading() || IsWriting(); }
  uint32_t WritingThreadID() override;
  std::string GetWriterDebugText() override;
  int ReadCount() override { return FReadCounter.load(); }
  int WriteCount() override { return FWriteCounter.load(std::memory_order_relaxed); }
  double LockTimeInSec() override;
  IVqDataPtr SaveToVqData() override;

  // Counters for tests and documents.
  uint32_t SimultaneousReads() const { return FSimultaneousReads.load(); }
  uint32_t WriteCollisionsWithRead() const { return FWriteCollisionsWithRead.load(); }
  uint32_t WriteCollisionsWithWrite() const { return FWriteCollisionsWithWrite.load(); }
  uint32_t ReadCollisionWithWrite() const { return FReadCollisionWithWrite.load(); }
  int WriteWaitQueueLength() const;
  int ReadWaitQueueLength() const;
  uint32_t RevisionLevel() const { return FLock.RevisionLevel(); }

 private:
  struct Others {
    bool Read = false;
    bool Write = false;
  };
  static void LogBeginRead(void* self);
  static void LogEndRead(void* self);
  static bool LogBeginWrite(void* self);
  static void LogEndWrite(void* self);
  static void StatsBeginRead(void* self);
  static void StatsEndRead(void* self);
  static bool StatsBeginWrite(void* self);
  static void StatsEndWrite(void* self);
  void DoStatsBeginRead(const TVqCallStackPtr& names);
  bool DoStatsBeginWrite(const TVqCallStackPtr& names);
  TVqMREWThreadStat* MyStat();
  Others DecideOthers();
  IVqThreadItemPtr LogCollisionThread() const;
  TVqCallStackPtr NamesFor(const void* return_address);

  TVqMultiReadExclusiveWriteLock FLock;
  TThreadMethod FBeginReadProc, FEndReadProc, FEndWriteProc;
  TVqMREWBeginWriteMethod FBeginWriteFunc;
  std::atomic<int> FReadCounter{0};
  std::atomic<int> FWriteCounter{0};
  const TVqMREWLogFlagsSet FLogFlags;
  bool FInstrumented = false;
  bool FRegistered = false;
  std::unique_ptr<TVqFreeTimeMgr> FReadFreeTimeMgr, FWriteFreeTimeMgr;
  mutable std::mutex FListsMutex;  // guards the three lists below
  std::vector<TVqMREWThreadStatPtr> FThreadStats;
  TVqWaitQueue FReadWaitQueue, FWriteWaitQueue;
  std::atomic<int> FMaxReadQueueLength{0}, FMaxWriteQueueLength{0};
  std::atomic<uint32_t> FBeginReads{0}, FEndReads{0}, FBeginWrites{0}, FEndWrites{0}, FSimultaneousReads{0},
      FReadCollisionWithWrite{0}, FWriteCollisionsWithRead{0}, FWriteCollisionsWithWrite{0};
  std::atomic<TVqMREWThreadStat*> FWritingThreadStat{nullptr};  // owned by FThreadStats
  mutable std::mutex FCollisionThreadMutex;
  IVqThreadItemPtr FLogCollisionThread;
};

}  // namespace vq
