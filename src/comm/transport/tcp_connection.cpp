#include "comm/transport/tcp_connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "comm/transport/socket_errors.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/tick_count.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// The body buffer starts at this size and doubles as bytes arrive, each step reserved
// exactly: a buffer never holds more than twice what arrived, nor more than the frame.
constexpr uint32_t kFirstBodyChunk = 64 * 1024;
// One read in flight asks for at most this much, so a frame that moves makes progress in
// steps of bounded size, which the stall limit measures.
constexpr uint32_t kMaxReadStep = 256u << 10;

class TVqTCPConnection final : public IVqTCPConnection {
 public:
  explicit TVqTCPConnection(IVqSocketPtr socket) : socket_(std::move(socket)) {}
  ~TVqTCPConnection() override;

  IVqSocketPtr GetSocket() const override { return socket_; }
  bool GetConnected() const override { return socket_ && socket_->GetConnected(); }
  bool ReadMessage(TBytes& data, uint32_t timeout_ms, bool raise_timeout) override;
  TBytes ReadMessage() override {
    TBytes data;
    ReadMessage(data, kInfiniteTimeout, false);
    return data;
  }
  bool ReadReceivedMessage(TVqReceivedMessage& message, uint32_t timeout_ms, bool raise_timeout) override;
  void WriteMessage(const TBytes& data) override { WriteMessage(data.data(), static_cast<int>(data.size())); }
  void WriteMessage(const void* data, int count) override;
  TVqTryWrite TryWriteMessage(const void* data, int count) override;
  void WriteMessageParts(std::span<const iovec> body) override;
  TVqTryWrite TryWriteMessageParts(std::span<const iovec> body) override;
  void FinishWrite() override {
    std::lock_guard<std::mutex> lock(write_lock_);
    SendRest();
  }
  TVqTryWrite TryFinishWrite() override;
  bool ReadVqData(IVqDataPtr& data, uint32_t timeout_ms, bool raise_timeout) override;
  IVqDataPtr ReadVqData(uint32_t timeout_ms) override {
    IVqDataPtr data;
    ReadVqData(data, timeout_ms, true);
    return data;
  }
  void WriteVqData(const IVqDataPtr& data) override;
  void Disconnect() override {
    if (socket_) socket_->Disconnect();
  }
  void SetMaxFrameSize(uint32_t max_size) override { max_frame_size_.store(std::min(max_size, kMaxFrameSize)); }
  void SetFrameStallLimit(uint32_t limit_ms) override { stall_limit_ms_.store(limit_ms); }
  void SetFrameGate(IVqFrameGatePtr gate) override { gate_ = std::move(gate); }
  void SetSendStallLimit(uint32_t limit_ms) override {
    if (socket_) socket_->SetSendStallLimit(limit_ms);
  }
  void SetSendBacklogLimit(uint32_t bytes) override {
    if (socket_) socket_->SetSendBacklogLimit(bytes);
  }
  uint32_t GetMaxFrameSize() const override { return max_frame_size_.load(); }
  bool HasInput(uint32_t wait_us) override {
    if (!socket_ || read_failed_ || state_ != ReadState::rsNone) return true;
    return socket_->HasInput(wait_us);
  }
  size_t GetReadBufferCapacity() const override {
    return std::max(body_.capacity(), body_mem_ ? body_mem_->GetSize() : size_t{0});
  }

 private:
  // With a stall limit the header is read in two steps: a frame begins with its first byte, and
  // the rest of the header (rsReadHeaderRest) is bounded like every step of the body.
  enum class ReadState { rsNone, rsReadHeader, rsReadHeaderRest, rsReadData };

  // The next frame into data, or into *mem when mem is given and the body is large.
  bool ReadPacket(uint8_t& content_type, TBytes& data, IVqMemPtr* mem, uint32_t timeout_ms, bool raise_timeout);
  bool DoReadPacket(uint8_t& content_type, TBytes& data, IVqMemPtr* mem, uint32_t timeout_ms, bool raise_timeout);
  bool ReadMessageTo(TBytes& data, IVqMemPtr* mem, uint32_t timeout_ms, bool raise_timeout);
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
  // write_lock_ held: what a partial TryWriteMessage left (its bytes from rest_sent_ on, and
  // what the socket kept of them), sent before any other write: waiting, or as far as the link
  // takes it now (true once nothing is left).
  void SendRest();
  bool TrySendRest();
  // A frame (its header the first part) written as far as the link takes it now.
  TVqTryWrite TryWriteFrame(std::span<const iovec> frame);

  std::mutex write_lock_;
  std::vector<uint8_t> rest_;  // under write_lock_
  size_t rest_sent_ = 0;       // under write_lock_: of rest_, what went already
  bool socket_holds_ = false;  // under write_lock_: the socket kept some of a message's bytes
};

TVqTCPConnection::~TVqTCPConnection() {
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

// A message frame's header: its content type and the body's size, little-endian.
std::array<uint8_t, kFrameHeaderSize> MessageHeader(uint32_t size) {
  std::array<uint8_t, kFrameHeaderSize> header{kFrameContentMessage};
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<uint8_t>(size >> (8 * i));
  return header;
}

void TVqTCPConnection::WriteMessage(const void* data, int count) {
  if (count < 0) count = 0;
  const auto header = MessageHeader(static_cast<uint32_t>(count));
  std::lock_guard<std::mutex> lock(write_lock_);
  if (!socket_) RaiseNotConnected();
  SendRest();
  socket_->Write(header.data(), kFrameHeaderSize, data, count);
}

// A frame's header and its body's parts, as one gather list: on the stack for a body of a few
// parts (a message with a large value or two), on the heap beyond.
class TFrameParts {
 public:
  explicit TFrameParts(std::span<const iovec> body) {
    header_ = MessageHeader(static_cast<uint32_t>(GatheredSize(body)));
    const size_t count = body.size() + 1;
    if (count > kInline) {
      heap_.resize(count);
      parts_ = heap_.data();
    }
    parts_[0] = iovec{header_.data(), kFrameHeaderSize};
    std::copy(body.begin(), body.end(), parts_ + 1);
    span_ = {parts_, count};
  }
  TFrameParts(const TFrameParts&) = delete;
  TFrameParts& operator=(const TFrameParts&) = delete;
  std::span<const iovec> Span() const { return span_; }

 private:
  static constexpr size_t kInline = 8;
  std::array<uint8_t, kFrameHeaderSize> header_{};
  iovec inline_[kInline];
  std::vector<iovec> heap_;
  iovec* parts_ = inline_;
  std::span<const iovec> span_;
};

void TVqTCPConnection::WriteMessageParts(std::span<const iovec> body) {
  const TFrameParts frame(body);
  std::lock_guard<std::mutex> lock(write_lock_);
  if (!socket_) RaiseNotConnected();
  SendRest();
  socket_->WriteGathered(frame.Span());
}

TVqTryWrite TVqTCPConnection::TryWriteMessage(const void* data, int count) {
  if (count < 0) count = 0;
  const auto header = MessageHeader(static_cast<uint32_t>(count));
  const iovec frame[2] = {iovec{const_cast<uint8_t*>(header.data()), kFrameHeaderSize},
                          iovec{const_cast<void*>(data), data ? static_cast<size_t>(count) : 0}};
  return TryWriteFrame(frame);
}

TVqTryWrite TVqTCPConnection::TryWriteMessageParts(std::span<const iovec> body) {
  const TFrameParts frame(body);
  return TryWriteFrame(frame.Span());
}

TVqTryWrite TVqTCPConnection::TryWriteFrame(std::span<const iovec> frame) {
  std::unique_lock<std::mutex> lock(write_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return TVqTryWrite::kNotSent;
  if (!socket_) RaiseNotConnected();
  // Whoever left a rest, it goes first.
  if (!TrySendRest()) return TVqTryWrite::kNotSent;
  const int sent = socket_->TryWriteGathered(frame);
  if (sent <= 0) return TVqTryWrite::kNotSent;
  const size_t total = GatheredSize(frame);
  size_t done = static_cast<size_t>(sent);
  if (done >= total) {
    // A TLS socket may hold the last records of it: the message is out only once they are.
    if (socket_->TryFlush()) return TVqTryWrite::kSent;
    socket_holds_ = true;
    return TVqTryWrite::kPartial;
  }
  // Part of the frame is on the link: whatever goes next on it must be the rest.
  rest_.clear();
  rest_.reserve(total - done);
  for (const iovec& part : frame) {
    const auto* bytes = static_cast<const uint8_t*>(part.iov_base);
    if (done >= part.iov_len) {
      done -= part.iov_len;
      continue;
    }
    rest_.insert(rest_.end(), bytes + done, bytes + part.iov_len);
    done = 0;
  }
  rest_sent_ = 0;
  socket_holds_ = true;
  return TVqTryWrite::kPartial;
}

TVqTryWrite TVqTCPConnection::TryFinishWrite() {
  std::unique_lock<std::mutex> lock(write_lock_, std::try_to_lock);
  // Another writer sends the rest before its own message.
  if (!lock.owns_lock()) return TVqTryWrite::kPartial;
  if (rest_.empty() && !socket_holds_) return TVqTryWrite::kSent;
  if (!socket_) RaiseNotConnected();
  return TrySendRest() ? TVqTryWrite::kSent : TVqTryWrite::kPartial;
}

bool TVqTCPConnection::TrySendRest() {
  if (rest_.empty() && !socket_holds_) return true;
  try {
    // What the socket kept goes before the bytes it has not seen.
    if (socket_->TryFlush() && rest_sent_ < rest_.size()) {
      const int sent =
          socket_->TryWrite(rest_.data() + rest_sent_, static_cast<int>(rest_.size() - rest_sent_), nullptr, 0);
      if (sent > 0) rest_sent_ += static_cast<size_t>(sent);
    }
    if (rest_sent_ < rest_.size() || !socket_->TryFlush()) return false;
  } catch (...) {
    // A failed send leaves the link unusable: nothing must try the rest again.
    rest_.clear();
    rest_sent_ = 0;
    socket_holds_ = false;
    throw;
  }
  rest_.clear();
  rest_sent_ = 0;
  socket_holds_ = false;
  return true;
}

void TVqTCPConnection::SendRest() {
  if (rest_.empty() && !socket_holds_) return;
  if (!socket_) RaiseNotConnected();
  // Taken out first: a failed send leaves the link unusable, and nothing must try it again.
  std::vector<uint8_t> rest;
  rest.swap(rest_);
  const size_t from = std::exchange(rest_sent_, 0);
  socket_holds_ = false;
  // A write of no bytes sends what the socket kept; the rest follows it.
  socket_->Write(nullptr, 0);
  if (from < rest.size()) socket_->Write(rest.data() + from, static_cast<int>(rest.size() - from));
}

uint64_t TVqTCPConnection::StepStartMs() const {
  const uint64_t now = Clock().TickMs();
  const uint64_t since = socket_->GetInputSinceMs();
  if (since == 0) return now;
  // A reader working through a backlog never waits for the peer, so the stamp can be far older
  // than this frame: the frames it read meanwhile were the reader's time, not the peer's.
  const uint64_t from = std::max(since, last_frame_end_ms_);
  return std::min(from, now);
}

void TVqTCPConnection::EnterGate() {
  if (!gate_ || in_gate_) return;
  if (!gate_->TryBegin()) {
    throw EVqCommTCPConnectionFrameRefused(
        std::string("Frame refused: the link's owner holds as many links inside a frame as it allows"));
  }
  in_gate_ = true;
}

void TVqTCPConnection::LeaveGate() {
  if (!in_gate_) return;
  in_gate_ = false;
  gate_->End();
}

void TVqTCPConnection::EndFrame() {
  state_ = ReadState::rsNone;
  last_frame_end_ms_ = Clock().TickMs();
  LeaveGate();
}

void TVqTCPConnection::StartHeaderRest() {
  step_started_ms_ = StepStartMs();
  socket_->ReadAsync(header_ + 1, kFrameHeaderSize - 1);
}

void TVqTCPConnection::StartBodyChunk() {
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

bool TVqTCPConnection::WaitForFrameStep(uint32_t remaining) {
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

bool TVqTCPConnection::ReadPacket(uint8_t& content_type, TBytes& data, IVqMemPtr* mem, uint32_t timeout_ms,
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

bool TVqTCPConnection::TakeHeader(uint8_t& content_type, bool direct) {
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= uint32_t{header_[1 + i]} << (8 * i);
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

bool TVqTCPConnection::DoReadPacket(uint8_t& content_type, TBytes& data, IVqMemPtr* mem, uint32_t timeout_ms,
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

bool TVqTCPConnection::ReadMessage(TBytes& data, uint32_t timeout_ms, bool raise_timeout) {
  return ReadMessageTo(data, nullptr, timeout_ms, raise_timeout);
}

bool TVqTCPConnection::ReadReceivedMessage(TVqReceivedMessage& message, uint32_t timeout_ms, bool raise_timeout) {
  return ReadMessageTo(message.bytes, &message.mem, timeout_ms, raise_timeout);
}

bool TVqTCPConnection::ReadMessageTo(TBytes& data, IVqMemPtr* mem, uint32_t timeout_ms, bool raise_timeout) {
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

bool TVqTCPConnection::ReadVqData(IVqDataPtr& data, uint32_t timeout_ms, bool raise_timeout) {
  TBytes bytes;
  if (!ReadMessage(bytes, timeout_ms, raise_timeout)) return false;
  data = CreateVqDataFromBytes(std::span<const uint8_t>(bytes.data(), bytes.size()));
  return true;
}

void TVqTCPConnection::WriteVqData(const IVqDataPtr& data) {
  IVqDataPtr doc = data ? data : CreateVqData();
  TBytes bytes(static_cast<size_t>(doc->GetStreamSize()));
  bytes.resize(doc->SaveToBuffer(bytes.data()));
  WriteMessage(bytes);
}

std::atomic<uint32_t> g_frame_size_limit_after_login{kDefaultFrameSizeLimitAfterLogin};

}  // namespace

void SetFrameSizeLimitAfterLogin(uint32_t max_size) {
  g_frame_size_limit_after_login.store(std::min(max_size, kMaxFrameSize));
}

uint32_t GetFrameSizeLimitAfterLogin() { return g_frame_size_limit_after_login.load(); }

// A connection that writes only whole buffers joins the parts.
void IVqTCPConnection::WriteMessageParts(std::span<const iovec> body) { WriteMessage(JoinGathered(body)); }

TVqTryWrite IVqTCPConnection::TryWriteMessageParts(std::span<const iovec> body) {
  const TBytes joined = JoinGathered(body);
  return TryWriteMessage(joined.data(), static_cast<int>(joined.size()));
}

IVqTCPConnectionPtr CreateTCPConnection(IVqSocketPtr socket) {
  return std::make_shared<TVqTCPConnection>(std::move(socket));
}

}  // namespace vq
