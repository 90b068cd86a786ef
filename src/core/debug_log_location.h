// The call site a log tag names. std::source_location where the standard library offers it;
// otherwise (clang 14 with libstdc++, used by the fuzz build) the compiler's builtins, which
// give the bare routine name instead of the qualified one.
#pragma once

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace vq {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* function = __builtin_FUNCTION(),
                                          const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation loc;
    loc.function_ = function;
    loc.file_ = file;
    loc.line_ = line;
    return loc;
  }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* function_ = "";
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

}  // namespace vq
