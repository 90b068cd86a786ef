// What a client says it can take, as the stream transcoder's callers read it from the client's
// feature strings ("H264-<streams>-<width>-<height>", "H265-..."), and the state of one stream's
// claim on the client's H.265 slots. The transcoder is handed the outcome (TVqClientOutput and
// its H.265-slot request); these are the parts its callers keep per client.
#pragma once

#include <cstdint>
#include <string>

#include "video/frame/video_frame.h"
#include "video/geometry/geometry_types.h"

namespace vq {

enum TVqSlotType : uint8_t {
  stAllocated = 0,     // the key holds a slot
  stNotRequested = 1,  // the key has not asked yet
  stUnavailable = 2,   // the key asked and was refused; it stays so until released
};

// One codec's limits from its feature entry.
struct TVqCodecLimits {
  TPoint MaxRes;          // X by Y at most; X * Y <= 0: no size limit
  int32_t MaxStream = 0;  // streams at most
  bool Malformed = false;  // the entry could not be read: nothing may pass as it is

  // Reads a whole feature entry ("H265-2-1920-1080").
  void Update(const std::string& feature_text);
  void Clear() { *this = TVqCodecLimits{}; }
  // Whether one more stream with this frame fits: fewer than MaxStream already, and the frame
  // within MaxRes (equal sizes pass).
  bool IsAcceptable(IVqVideoFrame& frame, int32_t current_stream_count) const;
};

}  // namespace vq
