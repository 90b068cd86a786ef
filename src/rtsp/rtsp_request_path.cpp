/*
 * Turns the path of a request URL into a checked stream name and compares names and digest
 * responses. RTSPDecodedPath does the decoding and the checks, and RTSPSessionNameFromPath builds
 * on it by dropping a control step. RTSPPathIsUnder and RTSPPathRest then split a decoded path at
 * a known name, in that order.
 */
#include "rtsp/rtsp_request_path.h"

#include <cstdint>

namespace vq {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Well-formed UTF-8 without overlong forms, surrogates or code points above U+10FFFF.
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text
    // is refused before it is read.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Two-byte forms need no check here, as a lead byte from C2 up already gives at least 0x80.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += extra + 1;
  }
  return true;
}

bool IsControlStep(std::string_view step) {
  constexpr std::string_view kPrefix = "stream=";
  // At least one digit must follow the prefix, so "stream=" alone remains an ordinary name.
  if (step.size() <= kPrefix.size() || step.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : step.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> RTSPDecodedPath(std::string_view abspath) {
  // An escape spends three characters on one byte, hence the factor; this bounds the work before
  // decoding, and the decoded length is checked below.
  if (abspath.empty() || abspath.front() != '/' || abspath.size() > 3 * kRTSPMaxSessionName)
    return std::nullopt;
  std::string out;
  out.reserve(abspath.size());
  for (size_t i = 0; i < abspath.size(); ++i) {
    char c = abspath[i];
    if (c == '%') {
      if (i + 2 >= abspath.size()) return std::nullopt;
      const int hi = HexValue(abspath[i + 1]), lo = HexValue(abspath[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Decoded once only: "%2520" becomes the text "%20", not a space.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so "%0A" is refused like a raw line feed. The cast keeps UTF-8 bytes
    // from 0x80 up from comparing as negative where char is signed.
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) return std::nullopt;
    out.push_back(c);
  }
  // Trimming follows decoding, so an escaped slash at either end goes as well; slashes inside
  // stay.
  size_t begin = 0, end = out.size();
  while (begin < end && out[begin] == '/') ++begin;
  while (end > begin && out[end - 1] == '/') --end;
  out = out.substr(begin, end - begin);
  if (out.empty() || out.size() > kRTSPMaxSessionName || !IsUtf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> RTSPSessionNameFromPath(std::string_view abspath) {
  std::optional<std::string> path = RTSPDecodedPath(abspath);
  if (!path) return std::nullopt;
  // "front/stream=0" is cut at index 5 to "front". A path that is just "stream=0" has no slash and
  // is kept as a name.
  const size_t slash = path->rfind('/');
  if (slash != std::string::npos && IsControlStep(std::string_view(*path).substr(slash + 1))) {
    path->resize(slash);
    while (!path->empty() && path->back() == '/') path->pop_back();
    if (path->empty()) return std::nullopt;
  }
  return path;
}

bool RTSPPathIsUnder(std::string_view path, std::string_view name) {
  if (name.empty() || path.size() < name.size() || path.substr(0, name.size()) != name) return false;
  // The character after the name must be a slash, or "front2" would count as lying under "front".
  return path.size() == name.size() || path[name.size()] == '/';
}

std::string_view RTSPPathRest(std::string_view path, std::string_view name) {
  return path.substr(name.size());
}

bool RTSPDigestResponsesEqual(std::string_view expected, std::string_view received) {
  if (expected.size() != received.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto lower = [](char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    // Differences are gathered over the full length, so the time taken does not tell where the
    // first mismatch is.
    diff |= lower(expected[i]) ^ lower(received[i]);
  }
  return diff == 0;
}

}  // namespace vq
