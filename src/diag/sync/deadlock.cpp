/*
 * Keeps a list of live locks per lock kind and, on each polling pass, writes a dump for locks held
 * longer than a threshold. The locks add and remove themselves; Poll walks one list under its
 * mutex, compares each held time with the threshold and calls the notify function, which saves the
 * lock's document through VqDataDump. A pass then queues its own successor, so polling goes on by
 * itself once started, as long as the interval is above 0.
 */
#include "diag/sync/deadlock.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "core/debug_log.h"
#include "core/threads/delayed_process_thread.h"
#include "data/vq_data.h"
#include "diag/dump/exception_dump.h"
#include "diag/sync/mrew_synchronizer.h"
#include "diag/sync/vq_critical_section.h"

namespace vq {
namespace {

// One registry per lock kind: (lock, 1 while reported as dead-locked). Made on first use and
// kept to the end of the process, so late unregistrations at exit stay safe.
template <class Lock>
struct Registry {
  // Poll holds this for its whole walk, so a lock that unregisters in its destructor cannot vanish
  // while its pointer is in use.
  std::mutex Mutex;
  std::vector<std::pair<Lock*, int>> Entries;
};

template <class Lock>
Registry<Lock>& TheRegistry() {
  static auto* registry = new Registry<Lock>;  // a function-local static: first uses may race safely
  return *registry;
}

template <class Lock>
void Add(Lock* lock) {
  auto& r = TheRegistry<Lock>();
  std::lock_guard<std::mutex> guard(r.Mutex);
  r.Entries.emplace_back(lock, 0);
}

template <class Lock>
void Remove(Lock* lock) {
  auto& r = TheRegistry<Lock>();
  std::lock_guard<std::mutex> guard(r.Mutex);
  // Takes out the first match only; a lock that is not listed changes nothing.
  for (auto it = r.Entries.begin(); it != r.Entries.end(); ++it) {
    if (it->first == lock) {
      r.Entries.erase(it);
      return;
    }
  }
}

template <class Lock>
int Count() {
  auto& r = TheRegistry<Lock>();
  std::lock_guard<std::mutex> guard(r.Mutex);
  return static_cast<int>(r.Entries.size());
}

std::atomic<uint32_t> g_interval{0};
std::atomic<double> g_threshold{0.0};

// The generator is per thread and so needs no mutex. The number is written in hex without padding:
// "CS-DL_" with 255 gives "CS-DL_ff".
std::string DumpName(const char* prefix) {
  static thread_local std::mt19937 random{std::random_device{}()};
  char name[48];
  std::snprintf(name, sizeof name, "%s%x", prefix,
                static_cast<unsigned>(std::uniform_int_distribution<int>(0, 2147483646)(random)));
  return name;
}

template <class Lock>
void Poll(void (*notify)(Lock*), void (*self)()) {
  auto& r = TheRegistry<Lock>();
  const double threshold = g_threshold.load();
  {
    std::lock_guard<std::mutex> guard(r.Mutex);
    for (auto& [lock, flag] : r.Entries) {
      // Caught per lock, so one that fails does not keep the rest from being checked.
      try {
        const double held = lock->LockTimeInSec();
        if (flag == 0 && held > threshold) {
          // Set before notify, so a dump that throws is not tried again at every pass. With a
          // threshold of 5 s, passes that see 6, 9 and 0 s dump, stay quiet and re-arm.
          flag = 1;
          notify(lock);
        } else if (flag == 1 && held < threshold) {
          flag = 0;
        }
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
  }
  const uint32_t interval = g_interval.load();
  // Read after the walk, so an interval set to 0 meanwhile ends the chain here.
  if (interval > 0) {
    if (TVqDelayedProcessThread* thread = DelayedProcessThread()) thread->AddStaticProc(interval, self, nullptr, true);
  }
}

}  // namespace

void RegisterCriticalSection(TVqCriticalSection* ALock) { Add(ALock); }
void UnregisterCriticalSection(TVqCriticalSection* ALock) { Remove(ALock); }
void RegisterMREWSynchronizer(TVqMREWSynchronizer* ALock) { Add(ALock); }
void UnregisterMREWSynchronizer(TVqMREWSynchronizer* ALock) { Remove(ALock); }
int RegisteredCriticalSectionCount() { return Count<TVqCriticalSection>(); }
int RegisteredMREWSynchronizerCount() { return Count<TVqMREWSynchronizer>(); }

// The two values are stored one after the other, so a running pass may still use the old threshold
// with the new interval.
void SetDeadLockDetection(uint32_t AIntervalInMSec, double AThresholdInSec) {
  g_interval.store(AIntervalInMSec);
  g_threshold.store(AThresholdInSec);
}

// Hands over its own address, which is what Poll schedules and StopDeadLockDetection later
// removes.
void DeadLockPollCSList() { Poll<TVqCriticalSection>(&NotifyCSDeadLock, &DeadLockPollCSList); }
void DeadLockPollMREWList() { Poll<TVqMREWSynchronizer>(&NotifyMREWDeadLock, &DeadLockPollMREWList); }

void NotifyCSDeadLock(TVqCriticalSection* ALock) { VqDataDump(ALock->SaveToVqData(), DumpName("CS-DL_")); }
void NotifyMREWDeadLock(TVqMREWSynchronizer* ALock) { VqDataDump(ALock->SaveToVqData(), DumpName("MREW-DL_")); }

void StopDeadLockDetection() {
  if (TVqDelayedProcessThread* thread = DelayedProcessThread()) {
    thread->RemoveStaticProcs(&DeadLockPollCSList);
    thread->RemoveStaticProcs(&DeadLockPollMREWList);
  }
}

}  // namespace vq
