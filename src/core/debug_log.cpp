// Log lines and the rotating log file.
//
// A line is built and sent to the debugger output without a lock; only the file part runs
// under the log lock, which also serialises opening, closing and rotation.
//
// Lines are collected in a buffer of the log and written in batches: when 64 KiB are
// waiting, when an exception line is logged, when the file rotates or closes, at process
// exit, and at the latest 200 ms (process clock) after they were logged by a small flusher
// thread, which sleeps without a time-out while nothing waits (a quiet log wakes no thread;
// on a virtual machine a wake-up costs tens of microseconds). One write(2) per line costs ten
// times the formatting; the batch keeps the log cheap enough to leave on in production.
// SetDebugLogWriteThrough(true) restores one write per line (a line is then in the file when
// DebugPrint returns); FlushDebugLog() writes what waits.
#include "core/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/debug_log_internal.h"
#include "core/exception.h"
#include "core/program_info.h"
#include "core/text.h"
#include "core/thread_local_or_gone.h"
#include "platform/debug_output.h"
#include "platform/os_thread.h"
#include "platform/process.h"
#include "platform/write_all.h"

namespace vq {
namespace {

VQ_DECLARE_EXCEPTION(EOSError, Exception);

constexpr int kFileCount = 10;
constexpr size_t kFlushBytes = 64 * 1024;
constexpr uint64_t kFlushIntervalMs = 200;
constexpr uint64_t kNothingDue = UINT64_MAX;

struct LogState {
  std::recursive_mutex lock;
  // Everything below is guarded by lock, except the atomics.
  int fd = -1;
  std::array<std::string, kFileCount> names;
  int index = 0;
  int number = 1;
  int64_t byte_count = 0;
  bool opening = false;               // lines logged while a file opens go to the debugger only
  bool started_enabled = false;       // for the closing line
  int64_t next_open_attempt_ms = 0;   // monotonic; after a failed open
  std::atomic<bool> file_wanted{false};  // started with the log enabled and not stopped
  std::atomic<int64_t> size_limit{50'000'000};
  std::atomic<int64_t> reopen_interval_ms{5000};
  std::atomic<bool> write_through{false};
  std::string pending;                 // lines not yet written to fd
  // The flusher thread (its own small mutex, so it never waits on a line being formatted).
  std::mutex flusher_mutex;
  std::condition_variable flusher_cv;
  bool flusher_stop = false;
  // When the oldest waiting line is due in the file (process clock); kNothingDue: no line waits
  // that the flusher was told of. Set by the line that finds nothing waiting.
  uint64_t flush_due_ms = kNothingDue;
  std::thread flusher;
  const int64_t start_time_ms = debug_log_detail::WallClockUnixMs();
};

// Never destroyed: threads and static destructors may still log at exit.
LogState& State() {
  static LogState* state = new LogState();
  return *state;
}

std::atomic<bool> g_send_output{true};

void WriteAll(int fd, const char* data, size_t size) {
  if (const int err = platform::WriteAll(fd, data, size); err != 0) {
    throw EOSError("WriteFile failed: " + std::to_string(err));
  }
}

// Writes the waiting lines. A failure drops them with one line to the debugger output.
void FlushLocked(LogState& s) noexcept {
  if (s.pending.empty()) return;
  if (s.fd >= 0) {
    try {
      WriteAll(s.fd, s.pending.data(), s.pending.size());
    } catch (const std::exception& e) {
      OutputDebugPrint("Cannot write debug file: " + vq::ExceptionMsg(e));
    }
  }
  s.pending.clear();
  if (s.pending.capacity() > 4 * kFlushBytes) s.pending.shrink_to_fit();
}

void CloseLocked(LogState& s) {
  if (s.fd < 0) return;
  FlushLocked(s);
  ::close(s.fd);
  s.fd = -1;
  ++s.number;
  s.index = (s.index + 1) % kFileCount;
}

void OpenLocked(LogState& s) {
  CloseLocked(s);
  const std::string name = s.names[static_cast<size_t>(s.index)];
  if (name.empty()) return;
  s.opening = true;
  int fd = -1;
  try {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw EOSError("CreateFile failed: " + std::to_string(errno));
    char number[16];
    std::snprintf(number, sizeof number, "%d", s.number);
    const std::string header = Utf8ToAnsi("### " + platform::ExecutablePath() + " v" +
                                          FileVersion() + ", Started at " +
                                          debug_log_detail::HeaderTime(s.start_time_ms) +
                                          ", Log file no. " + number + " ###\r\n");
    WriteAll(fd, header.data(), header.size());
    struct stat st {};
    s.byte_count = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size)
                                         : static_cast<int64_t>(header.size());
    s.fd = fd;
  } catch (const std::exception& e) {
    if (fd >= 0) ::close(fd);
    s.fd = -1;
    // Unlike a one-shot failure, a full disk or a missing permission may pass: try again
    // on a later line instead of giving up file logging for the rest of the run.
    s.next_open_attempt_ms =
        debug_log_detail::MonotonicMs() + s.reopen_interval_ms.load(std::memory_order_relaxed);
    DebugPrintException("Cannot open debug file(" + name + "): ", e);
  }
  s.opening = false;
}

void WriteToFile(const std::string& utf8_line) {
  LogState& s = State();
  if (!s.file_wanted.load(std::memory_order_acquire)) return;
  try {
    std::string converted;
    const bool ascii = IsAscii(utf8_line);
    if (!ascii) converted = Utf8ToAnsi(utf8_line);
    const std::string& line = ascii ? utf8_line : converted;
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (s.opening || !s.file_wanted.load(std::memory_order_relaxed)) return;
    if (s.fd < 0) {
      if (debug_log_detail::MonotonicMs() < s.next_open_attempt_ms) return;
      OpenLocked(s);
    } else if (s.byte_count > s.size_limit.load(std::memory_order_relaxed)) {
      OpenLocked(s);
    }
    if (s.fd < 0) return;
    const bool first_waiting = s.pending.empty();
    s.pending += line;
    s.byte_count += static_cast<int64_t>(line.size());
    if (s.pending.size() >= kFlushBytes || s.write_through.load(std::memory_order_relaxed)) {
      FlushLocked(s);
    }
    if (first_waiting && !s.pending.empty()) {
      // Lines logged while others wait go with them; only the first wakes the flusher.
      const uint64_t due = Clock().TickMs() + kFlushIntervalMs;
      {
        std::lock_guard<std::mutex> flusher_lock(s.flusher_mutex);
        if (s.flush_due_ms == kNothingDue) s.flush_due_ms = due;
      }
      s.flusher_cv.notify_one();
    }
  } catch (const std::exception& e) {
    OutputDebugPrint("Cannot write debug file: " + vq::ExceptionMsg(e));
  } catch (...) {
    OutputDebugPrint("Cannot write debug file: Exception: unknown error");
  }
}

void FlusherLoop() {
  LogState& s = State();
  std::unique_lock<std::mutex> lock(s.flusher_mutex);
  while (!s.flusher_stop) {
    Clock().WaitUntil(s.flusher_cv, lock, kNothingDue,
                      [&] { return s.flusher_stop || s.flush_due_ms != kNothingDue; });
    if (s.flusher_stop) break;
    Clock().WaitUntil(s.flusher_cv, lock, s.flush_due_ms, [&] { return s.flusher_stop; });
    // Cleared before the flush: a line logged after this is either in the flush or, finding
    // nothing waiting once it is done, sets the next due time itself.
    s.flush_due_ms = kNothingDue;
    lock.unlock();
    FlushDebugLog();
    lock.lock();
  }
}

void StopFlusher(LogState& s);

// At exit the flusher stops before the clock it waits on goes away; what waits is written.
void FlushAtExit() {
  StopFlusher(State());
  FlushDebugLog();
}

void StartFlusher(LogState& s) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(&FlushAtExit); });
  std::lock_guard<std::mutex> lock(s.flusher_mutex);
  if (s.flusher.joinable()) return;
  s.flusher_stop = false;
  s.flusher = std::thread(&FlusherLoop);
}

void StopFlusher(LogState& s) {
  std::thread flusher;
  {
    std::lock_guard<std::mutex> lock(s.flusher_mutex);
    s.flusher_stop = true;
    flusher = std::move(s.flusher);
  }
  s.flusher_cv.notify_all();
  if (flusher.joinable() && flusher.get_id() != std::this_thread::get_id()) flusher.join();
}

// A per-thread buffer for building lines, so a line costs no allocation; a nested call
// (the log logging its own trouble) or one made after the thread's buffer was destroyed (a
// destructor logging while its thread or the program ends) builds in a fresh string instead.
struct LineBuffer {
  std::string text;
  bool in_use = false;
};

// Whether a line written now goes anywhere. A gateway without a log file formatted every
// forwarded call's line (its time, thread and text) only to drop it: about a fifth of its
// reader's own work on the call's request, besides the socket calls.
bool LineTaken() noexcept {
  return State().file_wanted.load(std::memory_order_acquire) ||
         (g_send_output.load(std::memory_order_relaxed) && platform::DebuggerOutputTaken());
}

}  // namespace

void DebugPrint(std::string_view text) noexcept {
  if (!LineTaken()) return;
  try {
    LineBuffer* buffer = TVqThreadLocalOrGone<LineBuffer>::Get();
    std::string own;
    const bool reuse = buffer && !buffer->in_use;
    std::string& line = reuse ? buffer->text : own;
    if (reuse) buffer->in_use = true;
    struct Release {
      LineBuffer* b;
      ~Release() {
        if (b) b->in_use = false;
      }
    } release{reuse ? buffer : nullptr};

    line.clear();
    debug_log_detail::AppendLineTime(line, debug_log_detail::WallClockUnixMs());
    debug_log_detail::AppendThreadLinePart(line);
    debug_log_detail::AppendEscaped(line, text);

    if (g_send_output.load(std::memory_order_relaxed)) platform::WriteDebuggerOutput(line);
    if (!State().file_wanted.load(std::memory_order_acquire)) return;
    line += "\r\n";
    WriteToFile(line);
  } catch (...) {
  }
}

void DebugPrintFmt(const char* format, ...) noexcept {
  if (!LineTaken()) return;
  try {
    va_list args;
    va_start(args, format);
    // Most lines fit a buffer on the stack, and then cost no allocation of their own (a relay
    // writes one per call).
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
      va_end(args);
      DebugPrint(std::string_view(small, static_cast<size_t>(n)));
      return;
    }
    std::string text = debug_log_detail::FormatV(format, args);
    va_end(args);
    DebugPrint(text);
  } catch (...) {
  }
}

void OutputDebugPrint(std::string_view text) noexcept {
  if (g_send_output.load(std::memory_order_relaxed)) platform::WriteDebuggerOutput(text);
}

void SetSendOutputDebugString(bool send) noexcept { g_send_output.store(send); }
bool GetSendOutputDebugString() noexcept { return g_send_output.load(); }

namespace debug_log_detail {

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

void AppendEscaped(std::string& out, std::string_view text) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: {
        static const char kHex[] = "0123456789ABCDEF";
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

}  // namespace debug_log_detail

// ---- The log file --------------------------------------------------------------------------

void OpenDebugLogFile() noexcept {
  try {
    LogState& s = State();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    OpenLocked(s);
  } catch (...) {
  }
}

void CloseDebugLogFile() noexcept {
  try {
    LogState& s = State();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    CloseLocked(s);
  } catch (...) {
  }
}

bool IsDebugLogFileOpen() noexcept {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return s.fd >= 0;
}

std::string GetDebugLogFileName(int index) {
  if (index < 0 || index >= kFileCount) return std::string();
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return s.names[static_cast<size_t>(index)];
}

void SetDebugLogFileSizeLimit(int64_t bytes) noexcept { State().size_limit.store(bytes); }
void SetDebugLogWriteThrough(bool write_through) noexcept {
  State().write_through.store(write_through);
  if (write_through) FlushDebugLog();
}

void FlushDebugLog() noexcept {
  try {
    LogState& s = State();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    FlushLocked(s);
  } catch (...) {
  }
}
void SetDebugLogReopenInterval(int64_t milliseconds) noexcept {
  State().reopen_interval_ms.store(milliseconds);
}

void StartDebugLog(TVqDebugLogSettings& settings) noexcept {
  namespace fs = std::filesystem;
  LogState& s = State();
  {
    // A restart begins from a closed log.
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.file_wanted.store(false);
    FlushLocked(s);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
  }
  try {
    if (!settings.Enabled) {
      fs::path marker(platform::ExecutablePath());
      marker.replace_extension(".debug.txt");
      std::error_code ec;
      if (!marker.empty() && fs::exists(marker, ec)) settings.Enabled = true;
    }
    if (settings.FileName.empty()) {
      std::string name = ProgramDataDir();
      if (!settings.SubDir.empty()) name += settings.SubDir + "/";
      settings.FileName = name + "Debug.log";
    }
    try {
      const fs::path folder = fs::path(settings.FileName).parent_path();
      if (!folder.empty()) fs::create_directories(folder);
    } catch (...) {
      DebugPrintProcException();
    }
    // The communication-log and library-log folders are prepared here by the debug options.
    if (!settings.Enabled) return;

    const fs::path file(settings.FileName);
    const std::string ext = file.extension().string();
    const std::string base = settings.FileName.substr(0, settings.FileName.size() - ext.size());
    std::array<std::string, kFileCount> names;
    for (int i = 0; i < kFileCount; ++i) {
      names[static_cast<size_t>(i)] = base + static_cast<char>('0' + i) + ext;
      const std::string& name = names[static_cast<size_t>(i)];
      try {
        if (!fs::exists(name)) continue;
        fs::path bak(name);
        bak.replace_extension(".bak");
        if (fs::exists(bak)) fs::remove(bak);
        std::error_code ignored;  // a refused move is not reported
        fs::rename(name, bak, ignored);
      } catch (const std::exception& e) {
        DebugPrintException("Cannot delete debug file (" + name + "): ", e);
      }
    }
    {
      std::lock_guard<std::recursive_mutex> guard(s.lock);
      s.names = names;
      s.index = 0;
      s.number = 1;
      s.next_open_attempt_ms = 0;
      s.started_enabled = true;
      s.file_wanted.store(true, std::memory_order_release);
      OpenLocked(s);
    }
    StartFlusher(s);
    if (IsDebugLogFileOpen()) {
      DebugPrint("{DEBUG FILE OPENED}");
      DebugPrint("ProgramUserAppDataDir set to: \"" + ProgramUserAppDataDir() + "\"");
    }
  } catch (...) {
    DebugPrintProcException();
  }
}

void StopDebugLog() noexcept {
  LogState& s = State();
  bool enabled;
  {
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    enabled = s.started_enabled;
  }
  if (enabled) DebugPrint("{DEBUG FILE CLOSED}");
  StopFlusher(s);
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.file_wanted.store(false, std::memory_order_release);
  s.started_enabled = false;
  CloseLocked(s);
}

}  // namespace vq
