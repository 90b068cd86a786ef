#include "comm/transport/frame_writer.h"

#include <algorithm>
#include <array>
#include <utility>

#include "comm/transport/frame_format.h"
#include "comm/transport/socket_errors.h"

namespace vq {

namespace {

std::array<uint8_t, kFrameHeaderSize> MessageHeader(uint32_t size) {
  std::array<uint8_t, kFrameHeaderSize> header{};
  WriteFrameHeader(header.data(), kFrameContentMessage, size);
  return header;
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

}  // namespace

void TVqFrameWriter::WriteMessage(const void* data, int count) {
  if (count < 0) count = 0;
  const auto header = MessageHeader(static_cast<uint32_t>(count));
  std::lock_guard<std::mutex> lock(write_lock_);
  if (!socket_) RaiseNotConnected();
  SendRest();
  socket_->Write(header.data(), kFrameHeaderSize, data, count);
}

void TVqFrameWriter::WriteMessageParts(std::span<const iovec> body) {
  const TFrameParts frame(body);
  std::lock_guard<std::mutex> lock(write_lock_);
  if (!socket_) RaiseNotConnected();
  SendRest();
  socket_->WriteGathered(frame.Span());
}

TVqTryWrite TVqFrameWriter::TryWriteMessage(const void* data, int count) {
  if (count < 0) count = 0;
  const auto header = MessageHeader(static_cast<uint32_t>(count));
  const iovec frame[2] = {iovec{const_cast<uint8_t*>(header.data()), kFrameHeaderSize},
                          iovec{const_cast<void*>(data), data ? static_cast<size_t>(count) : 0}};
  return TryWriteFrame(frame);
}

TVqTryWrite TVqFrameWriter::TryWriteMessageParts(std::span<const iovec> body) {
  const TFrameParts frame(body);
  return TryWriteFrame(frame.Span());
}

TVqTryWrite TVqFrameWriter::TryWriteFrame(std::span<const iovec> frame) {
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

TVqTryWrite TVqFrameWriter::TryFinishWrite() {
  std::unique_lock<std::mutex> lock(write_lock_, std::try_to_lock);
  // Another writer sends the rest before its own message.
  if (!lock.owns_lock()) return TVqTryWrite::kPartial;
  if (rest_.empty() && !socket_holds_) return TVqTryWrite::kSent;
  if (!socket_) RaiseNotConnected();
  return TrySendRest() ? TVqTryWrite::kSent : TVqTryWrite::kPartial;
}

bool TVqFrameWriter::TrySendRest() {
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

void TVqFrameWriter::SendRest() {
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

}  // namespace vq
