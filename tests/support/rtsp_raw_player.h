// An RTSP player on a raw socket, from a loopback address of the test's choosing, that sends
// DESCRIBE requests one by one with the Digest we choose (a wrong password included), so a test
// sees each status and header the server answers. Header-only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/rtsp_digest_request.h"

namespace vq::testing {

class RtspRawPlayer {
 public:
  // Connects to 127.0.0.1:port from `from` (another loopback address is another peer).
  explicit RtspRawPlayer(int port, const char* from = "127.0.0.1") : port_(port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << strerror(errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~RtspRawPlayer() { close(fd_); }
  RtspRawPlayer(const RtspRawPlayer&) = delete;
  RtspRawPlayer& operator=(const RtspRawPlayer&) = delete;

  // Sends a DESCRIBE (with a digest for the server's last nonce when a user is given) and
  // returns the status code, -1 when the link ended first.
  int Describe(const std::string& name, const std::string& user = "", const std::string& password = "") {
    const std::string uri = "rtsp://127.0.0.1:" + std::to_string(port_) + "/" + name;
    const std::string request = testing::DigestDescribeRequest(uri, ++cseq_, user, password, nonce_);
    EXPECT_EQ(send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    return ReadResponse();
  }

  // The value of a header of the last answer ("" when it had none).
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head_.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return head_.substr(from, head_.find("\r\n", from) - from);
  }

 private:
  int ReadResponse() {
    head_.clear();
    while (head_.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (recv(fd_, &c, 1, 0) != 1) return -1;
      head_ += c;
    }
    if (auto at = head_.find("nonce=\""); at != std::string::npos)
      nonce_ = head_.substr(at + 7, head_.find('"', at + 7) - at - 7);
    if (auto at = head_.find("Content-Length: "); at != std::string::npos) {
      std::string body(std::stoul(head_.substr(at + 16)), '\0');
      for (size_t got = 0; got < body.size();) {
        const ssize_t n = recv(fd_, body.data() + got, body.size() - got, 0);
        if (n <= 0) return -1;
        got += static_cast<size_t>(n);
      }
    }
    return std::stoi(head_.substr(head_.find(' ') + 1, 3));
  }

  int fd_ = -1;
  int port_;
  int cseq_ = 0;
  std::string nonce_;
  std::string head_;
};

}  // namespace vq::testing
