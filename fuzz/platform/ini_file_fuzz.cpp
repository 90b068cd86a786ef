// INI text comes from a file an operator (or a deployment tool) writes: any bytes must read as
// entries and skipped lines without a crash, every entry a key without "=" or blanks around it,
// every line counted once, in order, and each key of a section once (its later lines repeats).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>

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
  // A key counts once in its section: the later lines are repeats of an earlier one.
  std::set<std::pair<std::string, std::string>> names;
  auto lower = [](std::string s) {
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
  };
  for (const vq::platform::TIniEntry& entry : ini.Entries) {
    if (!names.emplace(lower(entry.Section), lower(entry.Key)).second) std::abort();
  }
  for (const vq::platform::TIniRepeat& repeat : ini.Repeats) {
    if (repeat.FirstLine >= repeat.Entry.Line) std::abort();
    if (names.count({lower(repeat.Entry.Section), lower(repeat.Entry.Key)}) == 0) std::abort();
  }
  if (ini.Entries.size() + ini.Skipped.size() + ini.Repeats.size() > size) std::abort();
  (void)vq::platform::ParseIniInteger(text);
  return 0;
}
