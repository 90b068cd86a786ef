#include "comm/tasks/link_poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/debug_log.h"

namespace vq {

namespace {

constexpr int kEventsPerWait = 64;
// The wake-up descriptor's key; watches count up from 1.
constexpr uint64_t kWakeKey = 0;

[[noreturn]] void RaiseSystemError(const char* what) {
  throw EVqLinkPoller(std::string("TVqLinkPoller: ") + what + " failed: " + std::strerror(errno));
}

}  // namespace

struct TVqLinkPoller::State {
  struct Entry {
    int fd = -1;
    std::function<void()> ready;
  };

  int epoll_fd = -1;
  int wake_fd = -1;
  mutable std::mutex mutex;
  bool stop = false;                            // under mutex
  uint64_t next_key = 1;                        // under mutex
  std::unordered_map<uint64_t, Entry> entries;  // under mutex
  std::thread thread;

  ~State() {
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  // The thread holds its state, so a poller let go on this very thread (the last holder was
  // released by a `ready`) does not pull the state from under the loop.
  static void Run(const std::shared_ptr<State>& self) {
    SetCurrentThreadName("TVqLinkPoller");
    epoll_event events[kEventsPerWait];
    for (;;) {
      const int n = epoll_wait(self->epoll_fd, events, kEventsPerWait, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        DebugPrintFmt("TVqLinkPoller: epoll_wait failed: %s", std::strerror(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == kWakeKey) {
          uint64_t count = 0;
          if (read(self->wake_fd, &count, sizeof count) < 0) {
            // Nothing to take: another wake-up already drained it.
          }
          continue;
        }
        std::function<void()> ready;
        {
          std::lock_guard<std::mutex> g(self->mutex);
          auto it = self->entries.find(key);
          if (it == self->entries.end()) continue;
          // The descriptor stays open until `ready` ran (the watcher's promise), so its number
          // is still this link's when it leaves the set.
          epoll_ctl(self->epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
          ready = std::move(it->second.ready);
          self->entries.erase(it);
        }
        try {
          ready();
        } catch (const std::exception& e) {
          DebugPrintProcException(e);
        }
      }
      std::lock_guard<std::mutex> g(self->mutex);
      if (self->stop) return;
    }
  }
};

std::shared_ptr<TVqLinkPoller> TVqLinkPoller::Shared() {
  static std::mutex mutex;
  static std::weak_ptr<TVqLinkPoller> shared;
  std::lock_guard<std::mutex> g(mutex);
  if (auto poller = shared.lock()) return poller;
  auto poller = std::make_shared<TVqLinkPoller>();
  shared = poller;
  return poller;
}

TVqLinkPoller::TVqLinkPoller() : state_(std::make_shared<State>()) {
  state_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (state_->epoll_fd < 0) RaiseSystemError("epoll_create1");
  state_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wake_fd < 0) RaiseSystemError("eventfd");
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeKey;
  if (epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, state_->wake_fd, &wake) < 0) RaiseSystemError("epoll_ctl");
  state_->thread = std::thread([state = state_] { State::Run(state); });
}

TVqLinkPoller::~TVqLinkPoller() {
  std::unordered_map<uint64_t, State::Entry> dropped;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->stop = true;
    dropped.swap(state_->entries);
  }
  const uint64_t one = 1;
  if (write(state_->wake_fd, &one, sizeof one) < 0) {
    // The counter is full: the thread is being woken already.
  }
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else if (state_->thread.joinable()) {
    state_->thread.join();
  }
}

void TVqLinkPoller::Watch(int fd, std::function<void()> ready) {
  std::lock_guard<std::mutex> g(state_->mutex);
  if (state_->stop) throw EVqLinkPoller("TVqLinkPoller has stopped");
  const uint64_t key = state_->next_key++;
  epoll_event event{};
  // Level-triggered: input that came before the watch fires it at once, so a reader that
  // looked, found nothing and parks cannot miss bytes that arrived in between.
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = key;
  if (epoll_ctl(state_->epoll_fd, EPOLL_CTL_ADD, fd, &event) < 0) RaiseSystemError("epoll_ctl");
  state_->entries.emplace(key, State::Entry{fd, std::move(ready)});
}

size_t TVqLinkPoller::GetWatchCount() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->entries.size();
}

}  // namespace vq
