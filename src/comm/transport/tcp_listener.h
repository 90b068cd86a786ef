// The listening end of inbound links: an IPv4 socket bound to all addresses of a port, with
// address reuse so that start, stop, start on one port works at once. The listener of the
// communication manager is built on it.
//
// Errors are per link: a connection that fails while it is accepted (reset by its peer, out of
// descriptors, ...) is skipped and only reported to the caller's counter; only a failure of the
// listening socket itself raises.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "comm/transport/io_reactor.h"
#include "comm/transport/tcp_socket.h"

namespace vq {

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds and listens on port (0: a free port the system picks) with a queue of backlog
  // links. Raises the socket error (e.g. the port is in use); the listener is then not open.
  void Open(int port, int backlog = 128);
  // Closes the listening socket and wakes a thread blocked in Accept. Any thread.
  void Close();
  bool IsOpen() const { return fd_.load() >= 0; }
  // The port actually bound (useful after Open(0)).
  int Port() const { return port_; }

  // Waits up to timeout_ms (kInfiniteTimeout: no limit) for one connection and returns it as a
  // connected socket; nullptr on time-out or after Close. Connections that fail while being
  // accepted are skipped (counted in FailedAccepts). One thread accepts at a time.
  IVqTCPSocketPtr Accept(uint32_t timeout_ms);
  // The raw form: the accepted descriptor, or -1 on time-out / Close.
  int AcceptFd(uint32_t timeout_ms);

  uint64_t FailedAccepts() const { return failed_accepts_.load(); }

 private:
  std::atomic<int> fd_{-1};
  int port_ = 0;
  int wake_fd_ = -1;
  std::atomic<uint64_t> failed_accepts_{0};
};

}  // namespace vq
