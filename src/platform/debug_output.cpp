/*
 * Passes a log line to an installed sink, or else to stderr when that is a terminal, and asks the
 * kernel whether a tracer is attached.
 */
#include "platform/debug_output.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vq::platform {
namespace {

std::atomic<DebuggerOutputSink> g_sink{nullptr};

bool StderrIsTerminal() {
  // Asked once, at the first call; a later redirection of stderr goes unnoticed.
  static const bool is_tty = ::isatty(STDERR_FILENO) == 1;
  return is_tty;
}

}  // namespace

void WriteDebuggerOutput(std::string_view line) noexcept {
  // Loaded once, so a sink cleared meanwhile cannot turn null between test and call.
  if (DebuggerOutputSink sink = g_sink.load(std::memory_order_acquire)) {
    sink(line);
    return;
  }
  if (!StderrIsTerminal()) return;
  // Building the string may throw, which would end the process in a noexcept function; the line is
  // dropped instead.
  try {
    std::string text(line);
    text += '\n';
    // One write per line so lines of different threads do not interleave.
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
  } catch (...) {
  }
}

bool DebuggerOutputTaken() noexcept {
  return g_sink.load(std::memory_order_acquire) != nullptr || StderrIsTerminal();
}

void SetDebuggerOutputSink(DebuggerOutputSink sink) noexcept {
  g_sink.store(sink, std::memory_order_release);
}

bool IsDebuggerAttached() noexcept {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return false;
  char line[256];
  bool attached = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      // strtol skips the blank after the colon; 0 means no tracer.
      attached = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return attached;
}

}  // namespace vq::platform
