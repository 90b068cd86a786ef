// How a stream writer is set up and what it counts: shared by the writer and its parts.
#pragma once

#include <cstdint>

namespace vq {

inline constexpr int32_t kDefaultSendFrameBufferSize = 30;

struct TVqStreamWriterOptions {
  // A send that waits for a link that cannot be watched for room (no session of the
  // communication layer has one) drops its session once blocked longer than this (process
  // clock). A watched link waits for room without a deadline, until its keep-alive ends it.
  uint32_t SendDeadlineMs = 10000;
  // Frames queued per stream at most; 0 or less: kDefaultSendFrameBufferSize.
  int32_t FrameBufferSize = kDefaultSendFrameBufferSize;
  // Senders that serve every binding; 0 or less: by the machine's cores (2 to 4).
  int32_t SenderThreads = 0;
  // Stand-ins for senders that wait on links that cannot be watched, at most; 0 or less: as
  // many as SenderThreads.
  int32_t MaxStandIns = 0;
};

// What the writer has done, for logs, tests and benchmarks.
struct TVqStreamWriterStats {
  uint64_t Sent = 0;
  uint64_t DroppedData = 0;       // "Drop stream data" lines
  uint64_t FrameOverflows = 0;    // "[WriteFrameAsync] Drop frame / overflow" lines
  uint64_t DroppedFrames = 0;     // every frame dropped, with or without a line
  uint64_t SendErrors = 0;
  uint64_t StalledSessions = 0;   // sessions dropped at the send deadline (links not watched)
  uint64_t RefusedBindings = 0;   // stream IDs of another login
  uint64_t RefusedWrites = 0;     // sinks opened or written for a stream the login has not bound
  uint64_t StoppedReading = 0;    // lines saying a stream's peer stopped reading
  uint64_t StandInsRefused = 0;   // waits that found the stand-ins' cap reached
  uint64_t QueuedNow = 0;         // packets queued over all streams at this moment
  uint64_t WaitingForRoom = 0;    // bindings whose link has no room at this moment
};

}  // namespace vq
