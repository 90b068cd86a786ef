// Exception dumps: one encrypted VqData document (".vqe") per selected exception, in a folder
// made for each run, holding the time, the program's description and version, the thread and
// the exception's text with a call stack. The fatal-error handler picks the exceptions that
// deserve a dump: every out-of-memory and thread error (with a line of memory and thread
// counts), the first 9 access violations and the first 29 invalid-pointer errors of a run.
//
// Dumps are sealed with the public half of the installation's document key pair (the keys
// folder of data/crypto/vq_keys.h), never with a key compiled into the program. Files are
// created exclusively, so two dumps in the same second each keep their own file.
//
// On Linux an access violation is a signal, not an exception: InstallFatalSignalHandlers logs
// what is safe to log from a signal handler and lets the process end with the signal.
//
// Nothing here raises to its caller; errors are logged.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "core/exception.h"
#include "data/vq_data_fwd.h"

namespace vq {

// The platform errors the handler classifies (raised by code that detects the condition).
VQ_DECLARE_EXCEPTION(EAccessViolation, Exception);
VQ_DECLARE_EXCEPTION(EInvalidPointer, Exception);

// Sets the run's dump folder "<ProgramDataDir><ASubDir>/From yy-mm-dd_hh-nn-ss" (local time)
// once per run; later calls do nothing. <ProgramDataDir><ASubDir> is made now and the run's
// folder with the first dump. Logs where dumps go, or, when that folder cannot be made or
// written, that dumps are off and why (no dump folder is set then).
void InitExceptionDump(const std::string& ASubDir);
// The run's dump folder; empty before InitExceptionDump.
std::string ExceptionDumpDir();

// A free name "<folder>/yymmdd_hh-nn-ss[(n)].vqe"; empty when there is no usable folder.
std::string CreateDumpFileName();
// Writes the dump of E to AFileName (or, when that file already exists, to the next free
// numbered name) and returns the name written; empty on failure or with no name.
std::string DumpException(const std::exception& E, const std::string& AFileName);
// CreateDumpFileName, then the above; returns the file name (empty with no dump folder).
std::string DumpException(const std::exception& E);

// The outer reporter's hooks (none in the service). Errors of a callback are logged.
using TVqExceptionCallback = std::function<void(const std::exception&)>;
using TVqLogCallback = std::function<void(const std::exception&, const std::string&, uint32_t)>;
void SetExceptionCallback(TVqExceptionCallback ACallback);
void SetLogCallback(TVqLogCallback ACallback);
// Passes the exception being handled (if any) / E to the exception callback.
void HandleException();
void HandleException(const std::exception& E);
void LogException(const std::exception& E, const std::string& ASource, uint32_t AMessageCode);

// Writes AData encrypted to "<dump folder>/<AName>.vqe"; returns the file name ("" when
// AData is null: logs "Cannot dump VqData (%s), not assigned.").
std::string VqDataDump(const IVqDataPtr& AData, const std::string& AName);

class TFatalErrorHandler {
 public:
  using TProcedure = void (*)();
  static void SetOutOfMemoryHandler(TProcedure AOutOfMemoryHandler);
  static void SetTooManyAccessViolationHandler(TProcedure AAccessViolationHandler);
  static void SetTooManyInvalidPointerHandler(TProcedure AInvalidPointerHandler);

  // The entry the debug log calls with every exception it logs: classifies and acts.
  static void HandleFatalError(const std::exception& E) noexcept;
  // Makes the debug log call HandleFatalError (done by InitDiagnostics).
  static void Install() noexcept;

  // Counts of the run, for tests and diagnostics.
  static int AccessViolationCount();
  static int InvalidPointerCount();
  // Tests only: counts back to 0.
  static void ResetCountsForTest();
};

// "Commit: %.0n MB, WorkingSet: %.0n MB" (thousands separators); empty when unreadable.
std::string GetMemoryUsageText();
// Committed (virtual) and resident sizes of this process in bytes.
bool GetProcessMemorySize(uint64_t& ACommitted, uint64_t& AWorkingSet);
// Threads of this process; 0 when unknown.
int GetCurrentProcessThreadCount();

// SIGSEGV, SIGBUS, SIGFPE, SIGILL: write the signal and a raw stack to stderr and the log file
// descriptor-safe way, flush nothing that needs locks, then end with the default action.
void InstallFatalSignalHandlers();

// Tests: forget the dump folder so InitExceptionDump may run again.
void ResetExceptionDumpForTest();

}  // namespace vq
