#include "comm/transport/tcp_socket.h"

#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>

#include "comm/transport/net_util.h"
#include "comm/transport/socket_errors.h"

namespace vq {

TVqTCPSocket::TVqTCPSocket(int fd) {
  if (fd >= 0) SetSocket(fd);
}

void TVqTCPSocket::SetSocket(int fd) {
  TVqTCPSocketBase::SetSocket(fd);
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  local_address_ = TVqNetworkAddress();
  peer_address_ = TVqNetworkAddress();
  int h = Handle();
  if (h < 0) return;
  // A blocking descriptor: the reader's wait for the next message is one receive that blocks
  // (ReceiveDirect), not a poll and then a receive; every other call passes MSG_DONTWAIT.
  int flags = fcntl(h, F_GETFL, 0);
  if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(h, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  TVqNetworkAddress peer, local;
  if (PeerAddressOf(h, peer) && LocalAddressOf(h, local)) {
    peer_address_ = peer;
    local_address_ = local;
  }
}

TVqNetworkAddress TVqTCPSocket::GetLocalAddress() const {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  return local_address_;
}

TVqNetworkAddress TVqTCPSocket::GetPeerAddress() const {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  return peer_address_;
}

void TVqTCPSocket::Read(void* buffer, int size) {
  ReadAsync(buffer, size);
  WaitForRead(kInfiniteTimeout);
}

void TVqTCPSocket::ReadAsync(void* buffer, int size) {
  // Every frame's header and body come through here: no list on the heap for one buffer.
  const iovec one{buffer, size > 0 && buffer ? static_cast<size_t>(size) : 0};
  if (TakeFromReadAhead(one.iov_base, one.iov_len)) return;
  Start(read_, std::span<const iovec>(&one, one.iov_len > 0 ? 1 : 0), nullptr);
}

bool TVqTCPSocket::WaitForRead(uint32_t timeout_ms) { return WaitFor(read_, timeout_ms); }

bool TVqTCPSocket::WaitForWrite(uint32_t timeout_ms) { return WaitFor(write_, timeout_ms); }

bool TVqTCPSocket::TryFinishRead() {
  if (!read_.pending.load(std::memory_order_acquire)) return true;
  IoReactor::CurrentShared()->Wait(0);
  return !read_.pending.load(std::memory_order_acquire);
}

void TVqTCPSocket::Write(const void* buffer, int size) { Write(buffer, size, nullptr, 0); }

namespace {

// A frame's header and body as a gather list on the stack (every message goes out this way);
// empty parts are left out.
struct TwoParts {
  iovec iov[2];
  size_t count = 0;
  TwoParts(const void* header, int header_size, const void* data, int data_size) {
    if (header && header_size > 0) iov[count++] = iovec{const_cast<void*>(header), static_cast<size_t>(header_size)};
    if (data && data_size > 0) iov[count++] = iovec{const_cast<void*>(data), static_cast<size_t>(data_size)};
  }
  std::span<const iovec> Span() const { return {iov, count}; }
};

}  // namespace

void TVqTCPSocket::Write(const void* header, int header_size, const void* data, int data_size) {
  const TwoParts parts(header, header_size, data, data_size);
  WriteGathered(parts.Span());
}

int TVqTCPSocket::TryWrite(const void* header, int header_size, const void* data, int data_size) {
  const TwoParts parts(header, header_size, data, data_size);
  return TryWriteGathered(parts.Span());
}

void TVqTCPSocket::WriteGathered(std::span<const iovec> parts) {
  if (GatheredSize(parts) == 0) return;
  Start(write_, parts, nullptr);
  WaitFor(write_, kInfiniteTimeout);
}

void TVqTCPSocket::Read(const std::vector<iovec>& buffers) {
  ReadAsync(buffers, nullptr);
  WaitFor(read_, kInfiniteTimeout);
}

void TVqTCPSocket::Write(const std::vector<iovec>& buffers) {
  WriteAsync(buffers, nullptr);
  WaitFor(write_, kInfiniteTimeout);
}

void TVqTCPSocket::ReadAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) {
  Start(read_, buffers, std::move(routine));
}

void TVqTCPSocket::WriteAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) {
  Start(write_, buffers, std::move(routine));
}

void TVqTCPSocket::ReadSomeAsync(const std::vector<iovec>& buffers) { Start(read_, buffers, nullptr, /*some=*/true); }

void TVqTCPSocket::Disconnect() {
  Close();
  EndOperations();
}

void TVqTCPSocket::SetSendStallLimit(uint32_t limit_ms) {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  const int fd = Handle();
  if (fd < 0) return;
  // The kernel ends the connection (ETIMEDOUT) once sent data stays unacknowledged, or its
  // window probes keep finding the peer's window closed, for that long: a write waiting for
  // room then fails instead of waiting for ever.
  const unsigned int value = limit_ms;
  if (setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value) != 0) RaiseLastSocketError();
}

void TVqTCPSocket::SetSendBacklogLimit(uint32_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  const int fd = Handle();
  if (fd < 0) return;
  // The kernel's own queue of unsent bytes stays below this: a poll reports room, and a send
  // takes bytes, only while less is waiting. (0 asks for the system's default back.)
  const unsigned int value = bytes > 0 ? bytes : UINT_MAX;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) != 0) RaiseLastSocketError();
}

int TVqTCPSocket::BeginRoomWatch() {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  return BeginRoomUse();
}

void TVqTCPSocket::EndRoomWatch() {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  EndRoomUse();
}

IVqTCPSocketPtr CreateTCPSocket(int fd) { return std::make_shared<TVqTCPSocket>(fd); }

}  // namespace vq
