/*
 * Writes one line to the debug log, then to standard error.
 */
#include "gateway/gateway_notice.h"

#include <cstdio>

#include "core/debug_log.h"

namespace vq {

void TellOperator(std::string_view line) noexcept {
  DebugPrint(line);
  // A string_view need not end in a null, hence the explicit length.
  std::fprintf(stderr, "gateway: %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

}  // namespace vq
