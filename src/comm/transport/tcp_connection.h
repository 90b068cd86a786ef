// The frame layer: turns one link's byte stream into whole messages.
//
// Frame on the wire (little-endian, no padding): ContentType (1 byte; 0xA0 = message),
// Size (4 bytes, unsigned), then Size payload bytes.
//
// Reads happen on one thread at a time; a read cut short by a time-out stays in flight and the
// next read call (on the same thread) finishes the same frame. Writes may come from any thread;
// each frame goes out whole in one gather write under the write lock. The reading and the
// writing are parts of their own (frame_reader.h, frame_writer.h).
//
// Frames are bounded: a frame larger than the connection's limit is refused when its header
// arrives (EVqCommTCPConnectionPacketTooLarge) and the link must be given up. A new connection
// takes kFrameSizeLimitConnection; the accepting side lowers an accepted link to
// kFrameSizeLimitBeforeLogin, because anyone can connect, and raises it again once the peer has
// logged in. The body buffer grows as bytes arrive, doubling in steps reserved
// exactly, so a header alone never makes the reader allocate the announced size: it holds at
// most max(64 KiB, twice the bytes of the frame that arrived), never more than the frame, plus
// memory it already held (up to 2 MiB kept from earlier frames, used whole). A finished frame
// read into an empty buffer comes back in a buffer of exactly its size.
//
// A frame that has begun may be given a stall limit (SetFrameStallLimit): a frame begins with its
// first byte; the rest of its header is one read step and the body arrives in read steps of at
// most 256 KiB, and a step that gets nothing done within the limit raises
// EVqCommTCPConnectionFrameStalled, after which the link must be given up. (With a limit the
// header takes two reads, so a peer that stops inside it is caught as well.) A step counts from
// its start, or from when the system last reported the link readable (IVqSocket::
// GetInputSinceMs) while the reader has not waited for the peer since: bytes that came while the
// link waited for a thread count from their arrival, not from when a thread took them. Never
// from before the end of the last frame read, though: a reader working through a backlog keeps
// one report for many frames, and the time it spent on them is not the peer's.
//
// A reader inside a frame keeps its thread until the frame ends, so a link may also be given a
// gate (SetFrameGate) that every frame passes when it begins: a frame the gate refuses raises
// EVqCommTCPConnectionFrameRefused, and the link must be given up.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "comm/transport/frame_format.h"
#include "comm/transport/try_write.h"
#include "comm/transport/vq_socket.h"
#include "core/bytes.h"
#include "core/mem.h"
#include "data/vq_data_fwd.h"

namespace vq {

// A message as ReadReceivedMessage delivers it: the body in exactly one of the two.
struct TVqReceivedMessage {
  TBytes bytes;   // a body under kDirectBodyBytes; its storage is reused like ReadMessage's
  IVqMemPtr mem;  // a larger body, in a buffer of its own
};

class IVqTCPConnection {
 public:
  virtual ~IVqTCPConnection() = default;
  virtual IVqSocketPtr GetSocket() const = 0;
  // A socket is held and connected. Any thread.
  virtual bool GetConnected() const = 0;
  // Next frame of kind 0xA0 within timeout_ms (kInfiniteTimeout: no limit); other frames are
  // read and dropped on the way. On time-out raises EVqCommTimeout when raise_timeout, else
  // returns false; the frame being read is kept for the next call. Socket errors and an
  // oversized frame raise; the link is then unusable. Reader thread only. The storage data
  // held before may be kept to carry a later frame: callers that read into one buffer again
  // and again spare an allocation per frame.
  virtual bool ReadMessage(TBytes& data, uint32_t timeout_ms, bool raise_timeout) = 0;
  virtual TBytes ReadMessage() = 0;
  // ReadMessage, a large body read into message.mem (message.bytes then empty), a small one
  // into message.bytes (message.mem then nullptr).
  virtual bool ReadReceivedMessage(TVqReceivedMessage& message, uint32_t timeout_ms, bool raise_timeout) = 0;
  // One frame of kind 0xA0 with the bytes (count 0 sends the header alone). Any thread.
  virtual void WriteMessage(const TBytes& data) = 0;
  virtual void WriteMessage(const void* data, int count) = 0;
  // One frame of kind 0xA0 whose body is the parts in order, each written from where it is
  // (IVqSocket::WriteGathered): a message's large values need not be copied into one buffer
  // first. The bytes on the link are those of WriteMessage with the parts joined. Any thread.
  virtual void WriteMessageParts(std::span<const iovec> body);
  // WriteMessage without waiting for room or for another writer, so a thread that must not
  // be held up by a slow peer can still spare a hand-over when the link keeps up. A rest an
  // earlier partial write left goes first (kNotSent while some of it is still left). Socket
  // errors raise as WriteMessage's. Any thread.
  virtual TVqTryWrite TryWriteMessage(const void* /*data*/, int /*count*/) { return TVqTryWrite::kNotSent; }
  // TryWriteMessage of a body in parts, as WriteMessageParts writes them.
  virtual TVqTryWrite TryWriteMessageParts(std::span<const iovec> body);
  // Sends the rest a partial TryWriteMessage left, waiting as WriteMessage; nothing when none
  // is left. Any thread.
  virtual void FinishWrite() {}
  // The rest a partial TryWriteMessage left, sent as far as the link takes it now: kSent once
  // nothing is left (or none was), kPartial while some still waits for room (or for another
  // writer, which sends it first). Errors raise as WriteMessage's. Any thread.
  virtual TVqTryWrite TryFinishWrite() { return TVqTryWrite::kSent; }
  // The next message as a document from the default pool; a payload that is no valid
  // document raises the document's load error.
  virtual bool ReadVqData(IVqDataPtr& data, uint32_t timeout_ms, bool raise_timeout) = 0;
  virtual IVqDataPtr ReadVqData(uint32_t timeout_ms) = 0;
  virtual void WriteVqData(const IVqDataPtr& data) = 0;
  // Closes the socket. Any thread.
  virtual void Disconnect() = 0;

  // The largest frame accepted from the peer (at most kMaxFrameSize). Any thread.
  virtual void SetMaxFrameSize(uint32_t max_size) = 0;
  virtual uint32_t GetMaxFrameSize() const = 0;
  // The longest a read step inside a begun frame (the rest of its header, or a step of its
  // body) may wait for its bytes, in ms of the process clock (0, the default: no limit). A
  // wait for the next frame's first byte is never limited by it. Any thread; frames and read
  // steps begun afterwards use it.
  virtual void SetFrameStallLimit(uint32_t limit_ms) = 0;
  // The socket's send stall limit (IVqSocket::SetSendStallLimit). Any thread.
  virtual void SetSendStallLimit(uint32_t limit_ms) = 0;
  // The socket's send backlog limit (IVqSocket::SetSendBacklogLimit). Any thread.
  virtual void SetSendBacklogLimit(uint32_t /*bytes*/) {}
  // The socket's delayed acknowledgements (IVqSocket::SetDelayedAcks). Any thread.
  virtual void SetDelayedAcks(bool /*on*/) {}
  // The gate every later frame passes when it begins (null: none). Set before the reader reads
  // the frames it is for, on the reader's thread or before the reader starts.
  virtual void SetFrameGate(IVqFrameGatePtr /*gate*/) {}
  // Bytes held for the frame being read (diagnostics; reader thread).
  virtual size_t GetReadBufferCapacity() const = 0;
  // True when the next read finds bytes, or the link's end, without waiting for the peer
  // (IVqSocket::HasInput, waiting up to wait_us for them), or has to finish a frame begun; false
  // only with nothing in flight, so the reader may leave the link to another thread. Reader
  // thread.
  virtual bool HasInput(uint32_t wait_us) = 0;
};
using IVqTCPConnectionPtr = std::shared_ptr<IVqTCPConnection>;

// The limit a link gets once its peer has logged in (the owner applies it with
// SetMaxFrameSize(GetFrameSizeLimitAfterLogin())). Process-wide setting, 64 MiB unless
// configured; capped at kMaxFrameSize. Any thread.
inline constexpr uint32_t kDefaultFrameSizeLimitAfterLogin = 64u << 20;
void SetFrameSizeLimitAfterLogin(uint32_t max_size);
uint32_t GetFrameSizeLimitAfterLogin();

// A connection over a connected socket, with the connection-link frame limit.
IVqTCPConnectionPtr CreateTCPConnection(IVqSocketPtr socket);

}  // namespace vq
