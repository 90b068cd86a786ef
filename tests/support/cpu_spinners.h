// Two threads spinning on one CPU of those this process may use (each waits for the other about
// half of the time, however busy the machine is) and one thread asleep in a wait: what the
// looks at the kernel's run-queue figures are tested against.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vq::testing {

// The monotonic microsecond count the looks take.
inline int64_t SteadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class OneCpuSpinners {
 public:
  OneCpuSpinners() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &mine)) ++cpu;
    for (size_t i = 0; i < spinning_.size(); ++i) {
      spinners_.emplace_back([this, cpu, i] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        spinning_[i] = static_cast<pid_t>(gettid());
        ++started_;
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
    blocked_ = std::thread([this] {
      blocked_tid_ = static_cast<uint32_t>(gettid());
      std::unique_lock<std::mutex> g(mutex_);
      wake_.wait(g, [this] { return done_; });
    });
  }
  ~OneCpuSpinners() { Stop(); }

  // True once both spin and the sleeper's ID is known (it may not be asleep yet).
  bool Started() const { return started_.load() == 2 && blocked_tid_.load() != 0; }
  // Read once Started().
  const std::vector<pid_t>& Spinning() const { return spinning_; }
  const std::atomic<uint32_t>& BlockedTid() const { return blocked_tid_; }
  pid_t Blocked() const { return static_cast<pid_t>(blocked_tid_.load()); }

  // Ends every thread and joins it; the IDs then name threads that are gone.
  void Stop() {
    stop_ = true;
    for (std::thread& t : spinners_) {
      if (t.joinable()) t.join();
    }
    {
      std::lock_guard<std::mutex> g(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (blocked_.joinable()) blocked_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::vector<pid_t> spinning_ = std::vector<pid_t>(2);
  std::vector<std::thread> spinners_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<uint32_t> blocked_tid_{0};
  std::thread blocked_;
};

}  // namespace vq::testing
