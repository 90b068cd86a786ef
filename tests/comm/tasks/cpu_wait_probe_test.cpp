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
#include "support/eventually.h"

namespace vq {
namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Looks every few milliseconds, as the poller's watch does, until the probe answers `want`.
bool ProbeAnswers(TVqCpuWaitProbe& probe, const std::vector<pid_t>& tids, bool want,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return testing::Eventually(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return probe.WaitForCpu(tids, NowUs()) == want;
      },
      limit);
}

TEST(CpuWaitProbe, ThreadsSharingOneCpuWaitForItAndABlockedOneDoesNot) {
  // Two spinning threads on one CPU of those this process may use: each waits for the other
  // about half of the time, however busy the machine is.
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<pid_t> spinning(2);
  std::vector<std::thread> spinners;
  for (int i = 0; i < 2; ++i) {
    spinners.emplace_back([&, i] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      spinning[size_t(i)] = static_cast<pid_t>(gettid());
      ++started;
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::atomic<pid_t> blocked_tid{0};
  std::thread blocked([&] {
    blocked_tid = static_cast<pid_t>(gettid());
    std::unique_lock<std::mutex> g(mutex);
    wake.wait(g, [&] { return done; });
  });
  ASSERT_TRUE(testing::Eventually([&] { return started.load() == 2 && blocked_tid.load() != 0; }));

  TVqCpuWaitProbe probe;
  EXPECT_TRUE(ProbeAnswers(probe, spinning, true)) << "two threads on one CPU";
  // One blocked thread among them: a stint that blocks is what another thread helps with.
  std::vector<pid_t> mixed = spinning;
  mixed.push_back(blocked_tid.load());
  // The blocked thread sleeps in its wait within moments; until then it may read as runnable.
  ASSERT_TRUE(ProbeAnswers(probe, mixed, false));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(probe.WaitForCpu(mixed, NowUs())) << "look " << i;
  }
  stop = true;
  for (auto& t : spinners) t.join();
  {
    std::lock_guard<std::mutex> g(mutex);
    done = true;
  }
  wake.notify_all();
  blocked.join();
  // Threads that are gone: nothing to read, no reason to hold back.
  EXPECT_FALSE(probe.WaitForCpu(spinning, NowUs()));
  EXPECT_FALSE(probe.WaitForCpu({}, NowUs()));
}

}  // namespace
}  // namespace vq
