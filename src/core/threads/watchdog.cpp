/*
 * Detects overruns by comparing the current tick with the tick of the last reset; nothing happens
 * at expiry itself, only when QueryTimeout is called. The handle forwards to a shared item whose
 * changing state is atomic, apart from the name under its mutex. A marker holds the reset tick
 * whose time-out was logged, which lets a later reset or stop log the recovery. A process-wide
 * flag limits reports to one until it is cleared.
 */
#include "core/threads/watchdog.h"

#include "core/clock.h"
#include "core/debug_log.h"

namespace vq {

namespace {

std::atomic<bool> g_report_sent{false};

std::mutex& HookLock() {
  static std::mutex m;
  return m;
}
WatchdogReportHook& Hook() {
  static WatchdogReportHook hook;
  return hook;
}

void Report(const std::exception& e) {
  WatchdogReportHook hook;
  {
    // The hook is copied under the lock and called after its release, so it may install another
    // hook without deadlock.
    std::lock_guard<std::mutex> guard(HookLock());
    hook = Hook();
  }
  if (hook) {
    hook(e, "Watchdog", 0x1000D);
  } else {
    DebugPrintException(e);
  }
}

}  // namespace

void SetWatchdogReportHook(WatchdogReportHook hook) {
  std::lock_guard<std::mutex> guard(HookLock());
  Hook() = std::move(hook);
}

void ResetWatchdogReportFlag() { g_report_sent.store(false); }

TVqWatchdogItem::TVqWatchdogItem(bool ADebugOnly, int32_t ATimeoutInMS, const std::string& AWatchdogName,
                                 bool ACreateStarted)
    : FName(AWatchdogName), FTimeoutInMS(ATimeoutInMS), FDebugOnly(ADebugOnly) {
  if (ACreateStarted) Start();
}

std::string TVqWatchdogItem::Name() {
  std::lock_guard<std::mutex> guard(FNameLock);
  return FName;
}

void TVqWatchdogItem::SetName(const std::string& AName) {
  std::lock_guard<std::mutex> guard(FNameLock);
  FName = AName;
}

void TVqWatchdogItem::CheckResetAfterTimeout() {
  const uint32_t last = FLastResetTick.load();
  if (FTimeoutLoggedForResetTick.load() == last) {
    DebugPrintProcMsgFmt("Watchdog reset after timeout: %s (%d). Elapsed time: %d", Name().c_str(), FTimeoutInMS,
                         static_cast<int>(GetTickCount() - last));
  }
}

void TVqWatchdogItem::Reset() {
  // Must run before the new tick is stored, because it compares the marker with the tick of the
  // period now ending.
  CheckResetAfterTimeout();
  const uint32_t now = GetTickCount();
  uint32_t expected = now;
  // A marker equal to the new reset tick would hide the new period's time-out.
  FTimeoutLoggedForResetTick.compare_exchange_strong(expected, now - 1);
  FLastResetTick.store(now);
}

void TVqWatchdogItem::Start() {
  Reset();
  FStarted.store(true);
}

void TVqWatchdogItem::Stop() {
  CheckResetAfterTimeout();
  FStarted.store(false);
}

bool TVqWatchdogItem::QueryTimeout() {
  const uint32_t last = FLastResetTick.load();
  const uint32_t now = GetTickCount();
  // Unsigned subtraction survives the wrap of the 32-bit tick: last 0xFFFFFFF0 and now 0x10 give
  // 32 ms.
  const bool timed_out = (now - last) > static_cast<uint32_t>(FTimeoutInMS);
  if (!timed_out) return false;
  const std::string name = Name();
  // The exchange sets the marker and returns the old one, so of several concurrent queries in a
  // period one logs.
  if (FTimeoutLoggedForResetTick.exchange(last) != last) {
    DebugPrintProcMsgFmt("Watchdog timeout: %s (%d)", name.c_str(), FTimeoutInMS);
  }
  // The flag is exchanged last, so a debug-only item or a debugging session does not use up the
  // report.
  if (!FDebugOnly && !IsDebugging() && !g_report_sent.exchange(true)) {
    try {
      throw EVqWatchdogTimeout("Watchdog timeout: " + name + " (" + std::to_string(FTimeoutInMS) + ")");
    } catch (const EVqWatchdogTimeout& e) {
      Report(e);
    }
  }
  return true;
}

TVqWatchdog::TVqWatchdog(bool ADebugOnly, int32_t ATimeoutInMS, const std::string& AWatchdogName,
                         bool ACreateStarted)
    : FWatchdogItem(std::make_shared<TVqWatchdogItem>(ADebugOnly, ATimeoutInMS, AWatchdogName, ACreateStarted)) {}

// Other holders can keep the shared item alive after the handle; the flag tells them it is gone.
TVqWatchdog::~TVqWatchdog() { FWatchdogItem->Delete(); }

IVqWatchdogPtr CreateWatchdog(int32_t ATimeoutInMS, const std::string& AWatchdogName, bool ACreateStarted) {
  return std::make_shared<TVqWatchdog>(false, ATimeoutInMS, AWatchdogName, ACreateStarted);
}

}  // namespace vq
