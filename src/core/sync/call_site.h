// Call-site names for lock diagnostics, resolved cheaply: a lock operation records the return
// address of its caller, and the routine's name is looked up once per address and cached for
// the life of the process, so the statistics path costs a hash look-up instead of a symbol
// search per operation.
#pragma once

#include <memory>

#include "core/debug_log_stack.h"

namespace vq {

using TVqCallStackPtr = std::shared_ptr<const TVqCallStackLocationInfoArray>;

// A one-entry call stack naming the routine that contains code_address (empty stack for
// null). Thread-safe; the same address always gives the same shared array.
TVqCallStackPtr CallSiteStack(const void* code_address);

// The full stack of the calling thread, skipping ignore_levels frames above the caller (used
// by the logging locks, which are slow by design).
TVqCallStackPtr FullCallStack(int ignore_levels);

// An empty stack (shared).
TVqCallStackPtr EmptyCallStack();

}  // namespace vq
