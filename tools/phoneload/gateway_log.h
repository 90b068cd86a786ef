// What the gateway's log says of a load run: how often a phone's stream left the camera's
// shared video for its own transcoder and came back, and how many frames it received for its
// phones against how many it sent them (from the line each stream writes at its end).
#pragma once

#include <cstdint>
#include <filesystem>

namespace vq::tools {

struct GatewayLogCounts {
  uint64_t fallbacks = 0;  // "... the stream's own transcoder takes over"
  uint64_t returns = 0;    // "... back on the camera's shared video"
  uint64_t streams_ended = 0;
  uint64_t frames_received = 0, frames_sent = 0, frames_shared = 0;
  // Of those not sent: behind every output of their group, waiting for their group's key frame,
  // or passed over by their group.
  uint64_t frames_behind = 0, frames_awaiting_key = 0, frames_passed_over = 0;
  uint64_t listener_stalls = 0;  // the listener's stall lines
  uint64_t stopped_reading = 0;  // the stream writer's "stopped reading" lines
  uint64_t frame_overflows = 0;  // the stream writer's frame overflow lines
};

// Reads every gateway*.log of the folder; zeros where there is none.
GatewayLogCounts ReadGatewayLog(const std::filesystem::path& folder);

}  // namespace vq::tools
