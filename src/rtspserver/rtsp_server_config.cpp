#include "rtspserver/rtsp_server_config.h"

#include <ini.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <strings.h>

namespace vq {
namespace {

bool Equals(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto& config = *static_cast<TVqRTSPServerConfig*>(user);
  if (!section || !name || !value || !Equals(section, "RtspServer")) return 1;
  const std::optional<int32_t> number = ParseRTSPConfigInteger(value);
  if (!number) return 1;
  if (Equals(name, "port")) config.Port = *number;
  else if (Equals(name, "httpport")) config.HttpPort = *number;
  else if (Equals(name, "transcodekbps")) config.TranscodeMbps = *number / 1024.0;
  return 1;
}

}  // namespace

int64_t TVqRTSPServerConfig::TranscodeBitRate() const { return std::llround(TranscodeMbps * 1048576.0); }

std::optional<int32_t> ParseRTSPConfigInteger(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  text.remove_prefix(std::min(text.find_first_not_of(kBlanks), text.size()));
  text = text.substr(0, text.find_last_not_of(kBlanks) + 1);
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
  if (text.empty() || (base == 16 && text.size() > 8)) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * base + digit;
    if (base == 10 && value > int64_t(INT32_MAX) + 1) return std::nullopt;
  }
  if (base == 16) value = static_cast<int32_t>(static_cast<uint32_t>(value));
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

void ApplyRTSPServerConfig(const std::string& ini_text, TVqRTSPServerConfig& config) {
  // A line inih cannot read is skipped like a bad value; the section's other keys still count.
  ini_parse_string(ini_text.c_str(), &OnEntry, &config);
}

void LoadRTSPServerConfig(const std::string& path, TVqRTSPServerConfig& config) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ApplyRTSPServerConfig(text, config);
}

}  // namespace vq
