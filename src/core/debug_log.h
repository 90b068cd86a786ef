// The debug log: the system's one diagnostic output. Every call writes one line from any
// thread; the line goes to the debugger output (platform/debug_output.h) and, while the log
// file is open, is appended to it. A line reads
//   "mm.dd hh:nn:ss.zzz; {<thread id>}; <thread name>; <text>"
// in local time. Files rotate through ten names (see StartDebugLog). Text given to the log is
// UTF-8; the file holds it in the system's 8-bit code page (core/text.h). Control characters
// in the text (CR, LF, ...) are written escaped ("\r", "\n", "\x01"), so text received from
// a peer can never start a line of its own.
//
// Nothing here ever raises to its caller; the exception routines may be used inside catch
// blocks without a further guard.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/debug_log_location.h"

namespace vq {

// ---- Writing lines -------------------------------------------------------------------------

// Writes one line. Thread-safe. The file part is batched: a line reaches the file within
// 200 ms, at once for exception lines and in write-through mode (SetDebugLogWriteThrough).
void DebugPrint(std::string_view text) noexcept;
// printf-style formatting, compile-checked. Never pass outside text as the format: use
// DebugPrintFmt("%s", text.c_str()) or DebugPrint(text).
void DebugPrintFmt(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));
// Sends text to the debugger output only (when SendOutputDebugString is on).
void OutputDebugPrint(std::string_view text) noexcept;

// Whether lines go to the debugger output (on from the start).
void SetSendOutputDebugString(bool send) noexcept;
bool GetSendOutputDebugString() noexcept;

// ---- Routine tags --------------------------------------------------------------------------
// The routine is the caller's, taken from std::source_location at the call site; its name is
// the qualified C++ name without namespace vq and without the parameter list
// ("TVqFoo::Bar"). Names are cached per thread, so a tag costs one table look-up.

// "TVqFoo::Bar" for a source location; "TVqFoo::Bar(ln=42)" for the Ln form.
std::string ProcName(const SourceLocation& loc);
std::string ProcNameLn(const SourceLocation& loc);
// The text after the last "." or "::" of a routine name (all of it when there is none).
std::string ExtractCallProcName(std::string_view name);

void DebugPrintProc(SourceLocation loc = SourceLocation::current()) noexcept;
// "<proc>: BEGIN" / "<proc>: END".
void DebugPrintProcBegin(SourceLocation loc = SourceLocation::current()) noexcept;
void DebugPrintProcEnd(SourceLocation loc = SourceLocation::current()) noexcept;
// "<proc>: <msg>".
void DebugPrintProcMsg(std::string_view msg,
                       SourceLocation loc = SourceLocation::current()) noexcept;
// "<proc>(<p1>, <p2>, ...)"; at least one parameter.
void DebugPrintProcParams(std::initializer_list<std::string_view> params,
                          SourceLocation loc = SourceLocation::current()) noexcept;
// "<proc>: <formatted>". Use through the DebugPrintProcMsgFmt macro below, which supplies
// the call site: DebugPrintProcMsgFmt("count %d", n).
void DebugPrintProcMsgFmtAt(const SourceLocation& loc, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
#define DebugPrintProcMsgFmt(...) DebugPrintProcMsgFmtAt(::vq::SourceLocation::current(), __VA_ARGS__)

// ---- Exception lines -----------------------------------------------------------------------
// E is ExceptionMsg(e): "<class name>: <message>". The forms without an exception use the one
// being handled (inside a catch block). Each line is written, then the exception is handed to
// the exception hook (dumps); errors in either step are swallowed.

// "<E>"
void DebugPrintException(const std::exception& e) noexcept;
void DebugPrintException() noexcept;
// "<msg><E>" (no separator).
void DebugPrintException(std::string_view msg, const std::exception& e) noexcept;
// "<formatted><E>".
void DebugPrintExceptionFmt(const std::exception& e, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
// "Error in <proc>: <E>".
void DebugPrintProcException(const std::exception& e,
                             SourceLocation loc = SourceLocation::current()) noexcept;
void DebugPrintProcException(SourceLocation loc = SourceLocation::current()) noexcept;
// "<msg>: Error in <proc>: <E of the current exception>".
void DebugPrintProcException(std::string_view msg,
                             SourceLocation loc = SourceLocation::current()) noexcept;
// "Error in <proc>(ln=N): <E>".
void DebugPrintProcLnException(const std::exception& e,
                               SourceLocation loc = SourceLocation::current()) noexcept;
void DebugPrintProcLnException(SourceLocation loc = SourceLocation::current()) noexcept;
// "<formatted>: Error in <proc>(ln=N): <E of the current exception>"; through the macro.
void DebugPrintProcLnExceptionFmtAt(const SourceLocation& loc, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
#define DebugPrintProcLnExceptionFmt(...) \
  DebugPrintProcLnExceptionFmtAt(::vq::SourceLocation::current(), __VA_ARGS__)

// ExceptionMsg of the exception being handled; empty when there is none.
std::string ExceptionMsg();

// Called with every exception the routines above log (the fatal-error handler of the
// exception dumps installs itself here). Called outside the log lock; must not throw.
using ExceptionLoggedHook = void (*)(const std::exception& e);
void SetExceptionLoggedHook(ExceptionLoggedHook hook) noexcept;

// ---- Thread names --------------------------------------------------------------------------

enum TVqThreadNameFlag : unsigned {
  tnDontDebugPrintName = 0,
  tnDontSendNameToDebugger = 1,
  tnForceSendNameToDebugger = 2,
};
using TVqThreadNameFlags = unsigned;  // bit (1 << flag) per flag
constexpr TVqThreadNameFlags ThreadNameFlags(std::initializer_list<TVqThreadNameFlag> flags) {
  TVqThreadNameFlags set = 0;
  for (auto f : flags) set |= 1u << f;
  return set;
}

// Names the calling thread for the log (first 255 characters kept) and for the system (the
// kernel keeps 15 bytes; tnDontSendNameToDebugger skips that). Writes "New thread started"
// unless tnDontDebugPrintName. An empty name clears it.
void SetCurrentThreadName(std::string_view name, TVqThreadNameFlags flags = 0) noexcept;
// The calling thread's name, or its numeric ID in decimal when it has none. The main thread
// is "Main" until it names itself.
std::string GetCurrentThreadName();
// The kernel's ID of the calling thread, as lines show it.
uint32_t GetCurrentThreadID() noexcept;
// True while a debugger is attached (asked of the system at each call).
bool IsDebugging() noexcept;

// ---- The log file --------------------------------------------------------------------------

// The debug-log half of the debug options.
struct TVqDebugLogSettings {
  bool Enabled = false;
  std::string SubDir;    // below the program data folder, for the default name
  std::string FileName;  // full path; empty for "<ProgramDataDir>[SubDir/]Debug.log"
};

// Starts the log (the log steps of the debug options' Init). Enables the log when the marker
// file "<executable without extension>.debug.txt" exists, fills an empty FileName, creates the
// folder, then (when Enabled) fills the ten names "<base>0<ext>".."<base>9<ext>", moves files
// of an earlier run to "<base>N.bak", and opens file 0 with number 1. Settings are updated in
// place. Call once at start, before other threads log; calling again restarts the log.
void StartDebugLog(TVqDebugLogSettings& settings) noexcept;
// Writes "{DEBUG FILE CLOSED}" when the log was started enabled, then closes the file for
// good; later lines reach the debugger output only.
void StopDebugLog() noexcept;

// Opens the next file of the cycle (closing the current one) / closes the current one.
// Normally driven by DebugPrint; exposed for the runtime's start and end.
void OpenDebugLogFile() noexcept;
void CloseDebugLogFile() noexcept;
bool IsDebugLogFileOpen() noexcept;
// Name of entry 0..9 of the cycle (empty before the log is started).
std::string GetDebugLogFileName(int index);

// Tuning, mostly for tests: the size after which the next file is opened (50,000,000 bytes)
// and how long after a failed open the log tries again (5000 ms).
void SetDebugLogFileSizeLimit(int64_t bytes) noexcept;
// One write per line (each line is in the file when DebugPrint returns) instead of batches.
void SetDebugLogWriteThrough(bool write_through) noexcept;
// Writes the lines that wait in the log's buffer. Thread-safe; the fatal-error handler calls
// it before the process ends.
void FlushDebugLog() noexcept;
void SetDebugLogReopenInterval(int64_t milliseconds) noexcept;

}  // namespace vq
