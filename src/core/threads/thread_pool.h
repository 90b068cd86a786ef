// The process-wide thread pool and limited pools.
//
// TVqThreadPool runs each task at once on an idle worker (the one that went idle last) or on a
// new worker; at most 33 workers stay idle. An idle worker sleeps on its own condition
// variable; one at a time may spin a few microseconds first. Unlike an unbounded pool it has a
// ceiling of live workers (SetMaxThreadCount, 1024 by default): beyond it tasks wait in a
// first-in-first-out backlog that finishing workers drain, so a flood of calls cannot create
// unbounded threads. Long-running tasks (link readers) are outside the ceiling: they get a
// worker at once.
//
// Nor does the pool grow when the CPUs are short: while at least as many workers as the
// process has CPUs run ordinary tasks, a watch thread ("TVqPoolWatch") looks every few
// milliseconds whether that many of them are runnable and wait for a CPU
// (thread_pool_cpu_look.h); while they are, a task that finds no idle worker waits in the
// backlog, since another worker would only wait for a CPU too. Workers blocked in a wait do
// not count, so while they wait (on a call, or on a task in the backlog) new workers start as
// before, and the watch starts workers for the backlog itself: tasks that wait on other tasks
// never hold each other for ever.
//
// A worker is counted and marked under the pool's lock and its thread made outside it: a start
// under it held every caller of the pool (link readers queuing their passes) for its length.
//
// TVqLimitedThreadPool runs at most its maximum of work items at once on the process-wide pool
// and keeps the rest last-in-first-out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/threads/event.h"
#include "core/threads/proc_types.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqThreadPool, Exception);
VQ_DECLARE_EXCEPTION(EVqThreadPoolShutDown, EVqThreadPool);
VQ_DECLARE_EXCEPTION(EVqThreadPoolTaskAlreadyStarted, EVqThreadPool);

class IVqThreadPoolTask;
using IVqThreadPoolTaskPtr = std::shared_ptr<IVqThreadPoolTask>;
using TVqThreadPoolTaskProc = std::function<void(const IVqThreadPoolTaskPtr&)>;


// One unit of work for the pool; runs at most once.
class IVqThreadPoolTask {
 public:
  virtual ~IVqThreadPoolTask() = default;
  // The name given at creation.
  virtual std::string GetThreadName() = 0;
  // True on the thread that runs the task's procedure, while it runs.
  virtual bool GetCurrentThreadIsTaskThread() = 0;
  // Set when the task finished or was cancelled.
  virtual IEventPtr GetFinishEvent() = 0;
  // Runs the task on the calling thread (workers call it). A second run raises
  // EVqThreadPoolTaskAlreadyStarted "ThreadPool task already started (%s)". Exceptions of the
  // procedure pass on to the caller after the finish event is set.
  virtual void Execute() = 0;
  // True when the task finished (or was cancelled) within ATimeoutInMS (0xFFFFFFFF: no limit).
  virtual bool WaitFor(uint32_t ATimeoutInMS) = 0;
  // Takes the procedure out unless it already runs: true when it will never run.
  virtual bool Cancel() = 0;
  // True when Execute began within ATimeoutInMS.
  virtual bool WaitForStart(uint32_t ATimeoutInMS) = 0;
};

enum class TVqThreadPoolWaitResult : uint8_t { wrSignaled = 0, wrTimeout = 1, wrAbandoned = 2, wrError = 3 };

// A named pool reached through the interface. All operations are thread-safe.
class IVqThreadPool {
 public:
  virtual ~IVqThreadPool() = default;
  // Runs AWorkItem under the thread name "WT-" + AThreadName when a slot is free, otherwise
  // keeps it (the last kept runs first). After Shutdown raises EVqThreadPoolShutDown.
  virtual void QueueWorkItem(TProc AWorkItem, const std::string& AThreadName) = 0;
  // Accepts no more items; with AWaitForTasks waits until every running and pending item ran.
  virtual void Shutdown(bool AWaitForTasks) = 0;
  // Waits until nothing runs or is pending.
  virtual TVqThreadPoolWaitResult WaitFor(uint32_t ATimeout) = 0;
};
using IVqThreadPoolPtr = std::shared_ptr<IVqThreadPool>;

// The process-wide pool. Its operations are static; the instance lives from the first use to
// Finalize (the runtime's end).
class TVqThreadPool {
 public:
  static IVqThreadPoolTaskPtr CreateTask(TProc AProc, const std::string& AThreadName);
  static IVqThreadPoolTaskPtr CreateTask(TVqThreadPoolTaskProc AProc, const std::string& AThreadName);
  // Hands the task to a worker (or the backlog at the ceiling). On any failure cancels the
  // task and raises: EVqThreadPoolShutDown after Finalize, EThread when no thread can be made.
  static void QueueTask(const IVqThreadPoolTaskPtr& ATask);
  // As QueueTask for a task that lives as long as something outside the process decides (a
  // link's reader): it always gets a worker at once and is not counted against the ceiling,
  // so many long-lived tasks can neither wait behind each other nor starve short work. Their
  // number must be bounded by the caller's own resource (links).
  static void QueueLongRunningTask(const IVqThreadPoolTaskPtr& ATask);
  // CreateTask, then QueueTask.
  static void QueueWorkItem(TProc AProc, const std::string& AThreadName);

  // The ceiling of live workers (at least 1). Thread-safe; takes effect for later queuing.
  static void SetMaxThreadCount(int32_t AMaxThreadCount);
  static int32_t GetMaxThreadCount();
  // Live workers, idle workers and tasks waiting in the backlog (for diagnostics and tests).
  static int32_t GetThreadCount();
  static int32_t GetIdleThreadCount();
  static int32_t GetBacklogCount();
  // Idle workers asleep in their wait (not spinning): they cost no CPU until work comes.
  static int32_t GetSleepingThreadCount();

  // Whether at least `enough` of the given threads (kernel IDs of workers running ordinary
  // tasks) are runnable and wait for a CPU.
  using TCpuLook = std::function<bool(const std::vector<pid_t>& tids, size_t enough)>;
  // Tests: `look` in place of the kernel's figures, and `cpus` (at least 1) in place of the
  // CPUs the process may run on; an empty look restores both. Thread-safe.
  static void SetCpuLook(TCpuLook look, int32_t cpus);
  // Whether the watch's last look found the busy workers keeping the CPUs full, so that tasks
  // that find no idle worker wait (diagnostics and tests).
  static bool GetCpusShort();
  // Whether the process lately used nearly all the CPUs it may run on (90 % of them over the
  // last 50 ms or more): then a task that has run out of work gives its worker back at once
  // rather than keep it waiting for more, since lingering workers pile up while the CPUs are
  // short (each slow item sends work to its own worker). Cheap, any thread.
  static bool GetProcessCpusFull();
  // Tests: a fixed answer for GetProcessCpusFull; nullopt reads the process's CPU time again.
  static void SetProcessCpusFull(std::optional<bool> full);
  // Tests: `hook` runs before each worker's thread is made, outside the pool's lock; it may
  // block, or raise std::system_error as a start the system refused. Empty: none.
  static void SetThreadStartHook(std::function<void()> hook);

  // Shuts the pool down: idle workers end, running tasks and the backlog finish, then this
  // returns. Later queuing raises EVqThreadPoolShutDown.
  static void Finalize();
  // Opens the pool again after Finalize (tests and restarts of the runtime).
  static void Reinitialize();
};

// Named pool with a limit on items running at once.
class TVqLimitedThreadPool final : public IVqThreadPool, public std::enable_shared_from_this<TVqLimitedThreadPool> {
 public:
  // A maximum of 0 or less becomes 1.
  static std::shared_ptr<TVqLimitedThreadPool> Create(int32_t AMaxThreadCount, const std::string& AThreadPoolName);
  // Waits until nothing runs or is pending.
  ~TVqLimitedThreadPool() override;

  void QueueWorkItem(TProc AWorkItem, const std::string& AThreadName) override;
  void Shutdown(bool AWaitForTasks) override;
  TVqThreadPoolWaitResult WaitFor(uint32_t ATimeout) override;

  const std::string& GetThreadPoolName() const { return FThreadPoolName; }
  int32_t GetActiveThreadCount();

  TVqLimitedThreadPool(int32_t AMaxThreadCount, std::string AThreadPoolName);

 private:
  struct TListItem {
    TProc WorkItem;
    std::string ThreadName;
  };
  struct State;

  std::string FThreadPoolName;
  int32_t FMaxThreadCount;
  std::shared_ptr<State> FState;  // shared with running slots
};

}  // namespace vq
