#include "core/threads/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/adaptive_spin.h"
#include "core/rate_limited_line.h"
#include "core/threads/clock_wait.h"
#include "core/threads/process_cpu_meter.h"
#include "core/threads/thread_pool_cpu_look.h"
#include "platform/os_thread.h"
#include "platform/process.h"

namespace vq {

namespace {

constexpr size_t kMaxIdleWorkers = 33;
// The longest a just-idle worker spins before it sleeps, and the longest recent idle spell of
// the pool's workers for which it still spins at all.
constexpr std::chrono::microseconds kIdleSpinCeiling{20};
// A worker idle this long takes its idle name in the system too (ps, top, debuggers).
constexpr std::chrono::milliseconds kIdleRenameAfter{1000};
constexpr int32_t kDefaultMaxThreads = 1024;
// How often the watch looks whether the busy workers keep the CPUs full, while tasks find no
// idle worker or wait in the backlog; and the most busy workers a look reads.
constexpr std::chrono::milliseconds kCpuLookEvery{5};
constexpr size_t kMostLooked = 64;
// The line that says tasks waited because the CPUs were short, at most once a minute.
constexpr uint64_t kCpuShortLineMs = 60000;

// The process lately used nearly all the CPUs it may run on: its CPU time over a window of at
// least kCpuUseWindowUs; a window that spans a quiet while (kCpuUseStaleUs) says nothing about
// now: not full.
constexpr int64_t kCpuUseWindowUs = 50000;
constexpr int64_t kCpuUseStaleUs = 1000000;
constexpr double kCpuUseFullShare = 0.9;

// ---- Task ----

class TVqThreadPoolTask final : public IVqThreadPoolTask, public std::enable_shared_from_this<TVqThreadPoolTask> {
 public:
  TVqThreadPoolTask(TVqThreadPoolTaskProc proc, std::string name)
      : FProc(std::move(proc)), FThreadName(std::move(name)) {}

  std::string GetThreadName() override { return FThreadName; }
  bool GetCurrentThreadIsTaskThread() override {
    return FThreadID.load(std::memory_order_acquire) == platform::CurrentThreadId();
  }
  IEventPtr GetFinishEvent() override { return FFinishEvent; }

  void Execute() override {
    if (FStartEvent->WaitFor(0) == TWaitResult::wrSignaled) {
      throw EVqThreadPoolTaskAlreadyStarted("ThreadPool task already started (" + FThreadName + ")");
    }
    struct Finish {
      TVqThreadPoolTask* t;
      ~Finish() {
        t->FThreadID.store(0, std::memory_order_release);
        t->FFinishEvent->SetEvent();
      }
    } finish{this};
    FThreadID.store(platform::CurrentThreadId(), std::memory_order_release);
    FStartEvent->SetEvent();
    SetCurrentThreadName(FThreadName.empty() ? std::string("WT-Thread") : "WT-" + FThreadName,
                         ThreadNameFlags({tnDontDebugPrintName}));
    TVqThreadPoolTaskProc proc = TakeProc();
    if (proc) proc(shared_from_this());
  }

  bool WaitFor(uint32_t ATimeoutInMS) override { return FFinishEvent->WaitFor(ATimeoutInMS) == TWaitResult::wrSignaled; }
  bool WaitForStart(uint32_t ATimeoutInMS) override {
    return FStartEvent->WaitFor(ATimeoutInMS) == TWaitResult::wrSignaled;
  }

  bool Cancel() override {
    TVqThreadPoolTaskProc proc = TakeProc();
    if (!proc) return false;
    // Whoever waits for the finish must find everything the procedure held already released.
    proc = nullptr;
    FFinishEvent->SetEvent();
    return true;
  }

 private:
  TVqThreadPoolTaskProc TakeProc() {
    std::lock_guard<std::mutex> guard(FProcLock);
    return std::exchange(FProc, nullptr);
  }

  std::mutex FProcLock;
  TVqThreadPoolTaskProc FProc;
  const std::string FThreadName;
  IEventPtr FStartEvent = CreateEvent(true, false);
  IEventPtr FFinishEvent = CreateEvent(true, false);
  std::atomic<uint32_t> FThreadID{0};
};

// ---- Pool ----

class Pool;

// One worker thread; it frees its record when it ends, and its thread is joined by the next
// worker that ends or by Finalize.
struct Worker {
  std::mutex mutex;
  std::condition_variable cv;
  IVqThreadPoolTaskPtr task;      // handed over under `mutex`
  bool long_running = false;      // the task handed over is exempt from the ceiling
  std::atomic<pid_t> tid{0};      // the kernel's ID, once the thread runs
  // Under the pool's lock: where the worker is in the pool's list of workers busy with
  // ordinary tasks, kNotBusy when it is idle or runs a long-running one.
  static constexpr size_t kNotBusy = SIZE_MAX;
  size_t busy_at = kNotBusy;
  std::atomic<bool> signalled{false};  // written under `mutex`; also read while spinning
  bool terminated = false;

  void Hand(IVqThreadPoolTaskPtr t, bool exempt) {
    std::lock_guard<std::mutex> guard(mutex);
    task = std::move(t);
    long_running = exempt;
    signalled.store(true, std::memory_order_release);
    // Under the lock: a worker that sees the signal while spinning may run the task and end
    // (freeing this record) as soon as the lock is let go.
    cv.notify_one();
  }
  void TerminateWorker() {
    std::lock_guard<std::mutex> guard(mutex);
    terminated = true;
    signalled.store(true, std::memory_order_release);
    cv.notify_one();
  }
  // A worker that has just gone idle is likely to get the next task soon (idle workers are
  // taken last-in first-out), so a short spin can save the sleep and wake-up of a futex. It
  // pays only while tasks come quickly: the pool's adaptive spin learns how long its workers
  // have lately stayed idle and spins only while that is short, so an idle process (a gateway
  // whose phones only keep their links alive) spins nowhere. Only one worker of the pool spins
  // at a time: under load, idle workers spinning at once took the CPU from the threads that
  // had work. True when the task came.
  bool SpinBriefly(TVqSpinGate& idle_spin) const {
    return idle_spin.Spin([this] { return signalled.load(std::memory_order_acquire); });
  }
};

class Pool {
 public:
  Pool() : cpus_(static_cast<int32_t>(std::max(1u, platform::UsableCpuCount()))) {}

  void Queue(const IVqThreadPoolTaskPtr& task, bool long_running) {
    Worker* worker = nullptr;
    Worker* fresh = nullptr;
    IVqThreadPoolTaskPtr run = task;
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (shut_down_) {
        throw EVqThreadPoolShutDown("TVqThreadPool.DoQueueTask failed because ThreadPool has already shut down: Task=" +
                                    task->GetThreadName());
      }
      if (!idle_.empty()) {
        worker = idle_.back();
        idle_.pop_back();
      } else if (!long_running && live_ - long_running_ >= max_threads_) {
        backlog_.push_back(task);
        if (!ceiling_logged_) {
          ceiling_logged_ = true;
          DebugPrintFmt("TVqThreadPool: thread limit (%d) reached, tasks wait for a free worker", max_threads_);
        }
        return;
      } else if (!long_running && HoldBackLocked()) {
        backlog_.push_back(task);
        uint64_t times = 0;
        if (cpu_short_line_.Due(1, times)) {
          DebugPrintFmt("TVqThreadPool: %llu tasks since the last line waited for a worker: the busy workers are "
                        "runnable and wait for the CPUs, and another would only wait too",
                        static_cast<unsigned long long>(times));
        }
        return;
      } else {
        ++live_;  // counted before the thread exists, so Finalize cannot miss it
        fresh = new Worker();
      }
      if (long_running) {
        ++long_running_;
      } else {
        // Tasks held back for the CPUs came first: the worker takes the oldest.
        if (!backlog_.empty()) {
          backlog_.push_back(task);
          run = std::move(backlog_.front());
          backlog_.pop_front();
        }
        MarkBusyLocked(worker != nullptr ? worker : fresh);
      }
      if (fresh != nullptr) {
        fresh->task = run;
        fresh->long_running = long_running;
        fresh->signalled.store(true, std::memory_order_relaxed);
        hook = start_hook_;
      }
    }
    if (worker != nullptr) {
      worker->Hand(run, long_running);
      return;
    }
    // Counted and marked busy, the worker's thread is made outside the lock: a start takes some
    // 40 us, far more while the CPUs are short, and sub-stream passes are outside the ceiling,
    // so a burst of them held every caller of the pool for a burst of starts (136-142 threads
    // queued on the lock at a time under saturation).
    std::string error;
    if (StartCounted(fresh, hook, error)) return;
    bool taken_meanwhile = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      MarkNotBusyLocked(fresh);
      delete fresh;
      if (long_running) --long_running_;
      // The one held back that it would have run waits on, first again. The caller's own task
      // is taken out for the caller to cancel, unless a finishing worker took it meanwhile: it
      // runs then, and is queued as asked.
      if (run != task) {
        const auto own = std::find(backlog_.begin(), backlog_.end(), task);
        if (own != backlog_.end()) {
          backlog_.erase(own);
        } else {
          taken_meanwhile = true;
        }
        backlog_.push_front(std::move(run));
      }
    }
    WorkerGone(/*own_thread=*/false);
    if (!taken_meanwhile) throw EThread("Thread creation error: " + error);
  }

  void Finalize() {
    std::unique_lock<std::mutex> lock(lock_);
    shut_down_ = true;
    std::vector<Worker*> idle;
    idle.swap(idle_);
    for (Worker* w : idle) w->TerminateWorker();
    // The watch serves the backlog until the last worker is gone: workers that wait on
    // tasks held back would otherwise wait for ever.
    all_gone_.wait(lock, [this] { return live_ == 0; });
    // Every worker has left its loop; joined, none runs its thread's last steps into the exit.
    std::vector<Ended> ended;
    ended.swap(ended_);
    watch_stop_ = true;
    std::thread watch = std::move(watch_);
    watch_wake_.notify_all();
    lock.unlock();
    for (Ended& e : ended) e.thread.join();
    if (watch.joinable()) watch.join();
  }

  void Reinitialize() {
    std::lock_guard<std::mutex> guard(lock_);
    shut_down_ = false;
    watch_stop_ = false;
  }

  void SetMax(int32_t n) {
    std::lock_guard<std::mutex> guard(lock_);
    max_threads_ = n < 1 ? 1 : n;
  }
  int32_t Max() {
    std::lock_guard<std::mutex> guard(lock_);
    return max_threads_;
  }
  int32_t Live() {
    std::lock_guard<std::mutex> guard(lock_);
    return live_;
  }
  int32_t Idle() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int32_t>(idle_.size());
  }
  int32_t Backlog() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int32_t>(backlog_.size());
  }
  int32_t Sleeping() const { return sleeping_.load(std::memory_order_relaxed); }
  bool CpusShort() {
    std::lock_guard<std::mutex> guard(lock_);
    return cpu_short_;
  }
  bool ProcessCpusFull() {
    const int forced = test_cpus_full_.load(std::memory_order_relaxed);
    if (forced >= 0) return forced == 1;
    return cpu_use_.Share(cpus_.load(std::memory_order_relaxed)) >= kCpuUseFullShare;
  }
  void SetProcessCpusFull(int forced) { test_cpus_full_.store(forced, std::memory_order_relaxed); }
  void SetThreadStartHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    start_hook_ = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  }

  void SetCpuLook(TVqThreadPool::TCpuLook look, int32_t cpus) {
    std::unique_lock<std::mutex> lock(lock_);
    // A look under way may still call the one it replaces, and would set its verdict.
    look_done_.wait(lock, [this] { return !looking_; });
    cpu_look_wanted_ = false;
    test_look_ = std::move(look);
    test_cpus_ = test_look_ ? std::max(1, cpus) : 0;
    cpu_short_ = false;
  }

 private:
  // Under lock_: whether a task that finds no idle worker waits in the backlog. Only while
  // the workers busy with ordinary tasks are at least as many as the CPUs and the watch's last
  // look found that many of them runnable and waiting for a CPU: a worker blocked in a wait
  // leaves its CPU to others, so then another starts as before, and tasks that wait on tasks
  // held back cannot hold each other for ever. Asks the watch for a look.
  bool HoldBackLocked() {
    if (busy_.size() < static_cast<size_t>(CpusLocked())) return false;
    cpu_look_wanted_ = true;
    if (!watch_.joinable()) {
      try {
        watch_ = std::thread(&Pool::WatchLoop, this);
      } catch (const std::system_error& e) {
        // Without the watch nothing would serve a backlog of tasks held back: none are.
        DebugPrintFmt("TVqThreadPool: no watch of the CPUs could be started: %s", e.what());
        return false;
      }
    } else if (watch_waiting_) {
      watch_wake_.notify_one();
    }
    return cpu_short_;
  }

  int32_t CpusLocked() const { return test_cpus_ > 0 ? test_cpus_ : cpus_.load(std::memory_order_relaxed); }

  void MarkBusyLocked(Worker* w) {
    if (w->busy_at != Worker::kNotBusy) return;
    w->busy_at = busy_.size();
    busy_.push_back(w);
  }
  void MarkNotBusyLocked(Worker* w) {
    if (w->busy_at == Worker::kNotBusy) return;
    Worker* last = busy_.back();
    busy_[w->busy_at] = last;
    last->busy_at = w->busy_at;
    busy_.pop_back();
    w->busy_at = Worker::kNotBusy;
  }

  // Outside lock_: starts the thread of a worker counted in live_ (and marked busy when its
  // task is ordinary), then makes it known by its ID under lock_; a worker that ends before
  // that waits for it (WorkerGone). False, with why in `error`, when no thread can be made:
  // the worker is the caller's to free and uncount, under lock_.
  bool StartCounted(Worker* w, const std::shared_ptr<const std::function<void()>>& hook, std::string& error) {
    try {
      if (hook) (*hook)();
      auto left = std::make_shared<std::atomic<bool>>(false);
      std::thread thread(&Pool::WorkerLoop, this, w, left);
      // The ID first: the entry's braces move the thread out when the arguments are made, in
      // an order the language leaves open.
      const std::thread::id id = thread.get_id();
      {
        std::lock_guard<std::mutex> guard(lock_);
        threads_.emplace(id, Ended{std::move(thread), std::move(left)});
      }
      known_.notify_all();
      return true;
    } catch (const std::system_error& e) {
      error = e.what();
      return false;
    }
  }

  // While tasks find no idle worker, or wait in the backlog, or the busy workers keep the CPUs
  // full, looks every kCpuLookEvery whether they (still) do; when they do not, it starts
  // workers for the backlog (one a CPU a look: each look sees what the last ones did). Quiet,
  // it waits to be asked and forgets its verdict. Ends at Finalize, after the last worker.
  void WatchLoop() {
    SetCurrentThreadName("TVqPoolWatch", ThreadNameFlags({tnDontDebugPrintName}));
    TVqPoolCpuLook kernel;
    std::unique_lock<std::mutex> lock(lock_);
    while (!watch_stop_) {
      const bool still_short = cpu_short_ && busy_.size() >= static_cast<size_t>(CpusLocked());
      if (!cpu_look_wanted_ && backlog_.empty() && !still_short) {
        cpu_short_ = false;
        watch_waiting_ = true;
        watch_wake_.wait(lock, [this] { return watch_stop_ || cpu_look_wanted_ || !backlog_.empty(); });
        watch_waiting_ = false;
        continue;
      }
      cpu_look_wanted_ = false;
      const size_t cpus = static_cast<size_t>(CpusLocked());
      std::vector<pid_t> tids;
      tids.reserve(std::min(busy_.size(), kMostLooked));
      for (size_t i = 0; i < busy_.size() && tids.size() < kMostLooked; ++i) {
        const pid_t tid = busy_[i]->tid.load(std::memory_order_acquire);
        if (tid != 0) tids.push_back(tid);
      }
      TVqThreadPool::TCpuLook look = test_look_;
      looking_ = true;
      lock.unlock();
      // Outside the lock: the look reads the kernel's files, and workers take the lock on
      // their way between tasks.
      bool cpus_short = false;
      if (tids.size() >= cpus) cpus_short = look ? look(tids, cpus) : kernel.CpusShort(tids, cpus, SteadyNowUs());
      if (!look) cpus_.store(static_cast<int32_t>(std::max(1u, platform::UsableCpuCount())), std::memory_order_relaxed);
      look = nullptr;
      lock.lock();
      looking_ = false;
      look_done_.notify_all();
      cpu_short_ = cpus_short;
      if (!cpu_short_) StartForBacklog(lock, cpus);
      watch_wake_.wait_for(lock, kCpuLookEvery, [this] { return watch_stop_; });
    }
  }

  // With lock_ held (let go while the threads are made): up to `most` new workers, each with
  // the oldest task of the backlog, within the ceiling. Those whose thread could not be made
  // give their tasks back to the front, oldest first.
  void StartForBacklog(std::unique_lock<std::mutex>& lock, size_t most) {
    std::vector<Worker*> fresh;
    while (fresh.size() < most && !backlog_.empty() && live_ - long_running_ < max_threads_) {
      auto* w = new Worker();
      w->task = std::move(backlog_.front());
      backlog_.pop_front();
      w->signalled.store(true, std::memory_order_relaxed);
      ++live_;
      MarkBusyLocked(w);
      fresh.push_back(w);
    }
    if (fresh.empty()) return;
    const std::shared_ptr<const std::function<void()>> hook = start_hook_;
    lock.unlock();
    std::string error;
    size_t started = 0;
    while (started < fresh.size() && StartCounted(fresh[started], hook, error)) ++started;
    lock.lock();
    if (started == fresh.size()) return;
    for (size_t i = fresh.size(); i-- > started;) {
      Worker* w = fresh[i];
      backlog_.push_front(std::move(w->task));
      MarkNotBusyLocked(w);
      delete w;
      --live_;
    }
    if (live_ == 0) all_gone_.notify_all();
    // The watch tries again each look (5 ms) while tasks wait: one line a second says it.
    uint64_t refused = 0;
    if (start_refused_line_.Due(1, refused)) {
      DebugPrintFmt("TVqThreadPool: no worker could be started for the tasks that wait (%llu times since the last "
                    "line): %s",
                    static_cast<unsigned long long>(refused), error.c_str());
    }
  }

  void WorkerLoop(Worker* self, std::shared_ptr<std::atomic<bool>> left) {
    self->tid.store(static_cast<pid_t>(platform::CurrentThreadId()), std::memory_order_release);
    const std::string idle_name = "WT-Idle " + std::to_string(platform::CurrentThreadId());
    const TVqThreadNameFlags idle_log_flags = ThreadNameFlags({tnDontDebugPrintName, tnDontSendNameToDebugger});
    bool end = false;
    // When this worker last went idle; none before its first task.
    std::chrono::steady_clock::time_point idle_since;
    while (!end) {
      IVqThreadPoolTaskPtr task;
      bool long_running = false;
      if (!self->signalled.load(std::memory_order_acquire)) {
        // The system's name follows only once the worker stays idle (below): a worker that gets
        // its next task soon, as a live stream's reader does every frame, keeps the task's and
        // is not renamed twice a task.
        SetCurrentThreadName(idle_name, idle_log_flags);
        self->SpinBriefly(idle_spin_);
      }
      {
        std::unique_lock<std::mutex> lock(self->mutex);
        if (!self->signalled.load(std::memory_order_relaxed)) {
          sleeping_.fetch_add(1, std::memory_order_relaxed);
          const auto signalled = [self] { return self->signalled.load(std::memory_order_relaxed); };
          if (!self->cv.wait_for(lock, kIdleRenameAfter, signalled)) {
            platform::SetOsThreadName(idle_name);
            self->cv.wait(lock, signalled);
          }
          sleeping_.fetch_sub(1, std::memory_order_relaxed);
        }
        self->signalled.store(false, std::memory_order_relaxed);
        if (self->terminated) break;
        task = std::move(self->task);
        long_running = self->long_running;
      }
      if (idle_since != std::chrono::steady_clock::time_point()) {
        idle_spin_.Record(std::chrono::steady_clock::now() - idle_since);
      }
      while (task) {
        RunTask(task);
        task = nullptr;
        // A finished worker first serves the backlog, then goes idle or ends.
        std::lock_guard<std::mutex> guard(lock_);
        if (long_running) {
          --long_running_;
          long_running = false;
        }
        if (!backlog_.empty()) {
          task = std::move(backlog_.front());
          backlog_.pop_front();
          if (backlog_.empty()) ceiling_logged_ = false;
          MarkBusyLocked(self);
          continue;
        }
        MarkNotBusyLocked(self);
        if (shut_down_ || idle_.size() >= kMaxIdleWorkers) {
          end = true;
        } else {
          idle_.push_back(self);  // most recently idle is taken first
          idle_since = std::chrono::steady_clock::now();
        }
      }
    }
    delete self;
    SetCurrentThreadName("", ThreadNameFlags({tnDontDebugPrintName, tnDontSendNameToDebugger}));
    WorkerGone(/*own_thread=*/true);
    // The thread's last step with the pool: from here it only returns, so whoever joins it
    // waits for no other thread.
    left->store(true, std::memory_order_release);
  }

  static void RunTask(const IVqThreadPoolTaskPtr& task) {
    try {
      task->Execute();
    } catch (const std::exception& e) {
      DebugPrintProcLnException(e);
    } catch (...) {
      DebugPrint("TVqThreadPool worker: unknown exception");
    }
  }

  // own_thread: called by the ending worker itself, whose thread is then left to be joined.
  void WorkerGone(bool own_thread) {
    std::vector<Ended> ended;
    {
      std::unique_lock<std::mutex> guard(lock_);
      if (own_thread) {
        // Started outside the lock, the thread is made known a moment after it began; one
        // whose task was that short waits for it, so that it is joined and counted once.
        known_.wait(guard, [this] { return threads_.count(std::this_thread::get_id()) != 0; });
        // Those that ended before this one and have taken their last step are joined here,
        // this one by a worker that ends later or by Finalize. One still joining others is
        // left for later: joined now, every ending worker waited for the one before, and
        // under saturation thousands of ended workers stood in one chain of joins.
        std::vector<Ended> still;
        for (Ended& e : ended_) (e.left->load(std::memory_order_acquire) ? ended : still).push_back(std::move(e));
        ended_.swap(still);
        auto it = threads_.find(std::this_thread::get_id());
        if (it != threads_.end()) {
          ended_.push_back(std::move(it->second));
          threads_.erase(it);
        }
      }
      if (--live_ == 0) all_gone_.notify_all();
    }
    for (Ended& e : ended) e.thread.join();
  }

  std::mutex lock_;
  std::condition_variable all_gone_;
  // A worker's thread and whether it has taken its last step with the pool.
  struct Ended {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> left;
  };
  std::unordered_map<std::thread::id, Ended> threads_;  // workers in their loop
  std::vector<Ended> ended_;  // workers that have left it, not yet joined
  std::vector<Worker*> idle_;
  std::deque<IVqThreadPoolTaskPtr> backlog_;
  bool shut_down_ = false;
  bool ceiling_logged_ = false;
  int32_t live_ = 0;
  int32_t long_running_ = 0;  // workers running long-running tasks (not held to the ceiling)
  int32_t max_threads_ = kDefaultMaxThreads;
  std::vector<Worker*> busy_;       // workers running ordinary tasks (Worker::busy_at)
  std::condition_variable known_;   // a started worker's thread was made known (threads_)
  // Tests: runs before each worker's thread is made, outside the lock (SetThreadStartHook).
  std::shared_ptr<const std::function<void()>> start_hook_;
  // The watch of the CPUs and its verdict: the busy workers keep the CPUs full.
  std::thread watch_;
  std::condition_variable watch_wake_;
  bool watch_stop_ = false;
  bool watch_waiting_ = false;      // asleep until a task finds no idle worker
  bool cpu_look_wanted_ = false;
  bool cpu_short_ = false;
  bool looking_ = false;            // a look reads outside the lock
  std::condition_variable look_done_;
  TRateLimitedLine cpu_short_line_{kCpuShortLineMs};
  TRateLimitedLine start_refused_line_;  // under lock_
  std::atomic<int32_t> cpus_;       // the CPUs the process may run on, as the watch last read
  TVqThreadPool::TCpuLook test_look_;
  int32_t test_cpus_ = 0;
  TVqProcessCpuMeter cpu_use_{kCpuUseWindowUs, kCpuUseStaleUs};
  std::atomic<int> test_cpus_full_{-1};  // tests: 0 or 1 in place of the process's CPU time
  // How long workers lately stayed idle; at most one of them spins at a time.
  TVqSpinGate idle_spin_{kIdleSpinCeiling, 1};
  std::atomic<int32_t> sleeping_{0};    // idle workers blocked in their wait
};

// Never destroyed: workers and late callers may touch it during the process's exit.
Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

IVqThreadPoolTaskPtr TVqThreadPool::CreateTask(TProc AProc, const std::string& AThreadName) {
  TVqThreadPoolTaskProc wrapped;
  if (AProc) wrapped = [proc = std::move(AProc)](const IVqThreadPoolTaskPtr&) { proc(); };
  return std::make_shared<TVqThreadPoolTask>(std::move(wrapped), AThreadName);
}

IVqThreadPoolTaskPtr TVqThreadPool::CreateTask(TVqThreadPoolTaskProc AProc, const std::string& AThreadName) {
  return std::make_shared<TVqThreadPoolTask>(std::move(AProc), AThreadName);
}

void TVqThreadPool::QueueTask(const IVqThreadPoolTaskPtr& ATask) {
  try {
    ThePool().Queue(ATask, false);
  } catch (...) {
    ATask->Cancel();
    throw;
  }
}

void TVqThreadPool::QueueLongRunningTask(const IVqThreadPoolTaskPtr& ATask) {
  try {
    ThePool().Queue(ATask, true);
  } catch (...) {
    ATask->Cancel();
    throw;
  }
}

void TVqThreadPool::QueueWorkItem(TProc AProc, const std::string& AThreadName) {
  QueueTask(CreateTask(std::move(AProc), AThreadName));
}

void TVqThreadPool::SetMaxThreadCount(int32_t AMaxThreadCount) { ThePool().SetMax(AMaxThreadCount); }
int32_t TVqThreadPool::GetMaxThreadCount() { return ThePool().Max(); }
int32_t TVqThreadPool::GetThreadCount() { return ThePool().Live(); }
int32_t TVqThreadPool::GetIdleThreadCount() { return ThePool().Idle(); }
int32_t TVqThreadPool::GetBacklogCount() { return ThePool().Backlog(); }
int32_t TVqThreadPool::GetSleepingThreadCount() { return ThePool().Sleeping(); }
void TVqThreadPool::Finalize() { ThePool().Finalize(); }
void TVqThreadPool::Reinitialize() { ThePool().Reinitialize(); }
void TVqThreadPool::SetCpuLook(TCpuLook look, int32_t cpus) { ThePool().SetCpuLook(std::move(look), cpus); }
bool TVqThreadPool::GetCpusShort() { return ThePool().CpusShort(); }
bool TVqThreadPool::GetProcessCpusFull() { return ThePool().ProcessCpusFull(); }
void TVqThreadPool::SetProcessCpusFull(std::optional<bool> full) {
  ThePool().SetProcessCpusFull(full ? (*full ? 1 : 0) : -1);
}
void TVqThreadPool::SetThreadStartHook(std::function<void()> hook) { ThePool().SetThreadStartHook(std::move(hook)); }

// ---- Limited pool ----

struct TVqLimitedThreadPool::State {
  std::mutex lock;
  int32_t active = 0;
  std::vector<TListItem> pending;  // a stack: the last pushed runs first
  bool shutdown = false;
  IEventPtr finished = CreateEvent(true, true);
};

namespace {
// The limited pool whose items this worker runs now: a hand-off from the worker's loop
// (QueueWorkItem) to the pool's destructor, which must not wait for its own items when one of
// them lets the pool go.
thread_local const void* tls_serving_limited_pool = nullptr;
}

std::shared_ptr<TVqLimitedThreadPool> TVqLimitedThreadPool::Create(int32_t AMaxThreadCount,
                                                                   const std::string& AThreadPoolName) {
  return std::make_shared<TVqLimitedThreadPool>(AMaxThreadCount, AThreadPoolName);
}

TVqLimitedThreadPool::TVqLimitedThreadPool(int32_t AMaxThreadCount, std::string AThreadPoolName)
    : FThreadPoolName(std::move(AThreadPoolName)),
      FMaxThreadCount(AMaxThreadCount <= 0 ? 1 : AMaxThreadCount),
      FState(std::make_shared<State>()) {}

TVqLimitedThreadPool::~TVqLimitedThreadPool() {
  // Freed from one of its own items: the remaining items still run (they share the state), but
  // waiting for them here would wait for ourselves.
  if (tls_serving_limited_pool == FState.get()) return;
  WaitFor(threads::kInfinite);
}

void TVqLimitedThreadPool::QueueWorkItem(TProc AWorkItem, const std::string& AThreadName) {
  State& s = *FState;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.shutdown) {
    throw EVqThreadPoolShutDown("TVqLimitedThreadPool.DoQueueWorkItem failed because ThreadPool has already shut down");
  }
  s.finished->ResetEvent();
  if (s.active >= FMaxThreadCount) {
    s.pending.push_back({std::move(AWorkItem), AThreadName});
    return;
  }
  ++s.active;
  try {
    std::shared_ptr<State> state = FState;
    TVqThreadPool::QueueWorkItem(
        [state, first = std::move(AWorkItem)]() mutable {
          tls_serving_limited_pool = state.get();
          TProc current = std::move(first);
          for (;;) {
            try {
              if (current) current();
            } catch (const std::exception& e) {
              DebugPrintException(e);
            } catch (...) {
              DebugPrint("TVqLimitedThreadPool: unknown exception");
            }
            current = nullptr;
            std::string name;
            {
              std::lock_guard<std::mutex> g(state->lock);
              if (state->pending.empty()) {
                if (--state->active == 0) state->finished->SetEvent();
                break;
              }
              current = std::move(state->pending.back().WorkItem);
              name = std::move(state->pending.back().ThreadName);
              state->pending.pop_back();
            }
            SetCurrentThreadName("WT-" + name, ThreadNameFlags({tnDontDebugPrintName}));
          }
          tls_serving_limited_pool = nullptr;
        },
        AThreadName);
  } catch (...) {
    if (--s.active == 0) s.finished->SetEvent();
    throw;
  }
}

void TVqLimitedThreadPool::Shutdown(bool AWaitForTasks) {
  {
    std::lock_guard<std::mutex> guard(FState->lock);
    FState->shutdown = true;
  }
  if (AWaitForTasks) WaitFor(threads::kInfinite);
}

TVqThreadPoolWaitResult TVqLimitedThreadPool::WaitFor(uint32_t ATimeout) {
  State& s = *FState;
  for (;;) {
    TWaitResult r = s.finished->WaitFor(ATimeout);
    if (r != TWaitResult::wrSignaled) return static_cast<TVqThreadPoolWaitResult>(r);
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.active == 0 && s.pending.empty()) return TVqThreadPoolWaitResult::wrSignaled;
  }
}

int32_t TVqLimitedThreadPool::GetActiveThreadCount() {
  std::lock_guard<std::mutex> guard(FState->lock);
  return FState->active;
}

}  // namespace vq
