#include "comm/tasks/link_poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/debug_log.h"

namespace vq {

namespace {

// The wake-up descriptor's key; a link's key is its descriptor, which is never this.
constexpr uint64_t kWakeKey = UINT64_MAX;
// A thread that waited this long for input while another thread also waits ends.
constexpr int kIdleEndMs = 10000;

[[noreturn]] void RaiseSystemError(const char* what) {
  throw EVqLinkPoller(std::string("TVqLinkPoller: ") + what + " failed: " + std::strerror(errno));
}

}  // namespace

struct TVqLinkPoller::State : std::enable_shared_from_this<State> {
  int epoll_fd = -1;
  int wake_fd = -1;
  mutable std::mutex mutex;
  std::condition_variable threads_gone;
  bool stop = false;                           // under mutex
  std::vector<std::function<void()>> armed;    // by slot, under mutex
  size_t armed_count = 0;                      // under mutex
  int threads = 0;                             // under mutex
  int waiting = 0;                             // under mutex: threads waiting for input
  int max_threads = kMaxThreads;               // set before the first thread
  size_t shard_count = 1;                      // the poller's sets: a descriptor's slot is fd / shard_count
  bool ceiling_logged = false;                 // under mutex

  ~State() {
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  static thread_local const State* current;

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
    std::lock_guard<std::mutex> g(mutex);
    AddThreadLocked();
    if (threads == 0) throw EVqLinkPoller("TVqLinkPoller: no thread could be started");
  }

  // Stops the threads and waits for them; the armed watches are handed back to be dropped.
  std::vector<std::function<void()>> Stop() {
    std::vector<std::function<void()>> dropped;
    std::unique_lock<std::mutex> g(mutex);
    stop = true;
    dropped.swap(armed);
    armed_count = 0;
    const uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) < 0) {
      // The counter is full: the threads are being woken already.
    }
    // A stint that let the poller go runs on one of its threads, which ends once it returns.
    const int self = current == this ? 1 : 0;
    threads_gone.wait(g, [&] { return threads <= self; });
    return dropped;
  }

  // Under mutex. A thread that cannot be made leaves the waiting ones to serve.
  void AddThreadLocked() {
    try {
      std::thread([self = shared_from_this()] { Run(self); }).detach();
      ++threads;
      ++waiting;
    } catch (const std::system_error& e) {
      DebugPrintFmt("TVqLinkPoller: no thread could be added (%d serve links): %s", threads, e.what());
    }
  }

  // Under mutex, by a thread that leaves.
  void ThreadEndsLocked() {
    --threads;
    --waiting;
    // Stop may wait for every thread but its own (a stint that let the poller go).
    threads_gone.notify_all();
  }

  // The thread holds its state, so a poller let go on this very thread (the last holder was
  // released by a stint) does not pull the state from under the loop.
  static void Run(const std::shared_ptr<State> self) {
    current = self.get();
    SetCurrentThreadName("TVqLinkReader", ThreadNameFlags({tnDontDebugPrintName}));
    for (;;) {
      epoll_event event{};
      // One link a thread at a time: a stint may block, and the links ready behind it are
      // then taken by the other threads.
      const int n = epoll_wait(self->epoll_fd, &event, 1, kIdleEndMs);
      const int wait_error = n < 0 ? errno : 0;
      std::function<void()> ready;
      {
        std::lock_guard<std::mutex> g(self->mutex);
        if (self->stop) {
          self->ThreadEndsLocked();
          return;
        }
        if (n < 0 && wait_error != EINTR) {
          DebugPrintFmt("TVqLinkPoller: epoll_wait failed: %s", std::strerror(wait_error));
          self->ThreadEndsLocked();
          return;
        }
        if (n == 0 && self->waiting > 1) {
          self->ThreadEndsLocked();
          return;
        }
        if (n <= 0 || event.data.u64 == kWakeKey) continue;
        const size_t slot = event.data.u64 / self->shard_count;
        if (slot >= self->armed.size() || !self->armed[slot]) continue;
        ready = std::move(self->armed[slot]);
        self->armed[slot] = nullptr;
        --self->armed_count;
        // Someone must wait for the next link while this one is served.
        if (--self->waiting == 0) {
          if (self->threads < self->max_threads) {
            self->AddThreadLocked();
          } else if (!self->ceiling_logged) {
            self->ceiling_logged = true;
            DebugPrintFmt("TVqLinkPoller: all %d threads of a set of links serve links; its input waits for one of them",
                          self->max_threads);
          }
        }
      }
      try {
        ready();
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      } catch (...) {
      }
      // What the stint held (its task, its link) goes here, not while the next one waits.
      ready = nullptr;
      std::lock_guard<std::mutex> g(self->mutex);
      ++self->waiting;
    }
  }
};

thread_local const TVqLinkPoller::State* TVqLinkPoller::State::current = nullptr;

std::shared_ptr<TVqLinkPoller> TVqLinkPoller::Shared() {
  static std::mutex mutex;
  static std::weak_ptr<TVqLinkPoller> shared;
  std::lock_guard<std::mutex> g(mutex);
  if (auto poller = shared.lock()) return poller;
  auto poller = std::make_shared<TVqLinkPoller>();
  shared = poller;
  return poller;
}

namespace {

// Links are spread over sets of their own (by descriptor), each with its own epoll set, lock
// and threads: with one set, every ready link and every re-arm of a busy process passed one
// lock of ours and one of the kernel's, and the threads queued on both. One set per two cores
// (at most 8) keeps that wait short; each set keeps one thread waiting.
size_t ShardCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores / 2, 1, 8);
}

}  // namespace

TVqLinkPoller::TVqLinkPoller() {
  const size_t count = ShardCount();
  try {
    for (size_t i = 0; i < count; ++i) {
      shards_.push_back(std::make_shared<State>());
      shards_.back()->max_threads = std::max(1, kMaxThreads / static_cast<int>(count));
      shards_.back()->shard_count = count;
      shards_.back()->Open();
    }
  } catch (...) {
    for (auto& shard : shards_) shard->Stop();
    throw;
  }
}

TVqLinkPoller::~TVqLinkPoller() {
  std::vector<std::function<void()>> dropped;
  for (auto& shard : shards_) {
    for (auto& watch : shard->Stop()) dropped.push_back(std::move(watch));
  }
  // The closures hold tasks whose end may reach back here: dropped outside the locks.
  dropped.clear();
}

void TVqLinkPoller::Watch(int fd, std::function<void()> ready) {
  if (fd < 0) throw EVqLinkPoller("TVqLinkPoller: no descriptor to watch");
  State& shard = *shards_[static_cast<size_t>(fd) % shards_.size()];
  std::function<void()> refused;
  std::unique_lock<std::mutex> g(shard.mutex);
  if (shard.stop) throw EVqLinkPoller("TVqLinkPoller has stopped");
  const size_t slot = static_cast<size_t>(fd) / shards_.size();
  if (slot >= shard.armed.size()) shard.armed.resize(slot + 1);
  if (shard.armed[slot]) throw EVqLinkPoller("TVqLinkPoller: descriptor " + std::to_string(fd) + " is watched already");
  shard.armed[slot] = std::move(ready);
  ++shard.armed_count;
  epoll_event event{};
  // Level-triggered: input that came before the watch fires it at once, so a reader that
  // looked, found nothing and parks cannot miss bytes that arrived in between. One-shot: the
  // kernel disarms it as it reports it, so one thread takes the link; a later park re-arms the
  // descriptor that stays registered, and the kernel forgets it when the link's socket closes.
  // Armed under the lock: the thread that takes the watch (and may close the descriptor once
  // its stint ends the link) takes it under this lock too, so it comes after this call.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = static_cast<uint64_t>(fd);
  if (epoll_ctl(shard.epoll_fd, EPOLL_CTL_MOD, fd, &event) == 0) return;
  if (errno == ENOENT && epoll_ctl(shard.epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0) return;
  const int error = errno;
  refused = std::move(shard.armed[slot]);
  shard.armed[slot] = nullptr;
  --shard.armed_count;
  g.unlock();
  // The closure holds the task whose end may reach back here: dropped outside the lock.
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

int TVqLinkPoller::GetThreadCount() const { return SumOverShards(&State::threads); }

}  // namespace vq
