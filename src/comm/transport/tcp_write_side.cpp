/*
 * Moves gathered writes into the kernel with sendmsg calls that never block. A started write makes
 * its first send through SendUnlocked and EndSendUnlocked, and Pump then calls ContinueWrite for
 * what remains. TrySend uses the same pair once and leaves the remainder to its caller. Both paths
 * set write_.pending first, which keeps a second writer out while the lock is not held.
 */
#include "comm/transport/tcp_write_side.h"

#include <limits.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "comm/transport/socket_errors.h"
#include "comm/transport/vq_socket.h"

namespace vq {

int TVqTCPWriteSide::TrySend(std::span<const iovec> parts) {
  if (GatheredSize(parts) == 0) return 0;
  // To the caller, a write already in flight looks like a full socket: 0, nothing taken.
  if (write_.pending.exchange(true)) return 0;
  UnlockedSend send;
  const bool tried = SendUnlocked(parts, send);
  size_t sent = 0;
  std::exception_ptr error;
  {
    // One section for the send's end and the write's: a phone's frame takes the lock twice.
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    if (tried) EndSendUnlocked(send, sent, error);
    // A disconnect meanwhile may have ended the flagged write with an error nobody waits for.
    write_.SetError(nullptr);
    write_.pending.store(false, std::memory_order_release);
  }
  if (!tried) std::rethrow_exception(MakeNotConnectedError());
  if (error) std::rethrow_exception(error);
  return static_cast<int>(sent);
}

TVqTCPWriteSide::Progress TVqTCPWriteSide::ContinueWrite() {
  Op& op = write_;
  while (!op.Done()) {
    int fd = Handle();
    if (fd < 0) RaiseNotConnected();
    msghdr msg{};
    msg.msg_iov = op.buffers.data() + op.first;
    // sendmsg refuses more than IOV_MAX entries; the loop sends later ones in further rounds.
    msg.msg_iovlen = std::min<size_t>(op.buffers.size() - op.first, IOV_MAX);
    // MSG_NOSIGNAL makes a broken connection an EPIPE error instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::kPending;
      if (errno == EINTR) continue;
      RaiseLastSocketError();
    }
    // With parts of 10 and 100 bytes and n = 30, first moves to 1 and 80 bytes stay.
    op.Consume(static_cast<size_t>(n));
  }
  return Progress::kDone;
}

bool TVqTCPWriteSide::SendUnlocked(std::span<const iovec> buffers, UnlockedSend& send) {
  {
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    send.fd = BeginUnlockedSend();
  }
  if (send.fd < 0) return false;
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(buffers.data());
  msg.msg_iovlen = std::min<size_t>(buffers.size(), IOV_MAX);
  do {
    send.result = sendmsg(send.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (send.result < 0 && errno == EINTR);
  // Saved at once, since later calls, the locking included, may overwrite errno.
  send.send_error = errno;
  return true;
}

void TVqTCPWriteSide::EndSendUnlocked(const UnlockedSend& send, size_t& sent, std::exception_ptr& error) {
  const bool closed = Handle() != send.fd;
  EndUnlockedSend();
  // Bytes the kernel took count even if the socket was closed meanwhile. A full socket sets
  // neither sent nor error, so Start goes on to Pump and TrySend returns 0.
  if (send.result >= 0) {
    sent = static_cast<size_t>(send.result);
  } else if (closed) {
    // Our own close ended the send: the write fails as on a closed socket.
    error = MakeNotConnectedError();
  } else if (send.send_error != EAGAIN && send.send_error != EWOULDBLOCK) {
    try {
      RaiseSocketError(send.send_error);
    } catch (...) {
      error = std::current_exception();
    }
  }
}

}  // namespace vq
