// What the sub-stream reader's queue rules look at in a packet, and their log line: a reader far
// enough behind lets go of what is queued before a key frame (TVqSubStreamReader::CatchUp), so its
// subscribers go on from that key frame instead of from the camera's next one.
#pragma once

#include <cstdint>
#include <string>

#include "core/guid.h"
#include "site/stream/stream_reader.h"

namespace vq {

// A packet of video frames (not a control record of the stream).
bool IsVideoPacket(const TVqStreamData& data);
// A video packet whose frame record says it is a key frame.
bool IsKeyFramePacket(const TVqStreamData& data);
// The line that a reader behind by behind_ms let go of `dropped` queued packets at a key frame;
// at most one a second for all sub-streams, counting the others.
void LogReaderCaughtUp(uint32_t behind_ms, int32_t dropped, const TGUID& site_id, const TGUID& camera_id,
                       const std::string& camera_name, const char* usage);

}  // namespace vq
