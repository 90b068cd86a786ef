// The plain TCP socket of every link: non-blocking, driven by the owning thread's IoReactor.
//
// TVqTCPSocket is IVqTCPSocket over its parts, each a layer on the one below: the descriptor
// (tcp_descriptor.h), the operations in flight and their waits (tcp_socket_ops.h), the read
// side (tcp_read_side.h) and the write side (tcp_write_side.h); it adds the addresses and the
// descriptor's options. The outbound socket (tcp_client_socket.h), the accepted sockets of the
// listener and the TLS socket build on it. Sockets are always held by shared_ptr (make them
// through the factories), because a pending operation's watch refers back to its socket.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "comm/transport/tcp_write_side.h"
#include "comm/transport/vq_socket.h"

namespace vq {

class IVqTCPSocket : public IVqSocket {
 public:
  using IVqSocket::Read;
  using IVqSocket::ReadAsync;
  using IVqSocket::Write;

  // Bytes readable at once: what the system holds for the socket plus the read-ahead.
  // Raises "Socket is not connected." without a handle. Reader thread.
  virtual int GetReadableCount() = 0;
  // Fills every buffer completely, in order; blocks (alertably) until done.
  virtual void Read(const std::vector<iovec>& buffers) = 0;
  // Sends every buffer completely, in order; blocks until done.
  virtual void Write(const std::vector<iovec>& buffers) = 0;
  // Starts filling (sending) every buffer; the routine is called when done. Without a routine
  // the operation is finished by WaitForRead (reads) or by the blocking forms (writes). The
  // buffers' memory must stay valid until then; the descriptor list is copied.
  virtual void ReadAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) = 0;
  virtual void WriteAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) = 0;
  // Waits for the write in flight like WaitForRead.
  virtual bool WaitForWrite(uint32_t timeout_ms) = 0;
  // Starts a read into the buffers that is done as soon as any bytes arrived (at most their
  // total size), finished by WaitForRead like ReadAsync; GetLastReadCount then tells how many.
  // For a caller that takes whatever the peer sent so far without asking how much it is.
  virtual void ReadSomeAsync(const std::vector<iovec>& buffers) = 0;
  // Bytes moved by the last read that ended (any form). Reader thread.
  virtual int GetLastReadCount() const = 0;
  // One look, without waiting, whether the read in flight can end now: this thread's reactor
  // polls once (running what is ready, as any of its waits does). True when no read is in
  // flight any more: WaitForRead then returns (or raises the read's failure) at once. False
  // while it waits for the peer. The read's thread; for a caller that watches briefly for
  // bytes it knows are on their way.
  virtual bool TryFinishRead() = 0;
};
using IVqTCPSocketPtr = std::shared_ptr<IVqTCPSocket>;

class TVqTCPSocket : public TVqTCPWriteSide, public IVqTCPSocket {
 public:
  // Takes over fd (an accepted socket) or starts without one (-1).
  explicit TVqTCPSocket(int fd = -1);

  void SetSocket(int fd) override;

  // IVqSocket
  TVqNetworkAddress GetLocalAddress() const override;
  TVqNetworkAddress GetPeerAddress() const override;
  bool GetConnected() const override { return Connected(); }
  bool GetIsSecure() const override { return false; }
  void Read(void* buffer, int size) override;
  void ReadAsync(void* buffer, int size) override;
  bool WaitForRead(uint32_t timeout_ms) override;
  void Write(const void* buffer, int size) override;
  void Write(const void* header, int header_size, const void* data, int data_size) override;
  int TryWrite(const void* header, int header_size, const void* data, int data_size) override;
  void WriteGathered(std::span<const iovec> parts) override;
  int TryWriteGathered(std::span<const iovec> parts) override { return TrySend(parts); }
  void Disconnect() override;
  void SetSendStallLimit(uint32_t limit_ms) override;
  void SetSendBacklogLimit(uint32_t bytes) override;
  void SetDelayedAcks(bool on) override { delayed_acks_.store(on, std::memory_order_relaxed); }
  bool HasInput(uint32_t wait_us) override { return Linger(wait_us); }
  int BeginIdleWatch() override { return BeginIdle(); }
  void EndIdleWatch(bool fired = false, uint64_t fired_ms = 0) override { EndIdle(fired, fired_ms); }
  TIdleWatchKey GetIdleWatchKey() override { return IdleWatchKey(); }
  uint64_t GetInputSinceMs() const override { return input_since_ms_.load(std::memory_order_relaxed); }
  int BeginRoomWatch() override;
  void EndRoomWatch() override;

  // IVqTCPSocket
  int GetReadableCount() override { return ReadableCount(); }
  void Read(const std::vector<iovec>& buffers) override;
  void Write(const std::vector<iovec>& buffers) override;
  void ReadAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) override;
  void WriteAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) override;
  bool WaitForWrite(uint32_t timeout_ms) override;
  void ReadSomeAsync(const std::vector<iovec>& buffers) override;
  int GetLastReadCount() const override { return last_read_count_.load(std::memory_order_acquire); }
  bool TryFinishRead() override;

 private:
  TVqNetworkAddress local_address_;
  TVqNetworkAddress peer_address_;
};
using TVqTCPSocketPtr = std::shared_ptr<TVqTCPSocket>;

// A socket over an accepted (connected) descriptor.
IVqTCPSocketPtr CreateTCPSocket(int fd);

}  // namespace vq
