#include "rtspserver/rtsp_server_config.h"

#include <cmath>
#include <fstream>
#include <iterator>

#include "platform/ini_file.h"

namespace vq {

int64_t TVqRTSPServerConfig::TranscodeBitRate() const { return std::llround(TranscodeMbps * 1048576.0); }

std::optional<int32_t> ParseRTSPConfigInteger(std::string_view text) { return platform::ParseIniInteger(text); }

void ApplyRTSPServerConfig(const std::string& ini_text, TVqRTSPServerConfig& config) {
  // A line the reader cannot use is skipped like a bad value; the section's other keys still
  // count. The gateway's own reading of the file reports such lines and unknown keys.
  for (const platform::TIniEntry& entry : platform::ParseIniText(ini_text).Entries) {
    if (!platform::IniNameEquals(entry.Section, kRTSPServerConfigSection)) continue;
    const std::optional<int32_t> number = ParseRTSPConfigInteger(entry.Value);
    if (!number) continue;
    if (platform::IniNameEquals(entry.Key, "port")) config.Port = *number;
    else if (platform::IniNameEquals(entry.Key, "httpport")) config.HttpPort = *number;
    else if (platform::IniNameEquals(entry.Key, "transcodekbps")) config.TranscodeMbps = *number / 1024.0;
  }
}

void LoadRTSPServerConfig(const std::string& path, TVqRTSPServerConfig& config) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ApplyRTSPServerConfig(text, config);
}

}  // namespace vq
