// The writing side of the "Stream" protocol: the process-wide session manager for the key
// "Stream". A reader opens a session, binds it to a stream ID with "CreateTCPStream", and from
// then on receives that stream's packets as "Stream" datagrams {StreamClass, Data}.
//
// Each bound session has its own bounded queue and its own sender, so a peer with a closed
// TCP window holds up nobody but itself; a send that stays blocked past the send deadline
// drops that one session (logged). A stream ID belongs to the login that bound it first until
// its last binding ends: another login's "CreateTCPStream" or "CloseTCPStream" for it is
// refused and logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "comm/manager/communication.h"
#include "core/guid.h"
#include "data/vq_data_fwd.h"

namespace vq {

inline constexpr char kStreamSessionKey[] = "Stream";
inline constexpr char kStreamClassVideo[] = "Video";
inline constexpr char kStreamClassEvent[] = "Event";
inline constexpr int32_t kDefaultSendFrameBufferSize = 30;
// A non-frame packet (an event, a stop notice) is dropped when this many non-frame packets are
// already queued for its stream: room for a burst of alarms while the phone's link catches up.
inline constexpr size_t kStreamDataQueueLimit = 64;

// The frame-queue limit per stream; 0 or less means the default (30). Read on every frame.
extern std::atomic<int32_t> SendFrameBufferSize;
// The limit in force for a configured value.
int32_t EffectiveFrameBufferSize(int32_t configured) noexcept;

class IVqStreamWriter {
 public:
  virtual ~IVqStreamWriter() = default;
  // Queues a packet that is not a frame: dropped with kStreamDataQueueLimit non-frame packets
  // queued ("Drop stream data: <stream> (<n> dropped on this stream)").
  virtual void WriteTCPStream(const TGUID& stream_id, const std::string& stream_class, const IVqDataPtr& data) = 0;
  // Queues a frame: after an overflow every frame is dropped until a key frame finds room.
  virtual void WriteTCPFrame(const TGUID& stream_id, const std::string& stream_class, const IVqDataPtr& data,
                             bool key_frame) = 0;
  // Sends at once on the caller's thread; false when unbound or the send failed (the binding
  // then ends).
  virtual bool WriteTCPStreamSync(const TGUID& stream_id, const std::string& stream_class, const IVqDataPtr& data) = 0;
  // Registers / unregisters the writer for "Stream" with its communication manager; Stop
  // drops every binding.
  virtual void Start() = 0;
  virtual void Stop() = 0;
};
using IVqStreamWriterPtr = std::shared_ptr<IVqStreamWriter>;

struct TVqStreamWriterOptions {
  // A single send blocked longer than this (process clock) drops its session.
  uint32_t SendDeadlineMs = 10000;
  // Frames queued per stream at most; 0 or less: the process-wide SendFrameBufferSize.
  int32_t FrameBufferSize = 0;
};

// What the writer has done, for logs, tests and benchmarks.
struct TVqStreamWriterStats {
  uint64_t Sent = 0;
  uint64_t DroppedData = 0;       // "Drop stream data" lines
  uint64_t FrameOverflows = 0;    // "[WriteFrameAsync] Drop frame / overflow" lines
  uint64_t DroppedFrames = 0;     // every frame dropped, with or without a line
  uint64_t SendErrors = 0;
  uint64_t StalledSessions = 0;   // sessions dropped at the send deadline
  uint64_t RefusedBindings = 0;   // stream IDs of another login
  uint64_t QueuedNow = 0;         // packets queued over all streams at this moment
};

class IVqStreamWriterControl : public IVqStreamWriter {
 public:
  virtual TVqStreamWriterStats GetStats() const = 0;
  // Number of bindings (sessions bound to a stream ID).
  virtual size_t GetBindingCount() const = 0;
};
using IVqStreamWriterControlPtr = std::shared_ptr<IVqStreamWriterControl>;

IVqStreamWriterControlPtr CreateStreamWriter(const IVqCommunicationPtr& communication,
                                             const TVqStreamWriterOptions& options = {});

// The writer of the process, or none; users test it before writing.
IVqStreamWriterPtr StreamWriter();
void SetStreamWriter(const IVqStreamWriterPtr& writer);

// The "Stream" datagram's document {StreamClass, Data}; Data held by reference, absent when none.
IVqDataPtr BuildStreamPacket(const std::string& stream_class, const IVqDataPtr& data);

}  // namespace vq
