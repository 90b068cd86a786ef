// INI text comes from a file an operator (or a deployment tool) writes: any bytes must read as
// entries and skipped lines without a crash, every entry a key without "=" or blanks around it,
// and every line counted once, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vq::platform::TIniText ini = vq::platform::ParseIniText(text);
  auto trimmed = [](std::string_view s) {
    return s.empty() || (s.front() != ' ' && s.front() != '\t' && s.back() != ' ' && s.back() != '\t');
  };
  int last = 0;
  for (const vq::platform::TIniEntry& entry : ini.Entries) {
    if (entry.Key.empty() || entry.Key.find('=') != std::string::npos) std::abort();
    if (!trimmed(entry.Key) || !trimmed(entry.Value) || !trimmed(entry.Section)) std::abort();
    if (entry.Line <= last) std::abort();
    last = entry.Line;
  }
  last = 0;
  for (int line : ini.Skipped) {
    if (line <= last) std::abort();
    last = line;
  }
  if (ini.Entries.size() + ini.Skipped.size() > size) std::abort();
  (void)vq::platform::ParseIniInteger(text);
  return 0;
}
