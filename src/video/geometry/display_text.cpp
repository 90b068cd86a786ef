/*
 * Formats elapsed times, splits separated text and computes a common multiple for display code.
 * The time text is built once, in narrow characters, and the UTF-16 variant widens that result, so
 * both have the same layout.
 */
#include "video/geometry/display_text.h"

#include <cmath>
#include <cstdio>

namespace vq {

namespace {

// v in decimal behind one "0" per power of ten it stays below, up to width digits ("05",
// "004"; a negative value counts as below every one).
std::string Padded(int64_t v, int width) {
  size_t zeros = 0;
  int64_t limit = 10;
  // Padded(5, 3) is below 10 and 100 and gives "005"; 42 is below 100 only and gives "042".
  for (int i = 1; i < width; ++i, limit *= 10) zeros += v < limit ? 1 : 0;
  return std::string(zeros, '0').append(std::to_string(v));
}

}  // namespace

std::string AnsiFormatElapsedTime(int64_t milliseconds, bool show_hours, bool show_milliseconds, int32_t ms_digits) {
  // Hours wrap after a day: 90000000 ms leaves 3600000, shown as "01".
  const int64_t hh = (milliseconds % 86400000) / 3600000;
  const int64_t mm = (milliseconds % 3600000) / 60000;
  const int64_t ss = (milliseconds % 60000) / 1000;
  const int64_t fff = milliseconds % 1000;
  std::string text = show_hours ? Padded(hh, 2) + ":" : std::string();
  text += Padded(mm, 2) + ":" + Padded(ss, 2);
  if (show_milliseconds) {
    std::string ms = Padded(fff, 3);
    // Digits are cut, not rounded: 987 with ms_digits 2 gives "98". A negative ms_digits, or one
    // above the text's length, keeps the text whole.
    if (ms_digits >= 0 && ms.size() >= static_cast<size_t>(ms_digits)) ms.resize(static_cast<size_t>(ms_digits));
    text += "." + ms;
  }
  return text;
}

std::u16string FormatElapsedTime(int64_t milliseconds, bool show_hours, bool show_milliseconds, int32_t ms_digits) {
  const std::string text = AnsiFormatElapsedTime(milliseconds, show_hours, show_milliseconds, ms_digits);
  return std::u16string(text.begin(), text.end());  // digits, ':', '.' and '-' only
}

void SepareAnsiString(std::string_view text, char separator, std::vector<std::string>& list) {
  size_t start = 0;
  for (size_t p = 1; p < text.size(); ++p) {
    if (text[p] == separator) {
      list.emplace_back(text.substr(start, p - start));
      start = p + 1;
    }
  }
  // The rest after the last separator is added even when empty: "a," gives "a" and "", and empty
  // text gives one empty item.
  list.emplace_back(start < text.size() ? text.substr(start) : std::string_view());
}

int32_t LowestCommonDenominator(int32_t value, int32_t count) {
  if (count <= 0) return value;
  int64_t multiple = value;
  for (int32_t i = 1;; ++i) {
    multiple = int64_t{value} * i;
    const double q = static_cast<double>(multiple) / count;
    // Stops at the first multiple that count divides: 4 and 6 try 4, 8, then 12. The loop ends by
    // i == count at the latest, since value * count is divisible by count.
    if (q == std::trunc(q) || i == count) break;
  }
  return static_cast<int32_t>(multiple);
}

TVqBoolPalette CreateBoolPalette() {
  TVqBoolPalette palette;
  palette.Entries[1].Red = 1;
  return palette;
}

}  // namespace vq
