#include "comm/tasks/comm_thread_task.h"

#include <algorithm>

#include "core/clock.h"
#include "core/threads/thread_pool.h"

namespace vq {

namespace {

constexpr char kManagerShutdownText[] = "TVqCommunicationThreadTaskManager has shut down.";

class TVqCommunicationThreadTask final : public IVqCommunicationThreadTask,
                                         public std::enable_shared_from_this<TVqCommunicationThreadTask> {
 public:
  static IVqCommunicationThreadTaskPtr Create(IVqCommunicationThreadTaskRegistryPtr registry,
                                              TVqCommunicationThreadTaskProc proc, const std::string& name) {
    auto task = std::make_shared<TVqCommunicationThreadTask>(std::move(registry), name);
    IVqCommunicationThreadTaskPtr self = task;
    // The pool task holds this closure, and the closure the task, until a pool thread takes it
    // or Cancel drops it: a created task stays alive until it is started or cancelled.
    task->pool_task_ = TVqThreadPool::CreateTask(
        TVqThreadPoolTaskProc([self, proc = std::move(proc)](const IVqThreadPoolTaskPtr&) mutable {
          auto* t = static_cast<TVqCommunicationThreadTask*>(self.get());
          struct Unregister {
            TVqCommunicationThreadTask* task;
            const IVqCommunicationThreadTaskPtr& self;
            ~Unregister() { task->registry_->UnregisterTask(self); }
          } unregister{t, self};
          // Taken out of the closure so that what the procedure holds (a link, and through it
          // the manager) is released before the task leaves the registry: a manager waiting
          // for its tasks must not miss one that still holds it.
          TVqCommunicationThreadTaskProc run = std::move(proc);
          if (run) run(self);
        }),
        name);
    return self;
  }

  TVqCommunicationThreadTask(IVqCommunicationThreadTaskRegistryPtr registry, std::string name)
      : registry_(std::move(registry)), name_(std::move(name)) {}

  std::string GetName() const override { return name_; }

  bool GetCurrentThreadIsTaskThread() override { return pool_task_->GetCurrentThreadIsTaskThread(); }
  IEventPtr GetFinishEvent() override { return pool_task_->GetFinishEvent(); }

  void Start() override {
    IVqCommunicationThreadTaskPtr self = shared_from_this();
    registry_->RegisterTask(self);
    try {
      // A link's reader lives as long as the link: it must never wait for a free worker.
      TVqThreadPool::QueueLongRunningTask(pool_task_);
    } catch (...) {
      Cancel();
      throw;
    }
  }

  bool WaitFor(uint32_t timeout_ms) override { return pool_task_->WaitFor(timeout_ms); }

  bool Cancel() override {
    if (!pool_task_->Cancel()) return false;
    registry_->UnregisterTask(shared_from_this());
    return true;
  }

 private:
  IVqCommunicationThreadTaskRegistryPtr registry_;
  IVqThreadPoolTaskPtr pool_task_;
  const std::string name_;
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
  std::atomic<bool> shutdown_{false};
};

}  // namespace

IVqCommunicationThreadTaskManagerPtr CreateCommunicationThreadTaskManager() {
  return std::make_shared<TVqCommunicationThreadTaskManager>();
}

}  // namespace vq
