#include "comm/transport/frame_reader.h"

#include <cstdio>
#include <string>

#include "comm/transport/socket_errors.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/tick_count.h"

namespace vq {

namespace {

// The body buffer starts at this size and doubles as bytes arrive, each step reserved
// exactly: a buffer never holds more than twice what arrived, nor more than the frame.
constexpr uint32_t kFirstBodyChunk = 64 * 1024;
// One read in flight asks for at most this much, so a frame that moves makes progress in
// steps of bounded size, which the stall limit measures.
constexpr uint32_t kMaxReadStep = 256u << 10;

}  // namespace

TVqFrameReader::~TVqFrameReader() {
  LeaveGate();
  if (!socket_ || state_ == ReadState::rsNone) return;
  // A read still in flight fills this object's buffers. Nobody can finish that frame any more,
  // so end the link instead of waiting for a peer that may never send.
  try {
    if (!socket_->WaitForRead(0)) socket_->Disconnect();
  } catch (const std::exception& e) {
    if (!IsSocketLibraryException(e)) DebugPrintProcException(e);
  }
}

uint64_t TVqFrameReader::StepStartMs() const {
  const uint64_t now = Clock().TickMs();
  const uint64_t since = socket_->GetInputSinceMs();
  if (since == 0) return now;
  // A reader working through a backlog never waits for the peer, so the stamp can be far older
  // than this frame: the frames it read meanwhile were the reader's time, not the peer's.
  const uint64_t from = std::max(since, last_frame_end_ms_);
  return std::min(from, now);
}

void TVqFrameReader::EnterGate() {
  if (!gate_ || in_gate_) return;
  if (!gate_->TryBegin()) {
    throw EVqCommTCPConnectionFrameRefused(
        std::string("Frame refused: the link's owner holds as many links inside a frame as it allows"));
  }
  in_gate_ = true;
}

void TVqFrameReader::LeaveGate() {
  if (!in_gate_) return;
  in_gate_ = false;
  gate_->End();
}

void TVqFrameReader::EndFrame() {
  state_ = ReadState::rsNone;
  last_frame_end_ms_ = Clock().TickMs();
  LeaveGate();
}

void TVqFrameReader::StartHeaderRest() {
  step_started_ms_ = StepStartMs();
  socket_->ReadAsync(header_ + 1, kFrameHeaderSize - 1);
}

void TVqFrameReader::StartBodyChunk() {
  uint64_t target = body_received_ == 0 ? kFirstBodyChunk : uint64_t{body_received_} * 2;
  if (body_mem_) {
    // The same steps into the pooled buffer, which mostly comes with a kept block of a frame
    // like this one, so it does not move as it grows.
    target = std::min<uint64_t>(body_size_, target);
    body_mem_->SetSize(static_cast<size_t>(target));
    chunk_ = std::min(static_cast<uint32_t>(target) - body_received_, kMaxReadStep);
    step_started_ms_ = StepStartMs();
    socket_->ReadAsync(body_mem_->GetMemory() + body_received_, static_cast<int>(chunk_));
    return;
  }
  // Memory the buffer holds already is used whole: it costs nothing and saves read rounds.
  target = std::min<uint64_t>(body_size_, std::max<uint64_t>(target, body_.capacity()));
  // Exactly the step: resize alone would round the capacity up geometrically, past the frame.
  if (target > body_.capacity()) body_.reserve(static_cast<size_t>(target));
  body_.resize(static_cast<size_t>(target));
  chunk_ = std::min(static_cast<uint32_t>(target) - body_received_, kMaxReadStep);
  step_started_ms_ = StepStartMs();
  socket_->ReadAsync(body_.data() + body_received_, static_cast<int>(chunk_));
}

bool TVqFrameReader::WaitForFrameStep(uint32_t remaining) {
  const uint32_t limit = stall_limit_ms_.load();
  if (limit == 0) return socket_->WaitForRead(remaining);
  TVqTimeout caller;
  caller.Init(remaining == kInfiniteTimeout ? -1 : static_cast<int32_t>(std::min<uint32_t>(remaining, INT32_MAX)));
  for (;;) {
    const uint64_t spent = Clock().TickMs() - step_started_ms_;
    const uint32_t left = spent >= limit ? 0 : static_cast<uint32_t>(limit - spent);
    uint32_t caller_left = 0;
    if (!caller.GetRemaining(caller_left)) return false;
    if (caller_left <= left) return socket_->WaitForRead(caller_left);
    // At the limit this is one last look: bytes that are there count, however late the
    // reader came for them.
    if (socket_->WaitForRead(left)) return true;
    if (left == 0) {
      const std::string where = state_ == ReadState::rsReadHeaderRest
                                    ? "header incomplete"
                                    : std::to_string(body_received_) + " of " + std::to_string(body_size_) + " bytes";
      const std::string text = "Frame stalled: " + where + ", nothing more for " + std::to_string(limit) + " ms";
      // The link ends here, and the layers above take a communication error for an ordinary end
      // of link: this is the one line that says why.
      DebugPrintProcMsg(text + " [" + socket_->GetPeerAddress().ToString() + "]");
      throw EVqCommTCPConnectionFrameStalled(text);
    }
  }
}

bool TVqFrameReader::ReadPacket(uint8_t& content_type, TBytes& data, IVqMemPtr* mem, uint32_t timeout_ms,
                                  bool raise_timeout) {
  data.clear();
  if (mem) mem->reset();
  // After a failed read the stream position is lost: the link is not read again.
  if (!socket_ || read_failed_) RaiseNotConnected();
  try {
    return DoReadPacket(content_type, data, mem, timeout_ms, raise_timeout);
  } catch (const EVqCommTimeout&) {
    throw;
  } catch (...) {
    LeaveGate();
    read_failed_ = true;
    state_ = ReadState::rsNone;
    body_ = TBytes();
    body_mem_.reset();
    throw;
  }
}

bool TVqFrameReader::TakeHeader(uint8_t& content_type, bool direct) {
  const uint32_t size = FrameBodySize(header_);
  if (size > kMaxFrameSize || size > max_frame_size_.load()) {
    char text[64];
    std::snprintf(text, sizeof text, "Packet size too large (%d)", static_cast<int32_t>(size));
    DebugPrintProcMsg(text);
    throw EVqCommTCPConnectionPacketTooLarge(std::string(text));
  }
  body_size_ = size;
  body_received_ = 0;
  body_.clear();
  body_mem_.reset();
  if (direct && size >= kDirectBodyBytes) body_mem_ = CreateVqMem(std::min(size, kFirstBodyChunk));
  if (size == 0) {
    content_type = header_[0];
    EndFrame();
    return true;
  }
  StartBodyChunk();
  state_ = ReadState::rsReadData;
  return false;
}

bool TVqFrameReader::DoReadPacket(uint8_t& content_type, TBytes& data, IVqMemPtr* mem, uint32_t timeout_ms,
                                    bool raise_timeout) {
  TVqTimeout deadline;
  deadline.Init(static_cast<int32_t>(timeout_ms));
  for (;;) {
    uint32_t remaining = 0;
    switch (state_) {
      case ReadState::rsNone:
        header_split_ = stall_limit_ms_.load() != 0;
        socket_->ReadAsync(header_, header_split_ ? 1 : static_cast<int>(kFrameHeaderSize));
        state_ = ReadState::rsReadHeader;
        continue;
      case ReadState::rsReadHeader:
        // The wait for a frame to begin is never limited by the stall limit.
        if (!deadline.GetRemaining(remaining) || !socket_->WaitForRead(remaining)) break;
        EnterGate();
        if (header_split_) {
          StartHeaderRest();
          state_ = ReadState::rsReadHeaderRest;
          continue;
        }
        if (TakeHeader(content_type, mem != nullptr)) return true;
        continue;
      case ReadState::rsReadHeaderRest:
        if (!deadline.GetRemaining(remaining) || !WaitForFrameStep(remaining)) break;
        if (TakeHeader(content_type, mem != nullptr)) return true;
        continue;
      case ReadState::rsReadData:
        if (!deadline.GetRemaining(remaining) || !WaitForFrameStep(remaining)) break;
        body_received_ += chunk_;
        chunk_ = 0;
        if (body_received_ < body_size_) {
          StartBodyChunk();
          continue;
        }
        content_type = header_[0];
        EndFrame();
        if (body_mem_) {
          // A frame begun for a reader of pooled buffers and finished for one of byte arrays
          // (never both on one link in practice) is copied over.
          if (mem) {
            *mem = std::move(body_mem_);
          } else {
            data.assign(body_mem_->GetMemory(), body_mem_->GetMemory() + body_size_);
            body_mem_.reset();
          }
          return true;
        }
        data.swap(body_);
        body_.clear();
        if (body_.capacity() > kKeptBodyCapacity) TBytes().swap(body_);
        return true;
    }
    // Time-out: the read in flight and what arrived so far stay for the next call.
    if (raise_timeout) RaiseVqCommTimeout();
    return false;
  }
}

bool TVqFrameReader::ReadMessageTo(TBytes& data, IVqMemPtr* mem, uint32_t timeout_ms, bool raise_timeout) {
  data.clear();
  TVqTimeout deadline;
  deadline.Init(static_cast<int32_t>(timeout_ms));
  uint32_t remaining = 0;
  while (deadline.GetRemaining(remaining)) {
    uint8_t content_type = 0;
    if (!ReadPacket(content_type, data, mem, remaining, false)) break;
    if (content_type == kFrameContentMessage) return true;
  }
  data.clear();
  if (mem) mem->reset();
  if (raise_timeout) RaiseVqCommTimeout();
  return false;
}

}  // namespace vq
