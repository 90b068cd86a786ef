/*
 * Counts and times what threads do with a lock and turns the results into VqData documents. A
 * per-thread statistic takes the caller's ID, name and call stack when made; each enter resets the
 * session collisions, replaces the stack and restarts the clock, and each leave adds the time
 * since then to a total. Waiting threads sit in a queue guarded by the caller's mutex, and
 * TVqFreeTimeMgr follows the lock as a whole, from free to held and back. Derived classes start
 * their document from the one TVqThreadItem writes and add their own values.
 */
#include "diag/sync/lock_stats.h"

#include <algorithm>
#include <cstdio>

#include "core/debug_log.h"
#include "core/sys_utils.h"
#include "data/vq_data.h"

namespace vq {
namespace {

int64_t Now() { return GetPerformanceCounter(); }

// Raises max without a mutex. A failed exchange reloads seen, so the loop ends as soon as another
// thread has stored as much or more: with max 3 and value 5, a rival storing 7 first makes seen 7,
// and 7 stays.
void RaiseMax(std::atomic<uint32_t>& max, uint32_t value) {
  uint32_t seen = max.load(std::memory_order_relaxed);
  while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Documents take the counters as signed 32-bit numbers.
int32_t I32(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

double TicksToSeconds(int64_t ticks) {
  // Asked for once and kept as a double, so the division keeps fractions: at 1000 ticks a second,
  // 2500 ticks give 2.5.
  static const double frequency = static_cast<double>(GetPerformanceFrequency());
  return static_cast<double>(ticks) / frequency;
}

// ---- TVqThreadItem ---------------------------------------------------------------------------

TVqThreadItem::TVqThreadItem(TVqCallStackPtr ACallStack)
    : FThreadID(GetCurrentThreadID()),
      FThreadName(GetCurrentThreadName()),
      FCallStack(ACallStack ? std::move(ACallStack) : EmptyCallStack()) {}

// Has to run on the thread the item belongs to, because the name is taken from the calling thread
// while FThreadID stays as constructed.
void TVqThreadItem::Replace(TVqCallStackPtr ACallStack) {
  std::string name = GetCurrentThreadName();
  std::lock_guard<std::mutex> lock(FMutex);
  // A null stack becomes the empty one, here as in the constructor, so the readers can use
  // FCallStack without a null check.
  FCallStack = ACallStack ? std::move(ACallStack) : EmptyCallStack();
  if (name != FThreadName) FThreadName = std::move(name);
}

std::string TVqThreadItem::LongProcName(int ALevel) const {
  std::lock_guard<std::mutex> lock(FMutex);
  // Checked under the mutex, since Replace may swap in a shorter stack at any moment.
  if (ALevel < 0 || ALevel >= static_cast<int>(FCallStack->size())) return {};
  return (*FCallStack)[ALevel].ProcedureName;
}

std::string TVqThreadItem::ShortProcName(int ALevel) const {
  std::string name = LongProcName(ALevel);
  return name.empty() ? name : ExtractCallProcName(name);
}

// Gives for example "{12|Worker}Run -> TCache::Get" when TCache::Get used the lock and Run called
// it. The two procedure names are read separately, so a Replace in between can mix two stacks.
std::string TVqThreadItem::GetDebugText() const {
  std::string thread_name;
  {
    // The mutex is not recursive and the name getters below lock it themselves, so it must be
    // released before they are called.
    std::lock_guard<std::mutex> lock(FMutex);
    thread_name = FThreadName;
  }
  std::string text(1, '{');  // appended piecewise: GCC 12 warns falsely on "literal" + string
  text += std::to_string(FThreadID);
  text += '|';
  text += thread_name;
  text += '}';
  text += ShortProcName(1);
  text += " -> ";
  text += LongProcName(0);
  return text;
}

IVqDataPtr TVqThreadItem::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  TVqCallStackPtr stack;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    data->WriteInteger("ThreadID", static_cast<int32_t>(FThreadID));
    data->WriteText("ThreadName", FThreadName);
    // Only the pointer is taken under the mutex; the entries are written afterwards, so the owning
    // thread does not wait in Replace while the document grows.
    stack = FCallStack;
  }
  IVqDataPtr call_stack = data->WriteVqData("CallStack");
  for (size_t i = 0; i < stack->size(); ++i) {
    const auto& entry = (*stack)[i];
    // Names count from 1, so stack entry 0 is written as "1".
    call_stack->WriteText(std::to_string(i + 1), entry.ProcedureName + " (ln=" + std::to_string(entry.LineNumber) + ")");
  }
  return data;
}

// ---- TVqWaitQueueThreadItem ------------------------------------------------------------------

TVqWaitQueueThreadItem::TVqWaitQueueThreadItem(TVqCallStackPtr ACallStack)
    : TVqThreadItem(std::move(ACallStack)), FWaitSince(Now()) {}

IVqDataPtr TVqWaitQueueThreadItem::SaveToVqData() const {
  IVqDataPtr data = TVqThreadItem::SaveToVqData();
  data->WriteInt64("WaitSince", FWaitSince);
  data->WriteDouble("ElapsedMiliSec", TicksToSeconds(Now() - FWaitSince));
  return data;
}

// ---- TVqCSThreadStat -------------------------------------------------------------------------

TVqCSThreadStat::TVqCSThreadStat(TVqCallStackPtr ACallStack)
    : TVqThreadItem(std::move(ACallStack)), FLastEnteringTime(Now()) {}

// For enters after the first, which the constructor has already counted and timed. Session
// collisions start again at 0, while their maximum stays.
void TVqCSThreadStat::Entered(TVqCallStackPtr ACallStack) {
  FSessionCollisions.store(0, std::memory_order_relaxed);
  FEnters.fetch_add(1, std::memory_order_relaxed);
  Replace(std::move(ACallStack));
  // Taken last, so the time spent storing the stack does not count as owned.
  FLastEnteringTime.store(Now(), std::memory_order_relaxed);
}

void TVqCSThreadStat::Leaved() {
  FLeaves.fetch_add(1, std::memory_order_relaxed);
  // Relies on an enter having set the start: entered at tick 100 and left at 150 adds 50.
  FTotalOwnedTime.fetch_add(Now() - FLastEnteringTime.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void TVqCSThreadStat::Collided() {
  FCollisions.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the old value, hence the + 1: the third collision of a session gets 2 back
  // and offers 3 as the maximum.
  RaiseMax(FMaxSessionCollisions, FSessionCollisions.fetch_add(1, std::memory_order_relaxed) + 1);
}

IVqDataPtr TVqCSThreadStat::SaveToVqData() const {
  IVqDataPtr data = TVqThreadItem::SaveToVqData();
  // Total and leaves are read once, so the average agrees with the numbers written beside it even
  // if the owner leaves the lock meanwhile.
  const int64_t total = FTotalOwnedTime.load();
  const uint32_t leaves = FLeaves.load();
  data->WriteInteger("Enters", I32(FEnters.load()));
  data->WriteInteger("Leaves", I32(leaves));
  data->WriteInteger("Collisions", I32(FCollisions.load()));
  data->WriteInteger("SessionCollisions", I32(FSessionCollisions.load()));
  data->WriteInteger("MaxSessionCollisions", I32(FMaxSessionCollisions.load()));
  data->WriteInt64("TotalOwnedTime", total);
  data->WriteInt64("LastEnteringTime", FLastEnteringTime.load());
  data->WriteDouble("TotalOwnedSec", TicksToSeconds(total));
  // Left out until the first leave, which also avoids dividing by 0. 3 s over 2 leaves give 1.5.
  if (leaves != 0) data->WriteDouble("AvgOwnedSec", TicksToSeconds(total) / leaves);
  return data;
}

// ---- TVqMREWThreadStat -----------------------------------------------------------------------

TVqMREWThreadStat::TVqMREWThreadStat() : TVqThreadItem(EmptyCallStack()) {}

// Reads and writes have their own counters and clocks but share one call stack, so the stack shown
// belongs to whichever began last.
void TVqMREWThreadStat::BeginRead(TVqCallStackPtr ACallStack) {
  FSessionReadCollisions.store(0, std::memory_order_relaxed);
  FBeginReads.fetch_add(1, std::memory_order_relaxed);
  Replace(std::move(ACallStack));
  FLastReadEnteringTime.store(Now(), std::memory_order_relaxed);
}

void TVqMREWThreadStat::EndRead() {
  FEndReads.fetch_add(1, std::memory_order_relaxed);
  // Uses the read clock alone, so a write begun by the same thread in between does not shorten the
  // read time.
  FTotalOwnedReadTime.fetch_add(Now() - FLastReadEnteringTime.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
}

// The write twin of BeginRead; it leaves the read counters and the read clock as they are.
void TVqMREWThreadStat::BeginWrite(TVqCallStackPtr ACallStack) {
  FSessionWriteCollisions.store(0, std::memory_order_relaxed);
  FBeginWrites.fetch_add(1, std::memory_order_relaxed);
  Replace(std::move(ACallStack));
  FLastWriteEnteringTime.store(Now(), std::memory_order_relaxed);
}

void TVqMREWThreadStat::EndWrite() {
  FEndWrites.fetch_add(1, std::memory_order_relaxed);
  FTotalOwnedWriteTime.fetch_add(Now() - FLastWriteEnteringTime.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
}

// Meant for other threads that find this one reading, so it touches atomics only and needs no
// mutex.
void TVqMREWThreadStat::CollidedWithRead() {
  FReadCollisions.fetch_add(1, std::memory_order_relaxed);
  RaiseMax(FMaxSessionReadCollisions, FSessionReadCollisions.fetch_add(1, std::memory_order_relaxed) + 1);
}

void TVqMREWThreadStat::CollidedWithWrite() {
  FWriteCollisions.fetch_add(1, std::memory_order_relaxed);
  RaiseMax(FMaxSessionWriteCollisions, FSessionWriteCollisions.fetch_add(1, std::memory_order_relaxed) + 1);
}

int TVqMREWThreadStat::GetCurrentReads() const {
  // Unsigned subtraction stays right when a counter wraps: 2 begins after the wrap less 4294967295
  // ends give 3. The two loads are separate, so another thread sees a momentary value.
  return static_cast<int>(FBeginReads.load(std::memory_order_relaxed) - FEndReads.load(std::memory_order_relaxed));
}

int TVqMREWThreadStat::GetCurrentWrites() const {
  return static_cast<int>(FBeginWrites.load(std::memory_order_relaxed) - FEndWrites.load(std::memory_order_relaxed));
}

IVqDataPtr TVqMREWThreadStat::SaveToVqData() const {
  IVqDataPtr data = TVqThreadItem::SaveToVqData();
  // Read once for the same reason as in TVqCSThreadStat: each average below is built from the end
  // count and time that are written.
  const uint32_t end_reads = FEndReads.load(), end_writes = FEndWrites.load();
  const int64_t read_time = FTotalOwnedReadTime.load(), write_time = FTotalOwnedWriteTime.load();
  data->WriteInteger("BeginReads", I32(FBeginReads.load()));
  data->WriteInteger("EndReads", I32(end_reads));
  data->WriteInteger("BeginWrites", I32(FBeginWrites.load()));
  data->WriteInteger("EndWrites", I32(end_writes));
  data->WriteInteger("ReadCollisions", I32(FReadCollisions.load()));
  data->WriteInteger("WriteCollisions", I32(FWriteCollisions.load()));
  data->WriteInteger("SessionReadCollisions", I32(FSessionReadCollisions.load()));
  data->WriteInteger("MaxSessionReadCollisions", I32(FMaxSessionReadCollisions.load()));
  data->WriteInteger("SessionWriteCollisions", I32(FSessionWriteCollisions.load()));
  data->WriteInteger("MaxSessionWriteCollisions", I32(FMaxSessionWriteCollisions.load()));
  data->WriteInt64("TotalOwnedReadTime", read_time);
  data->WriteInt64("TotalOwnedWriteTime", write_time);
  data->WriteInt64("LastReadEnteringTime", FLastReadEnteringTime.load());
  data->WriteInt64("LastWriteEnteringTime", FLastWriteEnteringTime.load());
  data->WriteDouble("TotalOwnedReadSec", TicksToSeconds(read_time));
  data->WriteDouble("TotalOwnedWriteSec", TicksToSeconds(write_time));
  // Each average appears only once its kind has ended at least once.
  if (end_reads != 0) data->WriteDouble("AvgOwnedReadSec", TicksToSeconds(read_time) / end_reads);
  if (end_writes != 0) data->WriteDouble("AvgOwnedWriteSec", TicksToSeconds(write_time) / end_writes);
  return data;
}

// ---- TVqFreeTimeMgr --------------------------------------------------------------------------

TVqFreeTimeMgr::TVqFreeTimeMgr() : FCreateTime(Now()), FFreeSince(FCreateTime) {}

void TVqFreeTimeMgr::BeginBlocked() {
  // Only the step from 0 to 1 closes a free stretch; further blocks just raise the count. Created
  // at tick 100 and blocked at 130, 30 free ticks are collected; freed at 150 and blocked again at
  // 170, the sum is 50.
  if (FBlockCount.fetch_add(1) + 1 == 1) {
    const int64_t now = Now();
    FLockedSince.store(now, std::memory_order_relaxed);
    FCollectedFreeTime.fetch_add(now - FFreeSince.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
}

void TVqFreeTimeMgr::EndBlocked() {
  // Only the last release starts a new free stretch, so every BeginBlocked needs its EndBlocked.
  if (FBlockCount.fetch_sub(1) - 1 == 0) FFreeSince.store(Now(), std::memory_order_relaxed);
}

double TVqFreeTimeMgr::BlockedTimeInSec() const {
  // FLockedSince is kept after the release, so on a free lock this goes on growing from the last
  // time it was taken.
  return TicksToSeconds(Now() - FLockedSince.load(std::memory_order_relaxed));
}

IVqDataPtr TVqFreeTimeMgr::SaveToVqData() const {
  const int64_t now = Now();
  IVqDataPtr data = CreateVqData();
  const int64_t elapsed = now - FCreateTime;
  const int64_t free_since = FFreeSince.load();
  const int64_t collected = FCollectedFreeTime.load();
  data->WriteInteger("BlockCount", FBlockCount.load());
  data->WriteInt64("CreateTime", FCreateTime);
  data->WriteInt64("ElapsedTime", elapsed);
  data->WriteInt64("FreeSince", free_since);
  data->WriteInt64("LockedSince", FLockedSince.load());
  // While the lock is free, the running stretch is not in the counter yet and is added here: 50
  // collected and free for 5 more gives 55.
  data->WriteInt64("CollectedFreeTime", collected + (FBlockCount.load() == 0 ? now - free_since : 0));
  // The guard covers a document written in the very tick of creation, which gets 0.0.
  data->WriteDouble("FreeTimeRatio", elapsed > 0 ? static_cast<double>(collected) / static_cast<double>(elapsed) : 0.0);
  return data;
}

// ---- Shared by the two synchronizers --------------------------------------------------------

std::string LockUserText(const TVqCallStackPtr& AStack) {
  std::string routine = AStack->empty() ? std::string() : (*AStack)[0].ProcedureName;
  // A stack with one entry gives "Get (from )". The pointer itself must not be null.
  std::string caller = AStack->size() < 2 ? std::string() : ExtractCallProcName((*AStack)[1].ProcedureName);
  return routine + " (from " + caller + ")";
}

// Bit i stands for ANames[i]: flags 5 with the names A, B, C give "A, C". Bits beyond the list are
// ignored, and the shift limits the list to 32 names.
std::string JoinLogFlagNames(uint32_t AFlags, const std::vector<const char*>& ANames) {
  std::string joined;
  for (size_t i = 0; i < ANames.size(); ++i) {
    if (AFlags & (1u << i)) joined += std::string(joined.empty() ? "" : ", ") + ANames[i];
  }
  return joined;
}

std::shared_ptr<TVqWaitQueueThreadItem> EnqueueWaiter(std::mutex& AMutex, TVqWaitQueue& AQueue,
                                                      std::atomic<int>& AMaxLength, const TVqCallStackPtr& ANames) {
  // Must be called by the waiting thread itself, whose ID, name and start of waiting the item
  // records. It is built before the mutex is taken, to keep the locked part short.
  auto item = std::make_shared<TVqWaitQueueThreadItem>(ANames);
  // The maximum moves under the queue's lock, so whoever sees a waiter in the queue also sees
  // a maximum that counts it, and two waiters arriving together cannot both raise it.
  std::lock_guard<std::mutex> lock(AMutex);
  AQueue.push_back(item);
  const int length = static_cast<int>(AQueue.size());
  if (length > AMaxLength.load(std::memory_order_relaxed)) AMaxLength.store(length, std::memory_order_relaxed);
  // The caller keeps this pointer, as DequeueWaiter finds the entry by it.
  return item;
}

void DequeueWaiter(std::mutex& AMutex, TVqWaitQueue& AQueue, const std::shared_ptr<TVqWaitQueueThreadItem>& AItem) {
  if (!AItem) return;
  std::lock_guard<std::mutex> lock(AMutex);
  // Compares pointers, not thread IDs, so the right entry goes even if a thread is queued twice.
  // The item must still be in the queue, because erase needs a real element.
  AQueue.erase(std::find(AQueue.begin(), AQueue.end(), AItem));
}

void WriteThreadItemsByName(IVqData& AData, const char* ACountName, const char* AListName,
                            const std::vector<const TVqThreadItem*>& AItems) {
  // Counts all items, also those sharing a name: three items of which two are called "Worker" give
  // a count of 3 but two list entries.
  AData.WriteInteger(ACountName, static_cast<int32_t>(AItems.size()));
  if (AItems.empty()) return;
  IVqDataPtr list = AData.WriteVqData(AListName);
  // Last to first: a later write of the same name replaces the earlier one.
  for (auto it = AItems.rbegin(); it != AItems.rend(); ++it) {
    IVqDataPtr doc = (*it)->SaveToVqData();
    // The key comes from the finished document, so it matches the name inside even if the thread
    // is renamed meanwhile.
    list->WriteVqData(doc->ReadText("ThreadName"), doc);
  }
}

}  // namespace vq
