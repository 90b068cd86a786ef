#include "comm/transport/io_reactor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "comm/transport/socket_errors.h"
#include "core/clock.h"

namespace vq {

IoReactor::IoReactor() {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) RaiseLastSocketError();
}

IoReactor::~IoReactor() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

IoReactor& IoReactor::Current() { return *CurrentShared(); }

std::shared_ptr<IoReactor> IoReactor::CurrentShared() {
  thread_local std::shared_ptr<IoReactor> reactor = std::make_shared<IoReactor>();
  return reactor;
}

void IoReactor::AddWatch(std::weak_ptr<IIoWatcher> watcher) { watches_.push_back(std::move(watcher)); }

void IoReactor::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    posted_.push_back(std::move(work));
  }
  Wake();
}

void IoReactor::Wake() noexcept {
  uint64_t one = 1;
  // A full counter still leaves the descriptor readable, which is all a wake-up needs.
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

bool IoReactor::TakeSoleWatch(const IIoWatcher* watcher) {
  bool found = false;
  for (const auto& weak : watches_) {
    auto w = weak.lock();
    if (!w) continue;
    if (w.get() != watcher) return false;
    found = true;
  }
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    if (!posted_.empty()) return false;
  }
  // The watch goes with the wait it stood for: left behind, it would make a later Wait end at
  // once for a watcher that has nothing to wait for.
  if (found) watches_.clear();
  return true;
}

bool IoReactor::RunPosted() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    if (posted_.empty()) return false;
    work.swap(posted_);
  }
  for (auto& w : work) {
    try {
      w();
    } catch (...) {
      // Posted work reports its own failures; nothing may escape into the waiting thread.
    }
  }
  return true;
}

bool IoReactor::Wait(int timeout_ms) {
  if (RunPosted()) return true;

  pollfds_.clear();
  polled_.clear();
  pollfds_.push_back(pollfd{wake_fd_, POLLIN, 0});
  std::vector<std::shared_ptr<IIoWatcher>> gone;
  std::vector<std::weak_ptr<IIoWatcher>> watches;
  watches.swap(watches_);
  for (auto& weak : watches) {
    auto watcher = weak.lock();
    if (!watcher) continue;
    short events = 0;
    int fd = watcher->WatchFd(&events);
    if (fd < 0) {
      gone.push_back(std::move(watcher));
      continue;
    }
    pollfds_.push_back(pollfd{fd, events, 0});
    polled_.push_back(std::move(watcher));
  }
  // The scratch list must not hold a watcher once Wait returns: a socket holds the reactor of
  // the thread that started its operation, so a reactor keeping the socket would keep both
  // alive after the thread and the socket's owner have let go.
  if (!gone.empty()) {
    // Put the others back first: a watcher may add itself again from its callback.
    for (auto& w : polled_) watches_.push_back(std::move(w));
    polled_.clear();
    for (auto& w : gone) w->OnIoReady(POLLNVAL);
    return true;
  }

  int rc = poll(pollfds_.data(), pollfds_.size(), timeout_ms);
  if (rc < 0) {
    const int error = errno;
    for (auto& w : polled_) watches_.push_back(std::move(w));
    polled_.clear();
    if (error == EINTR) return false;
    RaiseSocketError(error);
  }
  if (pollfds_[0].revents != 0) {
    uint64_t value;
    [[maybe_unused]] ssize_t n = read(wake_fd_, &value, sizeof value);
  }
  std::vector<std::pair<std::shared_ptr<IIoWatcher>, short>> ready;
  for (size_t i = 0; i < polled_.size(); ++i) {
    short revents = pollfds_[i + 1].revents;
    if (revents != 0) {
      ready.emplace_back(std::move(polled_[i]), revents);
    } else {
      watches_.push_back(std::move(polled_[i]));
    }
  }
  polled_.clear();
  for (auto& [watcher, revents] : ready) watcher->OnIoReady(revents);
  bool ran = !ready.empty();
  if (RunPosted()) ran = true;
  return ran;
}

ClockWakeHook::ClockWakeHook(const IoReactorPtr& reactor, bool active) {
  if (!active) return;
  // Every finite socket wait makes one: on the real clock, which never calls hooks, the hook
  // (a function holding a weak reference) would be an allocation per wait for nothing.
  IClock& clock = Clock();
  if (!clock.CallsTimeHooks()) return;
  clock_ = &clock;
  std::weak_ptr<IoReactor> weak = reactor;
  id_ = clock_->AddTimeHook([weak] {
    if (auto r = weak.lock()) r->Wake();
  });
}

ClockWakeHook::~ClockWakeHook() {
  if (clock_) clock_->RemoveTimeHook(id_);
}

}  // namespace vq
