// TGUID: the 16-byte identifier of sites, servers, users, cameras and streams. The field
// layout and the byte order in memory (little-endian Data1..Data3, then Data4) are those of
// the wire and the files, so the bytes are copied as they stand.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vq {

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  std::array<uint8_t, 8> D4{};

  bool IsNull() const noexcept;
  // Byte-by-byte order of the stored bytes (unsigned), the default order of every list.
  // Compared as two big-endian words in registers: a library call to memcmp for 16 bytes was
  // a visible part of every lookup of a stream by its id on the frame path.
  friend int CompareBytes(const TGUID& a, const TGUID& b) noexcept {
    const auto [a0, a1] = a.OrderedWords();
    const auto [b0, b1] = b.OrderedWords();
    if (a0 != b0) return a0 < b0 ? -1 : 1;
    return a1 == b1 ? 0 : a1 < b1 ? -1 : 1;
  }
  friend bool operator==(const TGUID& a, const TGUID& b) noexcept {
    const auto [a0, a1] = a.Words();
    const auto [b0, b1] = b.Words();
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  friend std::strong_ordering operator<=>(const TGUID& a, const TGUID& b) noexcept {
    return CompareBytes(a, b) <=> 0;
  }

  // The 16 bytes as stored (the wire and file form).
  std::array<uint8_t, 16> Bytes() const noexcept;
  static TGUID FromBytes(const uint8_t* bytes16) noexcept;
  // The stored bytes as two words in the machine's own order (for equality and hashing).
  std::pair<uint64_t, uint64_t> Words() const noexcept {
    uint64_t w[2];
    std::memcpy(w, this, sizeof w);
    return {w[0], w[1]};
  }

 private:
  // The stored bytes as two words whose unsigned order is the bytes' order.
  std::pair<uint64_t, uint64_t> OrderedWords() const noexcept {
    const auto [w0, w1] = Words();
    if constexpr (std::endian::native == std::endian::little) return {__builtin_bswap64(w0), __builtin_bswap64(w1)};
    return {w0, w1};
  }
};
static_assert(sizeof(TGUID) == 16, "TGUID must be 16 bytes with no padding");

inline constexpr TGUID GUID_NULL{};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
std::string GUIDToString(const TGUID& g);
// Accepts the braced form (letters of either case); nullopt on anything else.
std::optional<TGUID> TryStringToGUID(std::string_view text);
// As TryStringToGUID, raising EConvertError on bad text.
TGUID StringToGUID(std::string_view text);
// A new random (version 4) GUID from the system's cryptographic source.
TGUID CreateGUID();

struct GUIDHash {
  size_t operator()(const TGUID& g) const noexcept {
    const auto [a, b] = g.Words();
    return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

}  // namespace vq
