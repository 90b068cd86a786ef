// Small helpers of the display code that are not geometry: elapsed-time texts of the
// analytics figures, splitting a text at a separator, the lowest common multiple the AVI
// writer uses, and the two-entry palette of the analytics readers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// "hh:mm:ss.fff" with hours and milliseconds, "mm:ss.fff", "hh:mm:ss" or "mm:ss"; whole days
// are dropped; the millisecond part is cut to `ms_digits` characters.
std::string AnsiFormatElapsedTime(int64_t milliseconds, bool show_hours, bool show_milliseconds, int32_t ms_digits);
std::u16string FormatElapsedTime(int64_t milliseconds, bool show_hours, bool show_milliseconds, int32_t ms_digits);

// Appends the pieces of text between separators to list; the first character never counts
// as a separator, and an empty text gives one empty piece.
void SepareAnsiString(std::string_view text, char separator, std::vector<std::string>& list);

// The smallest value x i (i = 1 .. count) that count divides, else value x count. A count of
// 0 or below gives value.
int32_t LowestCommonDenominator(int32_t value, int32_t count);

// The two-entry palette (black, then red 1) of one-bit masks, as the palette version 0x300
// record describes it; the drawing layer turns it into its own palette object.
struct TVqPaletteEntry {
  uint8_t Red = 0;
  uint8_t Green = 0;
  uint8_t Blue = 0;
  uint8_t Flags = 0;
};
struct TVqBoolPalette {
  uint16_t Version = 0x300;
  std::array<TVqPaletteEntry, 2> Entries{};
};
TVqBoolPalette CreateBoolPalette();

}  // namespace vq
