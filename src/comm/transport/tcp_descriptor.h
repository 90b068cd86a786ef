// The descriptor under every plain TCP socket: held under a reentrant lock that also covers the
// system calls on it, and closed so that a call running without the lock never finds its number
// given to another file.
//
// Ownership: the descriptor is the object's from SetSocket until Close (or the destructor).
// Threading: any thread; every member but Connected and Handle is used with SocketLock() held
// (the public ones take it themselves). Failures: none of its own; a close only shuts down a
// descriptor still in use by a receive, a send or a watch, and the last of them closes it.
#pragma once

#include <atomic>
#include <mutex>

namespace vq {

// Owns one descriptor (-1: none) under a reentrant lock that also covers every system call on it.
class TVqTCPSocketBase {
 public:
  TVqTCPSocketBase() = default;
  virtual ~TVqTCPSocketBase();
  TVqTCPSocketBase(const TVqTCPSocketBase&) = delete;
  TVqTCPSocketBase& operator=(const TVqTCPSocketBase&) = delete;

  // Takes over a descriptor; the one held before (when different) is closed.
  virtual void SetSocket(int fd);
  // Closes the descriptor (shut down both ways, then close); later calls do nothing.
  void Close();
  bool Connected() const { return fd_.load(std::memory_order_acquire) >= 0; }
  // The descriptor, or -1. Use only under SocketLock() for system calls.
  int Handle() const { return fd_.load(std::memory_order_acquire); }
  // The process-wide key of the descriptor held (a new one for every SetSocket that takes one;
  // 0: none yet), which a poller that keeps a descriptor registered tells numbers apart by.
  // Under SocketLock().
  uint64_t DescriptorKey() const { return descriptor_key_; }
  std::recursive_mutex& SocketLock() const { return socket_lock_; }

 protected:
  // Runs after a descriptor was closed, outside the lock (wakes threads waiting on it).
  virtual void OnClosed() {}

  // A blocking receive and a send run without the lock, so the descriptor they use must not
  // be closed (and its number given to another file) under them: Begin marks the descriptor as
  // in use and returns it (-1: none); a close meanwhile only shuts it down, which ends the
  // receive or send, and the last End closes it. All with the lock held.
  int BeginBlockingReceive() { return BeginUse(receiving_fd_); }
  void EndBlockingReceive() { EndUse(receiving_fd_); }
  int BeginUnlockedSend() { return BeginUse(sending_fd_); }
  void EndUnlockedSend() { EndUse(sending_fd_); }
  // The same for a descriptor a poller watches while the link's reader is parked.
  int BeginWatch() { return BeginUse(watched_fd_); }
  void EndWatch() { EndUse(watched_fd_); }
  // And for one a writer's room poller watches while the link has no room.
  int BeginRoomUse() { return BeginUse(room_watched_fd_); }
  void EndRoomUse() { EndUse(room_watched_fd_); }

  mutable std::recursive_mutex socket_lock_;
  std::atomic<int> fd_{-1};
  uint64_t descriptor_key_ = 0;  // under the lock

 private:
  // Shuts the descriptor down and closes it, or leaves the close to the last End. Lock held.
  void Release(int fd);
  int BeginUse(int& slot);
  void EndUse(int& slot);

  // The descriptors a blocking receive and a send use now (under lock), and one closed while
  // in use, which the last of them closes.
  int receiving_fd_ = -1;
  int sending_fd_ = -1;
  int watched_fd_ = -1;
  int room_watched_fd_ = -1;
  int close_deferred_fd_ = -1;
};

}  // namespace vq
