// Asynchronous calls: the one road for handing work to the process thread pool. A method,
// procedure or work-item object is wrapped into a call, queued on the pool and run under a
// thread name that tells in the log where the work came from. An owner that must outlive its
// work passes an IVqAsyncMethodCounter, raised when the work is queued and lowered when it has
// run (or when the pool refused it), and waits on it before it is freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/debug_log.h"
#include "core/threads/event.h"

namespace vq {

// A reference-counted work item.
class IVqAsyncProcessor {
 public:
  virtual ~IVqAsyncProcessor() = default;
  // Does the work, on a pool thread.
  virtual void AsyncProcess() = 0;
  // The implementing class's name (used in pool thread names).
  virtual std::string GetClassName() const = 0;
};
using IVqAsyncProcessorPtr = std::shared_ptr<IVqAsyncProcessor>;

// Base of work items; its class name is the C++ class name without the namespace.
class TVqAsyncProcessor : public IVqAsyncProcessor {
 public:
  std::string GetClassName() const override;
};

// Counts calls in flight for an owner that waits for them.
class IVqAsyncMethodCounter {
 public:
  virtual ~IVqAsyncMethodCounter() = default;
  // One more call in flight. Any thread.
  virtual void Acquire() = 0;
  // One call finished. Any thread.
  virtual void Release() = 0;
  // Waits while calls are in flight; gives up when one whole time-out (0: the counter's own)
  // passes without any Release.
  virtual void WaitFor(uint32_t ATimeoutInMilliSecs) = 0;
  // The same; there is no window message queue to pump on this platform.
  virtual void WaitForWithMsg(uint32_t ATimeoutInMilliSecs) = 0;
  // Calls in flight now.
  virtual int32_t GetCount() const = 0;
};
using IVqAsyncMethodCounterPtr = std::shared_ptr<IVqAsyncMethodCounter>;

class TVqAsyncMethodCounter final : public IVqAsyncMethodCounter {
 public:
  explicit TVqAsyncMethodCounter(uint32_t ATimeoutInMilliSecs = 0xFFFFFFFFu);
  // Waits with the counter's own time-out, then logs "Unfinished work items: %d" if any remain.
  ~TVqAsyncMethodCounter() override;

  void Acquire() override;
  void Release() override;
  void WaitFor(uint32_t ATimeoutInMilliSecs) override;
  void WaitForWithMsg(uint32_t ATimeoutInMilliSecs) override { WaitFor(ATimeoutInMilliSecs); }
  int32_t GetCount() const override { return FCounter.load(); }

 private:
  std::atomic<int32_t> FCounter{0};
  IEventPtr FEvent = CreateEvent(false, false);
  const uint32_t FTimeoutInMilliSecs;
};

inline IVqAsyncMethodCounterPtr CreateAsyncMethodCounter(uint32_t ATimeoutInMilliSecs = 0xFFFFFFFFu) {
  return std::make_shared<TVqAsyncMethodCounter>(ATimeoutInMilliSecs);
}

// A method with a context that the call owns and frees (drops) after the run.
using TVqAsyncContext = std::shared_ptr<void>;
using TVqAsyncMethod = std::function<void(const TVqAsyncContext& AContext)>;
using TVqThreadMethod = std::function<void()>;

// The trailing arguments every call form takes.
struct TVqAsyncCallOptions {
  // Lowered when the work has run, or when the pool refused it.
  IVqAsyncMethodCounterPtr Counter;
  // Name of the pool thread while the work runs; empty: "WT-" + the caller's thread name.
  std::string ThreadName;
  TVqThreadNameFlags ThreadNameFlags = ::vq::ThreadNameFlags({tnDontDebugPrintName});
  // Raise Counter before queueing; false when the caller raised it already for this call.
  bool AcquireCounter = true;
};

// The core form. Raises the pool's exception when it refuses the work; the counter is then
// released and the context dropped without the method having run.
void CallMethodAsync(TVqAsyncMethod AMethod, TVqAsyncContext AContext, const TVqAsyncCallOptions& AOptions = {});
// A method (or procedure) without arguments.
void CallMethodAsync(TVqThreadMethod AMethod, const TVqAsyncCallOptions& AOptions = {});
inline void CallProcedureAsync(TVqThreadMethod AProc, const TVqAsyncCallOptions& AOptions = {}) {
  CallMethodAsync(std::move(AProc), AOptions);
}
// A work item; with an empty thread name the pool thread is named "WT-" + the caller's thread
// name + " on " + the processor's class name. The call holds the processor until the run ends.
void CallAsyncProcessor(const IVqAsyncProcessorPtr& AAsyncProcessor, const TVqAsyncCallOptions& AOptions = {});

// The pool entry of the calls: counts the work as queued and hands it to the process pool
// without a thread name. Returns true; the pool's refusal raises.
using TVqWorkItemFunction = void (*)(void* AContext);
bool QueueUserWorkItem(TVqWorkItemFunction AFunction, void* AContext, uint32_t AFlags);
// QueueUserWorkItem; should it return false, runs the function on the calling thread.
bool EnsureQueueUserWorkItem(TVqWorkItemFunction AFunction, void* AContext, uint32_t AFlags);
// Calls running now and calls queued but not started.
int32_t GetWorkerThreadCount();
int32_t GetWorkerThreadPendingCount();

}  // namespace vq
