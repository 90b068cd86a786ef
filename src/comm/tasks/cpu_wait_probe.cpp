/*
 * Delegates the CPU check to look_, which keeps earlier figures.
 */
#include "comm/tasks/cpu_wait_probe.h"

namespace vq {

bool TVqCpuWaitProbe::WaitForCpu(const std::vector<pid_t>& tids, int64_t now_us) {
  // Passing the full count asks that every thread be runnable.
  return look_.CpusShort(tids, tids.size(), now_us);
}

}  // namespace vq
