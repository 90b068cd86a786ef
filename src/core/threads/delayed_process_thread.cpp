/*
 * Runs procedures after a delay, from one thread that sleeps until the earliest of them is due.
 * Each Add form builds an item ID and passes it to AddDelayedItem, which files the call by its due
 * tick and wakes the thread when the new call comes first; each Remove form builds the same ID
 * again to find the call. Execute waits, and ProcessDueItems takes due calls off one by one and
 * runs them on the pool or on the thread itself. The queue and its index of anonymous procedures
 * share one lock and must change together. The end of the code keeps a single process-wide
 * instance, made on first use and not made again once it is shut down.
 */
#include "core/threads/delayed_process_thread.h"

#include <algorithm>
#include <cstring>

#include "core/debug_log.h"
#include "core/threads/clock_wait.h"
#include "core/threads/message_thread.h"
#include "core/threads/thread_pool.h"
#include "core/threads/tick_count.h"

namespace vq {

// ---- Item ID ----

TVqDelayedProcItemID TVqDelayedProcItemID::Create(void* APointer) {
  TVqDelayedProcItemID id;
  id.FType = TVqDelayedProcType::dptPointer;
  // Equals compares pointers through FInt64, so the full 64 bits are cleared before a pointer that
  // may be narrower is written.
  id.FInt64 = 0;
  id.FPointer = APointer;
  return id;
}

TVqDelayedProcItemID TVqDelayedProcItemID::Create(const TGUID& AGUID) {
  TVqDelayedProcItemID id;
  id.FType = TVqDelayedProcType::dptGUID;
  id.FGUID = AGUID;
  return id;
}

TVqDelayedProcItemID TVqDelayedProcItemID::Create(int64_t AInt64) {
  TVqDelayedProcItemID id;
  id.FType = TVqDelayedProcType::dptInt64;
  id.FInt64 = AInt64;
  return id;
}

TVqDelayedProcItemID TVqDelayedProcItemID::Create(int32_t AInteger) {
  TVqDelayedProcItemID id;
  id.FType = TVqDelayedProcType::dptInteger;
  id.FInt64 = 0;
  id.FInteger = AInteger;
  return id;
}

// The guard keeps the object alive while the call waits. It is no part of the identity: Equals
// looks at the object's address alone.
TVqDelayedProcItemID TVqDelayedProcItemID::CreateObject(void* AObject, std::shared_ptr<void> AGuard) {
  TVqDelayedProcItemID id;
  id.FType = TVqDelayedProcType::dptObject;
  id.FInt64 = 0;
  id.FObject = AObject;
  id.FInterface = std::move(AGuard);
  return id;
}

TVqDelayedProcItemID TVqDelayedProcItemID::Create(std::shared_ptr<void> AInterface) {
  TVqDelayedProcItemID id;
  id.FType = TVqDelayedProcType::dptInterface;
  id.FInterface = std::move(AInterface);
  return id;
}

// The identity is the holder, not the code in it: two holders made from the same lambda are two
// different procedures to AAddOnce and to removal.
TVqDelayedProcItemID TVqDelayedProcItemID::Create(std::shared_ptr<TProc> AAnonymProc) {
  TVqDelayedProcItemID id;
  id.FType = TVqDelayedProcType::dptAnonymProc;
  id.FAnonymProc = std::move(AAnonymProc);
  return id;
}

// The kind is compared first, so a pointer and an integer with the same bits are different calls.
// Shared pointers match by address; what they point to is not looked at.
bool TVqDelayedProcItemID::Equals(const TVqDelayedProcItemID& other) const {
  if (FType != other.FType) return false;
  switch (FType) {
    case TVqDelayedProcType::dptEmpty:
      return true;
    case TVqDelayedProcType::dptPointer:
    case TVqDelayedProcType::dptObject:
    case TVqDelayedProcType::dptInt64:
      return FInt64 == other.FInt64;
    case TVqDelayedProcType::dptGUID:
      return std::memcmp(&FGUID, &other.FGUID, sizeof(TGUID)) == 0;
    case TVqDelayedProcType::dptInteger:
      return FInteger == other.FInteger;
    case TVqDelayedProcType::dptInterface:
      return FInterface.get() == other.FInterface.get();
    case TVqDelayedProcType::dptAnonymProc:
      return FAnonymProc.get() == other.FAnonymProc.get();
  }
  DebugPrintProcMsgFmt("Invalid DelayedProcItem type: %d", static_cast<int>(FType));
  return false;
}

// ---- Item ----

void TVqDelayedProcItem::AsyncProcess() {
  switch (FItemID.FType) {
    case TVqDelayedProcType::dptAnonymProc:
      // A null holder or an empty function is passed over silently; the call then counts as done.
      if (FItemID.FAnonymProc && *FItemID.FAnonymProc) (*FItemID.FAnonymProc)();
      return;
    case TVqDelayedProcType::dptEmpty:
    case TVqDelayedProcType::dptPointer:
    case TVqDelayedProcType::dptGUID:
    case TVqDelayedProcType::dptInt64:
    case TVqDelayedProcType::dptInteger:
    case TVqDelayedProcType::dptObject:
    case TVqDelayedProcType::dptInterface:
      // The method receives the whole ID, from which it can take the value it was queued with.
      if (FProc.Invoke) FProc.Invoke(FItemID);
      return;
  }
  DebugPrintProcMsgFmt("Invalid DelayedProcItem type: %d", static_cast<int>(FItemID.FType));
}

// ---- Thread ----

TVqDelayedProcessThread::TVqDelayedProcessThread(std::string AThreadName, bool AAsyncProcess)
    : FThreadName(std::move(AThreadName)), FAsyncProcess(AAsyncProcess) {
  // Made once and kept, so that AddStaticProc and the static removals compare the same method.
  // Start comes last because Execute may be running before the constructor returns.
  FProcessStaticProcMethod = MakeMethod(this, &TVqDelayedProcessThread::ProcessStaticProc);
  Start();
}

// The thread is stopped here, while the queue, the lock and the events it works on still exist.
// Whatever was queued after the clear and is not bound to this object shows up in the logged
// count.
TVqDelayedProcessThread::~TVqDelayedProcessThread() {
  TerminateAndClear();
  RemoveMethodObjects(this);
  StopThread();
  const int32_t left = GetCount();
  if (left > 0) DebugPrintProcMsgFmt("Queued events: %d", left);
}

void TVqDelayedProcessThread::ProcessStaticProc(void* APointer) {
  // AddStaticProc stored the function's address as a plain pointer in the item ID; this turns it
  // back.
  auto proc = reinterpret_cast<TProcedure>(APointer);
  if (proc != nullptr) proc();
}

int64_t TVqDelayedProcessThread::GetWakeUpCount() const { return FWakeUps.load(std::memory_order_relaxed); }

// Counts waiting calls; one already taken for running is no longer included.
int32_t TVqDelayedProcessThread::GetCount() {
  std::lock_guard<std::mutex> guard(FLock);
  return static_cast<int32_t>(FQueue.size());
}

namespace {

// The holder of an anonymous procedure's call, by which the index finds it; null for any other.
const TProc* AnonymousHolder(const TVqDelayedMethod& AProc, const TVqDelayedProcItemID& AItemID) {
  return AProc.Empty() && AItemID.FType == TVqDelayedProcType::dptAnonymProc ? AItemID.FAnonymProc.get() : nullptr;
}

}  // namespace

// Files a call under its due tick. Returns false, with nothing queued, after termination or when
// AAddOnce finds an equal call still waiting; a call that has been taken to run does not count as
// waiting, so a procedure may queue itself again.
bool TVqDelayedProcessThread::AddDelayedItem(uint32_t ADelay, const TVqDelayedMethod& AProc,
                                             TVqDelayedProcItemID AItemID,
                                             const IVqAsyncMethodCounterPtr& AThreadCounter, bool AAddOnce,
                                             std::unique_ptr<WorkTest> ATest) {
  if (Terminated()) return false;
  const TProc* anonymous = AnonymousHolder(AProc, AItemID);
  // Made outside the locked block, so a refused call's item is also freed after the lock is
  // released.
  auto item = std::make_shared<TVqDelayedProcItem>(AProc, AItemID, AThreadCounter);
  bool earliest;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // The index answers for anonymous procedures without a walk through the queue; the other kinds
    // are compared one by one, at a cost that grows with the queue.
    if (AAddOnce && anonymous != nullptr) {
      if (FAnonymous.count(anonymous) > 0) return false;
    } else if (AAddOnce) {
      for (const auto& [due, waiting] : FQueue) {
        if (waiting.Item->IsEqualItem(AProc, AItemID)) return false;
      }
    }
    const int64_t now = GetTickCount64();
    // Widened to 64 bits before adding, so even the longest 32-bit delay cannot wrap: tick 5000
    // and delay 250 give 5250.
    const int64_t due = now + static_cast<int64_t>(ADelay);
    // The position before the first equal tick is the hint, so among calls due on the same tick
    // the one added last stands first.
    const auto added =
        FQueue.emplace_hint(FQueue.lower_bound(due), due, Waiting{std::move(item), anonymous, std::move(ATest)});
    if (anonymous != nullptr) FAnonymous.emplace(anonymous, added);
    // An earliest call that is already due means the thread is not waiting for it: it is at
    // work on the queue, or its wait began under another clock (a test's clock swapped in).
    earliest = added == FQueue.begin() || FQueue.begin()->first <= now;
  }
  // The thread waits for the earliest call and looks at the queue again whenever it wakes: a
  // call due later than that one needs no wake-up (many timers are re-armed far ahead).
  if (earliest) {
    // Signalled after the lock is released, so the woken thread does not run straight into it.
    FWakeUps.fetch_add(1, std::memory_order_relaxed);
    FNewItemEvent->SetEvent();
  }
  return true;
}

bool TVqDelayedProcessThread::AddStaticProc(uint32_t ADelayInMilliSec, TProcedure AProc,
                                            const IVqAsyncMethodCounterPtr& AThreadCounter, bool AAddOnce) {
  return AddDelayedItem(ADelayInMilliSec, FProcessStaticProcMethod,
                        TVqDelayedProcItemID::Create(reinterpret_cast<void*>(AProc)), AThreadCounter, AAddOnce);
}
bool TVqDelayedProcessThread::AddProcEmpty(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc,
                                           const IVqAsyncMethodCounterPtr& AThreadCounter, bool AAddOnce) {
  // An empty ID leaves the method alone as the identity: with AAddOnce a method can wait just once
  // in this form.
  return AddDelayedItem(ADelayInMilliSec, AProc, TVqDelayedProcItemID::CreateEmpty(), AThreadCounter, AAddOnce);
}
bool TVqDelayedProcessThread::AddProcPointer(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc, void* APointer,
                                             const IVqAsyncMethodCounterPtr& AThreadCounter, bool AAddOnce) {
  return AddDelayedItem(ADelayInMilliSec, AProc, TVqDelayedProcItemID::Create(APointer), AThreadCounter, AAddOnce);
}
bool TVqDelayedProcessThread::AddProcGUID(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc, const TGUID& AGUID,
                                          const IVqAsyncMethodCounterPtr& AThreadCounter, bool AAddOnce) {
  return AddDelayedItem(ADelayInMilliSec, AProc, TVqDelayedProcItemID::Create(AGUID), AThreadCounter, AAddOnce);
}
bool TVqDelayedProcessThread::AddProcInt64(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc, int64_t AInt64,
                                           const IVqAsyncMethodCounterPtr& AThreadCounter, bool AAddOnce) {
  return AddDelayedItem(ADelayInMilliSec, AProc, TVqDelayedProcItemID::Create(AInt64), AThreadCounter, AAddOnce);
}
bool TVqDelayedProcessThread::AddProcInteger(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc,
                                             int32_t AInteger, const IVqAsyncMethodCounterPtr& AThreadCounter,
                                             bool AAddOnce) {
  return AddDelayedItem(ADelayInMilliSec, AProc, TVqDelayedProcItemID::Create(AInteger), AThreadCounter, AAddOnce);
}
bool TVqDelayedProcessThread::AddProcInterface(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc,
                                               std::shared_ptr<void> AInterface,
                                               const IVqAsyncMethodCounterPtr& AThreadCounter, bool AAddOnce) {
  return AddDelayedItem(ADelayInMilliSec, AProc, TVqDelayedProcItemID::Create(std::move(AInterface)), AThreadCounter,
                        AAddOnce);
}
bool TVqDelayedProcessThread::AddProcObject(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc, void* AObject,
                                            TVqListOwnsObjectsType AOwnerType, std::shared_ptr<void> AGuard,
                                            const IVqAsyncMethodCounterPtr& AThreadCounter, bool AAddOnce) {
  // Without ownership the queue holds a bare address, and the caller must keep the object alive
  // until the call has run or been removed.
  if (AOwnerType != otOwner) AGuard.reset();
  // A refused call drops the ID, and with it the guard: an owned object is freed at once.
  return AddDelayedItem(ADelayInMilliSec, AProc, TVqDelayedProcItemID::CreateObject(AObject, std::move(AGuard)),
                        AThreadCounter, AAddOnce);
}
bool TVqDelayedProcessThread::AddAnonymProc(uint32_t ADelayInMilliSec, std::shared_ptr<TProc> AAnonymProc,
                                            const IVqAsyncMethodCounterPtr& AThreadCounter, bool AAddOnce) {
  // The empty method together with an anonymous ID is what AnonymousHolder recognises, and so what
  // brings the call into the index.
  return AddDelayedItem(ADelayInMilliSec, TVqDelayedMethod(), TVqDelayedProcItemID::Create(std::move(AAnonymProc)),
                        AThreadCounter, AAddOnce);
}

bool TVqDelayedProcessThread::AddAnonymProcWhen(uint32_t ADelayInMilliSec, std::shared_ptr<TProc> AAnonymProc,
                                                std::function<bool()> AHasWork, uint32_t ARepeatMs,
                                                const IVqAsyncMethodCounterPtr& AThreadCounter, bool AAddOnce) {
  // Without AHasWork there is no test and the call runs when due. The repeat is at least 1 ms:
  // with 0 an idle call would be filed again at the current tick, and ProcessDueItems would keep
  // taking it up without a pause.
  auto test = AHasWork ? std::make_unique<WorkTest>(WorkTest{std::move(AHasWork), std::max<uint32_t>(ARepeatMs, 1)})
                       : nullptr;
  return AddDelayedItem(ADelayInMilliSec, TVqDelayedMethod(), TVqDelayedProcItemID::Create(std::move(AAnonymProc)),
                        AThreadCounter, AAddOnce, std::move(test));
}

// Removes at most one call, the match that stands last in the queue; equal calls due earlier stay.
// False means nothing was waiting, though the call may be running at that moment.
bool TVqDelayedProcessThread::RemoveDelayedItem(const TVqDelayedMethod& AProc, const TVqDelayedProcItemID& AItemID) {
  Waiting removed;  // released after the lock: an owned object may run code when freed
  std::lock_guard<std::mutex> guard(FLock);
  if (const TProc* anonymous = AnonymousHolder(AProc, AItemID)) {
    // The holder's call due latest, as the scan below would find it: the last in queue order.
    const auto [first, last] = FAnonymous.equal_range(anonymous);
    if (first == last) return false;
    Queue::iterator latest = first->second;
    for (auto i = std::next(first); i != last; ++i) {
      // The index says nothing about due order, so each of the holder's entries is compared.
      if (LaterInQueue(i->second, latest)) latest = i->second;
    }
    removed = EraseLocked(latest);
    return true;
  }
  for (auto it = FQueue.end(); it != FQueue.begin();) {
    --it;
    if (it->second.Item->IsEqualItem(AProc, AItemID)) {
      removed = EraseLocked(it);
      return true;
    }
  }
  return false;
}

// Needs the lock held. For equal ticks it walks on from b: with x, y, z all due at 1000, z is
// later than x because the walk from x reaches it. An entry is not later than itself.
bool TVqDelayedProcessThread::LaterInQueue(Queue::iterator a, Queue::iterator b) const {
  if (a->first != b->first) return a->first > b->first;
  // Equal ticks: whether a stands after b among them.
  for (auto j = std::next(b); j != FQueue.end() && j->first == b->first; ++j) {
    if (j == a) return true;
  }
  return false;
}

TVqDelayedProcessThread::AnonymousIndex::iterator TVqDelayedProcessThread::IndexEntryLocked(Queue::iterator it) {
  // Calls of the other kinds have no index entry; the end iterator tells the callers to leave the
  // index alone.
  if (it->second.Anonymous == nullptr) return FAnonymous.end();
  const auto [first, last] = FAnonymous.equal_range(it->second.Anonymous);
  for (auto i = first; i != last; ++i) {
    if (i->second == it) return i;
  }
  return FAnonymous.end();
}

// The index entry goes first: it is found by comparing iterators with this one, which is invalid
// once the queue has erased it. The call is returned rather than freed, so the caller can let go
// of it outside the lock.
TVqDelayedProcessThread::Waiting TVqDelayedProcessThread::EraseLocked(Queue::iterator it) {
  if (const auto index = IndexEntryLocked(it); index != FAnonymous.end()) FAnonymous.erase(index);
  Waiting taken = std::move(it->second);
  FQueue.erase(it);
  return taken;
}

// Moves a waiting call to another tick. Taking the node out is what allows its key to change, and
// it keeps the call in place in memory with no new allocation.
void TVqDelayedProcessThread::RequeueLocked(Queue::iterator it, int64_t ADue) {
  const auto index = IndexEntryLocked(it);
  Queue::node_type node = FQueue.extract(it);
  node.key() = ADue;
  const auto moved = FQueue.insert(FQueue.lower_bound(ADue), std::move(node));
  // The old iterator ended with the extraction; an index still holding it would break the next
  // removal by holder.
  if (index != FAnonymous.end()) index->second = moved;
}

// Decides whether the due call is to run; if not, it is already filed again under a later tick.
// The test is called with the queue's lock held, so it must be quick and must not add or remove
// calls on this thread object, which would lock the same mutex twice.
bool TVqDelayedProcessThread::HandOnLocked(Queue::iterator it, int64_t ANow) {
  const WorkTest* test = it->second.Test.get();
  if (test == nullptr) return true;
  // Stays true when the test throws, so a failing test lets the call run instead of putting it
  // off.
  bool has_work = true;
  try {
    has_work = test->HasWork();
  } catch (...) {
    DebugPrintProcException();
  }
  if (has_work) return true;
  RequeueLocked(it, NextIdleDue(it->first, ANow, test->RepeatMs));
  return false;
}

// With a period of 1000, a call due at 10020 and looked at by 10023 goes to 11020, rounded up to
// 11050; the next is 12050, already on the grain. Looked at as late as 13007, it starts from 14007
// and goes to 14050.
int64_t TVqDelayedProcessThread::NextIdleDue(int64_t ADue, int64_t ANow, uint32_t ARepeatMs) {
  const int64_t period = ARepeatMs;
  // A period after the tick it was due at, not after the wake: a late wake does not push the
  // following ones later. One that is a period behind or more (a stalled thread, a clock moved
  // far on) starts again a period from now.
  int64_t due = ADue + period;
  if (due <= ANow) due = ANow + period;
  // Rounded up to a twentieth of the period: idle ticks of many owners come due on the same
  // ticks and share the thread's wakes (the live engines' once-a-second ticks, a thousand of
  // them, woke it hundreds of times a second).
  const int64_t grain = std::max<int64_t>(1, period / 20);
  // Rounding goes upwards, so a call is late by less than one grain and not early. Periods under
  // 40 ms have a grain of 1 and stay as they are.
  const int64_t over = due % grain;
  return over == 0 ? due : due + grain - over;
}

// Takes out every matching call in one hold of the lock and tells whether there was any. The match
// runs under that lock, so it must not call back into this object.
bool TVqDelayedProcessThread::RemoveAll(const std::function<bool(IVqDelayedProcItem&)>& match) {
  std::vector<Waiting> removed;  // released after the lock
  std::lock_guard<std::mutex> guard(FLock);
  for (auto it = FQueue.begin(); it != FQueue.end();) {
    if (match(*it->second.Item)) {
      // Read before the erase, which invalidates the current iterator.
      const auto next = std::next(it);
      removed.push_back(EraseLocked(it));
      it = next;
    } else {
      ++it;
    }
  }
  return !removed.empty();
}

bool TVqDelayedProcessThread::RemoveStaticProc(TProcedure AProc) {
  return RemoveDelayedItem(FProcessStaticProcMethod, TVqDelayedProcItemID::Create(reinterpret_cast<void*>(AProc)));
}
bool TVqDelayedProcessThread::RemoveStaticProcs(TProcedure AProc) {
  const TVqDelayedProcItemID id = TVqDelayedProcItemID::Create(reinterpret_cast<void*>(AProc));
  // Unlike RemoveStaticProc, which takes out one call, this clears all waiting calls of the
  // procedure.
  return RemoveAll([&](IVqDelayedProcItem& item) { return item.IsEqualItem(FProcessStaticProcMethod, id); });
}
bool TVqDelayedProcessThread::RemoveProcEmpty(const TVqDelayedMethod& AProc) {
  return RemoveDelayedItem(AProc, TVqDelayedProcItemID::CreateEmpty());
}
bool TVqDelayedProcessThread::RemoveProcPointer(const TVqDelayedMethod& AProc, void* APointer) {
  return RemoveDelayedItem(AProc, TVqDelayedProcItemID::Create(APointer));
}
bool TVqDelayedProcessThread::RemoveProcGUID(const TVqDelayedMethod& AProc, const TGUID& AGUID) {
  return RemoveDelayedItem(AProc, TVqDelayedProcItemID::Create(AGUID));
}
bool TVqDelayedProcessThread::RemoveProcInt64(const TVqDelayedMethod& AProc, int64_t AInt64) {
  return RemoveDelayedItem(AProc, TVqDelayedProcItemID::Create(AInt64));
}
bool TVqDelayedProcessThread::RemoveProcInteger(const TVqDelayedMethod& AProc, int32_t AInteger) {
  return RemoveDelayedItem(AProc, TVqDelayedProcItemID::Create(AInteger));
}
bool TVqDelayedProcessThread::RemoveProcObject(const TVqDelayedMethod& AProc, void* AObject, TVqListOwnsObjectsType) {
  // No guard is needed to find the call, since the object's address decides; the owner type plays
  // no part either.
  return RemoveDelayedItem(AProc, TVqDelayedProcItemID::CreateObject(AObject, nullptr));
}
bool TVqDelayedProcessThread::RemoveAnonymProc(const std::shared_ptr<TProc>& AAnonymProc) {
  return RemoveDelayedItem(TVqDelayedMethod(), TVqDelayedProcItemID::Create(AAnonymProc));
}
// For an owner about to be freed. It reaches waiting calls only; one already taken is covered by
// the counter passed when it was added.
bool TVqDelayedProcessThread::RemoveMethodObjects(const void* AObject) {
  return RemoveAll([AObject](IVqDelayedProcItem& item) { return item.IsEqualMethodObject(AObject); });
}

// Ends the wait in Execute at once; a thread waiting for a distant call, or for none, would
// otherwise not notice the termination.
void TVqDelayedProcessThread::TerminatedSet() { FTerminateEvent->SetEvent(); }

void TVqDelayedProcessThread::TerminateAndClear() {
  // Comes before the clearing, so that AddDelayedItem refuses new calls by the time the queue is
  // emptied.
  Terminate();
  Queue dropped;  // released outside the lock
  {
    std::lock_guard<std::mutex> guard(FLock);
    dropped.swap(FQueue);
    // Cleared in the same hold as the swap, because its iterators now belong to the dropped queue.
    // The dropped calls do not run, and their counters need no Release: a counter is raised only
    // when its call is taken.
    FAnonymous.clear();
  }
}

void TVqDelayedProcessThread::Shutdown() {
  TerminateAndClear();
  StopThread();
}

void TVqDelayedProcessThread::Execute() {
  SetCurrentThreadName(FThreadName, ThreadNameFlags({tnDontDebugPrintName}));
  const std::vector<IEventPtr> events{FNewItemEvent, FTerminateEvent};
  // About 24.8 days in milliseconds. A call further off is reached in several waits, each wake
  // measuring the distance afresh.
  constexpr int64_t kLongestWait = 2147483647;
  while (!Terminated()) {
    try {
      threads::Deadline deadline = threads::Deadline::Never();
      // Goes round until the queue is empty or its first call lies ahead, since more calls may
      // come due while others are being processed.
      while (!Terminated()) {
        // The deadline is counted from the reading the distance came from, taken first: one
        // counted from a later reading would end the wait late by whatever the clock moved in
        // between, and a manual clock advanced just once to the due tick would never get there.
        const int64_t read_at = threads::NowTickMs();
        int64_t distance;
        {
          std::lock_guard<std::mutex> guard(FLock);
          if (FQueue.empty()) break;  // nothing to wait for but an addition: no time limit
          distance = FQueue.begin()->first - GetTickCount64();
        }
        if (distance > 0) {
          deadline = threads::Deadline::AtTick(read_at + std::min(distance, kLongestWait));
          break;
        }
        ProcessDueItems();
      }
      // A new item and an elapsed deadline need no telling apart: either way the queue is read
      // again. Only the termination event ends the loop.
      if (WaitForMultipleEvents(events, deadline, false) == FTerminateEvent) break;
    } catch (...) {
      // Caught inside the outer loop, so an exception costs one round and not the thread.
      DebugPrintProcLnException();
    }
  }
}

// Takes the lock anew for each call, so that additions and removals can get in between, and reads
// the clock each time, so that calls which come due meanwhile are taken too.
void TVqDelayedProcessThread::ProcessDueItems() {
  while (!Terminated()) {
    try {
      Waiting taken;  // released after the lock
      IVqAsyncMethodCounterPtr counter;
      {
        std::lock_guard<std::mutex> guard(FLock);
        if (FQueue.empty()) return;
        const int64_t now = GetTickCount64();
        // The queue is sorted by due tick: when the first call lies ahead, so do all the others.
        if (FQueue.begin()->first > now) return;
        // A tick with nothing to do waits again here: no hand-off, no thread woken for it.
        if (!HandOnLocked(FQueue.begin(), now)) continue;
        taken = EraseLocked(FQueue.begin());
        counter = taken.Item->GetThreadCounter();
        // Taken in the same hold as the extraction: an owner that removed its calls and then
        // waits on its counter cannot miss this one.
        if (counter) counter->Acquire();
      }
      // On the pool a long call does not hold up the next one; run on this thread, each call
      // delays those behind it.
      if (FAsyncProcess) {
        TVqAsyncCallOptions options;
        options.Counter = counter;
        options.ThreadNameFlags = ThreadNameFlags({tnDontDebugPrintName, tnDontSendNameToDebugger});
        // The count was already raised under the lock; raising it again would leave one that no
        // Release gives back, and the owner would wait for it.
        options.AcquireCounter = false;
        CallAsyncProcessor(taken.Item, options);  // a refusal releases the counter and raises
      } else {
        // A destructor, so the owner's count is given back even when the call throws.
        struct ReleaseCounter {
          IVqAsyncMethodCounterPtr& c;
          ~ReleaseCounter() {
            if (c) c->Release();
          }
        } release{counter};
        taken.Item->AsyncProcess();
      }
    } catch (...) {
      // Logs a call that threw or that the pool refused and goes on with the next; the failed call
      // is not queued again.
      DebugPrintProcException();
    }
  }
}

// ---- The process-wide instance ----

namespace {

// A local static is built at its first use, so the lock is ready even for calls made while other
// globals are still being initialised.
std::mutex& GlobalLock() {
  static std::mutex m;
  return m;
}
std::atomic<TVqDelayedProcessThread*> g_delayed{nullptr};
// Guarded by GlobalLock and not cleared again, so a late caller cannot bring the thread back
// during shutdown.
bool g_delayed_done = false;

}  // namespace

// Makes the thread on first use. Returns null once DoneDelayedProcessThread has run, so callers at
// shutdown must test the result. The acquire load pairs with the release store, which makes the
// finished object visible without taking the lock.
TVqDelayedProcessThread* DelayedProcessThread() {
  TVqDelayedProcessThread* t = g_delayed.load(std::memory_order_acquire);
  if (t != nullptr) return t;
  InitDelayedProcessThread();
  return g_delayed.load(std::memory_order_acquire);
}

void InitDelayedProcessThread() {
  std::lock_guard<std::mutex> guard(GlobalLock());
  // Checked under the lock, so of several threads racing to the first use just one creates the
  // instance.
  if (g_delayed.load() != nullptr || g_delayed_done) return;
  // Precedes the thread's creation, as its loop reads the tick count as soon as a call is queued.
  TVqTickCount64::InitTickCount64();
  g_delayed.store(new TVqDelayedProcessThread("DelayedProcessThread", true), std::memory_order_release);
}

void DoneDelayedProcessThread() {
  TVqDelayedProcessThread* t;
  {
    std::lock_guard<std::mutex> guard(GlobalLock());
    g_delayed_done = true;
    t = g_delayed.exchange(nullptr);
  }
  // Deleted outside the lock: the destructor frees queued calls, and code run by that may ask for
  // DelayedProcessThread(), which would take GlobalLock again. A second call finds null and
  // deletes nothing.
  delete t;
}

void StopRuntimeThreads() {
  StopSharedWindowThread();
  // The delayed-procedure thread first: it hands due calls to the pool.
  DoneDelayedProcessThread();
  // Last, so that a call handed over while the delayed thread was stopping still met a pool that
  // had not been finalized here.
  TVqThreadPool::Finalize();
}

}  // namespace vq
