/*
 * Hands work to the process thread pool and keeps two process-wide gauges, one of calls queued and
 * one of calls running. The core CallMethodAsync packs method, context, counter and a start
 * watchdog into one shared record, which RunCall unpacks on the pool thread; the method-only form
 * and CallAsyncProcessor wrap their work into it. The counter is lowered once per call, by the run
 * or by the refusal path. QueueUserWorkItem goes to the pool directly and shares just the gauges.
 */
#include "core/threads/async_call.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "core/threads/thread_pool.h"
#include "core/threads/watchdog.h"

namespace vq {

namespace {

std::atomic<int32_t> g_queued{0};
std::atomic<int32_t> g_running{0};

// Covers just the wait for a pool thread, 30 seconds: RunCall stops the watchdog before the method
// starts, so a long run does not trip it.
constexpr int32_t kStartWatchdogMs = 30000;

// What travels from the queueing thread to the pool thread.
struct TCallMethodAsyncContext {
  TVqAsyncMethod Method;
  TVqAsyncContext Context;
  TVqThreadNameFlags ThreadNameFlags = 0;
  std::string ThreadName;
  IVqAsyncMethodCounterPtr Counter;
  IVqWatchdogPtr Watchdog;
};

void RunCall(TCallMethodAsyncContext& call) {
  g_queued.fetch_sub(1);
  g_running.fetch_add(1);
  try {
    SetCurrentThreadName(call.ThreadName, call.ThreadNameFlags);
    if (call.Watchdog) {
      call.Watchdog->Stop();
      call.Watchdog.reset();
    }
    // The inner try lets the thread name be cleared after a method that throws; the outer one
    // keeps a failure in naming from skipping the counter's release.
    try {
      call.Method(call.Context);
    } catch (...) {
      DebugPrintProcException();
    }
    SetCurrentThreadName("", call.ThreadNameFlags | ::vq::ThreadNameFlags({tnDontDebugPrintName}));
  } catch (...) {
    DebugPrintProcException();
  }
  // The context goes before the counter, so an owner woken by the counter finds it freed.
  call.Context.reset();
  // Frees what the method captured, such as the processor held by CallAsyncProcessor, before the
  // owner can be woken.
  call.Method = nullptr;
  if (call.Counter) call.Counter->Release();
  call.Counter.reset();
  g_running.fetch_sub(1);
}

}  // namespace

std::string TVqAsyncProcessor::GetClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  // The demangler allocates with malloc; freeing null, its result on failure, does nothing.
  std::free(demangled);
  const size_t pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

// ---- Counter ----

TVqAsyncMethodCounter::TVqAsyncMethodCounter(uint32_t ATimeoutInMilliSecs)
    : FTimeoutInMilliSecs(ATimeoutInMilliSecs) {}

TVqAsyncMethodCounter::~TVqAsyncMethodCounter() {
  WaitFor(0);
  const int32_t left = FCounter.load();
  if (left > 0) DebugPrintProcMsgFmt("Unfinished work items: %d", left);
}

void TVqAsyncMethodCounter::Acquire() {
  FEvent->ResetEvent();
  FCounter.fetch_add(1);
}

void TVqAsyncMethodCounter::Release() {
  FCounter.fetch_sub(1);
  FEvent->SetEvent();
}

// Each wake starts a full time-out anew: with 1000 ms and Releases at 900 and 1800 ms, a third
// call may finish as late as 2800 ms. Giving up is silent, so a caller that must know checks
// GetCount.
void TVqAsyncMethodCounter::WaitFor(uint32_t ATimeoutInMilliSecs) {
  const uint32_t timeout = ATimeoutInMilliSecs == 0 ? FTimeoutInMilliSecs : ATimeoutInMilliSecs;
  while (FCounter.load() > 0) {
    if (FEvent->WaitFor(timeout) != TWaitResult::wrSignaled) return;
  }
}

// ---- Call forms ----

void CallMethodAsync(TVqAsyncMethod AMethod, TVqAsyncContext AContext, const TVqAsyncCallOptions& AOptions) {
  auto call = std::make_shared<TCallMethodAsyncContext>();
  call->Method = std::move(AMethod);
  call->Context = std::move(AContext);
  call->ThreadNameFlags = AOptions.ThreadNameFlags;
  call->ThreadName = AOptions.ThreadName.empty() ? "WT-" + GetCurrentThreadName() : AOptions.ThreadName;
  call->Counter = AOptions.Counter;
  call->Watchdog = CreateWatchdog(kStartWatchdogMs, "New thread - " + call->ThreadName, true);
  // Raised before queueing, as the pool thread may finish and lower the counter before
  // QueueWorkItem returns.
  if (call->Counter && AOptions.AcquireCounter) call->Counter->Acquire();
  g_queued.fetch_add(1);
  try {
    TVqThreadPool::QueueWorkItem([call] { RunCall(*call); }, std::string());
  } catch (...) {
    // The work will never run: give back what was taken for it, or its owner waits for ever.
    g_queued.fetch_sub(1);
    call->Watchdog->Stop();
    call->Context.reset();
    // Also lowers a count the caller raised itself (AcquireCounter false): a refusal uses it up.
    if (call->Counter) call->Counter->Release();
    throw;
  }
}

void CallMethodAsync(TVqThreadMethod AMethod, const TVqAsyncCallOptions& AOptions) {
  CallMethodAsync([method = std::move(AMethod)](const TVqAsyncContext&) { method(); }, nullptr, AOptions);
}

void CallAsyncProcessor(const IVqAsyncProcessorPtr& AAsyncProcessor, const TVqAsyncCallOptions& AOptions) {
  TVqAsyncCallOptions options = AOptions;
  if (options.ThreadName.empty()) {
    options.ThreadName = "WT-" + GetCurrentThreadName() + " on " + AAsyncProcessor->GetClassName();
  }
  CallMethodAsync([processor = AAsyncProcessor](const TVqAsyncContext&) { processor->AsyncProcess(); }, nullptr,
                  options);
}

// AContext is a bare pointer that nothing here holds, so the caller keeps it valid until the
// function has run.
bool QueueUserWorkItem(TVqWorkItemFunction AFunction, void* AContext, uint32_t) {
  g_queued.fetch_add(1);
  try {
    TVqThreadPool::QueueWorkItem(
        [AFunction, AContext] {
          g_queued.fetch_sub(1);
          g_running.fetch_add(1);
          // A destructor lowers the gauge even when AFunction throws.
          struct Done {
            ~Done() { g_running.fetch_sub(1); }
          } done;
          AFunction(AContext);
        },
        std::string());
  } catch (...) {
    g_queued.fetch_sub(1);
    throw;
  }
  return true;
}

bool EnsureQueueUserWorkItem(TVqWorkItemFunction AFunction, void* AContext, uint32_t AFlags) {
  if (QueueUserWorkItem(AFunction, AContext, AFlags)) return true;
  DebugPrintProcMsgFmt("Cannot queue work item (%u)", AFlags);
  AFunction(AContext);
  return true;
}

int32_t GetWorkerThreadCount() { return g_running.load(); }
int32_t GetWorkerThreadPendingCount() { return g_queued.load(); }

}  // namespace vq
