// The write side of a plain TCP socket: the sends that drain the write in flight, the first
// send made without the lock, and the try-write that sends what the kernel takes at once.
//
// Ownership: none beyond the write in flight (the operations' layer holds it). Threading: any
// thread may write; a write's progress runs on its owner thread like every operation, and its
// first send (and the whole try-write) runs without socket_lock_ while the descriptor is marked
// in use. Failures: a send's error raises the socket error, our own close EIdNotConnected; the
// write in flight then ends with that error.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <exception>
#include <span>

#include "comm/transport/tcp_read_side.h"

namespace vq {

class TVqTCPWriteSide : public TVqTCPReadSide {
 protected:
  Progress ContinueWrite() final;
  // A write's first send, made without the lock, so a reader of the link coming back from its
  // receive does not sleep on the lock while the kernel delivers the bytes (on loopback the
  // send runs the peer's receive path and wakes it). False when there is no descriptor; else
  // EndSendUnlocked (lock held) tells how far it got.
  bool SendUnlocked(std::span<const iovec> buffers, UnlockedSend& send) final;
  void EndSendUnlocked(const UnlockedSend& send, size_t& sent, std::exception_ptr& error) final;
  // The body of IVqSocket::TryWriteGathered: one send of what the kernel takes now.
  int TrySend(std::span<const iovec> parts);
};

}  // namespace vq
