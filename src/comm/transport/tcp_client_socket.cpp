/*
 * Connects a non-blocking socket before a deadline and hands the descriptor to the base class
 * through SetSocket. Until then an FdGuard owns it, so every throw on the way closes it.
 * CheckTCPConnection takes the same path as a probe and turns exceptions into false.
 */
#include "comm/transport/tcp_client_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "comm/transport/net_util.h"
#include "comm/transport/socket_errors.h"
#include "core/clock.h"

namespace vq {

namespace {

// Owns one descriptor, with -1 meaning none; release gives it up without closing it.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
    }
    fd_ = -1;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

[[noreturn]] void RaiseConnectTimeout() { throw EIdConnectTimeout(kConnectTimedOutText); }

}  // namespace

std::string TVqTCPClientSocket::ResolveHost(const std::string& hostname) { return ResolveHostIPv4(hostname); }

void TVqTCPClientSocket::Connect(const TVqNetworkAddress& address, int timeout_ms) {
  Connect(address.IP, address.TCPPort, timeout_ms);
}

void TVqTCPClientSocket::Connect(const std::string& hostname, int port, int timeout_ms) {
  // Set before the lookup, so time spent resolving counts: with 5000 ms allowed and 2000 spent
  // there, 3000 remain for the connect. The lookup itself is not cut short.
  const uint64_t deadline = Clock().TickMs() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
  std::string ip = ResolveHost(hostname);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) RaiseSocketError(EINVAL);

  FdGuard fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) RaiseLastSocketError();

  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // A refusal is the peer's final answer (nothing listens there): it fails at once, so a
    // caller that tries the next server does not wait out the time-out per dead server.
    if (errno != EINPROGRESS && errno != EAGAIN) RaiseLastSocketError();
    for (;;) {
      uint64_t now = Clock().TickMs();
      // With a time-out of 0 this raises on the first pass, so only a connect that finished at
      // once succeeds.
      if (now >= deadline) RaiseConnectTimeout();
      pollfd p{fd.get(), POLLOUT, 0};
      // Cannot wrap, as now is below the deadline here. With 120 ms left and no answer, the polls
      // last about 50, 50 and 20 ms.
      uint64_t left = deadline - now;
      // Short slices keep a manual test clock honoured without a hook into poll itself.
      int rc = poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
      if (rc < 0) {
        if (errno == EINTR) continue;
        RaiseLastSocketError();
      }
      if (rc == 0) continue;
      // Poll also wakes for a failed connect; SO_ERROR holds the outcome, and 0 means connected.
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) RaiseLastSocketError();
      if (err == 0) break;
      // The system's own time-out raises the same class as ours, so callers handle one kind.
      if (err == ETIMEDOUT) RaiseConnectTimeout();
      RaiseSocketError(err);
    }
  }
  // Without release the guard would shut down the new connection on return.
  SetSocket(fd.release());
}

bool CheckTCPConnection(const TVqNetworkAddress& address, int timeout_ms) {
  try {
    IVqTCPClientSocketPtr probe = CreateTCPClientSocket();
    probe->Connect(address, timeout_ms);
    probe->Disconnect();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

IVqTCPClientSocketPtr CreateTCPClientSocket() { return std::make_shared<TVqTCPClientSocket>(); }

}  // namespace vq
