// The read side of a link's frame layer (tcp_connection.h): the frame being read, kept across
// time-outs, its body buffer growing in exact steps, the stall limit of its read steps and the
// gate each frame passes when it begins.
//
// Ownership: the header and body buffers (a pooled one for a large body read directly), and the
// frame's place in the gate until the frame ends. Threading: the link's reader thread, one read
// at a time; the limits are atomics any thread may set, the gate is set before the reader reads
// the frames it is for. Failures: an oversized frame raises EVqCommTCPConnectionPacketTooLarge,
// a stalled step EVqCommTCPConnectionFrameStalled, a refused frame
// EVqCommTCPConnectionFrameRefused, the socket its errors; after any of them the link is not
// read again (EIdNotConnected). A time-out keeps the read in flight for the next call.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "comm/transport/tcp_connection.h"

namespace vq {

class TVqFrameReader {
 public:
  explicit TVqFrameReader(IVqSocketPtr socket) : socket_(std::move(socket)) {}
  // A read still in flight fills this object's buffers: the link is ended instead.
  ~TVqFrameReader();
  TVqFrameReader(const TVqFrameReader&) = delete;
  TVqFrameReader& operator=(const TVqFrameReader&) = delete;

  // The next message frame into data, or into *mem when mem is given and the body is large
  // (IVqTCPConnection::ReadMessage, ReadReceivedMessage).
  bool ReadMessageTo(TBytes& data, IVqMemPtr* mem, uint32_t timeout_ms, bool raise_timeout);

  void SetMaxFrameSize(uint32_t max_size) { max_frame_size_.store(std::min(max_size, kMaxFrameSize)); }
  uint32_t GetMaxFrameSize() const { return max_frame_size_.load(); }
  void SetFrameStallLimit(uint32_t limit_ms) { stall_limit_ms_.store(limit_ms); }
  void SetFrameGate(IVqFrameGatePtr gate) { gate_ = std::move(gate); }
  bool HasInput(uint32_t wait_us) {
    if (!socket_ || read_failed_ || state_ != ReadState::rsNone) return true;
    return socket_->HasInput(wait_us);
  }
  size_t GetReadBufferCapacity() const {
    return std::max(body_.capacity(), body_mem_ ? body_mem_->GetSize() : size_t{0});
  }

 private:
  // With a stall limit the header is read in two steps: a frame begins with its first byte, and
  // the rest of the header (rsReadHeaderRest) is bounded like every step of the body.
  enum class ReadState { rsNone, rsReadHeader, rsReadHeaderRest, rsReadData };

  // The next frame into data, or into *mem when mem is given and the body is large.
  bool ReadPacket(uint8_t& content_type, TBytes& data, IVqMemPtr* mem, uint32_t timeout_ms, bool raise_timeout);
  bool DoReadPacket(uint8_t& content_type, TBytes& data, IVqMemPtr* mem, uint32_t timeout_ms, bool raise_timeout);
  // A header that has arrived whole: true for an empty frame (done), else its body's first
  // step is started, into a pooled buffer when direct. Raises
  // EVqCommTCPConnectionPacketTooLarge for a size above the limit.
  bool TakeHeader(uint8_t& content_type, bool direct);
  void StartHeaderRest();
  void StartBodyChunk();
  // Waits for the read in flight of a begun frame (the rest of its header or a body step) at
  // most remaining ms and at most until the stall limit of its step; raises
  // EVqCommTCPConnectionFrameStalled when the step reached the limit.
  bool WaitForFrameStep(uint32_t remaining);
  // When a read step starts counting toward the stall limit: now, or when the system last
  // reported the link readable if the reader has not waited for the peer since (the bytes the
  // step finds came then, however long the link waited for a thread), but no earlier than the
  // end of the last frame read (the reader was busy until then).
  uint64_t StepStartMs() const;
  // A frame begins: the gate's admission (raises EVqCommTCPConnectionFrameRefused), and its
  // end, whole or failed.
  void EnterGate();
  void LeaveGate();
  // A frame was read whole: the reader is ready for the next, whose steps count from no earlier.
  void EndFrame();

  IVqSocketPtr socket_;
  ReadState state_ = ReadState::rsNone;
  uint8_t header_[kFrameHeaderSize] = {};
  TBytes body_;
  IVqMemPtr body_mem_;  // the body of a frame read straight into a pooled buffer
  uint32_t body_size_ = 0;
  uint32_t body_received_ = 0;  // bytes of the body read completely
  uint32_t chunk_ = 0;          // size of the body read in flight
  std::atomic<uint32_t> max_frame_size_{kFrameSizeLimitConnection};
  std::atomic<uint32_t> stall_limit_ms_{0};
  bool header_split_ = false;     // the header read in flight is its first byte only
  uint64_t step_started_ms_ = 0;  // process clock tick the frame's read in flight counts from
  uint64_t last_frame_end_ms_ = 0;  // process clock tick the last frame read whole ended at
  IVqFrameGatePtr gate_;
  bool in_gate_ = false;  // the frame being read passed the gate
  bool read_failed_ = false;
};

}  // namespace vq
