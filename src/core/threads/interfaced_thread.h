// TVqInterfacedThread: a thread object that is also a reference-counted interface, freed with
// its last reference. Made only through Create, whose deleter stops the thread before any
// destructor runs: dropping the last reference on another thread terminates the thread and
// waits for it; dropping it on the thread itself (from inside Execute) terminates and detaches,
// and the object is freed when Execute has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/threads/thread.h"

namespace vq {

class IVqInterfacedThread {
 public:
  virtual ~IVqInterfacedThread() = default;
  // The kernel's ID of the thread; 0 before it runs.
  virtual uint32_t GetThreadID() = 0;
  // Starts a thread created suspended; no effect on a running one.
  virtual void Start() = 0;
  // Sets the terminated flag (and wakes the thread where the class knows how).
  virtual void Terminate() = 0;
  // Waits until Execute has returned. Not on the thread itself.
  virtual void WaitFor() = 0;
};
using IVqInterfacedThreadPtr = std::shared_ptr<IVqInterfacedThread>;

class TVqInterfacedThread : public TVqThread,
                            public IVqInterfacedThread,
                            public std::enable_shared_from_this<TVqInterfacedThread> {
 public:
  // Makes a T (a descendant), then runs its AfterConstruction (which starts the thread unless
  // ACreateSuspended was given to the constructor).
  template <class T, class... Args>
  static std::shared_ptr<T> Create(Args&&... args) {
    std::shared_ptr<T> p(new T(std::forward<Args>(args)...), &TVqInterfacedThread::ReleaseLast);
    static_cast<TVqInterfacedThread*>(p.get())->AfterConstruction();
    return p;
  }

  uint32_t GetThreadID() override { return ThreadID(); }
  void Start() override { TVqThread::Start(); }
  void Terminate() override { TVqThread::Terminate(); }
  void WaitFor() override { TVqThread::WaitFor(); }

 protected:
  explicit TVqInterfacedThread(bool ACreateSuspended = false) : create_suspended_(ACreateSuspended) {}

  // Runs once after construction, on the creating thread; descendants extend it.
  virtual void AfterConstruction() {
    if (!create_suspended_) TVqThread::Start();
  }
  void AfterExecute() override;

 private:
  static void ReleaseLast(TVqInterfacedThread* p) noexcept;

  const bool create_suspended_;
  std::atomic<bool> free_on_exit_{false};
};

}  // namespace vq
