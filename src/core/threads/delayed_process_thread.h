// The delayed-procedure thread: runs calls after a delay in milliseconds (keyed by the 64-bit
// tick of the injectable clock). A call is a method of an object with no argument or one of a
// fixed set of kinds, a plain procedure or an anonymous procedure; it may be added only when no
// equal call waits (add-once) and may carry an IVqAsyncMethodCounter. Due calls go to the
// process thread pool (or run on the thread itself); a periodic tick may carry a test of
// whether it has work, run here, so that one with none waits again instead of taking a pool
// thread for nothing. Waiting calls can be removed by call or by object. Calls with equal due
// ticks run newest first.
//
// A method is identified by its object and its member-function pointer, so a call can be found
// again for add-once and removal; build one with MakeMethod(object, &Class::Member).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "core/guid.h"
#include "core/owns_objects.h"
#include "core/threads/async_call.h"
#include "core/threads/event.h"
#include "core/threads/proc_types.h"
#include "core/threads/thread.h"

namespace vq {

enum class TVqDelayedProcType : uint8_t {
  dptEmpty,
  dptPointer,
  dptGUID,
  dptInt64,
  dptInteger,
  dptObject,
  dptInterface,
  dptAnonymProc
};

using TProcedure = void (*)();

// Identifies a call's argument; copied by value, counted references shared.
struct TVqDelayedProcItemID {
  // The interface argument, or the owning guard of an owned object.
  std::shared_ptr<void> FInterface;
  // The anonymous procedure (compared by identity of this holder).
  std::shared_ptr<TProc> FAnonymProc;
  TVqDelayedProcType FType = TVqDelayedProcType::dptEmpty;
  union {
    void* FPointer;
    TGUID FGUID;
    int64_t FInt64;
    int32_t FInteger;
    void* FObject;
  };

  TVqDelayedProcItemID() : FGUID{} {}
  static TVqDelayedProcItemID CreateEmpty() { return {}; }
  static TVqDelayedProcItemID Create(void* APointer);
  static TVqDelayedProcItemID Create(const TGUID& AGUID);
  static TVqDelayedProcItemID Create(int64_t AInt64);
  static TVqDelayedProcItemID Create(int32_t AInteger);
  // With otOwner, AGuard frees the object with the last copy of the ID.
  static TVqDelayedProcItemID CreateObject(void* AObject, std::shared_ptr<void> AGuard);
  static TVqDelayedProcItemID Create(std::shared_ptr<void> AInterface);
  static TVqDelayedProcItemID Create(std::shared_ptr<TProc> AAnonymProc);

  // Equal kinds and values (owner type takes no part). Unknown kinds log and compare unequal.
  bool Equals(const TVqDelayedProcItemID& other) const;
};

// A method pointer made comparable: the object it belongs to and the bytes of the member
// pointer (with its type) identify it; Invoke calls it with the ID's argument.
struct TVqDelayedMethod {
  const void* Object = nullptr;
  const std::type_info* Type = nullptr;
  unsigned char Code[2 * sizeof(void*)] = {};
  std::function<void(const TVqDelayedProcItemID&)> Invoke;

  bool Empty() const { return Type == nullptr; }
  bool SameMethod(const TVqDelayedMethod& other) const {
    if (Empty() || other.Empty()) return Empty() && other.Empty();
    return Object == other.Object && *Type == *other.Type && std::memcmp(Code, other.Code, sizeof(Code)) == 0;
  }
};

namespace delayed_detail {

template <class Arg>
Arg ArgOf(const TVqDelayedProcItemID& id);
template <>
inline void* ArgOf<void*>(const TVqDelayedProcItemID& id) {
  return id.FType == TVqDelayedProcType::dptObject ? id.FObject : id.FPointer;
}
template <>
inline const TGUID& ArgOf<const TGUID&>(const TVqDelayedProcItemID& id) {
  return id.FGUID;
}
template <>
inline int64_t ArgOf<int64_t>(const TVqDelayedProcItemID& id) {
  return id.FInt64;
}
template <>
inline int32_t ArgOf<int32_t>(const TVqDelayedProcItemID& id) {
  return id.FInteger;
}
template <>
inline std::shared_ptr<void> ArgOf<std::shared_ptr<void>>(const TVqDelayedProcItemID& id) {
  return id.FInterface;
}

template <class PMF>
void StoreCode(TVqDelayedMethod& m, PMF pmf) {
  static_assert(sizeof(PMF) <= sizeof(m.Code), "member pointer too large");
  std::memcpy(m.Code, &pmf, sizeof(PMF));
  m.Type = &typeid(PMF);
}

}  // namespace delayed_detail

// A method without argument.
template <class C>
TVqDelayedMethod MakeMethod(C* AObject, void (C::*AProc)()) {
  TVqDelayedMethod m;
  m.Object = AObject;
  delayed_detail::StoreCode(m, AProc);
  m.Invoke = [AObject, AProc](const TVqDelayedProcItemID&) { (AObject->*AProc)(); };
  return m;
}
// A method with one argument: void*, const TGUID&, int64_t, int32_t or std::shared_ptr<void>.
template <class C, class Arg>
TVqDelayedMethod MakeMethod(C* AObject, void (C::*AProc)(Arg)) {
  TVqDelayedMethod m;
  m.Object = AObject;
  delayed_detail::StoreCode(m, AProc);
  m.Invoke = [AObject, AProc](const TVqDelayedProcItemID& id) { (AObject->*AProc)(delayed_detail::ArgOf<Arg>(id)); };
  return m;
}

class IVqDelayedProcItem : public IVqAsyncProcessor {
 public:
  // The counter given when the call was added (may be empty).
  virtual IVqAsyncMethodCounterPtr GetThreadCounter() = 0;
  virtual bool IsEqualItem(const TVqDelayedMethod& AProc, const TVqDelayedProcItemID& AItemID) = 0;
  // True when the call's method belongs to AObject (null matches anonymous procedures).
  virtual bool IsEqualMethodObject(const void* AObject) = 0;
};
using IVqDelayedProcItemPtr = std::shared_ptr<IVqDelayedProcItem>;

class TVqDelayedProcItem final : public IVqDelayedProcItem {
 public:
  TVqDelayedProcItem(TVqDelayedMethod AProc, TVqDelayedProcItemID AItem, IVqAsyncMethodCounterPtr AThreadCounter)
      : FProc(std::move(AProc)), FItemID(std::move(AItem)), FThreadCounter(std::move(AThreadCounter)) {}

  void AsyncProcess() override;
  std::string GetClassName() const override { return "TVqDelayedProcItem"; }
  IVqAsyncMethodCounterPtr GetThreadCounter() override { return FThreadCounter; }
  bool IsEqualItem(const TVqDelayedMethod& AProc, const TVqDelayedProcItemID& AItemID) override {
    return FProc.SameMethod(AProc) && FItemID.Equals(AItemID);
  }
  bool IsEqualMethodObject(const void* AObject) override { return FProc.Object == AObject; }

 private:
  TVqDelayedMethod FProc;
  TVqDelayedProcItemID FItemID;
  IVqAsyncMethodCounterPtr FThreadCounter;
};

class TVqDelayedProcessThread : public TVqThread {
 public:
  // AAsyncProcess: due calls go to the thread pool (true) or run on this thread (false).
  // The thread starts at once.
  TVqDelayedProcessThread(std::string AThreadName, bool AAsyncProcess);
  // Terminate, drop waiting plain-procedure calls, wait for the thread; logs
  // "Queued events: %d" when a racing addition got in after the terminate.
  ~TVqDelayedProcessThread() override;

  // Every adding operation: due at GetTickCount64() + ADelayInMilliSec; true when queued, false
  // when the thread is terminated or (AAddOnce) an equal call waits. Any thread.
  bool AddStaticProc(uint32_t ADelayInMilliSec, TProcedure AProc, const IVqAsyncMethodCounterPtr& AThreadCounter = nullptr,
                     bool AAddOnce = false);
  bool AddProcEmpty(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc,
                    const IVqAsyncMethodCounterPtr& AThreadCounter = nullptr, bool AAddOnce = false);
  bool AddProcPointer(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc, void* APointer,
                      const IVqAsyncMethodCounterPtr& AThreadCounter = nullptr, bool AAddOnce = false);
  bool AddProcGUID(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc, const TGUID& AGUID,
                   const IVqAsyncMethodCounterPtr& AThreadCounter = nullptr, bool AAddOnce = false);
  bool AddProcInt64(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc, int64_t AInt64,
                    const IVqAsyncMethodCounterPtr& AThreadCounter = nullptr, bool AAddOnce = false);
  bool AddProcInteger(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc, int32_t AInteger,
                      const IVqAsyncMethodCounterPtr& AThreadCounter = nullptr, bool AAddOnce = false);
  bool AddProcInterface(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc, std::shared_ptr<void> AInterface,
                        const IVqAsyncMethodCounterPtr& AThreadCounter = nullptr, bool AAddOnce = false);
  // With otOwner the call owns AObject (freed by AGuard when the call is released: after it
  // ran, when removed or cleared, or at once when refused). Use AddOwnedProcObject to build
  // the guard from a unique_ptr.
  bool AddProcObject(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc, void* AObject,
                     TVqListOwnsObjectsType AOwnerType, std::shared_ptr<void> AGuard = nullptr,
                     const IVqAsyncMethodCounterPtr& AThreadCounter = nullptr, bool AAddOnce = false);
  template <class O>
  bool AddOwnedProcObject(uint32_t ADelayInMilliSec, const TVqDelayedMethod& AProc, std::unique_ptr<O> AObject,
                          const IVqAsyncMethodCounterPtr& AThreadCounter = nullptr, bool AAddOnce = false) {
    O* raw = AObject.get();
    return AddProcObject(ADelayInMilliSec, AProc, raw, otOwner, std::shared_ptr<O>(std::move(AObject)), AThreadCounter,
                         AAddOnce);
  }
  // The same holder identifies the procedure for add-once.
  bool AddAnonymProc(uint32_t ADelayInMilliSec, std::shared_ptr<TProc> AAnonymProc,
                     const IVqAsyncMethodCounterPtr& AThreadCounter = nullptr, bool AAddOnce = false);
  bool AddAnonymProc(uint32_t ADelayInMilliSec, TProc AAnonymProc,
                     const IVqAsyncMethodCounterPtr& AThreadCounter = nullptr) {
    return AddAnonymProc(ADelayInMilliSec, std::make_shared<TProc>(std::move(AAnonymProc)), AThreadCounter, false);
  }
  // A tick that most times finds nothing to do: when it is due, AHasWork runs here, and only a
  // call it says has work goes to the pool (and is counted); one that has none waits again
  // ARepeatMs (at least 1) after the tick it was due at, rounded up to a twentieth of that,
  // under the same holder, without a thread woken for it.
  // AHasWork runs under this thread's lock while every other call waits: it reads a few
  // atomics, blocks on nothing, throws nothing (a throw counts as work) and holds its own
  // data, never the owner of the call, which may be gone by then.
  bool AddAnonymProcWhen(uint32_t ADelayInMilliSec, std::shared_ptr<TProc> AAnonymProc, std::function<bool()> AHasWork,
                         uint32_t ARepeatMs, const IVqAsyncMethodCounterPtr& AThreadCounter = nullptr,
                         bool AAddOnce = false);

  // Removing: true when at least one waiting call was removed. "One" is the equal call due
  // latest. A removed call that owned its object frees it; counters are not touched.
  bool RemoveStaticProc(TProcedure AProc);
  bool RemoveStaticProcs(TProcedure AProc);
  bool RemoveProcEmpty(const TVqDelayedMethod& AProc);
  bool RemoveProcPointer(const TVqDelayedMethod& AProc, void* APointer);
  bool RemoveProcGUID(const TVqDelayedMethod& AProc, const TGUID& AGUID);
  bool RemoveProcInt64(const TVqDelayedMethod& AProc, int64_t AInt64);
  bool RemoveProcInteger(const TVqDelayedMethod& AProc, int32_t AInteger);
  bool RemoveProcObject(const TVqDelayedMethod& AProc, void* AObject, TVqListOwnsObjectsType AOwnerType = otNotOwner);
  // Every waiting call whose method belongs to AObject (null: the anonymous procedures).
  bool RemoveMethodObjects(const void* AObject);
  // The waiting call of that holder (the one due latest).
  bool RemoveAnonymProc(const std::shared_ptr<TProc>& AAnonymProc);

  // Sets the terminated flag, wakes the thread and drops every waiting call unrun. From then
  // on every addition returns false.
  void TerminateAndClear();
  // TerminateAndClear, then wait for the thread.
  void Shutdown();

  int32_t GetCount();
  // How many additions woke the thread: only a call due before every waiting one does.
  int64_t GetWakeUpCount() const;
  const std::string& ThreadName() const { return FThreadName; }

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  // The test of a call added by AddAnonymProcWhen.
  struct WorkTest {
    std::function<bool()> HasWork;
    uint32_t RepeatMs;
  };
  // A waiting call, with its anonymous procedure's holder (null for every other kind).
  struct Waiting {
    IVqDelayedProcItemPtr Item;
    const TProc* Anonymous = nullptr;
    std::unique_ptr<WorkTest> Test;
  };
  // Waiting calls by due tick; equal ticks newest first (each is inserted before its equals).
  using Queue = std::multimap<int64_t, Waiting>;
  // Waiting anonymous procedures by their holder.
  using AnonymousIndex = std::unordered_multimap<const TProc*, Queue::iterator>;

  bool AddDelayedItem(uint32_t ADelay, const TVqDelayedMethod& AProc, TVqDelayedProcItemID AItemID,
                      const IVqAsyncMethodCounterPtr& AThreadCounter, bool AAddOnce,
                      std::unique_ptr<WorkTest> ATest = nullptr);
  bool RemoveDelayedItem(const TVqDelayedMethod& AProc, const TVqDelayedProcItemID& AItemID);
  bool RemoveAll(const std::function<bool(IVqDelayedProcItem&)>& match);
  // Under FLock: whether the call at a runs after the one at b.
  bool LaterInQueue(Queue::iterator a, Queue::iterator b) const;
  // Under FLock: takes the call out of the queue and of the index of anonymous procedures; the
  // caller releases it (its item and test) after the lock.
  Waiting EraseLocked(Queue::iterator it);
  // Under FLock: the call's entry in FAnonymous (end() for a call of another kind).
  AnonymousIndex::iterator IndexEntryLocked(Queue::iterator it);
  // Under FLock: the call at it waits again, due at ADue, newest among its equals.
  void RequeueLocked(Queue::iterator it, int64_t ADue);
  // Under FLock: whether the due call at it goes to be run (false: it waits again).
  bool HandOnLocked(Queue::iterator it, int64_t ANow);
  // When a tick due at ADue that had nothing to do comes due again (ANow: the thread's tick).
  static int64_t NextIdleDue(int64_t ADue, int64_t ANow, uint32_t ARepeatMs);
  void ProcessDueItems();
  void ProcessStaticProc(void* APointer);

  const std::string FThreadName;
  const bool FAsyncProcess;
  std::mutex FLock;  // guards FQueue and FAnonymous; calls are released outside it
  Queue FQueue;
  // The waiting anonymous procedures by holder. Every live video engine keeps its reconnect
  // tick waiting, and removing it when its phone left (or adding one once) scanned every
  // waiting call under the lock: seconds of the lock as 1,800 phones left.
  AnonymousIndex FAnonymous;
  IEventPtr FNewItemEvent = CreateEvent(false, false);
  std::atomic<int64_t> FWakeUps{0};
  IEventPtr FTerminateEvent = CreateEvent(true, false);
  TVqDelayedMethod FProcessStaticProcMethod;
};

// The process-wide instance "DelayedProcessThread" (due calls run on the pool). Made by
// InitDelayedProcessThread at the runtime's start (or on first use) and ended by
// DoneDelayedProcessThread; null after that.
TVqDelayedProcessThread* DelayedProcessThread();
void InitDelayedProcessThread();
void DoneDelayedProcessThread();

// A program's last call, after SysUtilsDone and once every link is down: ends the shared
// window thread (message_thread.h), the delayed-procedure thread, then the process thread pool, so that no runtime thread still runs
// while static objects are destroyed and the program leaves through a normal exit.
void StopRuntimeThreads();

}  // namespace vq
