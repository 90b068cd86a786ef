/*
 * Looks colours up in a constant table whose index is the code itself, so the order of the rows
 * must not change. Both lookups ask InTable first; one returns the bare ARGB value, the other the
 * value together with its name and code.
 */
#include "client_library/metadata/color_codes.h"

#include <array>
#include <string_view>

namespace vq {

namespace {

struct Entry {
  uint32_t Color;
  std::string_view Name;
};

// Codes 2 to 18 are opaque; 22 to 38 are the same colours with alpha 0x80.
constexpr std::array<Entry, kTarvekColorCodeCount> kTable = {{
    {0, ""},
    {0, ""},
    {0xFF000000u, "Black"},
    {0xFFFFFFFFu, "White"},
    {0xFF808080u, "Dark Gray"},
    {0xFFA0A0A4u, "Gray"},
    {0xFFC0C0C0u, "Light Gray"},
    {0xFFFF0000u, "Red"},
    {0xFF00FF00u, "Green"},
    {0xFF0000FFu, "Blue"},
    {0xFF00FFFFu, "Cyan"},
    {0xFFFF00FFu, "Magenta"},
    {0xFFFFFF00u, "Yellow"},
    {0xFF800000u, "Dark Red"},
    {0xFF008000u, "Dark Green"},
    {0xFF000080u, "Dark Blue"},
    {0xFF008080u, "Dark Cyan"},
    {0xFF800080u, "Dark Magenta"},
    {0xFF808000u, "Dark Yellow"},
    {0, ""},
    {0, ""},
    {0, ""},
    {0x80000000u, "Transparent Black"},
    {0x80FFFFFFu, "Transparent White"},
    {0x80808080u, "Transparent Dark Gray"},
    {0x80A0A0A4u, "Transparent Gray"},
    {0x80C0C0C0u, "Transparent Light Gray"},
    {0x80FF0000u, "Transparent Red"},
    {0x8000FF00u, "Transparent Green"},
    {0x800000FFu, "Transparent Blue"},
    {0x8000FFFFu, "Transparent Cyan"},
    {0x80FF00FFu, "Transparent Magenta"},
    {0x80FFFF00u, "Transparent Yellow"},
    {0x80800000u, "Transparent Dark Red"},
    {0x80008000u, "Transparent Dark Green"},
    {0x80000080u, "Transparent Dark Blue"},
    {0x80008080u, "Transparent Dark Cyan"},
    {0x80800080u, "Transparent Dark Magenta"},
    {0x80808000u, "Transparent Dark Yellow"},
}};

// Negative codes must be stopped here, because the callers cast the code to size_t before
// indexing.
bool InTable(int32_t code) { return code >= 0 && code < kTarvekColorCodeCount; }

}  // namespace

uint32_t GetTarvekColorByColorCode(int32_t code) { return InTable(code) ? kTable[size_t(code)].Color : 0; }

// A row without a name answers like a code outside the table, so code 20 comes back as code 0.
// Code 27 gives 0x80FF0000, "Transparent Red" and 27.
TVqTarvekColorCode GetTarvekColorDescByColorCode(int32_t code) {
  if (!InTable(code) || kTable[size_t(code)].Name.empty()) return {};
  return {kTable[size_t(code)].Color, std::string(kTable[size_t(code)].Name), code};
}

}  // namespace vq
