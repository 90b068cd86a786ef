// Outside text on its way into a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vq {

// At most max_bytes of outside text (a peer's login name, say) for a log line: cut at a
// character boundary and marked with "..." and the whole length when cut, so a hostile
// megabyte costs the log a few dozen bytes. Control characters are escaped by the log line
// itself (core/debug_log.h).
std::string LogTextPrefix(std::string_view text, size_t max_bytes = 32);

}  // namespace vq
