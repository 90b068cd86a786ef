// Communication tasks: every link reader (accepted link, outbound connection, session) runs
// as a named procedure on threads of the process-wide pool (outside its ceiling), and is listed
// in its manager's registry from Start until it ends or is cancelled. The manager waits for all
// of them when the server stops and refuses new ones once shut down.
//
// A task runs in stints. A reader that has nothing to read parks its task (Park): when the
// procedure returns, the task keeps no thread; the link poller (link_poller.h) watches the
// link's socket, and once it has input (or is closed) one of the poller's threads runs the
// resume procedure as the task's next stint, which may be another thread than the last stint's.
// So an idle link holds no thread, and a link with input holds one thread for as long as its
// handlers take. Within a stint the task's thread is "the link's reader": one stint at a time,
// so messages are still served one at a time and in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/transport/vq_socket.h"
#include "core/exception.h"
#include "core/threads/event.h"

namespace vq {

class TVqLinkPoller;
class IVqCommunicationThreadTask;
using IVqCommunicationThreadTaskPtr = std::shared_ptr<IVqCommunicationThreadTask>;
// The work of a task; gets the task that runs it.
using TVqCommunicationThreadTaskProc = std::function<void(const IVqCommunicationThreadTaskPtr&)>;

// The next stint of a parked task, kept by a reader that parks after every message (a video
// link parks once a frame) and handed to each park by reference count, so that a park builds
// no closure and takes no heap block.
class IVqCommunicationThreadTaskResume {
 public:
  virtual ~IVqCommunicationThreadTaskResume() = default;
  // The task's next stint, on the thread that serves it; may park again.
  virtual void Resume(const IVqCommunicationThreadTaskPtr& task) = 0;
  // The task will never resume (the poller stopped while it was parked): lets go of what the
  // park held, on the stopping thread. The task lets go of this object after it.
  virtual void Dropped() {}
};
using IVqCommunicationThreadTaskResumePtr = std::shared_ptr<IVqCommunicationThreadTaskResume>;

VQ_DECLARE_EXCEPTION(EVqCommunicationThreadTaskManagerError, Exception);
VQ_DECLARE_EXCEPTION(EVqCommunicationThreadTaskManagerShutdown, EVqCommunicationThreadTaskManagerError);

class IVqCommunicationThreadTask {
 public:
  virtual ~IVqCommunicationThreadTask() = default;
  // True only on the pool thread while it runs a stint of this task. Any thread.
  virtual bool GetCurrentThreadIsTaskThread() = 0;
  // Set when the task ended (a stint returned without parking) or was cancelled.
  virtual IEventPtr GetFinishEvent() = 0;
  // Registers the task and queues it on the process-wide pool. Raises
  // EVqCommunicationThreadTaskManagerShutdown after the manager shut down (nothing queued), or
  // the pool's error (the task is then cancelled). At most once per task.
  virtual void Start() = 0;
  // True when the task finished or was cancelled within the time (0xFFFFFFFF: no limit).
  virtual bool WaitFor(uint32_t timeout_ms) = 0;
  // True when the procedure was taken away before any thread took it (it never runs).
  virtual bool Cancel() = 0;
  // The name its pool thread runs under (logs of tasks still running at shutdown).
  virtual std::string GetName() const = 0;
  // On the task's thread, by a reader with nothing in flight on `socket` and nothing to read:
  // once the running procedure returns, the task waits, holding no thread, until the socket has
  // input, is closed or fails, and then runs `resume` as its next stint on a thread of the
  // link poller (which may park again). A socket without a descriptor to watch (closed meanwhile, or no
  // system socket) resumes at once on the same thread. False when the task cannot park (the
  // poller refused it once): the caller then reads and waits on its own thread as before.
  virtual bool Park(const IVqSocketPtr& socket, TVqCommunicationThreadTaskProc resume) = 0;
  // As above, running resume->Resume as the next stint (Dropped if it never comes).
  virtual bool Park(const IVqSocketPtr& socket, IVqCommunicationThreadTaskResumePtr resume) = 0;
  // On the task's thread: `action` runs when the task ends, on its last stint's thread before the
  // task counts as ended, after every action added later. Layers that start a link's reader put
  // their end of the link here, so it runs whether the reader returned at once or ended on a
  // later stint. Actions that raise are logged.
  virtual void AtEnd(std::function<void()> action) = 0;
  // On the task's thread, or before Start: the task does not park while held() says so (asked
  // at each park; once it says no, never again), and its reader reads and waits on its own
  // thread meanwhile. A link in its login keeps its thread so: the kernel wakes that thread for
  // its bytes, while a parked link's bytes wait for a poller thread that, with the CPUs short,
  // serves every other link of its set first. A task held when it starts runs its first stint on
  // a thread of its own at the process's priority, ahead of the poller's (thread_priority.h).
  virtual void HoldThreadWhile(std::function<bool()> held) = 0;
  // On the task's thread: whether a park now would be refused for such a hold. A held reader
  // with nothing to read waits a while for input on its thread and asks again, so it parks
  // soon after the hold ends instead of at its next message. At most kMostThreadsHeldForLogins
  // tasks of the process hold at once; one more gives its hold up and parks.
  virtual bool HoldsThread() = 0;
};

class IVqCommunicationThreadTaskRegistry {
 public:
  virtual ~IVqCommunicationThreadTaskRegistry() = default;
  // Called by tasks themselves. RegisterTask raises after the manager shut down.
  virtual void RegisterTask(const IVqCommunicationThreadTaskPtr& task) = 0;
  virtual void UnregisterTask(const IVqCommunicationThreadTaskPtr& task) = 0;
  // The poller that watches the manager's parked tasks, started at the first call; raises
  // EVqLinkPoller when it cannot be started.
  virtual std::shared_ptr<TVqLinkPoller> GetLinkPoller() = 0;
};
using IVqCommunicationThreadTaskRegistryPtr = std::shared_ptr<IVqCommunicationThreadTaskRegistry>;

class IVqCommunicationThreadTaskManager {
 public:
  virtual ~IVqCommunicationThreadTaskManager() = default;
  // A new task of this manager, neither registered nor queued. The creator must Start or
  // Cancel it: until then the task keeps itself alive.
  virtual IVqCommunicationThreadTaskPtr CreateTask(TVqCommunicationThreadTaskProc proc,
                                                   const std::string& thread_name) = 0;
  // The registered tasks, in registration order.
  virtual std::vector<IVqCommunicationThreadTaskPtr> GetTasks() = 0;
  // Waits, without limit, for every task registered at the call. (No window messages exist
  // here to pump; call_process_messages is accepted for callers and changes nothing.)
  virtual void WaitForTasks(bool call_process_messages) = 0;
  // Waits for every task registered at the call, at most timeout_ms of the process clock in
  // all; a task running on the calling thread is not waited for (it cannot end while its own
  // thread waits). Returns the names of the tasks still running, empty when all ended. A task
  // releases its procedure, and with it everything the procedure held, before it counts as
  // ended.
  virtual std::vector<std::string> WaitForTasksFor(uint64_t timeout_ms) = 0;
  // Refuses every later Start; with wait_for_tasks also waits for the registered tasks.
  virtual void Shutdown(bool wait_for_tasks) = 0;
};
using IVqCommunicationThreadTaskManagerPtr = std::shared_ptr<IVqCommunicationThreadTaskManager>;

IVqCommunicationThreadTaskManagerPtr CreateCommunicationThreadTaskManager();

// The most tasks of the process holding their thread for a login at once (HoldThreadWhile):
// more than the site logins run at once (64) with their links, few beside the poller's threads.
inline constexpr int kMostThreadsHeldForLogins = 128;

// Tasks holding their thread for a login now, and the holds given up for want of room since
// the process started. Any thread.
struct TVqLoginHoldCounts {
  int Holding = 0;
  uint64_t Declined = 0;
};
TVqLoginHoldCounts GetLoginHoldCounts();
// The most tasks holding at once from now on (tests ask for few); tasks holding keep their
// hold. Returns the last most. Any thread.
int SetMostThreadsHeldForLogins(int most);

// While one lives on a thread, every communication task created on that thread holds its own
// thread (HoldThreadWhile) until the scope ends: the links a login opens on its way (the
// gateway's own login at a site for a phone that logs in) are read ahead of the links the
// poller serves. Scopes nest; one thread's alone.
class TVqLoginLinksScope {
 public:
  TVqLoginLinksScope();
  ~TVqLoginLinksScope();
  TVqLoginLinksScope(const TVqLoginLinksScope&) = delete;
  TVqLoginLinksScope& operator=(const TVqLoginLinksScope&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> open_;
  std::shared_ptr<std::atomic<bool>> outer_;
};

}  // namespace vq
