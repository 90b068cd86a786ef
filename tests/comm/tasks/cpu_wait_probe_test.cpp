// The probe the link poller asks before it adds a thread: threads that block do not wait for a
// CPU, threads that share one CPU do, and a thread that is gone is no reason to hold back.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/tasks/cpu_wait_probe.h"
#include "support/cpu_spinners.h"
#include "support/eventually.h"

namespace vq {
namespace {

// Looks every few milliseconds, as the poller's watch does, until the probe answers `want`.
bool ProbeAnswers(TVqCpuWaitProbe& probe, const std::vector<pid_t>& tids, bool want,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return testing::Eventually(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return probe.WaitForCpu(tids, testing::SteadyNowUs()) == want;
      },
      limit);
}

TEST(CpuWaitProbe, ThreadsSharingOneCpuWaitForItAndABlockedOneDoesNot) {
  testing::OneCpuSpinners threads;
  ASSERT_TRUE(testing::Eventually([&] { return threads.Started(); }));
  const std::vector<pid_t> spinning = threads.Spinning();

  TVqCpuWaitProbe probe;
  EXPECT_TRUE(ProbeAnswers(probe, spinning, true)) << "two threads on one CPU";
  // One blocked thread among them: a stint that blocks is what another thread helps with.
  std::vector<pid_t> mixed = spinning;
  mixed.push_back(threads.Blocked());
  // The blocked thread sleeps in its wait within moments; until then it may read as runnable.
  ASSERT_TRUE(ProbeAnswers(probe, mixed, false));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(probe.WaitForCpu(mixed, testing::SteadyNowUs())) << "look " << i;
  }
  threads.Stop();
  // Threads that are gone: nothing to read, no reason to hold back.
  EXPECT_FALSE(probe.WaitForCpu(spinning, testing::SteadyNowUs()));
  EXPECT_FALSE(probe.WaitForCpu({}, testing::SteadyNowUs()));
}

}  // namespace
}  // namespace vq
