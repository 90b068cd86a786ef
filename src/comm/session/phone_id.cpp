/*
 * Makes six-digit phone IDs and derives two check parts from them. SplitPhoneID squares each
 * three-digit half, interleaves and reorders the twelve digits and encodes their distance from two
 * constants; VerifyPhoneID undoes these steps and compares the result with the ID. GeneratePhoneID
 * draws candidates until one passes both.
 */
#include "comm/session/phone_id.h"

#include <sys/random.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

namespace vq {
namespace {

// Fixed for the life of the protocol: every component that makes or checks phone IDs must
// agree on these values.
constexpr std::array<int, 12> kPositionTable = {7, 2, 11, 4, 9, 12, 1, 6, 3, 10, 5, 8};
constexpr int32_t kMixConstant1 = 739215;
constexpr int32_t kMixConstant2 = 518473;
constexpr char kMarkerDigit = '7';

uint32_t RandomBelow(uint32_t n) {
  // Rejection sampling keeps the draw uniform.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) continue;
    // The limit is a multiple of n: for n = 10 it is 4294967290, and the few values from there up
    // are drawn again, as they would favour low digits. n must not be 0.
    if (v < limit) return v % n;
  }
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal text of at most 18 digits to an integer; nullopt for anything else.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // Eighteen digits always fit an int64_t, so the loop below cannot overflow.
  if (!AllDigits(s) || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Writes the magnitude, then 1 for negative or 0 otherwise, then the marker: -227016 becomes
// 22701617.
std::string EncodePart(int32_t value) {
  const int64_t wide = value;
  std::string out = std::to_string(wide < 0 ? -wide : wide);
  out += wide < 0 ? '1' : '0';
  out += kMarkerDigit;
  return out;
}

}  // namespace

std::string NewPhoneIDCandidate() {
  std::string id;
  for (int pos = 0; pos < 6; ++pos) {
    // A half starting with 4 to 9 is at least 400, and its square, from 160000 up, has the six
    // digits SplitPhoneID needs.
    uint32_t digit = (pos == 0 || pos == 3) ? 4 + RandomBelow(6) : RandomBelow(10);
    while (pos > 0 && static_cast<char>('0' + digit) == id.back()) digit = RandomBelow(9);
    id += static_cast<char>('0' + digit);
  }
  return id;
}

bool SplitPhoneID(std::string_view phone_id, std::string& part1, std::string& part2) {
  part1.clear();
  part2.clear();
  if (phone_id.size() != 6 || !AllDigits(phone_id)) return false;
  const int64_t a = *ParseDecimal(phone_id.substr(0, 3));
  const int64_t b = *ParseDecimal(phone_id.substr(3, 3));
  const std::string sa = std::to_string(a * a);
  const std::string sb = std::to_string(b * b);
  // Refuses halves below 317, as 316 squared is 99856, only five digits.
  if (sa.size() != 6 || sb.size() != 6) return false;
  std::string interleaved(12, '0');
  for (int i = 0; i < 6; ++i) {
    interleaved[2 * i] = sa[i];
    interleaved[2 * i + 1] = sb[i];
  }
  std::string reordered(12, '0');
  // The table counts from 1. For 456789 the squares 207936 and 622521 interleave to 260272953261,
  // which reorders to 966231 and 220275; the parts become 22701617 and 29819807.
  for (int i = 0; i < 12; ++i) reordered[i] = interleaved[kPositionTable[i] - 1];
  const int64_t x = *ParseDecimal(std::string_view(reordered).substr(0, 6));
  const int64_t y = *ParseDecimal(std::string_view(reordered).substr(6, 6));
  part1 = EncodePart(static_cast<int32_t>(kMixConstant1 - x));
  part2 = EncodePart(static_cast<int32_t>(kMixConstant2 - y));
  return true;
}

std::string DecodePhoneIDPart(std::string_view part, int constant) {
  if (part.size() < 3) return {};
  const auto v = ParseDecimal(part.substr(0, part.size() - 2));
  const char sign = part[part.size() - 2];
  if (!v || sign < '0' || sign > '9') return {};
  const int64_t value = sign != '0' ? constant + *v : constant - *v;
  std::string out = std::to_string(value);
  // Restores leading zeros lost in the number, since VerifyPhoneID needs six digits from each
  // part.
  if (out.size() < 6) out.insert(0, 6 - out.size(), '0');
  return out;
}

bool VerifyPhoneID(std::string_view phone_id, std::string_view part1, std::string_view part2) {
  const std::string joined = DecodePhoneIDPart(part1, kMixConstant1) + DecodePhoneIDPart(part2, kMixConstant2);
  // Catches the empty text of an unreadable part and the minus sign of a negative value, so
  // ParseDecimal below gets six digits.
  if (joined.size() != 12 || !AllDigits(joined)) return false;
  std::string restored(12, '0');
  // Inverse of the reordering in SplitPhoneID: the table index now picks the target, not the
  // source.
  for (int i = 0; i < 12; ++i) restored[kPositionTable[i] - 1] = joined[i];
  std::string odd, even;
  for (int i = 0; i < 12; ++i) (i % 2 == 0 ? odd : even) += restored[i];
  const auto root = [](const std::string& s) {
    // Rounding, not truncating, keeps a root that falls just under a whole number from losing one.
    return static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(*ParseDecimal(s)))));
  };
  return std::to_string(root(odd)) + std::to_string(root(even)) == phone_id;
}

bool IsValidPhoneID(std::string_view phone_id) {
  std::string p1, p2;
  return SplitPhoneID(phone_id, p1, p2) && VerifyPhoneID(phone_id, p1, p2);
}

std::string GeneratePhoneID() {
  for (;;) {
    std::string candidate = NewPhoneIDCandidate();
    if (IsValidPhoneID(candidate)) return candidate;
  }
}

}  // namespace vq
