// Thread names for log lines. Each thread keeps its own name (no lock); the kernel gets a
// 15-byte copy so ps, top and debuggers show it too.
#include <string>
#include <string_view>

#include "core/debug_log.h"
#include "core/debug_log_internal.h"
#include "core/thread_local_or_gone.h"
#include "platform/debug_output.h"
#include "platform/os_thread.h"

namespace vq {
namespace {

constexpr size_t kMaxNameCharacters = 255;

// "; {<id>}; <log_name>; ", what follows the time in a line, appended to out.
void AppendLinePart(std::string& out, std::string_view id_text, std::string_view log_name) {
  out += "; {";
  out += id_text;
  out += "}; ";
  out += log_name;
  out += "; ";
}

std::string ThreadIdText() { return std::to_string(platform::CurrentThreadId()); }

std::string UnnamedLogName(const std::string& id_text) {
  return platform::IsMainThread() ? std::string("Main") : id_text;
}

// A link poller's thread renames itself for every link it serves (thousands of times a second
// on a busy gateway, a rename a phone's frame), so a rename reuses the strings' storage instead
// of building new ones, and the text lines show is made only when a line is written: nearly
// every stint writes none.
struct ThreadNameState {
  bool named = false;     // the thread has named itself (perhaps with an empty name)
  bool stale = false;     // log_name and line_part are not yet made from name
  std::string name;       // as given, cut to 255 characters
  std::string log_name;   // what lines show
  std::string line_part;  // AppendLinePart's text for this thread
  const std::string id_text = ThreadIdText();
  ThreadNameState() { Update(UnnamedLogName(id_text)); }
  void Update(std::string_view name_shown) {
    log_name.assign(name_shown);
    line_part.clear();
    AppendLinePart(line_part, id_text, log_name);
  }
  // Brings log_name and line_part up to the last rename.
  void Refresh() {
    if (!stale) return;
    stale = false;
    Update(name.empty() ? std::string_view(id_text) : std::string_view(name));
  }
};

// nullptr while the thread ends, once its state is gone: lines then show the unnamed form.
ThreadNameState* ThreadState() { return TVqThreadLocalOrGone<ThreadNameState>::Get(); }

// The byte length of the first max_chars UTF-8 characters of text.
size_t Utf8Prefix(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return i;
      ++chars;
    }
  }
  return text.size();
}

}  // namespace

namespace debug_log_detail {
void AppendThreadLinePart(std::string& out) {
  if (ThreadNameState* s = ThreadState()) {
    s->Refresh();
    out += s->line_part;
  } else {
    const std::string id_text = ThreadIdText();
    AppendLinePart(out, id_text, UnnamedLogName(id_text));
  }
}
}  // namespace debug_log_detail

void SetCurrentThreadName(std::string_view name, TVqThreadNameFlags flags) noexcept {
  try {
    ThreadNameState* s = ThreadState();
    if (!s) return;
    s->named = true;
    s->name.assign(name.substr(0, Utf8Prefix(name, kMaxNameCharacters)));
    s->stale = true;
    if (!(flags & (1u << tnDontDebugPrintName))) DebugPrint("New thread started");
    const bool force = flags & (1u << tnForceSendNameToDebugger);
    const bool skip = flags & (1u << tnDontSendNameToDebugger);
    // The kernel name costs nothing and helps every tool, so it is set whether or not a
    // debugger is attached.
    if (force || !skip) platform::SetOsThreadName(name);
  } catch (...) {
  }
}

std::string GetCurrentThreadName() {
  ThreadNameState* s = ThreadState();
  if (!s) return UnnamedLogName(ThreadIdText());
  s->Refresh();
  return s->log_name;
}

uint32_t GetCurrentThreadID() noexcept { return platform::CurrentThreadId(); }

bool IsDebugging() noexcept { return platform::IsDebuggerAttached(); }

}  // namespace vq
