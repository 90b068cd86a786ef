#include "comm/tasks/link_poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "comm/tasks/cpu_wait_probe.h"
#include "comm/tasks/thread_priority.h"
#include "comm/transport/linger_break.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/rate_limited_line.h"
#include "core/threads/running_work_wait.h"
#include "platform/os_thread.h"
#include "platform/process.h"

namespace vq {

namespace {

// The wake-up descriptor's key; a link's key is its descriptor, which is never this.
constexpr uint64_t kWakeKey = UINT64_MAX;
// A thread that waited this long for input or for a call to help while another thread of its
// set also exists ends.
constexpr int kIdleEndMs = 10000;
// A set's spares that none of this window (process clock) needed are given back, half of them
// (rounded up) a window: a spare called now and then never waits kIdleEndMs, so under a steady
// load the threads a stall added stayed for good.
constexpr uint64_t kGiveBackWindowMs = kIdleEndMs;
// Ready links one look at the kernel takes: they are served in turn, so a burst of input (a
// camera's frame reaching every stream of it at once) costs one wake-up, not one a link.
constexpr int kReadyBatch = 32;
// A set whose threads have all been in stints this long, none of them looking for input,
// gets another thread: its stints block, or its load is more than one thread serves.
constexpr std::chrono::microseconds kBehind{2000};
// A link's descriptor is registered edge-triggered: see Watch.
constexpr uint32_t kLinkEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
// How often the watch looks at the sets: often while any of them serves, seldom while all wait.
constexpr std::chrono::microseconds kWatchBusy{1000};
constexpr std::chrono::microseconds kWatchIdle{10000};
// A set whose stints wait for a CPU is said so at most this often: the machine is saturated.
constexpr uint64_t kCpuShortLineMs = 60000;

// Takes a set's lock; a thread that finds it held is marked meanwhile as waiting for work that
// runs (TVqRunningWorkWait): the lock is held for a few steps, and a stint queued on it is no
// stint that another thread could get past. Under saturation 173-227 of a gateway's 432
// readers stood queued on one set's lock, and the watch, which found that set's stints
// blocked, added a thread every 2 ms.
void LockSet(std::unique_lock<std::mutex>& g) {
  if (g.try_lock()) return;
  TVqRunningWorkWait mark;
  g.lock();
}

[[noreturn]] void RaiseSystemError(const char* what) {
  throw EVqLinkPoller(std::string("TVqLinkPoller: ") + what + " failed: " + std::strerror(errno));
}

// A closure as a watch; dropped, it goes with the watch.
class TFunctionWatch final : public TVqLinkWatch {
 public:
  explicit TFunctionWatch(std::function<void()> ready) : ready_(std::move(ready)) {}
  void Ready() override { ready_(); }

 private:
  std::function<void()> ready_;
};

// Lets every dropped watch go, outside the poller's locks: each may hold a task whose end
// reaches back into the poller.
void DropWatches(std::vector<TVqLinkWatchPtr>& dropped) {
  for (const TVqLinkWatchPtr& watch : dropped) {
    try {
      watch->Dropped();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  dropped.clear();
}

}  // namespace

struct TVqLinkPoller::State : std::enable_shared_from_this<State> {
  int epoll_fd = -1;
  int wake_fd = -1;
  mutable std::mutex mutex;
  std::condition_variable spare;         // threads with nothing to do wait here for a call to help
  std::condition_variable threads_gone;
  bool stop = false;                           // under mutex
  // A descriptor's slot (fd / shard_count), under mutex: its armed call, the registration the
  // kernel holds for it (the socket's key of its descriptor; 0: unknown, ask the kernel), and
  // whether the kernel reported input while no call was armed, or the peer's end (edge-triggered,
  // the report is not repeated: the next watch asks the kernel again).
  struct Slot {
    TVqLinkWatchPtr call;
    uint64_t registration = 0;
    uint64_t armed_look = 0;  // `looks` when the call was armed
    bool missed = false;
  };
  std::vector<Slot> armed;
  size_t armed_count = 0;                      // under mutex
  uint64_t arm_calls = 0;                      // under mutex: epoll_ctl calls of watches
  // Under mutex: looks at the kernel begun. A report a look brings for a call armed after the
  // look began may be of input that the link's stint read before it parked (the kernel looked
  // at the descriptor inside the look, while the stint still ran): its call runs as one whose
  // report proves nothing (CurrentReportProvesInput), so its reader asks the system before it
  // reads, and a read never waits on a poller thread for input that was there no more.
  uint64_t looks = 0;
  // Under mutex: taken from the kernel, not yet served, each with the process-clock tick it was
  // taken at (what its link's stall count starts from).
  // and whether the report proves input (see `looks`).
  struct Fired {
    TVqLinkWatchPtr call;
    uint64_t ready_ms = 0;
    bool proves_input = true;
  };
  // A queue whose storage is kept: served from fired_head on, emptied (capacity kept) once all
  // are served, so taking a link from the kernel allocates nothing once the set has run a while.
  std::vector<Fired> fired;
  size_t fired_head = 0;
  bool FiredEmptyLocked() const { return fired_head == fired.size(); }
  void PushFiredLocked(Fired f) {
    // Never emptied while threads serve without pause: the served front goes once it is half.
    if (fired_head >= kReadyBatch && fired_head * 2 >= fired.size()) {
      fired.erase(fired.begin(), fired.begin() + static_cast<std::ptrdiff_t>(fired_head));
      fired_head = 0;
    }
    fired.push_back(std::move(f));
  }
  Fired PopFiredLocked() {
    Fired f = std::move(fired[fired_head]);
    if (++fired_head == fired.size()) {
      fired.clear();
      fired_head = 0;
    }
    return f;
  }
  int threads = 0;                             // under mutex
  int spares = 0;                              // under mutex: threads waiting on `spare`
  int help_called = 0;                         // under mutex: calls to help no spare has taken yet
  int ending = 0;                              // under mutex: spares told to end, not yet gone
  // Under mutex: the fewest spares neither called nor told to end at once in this window, that
  // is, the spares this window never needed.
  int fewest_unneeded = 0;
  uint64_t window_start_ms = 0;  // the window's start on the process clock; the watch's alone
  // Written under mutex, read by the watch without it: whether a thread waits in the epoll set,
  // and when a thread last came back from it (or help was last called).
  std::atomic<bool> polling{false};
  std::atomic<int64_t> last_look_us{0};
  int max_threads = kMaxThreads;               // set before the first thread
  size_t shard_count = 1;                      // the poller's sets: a descriptor's slot is fd / shard_count
  // Under mutex: the ceiling was told and no thread has looked for input since. Cleared when
  // one does (every fired link was taken), so each time the set is stuck at it again is told,
  // at most once a second (process clock), however often a set at its ceiling gets unstuck.
  bool ceiling_logged = false;
  TRateLimitedLine ceiling_line;
  TRateLimitedLine start_refused_line;  // under mutex
  // Under mutex: the threads in stints now, by the kernel's ID, each with its mark of waits
  // for work another thread does (TVqRunningWorkWait; the thread's own, read while it is here).
  struct Stint {
    pid_t tid = 0;
    const std::atomic<int>* waits = nullptr;
  };
  std::vector<Stint> stints;
  // Test seam: runs before each thread is made, outside the lock.
  std::function<void()> thread_start;

  ~State() {
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  // A hand-off from the set's thread to the stint it runs: the set this thread serves (set as
  // the thread starts) and the tick the running call was taken from the kernel at (set before
  // each call), read through CurrentReadySinceMs by the idle watch that the call ends.
  static thread_local const State* current;
  static thread_local uint64_t current_ready_ms;
  static thread_local bool current_proves_input;

  // The epoll set, its wake-up descriptor and the first thread.
  void Open() {
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) RaiseSystemError("epoll_create1");
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) RaiseSystemError("eventfd");
    epoll_event wake{};
    // Level-triggered and never read: once written, every thread finds it, one after another.
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeKey;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake) < 0) RaiseSystemError("epoll_ctl");
    last_look_us.store(SteadyNowUs());
    window_start_ms = Clock().TickMs();
    {
      std::lock_guard<std::mutex> g(mutex);
      CountThreadLocked();
    }
    if (!StartCounted()) throw EVqLinkPoller("TVqLinkPoller: no thread could be started");
  }

  // Stops the threads and waits for them; the armed and fired watches are handed back to be
  // dropped.
  std::vector<TVqLinkWatchPtr> Stop() {
    std::vector<TVqLinkWatchPtr> dropped;
    std::unique_lock<std::mutex> g(mutex);
    stop = true;
    for (Slot& s : armed) {
      if (s.call) dropped.push_back(std::move(s.call));
    }
    armed.clear();
    armed_count = 0;
    for (size_t i = fired_head; i < fired.size(); ++i) dropped.push_back(std::move(fired[i].call));
    fired.clear();
    fired_head = 0;
    const uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) < 0) {
      // The counter is full: the threads are being woken already.
    }
    spare.notify_all();
    // A stint that let the poller go runs on one of its threads, which ends once it returns.
    const int self = current == this ? 1 : 0;
    threads_gone.wait(g, [&] { return threads <= self; });
    return dropped;
  }

  // Under mutex: counts a thread that StartCounted makes once the lock is let go, so that Stop
  // waits for it from here on. False at the ceiling, which is told instead. A thread is made
  // outside the lock: every stint of the set takes it on its way, and a start (some 40 us, far
  // more while the CPUs are short) held them all.
  bool CountThreadLocked() {
    if (threads >= max_threads) {
      uint64_t unused = 0;
      if (!ceiling_logged && ceiling_line.Due(0, unused)) {
        ceiling_logged = true;
        DebugPrintFmt("TVqLinkPoller: all %d threads of a set of links serve links; its input waits for one of them",
                      max_threads);
      }
      return false;
    }
    ++threads;
    return true;
  }

  // Outside mutex: makes the thread CountThreadLocked counted. One that cannot be made is
  // uncounted again, and Stop, which may be waiting for it, told; the others serve meanwhile.
  bool StartCounted() {
    try {
      if (thread_start) thread_start();
      std::thread([self = shared_from_this()] { Run(self); }).detach();
      return true;
    } catch (const std::system_error& e) {
      std::lock_guard<std::mutex> g(mutex);
      ThreadEndsLocked();
      // The watch tries again each 2 ms while the set stays behind: one line a second says it.
      uint64_t refused = 0;
      if (start_refused_line.Due(1, refused)) {
        DebugPrintFmt("TVqLinkPoller: no thread could be added (%d serve links; %llu refused since the last line): %s",
                      threads, static_cast<unsigned long long>(refused), e.what());
      }
      return false;
    }
  }

  // Under mutex: spares now neither called nor told to end.
  int UnneededLocked() const { return std::max(0, spares - help_called - ending); }
  // Under mutex, whenever that may have dropped.
  void NoteUnneededLocked() { fewest_unneeded = std::min(fewest_unneeded, UnneededLocked()); }

  // The watch's look at the window: once one passed, half the spares it never needed (rounded
  // up) are told to end, never a thread in a stint and never the set's last one, so a set comes
  // down to what its load uses within a few windows while one that calls every spare keeps
  // them.
  void GiveBackUnneeded(uint64_t now_ms) {
    if (now_ms < window_start_ms) window_start_ms = now_ms;  // a test's clock put in place
    if (now_ms - window_start_ms < kGiveBackWindowMs) return;
    window_start_ms = now_ms;
    std::lock_guard<std::mutex> g(mutex);
    if (stop) return;
    const int unneeded = std::min({fewest_unneeded, UnneededLocked(), threads - 1 - ending});
    if (unneeded > 0) {
      const int end = (unneeded + 1) / 2;
      ending += end;
      for (int i = 0; i < end; ++i) spare.notify_one();
    }
    fewest_unneeded = UnneededLocked();
  }

  // Under mutex, by a thread that leaves.
  void ThreadEndsLocked() {
    --threads;
    // Stop may wait for every thread but its own (a stint that let the poller go).
    threads_gone.notify_all();
  }

  // The watch's look: when every thread has been in stints for kBehind, none looking for
  // input, a spare is called or a thread added; the call counts as a look, so a set that stays
  // stuck gets one more thread each kBehind. A set whose stints are all runnable and wait for a
  // CPU gets none (more threads would only wait too): its ready links are taken and stamped as
  // at the ceiling, and cpu_short counts the look. Returns whether a thread of the set serves.
  // Stints queued on a set's lock (TVqRunningWorkWait) are left out: another thread would queue
  // there too. A set all of whose stints
  // wait so gets no thread either, and held_looks counts the look.
  bool HelpIfBehind(int64_t now_us, const TVqLinkPoller::CpuWait& cpu_wait, uint64_t& cpu_short_looks,
                    uint64_t& held_looks) {
    if (polling.load(std::memory_order_acquire)) return false;
    if (now_us - last_look_us.load(std::memory_order_relaxed) < kBehind.count()) return true;
    std::vector<pid_t> busy;
    {
      std::lock_guard<std::mutex> g(mutex);
      if (polling.load(std::memory_order_relaxed)) return false;
      if (stop || now_us - last_look_us.load(std::memory_order_relaxed) < kBehind.count()) return true;
      // Behind, the set needs the spares it has: none that was told to end and is not yet gone
      // ends (woken, it finds nothing and waits again).
      if (spares > help_called) {
        last_look_us.store(now_us, std::memory_order_relaxed);
        ++help_called;
        ending = 0;
        spare.notify_one();
        NoteUnneededLocked();
        return true;
      }
      if (threads >= max_threads) {
        last_look_us.store(now_us, std::memory_order_relaxed);
        CountThreadLocked();  // at the ceiling it says so instead
        TakeReadyLocked();
        return true;
      }
      busy.reserve(stints.size());
      for (const Stint& s : stints) {
        if (s.waits->load(std::memory_order_relaxed) == 0) busy.push_back(s.tid);
      }
      if (busy.empty() && !stints.empty()) {
        last_look_us.store(now_us, std::memory_order_relaxed);
        ++held_looks;
        TakeReadyLocked();
        return true;
      }
    }
    // Outside the lock: the look reads the kernel's files, and the stints take the lock on
    // their way out.
    const bool cpu_short = cpu_wait(busy, now_us);
    {
      std::lock_guard<std::mutex> g(mutex);
      if (polling.load(std::memory_order_relaxed)) return false;
      if (stop) return true;
      last_look_us.store(now_us, std::memory_order_relaxed);
      if (cpu_short) {
        ++cpu_short_looks;
        TakeReadyLocked();
        return true;
      }
      ending = 0;
      if (!CountThreadLocked()) return true;
    }
    StartCounted();
    return true;
  }

  // Under mutex, while every thread serves and none looks: the links ready now are taken from
  // the kernel and stamped, so the stall count of a link that waits for a thread starts when
  // its bytes came, not when a thread is free for it.
  void TakeReadyLocked() {
    epoll_event events[kReadyBatch];
    for (;;) {
      // Under the lock from start to end: every call armed now was armed before it.
      const uint64_t look = ++looks;
      const int n = epoll_wait(epoll_fd, events, kReadyBatch, 0);
      const uint64_t now = Clock().TickMs();
      for (int i = 0; i < n; ++i) TakeFiredLocked(events[i], now, look);
      if (n < kReadyBatch) return;
    }
  }

  // Under mutex: takes a ready watch's call for a slot the kernel reported at tick now_ms in
  // look `look`.
  void TakeFiredLocked(const epoll_event& event, uint64_t now_ms, uint64_t look) {
    const uint64_t key = event.data.u64;
    if (key == kWakeKey) return;
    const size_t slot = key / shard_count;
    if (slot >= armed.size()) return;  // never watched: nothing registered, nothing to miss
    Slot& s = armed[slot];
    // The peer's end came with this report. A receive stops short of it, with the last bytes,
    // so a reader that then parks "emptied" has the end still to read, and the kernel reports
    // no other edge for it: every later watch asks the kernel, which reports the end at once.
    if (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s.missed = true;
    if (!s.call) {
      s.missed = true;
      return;
    }
    PushFiredLocked({std::move(s.call), now_ms, s.armed_look < look});
    s.call = nullptr;
    --armed_count;
  }

  // Each thread serves what its set took from the kernel; when nothing is left it looks for
  // more itself, unless another thread already does, and then waits as a spare. So one thread
  // serves a set while its stints are short, with no wake-up between the links of a burst, and
  // the watch adds threads for stints that block. The thread holds its state, so a poller let
  // go on this very thread (the last holder was released by a stint) does not pull the state
  // from under the loop.
  static void Run(const std::shared_ptr<State> self) {
    current = self.get();
    // A stint's linger on its own link ends when other links of the set have input and no
    // other thread of the set looks for it.
    CurrentLingerBreak() = TVqLingerBreak{self->epoll_fd, &self->polling};
    SetCurrentThreadName("TVqLinkReader", ThreadNameFlags({tnDontDebugPrintName}));
    // Logged-in links, video above all, wait behind the links in their login when the CPUs are
    // short; the pool workers this thread starts inherit the priority.
    LowerCurrentThreadPriority(kLinkReaderNiceSteps);
    const Stint stint{static_cast<pid_t>(platform::CurrentThreadId()), &TVqRunningWorkWait::ThreadMark()};
    std::unique_lock<std::mutex> g(self->mutex);
    for (;;) {
      if (self->stop) {
        self->ThreadEndsLocked();
        return;
      }
      if (!self->FiredEmptyLocked()) {
        Fired taken = self->PopFiredLocked();
        TVqLinkWatchPtr ready = std::move(taken.call);
        current_ready_ms = taken.ready_ms;
        current_proves_input = taken.proves_input;
        self->stints.push_back(stint);
        g.unlock();
        try {
          ready->Ready();
        } catch (const std::exception& e) {
          DebugPrintProcException(e);
        } catch (...) {
        }
        // What the stint held (its task, its link) goes here, not while the next one waits.
        ready = nullptr;
        // Still in its stint for the watch until the lock is taken, and marked while it waits.
        LockSet(g);
        self->stints.erase(std::find_if(self->stints.begin(), self->stints.end(),
                                        [&](const Stint& s) { return s.tid == stint.tid; }));
        continue;
      }
      if (!self->polling.load(std::memory_order_relaxed)) {
        self->polling.store(true, std::memory_order_release);
        self->ceiling_logged = false;
        const uint64_t look = ++self->looks;
        g.unlock();
        epoll_event events[kReadyBatch];
        const int n = epoll_wait(self->epoll_fd, events, kReadyBatch, kIdleEndMs);
        const int wait_error = n < 0 ? errno : 0;
        g.lock();
        self->last_look_us.store(SteadyNowUs(), std::memory_order_relaxed);
        self->polling.store(false, std::memory_order_release);
        if (self->stop) continue;
        if (n < 0 && wait_error != EINTR) {
          DebugPrintFmt("TVqLinkPoller: epoll_wait failed: %s", std::strerror(wait_error));
          self->ThreadEndsLocked();
          return;
        }
        if (n == 0 && self->threads > 1) {
          self->ThreadEndsLocked();
          return;
        }
        const uint64_t now = n > 0 ? Clock().TickMs() : 0;
        for (int i = 0; i < n; ++i) self->TakeFiredLocked(events[i], now, look);
        continue;
      }
      ++self->spares;
      const bool called = self->spare.wait_for(g, std::chrono::milliseconds(kIdleEndMs), [&] {
        return self->stop || self->help_called > 0 || self->ending > 0;
      });
      --self->spares;
      if (self->help_called > 0) {
        --self->help_called;
      } else if (self->ending > 0 && !self->stop) {
        --self->ending;
        if (self->threads > 1) {
          self->ThreadEndsLocked();
          return;
        }
      } else if (!called && self->threads > 1) {
        self->NoteUnneededLocked();
        self->ThreadEndsLocked();
        return;
      }
    }
  }
};

thread_local const TVqLinkPoller::State* TVqLinkPoller::State::current = nullptr;
thread_local uint64_t TVqLinkPoller::State::current_ready_ms = 0;
thread_local bool TVqLinkPoller::State::current_proves_input = false;

uint64_t TVqLinkPoller::CurrentReadySinceMs() { return State::current ? State::current_ready_ms : 0; }

bool TVqLinkPoller::CurrentReportProvesInput() { return State::current && State::current_proves_input; }

namespace {

std::mutex g_shared_mutex;
std::weak_ptr<TVqLinkPoller> g_shared;  // under g_shared_mutex

}  // namespace

std::shared_ptr<TVqLinkPoller> TVqLinkPoller::Shared() {
  std::lock_guard<std::mutex> g(g_shared_mutex);
  if (auto poller = g_shared.lock()) return poller;
  auto poller = std::make_shared<TVqLinkPoller>();
  g_shared = poller;
  return poller;
}

void TVqLinkPoller::Share(const std::shared_ptr<TVqLinkPoller>& poller) {
  std::lock_guard<std::mutex> g(g_shared_mutex);
  g_shared = poller;
}

namespace {

// Links are spread over sets of their own (by descriptor), each with its own epoll set, lock
// and threads, one for each CPU the process may run on: a set is mostly served by one thread
// at a time, so the sets are what lets the links' work use every core, and no lock of ours or
// the kernel's is shared by all of them. Sets beyond the CPUs (one for each of the machine's
// 15 while pinned to 8) only kept more threads waiting to be woken for each input: the
// gateway took 5.10 cores for 2,000 phones with 15, 4.39 with 8 and 4.47 with 4.
size_t ShardCount() {
  return std::clamp<size_t>(platform::UsableCpuCount(), 1, 64);
}

}  // namespace

struct TVqLinkPoller::Watchdog {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

TVqLinkPoller::TVqLinkPoller(size_t sets, int max_threads, CpuWait cpu_wait, std::function<void()> thread_start)
    : cpu_wait_(std::move(cpu_wait)), watchdog_(std::make_unique<Watchdog>()) {
  if (!cpu_wait_) {
    cpu_wait_ = [probe = std::make_shared<TVqCpuWaitProbe>()](const std::vector<pid_t>& tids, int64_t now_us) {
      return probe->WaitForCpu(tids, now_us);
    };
  }
  const size_t count = sets > 0 ? std::min<size_t>(sets, 64) : ShardCount();
  try {
    for (size_t i = 0; i < count; ++i) {
      shards_.push_back(std::make_shared<State>());
      shards_.back()->max_threads = std::max(1, max_threads / static_cast<int>(count));
      shards_.back()->shard_count = count;
      shards_.back()->thread_start = thread_start;
      shards_.back()->Open();
    }
    watchdog_->thread = std::thread([this] { WatchSets(); });
  } catch (...) {
    for (auto& shard : shards_) {
      std::vector<TVqLinkWatchPtr> dropped = shard->Stop();
      DropWatches(dropped);
    }
    throw;
  }
}

TVqLinkPoller::~TVqLinkPoller() {
  {
    std::lock_guard<std::mutex> g(watchdog_->mutex);
    watchdog_->stop = true;
  }
  watchdog_->wake.notify_all();
  if (watchdog_->thread.joinable()) watchdog_->thread.join();
  std::vector<TVqLinkWatchPtr> dropped;
  for (auto& shard : shards_) {
    for (auto& watch : shard->Stop()) dropped.push_back(std::move(watch));
  }
  DropWatches(dropped);
}

void TVqLinkPoller::WatchSets() {
  SetCurrentThreadName("TVqLinkWatch", ThreadNameFlags({tnDontDebugPrintName}));
  std::unique_lock<std::mutex> g(watchdog_->mutex);
  bool busy = true;
  TRateLimitedLine cpu_short_line(kCpuShortLineMs);
  TRateLimitedLine held_line(kCpuShortLineMs);
  while (!watchdog_->wake.wait_for(g, busy ? kWatchBusy : kWatchIdle, [this] { return watchdog_->stop; })) {
    const int64_t now = SteadyNowUs();
    const uint64_t now_ms = Clock().TickMs();
    busy = false;
    uint64_t cpu_short_looks = 0, held_looks = 0, times = 0;
    for (auto& shard : shards_) {
      shard->GiveBackUnneeded(now_ms);
      busy = shard->HelpIfBehind(now, cpu_wait_, cpu_short_looks, held_looks) || busy;
    }
    if (held_looks > 0 && held_line.Due(held_looks, times)) {
      DebugPrintFmt("TVqLinkPoller: sets of links whose stints all wait for a set's lock got no thread (%llu times "
                    "since the last line)",
                    static_cast<unsigned long long>(times));
    }
    if (cpu_short_looks > 0 && cpu_short_line.Due(cpu_short_looks, times)) {
      DebugPrintFmt("TVqLinkPoller: sets of links stuck in stints that wait for a CPU got no thread (%llu times since "
                    "the last line): the machine's CPUs are short",
                    static_cast<unsigned long long>(times));
    }
  }
}

void TVqLinkPoller::Watch(int fd, std::function<void()> ready, uint64_t registration, bool emptied) {
  Watch(fd, std::make_shared<TFunctionWatch>(std::move(ready)), registration, emptied);
}

void TVqLinkPoller::Watch(int fd, TVqLinkWatchPtr ready, uint64_t registration, bool emptied) {
  if (fd < 0) throw EVqLinkPoller("TVqLinkPoller: no descriptor to watch");
  if (!ready) throw EVqLinkPoller("TVqLinkPoller: nothing to run for the watch");
  State& shard = *shards_[static_cast<size_t>(fd) % shards_.size()];
  TVqLinkWatchPtr refused;
  std::unique_lock<std::mutex> g(shard.mutex, std::defer_lock);
  LockSet(g);
  if (shard.stop) throw EVqLinkPoller("TVqLinkPoller has stopped");
  const size_t slot = static_cast<size_t>(fd) / shards_.size();
  if (slot >= shard.armed.size()) shard.armed.resize(slot + 1);
  State::Slot& s = shard.armed[slot];
  if (s.call) throw EVqLinkPoller("TVqLinkPoller: descriptor " + std::to_string(fd) + " is watched already");
  s.call = std::move(ready);
  s.armed_look = shard.looks;
  ++shard.armed_count;
  // The descriptor is registered edge-triggered and stays so: a reader whose last receive
  // emptied the socket parks with no system call, since any byte that comes later is an edge
  // the kernel reports, and one reported while no call was armed marked the slot missed. Only a
  // descriptor the kernel may not know (a new one, a number taken over by another socket), or
  // one that may hold input already, is asked about: the kernel then reports input there now.
  // That was an epoll_ctl for every park, one a frame on a video link.
  if (registration != 0 && s.registration == registration && emptied && !s.missed) return;
  s.registration = 0;
  s.missed = false;
  ++shard.arm_calls;
  // The call is in place before the kernel may report the descriptor, so whichever thread
  // takes the report finds it; the system call itself runs outside the lock, which every stint
  // of the set takes on its way (it held the set's other threads for the call's length). Until
  // the descriptor is armed nobody takes the call, and once armed the thread that takes it may
  // end the link at once: nothing here touches either after the call succeeds.
  g.unlock();
  epoll_event event{};
  // Modified or added, the kernel looks at the descriptor at once: input that came before the
  // watch fires it, so a reader that looked, found nothing and parks cannot miss bytes that
  // arrived in between. A report goes to one thread, which takes the armed call under the
  // set's lock. The kernel forgets the descriptor when the link's socket closes.
  event.events = kLinkEvents;
  event.data.u64 = static_cast<uint64_t>(fd);
  bool armed = epoll_ctl(shard.epoll_fd, EPOLL_CTL_MOD, fd, &event) == 0;
  if (!armed && errno == ENOENT) armed = epoll_ctl(shard.epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
  const int error = errno;
  LockSet(g);
  if (armed) {
    // Known to the kernel from here on; a watch made meanwhile for another socket on this
    // number (after this call ran and its link closed) left its own mark, which stays.
    if (slot < shard.armed.size() && shard.armed[slot].registration == 0) shard.armed[slot].registration = registration;
    return;
  }
  // Not armed, so still this watch's call, unless Stop took every call meanwhile: then the
  // watch is Stop's to drop, as one armed before it.
  if (slot >= shard.armed.size() || !shard.armed[slot].call) return;
  refused = std::move(shard.armed[slot].call);
  shard.armed[slot].call = nullptr;
  --shard.armed_count;
  g.unlock();
  // The watch may hold the task whose end may reach back here: let go outside the lock, and
  // not dropped: the caller still has what it holds and goes on without the poller.
  refused = nullptr;
  errno = error;
  RaiseSystemError("epoll_ctl");
}

template <class T>
T TVqLinkPoller::SumOverShards(T State::*field) const {
  T sum{};
  for (const auto& shard : shards_) {
    std::lock_guard<std::mutex> g(shard->mutex);
    sum += (*shard).*field;
  }
  return sum;
}

size_t TVqLinkPoller::GetWatchCount() const { return SumOverShards(&State::armed_count); }

uint64_t TVqLinkPoller::GetArmCallCount() const { return SumOverShards(&State::arm_calls); }

uint64_t TVqLinkPoller::GetLookCount() const { return SumOverShards(&State::looks); }

int TVqLinkPoller::GetThreadCount() const { return SumOverShards(&State::threads); }

}  // namespace vq
