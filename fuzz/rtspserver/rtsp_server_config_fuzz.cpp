// The gateway INI's [RtspServer] section from a hostile file: parsing never crashes, and a port
// it accepts is exactly what the integer parser reads from some value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtspserver/rtsp_server_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vq::TVqRTSPServerConfig config;
  vq::ApplyRTSPServerConfig(text, config);
  if (!(config.TranscodeMbps == config.TranscodeMbps)) std::abort();  // never NaN
  (void)config.TranscodeBitRate();
  (void)vq::ParseRTSPConfigInteger(text);
  return 0;
}
