// The start and end of the runtime. The process-wide values the start sets (program type,
// folders, description and version texts) are in core/program_info.h, included here.
#pragma once

#include "core/program_info.h"

namespace vq {

// First call of a program: sets the program type, the user folder, the version texts and the
// language ID. Runs once on the starting thread, before other threads read these values. The
// layers above hook in after it (InitDiagnostics in diag/diagnostics.h).
void SysUtilsInit(TVqProgramType program_type);
// Leaves OpenSSL's exit-time clean-up out (SysUtilsInit's first step; test programs, which do
// not call SysUtilsInit, call it alone). That clean-up drops the thread-exit hook that frees a
// thread's OpenSSL state, so a worker still ending while the process exits (a pool's, a link
// poller's) would leave that state behind. Effective when it is the process's first use of
// OpenSSL, before any link or key exists.
void SkipOpenSslExitCleanup();
// Writes "{DEBUG FILE CLOSED}" (when the log was enabled), closes the log and runs the
// registered shut-down steps in order of registration.
void SysUtilsDone();
// A program's last call, StopRuntimeThreads, lives with the threads it ends
// (core/threads/delayed_process_thread.h).

// A step for SysUtilsDone (deleting the communication-log files of the run, stopping the
// dead-lock detection, ...), registered by the unit that owns it. Thread-safe.
using SysUtilsDoneStep = void (*)();
void AddSysUtilsDoneStep(SysUtilsDoneStep step);

}  // namespace vq
