#include "core/guid.h"

#include <sys/random.h>

#include <cstdio>

#include "core/exception.h"

namespace vq {

bool TGUID::IsNull() const noexcept { return *this == GUID_NULL; }

std::array<uint8_t, 16> TGUID::Bytes() const noexcept {
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), this, 16);
  return out;
}

TGUID TGUID::FromBytes(const uint8_t* bytes16) noexcept {
  TGUID g;
  std::memcpy(&g, bytes16, 16);
  return g;
}

std::string GUIDToString(const TGUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.D1, g.D2, g.D3,
                g.D4[0], g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return buf;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool ParseHex(std::string_view s, uint64_t& out) {
  out = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    out = out * 16 + static_cast<uint64_t>(d);
  }
  return true;
}
}  // namespace

std::optional<TGUID> TryStringToGUID(std::string_view t) {
  if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
      t[24] != '-') {
    return std::nullopt;
  }
  TGUID g;
  uint64_t v;
  if (!ParseHex(t.substr(1, 8), v)) return std::nullopt;
  g.D1 = static_cast<uint32_t>(v);
  if (!ParseHex(t.substr(10, 4), v)) return std::nullopt;
  g.D2 = static_cast<uint16_t>(v);
  if (!ParseHex(t.substr(15, 4), v)) return std::nullopt;
  g.D3 = static_cast<uint16_t>(v);
  const size_t pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ParseHex(t.substr(pos[i], 2), v)) return std::nullopt;
    g.D4[i] = static_cast<uint8_t>(v);
  }
  return g;
}

TGUID StringToGUID(std::string_view text) {
  if (auto g = TryStringToGUID(text)) return *g;
  throw EConvertError("'" + std::string(text.substr(0, 64)) + "' is not a valid GUID value");
}

TGUID CreateGUID() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  TGUID g = TGUID::FromBytes(b);
  g.D3 = static_cast<uint16_t>((g.D3 & 0x0FFF) | 0x4000);
  g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80);
  return g;
}

}  // namespace vq
