#include "video/sharing/client_limits.h"

#include <string_view>
#include <vector>

#include "core/sys_utils.h"

namespace vq {

void TVqCodecLimits::Update(const std::string& feature_text) {
  std::vector<std::string_view> parts;
  std::string_view rest = feature_text;
  for (;;) {
    const size_t dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  TVqCodecLimits read;
  if (parts.size() == 4 && TryStrToInt(parts[1], read.MaxStream) && TryStrToInt(parts[2], read.MaxRes.X) &&
      TryStrToInt(parts[3], read.MaxRes.Y)) {
    *this = read;
    return;
  }
  // Read as 0 by 0 this would mean "no size limit": a client that sent nonsense gets nothing
  // passed as it is instead.
  Clear();
  Malformed = true;
}

bool TVqCodecLimits::IsAcceptable(IVqVideoFrame& frame, int32_t current_stream_count) const {
  if (Malformed) return false;
  const bool limited = int64_t{MaxRes.X} * MaxRes.Y > 0;
  const bool too_large = limited && (frame.GetOriginalWidth() > MaxRes.X || frame.GetOriginalHeight() > MaxRes.Y);
  return current_stream_count < MaxStream && !too_large;
}

}  // namespace vq
