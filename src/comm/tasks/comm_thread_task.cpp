#include "comm/tasks/comm_thread_task.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "comm/tasks/link_poller.h"
#include "comm/tasks/thread_priority.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/thread_pool.h"

namespace vq {

namespace {

constexpr char kManagerShutdownText[] = "TVqCommunicationThreadTaskManager has shut down.";

// The innermost login-links scope of this thread; null outside any.
thread_local std::shared_ptr<std::atomic<bool>> t_login_links;

// Tasks holding their thread for a login now, process-wide, the most that may, and the holds
// refused for want of room since the start.
std::atomic<int> g_holding{0};
std::atomic<int> g_most_holding{kMostThreadsHeldForLogins};
std::atomic<uint64_t> g_declined{0};

bool TakeHoldRoom() {
  int now = g_holding.load(std::memory_order_relaxed);
  const int most = g_most_holding.load(std::memory_order_relaxed);
  while (now < most) {
    if (g_holding.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// A procedure as the resume of a park.
class TProcResume final : public IVqCommunicationThreadTaskResume {
 public:
  explicit TProcResume(TVqCommunicationThreadTaskProc proc) : proc_(std::move(proc)) {}
  void Resume(const IVqCommunicationThreadTaskPtr& task) override { proc_(task); }

 private:
  TVqCommunicationThreadTaskProc proc_;
};

// The task is its own watch while parked (the poller holds it by reference count, the socket
// and the resume are its members), so a park of a link that emptied its socket builds nothing.
class TVqCommunicationThreadTask final : public IVqCommunicationThreadTask,
                                         private TVqLinkWatch,
                                         public std::enable_shared_from_this<TVqCommunicationThreadTask> {
 public:
  static IVqCommunicationThreadTaskPtr Create(IVqCommunicationThreadTaskRegistryPtr registry,
                                              TVqCommunicationThreadTaskProc proc, const std::string& name) {
    auto task = std::make_shared<TVqCommunicationThreadTask>(std::move(registry), name);
    if (std::shared_ptr<std::atomic<bool>> scope = t_login_links) {
      task->hold_ = [scope] { return scope->load(std::memory_order_acquire); };
    }
    // The pool task holds this closure, and the closure the task, until a pool thread takes it
    // or Cancel drops it: a created task stays alive until it is started or cancelled.
    task->first_stint_ = TVqThreadPool::CreateTask(
        TVqThreadPoolTaskProc([task, proc = std::move(proc)](const IVqThreadPoolTaskPtr&) mutable {
          task->RunStints(std::move(proc), nullptr);
        }),
        name);
    return task;
  }

  TVqCommunicationThreadTask(IVqCommunicationThreadTaskRegistryPtr registry, std::string name)
      : registry_(std::move(registry)), name_(std::move(name)), stint_log_name_("WT-" + name_) {}
  ~TVqCommunicationThreadTask() override { EndHold(); }

  std::string GetName() const override { return name_; }

  bool GetCurrentThreadIsTaskThread() override { return serving_.load() == std::this_thread::get_id(); }
  IEventPtr GetFinishEvent() override { return finished_; }

  void Start() override {
    IVqCommunicationThreadTaskPtr self = shared_from_this();
    registry_->RegisterTask(self);
    // Cancelled before this start (its link closed first): the task has ended and its
    // unregistering came before this registering. Left listed, it and the manager would hold
    // each other for ever. Read after registering, so one of the two always unregisters.
    if (ended_.load()) {
      registry_->UnregisterTask(self);
      return;
    }
    try {
      // A link's reader lives as long as the link: it must never wait for a free worker.
      if (!StartOnOwnThread()) TVqThreadPool::QueueLongRunningTask(first_stint_);
    } catch (...) {
      Cancel();
      throw;
    }
  }

  bool WaitFor(uint32_t timeout_ms) override { return finished_->WaitFor(timeout_ms) == TWaitResult::wrSignaled; }

  bool Cancel() override {
    if (!first_stint_->Cancel()) return false;
    Finish();
    return true;
  }

  bool Park(const IVqSocketPtr& socket, TVqCommunicationThreadTaskProc resume) override {
    if (!resume) return false;
    return Park(socket, std::make_shared<TProcResume>(std::move(resume)));
  }

  bool Park(const IVqSocketPtr& socket, IVqCommunicationThreadTaskResumePtr resume) override {
    if (cannot_park_ || !socket || !resume || HoldsThread()) return false;
    parked_socket_ = socket;
    resume_ = std::move(resume);
    return true;
  }

  void AtEnd(std::function<void()> action) override { end_actions_.push_back(std::move(action)); }

  void HoldThreadWhile(std::function<bool()> held) override { hold_ = std::move(held); }

  bool HoldsThread() override {
    if (hold_ && !hold_()) EndHold();
    // With no room left the link parks, for good, as it would once logged in: a held thread
    // waits for its own link alone, so links waiting for their login each held one, a thousand
    // of them while the CPUs were short and logins slow, besides the poller's.
    if (hold_ && !holds_room_) {
      holds_room_ = TakeHoldRoom();
      if (!holds_room_) {
        g_declined.fetch_add(1, std::memory_order_relaxed);
        hold_ = nullptr;
      }
    }
    return static_cast<bool>(hold_);
  }

 private:
  // A task held for a login at its start reads on a thread started here, not on a pool worker:
  // an idle worker may have been started by a thread that lowered its priority, and so run
  // lowered itself (thread_priority.h). Only a thread at the process's priority starts one, so
  // the new thread is at it too; false (the pool runs the stint) otherwise. The thread ends
  // with the stint: once the link parks, the poller serves it.
  bool StartOnOwnThread() {
    if (!hold_ || !AtProcessPriority()) return false;
    try {
      std::thread([stint = first_stint_] {
        try {
          stint->Execute();
        } catch (const std::exception& e) {
          DebugPrintProcException(e);
        }
      }).detach();
    } catch (const std::system_error& e) {
      DebugPrintFmt("A link in its login reads on a pool worker: no thread of its own could be started: %s", e.what());
      return false;
    }
    return true;
  }

  // Runs stints on this thread until the task ends or waits parked: the first (proc), or a
  // resumed one (resume). Only one thread at a time runs it: the first stint's worker, then each
  // worker the poller's hand-off gives the task.
  void RunStints(TVqCommunicationThreadTaskProc proc, IVqCommunicationThreadTaskResumePtr resume) {
    for (;;) {
      serving_.store(std::this_thread::get_id());
      try {
        if (proc) {
          proc(shared_from_this());
        } else if (resume) {
          resume->Resume(shared_from_this());
        }
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      } catch (...) {
      }
      proc = nullptr;
      resume.reset();
      if (!parked_socket_) break;
      const int fd = parked_socket_->BeginIdleWatch();
      if (fd < 0) {
        // Closed meanwhile: the resumed reader finds that out by reading.
        parked_socket_.reset();
        resume = std::move(resume_);
        continue;
      }
      // From here another worker may run the next stint at any moment.
      serving_.store(std::thread::id{});
      if (WatchIdle(fd)) return;
      resume = std::move(resume_);
      std::exchange(parked_socket_, nullptr)->EndIdleWatch();
    }
    EndHold();
    // What the layers above left for the end of the link, newest first, still as the reader.
    while (!end_actions_.empty()) {
      std::function<void()> action = std::move(end_actions_.back());
      end_actions_.pop_back();
      try {
        action();
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      } catch (...) {
      }
    }
    serving_.store(std::thread::id{});
    Finish();
  }

  // Hands the parked task (parked_socket_ and resume_ set) to the poller, whose thread runs its
  // next stint; false (and the task never parks again) when the poller refuses it, leaving
  // both with the caller.
  bool WatchIdle(int fd) {
    try {
      if (!poller_) poller_ = registry_->GetLinkPoller();
      const IVqSocket::TIdleWatchKey key = parked_socket_->GetIdleWatchKey();
      // Once armed, the poller's thread may take the watch and run the task: nothing here
      // touches the task after the call.
      poller_->Watch(fd, TVqLinkWatchPtr(shared_from_this(), static_cast<TVqLinkWatch*>(this)), key.descriptor,
                     key.emptied);
      return true;
    } catch (const std::exception& e) {
      DebugPrintException("Link readers of this manager keep their threads: ", e);
      cannot_park_ = true;
      return false;
    }
  }

  // The poller's thread: the parked link has input (or its end).
  void Ready() override {
    // Let go before the stint runs: the task may end in it, and what the link held (a TLS
    // socket and its context) must be gone by then, not die later on this thread.
    IVqSocketPtr watched = std::move(parked_socket_);
    parked_socket_.reset();
    IVqCommunicationThreadTaskResumePtr resume = std::move(resume_);
    resume_.reset();
    // A report that proves nothing leaves the reader to ask the system, not to read at once.
    watched->EndIdleWatch(/*fired=*/TVqLinkPoller::CurrentReportProvesInput(), TVqLinkPoller::CurrentReadySinceMs());
    watched.reset();
    // Log lines of the stint name the link's reader, as on its first thread; the system's
    // name of the thread stays the poller's (renaming it a stint costs a system call).
    SetCurrentThreadName(stint_log_name_, ThreadNameFlags({tnDontDebugPrintName, tnDontSendNameToDebugger}));
    RunStints(nullptr, std::move(resume));
  }

  // The poller stopped with the task parked: it never resumes. What the park held goes now,
  // as the poller's closure took it with it before; the task is then the poller's to let go.
  void Dropped() override {
    parked_socket_.reset();
    if (IVqCommunicationThreadTaskResumePtr resume = std::move(resume_)) {
      resume_.reset();
      resume->Dropped();
    }
  }

  void EndHold() {
    hold_ = nullptr;
    if (holds_room_) g_holding.fetch_sub(1, std::memory_order_acq_rel);
    holds_room_ = false;
  }

  void Finish() {
    ended_.store(true);
    registry_->UnregisterTask(shared_from_this());
    finished_->SetEvent();
  }

  IVqCommunicationThreadTaskRegistryPtr registry_;
  IVqThreadPoolTaskPtr first_stint_;
  const std::string name_;
  const std::string stint_log_name_;  // what a stint on a poller thread logs under, made once
  const IEventPtr finished_ = CreateEvent(true, false);
  std::atomic<std::thread::id> serving_{};
  std::atomic<bool> ended_{false};
  // The running stint's alone, and while parked the poller's (its hand-off orders one stint's
  // writes before the next stint's reads): the socket watched and what runs next.
  IVqSocketPtr parked_socket_;
  IVqCommunicationThreadTaskResumePtr resume_;
  std::vector<std::function<void()>> end_actions_;
  bool cannot_park_ = false;
  // The running stint's alone (set before the first stint, or by it): asked at each park.
  std::function<bool()> hold_;
  bool holds_room_ = false;  // one of the process's holds is this task's (with hold_)
  std::shared_ptr<TVqLinkPoller> poller_;  // the running stint's alone, from the first park
};

class TVqCommunicationThreadTaskManager final : public IVqCommunicationThreadTaskRegistry,
                                                public IVqCommunicationThreadTaskManager,
                                                public std::enable_shared_from_this<TVqCommunicationThreadTaskManager> {
 public:
  ~TVqCommunicationThreadTaskManager() override { shutdown_.store(true); }

  void RegisterTask(const IVqCommunicationThreadTaskPtr& task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_.load()) throw EVqCommunicationThreadTaskManagerShutdown(kManagerShutdownText);
    tasks_.push_back(task);
  }

  void UnregisterTask(const IVqCommunicationThreadTaskPtr& task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(tasks_.begin(), tasks_.end(), task);
    if (it != tasks_.end()) tasks_.erase(it);
  }

  TVqLinkPollerPtr GetLinkPoller() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!poller_) poller_ = TVqLinkPoller::Shared();
    return poller_;
  }

  IVqCommunicationThreadTaskPtr CreateTask(TVqCommunicationThreadTaskProc proc, const std::string& thread_name) override {
    return TVqCommunicationThreadTask::Create(shared_from_this(), std::move(proc), thread_name);
  }

  std::vector<IVqCommunicationThreadTaskPtr> GetTasks() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_;
  }

  void WaitForTasks(bool /*call_process_messages*/) override {
    for (const auto& task : GetTasks()) task->WaitFor(0xFFFFFFFFu);
  }

  std::vector<std::string> WaitForTasksFor(uint64_t timeout_ms) override {
    const uint64_t start = Clock().TickMs();
    std::vector<std::string> running;
    for (const auto& task : GetTasks()) {
      const uint64_t spent = Clock().TickMs() - start;
      const uint64_t left = spent >= timeout_ms ? 0 : timeout_ms - spent;
      if (task->GetCurrentThreadIsTaskThread() ||
          !task->WaitFor(static_cast<uint32_t>(std::min<uint64_t>(left, 0xFFFFFFFEu)))) {
        running.push_back(task->GetName());
      }
    }
    return running;
  }

  void Shutdown(bool wait_for_tasks) override {
    shutdown_.store(true);
    if (wait_for_tasks) WaitForTasks(false);
  }

 private:
  std::mutex mutex_;
  std::vector<IVqCommunicationThreadTaskPtr> tasks_;
  TVqLinkPollerPtr poller_;  // under mutex_
  std::atomic<bool> shutdown_{false};
};

}  // namespace

IVqCommunicationThreadTaskManagerPtr CreateCommunicationThreadTaskManager() {
  return std::make_shared<TVqCommunicationThreadTaskManager>();
}

TVqLoginHoldCounts GetLoginHoldCounts() {
  return {g_holding.load(std::memory_order_acquire), g_declined.load(std::memory_order_relaxed)};
}

int SetMostThreadsHeldForLogins(int most) {
  return g_most_holding.exchange(std::max(most, 0), std::memory_order_relaxed);
}

TVqLoginLinksScope::TVqLoginLinksScope()
    : open_(std::make_shared<std::atomic<bool>>(true)), outer_(std::exchange(t_login_links, open_)) {}

TVqLoginLinksScope::~TVqLoginLinksScope() {
  open_->store(false, std::memory_order_release);
  t_login_links = std::move(outer_);
}

}  // namespace vq
