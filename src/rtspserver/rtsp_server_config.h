// The gateway INI's [RtspServer] section: the RTSP port, the port for RTSP tunnelled over HTTP
// and the bit rate of re-encoded cameras. Key and section names are matched without regard to
// case; an empty value, or one that is not a whole 32-bit integer, leaves its setting as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq {

// The section and its keys, for whoever reports the keys of the file it does not know.
inline constexpr std::string_view kRTSPServerConfigSection = "RtspServer";
inline constexpr std::string_view kRTSPServerConfigKeys[] = {"port", "httpport", "transcodekbps"};

struct TVqRTSPServerConfig {
  int32_t Port = 0;             // "port": the server runs only when it is above 0
  int32_t HttpPort = 0;         // "httpport": 0 for none
  double TranscodeMbps = 1.0;   // "transcodekbps" / 1024: in units of 1048576 bit/s

  bool IsValid() const { return Port > 0; }
  // The re-encoding bit rate in bit/s, as the encoder is given it.
  int64_t TranscodeBitRate() const;
};

// A whole 32-bit integer: decimal with an optional sign, or hexadecimal after "$" or "0x"
// (up to eight digits, read as the 32-bit pattern). Surrounding blanks are ignored.
std::optional<int32_t> ParseRTSPConfigInteger(std::string_view text);

// Applies the section of INI text to `config` (settings the text leaves out keep their values).
void ApplyRTSPServerConfig(const std::string& ini_text, TVqRTSPServerConfig& config);
// Reads the file into `config`; a missing or unreadable file changes nothing.
void LoadRTSPServerConfig(const std::string& path, TVqRTSPServerConfig& config);

}  // namespace vq
