/*
 * Keeps one counter per thread, so that nested scopes add up.
 */
#include "core/threads/running_work_wait.h"

namespace vq {

std::atomic<int>& TVqRunningWorkWait::ThreadMark() noexcept {
  thread_local std::atomic<int> mark{0};
  return mark;
}

}  // namespace vq
