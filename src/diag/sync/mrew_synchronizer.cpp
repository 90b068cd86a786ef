/*
 * Wraps a multi-reader, exclusive-writer lock so that its four operations run bare, with log lines
 * or with statistics. The constructor chooses one mode for the object's life and stores it as
 * pairs of object and function, which the getters and the virtual calls both use. An instrumented
 * begin looks at the counters for collisions before it can block, takes the lock, then records
 * itself; an end takes its records back before it lets the lock go. The counters are atomic,
 * FListsMutex guards the thread records and wait queues, and FCollisionThreadMutex guards the last
 * logged writer.
 */
#include "diag/sync/mrew_synchronizer.h"

#include <algorithm>

#include "core/debug_log.h"
#include "data/vq_data.h"
#include "diag/sync/deadlock.h"

namespace vq {
namespace {

// Flags that leave the lock bare when no other is set. They are bits 0, 10 and 11, so the mask is
// 1 + 1024 + 2048 = 3073. Options 1026 (rwLogCreate and rwGenerateStats) leave 2 after masking and
// therefore instrument.
constexpr TVqMREWLogFlagsSet kNotInstrumenting = RwFlags({rwDontRegister, rwLogCreate, rwLogDestroy});
// Bits 2 to 9, together 1020: the options that print a line while the lock is in use.
constexpr TVqMREWLogFlagsSet kLogLines =
    RwFlags({rwLogBeginRead, rwLogEndRead, rwLogBeginWrite, rwLogEndWrite, rwLogSimultanReads,
             rwLogCollidedReadWithWrite, rwLogCollidedWriteWithRead, rwLogCollidedWriteWithWrite});

TVqMREWSynchronizer* Self(void* p) { return static_cast<TVqMREWSynchronizer*>(p); }

}  // namespace

// A name's position must equal its flag's ordinal in TVqMREWLogFlag, because WriteLogFlags pairs
// names[i] with bit i.
const std::vector<const char*>& MREWLogFlagNames() {
  static const std::vector<const char*> names = {
      "rwDontRegister",     "rwGenerateStats",           "rwLogBeginRead",
      "rwLogEndRead",       "rwLogBeginWrite",           "rwLogEndWrite",
      "rwLogSimultanReads", "rwLogCollidedReadWithWrite", "rwLogCollidedWriteWithRead",
      "rwLogCollidedWriteWithWrite", "rwLogCreate",      "rwLogDestroy"};
  return names;
}

TVqMREWSynchronizer::TVqMREWSynchronizer(TVqMREWLogFlagsSet ALogOptions, SourceLocation ACreator)
    : FLogFlags(ALogOptions) {
  const bool stats = ALogOptions & RwFlags({rwGenerateStats});
  if (stats) FCreateLine = ProcNameLn(ACreator);
  FInstrumented = (ALogOptions & ~kNotInstrumenting) != 0;
  if (!FInstrumented) {
    // The context is the base lock itself, so a call through the pair bypasses this object and the
    // counters stay at 0.
    FBeginReadProc = {&FLock, [](void* l) { static_cast<TVqMultiReadExclusiveWriteLock*>(l)->BeginRead(); }};
    FEndReadProc = {&FLock, [](void* l) { static_cast<TVqMultiReadExclusiveWriteLock*>(l)->EndRead(); }};
    FBeginWriteFunc = {&FLock, [](void* l) { return static_cast<TVqMultiReadExclusiveWriteLock*>(l)->BeginWrite(); }};
    FEndWriteProc = {&FLock, [](void* l) { static_cast<TVqMultiReadExclusiveWriteLock*>(l)->EndWrite(); }};
  } else if (stats) {
    // Statistics win when log lines are asked for as well; the statistics functions test the log
    // flags themselves.
    FBeginReadProc = {this, &StatsBeginRead};
    FEndReadProc = {this, &StatsEndRead};
    FBeginWriteFunc = {this, &StatsBeginWrite};
    FEndWriteProc = {this, &StatsEndWrite};
    FReadFreeTimeMgr = std::make_unique<TVqFreeTimeMgr>();
    FWriteFreeTimeMgr = std::make_unique<TVqFreeTimeMgr>();
  } else {
    FBeginReadProc = {this, &LogBeginRead};
    FEndReadProc = {this, &LogEndRead};
    FBeginWriteFunc = {this, &LogBeginWrite};
    FEndWriteProc = {this, &LogEndWrite};
  }
  // Registering comes after the operations and free-time managers are set up, so a registered lock
  // already has them. FRegistered lets the destructor unregister only what was registered here.
  if (FInstrumented && !(ALogOptions & RwFlags({rwDontRegister}))) {
    RegisterMREWSynchronizer(this);
    FRegistered = true;
  }
  if (ALogOptions & RwFlags({rwLogCreate})) {
    DebugPrintProcParams({JoinLogFlagNames(ALogOptions, MREWLogFlagNames())}, ACreator);
  }
}

TVqMREWSynchronizer::~TVqMREWSynchronizer() {
  if (FLogFlags & RwFlags({rwLogDestroy})) {
    DebugPrintProcParams({std::to_string(FReadCounter.load()), std::to_string(FWriteCounter.load())});
  }
  if (FRegistered) UnregisterMREWSynchronizer(this);
}

void TVqMREWSynchronizer::GetSynchMethods(TThreadMethod& ABeginRead, TThreadMethod& AEndRead,
                                          TVqMREWBeginWriteMethod& ABeginWrite, TThreadMethod& AEndWrite) {
  ABeginRead = FBeginReadProc;
  AEndRead = FEndReadProc;
  ABeginWrite = FBeginWriteFunc;
  AEndWrite = FEndWriteProc;
}

void TVqMREWSynchronizer::GetSynchMethods(TThreadMethod& ABeginRead, TThreadMethod& AEndRead,
                                          TThreadMethod& ABeginWrite, TThreadMethod& AEndWrite) {
  ABeginRead = FBeginReadProc;
  AEndRead = FEndReadProc;
  // A TThreadMethod returns nothing, so this entry goes through the object and drops the bool of
  // FBeginWriteFunc. The other three are plain copies of the stored pairs.
  ABeginWrite = {this, [](void* self) { Self(self)->FBeginWriteFunc(); }};
  AEndWrite = FEndWriteProc;
}

// With rwGenerateStats alone the flags are 2, and 2 & 1020 is 0, so the cached call site is used;
// adding rwLogBeginRead makes them 6, and 6 & 1020 is 4, so the full stack is taken.
TVqCallStackPtr TVqMREWSynchronizer::NamesFor(const void* return_address) {
  // Full stacks only when lines are logged; statistics alone name the routine by the cached
  // return address.
  return (FLogFlags & kLogLines) ? FullCallStack(2) : CallSiteStack(return_address);
}

IVqThreadItemPtr TVqMREWSynchronizer::LogCollisionThread() const {
  // Returns a shared pointer copied under the mutex, so the caller can go on using the item after
  // another writer has replaced it.
  std::lock_guard<std::mutex> lock(FCollisionThreadMutex);
  return FLogCollisionThread;
}

// ---- Logging mode ----------------------------------------------------------------------------

__attribute__((noinline)) void TVqMREWSynchronizer::LogBeginRead(void* p) {
  TVqMREWSynchronizer* s = Self(p);
  TVqCallStackPtr names = FullCallStack(1);
  if (s->FLogFlags & RwFlags({rwLogBeginRead})) {
    DebugPrintFmt("MREW-BEGINREAD: %s", LockUserText(names).c_str());
  }
  // This must come before FLock.BeginRead, which may block until the writer has gone. The answer
  // is momentary: the writer can leave between the check and the print.
  if (s->FLogFlags & RwFlags({rwLogCollidedReadWithWrite}) && s->FWriteCounter.load() > 0) {
    IVqThreadItemPtr writer = s->LogCollisionThread();
    // A thread that reads inside its own write does not collide with itself.
    if (writer && writer->GetThreadID() != GetCurrentThreadID()) {
      DebugPrintFmt("%s MREW-CollidedREADwithWRITE: %s", LockUserText(names).c_str(),
                    writer->GetDebugText().c_str());
    }
  }
  s->FLock.BeginRead();
  // fetch_add returns the old value, so adding 1 gives the count including this read. A first
  // reader gets 0 + 1 = 1 and is not simultaneous; a second gets 1 + 1 = 2 and is.
  if (s->FReadCounter.fetch_add(1) + 1 > 1) {
    s->FSimultaneousReads.fetch_add(1, std::memory_order_relaxed);
    if (s->FLogFlags & RwFlags({rwLogSimultanReads})) {
      DebugPrintFmt("MREW-SIMULTANREAD: %s", LockUserText(names).c_str());
    }
  }
}

__attribute__((noinline)) void TVqMREWSynchronizer::LogEndRead(void* p) {
  TVqMREWSynchronizer* s = Self(p);
  if (s->FLogFlags & RwFlags({rwLogEndRead})) {
    TVqCallStackPtr names = FullCallStack(1);
    DebugPrintFmt("MREW-ENDREAD: %s", LockUserText(names).c_str());
  }
  // The count falls while the lock is still held, so a writer let in by EndRead does not find this
  // read still counted.
  s->FReadCounter.fetch_sub(1);
  s->FLock.EndRead();
}

__attribute__((noinline)) bool TVqMREWSynchronizer::LogBeginWrite(void* p) {
  TVqMREWSynchronizer* s = Self(p);
  TVqCallStackPtr names = FullCallStack(1);
  if (s->FLogFlags & RwFlags({rwLogBeginWrite})) {
    DebugPrintFmt("MREW-BEGINWRITE: %s", LockUserText(names).c_str());
  }
  if (s->FLogFlags & RwFlags({rwLogCollidedWriteWithWrite}) && s->FWriteCounter.load() > 0) {
    IVqThreadItemPtr writer = s->LogCollisionThread();
    if (writer && writer->GetThreadID() != GetCurrentThreadID()) {
      DebugPrintFmt("%s MREW-CollidedWRITEwithWRITE: %s", LockUserText(names).c_str(),
                    writer->GetDebugText().c_str());
    }
  }
  // Only after this call does the thread own the write, so FWriteCounter counts holders and not
  // waiters.
  const bool result = s->FLock.BeginWrite();
  s->FWriteCounter.fetch_add(1, std::memory_order_relaxed);
  // The names move into the item here and must not be used below. The item is built before the
  // mutex is taken, which keeps the guarded part down to one assignment.
  auto item = std::make_shared<TVqThreadItem>(std::move(names));
  std::lock_guard<std::mutex> lock(s->FCollisionThreadMutex);
  // The item stays in place after LogEndWrite, which is why the collision checks test
  // FWriteCounter before they ask for it.
  s->FLogCollisionThread = std::move(item);
  return result;
}

void TVqMREWSynchronizer::LogEndWrite(void* p) {
  TVqMREWSynchronizer* s = Self(p);
  if (s->FLogFlags & RwFlags({rwLogEndWrite})) {
    // The write is still held here, so the stored item comes from this thread's own begin.
    IVqThreadItemPtr item = s->LogCollisionThread();
    DebugPrintFmt("MREW-ENDWRITE: %s (from %s)", item ? item->LongProcName(0).c_str() : "",
                  item ? item->ShortProcName(1).c_str() : "");
  }
  s->FWriteCounter.fetch_sub(1, std::memory_order_relaxed);
  s->FLock.EndWrite();
}

// ---- Statistics mode -------------------------------------------------------------------------

TVqMREWThreadStat* TVqMREWSynchronizer::MyStat() {
  // Finds the calling thread's record by a linear search, or adds one on first use. The plain
  // pointer outlives the mutex because FThreadStats shares ownership and drops no records; when
  // the vector grows, only the shared pointers move.
  const uint32_t me = GetCurrentThreadID();
  std::lock_guard<std::mutex> lock(FListsMutex);
  for (const auto& stat : FThreadStats) {
    if (stat->GetThreadID() == me) return stat.get();
  }
  FThreadStats.push_back(std::make_shared<TVqMREWThreadStat>());
  return FThreadStats.back().get();
}

// Tells whether other threads hold the lock by comparing the caller's own holds with the totals.
// With 3 reads in total and 1 of its own, 1 < 3 means others are reading; with 3 of its own,
// nested reads are not mistaken for a collision.
TVqMREWSynchronizer::Others TVqMREWSynchronizer::DecideOthers() {
  const uint32_t me = GetCurrentThreadID();
  // The search adds no record: a thread without one has not yet held the lock, so below any hold
  // counts as another thread's.
  const TVqMREWThreadStat* mine = nullptr;
  {
    std::lock_guard<std::mutex> lock(FListsMutex);
    for (const auto& stat : FThreadStats) {
      if (stat->GetThreadID() == me) {
        mine = stat.get();
        break;
      }
    }
  }
  Others others;
  const int reads = FReadCounter.load(), writes = FWriteCounter.load(std::memory_order_relaxed);
  if (mine) {
    others.Read = mine->GetCurrentReads() < reads;
    others.Write = mine->GetCurrentWrites() < writes;
  } else {
    others.Read = reads > 0;
    others.Write = writes > 0;
  }
  return others;
}

// Must not be inlined: __builtin_return_address(0) has to yield the place that called this
// function, which then names the reader.
__attribute__((noinline)) void TVqMREWSynchronizer::StatsBeginRead(void* p) {
  TVqMREWSynchronizer* s = Self(p);
  s->DoStatsBeginRead(s->NamesFor(__builtin_extract_return_addr(__builtin_return_address(0))));
}

void TVqMREWSynchronizer::DoStatsBeginRead(const TVqCallStackPtr& names) {
  if (FLogFlags & RwFlags({rwLogBeginRead})) {
    DebugPrintFmt("MREW-BEGINREAD: %s", LockUserText(names).c_str());
  }
  // Decided before the lock is taken, since afterwards the writer that caused the wait would be
  // gone and this read would be in the total.
  const Others others = DecideOthers();
  std::shared_ptr<TVqWaitQueueThreadItem> wait_item;
  if (others.Write) {
    FReadCollisionWithWrite.fetch_add(1, std::memory_order_relaxed);
    // The acquire load pairs with the release store in DoStatsBeginWrite, so the record is seen
    // fully built. It can be null when the writer has raised FWriteCounter but not yet stored its
    // record.
    TVqMREWThreadStat* writer = FWritingThreadStat.load(std::memory_order_acquire);
    if (writer) writer->CollidedWithRead();
    if (FLogFlags & RwFlags({rwLogCollidedReadWithWrite})) {
      DebugPrintFmt("%s MREW-CollidedREADwithWRITE: %s", LockUserText(names).c_str(),
                    writer ? writer->GetDebugText().c_str() : "");
    }
    // Only a read that met another thread's write is queued; otherwise wait_item stays null.
    wait_item = EnqueueWaiter(FListsMutex, FReadWaitQueue, FMaxReadQueueLength, names);
  }
  FLock.BeginRead();
  // Counted once the lock is gained, so a waiting reader appears in the queue and not in
  // ReadCount.
  FReadCounter.fetch_add(1);
  DequeueWaiter(FListsMutex, FReadWaitQueue, wait_item);
  if (others.Read) {
    FSimultaneousReads.fetch_add(1, std::memory_order_relaxed);
    if (FLogFlags & RwFlags({rwLogSimultanReads})) {
      DebugPrintFmt("MREW-SIMULTANREAD: %s", LockUserText(names).c_str());
    }
  }
  FReadFreeTimeMgr->BeginBlocked();
  FBeginReads.fetch_add(1, std::memory_order_relaxed);
  MyStat()->BeginRead(names);
}

void TVqMREWSynchronizer::StatsEndRead(void* p) {
  TVqMREWSynchronizer* s = Self(p);
  s->FEndReads.fetch_add(1, std::memory_order_relaxed);
  // The record is looked up by the current thread, so the read must end on the thread that began
  // it; another thread would lower its own record instead.
  TVqMREWThreadStat* stat = s->MyStat();
  stat->EndRead();
  if (s->FLogFlags & RwFlags({rwLogEndRead})) {
    DebugPrintFmt("MREW-ENDREAD: %s (from %s); %d threads wait for write", stat->LongProcName(0).c_str(),
                  stat->ShortProcName(1).c_str(), s->WriteWaitQueueLength());
  }
  // The manager, the counter and the lock are released in this order, so the bookkeeping is done
  // before a waiting writer can enter.
  s->FReadFreeTimeMgr->EndBlocked();
  s->FReadCounter.fetch_sub(1);
  s->FLock.EndRead();
}

// Kept out of line for the same reason as StatsBeginRead: the return address must be the writer's
// call site.
__attribute__((noinline)) bool TVqMREWSynchronizer::StatsBeginWrite(void* p) {
  TVqMREWSynchronizer* s = Self(p);
  return s->DoStatsBeginWrite(s->NamesFor(__builtin_extract_return_addr(__builtin_return_address(0))));
}

bool TVqMREWSynchronizer::DoStatsBeginWrite(const TVqCallStackPtr& names) {
  if (FLogFlags & RwFlags({rwLogBeginWrite})) {
    DebugPrintFmt("MREW-BEGINWRITE: %s", LockUserText(names).c_str());
  }
  // One look serves both collision tests and the queueing, so a write that meets readers and a
  // writer raises both counters but waits as one item.
  const Others others = DecideOthers();
  if (others.Read) {
    FWriteCollisionsWithRead.fetch_add(1, std::memory_order_relaxed);
    if (FLogFlags & RwFlags({rwLogCollidedWriteWithRead})) {
      DebugPrintFmt("%s MREW-CollidedWRITEwithREAD: %d", LockUserText(names).c_str(),
                    FReadCounter.load());
    }
  }
  if (others.Write) {
    FWriteCollisionsWithWrite.fetch_add(1, std::memory_order_relaxed);
    TVqMREWThreadStat* writer = FWritingThreadStat.load(std::memory_order_acquire);
    if (writer) writer->CollidedWithWrite();
    if (FLogFlags & RwFlags({rwLogCollidedWriteWithWrite})) {
      DebugPrintFmt("%s MREW-CollidedWRITEwithWRITE: %s", LockUserText(names).c_str(),
                    writer ? writer->GetDebugText().c_str() : "");
    }
  }
  std::shared_ptr<TVqWaitQueueThreadItem> wait_item;
  if (others.Read || others.Write) wait_item = EnqueueWaiter(FListsMutex, FWriteWaitQueue, FMaxWriteQueueLength, names);
  const bool result = FLock.BeginWrite();
  FWriteCounter.fetch_add(1, std::memory_order_relaxed);
  DequeueWaiter(FListsMutex, FWriteWaitQueue, wait_item);
  FWriteFreeTimeMgr->BeginBlocked();
  FBeginWrites.fetch_add(1, std::memory_order_relaxed);
  TVqMREWThreadStat* stat = MyStat();
  // Stored while the write is held, so only the current writer replaces it. The release order
  // publishes the record's contents to threads that load the pointer.
  FWritingThreadStat.store(stat, std::memory_order_release);
  stat->BeginWrite(names);
  return result;
}

void TVqMREWSynchronizer::StatsEndWrite(void* p) {
  TVqMREWSynchronizer* s = Self(p);
  // The write is still held, so this pointer is the calling thread's own record, found without the
  // search and mutex of MyStat.
  TVqMREWThreadStat* stat = s->FWritingThreadStat.load(std::memory_order_acquire);
  if (s->FLogFlags & RwFlags({rwLogEndWrite})) {
    DebugPrintFmt("MREW-ENDWRITE: %s (from %s); %d read-threads wait; %d write-threads wait",
                  stat ? stat->LongProcName(0).c_str() : "", stat ? stat->ShortProcName(1).c_str() : "",
                  s->ReadWaitQueueLength(), s->WriteWaitQueueLength());
  }
  s->FEndWrites.fetch_add(1, std::memory_order_relaxed);
  if (stat) stat->EndWrite();
  s->FWriteFreeTimeMgr->EndBlocked();
  s->FWriteCounter.fetch_sub(1, std::memory_order_relaxed);
  s->FLock.EndWrite();
}

// ---- Queries ---------------------------------------------------------------------------------

uint32_t TVqMREWSynchronizer::WritingThreadID() {
  // Logging mode fills the first source and statistics mode the second; with neither filled the
  // answer is 0.
  if (IVqThreadItemPtr item = LogCollisionThread()) return item->GetThreadID();
  if (TVqMREWThreadStat* stat = FWritingThreadStat.load(std::memory_order_acquire)) return stat->GetThreadID();
  return 0;
}

std::string TVqMREWSynchronizer::GetWriterDebugText() {
  if (IVqThreadItemPtr item = LogCollisionThread()) return item->GetDebugText();
  if (TVqMREWThreadStat* stat = FWritingThreadStat.load(std::memory_order_acquire)) return stat->GetDebugText();
  return {};
}

double TVqMREWSynchronizer::LockTimeInSec() {
  // The managers exist only in statistics mode, so -1.0 tells "not measured" apart from the 0.0 of
  // a free lock.
  if (!FReadFreeTimeMgr || !FWriteFreeTimeMgr) return -1.0;
  const bool reading = FReadCounter.load() > 0, writing = FWriteCounter.load() > 0;
  if (!reading && !writing) return 0.0;
  if (writing && !reading) return FWriteFreeTimeMgr->BlockedTimeInSec();
  if (reading && !writing) return FReadFreeTimeMgr->BlockedTimeInSec();
  // With reads and writes both counted, the longer hold is reported: 2.0 s of reading and 0.5 s of
  // writing give 2.0.
  return std::max(FReadFreeTimeMgr->BlockedTimeInSec(), FWriteFreeTimeMgr->BlockedTimeInSec());
}

int TVqMREWSynchronizer::WriteWaitQueueLength() const {
  std::lock_guard<std::mutex> lock(FListsMutex);
  return static_cast<int>(FWriteWaitQueue.size());
}

int TVqMREWSynchronizer::ReadWaitQueueLength() const {
  std::lock_guard<std::mutex> lock(FListsMutex);
  return static_cast<int>(FReadWaitQueue.size());
}

// ---- State document --------------------------------------------------------------------------

IVqDataPtr TVqMREWSynchronizer::SaveToVqData() {
  IVqDataPtr data = TVqSynchronObject::SaveToVqData();
  // The unsigned counters are written as signed 32-bit values, so a count of 2147483648 appears as
  // -2147483648.
  auto i32 = [](uint32_t v) { return static_cast<int32_t>(v); };
  data->WriteInteger("ReadCounter", FReadCounter.load());
  data->WriteInteger("WriteCounter", FWriteCounter.load());
  data->WriteInteger("BeginReads", i32(FBeginReads.load()));
  data->WriteInteger("EndReads", i32(FEndReads.load()));
  data->WriteInteger("BeginWrites", i32(FBeginWrites.load()));
  data->WriteInteger("EndWrites", i32(FEndWrites.load()));
  data->WriteInteger("SimultaneousReads", i32(FSimultaneousReads.load()));
  data->WriteInteger("WriteCollisionsWithRead", i32(FWriteCollisionsWithRead.load()));
  data->WriteInteger("WriteCollisionsWithWrite", i32(FWriteCollisionsWithWrite.load()));
  if (TVqMREWThreadStat* stat = FWritingThreadStat.load(std::memory_order_acquire)) {
    data->WriteVqData("WritingThreadStat", stat->SaveToVqData());
  }
  if (IVqThreadItemPtr item = LogCollisionThread()) data->WriteVqData("LogCollisionThread", item->SaveToVqData());
  if (FReadFreeTimeMgr) data->WriteVqData("ReadFreeTime", FReadFreeTimeMgr->SaveToVqData());
  if (FWriteFreeTimeMgr) data->WriteVqData("WriteFreeTime", FWriteFreeTimeMgr->SaveToVqData());
  data->WriteDouble("LockTimeInSec", LockTimeInSec());
  data->WriteVqData("MREW")->WriteInteger("RevisionLevel", static_cast<int32_t>(FLock.RevisionLevel()));
  WriteLogFlags(*data, FLogFlags, MREWLogFlagNames());
  const bool stats = FLogFlags & RwFlags({rwGenerateStats});
  if (stats) {
    // FListsMutex is not recursive, so nothing under this guard may call MyStat, DecideOthers or
    // the queue length methods, which lock it too.
    std::lock_guard<std::mutex> lock(FListsMutex);
    WriteItemsByThreadName(*data, "ThreadStatsCount", "ThreadStats", FThreadStats);
    WriteItemsByThreadName(*data, "ReadWaitQueueLength", "ReadWaitQueue", FReadWaitQueue);
  }
  data->WriteInteger("MaxReadQueueLength", FMaxReadQueueLength.load());
  if (stats) {
    // Locked a second time, so the two queues are separate snapshots and a thread may come or go
    // between them.
    std::lock_guard<std::mutex> lock(FListsMutex);
    WriteItemsByThreadName(*data, "WriteWaitQueueLength", "WriteWaitQueue", FWriteWaitQueue);
  }
  data->WriteInteger("MaxWriteQueueLength", FMaxWriteQueueLength.load());
  return data;
}

}  // namespace vq
