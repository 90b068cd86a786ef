/*
 * Splits INI text into entries, skipped line numbers and repeated keys in one pass, and reads
 * integers out of values. Names keep their written case in the results; only the lookup key and
 * IniNameEquals fold it, both through Lower, so they agree on which names are the same.
 */
#include "platform/ini_file.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace vq::platform {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  // All blanks: without this return, npos would go to substr, which throws.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Section and key as one lookup name; names hold no line break, so "\n" cannot occur inside.
std::string NameKey(std::string_view section, std::string_view key) {
  // The separator keeps section "ab" with key "c" apart from section "a" with key "bc".
  std::string name;
  name.reserve(section.size() + key.size() + 1);
  for (char c : section) name += Lower(c);
  name += '\n';
  for (char c : key) name += Lower(c);
  return name;
}

}  // namespace

TIniText ParseIniText(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  TIniText result;
  std::string section;
  bool in_section = false;
  int number = 0;
  std::unordered_map<std::string, int> first_lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
    ++number;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) {
        // A header without "]" leaves the previous section in force for the keys below it.
        result.Skipped.push_back(number);
        continue;
      }
      section = std::string(Trim(line.substr(1, close - 1)));
      // Kept apart from the name, because "[]" opens a section whose name is empty.
      in_section = true;
      continue;
    }
    const size_t eq = line.find('=');
    const std::string_view key = eq == std::string_view::npos ? std::string_view() : Trim(line.substr(0, eq));
    if (key.empty() || !in_section) {
      result.Skipped.push_back(number);
      continue;
    }
    TIniEntry entry{section, std::string(key), std::string(Trim(line.substr(eq + 1))), number};
    // try_emplace leaves an existing number alone, so a third occurrence still points at the first
    // line.
    const auto [first, fresh] = first_lines.try_emplace(NameKey(section, key), number);
    if (fresh) result.Entries.push_back(std::move(entry));
    else result.Repeats.push_back(TIniRepeat{std::move(entry), first->second});
  }
  return result;
}

bool IniNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::optional<int32_t> ParseIniInteger(std::string_view text) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Also refuses a lone sign, "$" or "0x". The eight digits include leading zeros and keep a
  // hexadecimal value within 32 bits.
  if (text.empty() || (base == 16 && text.size() > 8)) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * base + digit;
    // One past INT32_MAX may pass here, so that "-2147483648" is accepted; without the sign, the
    // range check at the end refuses it. Stopping early also keeps long input from overflowing
    // value.
    if (base == 10 && value > int64_t(INT32_MAX) + 1) return std::nullopt;
  }
  // "$FFFFFFFF" becomes -1. A minus sign applies after this, so "-$FFFFFFFF" is 1 and "-$80000000"
  // falls out of range.
  if (base == 16) value = static_cast<int32_t>(static_cast<uint32_t>(value));
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace vq::platform
