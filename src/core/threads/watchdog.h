// Watchdogs: named time-outs that code starts, resets while it makes progress and stops when
// done. The item holds the state; QueryTimeout (of a poller, which this service does not run)
// finds a time-out, logs it once per reset period and reports the first one of the process.
// Ticks are the injectable clock's 32-bit milliseconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/exception.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqWatchdog, Exception);
VQ_DECLARE_EXCEPTION(EVqWatchdogTimeout, EVqWatchdog);

// All operations: any thread, no lock of the watchdog is held, never raise.
class IVqWatchdog {
 public:
  virtual ~IVqWatchdog() = default;
  virtual void SetName(const std::string& AName) = 0;
  // Begins a new period.
  virtual void Reset() = 0;
  // Reset, then started.
  virtual void Start() = 0;
  // Ends the period (logging the reset-after-time-out line when its time-out was logged).
  virtual void Stop() = 0;
};
using IVqWatchdogPtr = std::shared_ptr<IVqWatchdog>;

class IVqWatchdogItem {
 public:
  virtual ~IVqWatchdogItem() = default;
  virtual bool GetDeleted() = 0;
  virtual bool GetStarted() = 0;
  virtual bool GetDebugOnly() = 0;
  // Whether more than the time-out passed since the last reset; logs "Watchdog timeout" once
  // per period and reports the process's first time-out. Looks at neither started nor deleted.
  virtual bool QueryTimeout() = 0;
  virtual void SetName(const std::string& AName) = 0;
  virtual void Reset() = 0;
  virtual void Delete() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};
using IVqWatchdogItemPtr = std::shared_ptr<IVqWatchdogItem>;

class TVqWatchdogItem final : public IVqWatchdogItem {
 public:
  TVqWatchdogItem(bool ADebugOnly, int32_t ATimeoutInMS, const std::string& AWatchdogName, bool ACreateStarted);

  bool GetDeleted() override { return FDeleted.load(); }
  bool GetStarted() override { return FStarted.load(); }
  bool GetDebugOnly() override { return FDebugOnly; }
  bool QueryTimeout() override;
  void SetName(const std::string& AName) override;
  void Reset() override;
  void Delete() override { FDeleted.store(true); }
  void Start() override;
  void Stop() override;

 private:
  std::string Name();
  void CheckResetAfterTimeout();

  std::mutex FNameLock;
  std::string FName;
  const int32_t FTimeoutInMS;
  const bool FDebugOnly;
  std::atomic<uint32_t> FLastResetTick{0};
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FDeleted{false};
  std::atomic<uint32_t> FTimeoutLoggedForResetTick{0xFFFFFFFFu};
};

class TVqWatchdog final : public IVqWatchdog {
 public:
  TVqWatchdog(bool ADebugOnly, int32_t ATimeoutInMS, const std::string& AWatchdogName, bool ACreateStarted);
  // Marks the item deleted.
  ~TVqWatchdog() override;

  void SetName(const std::string& AName) override { FWatchdogItem->SetName(AName); }
  void Reset() override { FWatchdogItem->Reset(); }
  void Start() override { FWatchdogItem->Start(); }
  void Stop() override { FWatchdogItem->Stop(); }
  const IVqWatchdogItemPtr& Item() const { return FWatchdogItem; }

 private:
  IVqWatchdogItemPtr FWatchdogItem;
};

// A watchdog that is not debug-only. There is no central list in this service, so nothing
// registers it.
IVqWatchdogPtr CreateWatchdog(int32_t ATimeoutInMS, const std::string& AWatchdogName, bool ACreateStarted);

// Where the process's first time-out report goes (the exception dumps install theirs; the
// default logs the exception, which passes it to the exception hook of the debug log).
// `source` is "Watchdog", `message_code` 0x1000D.
using WatchdogReportHook = std::function<void(const std::exception& e, const char* source, uint32_t message_code)>;
void SetWatchdogReportHook(WatchdogReportHook hook);
// Lets the next time-out report again (tests).
void ResetWatchdogReportFlag();

}  // namespace vq
