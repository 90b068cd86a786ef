/*
 * Builds a reentrant lock whose enter and leave are two bound calls, picked once in the
 * constructor from the option set. Option sets that ask for no tracking bind straight to the
 * native mutex; the rest bind to a logging pair or a statistics pair wrapped around the same
 * recursive mutex. Both wrapped pairs try the mutex first to notice a collision, record the new
 * holder once they own it, and finish their bookkeeping before they unlock. Two small inner
 * mutexes guard the holder record and the lists, so queries and the state document can read them
 * without entering the section.
 */
#include "diag/sync/vq_critical_section.h"

#include <pthread.h>

#include "core/debug_log.h"
#include "data/vq_data.h"
#include "diag/sync/deadlock.h"

namespace vq {
namespace {

// Options that leave the enter and leave paths as they are; any bit outside this set turns
// instrumentation on.
constexpr TVqCriticalSectionLogFlagsSet kCsNotInstrumenting = CsFlags({csDontRegister, csLogCreate, csLogDestroy});
// Options whose lines name the caller, which is worth the price of a full call stack in
// StatsEnter.
constexpr TVqCriticalSectionLogFlagsSet kCsLogLines = CsFlags({csLogEnter, csLogLeave, csLogCollision});

void NativeEnter(void* m) { ::pthread_mutex_lock(static_cast<pthread_mutex_t*>(m)); }
void NativeLeave(void* m) { ::pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }

}  // namespace

const std::vector<const char*>& CriticalSectionLogFlagNames() {
  // Position i names the flag with ordinal i, so a flag added to the enum needs its name at the
  // same place here.
  static const std::vector<const char*> names = {"csDontRegister", "csGenerateStats", "csLogEnter",  "csLogLeave",
                                                 "csLogCollision", "csLogCreate",     "csLogDestroy"};
  return names;
}

TVqCriticalSection::TVqCriticalSection(TVqCriticalSectionLogFlagsSet ALogOptions, SourceLocation ACreator)
    : FLogFlags(ALogOptions) {
  const bool stats = ALogOptions & CsFlags({csGenerateStats});
  if (stats) FCreateLine = ProcNameLn(ACreator);
  // Masks out the passive options: {csDontRegister, csLogCreate} leaves 0 and stays plain, while
  // {csLogCreate, csLogEnter} leaves csLogEnter and is instrumented.
  FInstrumented = (ALogOptions & ~kCsNotInstrumenting) != 0;
  if (!FInstrumented) {
    // The native mutex's own calls, one indirect call away: nothing else on the plain path.
    FAcquireProc = {FSection.native_handle(), &NativeEnter};
    FReleaseProc = {FSection.native_handle(), &NativeLeave};
  } else if (stats) {
    // Statistics win over logging when both are asked for; the statistics pair writes the enter,
    // leave and collision lines itself.
    FAcquireProc = {this, &StatsEnter};
    FReleaseProc = {this, &StatsLeave};
    FFreeTimeMgr = std::make_unique<TVqFreeTimeMgr>();
  } else {
    FAcquireProc = {this, &LogEnter};
    FReleaseProc = {this, &LogLeave};
  }
  // Registration comes after the calls and the time manager are set, so the registry is handed a
  // section that is ready to use. A plain section records no holder and is not registered.
  if (FInstrumented && !(ALogOptions & CsFlags({csDontRegister}))) {
    RegisterCriticalSection(this);
    FRegistered = true;
  }
  if (ALogOptions & CsFlags({csLogCreate})) {
    DebugPrintProcParams({JoinLogFlagNames(ALogOptions, CriticalSectionLogFlagNames())}, ACreator);
  }
}

TVqCriticalSection::~TVqCriticalSection() {
  // For an instrumented section a count other than 0 means that enters and leaves did not balance;
  // a plain section never counts and prints 0.
  if (FLogFlags & CsFlags({csLogDestroy})) DebugPrintProcParams({std::to_string(FLockCounter.load())});
  if (FRegistered) UnregisterCriticalSection(this);
}

// ---- Logging mode ----------------------------------------------------------------------------

__attribute__((noinline)) void TVqCriticalSection::LogEnter(void* self) {
  // The stack is captured in a function kept out of line, so the depth between the caller and the
  // capture stays fixed; the argument 1 relies on that.
  static_cast<TVqCriticalSection*>(self)->DoLogEnter(FullCallStack(1));
}

void TVqCriticalSection::DoLogEnter(TVqCallStackPtr stack) {
  if (FLogFlags & CsFlags({csLogEnter})) {
    DebugPrintFmt("CS-ENTER: %s", LockUserText(stack).c_str());
  }
  // Trying first makes a collision visible before the thread blocks. A nested enter by the owner
  // succeeds here, because the mutex is recursive, and so is not a collision.
  if (!FSection.try_lock()) {
    if (FLogFlags & CsFlags({csLogCollision})) {
      // This is the last recorded enter, read without owning the section, so the holder may
      // already have changed when the line is printed.
      IVqThreadItemPtr holder = LogCollisionThread();
      DebugPrintFmt("%s CS-COLLIDED with %s", LockUserText(stack).c_str(),
                    holder ? holder->GetDebugText().c_str() : "");
    }
    FSection.lock();
  }
  FLockCounter.fetch_add(1, std::memory_order_relaxed);
  // The stack is moved away here, so the log lines that read it have to come earlier. The item is
  // built before the inner mutex is taken to keep that hold short.
  auto item = std::make_shared<TVqThreadItem>(std::move(stack));
  std::lock_guard<std::mutex> lock(FCollisionThreadMutex);
  FLogCollisionThread = std::move(item);
}

void TVqCriticalSection::LogLeave(void* self) {
  auto* cs = static_cast<TVqCriticalSection*>(self);
  if (cs->FLogFlags & CsFlags({csLogLeave})) {
    // The record dates from the latest enter, so the line names where the section was entered, not
    // where it is being left.
    IVqThreadItemPtr item = cs->LogCollisionThread();
    DebugPrintFmt("CS-LEAVE: %s (from %s)", item ? item->LongProcName(0).c_str() : "",
                  item ? item->ShortProcName(1).c_str() : "");
  }
  // Counted down while the section is still owned; after the unlock another thread may already be
  // counting itself in.
  cs->FLockCounter.fetch_sub(1, std::memory_order_relaxed);
  cs->FSection.unlock();
}

IVqThreadItemPtr TVqCriticalSection::LogCollisionThread() const {
  std::lock_guard<std::mutex> lock(FCollisionThreadMutex);
  // Returns a shared reference taken under the mutex, so the caller can go on using the item after
  // another enter replaces it.
  return FLogCollisionThread;
}

// ---- Statistics mode -------------------------------------------------------------------------

__attribute__((noinline)) void TVqCriticalSection::StatsEnter(void* self) {
  auto* cs = static_cast<TVqCriticalSection*>(self);
  // The routine is named by the return address (cached); the full stack only when lines are
  // logged, since statistics run on hot paths.
  TVqCallStackPtr site = CallSiteStack(__builtin_extract_return_addr(__builtin_return_address(0)));
  TVqCallStackPtr full = (cs->FLogFlags & kCsLogLines) ? FullCallStack(1) : nullptr;
  cs->DoStatsEnter(std::move(site), std::move(full));
}

void TVqCriticalSection::DoStatsEnter(TVqCallStackPtr site, TVqCallStackPtr full) {
  // The full stack is null unless a line option is set; the cached call site then names the thread
  // in the statistics.
  const TVqCallStackPtr& names = full ? full : site;
  if (FLogFlags & CsFlags({csLogEnter})) {
    DebugPrintFmt("CS-ENTER: %s", LockUserText(names).c_str());
  }
  if (!FSection.try_lock()) {
    // Null until the first enter has been recorded. The acquire pairs with the release stores
    // below, so the record is complete when its pointer is seen.
    TVqCSThreadStat* holder = FLockingThreadStat.load(std::memory_order_acquire);
    if (FLogFlags & CsFlags({csLogCollision})) {
      DebugPrintFmt("%s CS-COLLIDED with %s", LockUserText(names).c_str(),
                    holder ? holder->GetDebugText().c_str() : "");
    }
    // Counted before the waiter shows in the queue, so whoever sees it waiting (a state
    // document, the dead-lock poll) also sees its collision.
    FCollisions.fetch_add(1, std::memory_order_relaxed);
    // The collision is also charged to the thread that holds the section, not to the one that
    // waits.
    if (holder) holder->Collided();
    // The helpers receive the list mutex instead of finding it locked. Holding it across lock()
    // would deadlock, since the owner needs it for a nested enter and for the queue length in its
    // leave line.
    auto wait_item = EnqueueWaiter(FListsMutex, FWaitQueue, FMaxQueueLength, names);
    FSection.lock();
    DequeueWaiter(FListsMutex, FWaitQueue, wait_item);
  }
  FLockCounter.fetch_add(1, std::memory_order_relaxed);
  FFreeTimeMgr->BeginBlocked();
  FEnters.fetch_add(1, std::memory_order_relaxed);
  const uint32_t me = GetCurrentThreadID();
  std::lock_guard<std::mutex> lock(FListsMutex);
  // One record per thread, found by linear search: enters by threads 7, 9 and 7 give two records,
  // and the third enter updates the first of them.
  for (const auto& stat : FThreadStats) {
    if (stat->GetThreadID() == me) {
      stat->Entered(names);
      FLockingThreadStat.store(stat.get(), std::memory_order_release);
      return;
    }
  }
  FThreadStats.push_back(std::make_shared<TVqCSThreadStat>(names));
  // The raw pointer survives growth of the vector, because growth moves the shared pointers and
  // not the records, and this class only appends to the list.
  FLockingThreadStat.store(FThreadStats.back().get(), std::memory_order_release);
}

void TVqCriticalSection::StatsLeave(void* self) {
  auto* cs = static_cast<TVqCriticalSection*>(self);
  // This is the leaving thread's own record: it stored the pointer on entering, and nobody else
  // can store one while it owns the section.
  TVqCSThreadStat* stat = cs->FLockingThreadStat.load(std::memory_order_acquire);
  if (cs->FLogFlags & CsFlags({csLogLeave})) {
    DebugPrintFmt("CS-LEAVE: %s (from %s); %d threads wait", stat ? stat->LongProcName(0).c_str() : "",
                  stat ? stat->ShortProcName(1).c_str() : "", cs->WaitQueueLength());
  }
  cs->FLeaves.fetch_add(1, std::memory_order_relaxed);
  if (stat) stat->Leaved();
  // Has to precede the unlock, or the next owner's BeginBlocked could run before this interval is
  // closed.
  cs->FFreeTimeMgr->EndBlocked();
  cs->FLockCounter.fetch_sub(1, std::memory_order_relaxed);
  cs->FSection.unlock();
}

// ---- Queries ---------------------------------------------------------------------------------

bool TVqCriticalSection::IsLocked() {
  // Probes the mutex directly, so no counter or statistic changes. For the owner the probe is one
  // more nested lock, undone at once, which is why it gets false.
  if (!FSection.try_lock()) return true;
  FSection.unlock();
  return false;
}

uint32_t TVqCriticalSection::LockingThreadID() {
  // Logging mode fills only the item and statistics mode only the record, so at most one of the
  // two lookups succeeds; a plain section has neither.
  if (IVqThreadItemPtr item = LogCollisionThread()) return item->GetThreadID();
  if (TVqCSThreadStat* stat = FLockingThreadStat.load(std::memory_order_acquire)) return stat->GetThreadID();
  return 0;
}

std::string TVqCriticalSection::GetLockerDebugText() {
  if (IVqThreadItemPtr item = LogCollisionThread()) return item->GetDebugText();
  if (TVqCSThreadStat* stat = FLockingThreadStat.load(std::memory_order_acquire)) return stat->GetDebugText();
  return {};
}

double TVqCriticalSection::LockTimeInSec() {
  // Three cases: -1 when no statistics are kept, 0 while the section is free, otherwise the time
  // measured for the current hold.
  if (!FFreeTimeMgr) return -1.0;
  if (FLockCounter.load(std::memory_order_relaxed) <= 0) return 0.0;
  return FFreeTimeMgr->BlockedTimeInSec();
}

int TVqCriticalSection::WaitQueueLength() const {
  // Lock order is the section first, then this mutex; code that holds this mutex must not wait for
  // the section.
  std::lock_guard<std::mutex> lock(FListsMutex);
  return static_cast<int>(FWaitQueue.size());
}

int TVqCriticalSection::ThreadStatsCount() const {
  std::lock_guard<std::mutex> lock(FListsMutex);
  return static_cast<int>(FThreadStats.size());
}

// ---- State document --------------------------------------------------------------------------

IVqDataPtr TVqCriticalSection::SaveToVqData() {
  // Nothing below enters the section, so a lock that is stuck can still be documented. The
  // counters are read one by one and may stem from slightly different moments.
  IVqDataPtr data = TVqSynchronObject::SaveToVqData();
  data->WriteInteger("LockCounter", FLockCounter.load());
  data->WriteInteger("Enters", static_cast<int32_t>(FEnters.load()));
  data->WriteInteger("Leaves", static_cast<int32_t>(FLeaves.load()));
  data->WriteInteger("Collisions", static_cast<int32_t>(FCollisions.load()));
  WriteLogFlags(*data, FLogFlags, CriticalSectionLogFlagNames());
  if (TVqCSThreadStat* stat = FLockingThreadStat.load(std::memory_order_acquire)) {
    data->WriteVqData("LockingThreadStat", stat->SaveToVqData());
  }
  if (IVqThreadItemPtr item = LogCollisionThread()) data->WriteVqData("LogCollisionThread", item->SaveToVqData());
  // The mutex exposes no owner or recursion record; the fields are kept for the document's
  // shape and show what this lock knows itself.
  IVqDataPtr os = data->WriteVqData("CriticalSection");
  os->WriteInteger("LockCount", FLockCounter.load());
  os->WriteInteger("RecursionCount", FLockCounter.load());
  // Shows 0 while the section is free, although LockingThreadID() still returns the last thread
  // that entered.
  os->WriteInteger("OwningThread", FLockCounter.load() > 0 ? static_cast<int32_t>(LockingThreadID()) : 0);
  os->WriteInteger("LockSemaphore", 0);
  IVqDataPtr debug_info = os->WriteVqData("DebugInfo");
  debug_info->WriteInteger("Type_18", 0);
  debug_info->WriteInteger("CreatorBackTraceIndex", 0);
  debug_info->WriteInteger("EntryCount", 0);
  debug_info->WriteInteger("ContentionCount", static_cast<int32_t>(FCollisions.load()));
  if (FFreeTimeMgr) data->WriteVqData("FreeTime", FFreeTimeMgr->SaveToVqData());
  data->WriteDouble("LockTimeInSec", LockTimeInSec());
  if (FLogFlags & CsFlags({csGenerateStats})) {
    // Other threads may append records or join and leave the queue meanwhile, so both lists are
    // written under their mutex.
    std::lock_guard<std::mutex> lock(FListsMutex);
    WriteItemsByThreadName(*data, "ThreadStatsCount", "ThreadStats", FThreadStats);
    WriteItemsByThreadName(*data, "WaitQueueLength", "WaitQueue", FWaitQueue);
  }
  data->WriteInteger("MaxQueueLength", FMaxQueueLength.load());
  return data;
}

}  // namespace vq
