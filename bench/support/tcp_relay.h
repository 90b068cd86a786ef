// The least a relay can do: a transparent TCP relay on loopback that passes each link's bytes
// on unread, one thread a direction, each a blocking receive and a send. What a call through
// it costs beyond a direct one is the price of the two extra socket hand-offs alone on this
// machine, with no parsing, routing or re-encoding; the gateway's forwarded calls are measured
// against it to tell its own cost from that.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace vq::bench {

class TcpRelay {
 public:
  // Relays every link made to Port() to 127.0.0.1:target_port.
  explicit TcpRelay(int target_port) : target_port_(target_port) {
    sockaddr_in address{};
    listener_ = ListenOnLoopback(address, 64);
    if (listener_ < 0) throw std::runtime_error("relay: cannot listen");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TcpRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, no other thread touches the lists.
    acceptor_.join();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int Port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      const int in = ::accept(listener_, nullptr, nullptr);
      if (in < 0) {
        if (errno == EINTR) continue;
        return;  // the listener was shut down
      }
      const int out = Dial();
      fds_.push_back(in);
      if (out < 0) {
        ::shutdown(in, SHUT_RDWR);
        continue;
      }
      fds_.push_back(out);
      NoDelay(in);
      pumps_.emplace_back([in, out] { Pump(in, out); });
      pumps_.emplace_back([in, out] { Pump(out, in); });
    }
  }

  int Dial() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    NoDelay(fd);
    return fd;
  }

  static void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // Passes what `from` receives to `to` until either side ends, then ends the other.
  static void Pump(int from, int to) {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ssize_t sent = 0;
      while (sent < n) {
        const ssize_t k = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
          ::shutdown(from, SHUT_RDWR);
          return;
        }
        sent += k;
      }
    }
    ::shutdown(to, SHUT_RDWR);
  }

  const int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

}  // namespace vq::bench
