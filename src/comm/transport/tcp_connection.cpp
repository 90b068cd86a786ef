/*
 * Joins a frame reader and a frame writer over one socket into a connection, and carries documents
 * as messages. ReadVqData goes through ReadMessage to reader_, and WriteVqData through
 * WriteMessage to writer_; settings go to the reader or the socket. The limit for logged-in peers
 * is a process-wide atomic that is only stored and returned here: a link's owner has to apply it.
 */
#include "comm/transport/tcp_connection.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <utility>

#include "comm/transport/frame_reader.h"
#include "comm/transport/frame_writer.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// The frame layer of one link: its reader and its writer over the one socket.
class TVqTCPConnection final : public IVqTCPConnection {
 public:
  // Members are initialised in declaration order, so socket_ and reader_ copy the pointer before
  // writer_ takes it by move. Declaring writer_ earlier would leave the members after it with an
  // emptied pointer.
  explicit TVqTCPConnection(IVqSocketPtr socket) : socket_(socket), reader_(socket), writer_(std::move(socket)) {}

  IVqSocketPtr GetSocket() const override { return socket_; }
  bool GetConnected() const override { return socket_ && socket_->GetConnected(); }
  bool ReadMessage(TBytes& data, uint32_t timeout_ms, bool raise_timeout) override {
    // The null second argument offers no separate buffer, so a body of any size ends up in data.
    return reader_.ReadMessageTo(data, nullptr, timeout_ms, raise_timeout);
  }
  TBytes ReadMessage() override {
    TBytes data;
    // The result can be ignored: without a time limit there is no time-out to report, and failures
    // raise.
    ReadMessage(data, kInfiniteTimeout, false);
    return data;
  }
  bool ReadReceivedMessage(TVqReceivedMessage& message, uint32_t timeout_ms, bool raise_timeout) override {
    return reader_.ReadMessageTo(message.bytes, &message.mem, timeout_ms, raise_timeout);
  }
  void WriteMessage(const TBytes& data) override { WriteMessage(data.data(), static_cast<int>(data.size())); }
  void WriteMessage(const void* data, int count) override { writer_.WriteMessage(data, count); }
  TVqTryWrite TryWriteMessage(const void* data, int count) override { return writer_.TryWriteMessage(data, count); }
  void WriteMessageParts(std::span<const iovec> body) override { writer_.WriteMessageParts(body); }
  TVqTryWrite TryWriteMessageParts(std::span<const iovec> body) override { return writer_.TryWriteMessageParts(body); }
  void FinishWrite() override { writer_.FinishWrite(); }
  TVqTryWrite TryFinishWrite() override { return writer_.TryFinishWrite(); }
  bool ReadVqData(IVqDataPtr& data, uint32_t timeout_ms, bool raise_timeout) override;
  IVqDataPtr ReadVqData(uint32_t timeout_ms) override {
    IVqDataPtr data;
    // Raises on time-out, so a caller need not take a null document for one.
    ReadVqData(data, timeout_ms, true);
    return data;
  }
  void WriteVqData(const IVqDataPtr& data) override;
  void Disconnect() override {
    // Without a socket this does nothing, and the socket settings below are dropped just as
    // quietly.
    if (socket_) socket_->Disconnect();
  }
  void SetMaxFrameSize(uint32_t max_size) override { reader_.SetMaxFrameSize(max_size); }
  void SetFrameStallLimit(uint32_t limit_ms) override { reader_.SetFrameStallLimit(limit_ms); }
  void SetFrameGate(IVqFrameGatePtr gate) override { reader_.SetFrameGate(std::move(gate)); }
  void SetSendStallLimit(uint32_t limit_ms) override {
    if (socket_) socket_->SetSendStallLimit(limit_ms);
  }
  void SetSendBacklogLimit(uint32_t bytes) override {
    if (socket_) socket_->SetSendBacklogLimit(bytes);
  }
  void SetDelayedAcks(bool on) override {
    if (socket_) socket_->SetDelayedAcks(on);
  }
  uint32_t GetMaxFrameSize() const override { return reader_.GetMaxFrameSize(); }
  bool HasInput(uint32_t wait_us) override { return reader_.HasInput(wait_us); }
  size_t GetReadBufferCapacity() const override { return reader_.GetReadBufferCapacity(); }

 private:
  IVqSocketPtr socket_;
  TVqFrameReader reader_;
  TVqFrameWriter writer_;
};

bool TVqTCPConnection::ReadVqData(IVqDataPtr& data, uint32_t timeout_ms, bool raise_timeout) {
  TBytes bytes;
  // On a time-out data keeps its earlier value.
  if (!ReadMessage(bytes, timeout_ms, raise_timeout)) return false;
  // If the bytes do not load, this raises after the message has left the link; data is unchanged
  // and the next read starts at the following message.
  data = CreateVqDataFromBytes(std::span<const uint8_t>(bytes.data(), bytes.size()));
  return true;
}

void TVqTCPConnection::WriteVqData(const IVqDataPtr& data) {
  // A null document is replaced by a newly created one, so the peer still gets a message.
  IVqDataPtr doc = data ? data : CreateVqData();
  TBytes bytes(static_cast<size_t>(doc->GetStreamSize()));
  // Cuts the buffer to what was written: with 100 bytes reserved and 96 saved, 96 are sent.
  // GetStreamSize must therefore never report less than SaveToBuffer writes.
  bytes.resize(doc->SaveToBuffer(bytes.data()));
  WriteMessage(bytes);
}

std::atomic<uint32_t> g_frame_size_limit_after_login{kDefaultFrameSizeLimitAfterLogin};

}  // namespace

void SetFrameSizeLimitAfterLogin(uint32_t max_size) {
  // A value that is too large is lowered to the cap, not refused. Links that already took their
  // limit keep it until SetMaxFrameSize is called on them.
  g_frame_size_limit_after_login.store(std::min(max_size, kMaxFrameSize));
}

uint32_t GetFrameSizeLimitAfterLogin() { return g_frame_size_limit_after_login.load(); }

// A connection that writes only whole buffers joins the parts.
void IVqTCPConnection::WriteMessageParts(std::span<const iovec> body) { WriteMessage(JoinGathered(body)); }

// The joined buffer ends with this call, so a TryWriteMessage that returns kPartial must keep its
// own copy of the rest.
TVqTryWrite IVqTCPConnection::TryWriteMessageParts(std::span<const iovec> body) {
  const TBytes joined = JoinGathered(body);
  return TryWriteMessage(joined.data(), static_cast<int>(joined.size()));
}

IVqTCPConnectionPtr CreateTCPConnection(IVqSocketPtr socket) {
  return std::make_shared<TVqTCPConnection>(std::move(socket));
}

}  // namespace vq
