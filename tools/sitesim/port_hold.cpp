/*
 * fd_ is the whole state: Take stores a descriptor there only once bind has succeeded, so a failed
 * Take leaves nothing held and nothing open.
 */
#include "sitesim/port_hold.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vq::tools {

bool PortHold::Take(const std::string& address, int32_t port, std::string& error) {
  Release();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Only numeric IPv4 parses here, not a host name; an empty address keeps INADDR_ANY.
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    error = "not an IPv4 address: " + address;
    return false;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is read before close, which may overwrite it.
    error = std::strerror(errno);
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void PortHold::Release() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

}  // namespace vq::tools
