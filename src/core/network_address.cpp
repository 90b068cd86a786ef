/*
 * Turns "host:port" text into an address and back, and compares addresses. TryParse does the
 * splitting; Parse and the text constructor wrap it and yield a default-constructed address on
 * failure. The host part is stored as written, with no check that it is a valid name or number.
 */
#include "core/network_address.h"

#include <charconv>

#include "core/text.h"

namespace vq {
namespace {

constexpr int32_t kMinPort = 1;
constexpr int32_t kMaxPort = 65535;

// A decimal integer with an optional sign and leading blanks; false for anything else.
bool ParseInteger(std::string_view s, int64_t& value) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Eighteen digits stay below 10^18, so the conversion to int64_t and the negation cannot
  // overflow.
  if (s.empty() || s.size() > 18) return false;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // from_chars stops at the first non-digit, so "80x" is caught by the end test; a second sign, as
  // in "+-5", fails as well.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Folds A to Z only, independent of the locale; other bytes must match exactly.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

TVqNetworkAddress::TVqNetworkAddress(std::string_view address_text)
    : TVqNetworkAddress(Parse(address_text, 0)) {}

bool TVqNetworkAddress::TryParse(std::string_view address_text, int32_t default_port,
                                 TVqNetworkAddress& address) {
  // After a failure IP is empty while TCPPort keeps its earlier value. The text must not point
  // into address.IP, which is emptied before the text is read.
  address.IP.clear();
  const std::string_view text = Trim(address_text);
  if (text.empty()) return false;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    address.IP.assign(text);
    address.TCPPort = default_port;
    return true;
  }
  std::string_view port_text = text.substr(colon + 1);
  port_text = port_text.substr(0, port_text.find(':'));
  int32_t port = default_port;
  int64_t value = 0;
  // Port text that is no number, as in "host:" or "host:abc", leaves default_port in place,
  // whereas "host:70000" fails the whole parse.
  if (ParseInteger(port_text, value)) {
    // A port that cannot be one is refused rather than wrapped or replaced.
    if (value < kMinPort || value > kMaxPort) return false;
    port = static_cast<int32_t>(value);
  }
  address.IP.assign(text.substr(0, colon));
  address.TCPPort = port;
  return true;
}

TVqNetworkAddress TVqNetworkAddress::Parse(std::string_view address_text, int32_t default_port) {
  TVqNetworkAddress address;
  if (!TryParse(address_text, default_port, address)) return TVqNetworkAddress();
  return address;
}

std::string TVqNetworkAddress::ToString() const { return IP + ":" + std::to_string(TCPPort); }

bool operator==(const TVqNetworkAddress& a, const TVqNetworkAddress& b) noexcept {
  return a.TCPPort == b.TCPPort && EqualIgnoringAsciiCase(a.IP, b.IP);
}

}  // namespace vq
