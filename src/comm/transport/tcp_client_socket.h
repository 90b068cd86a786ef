// The outbound TCP socket: resolves an IPv4 host, connects within a time-out, and then is an
// ordinary TVqTCPSocket.
#pragma once

#include <memory>
#include <string>

#include "comm/transport/tcp_socket.h"

namespace vq {

// How long an outbound link (a connection or a session to a known peer) waits for the peer's
// accept before it gives up.
inline constexpr int kOutboundConnectTimeoutMs = 5000;

class IVqTCPClientSocket : public IVqTCPSocket {
 public:
  // The IPv4 address of a host as dotted text (a dotted address is taken as it is). Raises
  // the socket error of the lookup.
  virtual std::string ResolveHost(const std::string& hostname) = 0;
  // Connects within timeout_ms (<= 0: only a connection made at once counts). No answer in
  // time raises EIdConnectTimeout "Connection timed out." once the time is over; a refusal
  // (nothing listens there) or an unreachable network raises its socket error at once, as do
  // other failures. The new descriptor is closed on every
  // failure; a successful connect replaces (closes) a descriptor held before. Blocks the
  // calling thread; a test's manual clock drives the time-out.
  virtual void Connect(const std::string& hostname, int port, int timeout_ms) = 0;
  virtual void Connect(const TVqNetworkAddress& address, int timeout_ms) = 0;
};
using IVqTCPClientSocketPtr = std::shared_ptr<IVqTCPClientSocket>;

// Whether something answers at the address: the outbound connect above within timeout_ms,
// then the socket is closed at once; no bytes are exchanged. False on any failure.
bool CheckTCPConnection(const TVqNetworkAddress& address, int timeout_ms);

class TVqTCPClientSocket final : public TVqTCPSocket, public IVqTCPClientSocket {
 public:
  TVqTCPClientSocket() : TVqTCPSocket(-1) {}

  std::string ResolveHost(const std::string& hostname) override;
  void Connect(const std::string& hostname, int port, int timeout_ms) override;
  void Connect(const TVqNetworkAddress& address, int timeout_ms) override;

  // IVqTCPSocket, forwarded to the socket.
  TVqNetworkAddress GetLocalAddress() const override { return TVqTCPSocket::GetLocalAddress(); }
  TVqNetworkAddress GetPeerAddress() const override { return TVqTCPSocket::GetPeerAddress(); }
  bool GetConnected() const override { return TVqTCPSocket::GetConnected(); }
  bool GetIsSecure() const override { return false; }
  void Read(void* buffer, int size) override { TVqTCPSocket::Read(buffer, size); }
  void ReadAsync(void* buffer, int size) override { TVqTCPSocket::ReadAsync(buffer, size); }
  bool WaitForRead(uint32_t timeout_ms) override { return TVqTCPSocket::WaitForRead(timeout_ms); }
  void Write(const void* buffer, int size) override { TVqTCPSocket::Write(buffer, size); }
  void Write(const void* header, int header_size, const void* data, int data_size) override {
    TVqTCPSocket::Write(header, header_size, data, data_size);
  }
  int TryWrite(const void* header, int header_size, const void* data, int data_size) override {
    return TVqTCPSocket::TryWrite(header, header_size, data, data_size);
  }
  void WriteGathered(std::span<const iovec> parts) override { TVqTCPSocket::WriteGathered(parts); }
  int TryWriteGathered(std::span<const iovec> parts) override { return TVqTCPSocket::TryWriteGathered(parts); }
  void Disconnect() override { TVqTCPSocket::Disconnect(); }
  void SetSendStallLimit(uint32_t limit_ms) override { TVqTCPSocket::SetSendStallLimit(limit_ms); }
  void SetSendBacklogLimit(uint32_t bytes) override { TVqTCPSocket::SetSendBacklogLimit(bytes); }
  void SetDelayedAcks(bool on) override { TVqTCPSocket::SetDelayedAcks(on); }
  bool HasInput(uint32_t wait_us) override { return TVqTCPSocket::HasInput(wait_us); }
  int BeginIdleWatch() override { return TVqTCPSocket::BeginIdleWatch(); }
  void EndIdleWatch(bool fired = false, uint64_t fired_ms = 0) override { TVqTCPSocket::EndIdleWatch(fired, fired_ms); }
  TIdleWatchKey GetIdleWatchKey() override { return TVqTCPSocket::GetIdleWatchKey(); }
  uint64_t GetInputSinceMs() const override { return TVqTCPSocket::GetInputSinceMs(); }
  int BeginRoomWatch() override { return TVqTCPSocket::BeginRoomWatch(); }
  void EndRoomWatch() override { TVqTCPSocket::EndRoomWatch(); }
  int GetReadableCount() override { return TVqTCPSocket::GetReadableCount(); }
  void Read(const std::vector<iovec>& buffers) override { TVqTCPSocket::Read(buffers); }
  void Write(const std::vector<iovec>& buffers) override { TVqTCPSocket::Write(buffers); }
  void ReadAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) override {
    TVqTCPSocket::ReadAsync(buffers, std::move(routine));
  }
  void WriteAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) override {
    TVqTCPSocket::WriteAsync(buffers, std::move(routine));
  }
  bool WaitForWrite(uint32_t timeout_ms) override { return TVqTCPSocket::WaitForWrite(timeout_ms); }
  void ReadSomeAsync(const std::vector<iovec>& buffers) override { TVqTCPSocket::ReadSomeAsync(buffers); }
  int GetLastReadCount() const override { return TVqTCPSocket::GetLastReadCount(); }
  bool TryFinishRead() override { return TVqTCPSocket::TryFinishRead(); }
};

IVqTCPClientSocketPtr CreateTCPClientSocket();

}  // namespace vq
