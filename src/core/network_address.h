// TVqNetworkAddress: a host text and a TCP port, the address of connections, sessions, server
// lists and connect errors. A plain value; copy freely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

struct TVqNetworkAddress {
  std::string IP;        // host name or dotted IPv4 address; empty for none
  int32_t TCPPort = 0;

  TVqNetworkAddress() = default;
  TVqNetworkAddress(std::string ip, int32_t tcp_port) : IP(std::move(ip)), TCPPort(tcp_port) {}
  // The same as Parse(address_text, 0).
  explicit TVqNetworkAddress(std::string_view address_text);

  // Parses "host", "host:port" or ":port" (blanks and control characters around the whole
  // text are trimmed; parts after a second colon are ignored). A missing or non-numeric port
  // gives default_port. A numeric port outside 1..65535 is refused, as is an empty text;
  // address is then left with an empty IP.
  static bool TryParse(std::string_view address_text, int32_t default_port,
                       TVqNetworkAddress& address);
  // TryParse, or the empty address (IP empty, port 0) when it fails.
  static TVqNetworkAddress Parse(std::string_view address_text, int32_t default_port);

  // "IP:port", e.g. "10.0.0.7:8080"; ":0" for the empty address.
  std::string ToString() const;

  // Equal when the IP texts match ignoring the case of ASCII letters and the ports match.
  friend bool operator==(const TVqNetworkAddress& a, const TVqNetworkAddress& b) noexcept;
  friend bool operator!=(const TVqNetworkAddress& a, const TVqNetworkAddress& b) noexcept {
    return !(a == b);
  }
};

}  // namespace vq
