// 8-bit and 16-bit strings arrive from peers and files in any state.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Whatever comes in, what comes out as UTF-8 is valid: it survives a UTF-16 round trip.
  const std::string from_ansi = vq::AnsiToUtf8(bytes);
  if (vq::Utf16ToUtf8(vq::Utf8ToUtf16(from_ansi)) != from_ansi) std::abort();
  const std::string from_utf8 = vq::Utf16ToUtf8(vq::Utf8ToUtf16(bytes));
  if (vq::Utf16ToUtf8(vq::Utf8ToUtf16(from_utf8)) != from_utf8) std::abort();
  vq::Utf8ToAnsi(bytes);
  std::u16string units(size / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  const std::string from_utf16 = vq::Utf16ToUtf8(units);
  if (vq::Utf16ToUtf8(vq::Utf8ToUtf16(from_utf16)) != from_utf16) std::abort();
  vq::Utf16ToAnsi(units);
  return 0;
}
