/*
 * Writes exceptions and single documents as encrypted files, and decides which logged exceptions
 * deserve one. InitExceptionDump picks a folder name for the run; until that succeeds,
 * DumpException without a file name writes nothing, while VqDataDump falls back to the program
 * data folder. Once installed as the debug log's hook, HandleFatalError sorts exceptions by type,
 * dumps a limited number of pointer faults and calls the registered handlers. The signal handler
 * shares none of this: it prints a backtrace to standard error and lets the process die.
 */
#include "diag/dump/exception_dump.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/debug_log_stack.h"
#include "core/mem.h"
#include "core/runtime.h"
#include "core/threads/async_call.h"
#include "core/utc_time.h"
#include "data/container/encrypted_container.h"
#include "data/crypto/vq_keys.h"
#include "data/vq_data.h"
#include "platform/durable_file.h"

namespace vq {
namespace {

std::mutex g_dir_mutex;  // guards g_dump_dir and the callbacks (set at start, read later)
std::string g_dump_dir;
TVqExceptionCallback g_exception_callback;
TVqLogCallback g_log_callback;

std::atomic<int> g_access_violations{0};
std::atomic<int> g_invalid_pointers{0};
std::atomic<TFatalErrorHandler::TProcedure> g_out_of_memory_handler{nullptr};
std::atomic<TFatalErrorHandler::TProcedure> g_too_many_av_handler{nullptr};
std::atomic<TFatalErrorHandler::TProcedure> g_too_many_ip_handler{nullptr};

std::string DumpTwoDigits(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v % 100);
  return b;
}

// The folder and its parents made where missing; `made`, when given, gets what making them met.
bool MakeDirs(const std::string& dir, std::error_code* made = nullptr) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Copied out now, because is_directory below overwrites ec. That check decides the result, as
  // create_directories returns false also for a folder that was already there.
  if (made != nullptr) *made = ec;
  return std::filesystem::is_directory(dir, ec);
}

// A stat that fails for any reason counts as no file. That is good enough for proposing a name,
// since the exclusive create in WriteExclusive has the last word.
bool DumpFileExists(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0;
}

std::string StripVqe(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".vqe") == 0 ? name.substr(0, name.size() - 4) : name;
}

// Creates base.vqe, or base(2).vqe, base(3).vqe ... whichever is free at the moment of an
// exclusive create, writes the bytes and returns the name; throws on other errors.
std::string WriteExclusive(const std::string& base, const std::vector<uint8_t>& bytes) {
  for (int n = 1; n < 100000; ++n) {
    const std::string name = n == 1 ? base + ".vqe" : base + "(" + std::to_string(n) + ").vqe";
    // The exclusive create claims the name in one step, so two threads or processes dumping in the
    // same second cannot overwrite each other; mode 0600 leaves the file to its owner.
    const platform::FileWriteResult written =
        platform::WriteFileSynced(name, bytes.data(), bytes.size(), {.mode = 0600, .exclusive = true});
    if (written) return name;
    if (written.step != platform::FileStep::kCreate) {
      throw EWriteError("Cannot write file \"" + name + "\": " + std::strerror(written.error));
    }
    // Just a taken name moves on to the next number. A missing folder, for one, would fail under
    // every name alike, so other errors are thrown at once.
    if (written.error == EEXIST) continue;
    throw EWriteError("Cannot create file \"" + name + "\": " + std::strerror(written.error));
  }
  throw EWriteError("No free dump file name for \"" + base + "\"");
}

// The document key's public half is all a writer needs.
std::vector<uint8_t> Seal(const IVqData& data) {
  TVqCrypKey key = BuiltInKeys2048();
  key.FPrivate.clear();
  return SaveToEncryptedBytes(data, key);
}

std::vector<std::string> StackLines() {
  std::vector<std::string> lines;
  // Skip this routine and the dump routines above it.
  for (const auto& frame : GetCallStackInfoArray(2)) {
    std::string line = "(" + frame.UnitName + ") " + frame.ProcedureName;
    // An offset of 31 is appended as " + $1F"; a frame at the very start of its procedure gets no
    // suffix.
    if (frame.OffsetFromProcName != 0) line += " + $" + [&] {
      char b[16];
      std::snprintf(b, sizeof b, "%X", static_cast<unsigned>(frame.OffsetFromProcName));
      return std::string(b);
    }();
    lines.push_back(std::move(line));
  }
  return lines;
}

IVqDataPtr BuildDumpDocument(const std::exception& E) {
  IVqDataPtr data = CreateVqData();
  data->WriteUTCTime("DateTime", GetUTCTime());
  data->WriteText("FileDescription", FileDescription());
  data->WriteText("FileVersion", FileVersion());
  data->WriteInteger("ThreadID", static_cast<int32_t>(GetCurrentThreadID()));
  data->WriteText("ThreadName", GetCurrentThreadName());
  IVqDataPtr stack = data->WriteVqData("ExceptionStack");
  // The message is the first entry and the frames follow, so whoever reads ExceptionStack must not
  // take entry 0 for a frame.
  stack->AddText(ExceptionMsg(E));
  for (const auto& line : StackLines()) stack->AddText(line);
  return data;
}

}  // namespace

void InitExceptionDump(const std::string& ASubDir) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(g_dir_mutex);
    // The first successful call fixes the folder for the run. A failed call leaves g_dump_dir
    // empty, so a later one may try again.
    if (!g_dump_dir.empty() || ASubDir.empty()) return;
    const std::string folder = ProgramDataDir() + ASubDir;
    // Off is said once, here: a dump that cannot be written would otherwise go unnoticed until
    // the fault it was for.
    std::error_code made;
    if (!MakeDirs(folder, &made) || ::access(folder.c_str(), W_OK | X_OK) != 0) {
      const int error = made ? made.value() : errno;
      line = "Exception dumps are off: the folder " + folder + " cannot be written (" +
             std::strerror(error != 0 ? error : EACCES) + ")";
    } else {
      TTimeParts t{};
      // A failing conversion to local time falls back to UTC, so that the name may be some hours
      // off instead of the dumps being lost.
      try {
        t = UTCTimeToLocalParts(GetUTCTime());
      } catch (const std::exception&) {
        t = UTCTimeToUTCParts(GetUTCTime());
      }
      // Gives for example "From 25-03-07_14-05-09". The folder is only named here and made at the
      // first dump, so a run without one leaves no empty folder.
      g_dump_dir = folder + "/From " + DumpTwoDigits(t.year) + "-" + DumpTwoDigits(t.month) + "-" +
                   DumpTwoDigits(t.day) + "_" + DumpTwoDigits(t.hour) + "-" + DumpTwoDigits(t.minute) + "-" +
                   DumpTwoDigits(t.second);
      line = "Exception dumps go to " + g_dump_dir;
    }
  }
  // Printed after the lock is released: g_dir_mutex is not recursive, and a log call that led back
  // to ExceptionDumpDir would hang.
  DebugPrint(line);
}

std::string ExceptionDumpDir() {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  return g_dump_dir;
}

void ResetExceptionDumpForTest() {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  g_dump_dir.clear();
}

std::string CreateDumpFileName() {
  const std::string dir = ExceptionDumpDir();
  if (dir.empty() || !MakeDirs(dir)) return {};
  TTimeParts t{};
  try {
    t = UTCTimeToLocalParts(GetUTCTime());
  } catch (const std::exception&) {
    t = UTCTimeToUTCParts(GetUTCTime());
  }
  std::string base = dir + "/" + DumpTwoDigits(t.year) + DumpTwoDigits(t.month) + DumpTwoDigits(t.day) + "_" + DumpTwoDigits(t.hour) +
                     "-" + DumpTwoDigits(t.minute) + "-" + DumpTwoDigits(t.second);
  // A proposal only: a second dump within the same second gets "250307_14-05-09(2).vqe", but
  // another thread may take that name before it is written. WriteExclusive then counts on from it,
  // giving "250307_14-05-09(2)(2).vqe".
  if (!DumpFileExists(base + ".vqe")) return base + ".vqe";
  int n = 2;
  while (DumpFileExists(base + "(" + std::to_string(n) + ").vqe")) ++n;
  return base + "(" + std::to_string(n) + ").vqe";
}

std::string DumpException(const std::exception& E, const std::string& AFileName) {
  if (AFileName.empty()) return {};
  IVqDataPtr data;
  try {
    data = BuildDumpDocument(E);
  } catch (const std::exception& error) {
    DebugPrintExceptionFmt(error, "DumpException(%s): ", ExceptionMsg(E).c_str());
    return {};
  }
  try {
    const std::string written = WriteExclusive(StripVqe(AFileName), Seal(*data));
    DebugPrintFmt("Exception (%s) dump file created (%s).", ExceptionMsg(E).c_str(), written.c_str());
    return written;
  } catch (const std::exception& error) {
    DebugPrintExceptionFmt(error, "Cannot dump exception (%s) to file (%s): ", ExceptionMsg(E).c_str(),
                           AFileName.c_str());
    return {};
  }
}

std::string DumpException(const std::exception& E) {
  std::string name;
  try {
    name = CreateDumpFileName();
    if (name.empty()) return name;
    return DumpException(E, name);
  } catch (const std::exception& error) {
    DebugPrintException(error);
    return name;
  }
}

void SetExceptionCallback(TVqExceptionCallback ACallback) {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  g_exception_callback = std::move(ACallback);
}

void SetLogCallback(TVqLogCallback ACallback) {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  g_log_callback = std::move(ACallback);
}

void HandleException() {
  std::exception_ptr current = std::current_exception();
  if (!current) return;
  // Rethrowing is how the exception's type is found. One not derived from std::exception, such as
  // a thrown int, ends in the catch-all and never reaches the callback.
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    HandleException(e);
  } catch (...) {
  }
}

void HandleException(const std::exception& E) {
  TVqExceptionCallback callback;
  {
    // The callback is copied under the lock and called outside it, so it may itself set callbacks
    // or ask for the dump folder without hanging. LogException does the same.
    std::lock_guard<std::mutex> lock(g_dir_mutex);
    callback = g_exception_callback;
  }
  if (!callback) return;
  try {
    callback(E);
  } catch (const std::exception& error) {
    DebugPrintException(error);
  }
}

void LogException(const std::exception& E, const std::string& ASource, uint32_t AMessageCode) {
  TVqLogCallback callback;
  {
    std::lock_guard<std::mutex> lock(g_dir_mutex);
    callback = g_log_callback;
  }
  if (!callback) return;
  try {
    callback(E, ASource, AMessageCode);
  } catch (const std::exception& error) {
    DebugPrintException(error);
  }
}

std::string VqDataDump(const IVqDataPtr& AData, const std::string& AName) {
  if (!AData) {
    DebugPrintFmt("Cannot dump VqData (%s), not assigned.", AName.c_str());
    return {};
  }
  // Without a run folder the document goes to the program data folder, never to "/".
  std::string dir = ExceptionDumpDir();
  if (dir.empty()) {
    dir = ProgramDataDir();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  }
  MakeDirs(dir);
  const std::string base = dir + "/" + AName;
  try {
    const std::string written = WriteExclusive(base, Seal(*AData));
    DebugPrintFmt("VqDataDump created (%s).", written.c_str());
    return written;
  } catch (const std::exception& error) {
    DebugPrintExceptionFmt(error, "Cannot dump VqData to file (%s): ", (base + ".vqe").c_str());
    // Unlike DumpException, this returns the intended name on failure, so a non-empty result does
    // not prove that a file was written.
    return base + ".vqe";
  }
}

// ---- Fatal-error handler ---------------------------------------------------------------------

void TFatalErrorHandler::SetOutOfMemoryHandler(TProcedure AOutOfMemoryHandler) {
  g_out_of_memory_handler.store(AOutOfMemoryHandler);
}
void TFatalErrorHandler::SetTooManyAccessViolationHandler(TProcedure AAccessViolationHandler) {
  g_too_many_av_handler.store(AAccessViolationHandler);
}
void TFatalErrorHandler::SetTooManyInvalidPointerHandler(TProcedure AInvalidPointerHandler) {
  g_too_many_ip_handler.store(AInvalidPointerHandler);
}
int TFatalErrorHandler::AccessViolationCount() { return g_access_violations.load(); }
int TFatalErrorHandler::InvalidPointerCount() { return g_invalid_pointers.load(); }
void TFatalErrorHandler::ResetCountsForTest() {
  g_access_violations.store(0);
  g_invalid_pointers.store(0);
}

void TFatalErrorHandler::Install() noexcept { SetExceptionLoggedHook(&TFatalErrorHandler::HandleFatalError); }

void TFatalErrorHandler::HandleFatalError(const std::exception& E) noexcept {
  // A failed dump is itself logged, which comes back here: that error is neither of the
  // classes below, so the recursion ends at once.
  try {
    const bool out_of_memory = dynamic_cast<const EOutOfMemory*>(&E) || dynamic_cast<const EVqMemOutOfMemory*>(&E) ||
                               dynamic_cast<const std::bad_alloc*>(&E) || dynamic_cast<const EThread*>(&E);
    if (out_of_memory) {
      // Each step has its own try, because with memory short even building this text can throw: a
      // lost usage line must not cost the dump, and a lost dump must not keep the handler from
      // running.
      try {
        DebugPrint(GetMemoryUsageText() + ", Threads: " + std::to_string(GetCurrentProcessThreadCount()) +
                   " (worker threads: " + std::to_string(GetWorkerThreadCount()) + " + " +
                   std::to_string(GetWorkerThreadPendingCount()) + " pending)");
      } catch (...) {
      }
      try {
        DumpException(E);
      } catch (...) {
      }
      if (TProcedure handler = g_out_of_memory_handler.load()) handler();
    } else if (dynamic_cast<const EAccessViolation*>(&E)) {
      // fetch_add returns the old value, so adding 1 gives each caller its own number. Faults 1 to
      // 9 are dumped, 10 to 1000 only counted, and from 1001 on each one calls the handler, if
      // set; the cap keeps a repeating fault from filling the disk.
      const int n = g_access_violations.fetch_add(1) + 1;
      if (n < 10) {
        DumpException(E);
      } else if (n > 1000) {
        if (TProcedure handler = g_too_many_av_handler.load()) handler();
      }
    } else if (dynamic_cast<const EInvalidPointer*>(&E)) {
      // Same scheme with a wider limit: 1 to 29 are dumped, and the handler runs from 1001 on.
      const int n = g_invalid_pointers.fetch_add(1) + 1;
      if (n < 30) {
        DumpException(E);
      } else if (n > 1000) {
        if (TProcedure handler = g_too_many_ip_handler.load()) handler();
      }
    }
  } catch (...) {
  }
}

// ---- Memory and threads ----------------------------------------------------------------------

bool GetProcessMemorySize(uint64_t& ACommitted, uint64_t& AWorkingSet) {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return false;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // statm counts pages, not bytes: 2560 pages of 4096 bytes are 10485760. What goes into
  // ACommitted is its first number, the total virtual size.
  ACommitted = size * page;
  AWorkingSet = resident * page;
  return true;
}

std::string GetMemoryUsageText() {
  uint64_t committed = 0, working_set = 0;
  if (!GetProcessMemorySize(committed, working_set)) return {};
  auto mb = [](uint64_t bytes) {
    // Thousands separators, built forwards (inserting in place trips a GCC 12 -Wrestrict
    // false positive in optimised builds).
    const std::string digits = std::to_string(static_cast<uint64_t>(static_cast<double>(bytes) / 1048576.0 + 0.5));
    std::string out;
    // A comma goes in where the number of digits still to come is a multiple of three: for 1234567
    // that is at i = 1 and i = 4, giving "1,234,567".
    for (size_t i = 0; i < digits.size(); ++i) {
      if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
      out += digits[i];
    }
    return out;
  };
  return "Commit: " + mb(committed) + " MB, WorkingSet: " + mb(working_set) + " MB";
}

int GetCurrentProcessThreadCount() {
  DIR* dir = ::opendir("/proc/self/task");
  // 0 means unknown, since a running process has at least one thread.
  if (!dir) return 0;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// ---- Signals ---------------------------------------------------------------------------------

namespace {

void WriteRaw(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// Reports and then dies of the same signal: the default action is restored and the signal raised
// again, so the parent sees the true cause and a core dump stays possible.
void FatalSignalHandler(int sig) {
  // Only async-signal-safe calls: the log's lock and the allocator may be what broke.
  WriteRaw("Fatal signal: ");
  WriteRaw(sig == SIGSEGV ? "SIGSEGV (access violation)"
           : sig == SIGBUS ? "SIGBUS"
           : sig == SIGFPE ? "SIGFPE"
           : sig == SIGILL ? "SIGILL"
                           : "signal");
  WriteRaw("\n");
  // A fixed array on the stack, since allocating is out of the question here; deeper stacks are
  // cut at 64 frames.
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void InstallFatalSignalHandlers() {
  // Resolve backtrace's unwinder now: its first use loads a library, which a signal handler
  // must not do.
  void* warm[2];
  ::backtrace(warm, 2);
  struct sigaction action {};
  action.sa_handler = &FatalSignalHandler;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND restores the default action on entry, so a second fault of the same kind inside
  // the handler ends the process instead of looping. SA_NODEFER leaves the signal unblocked, so
  // the handler's raise acts at once rather than after it returns.
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &action, nullptr);
}

}  // namespace vq
