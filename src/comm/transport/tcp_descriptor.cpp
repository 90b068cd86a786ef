/*
 * SetSocket and Close swap the descriptor out of the atomic under the lock, then Release shuts it
 * down and closes it, unless a marked use defers that to the EndUse clearing the last mark.
 */
#include "comm/transport/tcp_descriptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace vq {

namespace {

std::atomic<uint64_t> g_descriptor_keys{0};

}  // namespace

TVqTCPSocketBase::~TVqTCPSocketBase() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
}

void TVqTCPSocketBase::SetSocket(int fd) {
  int old;
  {
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    // Setting the held descriptor again must stop here, since Release would close the very one
    // being kept.
    if (fd == fd_.load()) return;
    old = fd_.exchange(fd);
    if (fd >= 0) descriptor_key_ = g_descriptor_keys.fetch_add(1, std::memory_order_relaxed) + 1;
    if (old >= 0) Release(old);
  }
  if (old >= 0) OnClosed();
}

void TVqTCPSocketBase::Close() {
  int old;
  {
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    old = fd_.exchange(-1);
    if (old >= 0) Release(old);
  }
  if (old >= 0) OnClosed();
}

void TVqTCPSocketBase::Release(int fd) {
  // Shutting down both ways wakes every thread polling, receiving or sending on the descriptor.
  shutdown(fd, SHUT_RDWR);
  if (fd == receiving_fd_ || fd == sending_fd_ || fd == watched_fd_ || fd == room_watched_fd_) {
    close_deferred_fd_ = fd;
  } else {
    close(fd);
  }
}

int TVqTCPSocketBase::BeginUse(int& slot) {
  const int fd = fd_.load();
  if (fd >= 0) slot = fd;
  return fd;
}

void TVqTCPSocketBase::EndUse(int& slot) {
  const int fd = slot;
  // Cleared before the test, which would otherwise find this use's own mark. With 7 marked by a
  // receive and a send, the first EndUse leaves it open and the second closes it.
  slot = -1;
  if (fd >= 0 && fd == close_deferred_fd_ && fd != receiving_fd_ && fd != sending_fd_ && fd != watched_fd_ &&
      fd != room_watched_fd_) {
    close(fd);
    close_deferred_fd_ = -1;
  }
}

}  // namespace vq
