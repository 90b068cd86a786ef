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

// Hex digit values by character; -1 for every other character.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
  return table;
}();

// Where the text's 16 digit pairs start, in the order they are written: Data1 and Data2 and
// Data3 most significant byte first, then the eight bytes of Data4.
constexpr std::array<uint8_t, 16> kPairAt = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};

}  // namespace

// Parsed by table, every digit in one pass with one check at the end: a state reply names
// thousands of objects by GUID.
std::optional<TGUID> TryStringToGUID(std::string_view t) {
  if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
      t[24] != '-') {
    return std::nullopt;
  }
  uint8_t b[16];
  int bad = 0;
  for (size_t i = 0; i < 16; ++i) {
    const int high = kHexValue[static_cast<unsigned char>(t[kPairAt[i]])];
    const int low = kHexValue[static_cast<unsigned char>(t[kPairAt[i] + 1u])];
    bad |= high | low;  // negative once any is no digit
    b[i] = static_cast<uint8_t>(((high & 0x0F) << 4) | (low & 0x0F));
  }
  if (bad < 0) return std::nullopt;
  TGUID g;
  g.D1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  g.D2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g.D3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  std::memcpy(g.D4.data(), b + 8, 8);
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
