// TVqVersion: a 32-bit major/minor version (the communication version of peers and the
// like). Stored and compared as one unsigned number, Major * 65536 + Minor.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace vq {

struct TVqVersion {
  uint16_t Minor = 0;
  uint16_t Major = 0;

  constexpr TVqVersion() = default;
  constexpr TVqVersion(uint16_t major, uint16_t minor) : Minor(minor), Major(major) {}
  static constexpr TVqVersion FromInteger(uint32_t value) {
    return TVqVersion(static_cast<uint16_t>(value >> 16), static_cast<uint16_t>(value & 0xFFFF));
  }
  constexpr uint32_t AsInteger() const { return (static_cast<uint32_t>(Major) << 16) | Minor; }

  // "v<major>.<minor>" with the minor part written as four digits, trailing zeros dropped:
  // 2.0 -> "v2.0", 2.5000 -> "v2.5", 2.10 -> "v2.001", 2.12000 -> "v2.12".
  std::string ToString() const;
  // The same text in the system's 8-bit code page (it is ASCII).
  std::string ToAnsiString() const { return ToString(); }

  friend constexpr bool operator==(TVqVersion a, TVqVersion b) { return a.AsInteger() == b.AsInteger(); }
  friend constexpr std::strong_ordering operator<=>(TVqVersion a, TVqVersion b) {
    return a.AsInteger() <=> b.AsInteger();
  }
};
static_assert(sizeof(TVqVersion) == 4);

}  // namespace vq
