/*
 * Hooks in fatal-error handling, then registers two shut-down steps; std::call_once makes
 * concurrent callers wait until all three are done.
 */
#include "diag/diagnostics.h"

#include <mutex>

#include "core/runtime.h"
#include "diag/comm_log.h"
#include "diag/dump/exception_dump.h"
#include "diag/sync/deadlock.h"

namespace vq {

void InitDiagnostics() {
  static std::once_flag once;
  std::call_once(once, [] {
    TFatalErrorHandler::Install();
    InstallCommunicationLogShutdown();
    AddSysUtilsDoneStep(&StopDeadLockDetection);
  });
}

}  // namespace vq
