// The catalogue formatter with any format and any argument list: it must fail cleanly, never
// crash or read what an argument claims to point to. Input: the first byte is the argument
// count; each argument is a kind byte, 8 value bytes and a length-prefixed text; the rest is
// the format.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "data/messages/safe_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  auto take = [&](size_t n) -> const uint8_t* {
    if (size - pos < n) return nullptr;
    const uint8_t* p = data + pos;
    pos += n;
    return p;
  };
  const uint8_t* count = take(1);
  if (!count) return 0;
  vq::TMessageArgs args;
  for (int i = 0; i < (*count & 15); ++i) {
    const uint8_t* kind = take(1);
    const uint8_t* value = take(8);
    const uint8_t* length = take(1);
    if (!kind || !value || !length) return 0;
    const uint8_t* text = take(*length);
    if (!text) return 0;
    int64_t v;
    double d;
    std::memcpy(&v, value, 8);
    std::memcpy(&d, value, 8);
    args.push_back(vq::TMessageArg::Raw(static_cast<vq::TMessageArgKind>(*kind % 20), v, d,
                                        std::string(reinterpret_cast<const char*>(text), *length)));
  }
  const std::string_view format(reinterpret_cast<const char*>(data + pos), size - pos);
  std::string out;
  if (vq::TryFormatMessageText(format, args, out)) {
    // Escaped output formats back to itself.
    std::string again;
    if (!vq::TryFormatMessageText(vq::EscapeFormatText(out), {}, again) || again != out) __builtin_trap();
  }
  return 0;
}
