// What the frame layer (tcp_connection.h) and its reading and writing parts (frame_reader.h,
// frame_writer.h) share: the frame's wire format, its size limits, the errors of a frame the
// reader gives up on, and the gate frames pass when they begin. A frame's payload is a TBytes
// (core/bytes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "data/messages/comm_errors.h"

namespace vq {

inline constexpr uint8_t kFrameContentMessage = 0xA0;
inline constexpr uint32_t kFrameHeaderSize = 5;
// The protocol's own ceiling; no configured limit goes above it.
inline constexpr uint32_t kMaxFrameSize = 0x40000000;
// Limit of an accepted link until its peer has logged in: a real login exchange sends a few
// hundred bytes a message, and a login with the longest name and password fields a peer may
// send (kMaxLoginNameBytes, kMaxPasswordFieldBytes) still fits, so a peer that announces more
// is no client.
inline constexpr uint32_t kFrameSizeLimitBeforeLogin = 16u << 10;
// Limit of a "Connection" link (its commands: logins, logouts, callback sessions, keep-alives),
// and the start of every new frame connection.
inline constexpr uint32_t kFrameSizeLimitConnection = 1u << 20;

// A frame's header: its content type, then the body's size, little-endian.
inline void WriteFrameHeader(uint8_t* header, uint8_t content, uint32_t size) {
  header[0] = content;
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<uint8_t>(size >> (8 * i));
}
inline uint32_t FrameBodySize(const uint8_t* header) {
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= uint32_t{header[1 + i]} << (8 * i);
  return size;
}

VQ_DECLARE_EXCEPTION(EVqCommTCPConnection, EVqCommunication);
// "Packet size too large (%d)", the size shown as a signed 32-bit number; no message code.
VQ_DECLARE_EXCEPTION(EVqCommTCPConnectionPacketTooLarge, EVqCommTCPConnection);
// "Frame stalled: <received> of <size> bytes, nothing more for <limit> ms" (inside the body) or
// "Frame stalled: header incomplete, nothing more for <limit> ms"; no message code.
VQ_DECLARE_EXCEPTION(EVqCommTCPConnectionFrameStalled, EVqCommTCPConnection);
// "Frame refused: <the gate's reason>"; no message code. The gate says why in the log.
VQ_DECLARE_EXCEPTION(EVqCommTCPConnectionFrameRefused, EVqCommTCPConnection);

// Admits the frames of one link as they begin (its owner bounds how many links are inside a
// frame at once). Called on the link's reader thread; End follows every TryBegin that returned
// true, once, when that frame ends whole or the link fails.
class IVqFrameGate {
 public:
  virtual ~IVqFrameGate() = default;
  // A frame's first byte arrived; false refuses the frame (the gate logs why).
  virtual bool TryBegin() = 0;
  virtual void End() = 0;
};
using IVqFrameGatePtr = std::shared_ptr<IVqFrameGate>;

// Bodies of this size or more go straight from the socket into a buffer of the default pool
// when the reader asks with ReadReceivedMessage, so the documents made of them keep their large
// values (a video frame) as views of it instead of copies. A phone-sized camera frame (a P-frame
// of 2-10 KiB) is among them: its bytes are copied once on their way in (out of the socket's
// read-ahead), not again when its record is decoded, and a link holds no body buffer of its
// own for them between frames. Smaller bodies (calls, answers, events) go into the link's
// reused buffer, which costs them no pooled block.
inline constexpr uint32_t kDirectBodyBytes = 2 * 1024;

// A finished frame's buffer is traded for the caller's (emptied) one, which carries the next
// frame: a link that keeps moving frames of one size reuses two buffers instead of allocating
// and regrowing one per frame. Buffers above this size are given back, so a link that once
// took a huge frame does not hold its memory while idle. A message may therefore come back in
// a buffer an earlier frame left, of at most this size.
inline constexpr size_t kKeptBodyCapacity = 2u << 20;

}  // namespace vq
