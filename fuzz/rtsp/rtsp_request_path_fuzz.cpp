// Request paths from RTSP players: parsing never crashes, a stream name is never empty, never
// longer than the limit, holds no control character, and a path always lies under its own name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtsp/rtsp_request_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto name = vq::RTSPSessionNameFromPath(path);
  const auto decoded = vq::RTSPDecodedPath(path);
  if (name.has_value() != decoded.has_value()) std::abort();
  if (!name) return 0;
  if (name->empty() || name->size() > vq::kRTSPMaxSessionName) std::abort();
  for (unsigned char c : *name) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  if (!vq::RTSPPathIsUnder(*decoded, *name)) std::abort();
  const std::string_view rest = vq::RTSPPathRest(*decoded, *name);
  if (!rest.empty() && rest.front() != '/') std::abort();
  return 0;
}
