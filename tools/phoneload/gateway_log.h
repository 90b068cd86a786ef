// What the gateway's log says of a load run: how often a phone's stream was served apart from the
// camera's shared video (by its own transcoder, or from the nearest shared output), and how many
// frames it received for its phones against how many it sent them (from the line each stream
// writes at its end).
#pragma once

#include <cstdint>
#include <filesystem>

namespace vq::tools {

struct GatewayLogCounts {
  uint64_t fallbacks = 0;  // "... the stream's own transcoder takes over"
  uint64_t apart = 0;      // streams served apart from the camera's shared video
  uint64_t streams_ended = 0;
  uint64_t frames_received = 0, frames_sent = 0, frames_shared = 0;
  // Of those not sent: behind every output of their group, waiting for their group's key frame,
  // passed over by their group, or before their stream found its place among the camera's frames.
  uint64_t frames_behind = 0, frames_awaiting_key = 0, frames_passed_over = 0, frames_unplaced = 0;
  uint64_t frames_followed = 0;  // sent from the camera's nearest shared output
  uint64_t listener_stalls = 0;  // the listener's stall lines
  uint64_t stopped_reading = 0;  // the stream writer's "stopped reading" lines
  uint64_t writer_overflows = 0;  // a phone's frame queue full: its frames dropped until a key frame
  uint64_t intake_overflows = 0;  // a subscription's reader queue full: its frames dropped until a key frame
};

// Reads every gateway*.log of the folder; zeros where there is none.
GatewayLogCounts ReadGatewayLog(const std::filesystem::path& folder);

}  // namespace vq::tools
