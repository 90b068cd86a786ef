// Routine tags and exception lines of the debug log.
#include <array>
#include <atomic>
#include <cassert>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/debug_log.h"
#include "core/debug_log_internal.h"
#include "core/exception.h"
#include "core/thread_local_or_gone.h"

namespace vq {
namespace {

std::atomic<ExceptionLoggedHook> g_exception_hook{nullptr};

// Clang writes GCC's "{anonymous}::" and "::<lambda()>" as "(anonymous namespace)::" and
// "::(anonymous class)", parenthesised like a parameter list; GCC's spelling is parsed below.
std::string GccSpelling(std::string_view s) {
  std::string out(s);
  for (const auto& [clang, gcc] : {std::pair<std::string_view, std::string_view>{"(anonymous namespace)", "{anonymous}"},
                                   {"(anonymous class)", "<lambda>"}}) {
    // The search resumes behind the inserted text, so a replacement is not scanned again.
    for (size_t at = out.find(clang); at != std::string::npos; at = out.find(clang, at + gcc.size())) {
      out.replace(at, clang.size(), gcc);
    }
  }
  return out;
}

// "vq::TVqFoo::Bar" out of a compiler's function signature such as
// "const std::string& vq::TVqFoo::Bar(int) const [with T = int]".
std::string ParseProcName(std::string_view signature) {
  const std::string spelled = GccSpelling(signature);
  std::string_view s = spelled;
  // GCC's template argument list is cut first, so its spaces and parentheses cannot be taken for
  // part of the signature.
  if (const size_t with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  size_t start = 0;
  size_t i = 0;
  int angle = 0;
  // start moves behind each space outside angle brackets, so it rests on the qualified name when
  // the first '(' outside them stops the scan. In "void vq::Foo::Bar(int)" start is 5 and i is 17,
  // which gives the twelve characters "vq::Foo::Bar".
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // An operator's own symbols must not count as brackets or as the parameter list. The test on
    // the preceding character keeps a name that merely ends in "operator" from matching.
    if (c == 'o' && s.compare(i, 8, "operator") == 0 &&
        (i == 0 || !(std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_'))) {
      i += 8;
      if (s.compare(i, 2, "()") == 0) {
        // Leaves i on the ')' of "operator()", so the loop's own step reaches the real parameter
        // list.
        i += 1;
        continue;
      }
      while (i < s.size() && std::strchr("<>=!+-*/%^&|~[],", s[i]) != nullptr) ++i;
      --i;
      continue;
    }
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (angle == 0 && c == ' ') start = i + 1;
    else if (angle == 0 && c == '(') break;
  }
  std::string name(s.substr(start, i - start));
  // A lambda or local class: "Bar()::<lambda()>" continues after the routine's parameters.
  int paren = 0;
  // Runs from the '(' that ended the scan to its matching ')', nested ones included. Without a '('
  // i is already at the end, and the search for a tail is skipped too.
  for (; i < s.size(); ++i) {
    if (s[i] == '(') ++paren;
    else if (s[i] == ')' && --paren == 0) break;
  }
  if (i < s.size()) {
    const size_t more = s.find("::", i);
    if (more != std::string_view::npos) {
      const std::string_view tail = s.substr(more + 2);
      name += "::";
      // A lambda's own parameters are dropped: "void vq::Foo::Bar(int)::<lambda(int)>" ends as
      // "Foo::Bar::<lambda>" once the prefix is gone.
      name += tail.substr(0, 7) == "<lambda" ? std::string_view("<lambda>") : tail;
    }
  }
  // The order matters: "vq::{anonymous}::Helper" loses "vq::" first, which brings "{anonymous}::"
  // to the front for the next round.
  for (std::string_view prefix : {"vq::", "{anonymous}::", "(anonymous namespace)::"}) {
    while (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
  }
  return name;
}

std::string ProcNameOrUnknown(const char* function_name) {
  std::string name = ParseProcName(function_name ? function_name : "");
  return name.empty() ? std::string("Unknown proc location") : name;
}

// Names by the address of the compiler's function-name string, which is unique per routine.
struct ProcNameEntry {
  const char* key = nullptr;
  std::string name;
};
using ProcNameTable = std::array<ProcNameEntry, 256>;

std::string CachedProcName(const char* function_name) {
  ProcNameTable* table = TVqThreadLocalOrGone<ProcNameTable>::Get();
  if (!table) return ProcNameOrUnknown(function_name);  // the thread is ending
  // The table belongs to this thread, so no lock is needed. Addresses that map to one slot evict
  // each other and are parsed again: 0x1000 and 0x1800 both give slot 0, while 0x1008 gives slot
  // 1.
  ProcNameEntry& e = (*table)[(reinterpret_cast<uintptr_t>(function_name) >> 3) & 255];
  if (e.key != function_name) {
    // Name before key: if the parse throws, the old key still stands beside its old name, so a
    // slot does not pair a key with another routine's text.
    e.name = ProcNameOrUnknown(function_name);
    e.key = function_name;
  }
  return e.name;
}

// Exception lines are the ones wanted after a crash: they go to the file at once.
void CallHook(const std::exception& e) noexcept {
  FlushDebugLog();
  try {
    if (ExceptionLoggedHook hook = g_exception_hook.load(std::memory_order_acquire)) hook(e);
  } catch (...) {
  }
}

// Runs fn with the exception being handled (nullptr for one that is no std::exception).
template <typename Fn>
void WithCurrentException(Fn fn) noexcept {
  try {
    std::exception_ptr current = std::current_exception();
    if (!current) {
      fn(nullptr);
      return;
    }
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      fn(&e);
    } catch (...) {
      // Still inside a handler, so MsgOf(nullptr) finds the exception through
      // std::current_exception() and reports it as unknown. With no exception at all, as in the
      // branch above, the message is empty.
      fn(nullptr);
    }
  } catch (...) {
  }
}

std::string MsgOf(const std::exception* e) {
  return e ? vq::ExceptionMsg(*e) : std::string(vq::ExceptionMsg());
}

// Callers build line inside WithCurrentException, which swallows a failure there. Without a
// std::exception there is nothing to hand to the hook, but the line is flushed all the same.
void PrintAndHook(const std::string& line, const std::exception* e) noexcept {
  DebugPrint(line);
  if (e) {
    CallHook(*e);
  } else {
    FlushDebugLog();
  }
}

}  // namespace

std::string ProcName(const SourceLocation& loc) { return CachedProcName(loc.function_name()); }

// Gives for instance "TVqFoo::Bar(ln=42)". The line number is added after the lookup, because the
// cache keys on the routine alone.
std::string ProcNameLn(const SourceLocation& loc) {
  return CachedProcName(loc.function_name()) + "(ln=" + std::to_string(loc.line()) + ")";
}

// Keeps what follows the last '.' or "::", whichever comes later. In "Unit.Foo::Bar" the dot gives
// cut 5 and the colons give 10, so the result is "Bar"; "A::B.C" gives "C". A name with neither is
// returned whole, and one ending in a separator gives an empty string.
std::string ExtractCallProcName(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t colons = name.rfind("::");
  size_t cut = std::string_view::npos;
  if (dot != std::string_view::npos) cut = dot + 1;
  if (colons != std::string_view::npos && (cut == std::string_view::npos || colons + 2 > cut)) {
    cut = colons + 2;
  }
  return std::string(cut == std::string_view::npos ? name : name.substr(cut));
}

// Building the text may throw, and an exception leaving a noexcept routine would end the program,
// so the tag routines drop the line instead.
void DebugPrintProc(SourceLocation loc) noexcept {
  try {
    DebugPrint(CachedProcName(loc.function_name()));
  } catch (...) {
  }
}

void DebugPrintProcBegin(SourceLocation loc) noexcept {
  try {
    DebugPrint(CachedProcName(loc.function_name()) + ": BEGIN");
  } catch (...) {
  }
}

void DebugPrintProcEnd(SourceLocation loc) noexcept {
  try {
    DebugPrint(CachedProcName(loc.function_name()) + ": END");
  } catch (...) {
  }
}

void DebugPrintProcMsg(std::string_view msg, SourceLocation loc) noexcept {
  try {
    std::string line = CachedProcName(loc.function_name());
    line += ": ";
    line += msg;
    DebugPrint(line);
  } catch (...) {
  }
}

void DebugPrintProcParams(std::initializer_list<std::string_view> params,
                          SourceLocation loc) noexcept {
  assert(params.size() > 0 && "DebugPrintProcParams needs at least one parameter");
  try {
    std::string line = CachedProcName(loc.function_name());
    line += '(';
    bool first = true;
    for (std::string_view p : params) {
      if (!first) line += ", ";
      line += p;
      first = false;
    }
    line += ')';
    DebugPrint(line);
  } catch (...) {
  }
}

// loc comes first and has no default because no parameter can follow the ellipsis; format must
// stay the last named one for va_start.
void DebugPrintProcMsgFmtAt(const SourceLocation& loc, const char* format, ...) noexcept {
  try {
    va_list args;
    va_start(args, format);
    std::string text = debug_log_detail::FormatV(format, args);
    va_end(args);
    DebugPrint(CachedProcName(loc.function_name()) + ": " + text);
  } catch (...) {
  }
}

// ---- Exception lines -----------------------------------------------------------------------

std::string ExceptionMsg() {
  std::string result;
  try {
    std::exception_ptr current = std::current_exception();
    if (!current) return result;
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      result = vq::ExceptionMsg(e);
    } catch (...) {
      result = "Exception: unknown exception";
    }
  } catch (...) {
  }
  return result;
}

void SetExceptionLoggedHook(ExceptionLoggedHook hook) noexcept { g_exception_hook.store(hook); }

void DebugPrintException(const std::exception& e) noexcept {
  try {
    DebugPrint(vq::ExceptionMsg(e));
  } catch (...) {
  }
  // Outside the try, so the flush and the hook still happen when the line could not be built.
  CallHook(e);
}

void DebugPrintException() noexcept {
  WithCurrentException([](const std::exception* e) { PrintAndHook(MsgOf(e), e); });
}

// msg is joined to the exception text as it stands, so any separator has to be part of it: "Load:
// " gives "Load: EReadError: Stream read error".
void DebugPrintException(std::string_view msg, const std::exception& e) noexcept {
  try {
    std::string line(msg);
    line += vq::ExceptionMsg(e);
    DebugPrint(line);
  } catch (...) {
  }
  CallHook(e);
}

void DebugPrintExceptionFmt(const std::exception& e, const char* format, ...) noexcept {
  try {
    va_list args;
    va_start(args, format);
    std::string line = debug_log_detail::FormatV(format, args);
    va_end(args);
    DebugPrint(line + vq::ExceptionMsg(e));
  } catch (...) {
  }
  CallHook(e);
}

void DebugPrintProcException(const std::exception& e, SourceLocation loc) noexcept {
  try {
    DebugPrint("Error in " + CachedProcName(loc.function_name()) + ": " + vq::ExceptionMsg(e));
  } catch (...) {
  }
  CallHook(e);
}

void DebugPrintProcException(SourceLocation loc) noexcept {
  WithCurrentException([&](const std::exception* e) {
    PrintAndHook("Error in " + CachedProcName(loc.function_name()) + ": " + MsgOf(e), e);
  });
}

void DebugPrintProcException(std::string_view msg, SourceLocation loc) noexcept {
  WithCurrentException([&](const std::exception* e) {
    PrintAndHook(std::string(msg) + ": Error in " + CachedProcName(loc.function_name()) + ": " +
                     MsgOf(e),
                 e);
  });
}

void DebugPrintProcLnException(const std::exception& e, SourceLocation loc) noexcept {
  try {
    DebugPrint("Error in " + ProcNameLn(loc) + ": " + vq::ExceptionMsg(e));
  } catch (...) {
  }
  CallHook(e);
}

void DebugPrintProcLnException(SourceLocation loc) noexcept {
  WithCurrentException(
      [&](const std::exception* e) { PrintAndHook("Error in " + ProcNameLn(loc) + ": " + MsgOf(e), e); });
}

void DebugPrintProcLnExceptionFmtAt(const SourceLocation& loc, const char* format, ...) noexcept {
  // Formatted ahead of the exception lookup and under its own try: if that fails, text stays empty
  // and the line is still written, beginning with ": Error in".
  std::string text;
  try {
    va_list args;
    va_start(args, format);
    text = debug_log_detail::FormatV(format, args);
    va_end(args);
  } catch (...) {
  }
  WithCurrentException([&](const std::exception* e) {
    PrintAndHook(text + ": Error in " + ProcNameLn(loc) + ": " + MsgOf(e), e);
  });
}

}  // namespace vq
