// The diagnostics layer's part of a program's start: a program calls InitDiagnostics once,
// right after SysUtilsInit. From then on exceptions the debug log reports reach the fatal-error
// handler, and SysUtilsDone deletes the run's communication-log files and stops the dead-lock
// polling.
#pragma once

namespace vq {

// Idempotent and thread-safe; the steps are registered once per process.
void InitDiagnostics();

}  // namespace vq
