// The write side of a link's frame layer (tcp_connection.h): each message frame goes out whole
// under the write lock, and a try-write the link took only part of leaves its rest here, which
// goes before any other write.
//
// Ownership: the rest of a partial try-write (its bytes, and whether the socket kept some of
// them). Threading: any thread; writers take write_lock_, try-writers only when it is free.
// Failures: the socket's errors raise; a failed send drops the rest, as the link is unusable,
// and without a socket a write raises EIdNotConnected.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "comm/transport/tcp_connection.h"

namespace vq {

class TVqFrameWriter {
 public:
  explicit TVqFrameWriter(IVqSocketPtr socket) : socket_(std::move(socket)) {}
  TVqFrameWriter(const TVqFrameWriter&) = delete;
  TVqFrameWriter& operator=(const TVqFrameWriter&) = delete;

  // IVqTCPConnection's writes of a message frame.
  void WriteMessage(const void* data, int count);
  void WriteMessageParts(std::span<const iovec> body);
  TVqTryWrite TryWriteMessage(const void* data, int count);
  TVqTryWrite TryWriteMessageParts(std::span<const iovec> body);
  void FinishWrite() {
    std::lock_guard<std::mutex> lock(write_lock_);
    SendRest();
  }
  TVqTryWrite TryFinishWrite();

 private:
  // write_lock_ held: what a partial TryWriteMessage left (its bytes from rest_sent_ on, and
  // what the socket kept of them), sent before any other write: waiting, or as far as the link
  // takes it now (true once nothing is left).
  void SendRest();
  bool TrySendRest();
  // A frame (its header the first part) written as far as the link takes it now.
  TVqTryWrite TryWriteFrame(std::span<const iovec> frame);

  IVqSocketPtr socket_;
  std::mutex write_lock_;
  std::vector<uint8_t> rest_;  // under write_lock_
  size_t rest_sent_ = 0;       // under write_lock_: of rest_, what went already
  bool socket_holds_ = false;  // under write_lock_: the socket kept some of a message's bytes
};

}  // namespace vq
