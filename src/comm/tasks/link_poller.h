// TVqLinkPoller: the threads that wait for input on every idle link of the process and serve
// it, so that an idle link holds no thread of its own.
//
// A link's reader that finds nothing to read parks its task (comm_thread_task.h): the task hands
// the socket's descriptor and its next stint to the poller and lets its thread go. When the
// descriptor becomes readable, or the link is shut down or fails, one of the poller's threads
// takes the watch and runs the stint itself. The threads wait in the kernel's own queue of
// ready links, so input wakes the thread that serves it directly: no hand-off from a watching
// thread to a worker, and a thread that has just served a link takes the next ready one without
// sleeping at all. A descriptor stays known to the kernel between parks, edge-triggered, and a
// park whose reader emptied the socket needs no system call.
//
// Threads: the links are spread by descriptor over sets (one for each CPU the process may run
// on, at most 64), each with its own epoll set and threads. A thread takes up to a batch of
// ready links from the kernel at a time and serves them in turn, and looks again only once
// they are served, unless another thread of the set already looks; the others wait as spares.
// So a set is served by one thread while its stints are short, and a burst of input costs one
// wake-up, not one a link. Stints may block (a handler waiting on a call): a watch thread
// ("TVqLinkWatch") calls a spare, or adds a thread, to a set none of whose threads has looked
// for input for 2 ms, up to the set's share of kMaxThreads (logged when reached: further input
// then waits for a thread to come back, taken from the kernel by the watch meanwhile so that
// when it came is known), and a thread left idle for a while ends, down to one a set; so does
// half (rounded up) of the spares a window of 10 s on the process clock never called, each
// window, down to what the set's load uses: under a steady load every spare is called now and
// then, and the threads a stall added stayed otherwise. A set
// whose stints are all runnable but wait for a CPU (cpu_wait_probe.h) gets no thread: the
// machine's CPUs are short, and more threads would only wait too (logged once a minute); its
// ready links are taken and stamped as at the ceiling. Stints queued on a set's own lock, held
// for a few steps, are marked (core/threads/running_work_wait.h) and left out of that look: a
// set whose stints all wait so, or for a CPU, gets no thread either (logged once a minute),
// since another thread would queue on the same lock. A wait for a camera's shared encode is no
// such wait: under saturation the thread that makes it may get a sliver of a CPU for seconds,
// and a set held for it held every link of the set. A thread is counted under the set's lock
// and made outside it: every stint takes that lock on its way, and a start under it held them
// all for its length.
//
// Ownership: the process has at most one poller, shared by the communication task managers
// (Shared); its threads are waited for when the last holder lets go (but for the calling one,
// when a stint let the poller go).
// Threading: Watch from any thread. Failures: Watch raises EVqLinkPoller when the system refuses
// the watch (nothing is watched); a stint that raises is logged.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/exception.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqLinkPoller, Exception);

// What a watch runs once its descriptor is ready. A caller that watches its link after every
// message (a parked reader) keeps one of these and hands it over by reference count, instead of
// building a closure, and the heap block it takes, at every watch.
class TVqLinkWatch {
 public:
  virtual ~TVqLinkWatch() = default;
  // On one of the poller's threads, as Watch's `ready`.
  virtual void Ready() = 0;
  // The poller stopped with the watch still armed or fired and not run: Ready never comes.
  // Outside the poller's locks; lets go of what the watch held, since the poller's reference
  // alone may not be the last.
  virtual void Dropped() {}
};
using TVqLinkWatchPtr = std::shared_ptr<TVqLinkWatch>;

class TVqLinkPoller {
 public:
  // The most threads that serve links at once (shared out evenly among the sets of links).
  static constexpr int kMaxThreads = 4096;

  // The process's poller, started when nobody held one. Any thread.
  static std::shared_ptr<TVqLinkPoller> Shared();
  // Makes `poller` the one Shared gives from now on, while it lives (tests: one set whose CPUs
  // are always short); managers that hold a poller already keep theirs. Null: Shared starts
  // one of its own again. Any thread.
  static void Share(const std::shared_ptr<TVqLinkPoller>& poller);

  // Whether the threads (kernel IDs) in a stuck set's stints wait for a CPU; called on the watch
  // thread alone, with a monotonic microsecond count.
  using CpuWait = std::function<bool(const std::vector<pid_t>& tids, int64_t now_us)>;

  // sets: how many sets the links are spread over; 0, one for each CPU the process may run on
  // (tests ask for one); max_threads: the most threads in all (tests ask for few); cpu_wait:
  // empty for the kernel's figures (TVqCpuWaitProbe), tests give their own; thread_start
  // (tests): runs before each of the poller's threads is made, outside its set's lock, and may
  // block or raise std::system_error as a start the system refused.
  explicit TVqLinkPoller(size_t sets = 0, int max_threads = kMaxThreads, CpuWait cpu_wait = {},
                         std::function<void()> thread_start = {});
  // Stops the threads and waits for them (stints running finish first); watches still armed
  // are dropped without their call (TVqLinkWatch::Dropped).
  ~TVqLinkPoller();
  TVqLinkPoller(const TVqLinkPoller&) = delete;
  TVqLinkPoller& operator=(const TVqLinkPoller&) = delete;

  // Runs `ready` once, on one of the poller's threads, when fd has input, is hung up or failed;
  // `ready` may block and may Watch again. The caller keeps fd open (and its number its own)
  // until `ready` ran: a close meanwhile must only shut the socket down. One watch per fd at a
  // time. registration: the socket's key of its descriptor (IVqSocket::GetIdleWatchKey; 0: none),
  // emptied: its last receive emptied it. A descriptor this poller registered under that key
  // and that had no input reported since is watched without a system call; any other is asked
  // about, which fires the watch at once for input already there.
  void Watch(int fd, std::function<void()> ready, uint64_t registration = 0, bool emptied = false);
  // As above, running watch->Ready(). A watch that the poller's stop takes while this call asks
  // the kernel counts as armed: it is dropped (Dropped), and this returns.
  void Watch(int fd, TVqLinkWatchPtr watch, uint64_t registration = 0, bool emptied = false);
  // Watches armed and not yet fired (tests, diagnostics). Any thread.
  size_t GetWatchCount() const;
  // The watches that asked the kernel (epoll_ctl), since the start (tests, diagnostics).
  uint64_t GetArmCallCount() const;
  // The looks at the kernel begun, since the start (tests, diagnostics).
  uint64_t GetLookCount() const;
  // Threads of the poller, waiting or serving (tests, diagnostics). Any thread.
  int GetThreadCount() const;
  // Inside a `ready` call: the process-clock tick the poller learned its descriptor was
  // readable (a call that waited for a thread was ready that long); 0 on other threads.
  static uint64_t CurrentReadySinceMs();
  // Inside a `ready` call: whether the kernel's report came after the call was armed, so the
  // descriptor had input (or its end) then; false for a report the look may have brought from
  // before the park, whose input the link's stint may have read already, and on other threads.
  static bool CurrentReportProvesInput();

 private:
  struct State;
  struct Watchdog;
  // The watch thread's loop: every set's look for threads stuck in stints.
  void WatchSets();
  // A field of every set's state, added up under each set's lock.
  template <class T>
  T SumOverShards(T State::*field) const;
  // The sets of links, each shared with its threads, which may outlive this object.
  std::vector<std::shared_ptr<State>> shards_;
  CpuWait cpu_wait_;
  std::unique_ptr<Watchdog> watchdog_;
};
using TVqLinkPollerPtr = std::shared_ptr<TVqLinkPoller>;

}  // namespace vq
