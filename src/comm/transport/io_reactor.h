// IoReactor: the thread's own waiting point for socket I/O, standing in for alertable waits.
//
// A socket operation belongs to the thread that started it: its progress and its completion
// routine run only on that thread, inside IoReactor::Wait. Each thread has one reactor
// (created on first use). Other threads never touch a reactor's watches; they may only Post
// work to it or Wake it, e.g. when they close a socket that the owner thread is waiting on.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vq {

class IClock;

// Something that waits for readiness of a descriptor on the owning thread's reactor.
class IIoWatcher {
 public:
  virtual ~IIoWatcher() = default;
  // The descriptor to poll and the events wanted; -1 means "no descriptor any more": the
  // reactor then calls OnIoReady(POLLNVAL) at once. Called on the owner thread.
  virtual int WatchFd(short* events) = 0;
  // The descriptor is ready (or gone). The watch is removed before the call; the watcher adds
  // itself again when it still has to wait. Called on the owner thread; must not throw.
  virtual void OnIoReady(short revents) noexcept = 0;
};

class IoReactor {
 public:
  IoReactor();
  ~IoReactor();
  IoReactor(const IoReactor&) = delete;
  IoReactor& operator=(const IoReactor&) = delete;

  // The calling thread's reactor.
  static IoReactor& Current();
  static std::shared_ptr<IoReactor> CurrentShared();

  // Owner thread only: waits for the watcher's descriptor once (the watcher is held weakly;
  // an expired watcher is dropped silently).
  void AddWatch(std::weak_ptr<IIoWatcher> watcher);
  // Any thread: queues work to run on the owner thread in its next Wait (an "APC"). Work posted
  // by another thread while the owner sits in a direct receive (TVqTCPSocket) runs once that
  // receive ends; the system posts only from the owner thread.
  void Post(std::function<void()> work);
  // Any thread: makes a running Wait look at its watches again.
  void Wake() noexcept;

  // The alertable wait: polls the watched descriptors and the wake-up descriptor for at most
  // timeout_ms (-1: no limit), runs ready watchers and posted work, and returns true when any
  // ran (false: time-out or a bare wake-up). Owner thread only.
  bool Wait(int timeout_ms);

  // Owner thread only: when the reactor has nothing to do but `watcher` (no other watch, no
  // posted work), drops the watcher's watch and returns true: the owner then waits for that one
  // descriptor by a blocking system call instead of a poll followed by the call, and adds the
  // watch again if it still has to wait afterwards. False (nothing changed) otherwise.
  bool TakeSoleWatch(const IIoWatcher* watcher);

  size_t WatchCountForTesting() const { return watches_.size(); }

 private:
  bool RunPosted();

  int wake_fd_ = -1;
  std::vector<std::weak_ptr<IIoWatcher>> watches_;  // owner thread only
  std::vector<pollfd> pollfds_;  // scratch for Wait
  std::vector<std::shared_ptr<IIoWatcher>> polled_;  // scratch for Wait
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
};

using IoReactorPtr = std::shared_ptr<IoReactor>;

// While alive, wakes the reactor whenever the process clock is moved by hand (tests), so a
// wait with a deadline re-reads the clock. Does nothing on the real clock or when not active.
class ClockWakeHook {
 public:
  ClockWakeHook(const IoReactorPtr& reactor, bool active);
  ~ClockWakeHook();
  ClockWakeHook(const ClockWakeHook&) = delete;
  ClockWakeHook& operator=(const ClockWakeHook&) = delete;

 private:
  IClock* clock_ = nullptr;  // the clock the hook was added to (clocks live until exit)
  uint64_t id_ = 0;
};

}  // namespace vq
