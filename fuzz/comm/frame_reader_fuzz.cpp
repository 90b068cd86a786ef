// Feeds outside bytes to the frame reader as a peer's byte stream, in pieces whose sizes the
// input chooses, with time-outs between them, until the stream ends or is refused. The reader
// must never crash, hang or allocate what a header merely announces: its buffer holds at most
// max(64 KiB, twice the bytes that arrived since the last message), and a finished message
// comes back in a buffer of its own size (or one an earlier frame left, of at most 2 MiB). Inputs of a few hundred KiB (scripts/fuzz's
// max_len) reach the growth past the first 64 KiB step.
//
// Input: byte 0 picks the frame limit (before or after login), whether the link is a session
// link's (a stall limit and a frame gate) and the piece size; the rest is the stream.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include "comm/transport/socket_errors.h"
#include "comm/transport/tcp_connection.h"

namespace {

// A socket whose peer sent `data`, delivered at most `piece` bytes per wait.
class MemorySocket final : public vq::IVqSocket {
 public:
  MemorySocket(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}

  vq::TVqNetworkAddress GetLocalAddress() const override { return {}; }
  vq::TVqNetworkAddress GetPeerAddress() const override { return {}; }
  bool GetConnected() const override { return connected_; }
  bool GetIsSecure() const override { return false; }
  void Read(void* buffer, int size) override {
    ReadAsync(buffer, size);
    while (!WaitForRead(vq::kInfiniteTimeout)) {
    }
  }
  void ReadAsync(void* buffer, int size) override {
    if (pending_) throw vq::EVqTCPSocket(vq::kAnotherReadText);
    if (!connected_) vq::RaiseNotConnected();
    buffer_ = static_cast<uint8_t*>(buffer);
    want_ = size > 0 ? static_cast<size_t>(size) : 0;
    pending_ = want_ > 0;
  }
  bool WaitForRead(uint32_t) override {
    if (!pending_) return true;
    size_t n = std::min({want_, piece_, size_ - pos_});
    if (n == 0) {
      pending_ = false;
      throw vq::EIdConnClosedGracefully(vq::kConnClosedGracefullyText);
    }
    std::memcpy(buffer_, data_ + pos_, n);
    buffer_ += n;
    pos_ += n;
    want_ -= n;
    if (want_ == 0) {
      pending_ = false;
      return true;
    }
    return false;  // a time-out in the middle of the read
  }
  void Write(const void*, int) override {}
  void Write(const void*, int, const void*, int) override {}
  void Disconnect() override {
    connected_ = false;
    pending_ = false;
  }
  void SetSendStallLimit(uint32_t) override {}
  // Bytes in memory: a read never waits for a peer, so a reader never parks on this socket.
  bool HasInput(uint32_t) override { return true; }
  int BeginIdleWatch() override { return -1; }
  void EndIdleWatch(bool = false, uint64_t = 0) override {}
  size_t Delivered() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t pos_ = 0;
  uint8_t* buffer_ = nullptr;
  size_t want_ = 0;
  bool pending_ = false;
  bool connected_ = true;
};

// A session link's frame gate: every frame that passed it must end once, whole or not, before
// the next one begins; it refuses every eighth frame, which ends the link.
class PairingGate final : public vq::IVqFrameGate {
 public:
  bool TryBegin() override {
    if (inside_) std::abort();
    if (++begun_ % 8 == 0) return false;
    inside_ = true;
    return true;
  }
  void End() override {
    if (!inside_) std::abort();
    inside_ = false;
  }
  bool Inside() const { return inside_; }

 private:
  bool inside_ = false;
  unsigned begun_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const size_t piece = 1 + (control & 0x3F) * 97;
  auto socket = std::make_shared<MemorySocket>(data + 1, size - 1, piece);
  vq::IVqTCPConnectionPtr connection = vq::CreateTCPConnection(socket);
  if (control & 0x80) connection->SetMaxFrameSize(64u << 20);
  // A session link's stall limit reads each header in two steps (the process clock does not
  // reach it here: the socket never makes the reader wait).
  auto gate = std::make_shared<PairingGate>();
  if (control & 0x40) {
    connection->SetFrameStallLimit(35000);
    connection->SetFrameGate(gate);
  }
  constexpr size_t kFirstStep = 64u << 10;
  size_t since_message = 0;  // stream position after the last finished message
  try {
    for (int frames = 0; frames < 100000; ++frames) {
      vq::TBytes message;  // empty: no memory kept from earlier frames joins the bound
      if (connection->ReadMessage(message, 10, false)) {
        // The only memory the reader can carry into a message is a buffer that earlier frames
        // left (it trades buffers with its caller), bounded by the bytes that came before and
        // by what it keeps at most.
        const size_t before = socket->Delivered() - message.size() - vq::kFrameHeaderSize;
        if (message.capacity() > std::max(message.size(), std::min(before, vq::kKeptBodyCapacity))) std::abort();
        since_message = socket->Delivered();
        continue;
      }
      // A frame in progress (or skipped frames of other kinds) since the last message.
      const size_t arrived = socket->Delivered() - since_message;
      if (connection->GetReadBufferCapacity() > std::max(kFirstStep, 2 * arrived)) std::abort();
    }
  } catch (const std::exception&) {
    // The end of the stream or a refused frame: the owner closes the link.
  }
  // A frame cut off by the end of the stream left the gate when it failed, one still in
  // progress when the link goes.
  connection.reset();
  if (gate->Inside()) std::abort();
  return 0;
}
