/*
 * Waits in epoll for sockets to take bytes again and runs one call per watch on its own thread.
 * Watch lists an entry in armed_ and registers its descriptor; Run takes reported entries off that
 * list, releases them and makes their calls. Whoever removes an entry from armed_ under lock_ owns
 * it and deletes it. The destructor sets stop_, wakes the thread, joins it and drops the entries
 * left.
 */
#include "comm/transport/room_poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/debug_log.h"

namespace vq {

// The epoll registration carries a raw pointer to this, so an entry must outlive its registration:
// Release comes before each delete of a registered entry.
struct TVqRoomPoller::Entry {
  IVqSocketPtr socket;
  int fd = -1;
  std::function<void()> ready;
};

namespace {

// Watches one look at the kernel takes: a burst of links draining at once costs one wake-up.
constexpr int kReadyBatch = 64;

[[noreturn]] void RaiseSystemError(const char* what) {
  throw EVqRoomPoller(std::string("TVqRoomPoller: ") + what + " failed: " + std::strerror(errno));
}

}  // namespace

TVqRoomPoller::TVqRoomPoller(const std::string& thread_name) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) RaiseSystemError("epoll_create1");
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    close(epoll_fd_);
    RaiseSystemError("eventfd");
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  // The null pointer marks the wake-up descriptor; Run skips it when it collects entries.
  wake.data.ptr = nullptr;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) {
    close(wake_fd_);
    close(epoll_fd_);
    RaiseSystemError("epoll_ctl");
  }
  try {
    thread_ = std::thread([this, thread_name] {
      SetCurrentThreadName(thread_name);
      Run();
    });
  } catch (...) {
    // A constructor that throws gets no destructor call, so both descriptors must be closed here.
    close(wake_fd_);
    close(epoll_fd_);
    throw;
  }
}

TVqRoomPoller::~TVqRoomPoller() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  // Written after stop_ is set, so the woken thread finds it true. Run does not read the eventfd,
  // so it stays readable and the wake-up cannot be lost.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
  thread_.join();
  std::unordered_set<Entry*> left;
  {
    std::lock_guard<std::mutex> g(lock_);
    left.swap(armed_);
  }
  for (Entry* entry : left) {
    Release(entry);
    delete entry;
  }
  close(wake_fd_);
  close(epoll_fd_);
}

bool TVqRoomPoller::Watch(const IVqSocketPtr& socket, std::function<void()> ready) {
  if (!socket) return false;
  const int fd = socket->BeginRoomWatch();
  if (fd < 0) return false;
  auto* entry = new Entry{socket, fd, std::move(ready)};
  std::unique_lock<std::mutex> g(lock_);
  // A watch listed after the destructor emptied armed_ would be dropped by nobody. Every failure
  // after BeginRoomWatch must also call EndRoomWatch, here with the lock already released.
  if (stop_) {
    g.unlock();
    socket->EndRoomWatch();
    delete entry;
    return false;
  }
  armed_.insert(entry);
  // Added under the lock: the thread can fire it at once, and then must find it listed.
  epoll_event ev{};
  // Epoll reports errors and hang-ups without being asked, so a failed or shut-down socket fires
  // too. One-shot keeps a writable socket from being reported again before Release removes it.
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.ptr = entry;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  armed_.erase(entry);
  g.unlock();
  socket->EndRoomWatch();
  delete entry;
  return false;
}

// An entry whose call is running is no longer counted.
size_t TVqRoomPoller::GetWatchCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return armed_.size();
}

void TVqRoomPoller::Release(Entry* entry) {
  // The descriptor is still the socket's (its use began with the watch), so this takes out
  // only our own registration.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry->fd, nullptr);
  entry->socket->EndRoomWatch();
}

void TVqRoomPoller::Run() {
  epoll_event events[kReadyBatch];
  std::vector<Entry*> fired;
  for (;;) {
    const int n = epoll_wait(epoll_fd_, events, kReadyBatch, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      DebugPrintFmt("TVqRoomPoller: epoll_wait failed: %s", std::strerror(errno));
      return;
    }
    fired.clear();
    {
      std::lock_guard<std::mutex> g(lock_);
      // Entries reported in this batch are still in armed_, so the destructor frees them without
      // their call.
      if (stop_) return;
      for (int i = 0; i < n; ++i) {
        auto* entry = static_cast<Entry*>(events[i].data.ptr);
        if (entry && armed_.erase(entry) != 0) fired.push_back(entry);
      }
    }
    for (Entry* entry : fired) {
      // Released before the call, so the call may watch the same socket again; with the old
      // registration in place, EPOLL_CTL_ADD would fail with EEXIST.
      Release(entry);
      try {
        entry->ready();
      } catch (const std::exception& e) {
        DebugPrintException("TVqRoomPoller: a watch's call failed: ", e);
      }
      delete entry;
    }
  }
}

}  // namespace vq
