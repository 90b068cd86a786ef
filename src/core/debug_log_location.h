// The call site a log tag names.
#pragma once

#include <source_location>

namespace vq {

using SourceLocation = std::source_location;

}  // namespace vq
