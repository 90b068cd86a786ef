// TVqThread: the platform thread class the runtime's threads derive from (a thread with an
// abstract Execute, Start, Terminate, WaitFor and a terminated flag), over std::thread.
//
// Lifetime: a thread object must stop its thread before its own fields go. A class that
// overrides hooks which run on the thread calls StopThread() first in its destructor; the base
// destructor calls it again as a fallback. When the destroying thread is the object's own
// thread (the last owner let go of it from inside Execute), the thread is detached instead of
// joined: joining oneself is an error.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace vq {

class TVqThread {
 public:
  TVqThread();
  virtual ~TVqThread();
  TVqThread(const TVqThread&) = delete;
  TVqThread& operator=(const TVqThread&) = delete;

  // Starts the thread; a second call does nothing. Raises EThread when the system cannot make
  // a thread.
  void Start();
  // Sets the terminated flag and calls TerminatedSet. Any thread.
  void Terminate();
  // Waits until Execute has returned (returns at once when never started). Must not be called
  // on the thread itself (EThread).
  void WaitFor();
  // Terminate, then WaitFor; detaches instead when called on the thread itself. Idempotent.
  void StopThread() noexcept;

  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  bool Started() const { return started_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // The kernel's ID of the thread; 0 before it runs.
  uint32_t ThreadID() const { return thread_id_.load(std::memory_order_acquire); }
  // True on the object's own thread.
  bool IsCurrentThread() const;

 protected:
  // The thread's body. Exceptions escaping it are logged.
  virtual void Execute() = 0;
  // Called by Terminate after the flag is set (on the terminating thread), e.g. to wake a wait.
  virtual void TerminatedSet() {}
  // Called on the thread after Execute ended, when nothing else may touch the object any more
  // from this thread unless it says so. The interfaced thread frees itself here when its last
  // reference went on its own thread.
  virtual void AfterExecute() {}

 private:
  void Run();

  std::thread thread_;
  std::mutex join_lock_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint32_t> thread_id_{0};
};

}  // namespace vq
